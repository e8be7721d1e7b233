// Track objects: the timeline and section requests 35 to 40 with their announcements, the order
// numbers (total, whatever the input order), the special timelines, the section ids, and the
// record of "Tracks.data" in its four layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "DMContainersTestSupport.h"
#include "datamanager/DMTrack.h"
#include "kernel/MessageIds.h"

namespace {

using namespace dmtest;

constexpr uint32_t kTrackId = 3;

std::vector<uint8_t> TimelineForm(int32_t nId, uint8_t nFlags, uint8_t nOrder, const std::string& strName = "T") {
  CBaseTimeline t;
  t.SetId(nId);
  t.SetFlags(nFlags);
  t.SetOrder(nOrder);
  t.SetName(strName);
  CZBBuffer b;
  t.Serialize(b, false);
  return Bytes(b);
}

std::vector<uint8_t> SectionForm(uint8_t nId, uint8_t nFlags, uint32_t nEntry, uint32_t nExit) {
  CBaseSection s;
  s.SetId(nId);
  s.SetFlags(nFlags);
  s.SetTimelines(nEntry, nExit);
  CZBBuffer b;
  s.Serialize(b, false);
  return Bytes(b);
}

// A request as the track list hands it over: positioned after the track id.
std::unique_ptr<CMessage> TrackRequest(uint16_t nId, const std::vector<uint8_t>& rest) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(4, 0, 0));
  p->WriteUInt(kTrackId);
  p->WriteBytes(rest.data(), static_cast<uint32_t>(rest.size()));
  p->Seek(4);
  return p;
}

class DMTrackTest : public testing::Test {
 protected:
  DMTrackTest() : m_track(&m_module) { m_track.SetId(kTrackId); }
  bool Send(uint16_t nId, const std::vector<uint8_t>& rest) { return m_track.OnMessage(*TrackRequest(nId, rest)); }
  std::map<int, int> TimelineOrders() {
    std::map<int, int> orders;
    for (const auto& e : m_track.GetTimelines()) orders[e.second->GetId()] = e.second->GetOrder();
    return orders;
  }
  std::map<int, int> SectionOrders() {
    std::map<int, int> orders;
    for (const auto& e : m_track.GetSections()) orders[e.second->GetId()] = e.second->GetOrder();
    return orders;
  }
  CRecordingModule m_module;
  CDMTrack m_track;
};

TEST_F(DMTrackTest, TimelinesAreNumberedOrdinaryFirstThenByOrder) {
  const struct {
    int32_t nId;
    uint8_t nFlags, nOrder;
  } kTimelines[] = {{10, 0x04, 4}, {11, 0x00, 1}, {12, 0x00, 7}};
  for (const auto& t : kTimelines) {
    auto p = std::make_unique<CDMTimeline>();
    p->SetId(t.nId);
    p->SetFlags(t.nFlags);
    p->SetOrder(t.nOrder);
    m_track.InsertTimeline(std::move(p));
  }
  m_track.RenumberTimelines();
  EXPECT_EQ(TimelineOrders(), (std::map<int, int>{{11, 0}, {12, 1}, {10, 2}}));
}

TEST_F(DMTrackTest, ATimelineAddedBeyondTheOthersTakesThePlaceBehindThem) {
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(257, 0x02, 5)));
  EXPECT_EQ(m_track.FindTimeline(257)->GetOrder(), 0);
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(258, 0x00, 9)));
  EXPECT_EQ(m_track.FindTimeline(258)->GetOrder(), 1);
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_TIMELINE_ADDED, MSG_TIMELINE_ADDED}));
  EXPECT_EQ(m_module.sent[1].payload, CBytes().U32(kTrackId).Append(TimelineForm(258, 0x00, 1)).Get());
  EXPECT_EQ(m_module.sent[1].nInnerId, 0);
}

TEST_F(DMTrackTest, RemovingATimelineTellsTheClientsTheNewOrdersOfTheOthers) {
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(1, 0x00, 0)));
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(2, 0x00, 1)));
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(3, 0x00, 2)));
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(4, 0x04, 3)));
  m_module.sent.clear();
  ASSERT_TRUE(Send(MSG_TIMELINE_REMOVED, CBytes().U32(2).Get()));
  EXPECT_EQ(TimelineOrders(), (std::map<int, int>{{1, 0}, {3, 1}, {4, 2}}));
  // The removal, then each timeline whose order moved, as it now stands.
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_TIMELINE_REMOVED, MSG_TIMELINE_MODIFIED, MSG_TIMELINE_MODIFIED}));
  EXPECT_EQ(m_module.sent[1].payload, CBytes().U32(kTrackId).Append(TimelineForm(3, 0x00, 1)).Get());
  EXPECT_EQ(m_module.sent[2].payload, CBytes().U32(kTrackId).Append(TimelineForm(4, 0x04, 2)).Get());
}

TEST_F(DMTrackTest, SpecialSlotsFollowEveryChange) {
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(1, 0x02, 0)));
  EXPECT_EQ(m_track.GetSpecialTimeline(0), m_track.FindTimeline(1));
  // A second special timeline without 0x04 takes the first slot.
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(2, 0x02, 1)));
  EXPECT_EQ(m_track.GetSpecialTimeline(0), m_track.FindTimeline(2));
  // Removing it leaves the slot empty, although timeline 1 still has 0x02.
  ASSERT_TRUE(Send(MSG_TIMELINE_REMOVED, CBytes().U32(2).Get()));
  EXPECT_EQ(m_track.GetSpecialTimeline(0), nullptr);
  // A change to 0x04 moves it to the second slot and vacates the first.
  ASSERT_TRUE(Send(MSG_TIMELINE_MODIFIED, TimelineForm(1, 0x02, 0)));
  EXPECT_EQ(m_track.GetSpecialTimeline(0), m_track.FindTimeline(1));
  ASSERT_TRUE(Send(MSG_TIMELINE_MODIFIED, TimelineForm(1, 0x06, 0)));
  EXPECT_EQ(m_track.GetSpecialTimeline(0), nullptr);
  EXPECT_EQ(m_track.GetSpecialTimeline(1), m_track.FindTimeline(1));
  // A 35 over a held id replaces it: the old object leaves its slot before it is freed.
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(1, 0x00, 0, "replaced")));
  EXPECT_EQ(m_track.GetSpecialTimeline(1), nullptr);
  EXPECT_EQ(m_track.FindTimeline(1)->GetName(), "replaced");
  EXPECT_EQ(m_track.GetTimelines().GetCount(), 1);
}

// The default timelines come as two 35s: the finish line in the first special slot, the pit
// line in the second, a section already there numbered again.
TEST_F(DMTrackTest, DefaultTimelinesAreTheFinishLineAndThePitLineEachAnnounced) {
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0x00, 1025, 257)));
  m_module.sent.clear();
  m_track.AddDefaultTimelines();
  ASSERT_EQ(m_module.SentIds(), (std::vector<uint16_t>{MSG_TIMELINE_ADDED, MSG_TIMELINE_ADDED}));
  EXPECT_EQ(m_module.sent[0].payload, CBytes().U32(kTrackId).Append(TimelineForm(257, 0x02, 0, "S/F")).Get());
  EXPECT_EQ(m_module.sent[1].payload, CBytes().U32(kTrackId).Append(TimelineForm(1025, 0x06, 1, "S/F Pit")).Get());
  for (const SBroadcast& b : m_module.sent) EXPECT_EQ(b.nInnerId, 0);
  // Passings without a timeline of the track belong at the finish line, not at the pit line.
  EXPECT_EQ(m_track.GetSpecialTimeline(0), m_track.FindTimeline(257));
  EXPECT_EQ(m_track.GetSpecialTimeline(1), m_track.FindTimeline(1025));
  EXPECT_EQ(TimelineOrders(), (std::map<int, int>{{257, 0}, {1025, 1}}));
  // Added again, they replace themselves.
  m_track.AddDefaultTimelines();
  EXPECT_EQ(m_track.GetTimelines().GetCount(), 2);
  EXPECT_EQ(m_track.GetSpecialTimeline(0), m_track.FindTimeline(257));
}

// Erasing is quiet and keeps every pointer right; a timeline a section names stays.
TEST_F(DMTrackTest, EraseTakesATimelineOrSectionQuietlyButNotATimelineInUse) {
  m_track.AddDefaultTimelines();
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(7, 0x00, 2, "Split")));
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0x00, 257, 7)));
  const uint8_t nSection = m_track.GetSections().begin()->first;
  ASSERT_NE(m_track.FindSection(nSection), nullptr);
  EXPECT_EQ(m_track.FindSection(nSection + 1), nullptr);
  m_module.sent.clear();

  EXPECT_FALSE(m_track.EraseTimeline(7));
  EXPECT_FALSE(m_track.EraseTimeline(257));
  EXPECT_NE(m_track.FindTimeline(7), nullptr);
  EXPECT_TRUE(m_track.EraseTimeline(1025));
  EXPECT_EQ(m_track.FindTimeline(1025), nullptr);
  EXPECT_EQ(m_track.GetSpecialTimeline(1), nullptr);
  EXPECT_FALSE(m_track.EraseTimeline(1025));

  EXPECT_TRUE(m_track.EraseSection(nSection));
  EXPECT_EQ(m_track.FindSection(nSection), nullptr);
  EXPECT_FALSE(m_track.EraseSection(nSection));
  // Once no section names them, the timelines go too; the special slot empties with its line.
  EXPECT_TRUE(m_track.EraseTimeline(7));
  EXPECT_TRUE(m_track.EraseTimeline(257));
  EXPECT_EQ(m_track.GetSpecialTimeline(0), nullptr);
  EXPECT_EQ(m_track.GetTimelines().GetCount(), 0);
  EXPECT_TRUE(m_module.sent.empty());
}

TEST_F(DMTrackTest, SectionsTakeTheNextFreeIdAndAreRefusedWhenNoneIsLeft) {
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(9, 0, 255, 255)));
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(9, 0, 255, 255)));
  EXPECT_NE(m_track.GetSections().Lookup(1), nullptr);
  // Stored under a higher id (a file), the next one follows it.
  auto pLoaded = std::make_unique<CDMSection>();
  pLoaded->SetId(1);
  m_track.InsertSection(std::move(pLoaded));
  EXPECT_EQ(m_track.GetNextSectionId(), 2);
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(9, 0, 255, 255)));
  EXPECT_NE(m_track.GetSections().Lookup(2), nullptr);
  EXPECT_EQ(m_track.GetNextSectionId(), 3);

  m_track.ClearSections();
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0, 255, 255))) << i;
  EXPECT_EQ(m_track.GetSections().Lookup(255), nullptr);
  m_module.Clear();
  EXPECT_FALSE(Send(MSG_SECTION_ADDED, SectionForm(0, 0, 255, 255)));
  EXPECT_TRUE(m_module.sent.empty());
  // A removal frees an id for the next one.
  ASSERT_TRUE(Send(MSG_SECTION_REMOVED, CBytes().U8(17).Get()));
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0, 255, 255)));
  EXPECT_NE(m_track.GetSections().Lookup(17), nullptr);
}

TEST_F(DMTrackTest, SectionOrderIsOneTotalOrderWhateverTheInputOrder) {
  // Timelines with orders 0..3 (ids 100..103), and ids that are not held.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(100 + i, 0, static_cast<uint8_t>(i))));
  std::mt19937 random(26);
  const uint32_t kTimelineIds[] = {100, 101, 102, 103, 7, 8};
  for (int nRound = 0; nRound < 2000; ++nRound) {
    struct SSection {
      uint8_t nId, nFlags;
      uint32_t nEntry, nExit;
    };
    std::vector<SSection> sections;
    const int nCount = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < nCount; ++i)
      sections.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(random() % 2 ? 0x04 : 0),
                          kTimelineIds[random() % 6], kTimelineIds[random() % 6]});
    std::map<int, int> first;
    for (int nShuffle = 0; nShuffle < 3; ++nShuffle) {
      std::shuffle(sections.begin(), sections.end(), random);
      m_track.ClearSections();
      for (const SSection& s : sections) {
        auto p = std::make_unique<CDMSection>();
        p->SetId(s.nId);
        p->SetFlags(s.nFlags);
        p->SetTimelines(s.nEntry, s.nExit);
        p->SetOrder(static_cast<uint8_t>(random()));
        m_track.InsertSection(std::move(p));
      }
      m_track.RenumberSections(false);
      if (nShuffle == 0) {
        first = SectionOrders();
      } else {
        ASSERT_EQ(SectionOrders(), first) << "round " << nRound;
      }
    }
    // Numbering again what is numbered announces nothing.
    m_module.Clear();
    m_track.RenumberSections(true);
    ASSERT_TRUE(m_module.sent.empty());
  }
}

TEST_F(DMTrackTest, SectionsSortFlaggedFirstThenMissingTimelinesThenByTimelineOrder) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(100 + i, 0, static_cast<uint8_t>(i))));
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0, 102, 100)));     // id 0: entry order 2
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0, 100, 102)));     // id 1: entry 0, exit 2
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0, 100, 101)));     // id 2: entry 0, exit 1
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0, 9, 101)));       // id 3: no entry
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0x04, 102, 102)));  // id 4: flagged
  ASSERT_TRUE(Send(MSG_SECTION_ADDED, SectionForm(0, 0, 100, 9)));       // id 5: entry 0, no exit
  EXPECT_EQ(SectionOrders(), (std::map<int, int>{{4, 0}, {3, 1}, {5, 2}, {2, 3}, {1, 4}, {0, 5}}));
  // Each section whose order changed was announced as 39 with the track id.
  m_module.Clear();
  ASSERT_TRUE(Send(MSG_SECTION_REMOVED, CBytes().U8(4).Get()));
  EXPECT_EQ(m_module.SentIds(),
            (std::vector<uint16_t>{MSG_SECTION_REMOVED, MSG_SECTION_MODIFIED, MSG_SECTION_MODIFIED,
                                   MSG_SECTION_MODIFIED, MSG_SECTION_MODIFIED, MSG_SECTION_MODIFIED}));
  EXPECT_EQ(m_module.sent[0].payload, CBytes().U32(kTrackId).U8(4).Get());
}

TEST_F(DMTrackTest, UnknownIdsAndCutRequestsChangeNothing) {
  ASSERT_TRUE(Send(MSG_TIMELINE_ADDED, TimelineForm(1, 0, 0)));
  m_module.Clear();
  EXPECT_FALSE(Send(MSG_TIMELINE_MODIFIED, TimelineForm(2, 0, 0)));
  EXPECT_FALSE(Send(MSG_TIMELINE_REMOVED, CBytes().U32(2).Get()));
  EXPECT_FALSE(Send(MSG_SECTION_MODIFIED, SectionForm(4, 0, 1, 1)));
  EXPECT_FALSE(Send(MSG_SECTION_REMOVED, CBytes().U8(4).Get()));
  std::vector<uint8_t> cut = TimelineForm(1, 0, 0, "renamed");
  cut.resize(cut.size() - 1);
  EXPECT_FALSE(Send(MSG_TIMELINE_MODIFIED, cut));
  EXPECT_EQ(m_track.FindTimeline(1)->GetName(), "T");
  EXPECT_TRUE(m_module.sent.empty());
}

// --- the record ---------------------------------------------------------------------------------

// A record written by hand in the layout of a version word.
std::vector<uint8_t> Record(uint32_t nVersion, const std::string& strUnits) {
  CBytes b;
  b.U32(3).U32(0).U8(0x01).Str("Velodrome").Str("Roubaix").F64(250.0).F64(0.0).U32(200).U32(4000);
  b.U16(0).U16(0).U8(3).Str(strUnits).Str("second").Str("first").U32(0);
  b.U32(1).Str("surface");
  b.U32(1).I32(257).U8(0x0A).Str("S/F").Str("SF").U8(0).F64(0).F64(1.5).F64(2.5);
  b.U32(1).U8(4).U8(0).Str("Lap").Str("L").F64(250.0);
  if (nVersion <= 0x0301FFFF)
    b.U8(1).U8(2);
  else
    b.I32(257).I32(257);
  b.U8(0);
  if (nVersion > 0x0302028A) b.I64(5000000);
  return b.Get();
}

TEST(DMTrackRecord, EachLayoutReadsAndIsWrittenInTheCurrentOne) {
  struct SCase {
    uint32_t nVersion;
    uint32_t nSeparation, nTimeout;
    uint32_t nEntry, nExit;
    int64_t nStopTimeout;
  };
  const SCase cases[] = {
      {0x02FF0000, 20, 400, 1, 2, 0x7FFFFFFFFFFFFFFFll},
      {0x0301FFFF, 200, 4000, 1, 2, 0x7FFFFFFFFFFFFFFFll},
      {0x0302028A, 200, 4000, 257, 257, 0x7FFFFFFFFFFFFFFFll},
      {0x04030000, 200, 4000, 257, 257, 5000000},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nVersion);
    CDMTrack track(nullptr);
    auto pBuffer = CBytes().Append(Record(c.nVersion, "Miles")).Buffer();
    ASSERT_TRUE(track.ReadRecord(*pBuffer, c.nVersion, nullptr));
    EXPECT_EQ(pBuffer->GetRemaining(), 0u);
    EXPECT_EQ(track.GetId(), 3);
    EXPECT_EQ(track.GetFlags(), 0x01 | CBaseTrack::kFlagMiles);
    EXPECT_EQ(track.GetPhotocellSeparation(), c.nSeparation);
    EXPECT_EQ(track.GetPhotocellTimeout(), c.nTimeout);
    EXPECT_EQ(track.GetFirstFurtherText(), "first");
    EXPECT_EQ(track.GetAdditional(0), "surface");
    // 0x08 counts as grouped (0x04) once read.
    EXPECT_EQ(track.FindTimeline(257)->GetFlags(), 0x0A | 0x04);
    EXPECT_EQ(track.GetSpecialTimeline(1), track.FindTimeline(257));
    const CBaseSection* pSection = track.GetSections().Lookup(4);
    ASSERT_NE(pSection, nullptr);
    EXPECT_EQ(pSection->GetEntryTimelineId(), c.nEntry);
    EXPECT_EQ(pSection->GetExitTimelineId(), c.nExit);
    EXPECT_EQ(pSection->GetStopTimeout(), c.nStopTimeout);
    EXPECT_EQ(track.GetNextSectionId(), 5);

    // Written, it reads back the same in the current layout.
    CZBBuffer written;
    track.WriteRecord(written);
    written.Rewind();
    CDMTrack again(nullptr);
    ASSERT_TRUE(again.ReadRecord(written, 0x04030000, nullptr));
    CZBBuffer rewritten;
    again.WriteRecord(rewritten);
    EXPECT_EQ(Bytes(rewritten), Bytes(written));
  }
  // Any other units text keeps the flag as stored.
  CDMTrack kilometres(nullptr);
  auto pBuffer = CBytes().Append(Record(0x04030000, "Kilometers")).Buffer();
  ASSERT_TRUE(kilometres.ReadRecord(*pBuffer, 0x04030000, nullptr));
  EXPECT_EQ(kilometres.GetFlags(), 0x01);
}

TEST(DMTrackRecord, ACutRecordFailsTheStream) {
  const std::vector<uint8_t> whole = Record(0x04030000, "");
  for (size_t n = 0; n < whole.size(); ++n) {
    CDMTrack track(nullptr);
    auto pBuffer = CBytes().Append(std::vector<uint8_t>(whole.begin(), whole.begin() + n)).Buffer();
    EXPECT_FALSE(track.ReadRecord(*pBuffer, 0x04030000, nullptr)) << n;
  }
}

}  // namespace
