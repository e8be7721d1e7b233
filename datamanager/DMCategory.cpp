/*
 * Copies a category and converts it to and from its stored record. A full record goes through
 * Serialize; an older one is walked twice, first to prove it whole and then to fill the members,
 * with its primes kept in a local list in between.
 */
#include "datamanager/DMCategory.h"

#include <memory>
#include <vector>

#include "model/BinaryFields.h"

CDMCategory& CDMCategory::operator=(const CBaseCategory& other) {
  // Without this, DeletePrimes would destroy the very primes that are to be copied.
  if (this == &other) return *this;
  DeletePrimes();
  CBaseCategory::operator=(other);
  return *this;
}

void CDMCategory::WriteRecord(CZBBuffer& buffer) const { const_cast<CDMCategory*>(this)->Serialize(buffer, false); }

bool CDMCategory::ReadRecord(CZBBuffer& buffer, uint32_t nVersion) {
  if (buffer.IsFailed()) return false;
  const int32_t nId = buffer.GetInt();
  if (buffer.IsFailed()) return false;
  if (nVersion >= kFullRecordFrom) {
    Serialize(buffer, true);
    if (buffer.IsFailed()) return false;
    m_nId = nId;
    return true;
  }

  // The older record: walk it whole, primes included, before anything is applied.
  const uint32_t nStart = buffer.GetPosition();
  // With false the reader only moves through the fields; the second one, with true, stores them.
  CBinaryReader probe(buffer, false);
  TransferOlder(probe);
  const int32_t nPrimes = buffer.GetInt();
  if (buffer.IsFailed()) return false;
  if (nPrimes < 0 || static_cast<uint32_t>(nPrimes) > buffer.GetRemaining() / CBasePrime::kMinBinarySize) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  std::vector<std::unique_ptr<CBasePrime>> primes;
  primes.reserve(static_cast<size_t>(nPrimes));
  for (int32_t i = 0; i < nPrimes; ++i) {
    auto pPrime = std::make_unique<CBasePrime>();
    pPrime->SetId(buffer.GetInt());
    // A failure here returns while the members are still untouched.
    if (!ReadBinaryWhole(*pPrime, buffer)) return false;
    primes.push_back(std::move(pPrime));
  }
  const uint32_t nEnd = buffer.GetPosition();

  buffer.Seek(nStart);
  CBinaryReader reader(buffer, true);
  TransferOlder(reader);
  // The second pass stops before the primes, so this skips them to where the next record begins.
  buffer.Seek(nEnd);
  m_nId = nId;
  // What the older record does not hold is what a new category has.
  const CBaseCategory defaults;
  m_nStartTimeOffset = defaults.GetStartTimeOffset();
  m_nCompetitorInterval = defaults.GetCompetitorInterval();
  m_nFirstCompetitorNumber = defaults.GetFirstCompetitorNumber();
  m_rules[kTimeTrial] = SRule();
  m_rules[kHandicap] = SRule();
  for (auto& pPrime : primes) *AddPrime(pPrime->GetId()) = *pPrime;
  return true;
}
