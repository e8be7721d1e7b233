/*
 * Keeps one run: its settings, its ranges into the passing file and, while somebody follows it,
 * its containers and a memory copy of its passings. Followers drive the loading: the first
 * container client brings in the blob, and a passing subscription reads the ranges' records
 * through the passing list. Loaded and newly offered passings both go through AcceptPassing, which
 * settles timeline, competitor and driver before Hold files them by id and by transponder. A
 * competitor change relinks the held passings and announces those that changed.
 * m_bContainersChanged keeps unsaved containers in memory after the last client has left.
 */
#include "datamanager/DMRun.h"

#include <algorithm>
#include <cstdio>

#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMEvent.h"
#include "datamanager/DMFieldList.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMTrack.h"
#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "model/AdditionalTexts.h"
#include "model/EntityConventions.h"

namespace {

constexpr uint8_t kKindPrime = 4;
constexpr uint32_t kNoTransponder = 0xFFFFFFFFu;
constexpr uint8_t kNoDriver = 255;
constexpr uint8_t kCalculatedSecondLine = 0x08;
constexpr uint8_t kRunInformation = 100;
// Records read at once when a run loads its passings.
constexpr uint32_t kReadSlice = 4096;

// Kinds that an offered passing brings to the track's first special timeline; kind 3 has a choice
// of two, made in AssignSecondSpecialTimeline.
bool TakesSpecialTimeline(uint8_t nKind) { return nKind == 1 || nKind == 2 || nKind == 6; }
bool IsSpecialKind(uint8_t nKind) { return TakesSpecialTimeline(nKind) || nKind == 3; }

// Transponders for which AutoAddCompetitor makes no competitor. A competitor of the run that
// already carries one is still found.
bool NeverAutomatic(uint32_t nTransponder) {
  for (uint32_t n : CDMRun::kNoAutoTransponders)
    if (n == nTransponder) return true;
  return false;
}

// Returns whether x was new, so that a caller can tell a first entry from a repeat.
template <class T>
bool AddOnce(std::vector<T>& v, const T& x) {
  if (std::find(v.begin(), v.end(), x) != v.end()) return false;
  v.push_back(x);
  return true;
}

// Returns whether something was taken out, so that a release from an address that was no client
// has no further effect.
template <class T>
bool RemoveAll(std::vector<T>& v, const T& x) {
  const size_t n = v.size();
  v.erase(std::remove(v.begin(), v.end(), x), v.end());
  return v.size() != n;
}

}  // namespace

CDMRun::CDMRun(CDataManager& owner, const CDMFieldList* pCompetitorFields)
    : m_owner(owner), m_pCompetitorFields(pCompetitorFields) {}

// Nothing is saved or announced here: container changes that SaveBlob has not stored before go
// with the run.
CDMRun::~CDMRun() {
  ClearPassings();
  ClearRanges(false);
  FreeContainers();
}

CDMRun& CDMRun::operator=(const CDMRun& other) {
  // Without this test a self-assignment would clear the very ranges it is about to copy.
  if (this == &other) return *this;
  m_nId = other.m_nId;
  CopySettings(other);
  m_nFlags = other.m_nFlags;
  m_parameters = other.m_parameters;
  // Replaced, not appended: a run assigned twice would otherwise hold each range twice and
  // read its passings twice.
  ClearRanges(false);
  for (const CBaseRange* pRange : other.m_ranges) {
    auto* pCopy = new CDMRange(pRange->GetFrom(), pRange->GetTo());
    pCopy->SetValue(pRange->GetValue());
    m_ranges.Add(pCopy);
  }
  return *this;
}

// The run enters this address among its own container clients and later takes it out again, so
// both calls have to yield the same value; without a package, process and computer are 0.
CModuleAddress CDMRun::OwnAddress() const {
  const CPackage* pPackage = CPackage::GetInstance();
  return CModuleAddress(CDataManager::kModuleId, pPackage ? pPackage->GetProcessId() : 0,
                        pPackage ? static_cast<int64_t>(pPackage->GetComputerId()) : 0);
}

// The member is a base pointer; the cast holds because CreateContainers puts a
// CDMCompetitorContainer there. The two getters below rest on the same rule.
CDMCompetitorContainer* CDMRun::GetCompetitors() const { return static_cast<CDMCompetitorContainer*>(m_pCompetitors); }

CDMAnnouncementContainer* CDMRun::GetAnnouncements() const {
  return static_cast<CDMAnnouncementContainer*>(m_pAnnouncements);
}

CDMCategoryContainer* CDMRun::GetCategories() const { return static_cast<CDMCategoryContainer*>(m_pCategories); }

// --- messages ---------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMRun::OnMessage(CMessage& message) {
  // Only the two subscriptions give a reply; what the other messages change reaches the clients
  // through AnnounceToAll. An id not listed here is passed over.
  switch (message.m_nId) {
    case MSG_RANGE_ADDED: OnRangeAdded(message); return nullptr;
    case MSG_RANGE_MODIFIED: OnRangeModified(message); return nullptr;
    case MSG_RANGE_REMOVED: OnRangeRemoved(message); return nullptr;
    case MSG_RUN_SUBSCRIBE: return OnSubscribe(message);
    case MSG_RUN_RELEASE: RemoveContainerClient(message.m_From); return nullptr;
    case MSG_RUN_PASSINGS: return OnSubscribePassings(message);
    case MSG_RUN_PASSINGS_RELEASE: RemovePassingClient(message.m_From); return nullptr;
    case MSG_ANNOUNCEMENT_ADDED:
    case MSG_ANNOUNCEMENT_MODIFIED:
    case MSG_ANNOUNCEMENT_REMOVED:
    case MSG_COMPETITOR_ADDED:
    case MSG_COMPETITOR_MODIFIED:
    case MSG_COMPETITOR_REMOVED:
    case MSG_CATEGORY_ADDED:
    case MSG_CATEGORY_MODIFIED:
    case MSG_CATEGORY_REMOVED: ToContainer(message); return nullptr;
    default: return nullptr;
  }
}

void CDMRun::ToContainer(CMessage& message) {
  m_bContainersChanged = true;
  // The containers exist only while somebody follows them or a save is still due, so without them
  // there is nothing to apply the change to.
  if (!HasContainers()) {
    m_owner.DropRequest(message, "nobody follows the run's containers");
    return;
  }
  switch (message.m_nId) {
    case MSG_ANNOUNCEMENT_ADDED:
    case MSG_ANNOUNCEMENT_MODIFIED:
    case MSG_ANNOUNCEMENT_REMOVED: GetAnnouncements()->OnMessage(m_nId, message); break;
    case MSG_CATEGORY_ADDED:
    case MSG_CATEGORY_MODIFIED:
    case MSG_CATEGORY_REMOVED: GetCategories()->OnMessage(m_nId, message); break;
    default:
      // Any competitor change may move a transponder to another competitor.
      if (GetCompetitors()->OnMessage(message)) RelinkPassings();
      break;
  }
}

// --- ranges -----------------------------------------------------------------------------------

void CDMRun::BroadcastRange(uint16_t nId, int nIndex, const CBaseRange& range) {
  CMessage announcement(nId, CModuleAddress());
  announcement.WriteUInt(static_cast<uint32_t>(m_nId));
  // An added range goes without its index because it stands at the end of the list. The index sent
  // for the other two must be the position at the moment of sending.
  if (nId != MSG_RANGE_ADDED) announcement.WriteUInt(static_cast<uint32_t>(nIndex));
  if (nId != MSG_RANGE_REMOVED)
    announcement.WriteInt(range.GetFrom()).WriteInt(range.GetTo()).WriteInt(range.GetValue());
  m_owner.AnnounceToAll(announcement, 0);
}

void CDMRun::OnRangeAdded(CMessage& message) {
  const int32_t nFirst = message.GetInt();
  const int32_t nLast = message.GetInt();
  message.GetInt();  // the client's time: the server's own replaces it
  if (message.IsFailed()) return m_owner.DropRequest(message, "the range is cut short");
  // The bounds are taken as the client sent them. A range such as first 10, last 5 is kept in the
  // list but holds no records when it is read (CDMRange::GetRecords).
  auto* pRange = new CDMRange(nFirst, nLast);
  pRange->SetValue(static_cast<int32_t>(GetNowSeconds()));
  m_ranges.Add(pRange);
  BroadcastRange(MSG_RANGE_ADDED, m_ranges.GetCount() - 1, *pRange);
}

void CDMRun::OnRangeModified(CMessage& message) {
  const uint32_t nIndex = message.GetUInt();
  const int32_t nFirst = message.GetInt();
  const int32_t nLast = message.GetInt();
  // The client's time is kept here, unlike for an added range, so a client that changes only the
  // bounds has to send the old time back.
  const int32_t nTime = message.GetInt();
  if (message.IsFailed()) return m_owner.DropRequest(message, "the range is cut short");
  // An index the list does not have is passed over, with neither a log item nor an announcement.
  if (nIndex >= static_cast<uint32_t>(m_ranges.GetCount())) return;
  CBaseRange* pRange = m_ranges.ElementAt(static_cast<int>(nIndex));
  pRange->SetBounds(nFirst, nLast);
  pRange->SetValue(nTime);
  BroadcastRange(MSG_RANGE_MODIFIED, static_cast<int>(nIndex), *pRange);
}

void CDMRun::OnRangeRemoved(CMessage& message) {
  const uint32_t nIndex = message.GetUInt();
  if (message.IsFailed()) return m_owner.DropRequest(message, "the range index is missing");
  if (nIndex >= static_cast<uint32_t>(m_ranges.GetCount())) return;
  CBaseRange* pRange = m_ranges.ElementAt(static_cast<int>(nIndex));
  // Announced first, while the range and its index still stand; after the removal the pointer must
  // not be used.
  BroadcastRange(MSG_RANGE_REMOVED, static_cast<int>(nIndex), *pRange);
  RemoveRange(pRange);
}

void CDMRun::OpenRange(uint32_t nRecordIndex) {
  const int nCount = m_ranges.GetCount();
  CBaseRange* pLast = nCount ? m_ranges.ElementAt(nCount - 1) : nullptr;
  // A last range without a first record is waiting for its start: -1..-1 opened at record 120
  // becomes 120..-1. It keeps its index and its time, and no second range is added.
  if (pLast && pLast->GetFrom() == -1) {
    pLast->SetBounds(static_cast<int32_t>(nRecordIndex), pLast->GetTo());
    BroadcastRange(MSG_RANGE_MODIFIED, nCount - 1, *pLast);
    return;
  }
  auto* pRange = new CDMRange(static_cast<int32_t>(nRecordIndex), -1);
  pRange->SetValue(static_cast<int32_t>(GetNowSeconds()));
  m_ranges.Add(pRange);
  BroadcastRange(MSG_RANGE_ADDED, nCount, *pRange);
}

void CDMRun::CloseRange(uint32_t nRecordIndex) {
  const int nCount = m_ranges.GetCount();
  CBaseRange* pLast = nCount ? m_ranges.ElementAt(nCount - 1) : nullptr;
  // Only the last range is looked at. Without one, or when it is closed already, the call changes
  // nothing, so closing twice does no harm.
  if (!pLast || pLast->GetTo() != -1) return;
  // No record of its own since it opened (the last ones went to another run or to none): a
  // range ending before it starts would hold nothing.
  if (nRecordIndex == 0xFFFFFFFFu || (pLast->GetFrom() >= 0 && nRecordIndex < static_cast<uint32_t>(pLast->GetFrom()))) {
    // For example a range open from 40 that is to close at record 39 has had no passing and goes.
    // The index 0xFFFFFFFF, which 0 - 1 gives in 32 bits, is treated in the same way.
    BroadcastRange(MSG_RANGE_REMOVED, nCount - 1, *pLast);
    RemoveRange(pLast);
    return;
  }
  pLast->SetBounds(pLast->GetFrom(), static_cast<int32_t>(nRecordIndex));
  BroadcastRange(MSG_RANGE_MODIFIED, nCount - 1, *pLast);
}

bool CDMRun::IncludeRecord(uint32_t nIndex) {
  // The result says whether the ranges changed: a record that the run holds already leaves them as
  // they are and announces nothing.
  if (IsInRanges(nIndex)) return false;
  const int nCount = m_ranges.GetCount();
  CBaseRange* pLast = nCount ? m_ranges.ElementAt(nCount - 1) : nullptr;
  if (pLast && pLast->GetFrom() >= 0 && pLast->GetTo() >= pLast->GetFrom() &&
      static_cast<uint32_t>(pLast->GetTo()) + 1 == nIndex) {
    // The closed last range grows by one: 10..19 takes record 20 and becomes 10..20, so a row of
    // records in order does not make a range for each.
    pLast->SetBounds(pLast->GetFrom(), static_cast<int32_t>(nIndex));
    BroadcastRange(MSG_RANGE_MODIFIED, nCount - 1, *pLast);
    return true;
  }
  // Other records get a range of their own, 25..25 for record 25. One that follows an earlier
  // range than the last is not joined to it.
  auto* pRange = new CDMRange(static_cast<int32_t>(nIndex), static_cast<int32_t>(nIndex));
  pRange->SetValue(static_cast<int32_t>(GetNowSeconds()));
  m_ranges.Add(pRange);
  BroadcastRange(MSG_RANGE_ADDED, nCount, *pRange);
  return true;
}

// Takes a record out of the open last range by splitting it: 10.. without 15 becomes 10..14 and
// 16.., and both halves are announced. Closed ranges are not touched, so false does not tell that
// the run lacks the record.
bool CDMRun::ExcludeRecord(uint32_t nIndex) {
  const int nCount = m_ranges.GetCount();
  CBaseRange* pLast = nCount ? m_ranges.ElementAt(nCount - 1) : nullptr;
  if (!pLast || pLast->GetTo() != -1 || pLast->GetFrom() < 0 || static_cast<uint32_t>(pLast->GetFrom()) > nIndex)
    return false;
  const int32_t nAfter = static_cast<int32_t>(nIndex + 1);
  // At the range's first record only the start moves, 10.. to 11..; a split would leave 10..9,
  // which holds nothing.
  if (static_cast<uint32_t>(pLast->GetFrom()) == nIndex) {
    pLast->SetBounds(nAfter, -1);
    BroadcastRange(MSG_RANGE_MODIFIED, nCount - 1, *pLast);
    return true;
  }
  pLast->SetBounds(pLast->GetFrom(), static_cast<int32_t>(nIndex - 1));
  BroadcastRange(MSG_RANGE_MODIFIED, nCount - 1, *pLast);
  auto* pRange = new CDMRange(nAfter, -1);
  // Both halves come from one range, so the new one takes over its creation time instead of the
  // present time.
  pRange->SetValue(pLast->GetValue());
  m_ranges.Add(pRange);
  BroadcastRange(MSG_RANGE_ADDED, nCount, *pRange);
  return true;
}

// Cuts the ranges back to a file of nRecords records, announces each change and adds it as text to
// strChanges, which may already hold text. Returns whether something was cut.
bool CDMRun::ClipRanges(uint32_t nRecords, std::string& strChanges) {
  bool bClipped = false;
  // From the last: a removal leaves the positions of the ranges before it as they were.
  for (int i = m_ranges.GetCount() - 1; i >= 0; --i) {
    CBaseRange* pRange = m_ranges.ElementAt(i);
    const int32_t nFrom = pRange->GetFrom(), nTo = pRange->GetTo();
    // An unset range or one that ends before it starts holds no records, so there is nothing to
    // cut.
    if (nFrom < 0 || (nTo != -1 && nTo < nFrom)) continue;
    std::string strNow;
    if (nTo == -1) {
      // An open range may start right at nRecords, the index the next passing gets: with 100
      // records 100.. stays, while 103.. becomes 100.. so that the next passings are not missed.
      if (static_cast<uint32_t>(nFrom) <= nRecords) continue;
      pRange->SetBounds(static_cast<int32_t>(nRecords), -1);
      strNow = std::to_string(nRecords) + "..";
      BroadcastRange(MSG_RANGE_MODIFIED, i, *pRange);
    } else if (static_cast<uint32_t>(nTo) < nRecords) {
      continue;
    } else if (static_cast<uint32_t>(nFrom) >= nRecords) {
      // A closed range wholly behind the end, such as 100..120 with 100 records, has nothing left
      // and is removed.
      strNow = "nothing";
      BroadcastRange(MSG_RANGE_REMOVED, i, *pRange);
      RemoveRange(pRange);
    } else {
      // A closed range that runs over the end keeps its front part: 50..120 with 100 records
      // becomes 50..99.
      pRange->SetBounds(nFrom, static_cast<int32_t>(nRecords - 1));
      strNow = std::to_string(nFrom) + ".." + std::to_string(nRecords - 1);
      BroadcastRange(MSG_RANGE_MODIFIED, i, *pRange);
    }
    if (!strChanges.empty()) strChanges += ", ";
    // Built from the bounds copied at the top of the loop, because the range itself may be gone by
    // now.
    strChanges += std::to_string(nFrom) + ".." + (nTo == -1 ? std::string() : std::to_string(nTo)) + " cut to " + strNow;
    bClipped = true;
  }
  return bClipped;
}

// Announced from the last index down, so that a client removing each range as it is told finds the
// smaller indexes unchanged. The ranges are deleted after that, since the announcements still read
// them.
void CDMRun::ClearRanges(bool bBroadcast) {
  if (bBroadcast)
    for (int i = m_ranges.GetCount() - 1; i >= 0; --i) BroadcastRange(MSG_RANGE_REMOVED, i, *m_ranges.ElementAt(i));
  DeleteRanges();
}

// --- followers --------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMRun::OnSubscribe(CMessage& message) {
  // Must come first: it makes and loads the containers for the first client, and the writes below
  // use them without a test. For a repeated subscription they are there already.
  AddContainerClient(message.m_From);
  auto pReply = std::make_unique<CMessage>(MSG_RUN_SUBSCRIBE, message);
  pReply->WriteUInt(static_cast<uint32_t>(m_nId));
  GetCompetitors()->Write(*pReply);
  GetAnnouncements()->Write(*pReply);
  GetCategories()->Write(*pReply);
  return pReply;
}

void CDMRun::AddContainerClient(const CModuleAddress& address) {
  // Only a client that finds no containers loads them. Containers that stayed in memory because
  // their changes are not saved are used as they are; loading the blob over them would lose those
  // changes.
  if (!AddOnce(m_containerClients, address) || HasContainers()) return;
  CreateContainers();
  LoadBlob();
}

void CDMRun::RemoveContainerClient(const CModuleAddress& address) {
  if (!RemoveAll(m_containerClients, address) || !m_containerClients.empty()) return;
  // Saved before the release: if the changed flag is still set afterwards, ReleaseIfIdle keeps the
  // containers.
  SaveBlob(true);
  ReleaseIfIdle();
}

void CDMRun::ReleaseIfIdle() {
  // What is not in the store yet stays in memory for the next save.
  if (m_containerClients.empty() && HasContainers() && !m_bContainersChanged) FreeContainers();
}

// To be called only while the run has no containers: the old pointers are overwritten here, not
// freed.
void CDMRun::CreateContainers() {
  m_pCompetitors = new CDMCompetitorContainer(m_nId, &m_owner, m_pCompetitorFields, true);
  m_pAnnouncements = new CDMAnnouncementContainer(&m_owner);
  m_pCategories = new CDMCategoryContainer(&m_owner);
}

// Deleted through the getters, so by their own types. Deleting null does nothing, so the call also
// serves a run without containers, as from the destructor.
void CDMRun::FreeContainers() {
  delete GetCompetitors();
  delete GetAnnouncements();
  delete GetCategories();
  m_pCompetitors = nullptr;
  m_pAnnouncements = nullptr;
  m_pCategories = nullptr;
}

std::unique_ptr<CMessage> CDMRun::OnSubscribePassings(CMessage& message) {
  // Entered before the load, because the first passing client brings in the containers and
  // AcceptPassing needs the competitors to link what is read.
  AddPassingClient(message.m_From);
  if (!m_bPassingsLoaded) LoadPassings();
  auto pReply = std::make_unique<CMessage>(MSG_RUN_PASSINGS, message);
  // A day's race is tens of megabytes: allocated once, not grown and copied on the way.
  const uint64_t nSize = 8 + static_cast<uint64_t>(CBasePassing::kBinarySize) * m_held.size();
  // The 8 bytes are the run id and the count. The size is worked out in 64 bits; if a u32 cannot
  // take it, nothing is reserved and the message grows while it is written.
  if (nSize <= 0xFFFFFFFFu) pReply->Reserve(static_cast<uint32_t>(nSize));
  pReply->WriteUInt(static_cast<uint32_t>(m_nId)).WriteUInt(static_cast<uint32_t>(m_held.size()));
  for (CDMPassing* pPassing : m_held) *pReply << *pPassing;
  return pReply;
}

void CDMRun::LoadPassings() {
  ClearPassings();
  // AcceptPassing checks timelines against this track and, without one, refuses passings of every
  // kind but prime.
  ResolveEventAndTrack();
  CDMPassingList* pList = m_owner.GetPassingList();
  // This count includes the passings still waiting to be written, which ReadRange serves from
  // memory, so a new follower sees them as well.
  const uint32_t nRecords = pList ? pList->GetRecordCount() : 0;
  // The records the ranges hold, each once and in file order: a record read twice would be
  // the same passing, taken in the same way.
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  for (const CBaseRange* pRange : m_ranges) {
    uint32_t nFirst = 0, nLast = 0;
    if (CDMRange::GetRecords(*pRange, nRecords, nFirst, nLast)) spans.emplace_back(nFirst, nLast);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<uint32_t, uint32_t>> merged;
  for (const auto& span : spans) {
    // Touching spans are joined too: 0..9 and 10..20 become 0..20, while 0..9 and 12..20 stay
    // apart. The 1ull makes the sum 64-bit, so an end of 0xFFFFFFFF does not wrap to 0.
    if (!merged.empty() && span.first <= merged.back().second + 1ull)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  // Read in slices through one block: a day's race would otherwise take a block of tens of
  // megabytes beside the passings themselves.
  CDatablock block(0x1000);
  for (const auto& [nFirst, nLast] : merged) {
    // Counted in 64 bits: close to the top of the 32-bit range, adding a slice would wrap to a
    // small index and the loop would not end.
    for (uint64_t nFrom = nFirst; nFrom <= nLast; nFrom += kReadSlice) {
      // A span 0..9999 is read as 0..4095, 4096..8191 and 8192..9999.
      const uint32_t nTo = static_cast<uint32_t>(std::min<uint64_t>(nLast, nFrom + kReadSlice - 1));
      const uint32_t nRead = pList->ReadRange(static_cast<uint32_t>(nFrom), nTo, block);
      for (uint32_t i = 0; i < nRead; ++i) {
        CDMPassing passing;
        passing.ReadRecord(block.GetData() + static_cast<size_t>(i) * CDMPassing::kRecordSize);
        // A passing's id is its record's index; a damaged id field is not believed.
        passing.SetId(static_cast<int32_t>(nFrom + i));
        // Reading back old passings adds no competitors; that is left to newly offered ones. A
        // passing refused here is just missing from the held ones, its record stays in the file.
        AcceptPassing(passing, false);
      }
      // Fewer records than asked for means a failed read or the end of the file. The rest of this
      // span is given up, the next span is still tried.
      if (nRead < nTo - nFrom + 1) break;
    }
  }
  m_bPassingsLoaded = true;
}

void CDMRun::AddPassingClient(const CModuleAddress& address) {
  // The Data Manager follows the containers while anybody follows the passings: new passings
  // need the competitors.
  if (m_passingClients.empty()) AddContainerClient(OwnAddress());
  // Entered after the test above: with the client already in the list it would not be empty, and
  // the run's own address would not be added.
  AddOnce(m_passingClients, address);
}

void CDMRun::RemovePassingClient(const CModuleAddress& address) {
  if (!RemoveAll(m_passingClients, address) || !m_passingClients.empty()) return;
  // The passings go before the run gives up its own container subscription, which may save and
  // free the containers they were linked with.
  ClearPassings();
  RemoveContainerClient(OwnAddress());
}

// For an address that leaves altogether. If it was the last to follow the passings, the run's own
// address still keeps the containers through the first call, and the second one lets them go.
void CDMRun::RemoveClient(const CModuleAddress& address) {
  RemoveContainerClient(address);
  RemovePassingClient(address);
}

// The sorted list and the transponder index hold plain pointers into the chunks, so all three are
// emptied together. A pointer to a held passing must not be kept across this call.
void CDMRun::ClearPassings() {
  m_held.clear();
  m_byTransponder.clear();
  m_chunks.clear();
  m_nSlotsUsed = 0;
  m_bPassingsLoaded = false;
}

// A binary search, which needs m_held sorted by id as an unsigned number; Hold keeps that order.
// Null when the run does not hold the id.
CDMPassing* CDMRun::FindHeld(uint32_t nId) const {
  auto it = std::lower_bound(m_held.begin(), m_held.end(), nId,
                             [](const CDMPassing* p, uint32_t n) { return static_cast<uint32_t>(p->GetId()) < n; });
  return it != m_held.end() && static_cast<uint32_t>((*it)->GetId()) == nId ? *it : nullptr;
}

// The passings live in arrays of fixed size, so adding one does not move the others and the
// pointers in m_held and the index stay valid. A new array is made when all slots are used, which
// 0 slots are at the start. Single slots are not given back; ClearPassings frees them all.
CDMPassing* CDMRun::NewSlot() {
  if (m_nSlotsUsed == m_chunks.size() * kChunkSlots) m_chunks.emplace_back(new CDMPassing[kChunkSlots]);
  CDMPassing* p = &m_chunks.back()[m_nSlotsUsed % kChunkSlots];
  ++m_nSlotsUsed;
  return p;
}

void CDMRun::Hold(const CDMPassing& passing) {
  const uint32_t nId = static_cast<uint32_t>(passing.GetId());
  // Passings come in ascending id (the file's order, then new ones): the end is the usual place.
  auto it = m_held.end();
  if (!m_held.empty() && static_cast<uint32_t>(m_held.back()->GetId()) >= nId) {
    it = std::lower_bound(m_held.begin(), m_held.end(), nId,
                          [](const CDMPassing* p, uint32_t n) { return static_cast<uint32_t>(p->GetId()) < n; });
    if (it != m_held.end() && static_cast<uint32_t>((*it)->GetId()) == nId) {
      // The same id again replaces the contents in its slot. The transponder may differ, so the
      // passing leaves the index under its old number before the copy and enters it under the new
      // one.
      UnindexPassing(*it);
      (*it)->CopyAll(passing);
      IndexPassing(*it);
      return;
    }
  }
  CDMPassing* pSlot = NewSlot();
  pSlot->CopyAll(passing);
  // The place is the end for the highest id so far, otherwise in front of the first larger id,
  // which keeps the list sorted for FindHeld.
  m_held.insert(it, pSlot);
  IndexPassing(pSlot);
}

// --- the blob ---------------------------------------------------------------------------------

bool CDMRun::SaveBlob(bool bOnlyIfChanged) {
  if (!HasContainers() || (bOnlyIfChanged && !m_bContainersChanged)) return true;
  // A forced save marks the containers as changed too. The owner gets the flag's address with the
  // parts, and what the flag says afterwards decides whether ReleaseIfIdle may free them.
  m_bContainersChanged = true;
  SDMBlobParts parts;
  parts.pCompetitors = GetCompetitors();
  parts.pAnnouncements = GetAnnouncements();
  parts.pCategories = GetCategories();
  return m_owner.SaveContainerBlob(EDMBlobKind::kRun, static_cast<uint32_t>(m_nId), parts, &m_bContainersChanged);
}

// Works with or without followers: when the containers are not in memory, the owner gets null
// instead of a set of empty parts.
bool CDMRun::StoreWithoutFieldValue(int nIndex) {
  SDMBlobParts parts;
  parts.pCompetitors = GetCompetitors();
  parts.pAnnouncements = GetAnnouncements();
  parts.pCategories = GetCategories();
  return m_owner.StoreBlobWithoutFieldValue(EDMBlobKind::kRun, static_cast<uint32_t>(m_nId),
                                            HasContainers() ? &parts : nullptr, nIndex);
}

void CDMRun::LoadBlob() {
  if (!HasContainers()) return;
  SDMBlobParts parts;
  parts.pCompetitors = GetCompetitors();
  parts.pAnnouncements = GetAnnouncements();
  parts.pCategories = GetCategories();
  m_owner.LoadContainerBlob(EDMBlobKind::kRun, static_cast<uint32_t>(m_nId), parts);
}

void CDMRun::DeleteBlob() { m_owner.DeleteBlob(CDMBlobCodec::MakeKey(EDMBlobKind::kRun, static_cast<uint32_t>(m_nId))); }

// --- the owner's own changes ------------------------------------------------------------------

void CDMRun::AddCompetitor(std::unique_ptr<CDMCompetitor> pCompetitor) {
  // Without containers the competitor is dropped, and the unique_ptr frees it.
  if (!GetCompetitors()) return;
  GetCompetitors()->AddCompetitor(std::move(pCompetitor));
  m_bContainersChanged = true;
  // The container must have the competitor by now, since the relink looks each passing's
  // transponder up there.
  RelinkPassings();
}

void CDMRun::ModifyCompetitor(CDMCompetitor* pCompetitor, const std::vector<uint32_t>* pFormerWords) {
  if (!GetCompetitors()) return;
  GetCompetitors()->ModifyCompetitor(pCompetitor, pFormerWords);
  m_bContainersChanged = true;
  RelinkPassings();
}

void CDMRun::AddCategory(std::unique_ptr<CDMCategory> pCategory) {
  if (!GetCategories()) return;
  GetCategories()->AddCategory(std::move(pCategory));
  // No relink here: RelinkOne goes by competitor and driver, which a new category does not change.
  m_bContainersChanged = true;
}

void CDMRun::FitValues(const CDMFieldList& runFields) { runFields.FitValues(m_additional); }

void CDMRun::AddAdditional(const std::string& strText) {
  m_additional.push_back(strText);
  m_bContainersChanged = true;
}

void CDMRun::RemoveAdditional(int nIndex) {
  if (nIndex >= 0 && static_cast<size_t>(nIndex) < m_additional.size()) m_additional.erase(m_additional.begin() + nIndex);
  m_bContainersChanged = true;
}

void CDMRun::AddCompetitorFieldValue(const std::string& strText) {
  if (!GetCompetitors()) return;
  GetCompetitors()->AddFieldValue(strText);
  m_bContainersChanged = true;
}

void CDMRun::RemoveCompetitorFieldValue(int nIndex) {
  if (!GetCompetitors()) return;
  GetCompetitors()->RemoveFieldValue(nIndex);
  m_bContainersChanged = true;
}

void CDMRun::BroadcastModified() {
  CMessage announcement(MSG_RUN_MODIFIED, CModuleAddress());
  Serialize(announcement, false);
  m_owner.AnnounceToAll(announcement, 0);
}

void CDMRun::ResolveEventAndTrack() {
  // Afresh each time: a run moved to an event without parent must not keep the old track.
  m_pEvent = m_owner.FindEvent(static_cast<uint32_t>(m_nEventId));
  m_pTrack = nullptr;
  if (m_pEvent && m_pEvent->GetParentId() != -1) {
    const CDMEvent* pParent = m_owner.FindEvent(static_cast<uint32_t>(m_pEvent->GetParentId()));
    if (pParent) m_pTrack = m_owner.FindTrack(static_cast<uint32_t>(pParent->GetTrackId()));
  }
  // The parent event's track comes first. The event's own serves when there is no parent, or when
  // the parent or its track is not found.
  if (!m_pTrack && m_pEvent) m_pTrack = m_owner.FindTrack(static_cast<uint32_t>(m_pEvent->GetTrackId()));
}

CDMTrack* CDMRun::Track() const { return static_cast<CDMTrack*>(m_pTrack); }

// --- the record -------------------------------------------------------------------------------

void CDMRun::WriteRecord(CZBBuffer& buffer) const {
  // Order and widths must match ReadRecord field by field. The zero words written here are read
  // there and thrown away.
  buffer.WriteUInt(static_cast<uint32_t>(m_nId)).WriteUInt(0).WriteUShort(m_nFlags);
  buffer.WriteUInt(static_cast<uint32_t>(m_nEventId)).WriteString(m_strName);
  buffer.WriteUInt(m_nDateTime).WriteInt64(m_nMinimumLapTime).WriteByte(m_nType).WriteString(m_strPreamble);
  buffer.WriteByte(m_nQualificationType).WriteDouble(m_dQualificationValue).WriteByte(m_nOptionByte).WriteUInt(0);
  buffer.WriteUInt(static_cast<uint32_t>(m_additional.size()));
  for (const std::string& s : m_additional) buffer.WriteString(s);
  // Serialize works in both directions and so is not const; with false it writes.
  const_cast<CParameters&>(m_parameters).Serialize(buffer, false);
  buffer.WriteUInt(static_cast<uint32_t>(m_ranges.GetCount()));
  for (const CBaseRange* pRange : m_ranges) CDMRange::WriteRecord(*pRange, buffer);
}

bool CDMRun::ReadRecord(CZBBuffer& buffer, uint32_t nFileVersion, const CDMFieldList* pRunFields) {
  // The record is first read into locals and taken over only when it is whole, so a damaged one
  // leaves the run as it was.
  const uint32_t nId = buffer.GetUInt();
  buffer.GetUInt();
  const uint16_t nFlags = buffer.GetUShort();
  const uint32_t nEventId = buffer.GetUInt();
  std::string strName = buffer.GetString();
  const uint32_t nDateTime = buffer.GetUInt();
  const int64_t nMinimumLapTime = buffer.GetInt64();
  const uint8_t nType = buffer.GetByte();
  std::string strPreamble = buffer.GetString();
  const uint8_t nQualificationType = buffer.GetByte();
  const double dQualificationValue = buffer.GetDouble();
  const uint8_t nOptionByte = buffer.GetByte();
  buffer.GetUInt();
  // The count is checked before the reserve: 100 bytes left have room for 25 texts at most, so a
  // damaged count cannot ask for a huge block of memory.
  const uint32_t nAdditional = buffer.GetUInt();
  // Each text is at least its u32 length.
  if (buffer.IsFailed() || nAdditional > static_cast<uint32_t>(kMaxAdditionalTexts) ||
      nAdditional > buffer.GetRemaining() / 4) {
    // After a bad count the position no longer means anything, so the buffer is marked as failed
    // and the caller cannot go on reading from it unnoticed.
    buffer.SetFailed();
    return false;
  }
  std::vector<std::string> additional;
  additional.reserve(nAdditional);
  for (uint32_t i = 0; i < nAdditional && !buffer.IsFailed(); ++i) additional.push_back(buffer.GetString());
  CParameters parameters;
  if (buffer.IsFailed() || !parameters.Serialize(buffer, true)) {
    buffer.SetFailed();
    return false;
  }
  const uint32_t nRanges = buffer.GetUInt();
  // The same check for ranges, by the file version's record size: 100 bytes left allow 5 ranges of
  // 20 bytes, or 8 of the older 12.
  if (buffer.IsFailed() || nRanges > buffer.GetRemaining() / CDMRange::GetRecordSize(nFileVersion)) {
    buffer.SetFailed();
    return false;
  }
  // Held by unique_ptr until the record has proved whole, so an early return frees them.
  std::vector<std::unique_ptr<CDMRange>> ranges;
  ranges.reserve(nRanges);
  for (uint32_t i = 0; i < nRanges; ++i) {
    auto pRange = std::make_unique<CDMRange>();
    pRange->ReadRecord(buffer, nFileVersion);
    ranges.push_back(std::move(pRange));
  }
  if (buffer.IsFailed()) return false;

  m_nId = static_cast<int32_t>(nId | kRunIdBit);
  m_nFlags = static_cast<uint16_t>(nFlags | kFlagAlways);
  // A run without an event keeps -1, the value that AutoAddCompetitor tests for.
  m_nEventId = nEventId == 0xFFFFFFFFu ? -1 : static_cast<int32_t>(nEventId | kEventIdBit);
  m_strName = std::move(strName);
  m_nDateTime = nDateTime;
  m_nMinimumLapTime = nMinimumLapTime;
  m_nType = nType;
  m_strPreamble = std::move(strPreamble);
  m_nQualificationType = nQualificationType;
  m_dQualificationValue = dQualificationValue;
  m_nOptionByte = nOptionByte;
  m_additional = std::move(additional);
  if (pRunFields) pRunFields->FitValues(m_additional);
  m_parameters = parameters;
  ClearRanges(false);
  // From here on the run's list owns the ranges, and ClearRanges deletes them.
  for (auto& pRange : ranges) m_ranges.Add(pRange.release());
  ResolveEventAndTrack();
  return true;
}

// --- the passing intake -----------------------------------------------------------------------

void CDMRun::IndexPassing(CDMPassing* pPassing) { m_byTransponder[pPassing->GetTransponderNumber()].push_back(pPassing); }

// Looks under the transponder the passing carries at this moment, so it must run before that
// changes; otherwise the old entry keeps a pointer to the passing. An emptied entry is removed.
void CDMRun::UnindexPassing(CDMPassing* pPassing) {
  auto entry = m_byTransponder.find(pPassing->GetTransponderNumber());
  if (entry == m_byTransponder.end()) return;
  std::vector<CDMPassing*>& held = entry->second;
  held.erase(std::remove(held.begin(), held.end(), pPassing), held.end());
  if (held.empty()) m_byTransponder.erase(entry);
}

bool CDMRun::OfferPassing(CDMPassing& passing) {
  // Nobody follows the run's passings: they stay in the file, in the run's open range.
  if (!HasPassingClients()) return false;
  ResolveEventAndTrack();
  const uint8_t nKind = passing.GetKind();
  // This step is for offered passings; those read by LoadPassings go straight to AcceptPassing.
  if (Track()) {
    if (TakesSpecialTimeline(nKind))
      AssignSpecialTimeline(passing);
    else if (nKind == 3)
      AssignSecondSpecialTimeline(passing);
  }
  // AcceptPassing works on a copy, so what it sets reaches the caller's passing only when the run
  // takes it. The special timeline assignment above has been made in place by then.
  CDMPassing copy;
  copy.CopyAll(passing);
  if (!AcceptPassing(copy, true)) return false;
  passing.CopyAll(copy);
  return true;
}

void CDMRun::AssignSpecialTimeline(CDMPassing& passing) {
  CDMTrack* pTrack = Track();
  // If the track has no special timeline the passing keeps its timeline id, and AcceptPassing then
  // judges it by that.
  if (const CBaseTimeline* pSpecial = pTrack ? pTrack->GetSpecialTimeline(0) : nullptr)
    passing.SetTimelineId(static_cast<int32_t>(pSpecial->GetId()));
  if (const CBaseCompetitor* pCompetitor = m_pCompetitors ? m_pCompetitors->FindByTransponder(passing.GetTransponderNumber()) : nullptr) {
    passing.SetCompetitorId(pCompetitor->GetId());
    return;
  }
  // Nobody in the run carries this transponder, so the run's view of the passing gets neither
  // transponder nor competitor, and its bits are worked out anew without timeline flags.
  passing.SetTransponder(-1);
  passing.SetCompetitorId(-1);
  passing.CalculateBits(0);
}

void CDMRun::AssignSecondSpecialTimeline(CDMPassing& passing) {
  CDMTrack* pTrack = Track();
  const CBaseTimeline* pFirst = pTrack ? pTrack->GetSpecialTimeline(0) : nullptr;
  const CBaseTimeline* pTarget = nullptr;
  // With this bit the passing belongs to the second special timeline, and if the track has none
  // its timeline id stays as it is. Without the bit the first is taken, and the second only where
  // there is no first.
  if (passing.GetCalculatedBits() & kCalculatedSecondLine) {
    pTarget = pTrack ? pTrack->GetSpecialTimeline(1) : nullptr;
  } else if (pFirst) {
    passing.SetTimelineId(static_cast<int32_t>(pFirst->GetId()));
  } else {
    pTarget = pTrack ? pTrack->GetSpecialTimeline(1) : nullptr;
  }
  if (pTarget) passing.SetTimelineId(static_cast<int32_t>(pTarget->GetId()));
  if (const CBaseCompetitor* pCompetitor = m_pCompetitors ? m_pCompetitors->FindByTransponder(passing.GetTransponderNumber()) : nullptr) {
    passing.SetCompetitorId(pCompetitor->GetId());
    // Unlike AssignSpecialTimeline, this also settles the driver.
    AssignDriver(passing, *pCompetitor);
    return;
  }
  passing.SetTransponder(-1);
  passing.SetCompetitorId(-1);
  passing.CalculateBits(0);
}

// Settles timeline, bits, competitor and driver, then holds the passing. False means that the run
// did not take it; the passing may have been changed in part by then.
bool CDMRun::AcceptPassing(CDMPassing& passing, bool bAllowNewCompetitor) {
  CDMTrack* pTrack = Track();
  const uint8_t nKind = passing.GetKind();
  // This kind is taken in every case: it needs no track, and no competitor is looked up for it.
  if (nKind == kKindPrime) {
    passing.ResetCalculatedBits();
    if (const CBaseTimeline* pSpecial = pTrack ? pTrack->GetSpecialTimeline(0) : nullptr)
      passing.SetTimelineId(static_cast<int32_t>(pSpecial->GetId()));
  } else {
    // Without a track no timeline is known: refused as for a timeline the track does not know.
    if (!pTrack) return false;
    const CBaseTimeline* pTimeline = pTrack->FindTimeline(static_cast<uint32_t>(passing.GetTimelineId()));
    // A special passing on a timeline the track does not know falls back to the first special one;
    // other kinds are refused.
    if (!pTimeline && TakesSpecialTimeline(nKind)) {
      pTimeline = pTrack->GetSpecialTimeline(0);
      if (pTimeline) passing.SetTimelineId(static_cast<int32_t>(pTimeline->GetId()));
    }
    if (!pTimeline) return false;
    // The bits depend on the timeline's flags, so the timeline has to be settled before.
    passing.CalculateBits(pTimeline->GetFlags());
    if (CDMCompetitor* pCompetitor = AutoAddCompetitor(passing.GetTransponderNumber(), bAllowNewCompetitor)) {
      passing.SetCompetitorId(pCompetitor->GetId());
      AssignDriver(passing, *pCompetitor);
    } else {
      passing.SetCompetitorId(-1);
    }
  }
  // Held last, because Hold indexes by the final transponder. A new passing is therefore not among
  // those that AutoAddCompetitor relinks and announces as modified.
  Hold(passing);
  return true;
}

bool CDMRun::AssignDriver(CDMPassing& passing, const CBaseCompetitor& competitor) {
  const uint32_t nRaw = static_cast<uint32_t>(passing.GetTransponder());
  // The top three bits hold the driver number plus 1: 0x40000005 gives 2 - 1, driver 1. Below
  // 0x20000000 they are 0 and name nobody, and the value of all ones is no transponder at all.
  uint8_t nDriver = nRaw == kNoTransponder || nRaw < 0x20000000u ? kNoDriver : static_cast<uint8_t>((nRaw >> 29) - 1);
  if (nDriver == kNoDriver) {
    const int nDrivers = competitor.GetDriverCount();
    const int nTransponders = competitor.GetTransponderCount();
    // One transponder shared by several drivers tells no driver apart.
    const bool bShared = nDrivers > 1 && nTransponders < 2 && nTransponders < nDrivers;
    // Otherwise the transponder's place in the competitor's list is the driver, so the third one
    // gives driver 2. Two drivers with one transponder count as shared and get none; two with two
    // do not.
    if (nDrivers > 0 && !bShared) {
      const uint32_t nNumber = passing.GetTransponderNumber();
      // The bound keeps the place below 255, the value that means no driver.
      for (int i = 0; i < nTransponders && i < kNoDriver; ++i)
        if (competitor.GetTransponder(i) == nNumber) {
          nDriver = static_cast<uint8_t>(i);
          break;
        }
    }
  }
  // The result says whether the driver changed; RelinkOne announces a passing by it.
  if (nDriver == passing.GetDriver()) return false;
  passing.SetDriver(nDriver);
  return true;
}

CDMCompetitor* CDMRun::AutoAddCompetitor(uint32_t nTransponder, bool bAllow) {
  CDMCompetitorContainer* pContainer = GetCompetitors();
  if (!pContainer) return nullptr;
  // A known competitor comes first, so the bars below apply only to making a new one.
  if (CBaseCompetitor* pKnown = pContainer->FindByTransponder(nTransponder)) return static_cast<CDMCompetitor*>(pKnown);
  if (NeverAutomatic(nTransponder) || m_nEventId == -1 || (m_nFlags & kFlagNoCopyFromGroup) || !bAllow) return nullptr;

  // Up the event chain: the run's event and each ancestor that itself has a parent. An event
  // met twice ends the walk (a loop read from a file).
  CDMEvent* pEvent = m_owner.FindEvent(static_cast<uint32_t>(m_nEventId));
  std::vector<uint32_t> seen;
  CDMEvent* pSource = nullptr;
  const CBaseCompetitor* pFound = nullptr;
  CDMCategory* pCategory = nullptr;
  // AddOnce notes the event and also ends the walk at a repeat: with parents 5, 7, 5 it stops at
  // the second 5.
  while (pEvent && pEvent->GetParentId() != -1 && AddOnce(seen, pEvent->GetEventId())) {
    if (const CBaseCompetitor* pEventCompetitor = pEvent->FindCompetitor(nTransponder)) {
      pCategory = FindOrAddCategory(*pEvent, *pEventCompetitor);
      // An event whose category cannot be brought into the run does not count as a source; the
      // walk goes on to its parent.
      if (pCategory) {
        pSource = pEvent;
        pFound = pEventCompetitor;
        break;
      }
    }
    pEvent = m_owner.FindEvent(static_cast<uint32_t>(pEvent->GetParentId()));
  }
  if (!pSource) return nullptr;

  auto pNew = std::make_unique<CDMCompetitor>(pContainer->GetNextId());
  pNew->CopyFrom(*pFound, true);
  if (m_pCompetitorFields) pNew->FitFields(*m_pCompetitorFields);
  pNew->SetFlags(static_cast<uint8_t>(pNew->GetFlags() & ~CBaseCompetitor::kFlagHidden));
  // Set once more after the copy, so that the competitor has the run's own next id whatever
  // CopyFrom brought along.
  pNew->SetId(pContainer->GetNextId());
  // The category id is the one in the run's container, not the one the event's competitor had.
  pNew->SetCategory(pCategory->GetId());
  CDMCompetitor* pAdded = pNew.get();
  pContainer->Insert(std::move(pNew));
  m_bContainersChanged = true;

  char sz[64];
  std::snprintf(sz, sizeof sz, "Competitor automatically added [0x%X]:", static_cast<unsigned>(m_nId));
  // The level is tested first, which spares building the text when it would not be logged.
  if (m_owner.GetLogLevel() >= kRunInformation) m_owner.Log("datamanager", sz + pAdded->ToText(), kRunInformation, 0);

  // A new category has been announced by now (FindOrAddCategory), so clients know it before they
  // get the competitor that names it.
  CMessage announcement(MSG_COMPETITOR_ADDED, CModuleAddress());
  announcement.WriteInt(m_nId).WriteUInt(1);
  pAdded->Serialize(announcement, false);
  m_owner.AnnounceToAll(announcement, 0);

  // Only the numbers the new competitor carries changed hands.
  std::vector<uint32_t> numbers;
  for (int i = 0; i < pAdded->GetTransponderCount(); ++i) numbers.push_back(pAdded->GetTransponder(i));
  // A competitor with two transponders takes over the held passings of both, not just those of the
  // number that brought it in.
  RelinkTransponders(std::move(numbers));
  return pAdded;
}

CDMCategory* CDMRun::FindOrAddCategory(CDMEvent& event, const CBaseCompetitor& eventCompetitor) {
  CDMCategoryContainer* pRunCategories = GetCategories();
  CDMCategoryContainer* pEventCategories = event.GetCategories();
  if (!pRunCategories || !pEventCategories) return nullptr;
  const CDMCategory* pEventCategory = pEventCategories->Find(eventCompetitor.GetCategory());
  if (!pEventCategory) return nullptr;
  // The parent id is tried before the name; only when neither matches does the run get a copy of
  // the event's category.
  if (CBaseCategory* p = pRunCategories->FindByParentId(pEventCategory->GetParentId())) return static_cast<CDMCategory*>(p);
  if (CBaseCategory* p = pRunCategories->FindByName(pEventCategory->GetName(), true)) return static_cast<CDMCategory*>(p);
  auto pNew = std::make_unique<CDMCategory>();
  *pNew = *pEventCategory;
  CDMCategory* pAdded = pNew.get();
  // A category that the container refuses gives null, and so no competitor is taken from this
  // event.
  if (!pRunCategories->AddCategory(std::move(pNew))) return nullptr;
  m_bContainersChanged = true;
  CMessage announcement(MSG_CATEGORY_ADDED, CModuleAddress());
  announcement.WriteInt(m_nId);
  pAdded->Serialize(announcement, false);
  m_owner.AnnounceToAll(announcement, 0);
  return pAdded;
}

// Points one passing at its competitor and driver and lists it when that changes something, so
// that unchanged passings are not sent again.
void CDMRun::RelinkOne(CDMPassing& passing, const CBaseCompetitor* pCompetitor, std::vector<CDMPassing*>& listed) {
  if (pCompetitor) {
    if (pCompetitor->GetId() != passing.GetCompetitorId()) {
      passing.SetCompetitorId(pCompetitor->GetId());
      listed.push_back(&passing);
    }
    if (AssignDriver(passing, *pCompetitor)) listed.push_back(&passing);
  } else if (passing.GetCompetitorId() != -1) {
    passing.SetCompetitorId(-1);
    listed.push_back(&passing);
  }
}

// Walks over all held passings, for changes where the transponders concerned are not known.
// RelinkTransponders does the same for given numbers through the index.
void CDMRun::RelinkPassings() {
  std::vector<CDMPassing*> listed;
  for (CDMPassing* pPassing : m_held)
    RelinkOne(*pPassing, m_pCompetitors ? m_pCompetitors->FindByTransponder(pPassing->GetTransponderNumber()) : nullptr,
              listed);
  SendRelinked(listed);
}

void CDMRun::RelinkTransponders(std::vector<uint32_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  // A number given twice would otherwise have its passings listed twice; unique removes only
  // neighbours, hence the sort before.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  // Each number's competitor looked up once for all its passings.
  std::vector<std::pair<CDMPassing*, const CBaseCompetitor*>> held;
  for (uint32_t nNumber : numbers) {
    auto it = m_byTransponder.find(nNumber);
    if (it == m_byTransponder.end()) continue;
    const CBaseCompetitor* pCompetitor = m_pCompetitors ? m_pCompetitors->FindByTransponder(nNumber) : nullptr;
    for (CDMPassing* pPassing : it->second) held.emplace_back(pPassing, pCompetitor);
  }
  // In ascending id, as the walk over all of them lists them.
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
    return static_cast<uint32_t>(a.first->GetId()) < static_cast<uint32_t>(b.first->GetId());
  });
  std::vector<CDMPassing*> listed;
  for (const auto& [pPassing, pCompetitor] : held) RelinkOne(*pPassing, pCompetitor, listed);
  SendRelinked(listed);
}

void CDMRun::SendRelinked(const std::vector<CDMPassing*>& listed) {
  // Nothing changed, so no empty announcement goes out.
  if (listed.empty()) return;
  CMessage announcement(MSG_PASSING_MODIFIED, CModuleAddress());
  announcement.WriteUInt(static_cast<uint32_t>(m_nId)).WriteUInt(static_cast<uint32_t>(listed.size()));
  for (CDMPassing* pPassing : listed) announcement << *pPassing;
  m_owner.AnnounceToAll(announcement, 0);
}

// Brings a changed passing into the run's held copy. One that the run does not hold is passed
// over, and so are all while nobody follows the passings.
void CDMRun::UpdatePassing(const CDMPassing& passing) {
  if (!HasPassingClients()) return;
  CDMPassing* pStored = FindHeld(static_cast<uint32_t>(passing.GetId()));
  if (!pStored) return;
  ResolveEventAndTrack();
  // The run's view of the passing; the file keeps what the client wrote (a special passing
  // without competitor would otherwise lose its transponder there for good).
  CDMPassing incoming(passing.GetId());
  incoming.CopyAll(passing);
  const uint8_t nKind = incoming.GetKind();
  if (Track()) {
    if (nKind == 3)
      AssignSecondSpecialTimeline(incoming);
    else if (TakesSpecialTimeline(nKind))
      AssignSpecialTimeline(incoming);
  }
  const uint8_t nDriver = pStored->GetDriver();
  const int32_t nCompetitorId = pStored->GetCompetitorId();
  // Taken out of the index before the copy, which may bring another transponder.
  UnindexPassing(pStored);
  pStored->CopyAll(incoming);
  // The driver the run had settled is put back over the incoming one. The competitor is put back
  // for ordinary kinds only; for special kinds the assignment above has just decided it when there
  // is a track.
  pStored->SetDriver(nDriver);
  if (!IsSpecialKind(nKind)) pStored->SetCompetitorId(nCompetitorId);
  IndexPassing(pStored);
}
