/*
 * Keeps the runs by id and carries out requests to add, change, start, stop and delete them. A run
 * owns ranges of passing record numbers: starting opens a range at the current record count and
 * makes the run current, stopping closes it at the last record. Deleting only sets a flag, so the
 * object stays in memory while Save leaves it out of the file. Requests enter through OnMessage,
 * which adds and modifies runs here and forwards the others to the run they name. A mark taken
 * before a change that moves passings between runs lets UndoRequest put the list back. Load
 * rebuilds the map from the file, settles which run is current and makes the default run if none
 * was read.
 */
#include "datamanager/DMRunList.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "dataclient/DMComm.h"
#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMFieldList.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DataManager.h"
#include "foundation/Checksums.h"
#include "foundation/Datablock.h"
#include "foundation/IdText.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"
#include "model/DMDecoder.h"
#include "platform/FileTransfer.h"

namespace {

constexpr uint8_t kInformation = 100;
constexpr uint8_t kWarning = 50;
constexpr uint16_t kDecoderModule = 3;

// The groups are tested as inclusive number ranges, so this relies on the order of the ids in
// MessageIds.h: an id added between two limits is routed to the run list without a change here.
bool IsRunRequest(uint16_t nId) {
  return (nId >= MSG_RUN_ADDED && nId <= MSG_RUN_RELEASE) ||
         (nId >= MSG_COMPETITOR_ADDED && nId <= MSG_COMPETITOR_REMOVED) || nId == MSG_RUN_PASSINGS ||
         nId == MSG_RUN_PASSINGS_RELEASE || (nId >= MSG_CATEGORY_ADDED && nId <= MSG_CATEGORY_REMOVED);
}

// These requests change who follows a run, not what the file holds, so OnMessage does not mark the
// list as changed for them.
bool IsSubscription(uint16_t nId) {
  return nId == MSG_RUN_SUBSCRIBE || nId == MSG_RUN_RELEASE || nId == MSG_RUN_PASSINGS || nId == MSG_RUN_PASSINGS_RELEASE;
}

// Closes the quotation mark that pszBefore must have opened. With "Run '", a run named Heat with
// id 18 and " is started" the text is: Run 'Heat' [0x00000012] is started.
std::string RunText(const char* pszBefore, const CDMRun& run, const char* pszAfter) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "' [0x%08X]", static_cast<unsigned>(run.GetId()));
  return pszBefore + run.GetName() + sz + pszAfter;
}

}  // namespace

CDMRunList::CDMRunList(CDataManager& owner) : m_owner(owner), m_file(owner.GetDataFiles(), FileSpec()) {
  // A range written here may name the newest records: they are on disk before it is, or a power
  // loss would leave ranges past the file's end and later passings in a finished run.
  m_file.SetBeforeWrite([this](std::string& strWhy) {
    // NamedEnd is worked out at the moment of the write, so it covers the ranges as they are then,
    // not as they were when the callback was set. Without a passing list there is nothing to wait
    // for.
    CDMPassingList* pPassings = m_owner.GetPassingList();
    return !pPassings || pPassings->MakeNamedDurable(NamedEnd(), m_owner.IsSavingPlacementChange(), strWhy);
  });
}

CDMRunList::~CDMRunList() { Clear(); }

SDataFileSpec CDMRunList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Runs.data";
  spec.strName = "Runs";
  spec.strLoadError = "Error loading run data. ";
  spec.strLegacyName = "RunSetup.dat";
  return spec;
}

std::unique_ptr<CDMRun> CDMRunList::NewRun(bool bSharedFields) const {
  return std::make_unique<CDMRun>(m_owner,
                                  bSharedFields ? m_owner.GetFieldList(CDMFieldList::kCompetitorFields) : nullptr);
}

// Takes ownership, and a run already under the id is deleted. The current and default pointers are
// cleared before that, or they would point at freed memory. The next id stays above every id
// inserted: with 5 next, inserting 7 makes it 8, while inserting 3 leaves it. The id 0xFFFFFFFF is
// left out because adding one would wrap to 0.
void CDMRunList::Insert(std::unique_ptr<CDMRun> pRun) {
  const uint32_t nId = static_cast<uint32_t>(pRun->GetId());
  if (CDMRun* pOld = FindRun(nId)) {
    if (pOld == m_pCurrent) m_pCurrent = nullptr;
    if (pOld == m_pDefault) m_pDefault = nullptr;
    delete pOld;
  }
  m_runs.SetAt(nId, pRun.release());
  if (nId >= m_nNextId && nId != 0xFFFFFFFFu) m_nNextId = nId + 1;
}

uint32_t CDMRunList::GetRecordCount() const {
  const CDMPassingList* pPassings = m_owner.GetPassingList();
  return pPassings ? pPassings->GetRecordCount() : 0;
}

// The text is for log entries only. An event id that is not in the list gives "(none)", so callers
// need no check of their own.
std::string CDMRunList::EventName(const CDMRun& run) const {
  const CDMEventList* pEvents = m_owner.GetEventList();
  const CDMEvent* pEvent = pEvents ? pEvents->FindEvent(static_cast<uint32_t>(run.GetEventId())) : nullptr;
  return pEvent ? pEvent->GetName() : std::string("(none)");
}

// --- requests ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMRunList::OnMessage(CMessage& message) {
  if (!IsRunRequest(message.m_nId)) return nullptr;
  // Each change is written at once: a following client must not cost a write.
  if (!IsSubscription(message.m_nId)) m_bChanged = true;
  if (message.m_nId == MSG_RUN_ADDED) return AddRun(message);
  if (message.m_nId == MSG_RUN_MODIFIED) return ModifyRun(message);
  return ForwardToRun(message);
}

// The server chooses the id, so the one in the request is read only to get past it. SetId comes
// after Serialize for the same reason: nothing the client sent can decide the id.
std::unique_ptr<CMessage> CDMRunList::AddRun(CMessage& message) {
  message.GetUInt();
  std::unique_ptr<CDMRun> pRun = NewRun(true);
  if (!message.IsFailed()) pRun->Serialize(message, true);
  if (message.IsFailed()) {
    m_owner.DropRequest(message, "the run is cut short");
    return nullptr;
  }
  pRun->SetId(static_cast<int32_t>(m_nNextId));
  pRun->ResolveEventAndTrack();
  // Insert takes the ownership away from pRun, so the plain pointer is kept for the steps that
  // follow.
  CDMRun* p = pRun.get();
  Insert(std::move(pRun));
  p->FitValues(*m_owner.GetFieldList(CDMFieldList::kRunFields));
  // A run added as deleted does not start: it would take passings nobody sees or saves.
  if (p->GetFlags() & CBaseRun::kFlagDeleted) p->SetFlags(p->GetFlags() & static_cast<uint16_t>(~kFlagRunning));
  if (p->GetFlags() & kFlagRunning) {
    // With 500 records stored, numbered 0 to 499, the range opens at 500: the next passing to
    // arrive is the first one the run takes.
    p->OpenRange(GetRecordCount());
    m_pCurrent = p;
  }
  // A blob left under the id by an earlier run would fill the new one.
  p->DeleteBlob();
  // Filled after the corrections above, so that clients receive the id and flags the run really
  // has, which can differ from those in the request.
  std::unique_ptr<CMessage> pAnnouncement = CDataManager::NewAnnouncement(message);
  p->Serialize(*pAnnouncement, false);
  std::unique_ptr<CMessage> pReply = m_owner.AnnounceChange(message, std::move(pAnnouncement));
  SendCurrentRunNotice();
  return pReply;
}

// Reads the request over the existing run and then compares the old flags with the new ones to
// find out what was asked: a start, a stop, a clearing of results or a deletion. The flags are
// corrected before the announcement is written, so clients see the outcome and not the wish.
std::unique_ptr<CMessage> CDMRunList::ModifyRun(CMessage& message) {
  const uint32_t nId = message.GetUInt();
  CDMRun* pRun = FindRun(nId);
  if (message.IsFailed() || !pRun) {
    m_owner.DropRequest(message, "no such run");
    return nullptr;
  }
  // Must be taken before Serialize, which overwrites the flags that the comparisons below need.
  const uint16_t nOld = pRun->GetFlags();
  pRun->Serialize(message, true);
  if (message.IsFailed()) {
    m_owner.DropRequest(message, "the run is cut short");
    return nullptr;
  }
  pRun->FitValues(*m_owner.GetFieldList(CDMFieldList::kRunFields));
  pRun->ResolveEventAndTrack();
  // The default run cannot be deleted: the flag is taken out again before the deletion step below
  // looks at it.
  if (pRun == m_pDefault) pRun->SetFlags(pRun->GetFlags() & static_cast<uint16_t>(~CBaseRun::kFlagDeleted));

  const bool bWasRunning = (nOld & kFlagRunning) != 0;
  const bool bRunning = (pRun->GetFlags() & kFlagRunning) != 0;
  if (bWasRunning && !bRunning) {
    // A stopped run keeps its results. Were the flag left off by the client, the test further down
    // would take the stop for a request to clear them.
    pRun->SetFlags(pRun->GetFlags() | kFlagStarted);
    StopRun(*pRun);
  } else if (!bWasRunning && bRunning) {
    // The decoder's state at the moment of the start decides kFlagUtc for the run. It has to be
    // settled before SendCurrentRunNotice, which reads the flag from the current run.
    const CDMDecoder* pDecoder = PickDecoder();
    if (pDecoder && pDecoder->GetState().m_nState != 0)
      pRun->SetFlags(pRun->GetFlags() | kFlagUtc);
    else
      pRun->SetFlags(pRun->GetFlags() & static_cast<uint16_t>(~kFlagUtc));
    pRun->OpenRange(GetRecordCount());
    pRun->SetFlags(pRun->GetFlags() | kFlagStarted);
    m_pCurrent = pRun;
  }
  if (bWasRunning != bRunning)
    m_owner.LogChange("runstatechange",
                      RunText("Run '", *pRun, bRunning ? " is started - Event '" : " is stopped - Event '") +
                          EventName(*pRun) + "'",
                      kInformation, nId);

  // Taking kFlagStarted away from a started run is how a client asks to clear its results. For a
  // running run this takes two requests: the first, with both flags off, only stops it, since the
  // stop sets kFlagStarted again; the second, with the flag still off, clears the ranges and
  // passings.
  if ((nOld & kFlagStarted) && !(pRun->GetFlags() & kFlagStarted)) {
    if (pRun->GetFlags() & kFlagRunning) {
      // A running run's results are not cleared under it.
      pRun->SetFlags(pRun->GetFlags() | kFlagStarted);
    } else {
      pRun->ClearRanges(true);
      pRun->ClearPassings();
      pRun->SetFlags(pRun->GetFlags() & static_cast<uint16_t>(~kFlagResults));
      m_owner.LogChange("runclearresults", RunText("Clear results of '", *pRun, " - Event '") + EventName(*pRun) + "'",
                        kInformation, nId);
    }
  }

  if (pRun->GetFlags() & CBaseRun::kFlagDeleted) {
    m_owner.LogChange("rundelete", RunText("The run '", *pRun, " is deleted - Event '") + EventName(*pRun) + "'",
                      kInformation, nId);
    // The run may still be running here, even started by this same request. If the request also
    // took kFlagRunning off, it was stopped above and this call does nothing.
    StopDeletedRun(*pRun);
    // The blob is not deleted yet: Save does that once the file no longer lists the run. A deleted
    // run can be modified again, so the id is looked up first to keep it from being queued twice.
    if (std::find(m_blobsToDelete.begin(), m_blobsToDelete.end(), nId) == m_blobsToDelete.end())
      m_blobsToDelete.push_back(nId);
  }

  std::unique_ptr<CMessage> pAnnouncement = CDataManager::NewAnnouncement(message);
  pRun->Serialize(*pAnnouncement, false);
  std::unique_ptr<CMessage> pReply = m_owner.AnnounceChange(message, std::move(pAnnouncement));
  SendCurrentRunNotice();
  return pReply;
}

// Returns whether the run was running, which callers use to decide if a current run notice is due.
// It does not test the deleted flag; that is up to the caller. Whether the run was current is
// noted first, because StopRun clears m_pCurrent.
bool CDMRunList::StopDeletedRun(CDMRun& run) {
  if (!(run.GetFlags() & kFlagRunning)) return false;
  const bool bWasCurrent = &run == m_pCurrent;
  run.SetFlags((run.GetFlags() & static_cast<uint16_t>(~kFlagRunning)) | kFlagStarted);
  StopRun(run);
  if (bWasCurrent)
    m_owner.LogChange("currentrundelete", "The current run is deleted", kWarning,
                      static_cast<uint32_t>(run.GetId()));
  return true;
}

// Returns false for an unknown run, for the default run and when the stop before the deletion
// could not be saved; in that last case the deleted flag is not set. A run already in the wanted
// state counts as success and is not announced again.
bool CDMRunList::SetDeleted(uint32_t nId, bool bDeleted) {
  CDMRun* pRun = FindRun(nId);
  if (!pRun || pRun == m_pDefault) return false;
  const bool bWasDeleted = (pRun->GetFlags() & CBaseRun::kFlagDeleted) != 0;
  if (bWasDeleted == bDeleted) return true;
  if (bDeleted && !StopBeforeDeletion({pRun})) return false;
  m_bChanged = true;
  bool bStopped = false;
  if (bDeleted) {
    pRun->SetFlags(pRun->GetFlags() | CBaseRun::kFlagDeleted);
    m_owner.LogChange("rundelete", RunText("The run '", *pRun, " is deleted - Event '") + EventName(*pRun) + "'",
                      kInformation, nId);
    bStopped = StopDeletedRun(*pRun);
  } else {
    pRun->SetFlags(pRun->GetFlags() & static_cast<uint16_t>(~CBaseRun::kFlagDeleted));
  }
  pRun->BroadcastModified();
  if (bStopped) SendCurrentRunNotice();
  return true;
}

// Changes no flags: callers take off kFlagRunning and set kFlagStarted themselves. With 500
// records stored the range is closed at 499.
void CDMRunList::StopRun(CDMRun& run) {
  // Another run started since keeps taking the passings.
  if (&run == m_pCurrent) m_pCurrent = nullptr;
  // Record count - 1; on an empty file that is "no record", and the open range goes.
  run.CloseRange(GetRecordCount() - 1);
}

// Reading the id here moves the message on, so the run's own OnMessage starts at what follows the
// id.
std::unique_ptr<CMessage> CDMRunList::ForwardToRun(CMessage& message) {
  const uint32_t nId = message.GetUInt();
  CDMRun* pRun = FindRun(nId);
  if (message.IsFailed() || !pRun) {
    m_owner.DropRequest(message, "no such run");
    return nullptr;
  }
  return pRun->OnMessage(message);
}

// --- runs the module and the import ask for ---------------------------------------------------

CDMRun* CDMRunList::FindRunByName(uint32_t nEventId, const std::string& strName) const {
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    if (!(p->GetFlags() & CBaseRun::kFlagDeleted) && static_cast<uint32_t>(p->GetEventId()) == nEventId &&
        p->GetName() == strName)
      return p;
  }
  return nullptr;
}

CDMRun* CDMRunList::CreateRun(uint32_t nEventId, const std::string& strName) {
  std::unique_ptr<CDMRun> pRun = NewRun(true);
  // The whole default run is copied first; the name, id, event and time are set afterwards so that
  // they replace whatever the copy brought along.
  if (m_pDefault) *pRun = *m_pDefault;
  // Copied settings, not the default run's state: a new run is neither running nor deleted.
  pRun->SetFlags(pRun->GetFlags() & static_cast<uint16_t>(~(kFlagRunning | CBaseRun::kFlagDeleted)));
  pRun->SetName(strName);
  pRun->SetId(static_cast<int32_t>(m_nNextId));
  pRun->SetEventId(static_cast<int32_t>(nEventId));
  pRun->SetDateTime(static_cast<uint32_t>(GetNowSeconds()));
  pRun->FitValues(*m_owner.GetFieldList(CDMFieldList::kRunFields));
  pRun->ResolveEventAndTrack();
  CDMRun* p = pRun.get();
  Insert(std::move(pRun));
  p->DeleteBlob();
  // Made by the server: the next save must write it.
  m_bChanged = true;
  BroadcastRunAdded(*p);
  return p;
}

void CDMRunList::BroadcastRunAdded(CDMRun& run) {
  CMessage announcement(MSG_RUN_ADDED, CModuleAddress());
  run.Serialize(announcement, false);
  m_owner.AnnounceToAll(announcement, 0);
}

// Appends to the vector without emptying it. More than one run can be added, since nothing here
// stops at the first whose ranges hold the record.
void CDMRunList::CollectRunsWithPassing(uint32_t nIndex, std::vector<CDMRun*>& runs) const {
  for (const auto& entry : m_runs)
    if (entry.second->IsInRanges(nIndex)) runs.push_back(static_cast<CDMRun*>(entry.second));
}

// Gives the record to one run and takes it from the others. A null pRun matches none, so the
// record is then taken from every run. The loop does not end at the first change, as several runs
// may hold the record.
bool CDMRunList::ClaimRecord(CDMRun* pRun, uint32_t nIndex) {
  bool bChanged = false;
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    bChanged |= p == pRun ? p->IncludeRecord(nIndex) : p->ExcludeRecord(nIndex);
  }
  m_bChanged |= bChanged;
  return bChanged;
}

// Flattens everything that decides which run takes a passing into one list of numbers, so that two
// states can be compared with a plain !=. A current run 5, running with a single open range from
// 100, gives 5, 5, kFlagRunning, 1, 100, -1. The range count is written so that the end of one run
// cannot be mistaken for the start of the next.
std::vector<int64_t> CDMRunList::Placement() const {
  std::vector<int64_t> placement{m_pCurrent ? m_pCurrent->GetId() : -1};
  for (const auto& entry : m_runs) {
    const CBaseRun* p = entry.second;
    // A run that neither runs nor holds a range takes no passing.
    if (!(p->GetFlags() & kFlagRunning) && p->GetRangeCount() == 0) continue;
    placement.push_back(p->GetId());
    placement.push_back(p->GetFlags() & kFlagRunning);
    placement.push_back(p->GetRangeCount());
    for (const CBaseRange* pRange : p->GetRanges()) {
      placement.push_back(pRange->GetFrom());
      placement.push_back(pRange->GetTo());
    }
  }
  return placement;
}

// Tested as a range of ids, so it depends on their order in MessageIds.h. For ids outside it
// MarkPlacement takes no mark, and nothing can be undone.
bool CDMRunList::ChangesPlacement(uint16_t nId) { return nId >= MSG_RUN_ADDED && nId <= MSG_RANGE_REMOVED; }

// Records the state UndoRequest needs. The runs passed in are copied into objects that stay
// outside the map; the others are covered only by the placement numbers, which serve for comparing
// and not for restoring, so a caller must pass every existing run it is about to change.
CDMRunList::SPlacementMark CDMRunList::Mark(const std::vector<const CDMRun*>& runs) const {
  SPlacementMark mark;
  mark.bSet = true;
  mark.placement = Placement();
  mark.nCurrentId = m_pCurrent ? static_cast<uint32_t>(m_pCurrent->GetId()) : kNoCurrentRun;
  mark.nNextId = m_nNextId;
  mark.blobsToDelete = m_blobsToDelete;
  mark.bChanged = m_bChanged;
  for (const CDMRun* pRun : runs) {
    mark.runsBefore.push_back(NewRun(true));
    *mark.runsBefore.back() = *pRun;
  }
  return mark;
}

CDMRunList::SPlacementMark CDMRunList::MarkPlacement(CMessage& request) {
  if (!ChangesPlacement(request.m_nId)) return SPlacementMark();
  std::vector<const CDMRun*> named;
  // An added run has no earlier state to copy; UndoRequest finds it by its id, which is not below
  // the marked next id.
  if (request.m_nId != MSG_RUN_ADDED) {
    // The id is only peeked at. Rewinding and clearing the failed state leave the request as it
    // came, so its handler reads from the start and notices a message that is too short by itself.
    request.Rewind();
    const uint32_t nId = request.GetUInt();
    request.Rewind();
    if (const CDMRun* pRun = request.IsFailed() ? nullptr : FindRun(nId)) named.push_back(pRun);
    request.ClearFailed();
  }
  return Mark(named);
}

bool CDMRunList::PlacementChanged(const SPlacementMark& mark) const { return mark.bSet && Placement() != mark.placement; }

void CDMRunList::UndoRequest(const SPlacementMark& mark) {
  if (!mark.bSet) return;
  // Runs made since the mark have ids from the marked next id upwards. If 8 was next and the
  // request added run 8, the next id is now 9: run 8 is removed and 8 becomes free again.
  for (uint32_t nId = mark.nNextId; nId < m_nNextId; ++nId) {
    CDMRun* p = FindRun(nId);
    if (!p) continue;
    if (p == m_pDefault) m_pDefault = nullptr;
    m_runs.Remove(nId);
    delete p;
  }
  m_nNextId = mark.nNextId;
  for (const std::unique_ptr<CDMRun>& pBefore : mark.runsBefore) {
    CDMRun* p = FindRun(static_cast<uint32_t>(pBefore->GetId()));
    if (!p) continue;
    *p = *pBefore;
    p->ResolveEventAndTrack();
    // Results cleared by the request: the followers' passings are read again.
    if (p->HasPassingClients() && !p->ArePassingsLoaded()) p->LoadPassings();
  }
  // The mark holds an id and not a pointer, because the run it named could have been replaced or
  // removed in the meantime.
  m_pCurrent = mark.nCurrentId == kNoCurrentRun ? nullptr : FindRun(mark.nCurrentId);
  m_blobsToDelete = mark.blobsToDelete;
  // Memory is as it was: when the disk held that, nothing of the run list is unsaved.
  m_bChanged = mark.bChanged;
  if (!m_bChanged) m_owner.GetDataFiles().SetUnsaved(m_file.GetSpec().strName, false);
}

// Collects the runs of these events whether they run or not; StopBeforeDeletion sorts out the idle
// ones. The default run is skipped, as it is not deleted with an event.
bool CDMRunList::StopRunsOfEvents(const std::set<uint32_t>& events) {
  std::vector<CDMRun*> running;
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    if (p != m_pDefault && events.count(static_cast<uint32_t>(p->GetEventId()))) running.push_back(p);
  }
  return StopBeforeDeletion(running);
}

// Stops the runs as one placement change, with UndoRequest as the way back, and returns false if
// that was not saved. Runs that are not running are dropped first, and with none left there is
// nothing to save. The log entries and the notice wait for success, so nobody is told of a stop
// that was undone.
bool CDMRunList::StopBeforeDeletion(std::vector<CDMRun*> runs) {
  runs.erase(std::remove_if(runs.begin(), runs.end(), [](const CDMRun* p) { return !(p->GetFlags() & kFlagRunning); }),
             runs.end());
  if (runs.empty()) return true;
  // Kept for the log entry below, since StopRun clears m_pCurrent.
  const CDMRun* pWasCurrent = m_pCurrent;
  // Taken inside the change: the waiting passings and the claims they wait for are saved before
  // it (ChangePlacement), and an undo must not name them unsaved again.
  SPlacementMark mark;
  const bool bSaved = m_owner.ChangePlacement(
      [&] {
        mark = Mark(std::vector<const CDMRun*>(runs.begin(), runs.end()));
        for (CDMRun* p : runs) {
          p->SetFlags(static_cast<uint16_t>((p->GetFlags() & ~kFlagRunning) | kFlagStarted));
          StopRun(*p);
        }
        m_bChanged = true;
      },
      [&] { UndoRequest(mark); });
  if (!bSaved) return false;
  for (const CDMRun* p : runs)
    if (p == pWasCurrent)
      m_owner.LogChange("currentrundelete", "The current run is deleted", kWarning,
                        static_cast<uint32_t>(p->GetId()));
  SendCurrentRunNotice();
  return true;
}

// Returns how many records, counted from the first, must be on disk before the ranges may be
// written. Ranges 0..99 and an open one from 150 give 100 and 150, so the result is 150: records 0
// to 149. A range with a negative start, or one that ends before it starts, names no record.
uint32_t CDMRunList::NamedEnd() const {
  uint32_t nEnd = 0;
  for (const auto& entry : m_runs) {
    // Only the runs the file holds.
    if (entry.second->GetFlags() & CBaseRun::kFlagDeleted) continue;
    for (const CBaseRange* pRange : entry.second->GetRanges()) {
      const int32_t nFrom = pRange->GetFrom(), nTo = pRange->GetTo();
      if (nFrom < 0) continue;
      // An open range names the records before it as not its own; a closed one its last.
      if (nTo == -1)
        nEnd = std::max(nEnd, static_cast<uint32_t>(nFrom));
      else if (nTo >= nFrom)
        nEnd = std::max(nEnd, static_cast<uint32_t>(nTo) + 1);
    }
  }
  return nEnd;
}

// Two kinds of change count: those to the run file, held in m_bChanged, and those to the
// containers, which each run tracks itself and SaveBlob writes.
bool CDMRunList::HasUnsavedChanges() const {
  if (m_bChanged) return true;
  for (const auto& entry : m_runs)
    if (static_cast<const CDMRun*>(entry.second)->IsContainersChanged()) return true;
  return false;
}

// Goes through all decoders and keeps the last match. A connected one on kStartFinish or
// kPitStartFinish wins over any other connected one, wherever it stands in the order. Returns null
// when none fits, which ModifyRun treats like a state of 0.
CDMDecoder* CDMRunList::PickDecoder() const {
  CDMComm* pComm = m_owner.GetDMComm();
  if (!pComm) return nullptr;
  CDMDecoder* pLast = nullptr;
  CDMDecoder* pLastOnLine = nullptr;
  for (CDMDecoder* p = pComm->GetFirstDecoder(); p; p = pComm->GetNextDecoder()) {
    if (!p->IsConnected() || p->GetByte14() != 0) continue;
    pLast = p;
    if (p->GetAssignedTimeline() == kStartFinish || p->GetAssignedTimeline() == kPitStartFinish) pLastOnLine = p;
  }
  return pLastOnLine ? pLastOnLine : pLast;
}

// Sends 1 when no run is current or the current run has kFlagUtc, and 0 only for a current run
// without it. Call it after m_pCurrent and the flags are settled, as it reports them as they
// stand. The message is handed over to the kernel and not deleted here.
void CDMRunList::SendCurrentRunNotice() {
  const bool bWanted = !m_pCurrent || (m_pCurrent->GetFlags() & kFlagUtc);
  auto pNotice = new CMessage(MSG_DEC_RUN_FLAG, CModuleAddress(kDecoderModule, 0, 0));
  pNotice->WriteUInt(bWanted ? 1 : 0);
  m_owner.KernelSendMessage(pNotice);
}

// Uses the next free id, so it must run after the file's records are in. It belongs to no event,
// hence the -1, and ReadContent knows it again by its name.
CDMRun* CDMRunList::CreateDefaultRun() {
  std::unique_ptr<CDMRun> pRun = NewRun(false);
  pRun->SetName(kDefaultName);
  pRun->SetId(static_cast<int32_t>(m_nNextId));
  pRun->SetEventId(-1);
  pRun->SetType(CBaseRun::kTypeRace);
  pRun->FitValues(*m_owner.GetFieldList(CDMFieldList::kRunFields));
  CDMRun* p = pRun.get();
  Insert(std::move(pRun));
  m_pDefault = p;
  return p;
}

// --- the module's walks ------------------------------------------------------------------------

void CDMRunList::DeleteObjectsOfEvent(uint32_t nEventId) {
  bool bStopped = false;
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    if (static_cast<uint32_t>(p->GetEventId()) != nEventId || p == m_pDefault) continue;
    p->SetFlags(p->GetFlags() | CBaseRun::kFlagDeleted);
    m_bChanged = true;
    bStopped |= StopDeletedRun(*p);
    CMessage announcement(MSG_RUN_MODIFIED, CModuleAddress());
    p->Serialize(announcement, false);
    m_owner.AnnounceToAll(announcement, 0);
  }
  if (bStopped) SendCurrentRunNotice();
}

// An event id of -1 means that the run belongs to no event, so it is not an orphan. Without an
// event list nothing can be judged and no run is flagged.
void CDMRunList::FlagOrphans() {
  const CDMEventList* pEvents = m_owner.GetEventList();
  if (!pEvents) return;
  bool bStopped = false;
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    if (p->GetEventId() != -1 && !pEvents->IsEventAlive(static_cast<uint32_t>(p->GetEventId())))
      p->SetFlags(p->GetFlags() | CBaseRun::kFlagDeleted);
    // A deleted run left running would stay the current run, taking passings nobody keeps.
    if (p->GetFlags() & CBaseRun::kFlagDeleted) bStopped |= StopDeletedRun(*p);
  }
  if (bStopped) SendCurrentRunNotice();
}

void CDMRunList::RemoveClient(const CModuleAddress& address) {
  for (const auto& entry : m_runs) static_cast<CDMRun*>(entry.second)->RemoveClient(address);
}

// Adds an empty value to each run for the new field, which keeps the values in step with the field
// list. Only run fields mark the list as changed, because competitors are kept in the blobs and
// not in the run file.
void CDMRunList::AddFieldValue(uint32_t nKind) {
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    if (nKind == CDMFieldList::kRunFields) p->AddAdditional(std::string());
    // The competitors of a blob that is not loaded get theirs when it is (values fitted).
    if (nKind == CDMFieldList::kCompetitorFields) p->AddCompetitorFieldValue(std::string());
  }
  if (nKind == CDMFieldList::kRunFields) m_bChanged = true;
}

bool CDMRunList::StoreWithoutFieldValue(int nIndex) {
  bool bStored = true;
  // The call stands before the && so that every run is still tried after one has failed.
  for (const auto& entry : m_runs) bStored = static_cast<CDMRun*>(entry.second)->StoreWithoutFieldValue(nIndex) && bStored;
  return bStored;
}

void CDMRunList::RemoveFieldValue(uint32_t nKind, int nIndex) {
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    if (nKind == CDMFieldList::kRunFields) p->RemoveAdditional(nIndex);
    if (nKind != CDMFieldList::kCompetitorFields) continue;
    // A blob that is not loaded took the removal before (StoreWithoutFieldValue).
    if (p->HasContainers()) p->RemoveCompetitorFieldValue(nIndex);
  }
  if (nKind == CDMFieldList::kRunFields) m_bChanged = true;
}

// Unlike Save, this includes deleted runs, so the count is simply the size of the map. Each run is
// followed directly by its ranges, and a reader has to take them in that order.
void CDMRunList::WriteSnapshot(CZBBuffer& buffer) const {
  buffer.WriteInt(m_runs.GetCount());
  for (const auto& entry : m_runs) {
    entry.second->Serialize(buffer, false);
    entry.second->WriteRanges(buffer);
  }
}

std::string CDMRunList::GetListing() const {
  if (m_runs.GetCount() == 0) return "There are no runs.\r\n";
  std::string strText = "  ID Name\r\n" + std::string(46, '=') + "\r\n";
  for (const auto& entry : m_runs) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%4u ", static_cast<unsigned>(entry.first));
    strText += sz + entry.second->GetName() + "\r\n";
  }
  return strText;
}

// --- the file ----------------------------------------------------------------------------------

void CDMRunList::Clear() {
  // Resets the pointers along with the runs they point at; DeleteAll frees the objects.
  m_blobsToDelete.clear();
  m_pCurrent = nullptr;
  m_pDefault = nullptr;
  m_runs.DeleteAll();
  m_nNextId = kFirstId;
}

void CDMRunList::Load() {
  const SDataFileLoad load =
      m_file.Load([this](CDatablock& image, uint32_t nVersion) { return ReadContent(image, nVersion); },
                  [this] { Clear(); });
  if (load.IsLoaded() && load.bLegacy)
    m_owner.Log("datamanager", "Old run data has been converted (version: " + FormatVersion(load.nVersion) + ")",
                kInformation, 0);
  // After the records, so that no record takes the place of the one made here.
  if (!m_pDefault) CreateDefaultRun();
  SendCurrentRunNotice();
  m_bChanged = true;
}

// Reads the run count, the records and then the block that names the current run. An empty result
// means success, any other text is the reason for failure. Too few records fail the load, but a
// bad current run block does not: it is logged and the last running run is used.
std::string CDMRunList::ReadContent(CZBBuffer& image, uint32_t nVersion) {
  const uint32_t nCount = image.GetUInt();
  if (image.IsFailed()) return "File is cut short";
  const CDMFieldList* pRunFields = m_owner.GetFieldList(CDMFieldList::kRunFields);
  uint32_t nRead = 0;
  for (; nRead < nCount; ++nRead) {
    std::unique_ptr<CDMRun> pRun = NewRun(true);
    if (!pRun->ReadRecord(image, nVersion, pRunFields)) break;
    CDMRun* p = pRun.get();
    Insert(std::move(pRun));
    // Each running run replaces the one before, so the last stays current. That choice stands if
    // the file ends after the records, without a block that names the current run.
    if (p->GetFlags() & kFlagRunning) m_pCurrent = p;
    if (p->GetName() == kDefaultName) {
      m_pDefault = p;
      p->SetEventId(-1);
    }
  }
  char sz[48];
  std::snprintf(sz, sizeof sz, "%u runs loaded", static_cast<unsigned>(nRead));
  m_owner.Log("datamanager", sz, kInformation, 0);
  if (nRead != nCount) return "File is cut short";
  uint32_t nCurrentId = kNoCurrentRun;
  const ECurrentPart ePart = ReadCurrent(image, nCurrentId);
  if (ePart == ECurrentPart::kAbsent) return std::string();
  CDMRun* pNamed = nCurrentId == kNoCurrentRun ? nullptr : FindRun(nCurrentId);
  std::string strWrong;
  if (ePart == ECurrentPart::kCut) {
    strWrong = "is cut short";
  } else if (ePart == ECurrentPart::kDamaged) {
    strWrong = "is damaged";
  } else if (nCurrentId == kNoCurrentRun) {
    m_pCurrent = nullptr;
  } else if (!pNamed) {
    char szWrong[64];
    std::snprintf(szWrong, sizeof szWrong, "names the run 0x%08X, which is not there",
                  static_cast<unsigned>(nCurrentId));
    strWrong = szWrong;
  } else if (!(pNamed->GetFlags() & kFlagRunning)) {
    strWrong = RunText("names the run '", *pNamed, ", which is not running");
  } else {
    m_pCurrent = pNamed;
  }
  if (strWrong.empty()) return std::string();
  // Only a running run takes passings; the older rule decides, and the operator learns which.
  m_pCurrent = LastRunning();
  m_owner.Log("currentrun",
              "The current run recorded in Runs.data " + strWrong + "; " +
                  (m_pCurrent ? RunText("the run '", *m_pCurrent, " is current (the last running run)")
                              : std::string("no run is current (none is running)")),
              10, 0);
  return std::string();
}

CDMRun* CDMRunList::LastRunning() const {
  CDMRun* pLast = nullptr;
  for (const auto& entry : m_runs)
    if (entry.second->GetFlags() & kFlagRunning) pLast = static_cast<CDMRun*>(entry.second);
  return pLast;
}

// The block is 16 bytes: marker, length, checksum and id, four bytes each. With nothing left it is
// absent, with 1 to 15 bytes it is cut. The checksum is taken over the id's bytes before they are
// read, and nCurrentId is set only when kRead is returned.
CDMRunList::ECurrentPart CDMRunList::ReadCurrent(CZBBuffer& image, uint32_t& nCurrentId) {
  const uint32_t nRemaining = image.GetRemaining();
  if (nRemaining == 0) return ECurrentPart::kAbsent;
  if (nRemaining < 16) return ECurrentPart::kCut;
  const uint32_t nMarker = image.GetUInt();
  const uint32_t nLength = image.GetUInt();
  const uint32_t nCheck = image.GetUInt();
  if (nMarker != kCurrentMarker || nLength != 4 || Crc32(0, image.GetData() + image.GetPosition(), 4) != nCheck)
    return ECurrentPart::kDamaged;
  nCurrentId = image.GetUInt();
  return ECurrentPart::kRead;
}

// Cuts the ranges back to the given number of records and returns what changed, with the runs
// separated by semicolons. An empty text means that no range had to be cut and the list is not
// marked as changed.
std::string CDMRunList::ClipRanges(uint32_t nRecords) {
  std::string strText;
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    std::string strChanges;
    if (!p->ClipRanges(nRecords, strChanges)) continue;
    if (!strText.empty()) strText += "; ";
    strText += RunText("'", *p, ": ") + strChanges;
  }
  if (!strText.empty()) m_bChanged = true;
  return strText;
}

// Checks a run file on disk without touching the runs in memory: each record is read into a
// temporary run. Returns a description of the first range that goes past the records. An empty
// text can also mean that the file could not be read or has a newer version, so it does not prove
// that the ranges fit.
std::string CDMRunList::FindRangePastRecords(CDataManager& owner, const std::string& strPath, uint64_t nRecords) {
  CDatablock image;
  if (platform::ReadWholeFile(strPath, CDataFiles::kMaxImage,
                              [&image](uint64_t nSize) {
                                return nSize ? image.SetLengthToFill(static_cast<uint32_t>(nSize)) : image.GetData();
                              },
                              nullptr) != platform::EFileRead::kOk)
    return std::string();
  image.Rewind();
  const uint32_t nVersion = image.GetUInt();
  const uint32_t nCount = image.GetUInt();
  if (image.IsFailed() || nVersion > CDataManager::kVersionWord) return std::string();
  for (uint32_t i = 0; i < nCount; ++i) {
    CDMRun run(owner);
    if (!run.ReadRecord(image, nVersion, nullptr)) return std::string();
    for (CBaseRange* pRange = run.GetFirstRange(); pRange; pRange = run.GetNextRange()) {
      const int64_t nFirst = pRange->GetFrom(), nLast = pRange->GetTo();
      if (nFirst < 0) continue;
      // An open range may start right at the record count, as its first passing is still to come.
      // With 500 records, an open range from 500 fits and one from 501 does not; 400..499 fits and
      // 400..500 does not.
      const bool bPast = nLast == -1 ? static_cast<uint64_t>(nFirst) > nRecords
                                     : nLast >= nFirst && static_cast<uint64_t>(nLast) >= nRecords;
      if (!bPast) continue;
      char sz[64];
      std::snprintf(sz, sizeof sz, "' [0x%08X] %lld..%lld", static_cast<unsigned>(run.GetId()),
                    static_cast<long long>(nFirst), static_cast<long long>(nLast));
      return "'" + run.GetName() + sz + " of " + std::to_string(nRecords) + " passings";
    }
  }
  return std::string();
}

// The order matters: blobs are saved first, then the run file, and only then are the blobs of
// deleted runs removed. If the file cannot be written it may still list those runs, and their
// blobs must still be there.
void CDMRunList::Save(bool bOnlyWhenChanged) {
  for (const auto& entry : m_runs) {
    CDMRun* p = static_cast<CDMRun*>(entry.second);
    // A release whose save failed before: its containers go once the store has them.
    p->ReleaseIfIdle();
    p->SaveBlob(bOnlyWhenChanged);
    p->ReleaseIfIdle();
  }
  unsigned nWritten = 0;
  const EDataFileSave eSave = m_file.Save(m_bChanged, bOnlyWhenChanged, [this, &nWritten](CDatablock& image) {
    uint32_t nKept = 0;
    // The count goes in front of the records, so the runs are counted beforehand with the same
    // test the writing loop uses. If the two differed, ReadContent would stop short or take the
    // next bytes for a run.
    for (const auto& entry : m_runs) nKept += (entry.second->GetFlags() & CBaseRun::kFlagDeleted) == 0;
    image.WriteUInt(nKept);
    for (const auto& entry : m_runs) {
      if (entry.second->GetFlags() & CBaseRun::kFlagDeleted) continue;
      static_cast<const CDMRun*>(entry.second)->WriteRecord(image);
      ++nWritten;
    }
    // Lowest byte first, so id 0x00000102 becomes 02 01 00 00. ReadCurrent takes its checksum over
    // the bytes as they lie in the image, so this order has to match the one WriteUInt stores.
    uint8_t current[4];
    const uint32_t nCurrentId = m_pCurrent ? static_cast<uint32_t>(m_pCurrent->GetId()) : kNoCurrentRun;
    for (int i = 0; i < 4; ++i) current[i] = static_cast<uint8_t>(nCurrentId >> (8 * i));
    image.WriteUInt(kCurrentMarker).WriteUInt(4).WriteUInt(Crc32(0, current, 4)).WriteUInt(nCurrentId);
  });
  // An unchanged file is as good as a saved one here, since it already leaves the deleted runs
  // out. After a failed save the ids stay queued for the next attempt. The deleted flag is tested
  // again because SetDeleted may have brought a run back since its id was queued.
  if (eSave == EDataFileSave::kSaved || eSave == EDataFileSave::kUnchanged) {
    for (uint32_t nId : m_blobsToDelete)
      if (CDMRun* p = FindRun(nId); p && (p->GetFlags() & CBaseRun::kFlagDeleted)) p->DeleteBlob();
    m_blobsToDelete.clear();
  }
  if (eSave != EDataFileSave::kSaved) return;
  char sz[48];
  std::snprintf(sz, sizeof sz, "%u runs saved", nWritten);
  m_owner.Log("datamanager", sz, kInformation, 0);
}
