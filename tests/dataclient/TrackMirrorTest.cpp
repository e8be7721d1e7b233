// The live track: order, links, derived lists and statistics after every timeline and section
// message, the hooks and notifications, and its uploads.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dataclient/MirrorTestSupport.h"

namespace datactest {
namespace {

// The id of the one track in the snapshots, and the first value in the body of each delivered
// track message.
constexpr int32_t kTrack = 7;

// Joins the ids in list order, with "-" for an empty list so that an empty part stays visible in
// the expected texts.
std::string SectionIds(const CObjectVector<CBaseSection>& list) {
  std::string s;
  for (const CBaseSection* p : list) s += (s.empty() ? "" : ",") + Str(p->GetId());
  return s.empty() ? "-" : s;
}

// Everything the track derives, as one text: two tracks with equal texts agree on order,
// links, lists, positions and statistics.
std::string Describe(CTrack& track) {
  std::string s = "timelines:";
  // This list is in sorted order, whereas the loop over GetTimelines further down goes through the
  // map by id; the text needs both to show order and links apart.
  for (CBaseTimeline* p : track.GetTimelineList()) s += Str(p->GetId()) + " ";
  s += "|sections:" + SectionIds(track.GetSectionList(0));
  s += "|watched:" + SectionIds(track.GetWatchedSections()) + "|course:" + SectionIds(track.GetCourseSections()) +
       "|pit:" + SectionIds(track.GetPitSections()) + "|";
  // GetNextSection takes no argument, so the track itself keeps the position of the walk; starting
  // another walk inside this loop would disturb it.
  for (CSection* p = track.GetFirstSection(); p; p = track.GetNextSection()) {
    // The two positions are the section's index in the course list and in the pit list, with 255
    // for not being in that list. "7@0/255:3>1" is section 7, first on the course, from timeline 3
    // to timeline 1.
    s += Str(p->GetId()) + "@" + Str(p->GetOrdinaryIndex()) + "/" + Str(p->GetSpecialIndex()) + ":";
    s += (p->GetEntryTimeline() ? Str(p->GetEntryTimeline()->GetId()) : "-") + ">";
    s += (p->GetExitTimeline() ? Str(p->GetExitTimeline()->GetId()) : "-") + " ";
  }
  for (const auto& entry : track.GetTimelines()) {
    // The map is typed for the base class, but a live track holds CTimeline objects, which carry
    // the links back to the sections.
    auto* p = static_cast<CTimeline*>(entry.second);
    s += "|T" + Str(p->GetId()) + " in:" + Ids(p->GetEnteringSections()) + " out:" + Ids(p->GetExitingSections());
  }
  // The last two values are orders of timelines, not positions, and 255 means none. Timelines with
  // orders 2, 5 and 7 and flags 0x04, 0x04 and 0x20 give 1/1/2/2/7: pit timelines exist, one on
  // the track, two in the pit, the first pit order is 2 and the marked one 7.
  s += "|stats:" + Str(track.HasPitTimelines()) + "/" + Str(track.GetTrackTimelineCount()) + "/" +
       Str(track.GetPitTimelineCount()) + "/" + Str(track.GetFirstPitTimelineIndex()) + "/" +
       Str(track.GetFirstMarkedTimelineIndex());
  return s;
}

// A live track that notes every hook, and its subjects' notifications.
class CNotingTrack : public CTrack {
 public:
  CNotingTrack(CBaseModule* pModule, CData* pData) : CTrack(pModule, pData) {}
  // This hook has no tag, so its line ends with the id.
  void OnBeforeTimelineChange(CTimeline* p) override { Note("hook:beforetimeline:" + Str(p->GetId())); }
  void OnTimelineAdded(CTimeline* p, int64_t n) override { Note("hook:timelineadded:" + Str(p->GetId()) + ":" + Str(n)); }
  void OnTimelineChanged(CTimeline* p, int64_t n) override {
    Note("hook:timelinechanged:" + Str(p->GetId()) + ":" + Str(n));
  }
  // Writing the whole track's text from within the hook pins down the moment of the call: the
  // lists, links and statistics are already recomputed, while the removed timeline can still be
  // read.
  void OnTimelineRemoved(CTimeline* p, int64_t n) override {
    // The sections that named it no longer point to it.
    Note("hook:timelineremoved:" + Str(p->GetId()) + ":" + Str(n) + ":" + Describe(*this));
  }
  void OnBeforeSectionChange(CSection* p, int64_t) override { Note("hook:beforesection:" + Str(p->GetId())); }
  void OnSectionAdded(CSection* p, int64_t n) override { Note("hook:sectionadded:" + Str(p->GetId()) + ":" + Str(n)); }
  void OnSectionChanged(CSection* p, int64_t n) override {
    Note("hook:sectionchanged:" + Str(p->GetId()) + ":" + Str(n));
  }
  void OnSectionRemoved(CSection* p, int64_t n) override { Note("hook:sectionremoved:" + Str(p->GetId()) + ":" + Str(n)); }
  // Null until STrackClient sets it, so hooks during the reading of the snapshot write nothing.
  CallLog* m_pLog = nullptr;

 private:
  void Note(const std::string& s) {
    if (m_pLog) m_pLog->push_back(s);
  }
};

// Writes to the same log as the hooks, so the tests can check that a hook comes before its
// notification. The id is read during the call, also for a removal, so the removed object must
// still exist at that point.
class CTrackWatcher : public CTimelinesObserver, public CSectionsObserver {
 public:
  explicit CTrackWatcher(CallLog& log) : m_log(log) {}
  void OnNotify(int32_t nKind, CBaseTimeline* p, int64_t nTag, CTimelinesSubject*) override {
    m_log.push_back("timelines:" + Str(nKind) + ":" + Str(p->GetId()) + ":" + Str(nTag));
  }
  void OnNotify(int32_t nKind, CBaseSection* p, int64_t nTag, CSectionsSubject*) override {
    m_log.push_back("sections:" + Str(nKind) + ":" + Str(p->GetId()) + ":" + Str(nTag));
  }

 private:
  CallLog& m_log;
};

using CTrackComm = CDataComm<CNotingTrack, Cevent, CRun, CMerge>;

// A client whose one track is read from a snapshot of those timelines and sections.
struct STrackClient {
  // The order of these members matters: the module and the watcher refer to the log, comm refers
  // to the module and data is a part of comm. In reverse, the watcher is destroyed before the
  // track to which it is attached.
  CallLog log;
  CCommModule module{&log};
  CTrackComm comm{&module, nullptr};
  CData& data = comm.GetData();
  CTrackWatcher watcher{log};

  STrackClient(const std::function<void(CMessage&)>& timelines, const std::function<void(CMessage&)>& sections) {
    // The steps of a real connection in order: connect, the Data Manager's announcement, its
    // answer to the subscription, then the snapshot. The track exists from the last step on, so
    // the log and the watcher can be attached just after it.
    data.Connect(4, CData::kProtocolWord, CData::kClientKind);
    data.OnModuleAnnounced(kFar.nModuleId, kFar.nProcessId, kFar.nComputerId, 1);
    comm.OnMessage(*From(kFar, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteString("h"); }));
    comm.OnMessage(*From(kFar, MSG_ALL_DATA, TrackSnapshot(kTrack, timelines, sections)));
    Track().m_pLog = &log;
    watcher.CTimelinesObserver::Attach(&Track());
    watcher.CSectionsObserver::Attach(&Track());
    // Drops what the connection logged and sent, so a test sees nothing but the effects of its own
    // messages.
    log.clear();
    module.m_sent.clear();
  }
  // The cast holds because CTrackComm names CNotingTrack as its track type. The reference needs
  // the snapshot to have been read.
  CNotingTrack& Track() { return static_cast<CNotingTrack&>(*data.FindTrack(kTrack)); }
  // Puts the track's id in front of the body, as the track messages expect, and hands the message
  // to comm as if it came from the Data Manager; the tag comes out again in the hooks and
  // notifications.
  void Deliver(uint16_t nId, const std::function<void(CMessage&)>& write, int64_t nTag = 0) {
    comm.OnMessage(*From(kFar, nId, [&](CMessage& m) {
      m.WriteInt(kTrack);
      write(m);
    }, nTag));
  }
};

// Each entry is id, order, flags. The list is captured by value because the returned function is
// called after this one has ended.
std::function<void(CMessage&)> Timelines(std::vector<std::array<int, 3>> list) {
  return [=](CMessage& m) {
    m.WriteUInt(static_cast<uint32_t>(list.size()));
    for (const auto& t : list) WriteTimeline(m, t[0], static_cast<uint8_t>(t[1]), static_cast<uint8_t>(t[2]));
  };
}

// id, order, entry, exit, flags
std::function<void(CMessage&)> Sections(std::vector<std::array<int, 5>> list) {
  return [=](CMessage& m) {
    m.WriteUInt(static_cast<uint32_t>(list.size()));
    for (const auto& s : list)
      WriteSection(m, static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]), static_cast<uint32_t>(s[2]),
                   static_cast<uint32_t>(s[3]), static_cast<uint8_t>(s[4]));
  };
}

// Each case reads its snapshot into a new client and compares one text, so a case covers sorting,
// links, lists and statistics together.
TEST(TrackMirror, OrderLinksListsAndStatisticsOfASnapshot) {
  struct SCase {
    const char* pszName;
    std::vector<std::array<int, 3>> timelines;
    std::vector<std::array<int, 5>> sections;
    std::string expected;
  };
  // In the case with flag 0x08, timeline 2 has the flag. Section 5 (1 to 2) and section 6 (2 to 3)
  // touch it and take pit positions 0 and 1, while section 7 (3 to 1) does not and becomes course
  // position 0. In the first case the orders 3, 1, 3 give the sequence 2 1 3: timelines 1 and 3
  // tie and stay as read.
  const std::vector<SCase> cases = {
      {"equal orders keep their reading order", {{1, 3, 0}, {2, 1, 0}, {3, 3, 0}}, {},
       "timelines:2 1 3 |sections:-|watched:-|course:-|pit:-||T1 in:- out:-|T2 in:- out:-|T3 in:- out:-"
       "|stats:0/3/0/255/255"},
      {"a section to no timeline is in no list, both positions 255", {{1, 1, 0}}, {{4, 0, 1, 255, 0x04}},
       "timelines:1 |sections:4|watched:4|course:-|pit:-|4@255/255:1>- |T1 in:4 out:-|stats:0/1/0/255/255"},
      {"a section touching a timeline with flag 0x08 is a pit section", {{1, 1, 0}, {2, 2, 0x08}, {3, 3, 0}},
       {{5, 1, 1, 2, 0}, {6, 2, 2, 3, 0}, {7, 3, 3, 1, 0}},
       "timelines:1 2 3 |sections:5,6,7|watched:-|course:7|pit:5,6|5@255/0:1>2 6@255/1:2>3 7@0/255:3>1 "
       "|T1 in:5 out:7|T2 in:6 out:5|T3 in:7 out:6|stats:0/3/0/255/255"},
      {"pit and marked timelines", {{1, 2, 0x04}, {2, 5, 0x04}, {3, 7, 0x20}}, {},
       "timelines:1 2 3 |sections:-|watched:-|course:-|pit:-||T1 in:- out:-|T2 in:- out:-|T3 in:- out:-"
       "|stats:1/1/2/2/7"},
      {"the last marked track timeline counts, a marked pit timeline does not",
       {{1, 1, 0x20}, {2, 2, 0x24}, {3, 3, 0x20}, {4, 4, 0}}, {},
       "timelines:1 2 3 4 |sections:-|watched:-|course:-|pit:-||T1 in:- out:-|T2 in:- out:-|T3 in:- out:-"
       "|T4 in:- out:-|stats:1/3/1/2/3"},
      {"sections sorted by order", {{1, 1, 0}, {2, 2, 0}}, {{9, 2, 2, 1, 0}, {8, 1, 1, 2, 0}},
       "timelines:1 2 |sections:8,9|watched:-|course:8,9|pit:-|8@0/255:1>2 9@1/255:2>1 |T1 in:8 out:9|T2 in:9 out:8"
       "|stats:0/2/0/255/255"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    STrackClient client(Timelines(c.timelines), Sections(c.sections));
    EXPECT_EQ(Describe(client.Track()), c.expected);
  }
}

// Each case starts from the same track and delivers one message, then checks the exact sequence of
// hooks and notifications as well as the resulting track.
TEST(TrackMirror, EveryTimelineAndSectionMessageRelinksBeforeTheHooksAndObservers) {
  struct SCase {
    const char* pszName;
    uint16_t nId;
    std::function<void(CMessage&)> write;
    // The expected log lines in order. The notification kinds are 1 for added, 2 for changed and 3
    // for removed, and the closing 4 is the message's tag.
    std::vector<std::string> heard;
    std::string expected;
  };
  // Timelines 1 and 2, section 5 from 1 to 2 and section 6 from 2 to timeline 3, which is
  // not there yet.
  const std::string strBefore =
      "timelines:1 2 |sections:5,6|watched:-|course:5|pit:-|5@0/255:1>2 6@255/255:2>- |T1 in:5 out:-|T2 in:6 out:5"
      "|stats:0/2/0/255/255";
  // Section 6 ends at timeline 3, so before that timeline arrives it has no exit and both
  // positions are 255; adding it completes the link and gives course position 1. An add with a
  // known id counts as a change, so its lines are those of a change. In that case flag 0x08 on
  // timeline 1 moves section 5 to the pit list, but section 6 stays in neither list, as it still
  // lacks its exit.
  const std::vector<SCase> cases = {
      {"a timeline added after its sections links them", MSG_TIMELINE_ADDED,
       [](CMessage& m) { WriteTimeline(m, 3, 3); },
       {"hook:timelineadded:3:4", "timelines:1:3:4"},
       "timelines:1 2 3 |sections:5,6|watched:-|course:5,6|pit:-|5@0/255:1>2 6@1/255:2>3 |T1 in:5 out:-"
       "|T2 in:6 out:5|T3 in:- out:6|stats:0/3/0/255/255"},
      {"a timeline added again is the held one changed", MSG_TIMELINE_ADDED,
       [](CMessage& m) { WriteTimeline(m, 1, 9, 0x08); },
       {"hook:beforetimeline:1", "hook:timelinechanged:1:4", "timelines:2:1:4"},
       "timelines:2 1 |sections:5,6|watched:-|course:-|pit:5|5@255/0:1>2 6@255/255:2>- |T1 in:5 out:-"
       "|T2 in:6 out:5|stats:0/2/0/255/255"},
      {"a timeline's flags change the lists", MSG_TIMELINE_MODIFIED,
       [](CMessage& m) { WriteTimeline(m, 2, 2, 0x04); },
       {"hook:beforetimeline:2", "hook:timelinechanged:2:4", "timelines:2:2:4"},
       "timelines:1 2 |sections:5,6|watched:-|course:-|pit:5|5@255/0:1>2 6@255/255:2>- |T1 in:5 out:-"
       "|T2 in:6 out:5|stats:1/1/1/2/255"},
      {"a timeline removed leaves its sections without it and out of the lists", MSG_TIMELINE_REMOVED,
       [](CMessage& m) { m.WriteInt(2); },
       {"hook:timelineremoved:2:4:timelines:1 |sections:5,6|watched:-|course:-|pit:-|5@255/255:1>- "
        "6@255/255:->- |T1 in:5 out:-|stats:0/1/0/255/255",
        "timelines:3:2:4"},
       "timelines:1 |sections:5,6|watched:-|course:-|pit:-|5@255/255:1>- 6@255/255:->- |T1 in:5 out:-"
       "|stats:0/1/0/255/255"},
      {"a section moved to other timelines leaves the old ones' lists", MSG_SECTION_MODIFIED,
       [](CMessage& m) { WriteSection(m, 5, 0, 2, 1, 0x04); },
       {"hook:beforesection:5", "hook:sectionchanged:5:4", "sections:2:5:4"},
       "timelines:1 2 |sections:5,6|watched:5|course:5|pit:-|5@0/255:2>1 6@255/255:2>- |T1 in:- out:5"
       "|T2 in:5,6 out:-|stats:0/2/0/255/255"},
      {"a section added", MSG_SECTION_ADDED, [](CMessage& m) { WriteSection(m, 4, 0, 2, 1); },
       {"hook:sectionadded:4:4", "sections:1:4:4"},
       "timelines:1 2 |sections:4,5,6|watched:-|course:4,5|pit:-|4@0/255:2>1 5@1/255:1>2 6@255/255:2>- "
       "|T1 in:5 out:4|T2 in:4,6 out:5|stats:0/2/0/255/255"},
      {"a section removed", MSG_SECTION_REMOVED, [](CMessage& m) { m.WriteByte(5); },
       {"hook:sectionremoved:5:4", "sections:3:5:4"},
       "timelines:1 2 |sections:6|watched:-|course:-|pit:-|6@255/255:2>- |T1 in:- out:-|T2 in:6 out:-"
       "|stats:0/2/0/255/255"},
      {"unknown ids are ignored", MSG_SECTION_MODIFIED, [](CMessage& m) { WriteSection(m, 77, 0, 1, 2); }, {},
       strBefore},
      {"a record that does not decode changes nothing", MSG_TIMELINE_MODIFIED,
       [](CMessage& m) { m.WriteInt(1).WriteByte(0); }, {"log:datamessage"}, strBefore},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    STrackClient client(Timelines({{1, 1, 0}, {2, 2, 0}}), Sections({{5, 0, 1, 2, 0}, {6, 1, 2, 3, 0}}));
    // Checked first, so that a wrong start is not taken for an effect of the message.
    ASSERT_EQ(Describe(client.Track()), strBefore);
    client.Deliver(c.nId, c.write, 4);
    // The "log:" lines are included so that a record that fails to decode is seen to be reported,
    // and so that the other cases are seen to report nothing.
    EXPECT_EQ(LinesStarting(client.log, {"hook:", "timelines:", "sections:", "log:"}), c.heard);
    EXPECT_EQ(Describe(client.Track()), c.expected);
  }
}

// Any series of timeline and section adds, changes and removals leaves the track as a client
// that reads the final state afresh holds it: order, links, lists, positions and statistics.
TEST(TrackMirror, AnySeriesEndsAsATrackReadFreshFromTheFinalSnapshot) {
  // The seed is in the trace, so a failing series can be repeated by itself.
  for (uint32_t nSeed = 1; nSeed <= 40; ++nSeed) {
    SCOPED_TRACE("seed " + Str(nSeed));
    std::mt19937 random(nSeed);
    // Gives a value from 0 to n - 1.
    auto Pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
    STrackClient live(Timelines({}), Sections({}));
    // The Data Manager's view: id -> (order, flags) and id -> (order, entry, exit, flags).
    std::map<int, std::array<int, 2>> timelines;
    // Both maps model what the Data Manager would hold. They are updated along with each message
    // and later provide the final snapshot.
    std::map<int, std::array<int, 4>> sections;
    for (int nStep = 0; nStep < 60; ++nStep) {
      // Six timeline ids and eight section ids over 60 steps make the series hit the same ids
      // again and again, including ones that were removed.
      const int nTimeline = 1 + Pick(6);
      const int nSection = 1 + Pick(8);
      switch (Pick(6)) {
        case 0:
        case 1: {
          // Elements in braces are evaluated from left to right, so a seed gives the same record
          // each time. The flags come out as 0x04 and 0x08 in 1/6 of cases each, 0x20 in 2/9 and
          // none in 4/9.
          const std::array<int, 2> t = {Pick(4), Pick(3) == 0 ? (Pick(2) ? 0x04 : 0x08) : (Pick(3) == 0 ? 0x20 : 0)};
          // A known id is sent as modified in half the cases and otherwise as added again; an
          // unknown one goes as added. The model takes the new record in each case, because adding
          // a held timeline replaces its values.
          const uint16_t nId = timelines.count(nTimeline) && Pick(2) ? MSG_TIMELINE_MODIFIED : MSG_TIMELINE_ADDED;
          if (nId == MSG_TIMELINE_ADDED || timelines.count(nTimeline)) timelines[nTimeline] = t;
          live.Deliver(nId, [&](CMessage& m) { WriteTimeline(m, nTimeline, static_cast<uint8_t>(t[0]), static_cast<uint8_t>(t[1])); });
          break;
        }
        case 2:
          // The id may be absent. Then the erase does nothing, but the message is still sent, so
          // the live track must also cope with the removal of an unknown timeline.
          timelines.erase(nTimeline);
          live.Deliver(MSG_TIMELINE_REMOVED, [&](CMessage& m) { m.WriteInt(nTimeline); });
          break;
        case 3:
        case 4: {
          // Entry and exit run from 1 to 7, but timelines just from 1 to 6, so some sections name
          // a timeline that cannot arrive; others name one that comes or goes later. The exit is
          // 255, no timeline, in one case of five.
          const std::array<int, 4> s = {Pick(4), 1 + Pick(7), Pick(5) == 0 ? 255 : 1 + Pick(7), Pick(3) == 0 ? 0x04 : 0};
          // The same choice as for timelines: modified goes out for known sections alone.
          const uint16_t nId = sections.count(nSection) && Pick(2) ? MSG_SECTION_MODIFIED : MSG_SECTION_ADDED;
          if (nId == MSG_SECTION_ADDED || sections.count(nSection)) sections[nSection] = s;
          live.Deliver(nId, [&](CMessage& m) {
            WriteSection(m, static_cast<uint8_t>(nSection), static_cast<uint8_t>(s[0]), static_cast<uint32_t>(s[1]),
                         static_cast<uint32_t>(s[2]), static_cast<uint8_t>(s[3]));
          });
          break;
        }
        default:
          // As with timelines, an unknown id is erased and sent all the same.
          sections.erase(nSection);
          live.Deliver(MSG_SECTION_REMOVED, [&](CMessage& m) { m.WriteByte(static_cast<uint8_t>(nSection)); });
          break;
      }
    }
    STrackClient fresh(
        [&](CMessage& m) {
          m.WriteUInt(static_cast<uint32_t>(timelines.size()));
          // The map goes by ascending id, so the fresh track reads timelines of equal order by id.
          // The live track must settle ties the same way, whatever the sequence in which they
          // arrived.
          for (const auto& [nId, t] : timelines)
            WriteTimeline(m, nId, static_cast<uint8_t>(t[0]), static_cast<uint8_t>(t[1]));
        },
        [&](CMessage& m) {
          m.WriteUInt(static_cast<uint32_t>(sections.size()));
          // Sections are also written by ascending id, which sets the same tie rule for them.
          for (const auto& [nId, s] : sections)
            WriteSection(m, static_cast<uint8_t>(nId), static_cast<uint8_t>(s[0]), static_cast<uint32_t>(s[1]),
                         static_cast<uint32_t>(s[2]), static_cast<uint8_t>(s[3]));
        });
    // The text compares what the tracks derive; the bytes on the next line compare the mirrored
    // data itself, including names, which the text leaves out.
    EXPECT_EQ(Describe(live.Track()), Describe(fresh.Track()));
    EXPECT_EQ(MirrorBytes(live.data), MirrorBytes(fresh.data));
  }
}

// Sets up the client by hand, since STrackClient clears its log after the snapshot and the
// notifications of the snapshot are what counts here.
TEST(TrackMirror, SnapshotTellsOnlyTheTracksKindZero) {
  CallLog log;
  CCommModule module{&log};
  CTrackComm comm{&module, nullptr};
  CRecordingObserver observer{log};
  // Attached before the connection, so nothing that the snapshot tells can be missed.
  observer.AttachTo(comm.GetData());
  comm.GetData().Connect(4, CData::kProtocolWord, CData::kClientKind);
  comm.GetData().OnModuleAnnounced(kFar.nModuleId, kFar.nProcessId, kFar.nComputerId, 1);
  comm.OnMessage(*From(kFar, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteString("h"); }));
  // Leaves just the lines caused by the snapshot that follows.
  log.clear();
  comm.OnMessage(*From(kFar, MSG_ALL_DATA, TrackSnapshot(kTrack, Timelines({{1, 1, 0}, {2, 2, 0}}),
                                                        Sections({{5, 0, 1, 2, 0}})), 3));
  // One line for the whole track list, of kind 0, with no ids and with the message's tag 3; the
  // timelines and sections inside it are not told one by one.
  EXPECT_EQ(LinesStarting(log, {"tracks:", "timelines:", "sections:", "hook:"}),
            (std::vector<std::string>{"tracks:0:-:3"}));
  // The derived lists are ready although no section was announced singly: section 5 runs from
  // timeline 1 to 2 and is on the course.
  EXPECT_EQ(static_cast<CTrack*>(comm.GetData().FindTrack(kTrack))->GetCourseSections().GetCount(), 1);
}

// The changes are made with the sections first, so the sequence of the sent messages shows the
// upload's own order and not that of the calls.
TEST(TrackMirror, UploadsTimelinesWithInnerIdZeroThenSectionsWithTheUserValue) {
  STrackClient client(Timelines({{1, 1, 0}}), Sections({{5, 0, 1, 1, 0}}));
  CTrack& track = client.Track();
  track.NewSection()->SetName("new section");
  track.ModifySection(*track.FindSection(5))->SetOrder(9);
  track.NewTimeline()->SetName("new timeline");
  track.ModifyTimeline(*track.FindTimeline(1))->SetOrder(4);
  // 0x77 is 119, the inner id expected in the section messages; the timeline messages carry 0
  // instead.
  ASSERT_TRUE(client.data.SendChanges(0x77));
  std::vector<std::string> heads;
  for (const auto& p : client.module.m_sent) heads.push_back(SentHead(*p));
  const std::string t = ":" + Str(kTrack);
  // Each head is message id, inner id and owner. New timelines go before changed ones and new
  // sections before changed ones, with the timelines ahead of the sections that may refer to them.
  EXPECT_EQ(heads, (std::vector<std::string>{"35#0" + t, "36#0" + t, "38#119" + t, "39#119" + t}));
  CBaseSection read;
  // SentHead has rewound this message and read the owner, so reading goes on at the section's id
  // byte and then its record. Without that call the first byte would not be the id.
  CMessage& changed = *client.module.m_sent[3];
  EXPECT_EQ(changed.GetByte(), 5);
  read.Serialize(changed, true);
  EXPECT_EQ(read.GetOrder(), 9);
  // A successful send empties the pending changes, so another SendChanges would not repeat them.
  EXPECT_FALSE(track.HasPendingChanges());
  // Removal goes as a request of its own; the track changes with the broadcast.
  client.module.m_sent.clear();
  // Goes out at once, without SendChanges and with inner id 0.
  track.RequestRemoveSection(*track.FindSection(5));
  ASSERT_EQ(client.module.m_sent.size(), 1u);
  EXPECT_EQ(SentHead(*client.module.m_sent[0]), "40#0" + t);
  // The request leaves the held section in place, so pointers to it stay usable until the removal
  // message arrives.
  EXPECT_NE(track.FindSection(5), nullptr);
}

}  // namespace
}  // namespace datactest
