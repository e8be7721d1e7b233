/*
 * Implements copying, the named, binary and text forms, and the finish rule setters of a category
 * and its primes. A setter writes the current rule and, through RuleOfRunType, the rule of the
 * given run type. Binary loading goes over the record twice: the first pass checks the fields and
 * reads the primes into temporary objects, the second stores the fields, so a record cut short
 * leaves the category unchanged. The category owns its primes, and replacing or deleting one frees
 * it.
 */
#include "model/BaseCategory.h"

#include <memory>
#include <vector>

#include "foundation/TimeText.h"
#include "model/BinaryFields.h"
#include "model/NamedFields.h"

// --- prime ---------------------------------------------------------------------------------

CBasePrime::CBasePrime() = default;

CBasePrime::~CBasePrime() = default;

CBasePrime& CBasePrime::operator=(const CBasePrime& other) {
  if (this == &other) return *this;
  m_strTypeName = other.m_strTypeName;
  m_nId = other.m_nId;
  m_strName = other.m_strName;
  m_nFirstValue = other.m_nFirstValue;
  m_nSecondValue = other.m_nSecondValue;
  m_nThirdValue = other.m_nThirdValue;
  m_nFourthValue = other.m_nFourthValue;
  return *this;
}

void CBasePrime::Serialize(CZBBuffer& buffer, bool bLoad) { SerializeEntity(*this, buffer, bLoad, m_nId); }

// --- category ------------------------------------------------------------------------------

CBaseCategory::CBaseCategory() { m_strTypeName = "category"; }

CBaseCategory::~CBaseCategory() { m_primes.DeleteAll(); }

// Everything except the two ids and the primes; operator= and CopyFields share it and differ in
// how they treat those.
void CBaseCategory::CopyRuleFields(const CBaseCategory& other) {
  m_strName = other.m_strName;
  m_strDescription = other.m_strDescription;
  m_nImage = other.m_nImage;
  m_nFlags = other.m_nFlags;
  m_current = other.m_current;
  for (int i = 0; i < kRuleCount; ++i) m_rules[i] = other.m_rules[i];
  m_nStartTimeOffset = other.m_nStartTimeOffset;
  m_nCompetitorInterval = other.m_nCompetitorInterval;
  m_nFirstCompetitorNumber = other.m_nFirstCompetitorNumber;
}

CBaseCategory& CBaseCategory::operator=(const CBaseCategory& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nParentId = other.m_nParentId;
  CopyRuleFields(other);
  // AddPrime returns a fresh prime under the same id and the assignment fills it, so each category
  // keeps prime objects of its own.
  for (const auto& entry : other.m_primes) *AddPrime(entry.second->GetId()) = *entry.second;
  return *this;
}

void CBaseCategory::CopyFields(const CBaseCategory& other) {
  // Without this return, copying a category onto itself would delete its own primes below.
  if (this == &other) return;
  CopyRuleFields(other);
  m_primes.DeleteAll();
}

CBasePrime* CBaseCategory::AddPrime(int32_t nId) {
  auto pPrime = std::make_unique<CBasePrime>();
  pPrime->SetId(nId);
  const uint32_t nKey = static_cast<uint32_t>(nId);
  // Holds the prime now stored under the id, if there is one, and frees it on return, once the map
  // points at the new one. A pointer to the old prime kept elsewhere is invalid after that.
  std::unique_ptr<CBasePrime> pOld(m_primes.Lookup(nKey));
  m_primes.SetAt(nKey, pPrime.get());
  return pPrime.release();
}

// Run types and rule indexes are numbered differently: SetRaceDistance(20, 2) changes m_current
// and m_rules[1], while with type 1 this returns null and only m_current changes.
CBaseCategory::SRule* CBaseCategory::RuleOfRunType(uint8_t nRunType) {
  switch (nRunType) {
    case 0: return &m_rules[kPractice];
    case 2: return &m_rules[kRace];
    case 3: return &m_rules[kTimeTrial];
    case 4: return &m_rules[kHandicap];
    default: return nullptr;
  }
}

void CBaseCategory::SetFinishMethod(uint8_t nValue, uint8_t nRunType) {
  m_current.nFinishMethod = nValue;
  if (SRule* p = RuleOfRunType(nRunType)) p->nFinishMethod = nValue;
}

void CBaseCategory::SetRaceDistance(uint16_t nValue, uint8_t nRunType) {
  m_current.nRaceDistance = nValue;
  if (SRule* p = RuleOfRunType(nRunType)) p->nRaceDistance = nValue;
}

void CBaseCategory::SetRaceTime(int64_t nValue, uint8_t nRunType) {
  m_current.nRaceTime = nValue;
  if (SRule* p = RuleOfRunType(nRunType)) p->nRaceTime = nValue;
}

void CBaseCategory::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  CNamedFields f(params, bLoad, nMask);
  f.Unsigned("id", 0x1, m_nId);
  f.Unsigned("parentid", 0x2, m_nParentId);
  f.Text("name", 0x4, m_strName);
  f.Text("description", 0x8, m_strDescription);
  f.Decimal("image", 0x10, m_nImage);
  struct SKeys {
    const char* pszSuffix;
    SRule* pRule;
  };
  // The order fixes the mask bits, three per rule from 0x20 on: practice starts at 0x100 and
  // handicap ends at 0x80000, just below the 0x100000 of starttimeoffset.
  const SKeys keys[] = {{"", &m_current},
                        {"practice", &m_rules[kPractice]},
                        {"race", &m_rules[kRace]},
                        {"timetrial", &m_rules[kTimeTrial]},
                        {"handicap", &m_rules[kHandicap]}};
  uint64_t nBit = 0x20;
  for (const SKeys& k : keys) {
    const std::string strSuffix = k.pszSuffix;
    f.Decimal(("finishmethod" + strSuffix).c_str(), nBit, k.pRule->nFinishMethod);
    f.Decimal(("racedistance" + strSuffix).c_str(), nBit << 1, k.pRule->nRaceDistance);
    f.Int64(("racetime" + strSuffix).c_str(), nBit << 2, k.pRule->nRaceTime);
    nBit <<= 3;
  }
  f.Unsigned("starttimeoffset", 0x100000, m_nStartTimeOffset);
  f.Unsigned("competitorinterval", 0x200000, m_nCompetitorInterval);
  f.Decimal("firstcompetitornumber", 0x400000, m_nFirstCompetitorNumber);
}

void CBaseCategory::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    SerializeEntity(*this, buffer, false, m_nId);
    buffer.WriteInt(m_primes.GetCount());
    for (const auto& entry : m_primes) entry.second->Serialize(buffer, false);
    return;
  }

  // Walk the fields, then read the primes aside; only a whole record is applied.
  if (buffer.IsFailed()) return;
  // Loading begins at the parent id, so the caller must already have read the id, as the loop
  // below does for each prime.
  const uint32_t nStart = buffer.GetPosition();
  CBinaryReader probe(buffer, false);
  TransferBinary(probe);
  // A negative count becomes a huge unsigned one (-1 gives 4294967295), so the size check below
  // refuses it as well.
  const uint32_t nCount = static_cast<uint32_t>(buffer.GetInt());
  if (buffer.IsFailed()) return;
  // A prime takes at least 28 bytes: with 100 bytes left, 100 / 28 = 3, so a count of 4 fails here
  // before reserve allocates memory for it.
  if (nCount > buffer.GetRemaining() / CBasePrime::kMinBinarySize) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return;
  }
  std::vector<std::unique_ptr<CBasePrime>> read;
  read.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    auto pPrime = std::make_unique<CBasePrime>();
    pPrime->SetId(buffer.GetInt());
    ReadBinaryWhole(*pPrime, buffer);
    if (buffer.IsFailed()) return;
    read.push_back(std::move(pPrime));
  }
  const uint32_t nEnd = buffer.GetPosition();

  // The record is known to be whole now. The second pass stores the fields, and the seek to nEnd
  // then skips the count and the primes, which are already in read.
  buffer.Seek(nStart);
  CBinaryReader reader(buffer, true);
  TransferBinary(reader);
  buffer.Seek(nEnd);
  if (nCount == 0) {
    m_primes.DeleteAll();
    return;
  }
  // A prime listed twice keeps the values read last.
  for (auto& pPrime : read) {
    // Taken before the SetAt call, because argument order is not fixed and release leaves pPrime
    // empty.
    const int32_t nId = pPrime->GetId();
    if (CBasePrime* pHeld = FindPrime(nId))
      *pHeld = *pPrime;
    else
      m_primes.SetAt(static_cast<uint32_t>(nId), pPrime.release());
  }
}

std::string CBaseCategory::ToText() const {
  std::string text = std::to_string(m_nId) + '\t' + std::to_string(m_nParentId) + '\t' + m_strName + '\t' +
                     m_strDescription + '\t';
  // Five rules of three columns each, with four columns before and three after them, make 22
  // columns, each ended by a tab.
  const SRule* rules[] = {&m_current, &m_rules[kPractice], &m_rules[kRace], &m_rules[kTimeTrial], &m_rules[kHandicap]};
  for (const SRule* p : rules) {
    char sz[64];
    text += std::to_string(p->nFinishMethod) + '\t' + std::to_string(p->nRaceDistance) + '\t' +
            FormatTime(sz, sizeof sz, p->nRaceTime, true, -1, false, 0, 0) + '\t';
  }
  text += std::to_string(m_nStartTimeOffset) + '\t' + std::to_string(m_nCompetitorInterval) + '\t' +
          std::to_string(m_nFirstCompetitorNumber) + '\t';
  return text + "\r\n";
}
