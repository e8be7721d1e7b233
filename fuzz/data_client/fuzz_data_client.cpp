// Arbitrary Data Manager messages for the data client, which is bound, holds a snapshot with a
// run that follows its passings, a track with timelines and sections, an event and a merge whose
// competitors, categories, announcements and rows are followed, and wraps the base mirrors in
// the system's CDataComm. The input
// is a script of steps, each led by one byte:
// - 0: a Data Manager announced: address selector, active byte;
// - 1: a client action: action byte, u32 argument;
// - otherwise a message: id selector (below 0xF0 a known id, else a raw u16 id follows), source
//   selector (0 the bound Data Manager), u16 inner id, u16 length and that many payload bytes.
// After every step the copy must agree with itself: every object filed under its own id, the
// touched lists empty, the current and default objects held, each passing list keyed by id,
// nothing held while unbound; every track's lists hold its map's objects, in order, and its
// derived lists, positions and links equal a fresh rebuild; every followed container and merge
// keys its items by id with empty touched and removed lists, and its transponder index equals a
// fresh one. Observers read what they are handed, so an object freed too early is caught.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/DataComm.h"
#include "dataclient/PassingList.h"
#include "foundation/DebugPrint.h"
#include "fuzz/FuzzScript.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "model/BaseAnnouncementContainer.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0101;
constexpr uint32_t kOwnProcess = 4242;
constexpr int32_t kRunId = 0x40000001;
constexpr int32_t kTrackId = 1;
// The value is above the int32_t range, so the cast yields a negative id, -2147483647. Maps and
// lookups must cope with ids whose top bit is set.
constexpr int32_t kEventId = static_cast<int32_t>(0x80000001u);
constexpr int32_t kMergeId = 0x20000001;

// All four are module 4. The first is the one Start binds to, the second shares this client's own
// process and computer, the third differs from the first only in its process, and the fourst is on
// another computer.
const CModuleAddress kAddresses[] = {
    {4, 77, 0x2222}, {4, kOwnProcess, kOwnComputer}, {4, 78, 0x2222}, {4, 79, 0x3333}};

// Selectors are taken as positions in this table, so inserting or reordering entries changes what
// saved inputs mean. Only selectors below 0xF0 reach it, so entries past 240 would never be
// picked.
const uint16_t kKnownIds[] = {
    MSG_SUBSCRIBE,          MSG_UNSUBSCRIBE,         MSG_VERSION_REFUSED,     MSG_ALL_DATA,
    MSG_BACKUP,             MSG_FIELD_ADDED,         MSG_FIELD_REMOVED,       MSG_FIELD_MODIFIED,
    MSG_TRACK_LIST,         MSG_TRACK_ADDED,         MSG_TRACK_MODIFIED,      MSG_TIMELINE_ADDED,
    MSG_SECTION_REMOVED,    MSG_EVENT_LIST,          MSG_EVENT_ADDED,         MSG_EVENT_MODIFIED,
    MSG_EVENT_SUBSCRIBE,    MSG_RUN_LIST,            MSG_RUN_ADDED,           MSG_RUN_MODIFIED,
    MSG_RANGE_ADDED,        MSG_RANGE_MODIFIED,      MSG_RANGE_REMOVED,       MSG_ANNOUNCEMENT_ADDED,
    MSG_RUN_SUBSCRIBE,      MSG_MERGE_LIST,          MSG_MERGE_ADDED,         MSG_MERGE_MODIFIED,
    MSG_COMPETITOR_ADDED,   MSG_RUN_PASSINGS,        MSG_PASSINGS_ADDED,      MSG_PASSING_MODIFIED,
    MSG_TX_TRANSLATION_ADDED, MSG_TX_TRANSLATION_MODIFIED, MSG_TX_TRANSLATION_REMOVED,
    MSG_CHAMPIONSHIP_ADDED, MSG_CHAMPIONSHIP_MODIFIED, MSG_CHAMPIONSHIP_REMOVED, MSG_OPTION_ADDED,
    MSG_OPTION_MODIFIED,    MSG_OPTION_REMOVED,      MSG_EVENT_GROUPS_IMPORT, MSG_EVENT_GROUPS_EXPORT,
    MSG_CATEGORY_ADDED,     MSG_TIMELINE_MODIFIED,   MSG_TIMELINE_REMOVED,    MSG_SECTION_ADDED,
    MSG_SECTION_MODIFIED,   MSG_EVENT_RELEASE,       MSG_MERGE_ROWS_ADDED,    MSG_MERGE_ROWS_MODIFIED,
    MSG_MERGE_ROWS_REMOVED, MSG_MERGE_SUBSCRIBE,     MSG_COMPETITOR_MODIFIED, MSG_COMPETITOR_REMOVED,
    MSG_CATEGORY_MODIFIED,  MSG_CATEGORY_REMOVED,    MSG_ANNOUNCEMENT_MODIFIED, MSG_ANNOUNCEMENT_REMOVED};

// The module the client sends through. It swallows what is sent and answers nothing, so what the
// client hears comes only from Start and the script.
class CSinkModule : public CBaseModule {
 public:
  CSinkModule() : m_record(5, kOwnProcess, kOwnComputer, nullptr, nullptr) { m_pContainer = &m_record; }
  // m_record is destroyed before the base class destructor runs, so the pointer to it is cleared
  // here first.
  ~CSinkModule() override { m_pContainer = nullptr; }
  using CBaseModule::KernelSendMessage;
  // The pointer is owned by this call, so dropping a message means deleting it.
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  CModuleContainer m_record;
};

// Reads what it is handed.
class CReader : public CTracksObserver,
                public CEventsObserver,
                public CRunsObserver,
                public CMergesObserver,
                public CPassingsObserver,
                public CTxTranslationsObserver,
                public CChampionshipsObserver,
                public CSettingObserver,
                public CCompetitorsObserver,
                public CAnnouncementsObserver,
                public CMergeRowsObserver,
                public CDataCallback {
 public:
  // Follows the competitors and announcements of every run, event and merge, and the rows of
  // every merge, that it does not follow yet (lists bring new objects).
  void Follow(CData& d) {
    // Called again by action 8, after messages may have brought new objects. The IsAttachedTo
    // tests keep a second call from attaching to the same object twice.
    for (const auto& [nId, p] : d.GetEvents())
      if (!CCompetitorsObserver::IsAttachedTo(p)) CCompetitorsObserver::Attach(p);
    for (const auto& [nId, p] : d.GetRuns())
      if (!CCompetitorsObserver::IsAttachedTo(p)) CCompetitorsObserver::Attach(p);
    for (const auto& [nId, p] : d.GetMerges()) {
      if (!CMergeRowsObserver::IsAttachedTo(p)) CMergeRowsObserver::Attach(p);
      if (!CAnnouncementsObserver::IsAttachedTo(p)) CAnnouncementsObserver::Attach(p);
    }
  }
  // Drops only the events' competitors and the merges' rows. Runs' competitors and merges'
  // announcements stay followed, so later steps run with a mix of followed and unfollowed
  // containers.
  void Unfollow(CData& d) {
    for (const auto& [nId, p] : d.GetEvents()) CCompetitorsObserver::Unsubscribe(p);
    for (const auto& [nId, p] : d.GetMerges()) CMergeRowsObserver::Unsubscribe(p);
  }
  void OnNotify(int32_t, CCompetitorsSubject* p, int64_t) override {
    // Either owner's containers: what they touched and removed is readable now.
    CBaseCompetitorContainer* pContainer = nullptr;
    // The subject is only a base of the event or run that owns the container, so the casts find
    // out which it is. If neither fits, there is nothing to read.
    if (auto* pEvent = dynamic_cast<CBaseEvent*>(p)) pContainer = pEvent->GetCompetitorContainer();
    if (auto* pRun = dynamic_cast<CBaseRun*>(p)) pContainer = pRun->GetCompetitorContainer();
    if (!pContainer) return;
    for (CBaseCompetitor* q : pContainer->GetTouched()) m_n += q->GetNumber().size();
    // Removed competitors must still be alive while this notice runs. Reading their numbers makes
    // a memory checker report one that was freed too early.
    for (CBaseCompetitor* q : pContainer->GetRemoved()) m_n += q->GetNumber().size();
  }
  void OnNotify(int32_t, CAnnouncementsSubject* p, int64_t) override {
    CBaseAnnouncementContainer* pContainer = nullptr;
    if (auto* pMerge = dynamic_cast<CBaseMerge*>(p)) pContainer = pMerge->GetAnnouncementContainer();
    if (auto* pRun = dynamic_cast<CBaseRun*>(p)) pContainer = pRun->GetAnnouncementContainer();
    if (!pContainer) return;
    for (CBaseAnnouncement* q : pContainer->GetTouched()) m_n += q->GetText().size();
    for (CBaseAnnouncement* q : pContainer->GetRemoved()) m_n += q->GetText().size();
  }
  void OnNotify(int32_t, CMergeRowsSubject* p, int64_t) override {
    // A static cast is enough here, unlike in the two handlers above, because Follow attaches this
    // observer to merges alone.
    auto* pMerge = static_cast<CMerge*>(p);
    for (CBaseMergeRow* q : pMerge->GetTouchedRows()) m_n += q->GetNumber().size();
    for (CBaseMergeRow* q : pMerge->GetRemovedRows()) m_n += q->GetNumber().size();
  }
  // These handlers accept a null object, which then adds nothing to the sum.
  void OnNotify(int32_t, CBaseTrack* p, int64_t) override { m_n += p ? p->GetName().size() : 0; }
  void OnNotify(int32_t, CBaseEvent* p, int64_t) override { m_n += p ? p->GetName().size() : 0; }
  void OnNotify(int32_t, CBaseRun* p, int64_t) override { m_n += p ? p->GetName().size() : 0; }
  void OnNotify(int32_t, CBaseMerge* p, int64_t) override { m_n += p ? p->GetName().size() : 0; }
  void OnNotify(int32_t, CObjectVector<CBasePassing>* p, int64_t) override {
    if (p)
      for (CBasePassing* q : *p) m_n += q->GetHits();
  }
  void OnNotify(int32_t, CBaseTxTranslation* p, int64_t) override { m_n += p ? p->GetShortNr().size() : 0; }
  void OnNotify(int32_t, CBaseChampionship* p, int64_t) override { m_n += p ? p->GetName().size() : 0; }
  void OnNotify(int32_t, std::string strKey, int64_t) override { m_n += strKey.size(); }
  void OnFieldAdded(uint32_t, CBaseField* p) override { m_n += p->GetCaption().size(); }
  void OnFieldModified(uint32_t, CBaseField* p) override { m_n += p->GetCaption().size(); }
  void OnCurrentRun(CRun* p) override { m_n += p ? p->GetName().size() : 0; }
  // Sum of the sizes and hits read. Its value is not checked; adding to it is what makes the
  // handlers touch the objects they are handed.
  size_t m_n = 0;
};

using CComm = CDataComm<CTrack, Cevent, CRun, CMerge>;

// Hands one message straight to the client on this thread. It is addressed to the module, process
// and computer that CSinkModule registers itself with, and it is rewound so that reading starts at
// the payload's first byte.
void Deliver(CComm& comm, uint16_t nId, const CModuleAddress& from, int64_t nInnerId, const std::vector<uint8_t>& payload) {
  CMessage message(nId, 5, kOwnProcess, kOwnComputer);
  message.SetSource(from);
  message.m_nInnerId = nInnerId;
  message.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  message.Rewind();
  comm.OnMessage(message);
}

// Bound to the first address, with a snapshot of one run that follows its passings.
void Start(CComm& comm) {
  CData& d = comm.GetData();
  // The order matters: the client asks for module 4, sees one announced, gets the answer to its
  // subscription and only then the snapshot. The run lookup at the end aborts if the sequence did
  // not take.
  d.Connect(4, CData::kProtocolWord, CData::kClientKind);
  d.OnModuleAnnounced(4, kAddresses[0].nProcessId, kAddresses[0].nComputerId, 1);
  CZBBuffer b;
  b.WriteString("server");
  Deliver(comm, MSG_SUBSCRIBE, kAddresses[0], 0, std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength()));
  CZBBuffer all;
  // Four field lists; a track with three timelines and two sections; an event on it; one run;
  // a merge of the event; no translations, championships or settings.
  for (int i = 0; i < 4; ++i) all.WriteUInt(0);
  // Each list is written as a count followed by its items, with a track's timelines and sections
  // right after the track. The client reads the bytes in this order, so a write can't be moved or
  // left out alone.
  all.WriteUInt(1);
  CBaseTrack track;
  track.SetId(kTrackId);
  track.Serialize(all, false);
  all.WriteUInt(3);
  for (int i = 1; i <= 3; ++i) {
    CBaseTimeline timeline;
    timeline.SetId(i);
    timeline.SetOrder(static_cast<uint8_t>(i));
    timeline.SetFlags(i == 3 ? 0x04 : 0);
    timeline.Serialize(all, false);
  }
  all.WriteUInt(2);
  for (int i = 1; i <= 2; ++i) {
    CBaseSection section;
    section.SetId(static_cast<uint8_t>(i));
    // Section 1 joins timelines 1 and 2, and section 2 joins 2 and 3. Timeline 2 is thus shared,
    // which gives the link lists compared in TrackState something to hold on both sides.
    section.SetTimelines(static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1));
    section.Serialize(all, false);
  }
  all.WriteUInt(1);
  CBaseEvent event;
  event.SetId(kEventId);
  event.SetTrackId(kTrackId);
  event.Serialize(all, false);
  all.WriteInt(1);
  CBaseRun run;
  run.SetId(kRunId);
  run.SetName("Def@ult Run Properties");
  // Flagged as current because Check demands this flag of whatever run GetCurrentRun returns.
  run.SetFlags(CBaseRun::kFlagCurrent);
  run.Serialize(all, false);
  all.WriteUInt(0);
  all.WriteUInt(1);
  CBaseMerge merge;
  merge.SetId(kMergeId);
  merge.SetEventId(kEventId);
  merge.Serialize(all, false);
  for (int i = 0; i < 3; ++i) all.WriteUInt(0);
  Deliver(comm, MSG_ALL_DATA, kAddresses[0], 0, std::vector<uint8_t>(all.GetData(), all.GetData() + all.GetLength()));
  CRun* pRun = d.FindRun(kRunId);
  // Without this test a snapshot the client refuses would leave the fuzzer quietly working on an
  // empty copy.
  if (!pRun) std::abort();
  pRun->RequestPassings();
}

void Act(CData& d, CReader& reader, uint8_t nAction, uint32_t nArg) {
  // Looked up afresh at each action, because an earlier message may have replaced or dropped these
  // objects. Any of them can be null, so each use below tests it.
  Cevent* pEvent = d.FindEvent(kEventId);
  CMerge* pMerge = d.FindMerge(kMergeId);
  CTrack* pTrack = d.FindTrack(kTrackId);
  // Both switches act on the same byte. Actions 8 to 13 do their work here and then a second one
  // below: 10 edits a competitor and, as 10 % 8 is 2, goes on to modify a run. The others do only
  // the second.
  switch (nAction % 16) {
    case 8: reader.Follow(d); break;
    case 9: reader.Unfollow(d); break;
    case 10:
      if (pEvent) {
        // Bit 0 chooses between a new competitor and an edit, and the remaining bits are the id to
        // edit: 7 makes a new one, 6 edits id 3. The result is tested because an arbitrary id may
        // name nobody.
        if (CModifyCompetitor* p = nArg & 1 ? pEvent->NewCompetitor() : pEvent->ModifyCompetitor(static_cast<int32_t>(nArg >> 1)))
          p->SetTransponder(0, nArg);
        pEvent->RemoveCategory(static_cast<int32_t>(nArg));
      }
      break;
    case 11:
      if (pMerge) {
        pMerge->ModifyRow(static_cast<int32_t>(nArg));
        // The shift gives the two calls different rows from one argument: 0x0201 modifies row 513
        // and removes row 2.
        pMerge->RemoveRow(static_cast<int32_t>(nArg >> 8));
        pMerge->NewRow();
        pMerge->NewCategory();
      }
      break;
    case 12:
      if (pTrack) {
        pTrack->NewTimeline()->SetId(static_cast<int32_t>(nArg));
        // Section ids are one byte, so only the low byte of the argument counts: 258 finds section
        // 2.
        if (CSection* p = pTrack->FindSection(static_cast<uint8_t>(nArg))) pTrack->ModifySection(*p);
      }
      break;
    case 13:
      if (pMerge) {
        pMerge->UpdateSubscription();
      }
      break;
    default: break;
  }
  switch (nAction % 8) {
    case 0: d.SendChanges(nArg); break;
    case 1: d.NewTrack()->SetName(std::to_string(nArg)); break;
    case 2:
      // Setting this bit moves the argument into the range of the fixture's run id: 1 becomes
      // 0x40000001, which is kRunId. Other values mostly name runs that don't exist and are
      // skipped.
      if (CRun* p = d.FindRun(static_cast<int32_t>(nArg) | 0x40000000)) d.ModifyRun(*p);
      break;
    case 3:
      if (CRun* p = d.GetFirstRun()) p->RequestPassings();
      break;
    case 4:
      if (CRun* p = d.GetFirstRun()) p->ReleasePassings();
      break;
    case 5: d.NewPassing()->SetTransponder(static_cast<int32_t>(nArg)); break;
    case 6: d.ModifyTxTranslation(static_cast<int32_t>(nArg)); break;
    // Only the four keys k0 to k3 are used, so settings are overwritten as well as added: 6 sets
    // k2 to "6".
    default: d.SetSetting("k" + std::to_string(nArg % 4), std::to_string(nArg)); break;
  }
}

// Requires each entry to hold an object whose own id equals its key, which breaks when an object's
// id changes without it being filed again.
template <class TMap>
void CheckKeys(const TMap& map) {
  for (const auto& [nId, p] : map)
    if (!p || p->GetId() != nId) std::abort();
}

// An owner without a container passes. Otherwise the ids are cast before the comparison because
// the container's keys are unsigned while the ids are not.
void CheckCompetitors(CBaseCompetitorContainer* p) {
  if (!p) return;
  for (const auto& [nId, q] : p->GetCompetitors())
    if (!q || static_cast<uint32_t>(q->GetId()) != nId) std::abort();
  // Both lists serve the notices of one step and must be empty again once it is over; a leftover
  // would be reported again or point to a deleted object.
  if (p->GetTouched().GetCount() || p->GetRemoved().GetCount()) std::abort();
  // The index is what a fresh one would be.
  std::vector<std::pair<uint32_t, CBaseCompetitor*>> before;
  // The index is rebuilt in place, so its present answers are taken down first. The mask reduces
  // each word to the number used for lookup. Where two competitors share a number, this also
  // checks that both indexes choose the same one.
  for (const auto& [nId, q] : p->GetCompetitors())
    for (uint32_t nWord : q->GetTransponderWords()) before.emplace_back(nWord, p->FindByTransponder(nWord & CBaseCompetitor::kNumberMask));
  const size_t nSize = p->GetTransponderIndexSize();
  p->RebuildTransponderIndex();
  // The size catches entries that the lookups can't: a number left behind by a removed competitor
  // is in nobody's words, so it is never asked for, but it still counts.
  if (nSize != p->GetTransponderIndexSize()) std::abort();
  for (const auto& [nWord, q] : before)
    if (p->FindByTransponder(nWord & CBaseCompetitor::kNumberMask) != q) std::abort();
}

void CheckCategories(CBaseCategoryContainer* p) {
  if (!p) return;
  for (const auto& [nId, q] : p->GetCategories())
    if (!q || static_cast<uint32_t>(q->GetId()) != nId) std::abort();
  if (p->GetTouched().GetCount() || p->GetRemoved().GetCount()) std::abort();
}

void CheckAnnouncements(CBaseAnnouncementContainer* p) {
  if (!p) return;
  for (const auto& [nId, q] : p->GetAnnouncements())
    if (!q || static_cast<uint32_t>(q->GetId()) != nId) std::abort();
  if (p->GetTouched().GetCount() || p->GetRemoved().GetCount()) std::abort();
}

// The section and timeline lists hold the maps' objects, in order; the derived lists,
// positions and links equal a rebuild.
std::string TrackState(CTrack& track) {
  // Everything is put into one text so that two states can be compared at once. Timelines 1, 2 and
  // 3 in that order begin it as "t1t2t3". Ids are written rather than addresses.
  std::string s;
  for (CBaseTimeline* p : track.GetTimelineList()) s += "t" + std::to_string(p->GetId());
  // Covers each section list of the track, with both position numbers of every section. List 0 is
  // the full one, which CheckTrack compares with the map.
  for (int nList = 0; nList < CBaseTrack::kSectionListCount; ++nList) {
    s += "|";
    for (CBaseSection* p : track.GetSectionList(nList))
      s += std::to_string(p->GetId()) + "@" + std::to_string(p->GetOrdinaryIndex()) + "/" +
           std::to_string(p->GetSpecialIndex()) + ",";
  }
  for (const auto& [nId, p] : track.GetTimelines()) {
    auto* pTimeline = static_cast<CTimeline*>(p);
    s += "|" + std::to_string(nId) + ":";
    for (CSection* q : pTimeline->GetEnteringSections()) s += std::to_string(q->GetId()) + ",";
    s += ":";
    for (CSection* q : pTimeline->GetExitingSections()) s += std::to_string(q->GetId()) + ",";
  }
  // GetNextSection takes no argument, so the track itself keeps the place of this walk; another
  // walk of the same track inside the loop would disturb it.
  for (CSection* p = track.GetFirstSection(); p; p = track.GetNextSection()) {
    // A section may have no linked timeline, for instance when the id it names is not on the
    // track. A link that is set must point to the very object filed under that id.
    if (p->GetEntryTimeline() && track.FindTimeline(p->GetEntryTimelineId()) != p->GetEntryTimeline()) std::abort();
    if (p->GetExitTimeline() && track.FindTimeline(p->GetExitTimelineId()) != p->GetExitTimeline()) std::abort();
  }
  s += "|" + std::to_string(track.GetTrackTimelineCount()) + "/" + std::to_string(track.GetPitTimelineCount()) + "/" +
       std::to_string(track.GetFirstPitTimelineIndex()) + "/" + std::to_string(track.GetFirstMarkedTimelineIndex());
  return s;
}

// Compares the counts first, then looks up each listed object by id, so the lists can neither lack
// an object nor hold one that the map no longer has.
void CheckTrack(CTrack& track) {
  if (track.GetTimelineList().GetCount() != track.GetTimelines().GetCount() ||
      track.GetSectionList(0).GetCount() != track.GetSections().GetCount())
    std::abort();
  for (CBaseTimeline* p : track.GetTimelineList())
    if (track.FindTimeline(static_cast<uint32_t>(p->GetId())) != p) std::abort();
  for (CBaseSection* p : track.GetSectionList(0))
    if (track.FindSection(p->GetId()) != p) std::abort();
  const std::string strBefore = TrackState(track);
  // Sorting and linking rebuild the derived state in place, which is why the text is taken
  // beforehand. A difference means that an earlier change left the lists, positions or links out
  // of date.
  track.SortLists();
  track.Relink();
  if (TrackState(track) != strBefore) std::abort();
}

void CheckMerge(CMerge& merge) {
  if (merge.GetRowVector().GetCount() != merge.GetRows().GetCount()) std::abort();
  for (CBaseMergeRow* p : merge.GetRowVector())
    if (merge.FindRow(p->GetRowId()) != p) std::abort();
  if (merge.GetTouchedRows().GetCount() || merge.GetRemovedRows().GetCount()) std::abort();
  // Rows are held only while the merge is followed, so releasing it must also drop them.
  if (!merge.IsFollowed() && merge.GetRows().GetCount()) std::abort();
  CheckAnnouncements(merge.GetAnnouncementContainer());
  CheckCategories(merge.GetCategoryContainer());
  // The event pointer may be null, but if set it must be the object the data now holds under that
  // id, not one that was since replaced.
  if (merge.GetEvent() && merge.GetEvent() != merge.GetData()->FindEvent(merge.GetEventId())) std::abort();
}

void CheckPassings(CPassingList* pList) {
  // Only this kind of list has a map to check; any other kind, and null, is passed over.
  auto* pData = dynamic_cast<CDataPassingList*>(pList);
  if (!pData) return;
  CheckKeys(pData->GetMap());
}

// Runs after every step. The track and competitor checks rebuild derived state in place, so a copy
// that passes goes into the next step with the same content it had.
void Check(CData& d) {
  CheckKeys(d.GetTracks());
  CheckKeys(d.GetEvents());
  CheckKeys(d.GetRuns());
  CheckKeys(d.GetMerges());
  CheckKeys(d.GetTxTranslations());
  CheckKeys(d.GetChampionships());
  CheckPassings(&d.GetPassingList());
  if (d.GetTouchedTracks().GetCount() || d.GetTouchedEvents().GetCount() || d.GetTouchedRuns().GetCount() ||
      d.GetTouchedMerges().GetCount() || d.GetTouchedTxTranslations().GetCount() ||
      d.GetRemovedTxTranslations().GetCount() || d.GetTouchedChampionships().GetCount())
    std::abort();
  // The current run must be both filed under its id and flagged as current; the default run and
  // track below only need to be filed.
  if (CRun* p = d.GetCurrentRun())
    if (d.FindRun(p->GetId()) != p || !(p->GetFlags() & CBaseRun::kFlagCurrent)) std::abort();
  if (CRun* p = d.GetDefaultRun())
    if (d.FindRun(p->GetId()) != p) std::abort();
  if (CTrack* p = d.GetDefaultTrack())
    if (d.FindTrack(p->GetId()) != p) std::abort();
  for (const auto& [nId, pTrack] : d.GetTracks()) CheckTrack(*pTrack);
  for (const auto& [nId, pEvent] : d.GetEvents()) {
    CheckCompetitors(pEvent->GetCompetitorContainer());
    CheckCategories(pEvent->GetCategoryContainer());
  }
  for (const auto& [nId, pMerge] : d.GetMerges()) CheckMerge(*pMerge);
  for (const auto& [nId, pRun] : d.GetRuns()) {
    CheckCompetitors(pRun->GetCompetitorContainer());
    CheckCategories(pRun->GetCategoryContainer());
    CheckAnnouncements(pRun->GetAnnouncementContainer());
    if (pRun->GetEvent() && pRun->GetEvent() != d.FindEvent(pRun->GetEventId())) std::abort();
    // The run keeps the place of this walk, so FindPassing must not move it, or the loop would
    // skip or repeat passings.
    for (CBasePassing* p = pRun->GetFirstPassing(); p; p = pRun->GetNextPassing())
      if (pRun->FindPassing(p->GetId()) != p) std::abort();
  }
  // Losing the Data Manager must clear the copy: runs, tracks, passings and settings are gone and
  // it no longer counts as loaded.
  if (!d.IsBound() && (d.GetRuns().GetCount() || d.GetTracks().GetCount() || d.GetPassingList().GetPassingCount() ||
                       d.GetSettings().GetValueCount() || d.IsLoaded()))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetDebugOutputEnabled(false);
  CSinkModule module;
  CReader reader;
  // Declared after the module and the reader it is given, so it is destroyed first, while both are
  // still alive.
  CComm comm(&module, &reader);
  CData& d = comm.GetData();
  // The casts choose the base class: the reader inherits an Attach from many observers, and a
  // plain call would be ambiguous.
  static_cast<CTracksObserver&>(reader).Attach(&d);
  static_cast<CEventsObserver&>(reader).Attach(&d);
  static_cast<CRunsObserver&>(reader).Attach(&d);
  static_cast<CMergesObserver&>(reader).Attach(&d);
  static_cast<CPassingsObserver&>(reader).Attach(&d);
  static_cast<CTxTranslationsObserver&>(reader).Attach(&d);
  static_cast<CChampionshipsObserver&>(reader).Attach(&d);
  static_cast<CSettingObserver&>(reader).Attach(&d);
  // Comes after the observers are attached, so the notices raised by the snapshot itself are read
  // as well.
  Start(comm);
  // The run's own passings can be followed only now, because the run did not exist before the
  // snapshot. The attachment above was to the data as a whole.
  if (CRun* pRun = d.FindRun(kRunId)) static_cast<CPassingsObserver&>(reader).Attach(pRun);
  reader.Follow(d);
  CFuzzScript script(data, size);
  // Each round takes at least its leading byte, so the loop ends with the input and needs no limit
  // on steps.
  while (!script.AtEnd()) {
    const uint8_t nOp = script.Byte();
    if (nOp == 0) {
      const CModuleAddress& a = kAddresses[script.Byte() % 4];
      d.OnModuleAnnounced(a.nModuleId, a.nProcessId, a.nComputerId, script.Byte() & 1);
    } else if (nOp == 1) {
      const uint8_t nAction = script.Byte();
      Act(d, reader, nAction, script.UInt());
    } else {
      const uint8_t nSelector = script.Byte();
      // The table has 59 entries, so selector 60 wraps to entry 1, MSG_UNSUBSCRIBE. From 0xF0 on,
      // the id is read from the script, which also reaches ids that the client doesn't know.
      const uint16_t nId = nSelector < 0xF0 ? kKnownIds[nSelector % (sizeof kKnownIds / sizeof kKnownIds[0])]
                                            : script.UShort();
      const CModuleAddress& from = kAddresses[script.Byte() % 4];
      // Each field is read in a statement of its own, because the order in which function
      // arguments are evaluated is not fixed and the script's layout depends on it.
      const int64_t nInnerId = script.UShort();
      const std::vector<uint8_t> payload = script.Bytes(script.UShort());
      Deliver(comm, nId, from, nInnerId, payload);
    }
    // Checking after each step makes the abort point to the step that broke the copy, before later
    // ones can hide it.
    Check(d);
  }
  return 0;
}
