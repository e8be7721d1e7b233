#include "datamanager/DMRun.h"

#include <algorithm>

#include "datamanager/DataManager.h"

namespace {

constexpr uint8_t kKindPrime = 4;

bool IsSpecialKind(uint8_t nKind) { return nKind == 1 || nKind == 2 || nKind == 3 || nKind == 6; }

}  // namespace

CDMRun::CDMRun(CDataManager& owner) : m_owner(owner) {}

CDMRun::~CDMRun() { ClearPassings(); }

// --- passing clients --------------------------------------------------------------------------

void CDMRun::AddPassingClient(const CModuleAddress& address) {
  if (std::find(m_passingClients.begin(), m_passingClients.end(), address) == m_passingClients.end())
    m_passingClients.push_back(address);
}

void CDMRun::RemovePassingClient(const CModuleAddress& address) {
  if (m_passingClients.empty()) return;
  m_passingClients.erase(std::remove(m_passingClients.begin(), m_passingClients.end(), address),
                         m_passingClients.end());
  if (m_passingClients.empty()) ClearPassings();
}

void CDMRun::ClearPassings() {
  m_passings.clear();
  m_bPassingsLoaded = false;
}

// --- intake -----------------------------------------------------------------------------------

bool CDMRun::OfferPassing(CDMPassing& passing) {
  // Nobody follows the run's passings: they stay in the file, in the run's open range.
  if (!HasPassingClients()) return false;
  auto pCopy = std::make_unique<CDMPassing>(passing.GetId());
  pCopy->CopyAll(passing);
  CDMPassing* pTaken = pCopy.get();
  if (!AcceptPassing(std::move(pCopy), true)) return false;
  passing.CopyAll(*pTaken);
  return true;
}

bool CDMRun::AcceptPassing(std::unique_ptr<CDMPassing> pPassing, bool /*bAllowNewCompetitor*/) {
  if (pPassing->GetKind() == kKindPrime) {
    pPassing->ResetCalculatedBits();
  } else {
    // Without a track no timeline is known: every other kind is refused, as for a timeline the
    // track does not know.
    return false;
  }
  const uint32_t nId = static_cast<uint32_t>(pPassing->GetId());
  m_passings[nId] = std::move(pPassing);
  return true;
}

void CDMRun::UpdatePassing(const CDMPassing& passing) {
  if (!HasPassingClients()) return;
  auto it = m_passings.find(static_cast<uint32_t>(passing.GetId()));
  if (it == m_passings.end()) return;
  CDMPassing& stored = *it->second;
  const uint8_t nDriver = stored.GetDriver();
  const int32_t nCompetitorId = stored.GetCompetitorId();
  stored.CopyAll(passing);
  stored.SetDriver(nDriver);
  if (!IsSpecialKind(passing.GetKind())) stored.SetCompetitorId(nCompetitorId);
}
