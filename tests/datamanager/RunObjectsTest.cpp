// The Data Manager's run on the test's thread: its ranges (67-69, start and stop), its
// followers of passings and containers, the passings it reads back through its ranges, its
// containers' blob, its record in the run file, assignment and the event and track it finds.
#include <filesystem>

#include "RunTestSupport.h"
#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMTrack.h"
#include "foundation/TimeText.h"

namespace {

using namespace runtest;
namespace fs = std::filesystem;

const CModuleAddress kOther = datatest::ClientAddress(0x22);

class RunObjectsTest : public RunTest {
 protected:
  // The range messages sent, as "id:index:first:last" (67 has no index, 69 no range).
  std::vector<std::string> RangeMessages() {
    std::vector<std::string> out;
    for (const SSeen& s : m_pModule->m_sent) {
      if (s.nId < MSG_RANGE_ADDED || s.nId > MSG_RANGE_REMOVED || s.to != kClient) continue;
      const std::vector<uint32_t> w = datatest::Words(s.payload);
      std::string strLine = std::to_string(s.nId);
      for (size_t i = 1; i < w.size() && i < (s.nId == MSG_RANGE_ADDED ? 3u : 4u); ++i) strLine += ":" + std::to_string(static_cast<int32_t>(w[i]));
      out.push_back(strLine);
      EXPECT_EQ(w.at(0), static_cast<uint32_t>(kRunId));
      EXPECT_EQ(s.nInnerId, 0);
    }
    m_pModule->m_sent.clear();
    return out;
  }
  // An announcement (70) to the run's containers.
  void AddAnnouncement(const std::string& strText) {
    ToRun(MSG_ANNOUNCEMENT_ADDED, [&](CMessage& m) {
      CBaseAnnouncement a;
      a.SetText(strText);
      a.SetTimestamp(5);
      a.Serialize(m, false);
    });
  }
  // The texts of the announcements in a 73 reply.
  static std::vector<std::string> AnnouncementsIn(const CMessage& reply) {
    CZBBuffer b;
    b.WriteBytes(reply.GetData(), reply.GetLength());
    b.Rewind();
    b.GetUInt();
    const uint32_t nCompetitors = b.GetUInt();
    for (uint32_t i = 0; i < nCompetitors; ++i) {
      CDMCompetitor c(b.GetInt());
      c.Serialize(b, true);
    }
    std::vector<std::string> texts;
    const uint32_t nAnnouncements = b.GetUInt();
    for (uint32_t i = 0; i < nAnnouncements && !b.IsFailed(); ++i) {
      CBaseAnnouncement a;
      a.SetId(b.GetInt());
      a.Serialize(b, true);
      texts.push_back(a.GetText());
    }
    return texts;
  }
};

TEST_F(RunObjectsTest, RangeRequestsTakeTheServerTimeForNewRangesAndIgnoreIndexesOutsideTheList) {
  Start();
  CDMRun& run = MakeRun();
  const int64_t nBefore = GetNowSeconds();
  ToRun(MSG_RANGE_ADDED, [](CMessage& m) { m.WriteInt(10).WriteInt(20).WriteInt(12345); });
  const int64_t nAfter = GetNowSeconds();
  ASSERT_EQ(RangesOf(run).size(), 1u);
  EXPECT_GE(RangesOf(run)[0].nTime, nBefore);
  EXPECT_LE(RangesOf(run)[0].nTime, nAfter);
  ASSERT_EQ(Sent(MSG_RANGE_ADDED).size(), 1u);
  EXPECT_EQ(datatest::Words(Sent(MSG_RANGE_ADDED)[0].payload).at(3), static_cast<uint32_t>(RangesOf(run)[0].nTime));
  EXPECT_EQ(RangeMessages(), std::vector<std::string>{"67:10:20"});

  // 68 keeps the time sent; indexes outside the list and cut requests change nothing.
  ToRun(MSG_RANGE_MODIFIED, [](CMessage& m) { m.WriteUInt(0).WriteInt(11).WriteInt(21).WriteInt(12345); });
  EXPECT_EQ(RangesOf(run), (std::vector<SRange>{{11, 21, 12345}}));
  ToRun(MSG_RANGE_MODIFIED, [](CMessage& m) { m.WriteUInt(1).WriteInt(1).WriteInt(2).WriteInt(3); });
  ToRun(MSG_RANGE_MODIFIED, [](CMessage& m) { m.WriteUInt(0xFFFFFFFF).WriteInt(1).WriteInt(2).WriteInt(3); });
  ToRun(MSG_RANGE_REMOVED, [](CMessage& m) { m.WriteUInt(5); });
  ToRun(MSG_RANGE_MODIFIED, [](CMessage& m) { m.WriteUInt(0).WriteInt(1); });
  ToRun(MSG_RANGE_ADDED, [](CMessage& m) { m.WriteInt(1); });
  EXPECT_EQ(RangeMessages(), std::vector<std::string>{"68:0:11:21"});
  EXPECT_EQ(RangesOf(run), (std::vector<SRange>{{11, 21, 12345}}));
  EXPECT_EQ(m_pModule->CountLog("datarequest"), 2u);
  ToRun(MSG_RANGE_REMOVED, [](CMessage& m) { m.WriteUInt(0); });
  EXPECT_EQ(RangeMessages(), std::vector<std::string>{"69:0"});
  EXPECT_TRUE(RangesOf(run).empty());
}

TEST_F(RunObjectsTest, StartsAndStopsOpenCloseAndReuseRanges) {
  Start();
  CDMRun& run = MakeRun();
  // Started with 120 records in the file, stopped with 150.
  run.OpenRange(120);
  run.CloseRange(149);
  EXPECT_EQ(RangeMessages(), (std::vector<std::string>{"67:120:-1", "68:0:120:149"}));
  // A second start appends; a stop closes only an open range.
  run.OpenRange(160);
  run.CloseRange(169);
  run.CloseRange(179);
  EXPECT_EQ(RangeMessages(), (std::vector<std::string>{"67:160:-1", "68:1:160:169"}));
  // A last range whose first index was cleared is reused by the next start.
  ToRun(MSG_RANGE_MODIFIED, [](CMessage& m) { m.WriteUInt(1).WriteInt(-1).WriteInt(-1).WriteInt(0); });
  m_pModule->m_sent.clear();
  run.OpenRange(200);
  EXPECT_EQ(RangeMessages(), std::vector<std::string>{"68:1:200:-1"});
  run.CloseRange(219);
  // A stop on a file without records removes the open range: closed at -1 it would stay open
  // and take in the passings of every later run.
  run.OpenRange(0);
  run.CloseRange(0xFFFFFFFF);
  EXPECT_EQ(RangeMessages(), (std::vector<std::string>{"68:1:200:219", "67:0:-1", "69:2"}));
  // So does a stop before the range took a record of its own (those since its start went to
  // another run or to none): it would end before it starts.
  run.OpenRange(300);
  run.CloseRange(299);
  EXPECT_EQ(RangeMessages(), (std::vector<std::string>{"67:300:-1", "69:2"}));
  EXPECT_EQ(RangesOf(run).size(), 2u);
  run.ClearRanges(true);
  EXPECT_EQ(RangeMessages(), (std::vector<std::string>{"69:1", "69:0"}));
  EXPECT_EQ(run.GetRangeCount(), 0);
}

// Prime passings need no timeline, so a run without a track takes them all.
TEST_F(RunObjectsTest, PassingsReadBackAreOnlyThoseTheRangesContain) {
  struct SCase {
    const char* pszWhat;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<int32_t> ids;
  };
  const std::vector<SCase> cases = {
      {"a closed range", {{5, 9}}, {5, 6, 7, 8, 9}},
      {"an open range reads to the last record", {{27, -1}}, {27, 28, 29}},
      {"a last index past the file", {{28, 1000}}, {28, 29}},
      {"a first index of -1 reads nothing (not the last record)", {{-1, -1}, {-1, 3}}, {}},
      {"a range past the file reads nothing", {{40, -1}, {30, 30}}, {}},
      {"an empty range reads nothing", {{20, 15}}, {}},
      {"ranges in list order, a record held twice once", {{25, 26}, {2, 3}, {26, 27}}, {2, 3, 25, 26, 27}},
  };
  Prepare("Passings.data", FileOf(30, [](uint32_t, CDMPassing& p) { p.SetBits(0x10); }));
  Start();
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    MakeRun();
    for (const auto& r : c.ranges) AddRange(r.first, r.second);
    const SPassingPayload reply = FollowPassings();
    ASSERT_TRUE(reply.bWhole);
    EXPECT_EQ(reply.nHead, kRunId);
    EXPECT_EQ(Ids(reply), c.ids);
    for (const auto& p : reply.passings) EXPECT_EQ(StoredFields(*p), StoredFieldsWithId(*MakePassing(p->GetId(), 0x10), p->GetId()));
    EXPECT_TRUE(Run().ArePassingsLoaded());
  }
}

TEST_F(RunObjectsTest, AnEmptyFileGivesARunNoPassings) {
  Start();
  MakeRun().OpenRange(0);
  const SPassingPayload reply = FollowPassings();
  ASSERT_TRUE(reply.bWhole);
  EXPECT_EQ(reply.nCount, 0u);
}

TEST_F(RunObjectsTest, TwoFollowersShareTheLoadedPassingsAndTheLastOneFreesThem) {
  Prepare("Passings.data", FileOf(4, [](uint32_t, CDMPassing& p) { p.SetBits(0x10); }));
  CPassingDataManager& dm = Start();
  dm.Hello(kOther);
  CDMRun& run = MakeRun();
  run.OpenRange(0);
  dm.m_pCurrentRun = &run;
  EXPECT_EQ(FollowPassings().nCount, 4u);
  EXPECT_TRUE(run.HasContainers()) << "the Data Manager follows the containers with the passings";
  EXPECT_EQ(run.GetContainerClientCount(), 1u);
  AddOne(4, 0x10);
  // The second follower gets the map as it stands, the new passing included, without a read.
  fs::resize_file(FilePath(), 4);
  EXPECT_EQ(Ids(FollowPassings(&kOther)), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  // A change of the containers meanwhile is saved when the last follower leaves.
  AddAnnouncement("Pit lane closed");
  ToRun(MSG_RUN_PASSINGS_RELEASE);
  EXPECT_EQ(run.GetHeldCount(), 5u);
  EXPECT_TRUE(run.HasContainers());
  ToRun(MSG_RUN_PASSINGS_RELEASE, nullptr, &kOther);
  EXPECT_TRUE(run.GetHeld().empty());
  EXPECT_FALSE(run.ArePassingsLoaded());
  EXPECT_FALSE(run.HasContainers());
  EXPECT_FALSE(run.IsContainersChanged());
  std::unique_ptr<CMessage> pReply = ToRun(MSG_RUN_SUBSCRIBE);
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(AnnouncementsIn(*pReply), std::vector<std::string>{"Pit lane closed"});
  ToRun(MSG_RUN_RELEASE);
  // Nobody follows the passings: a new one is stored but not taken, and announced with none.
  m_pModule->m_sent.clear();
  AddOne(5, 0x10);
  ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), 2u);
  EXPECT_EQ(DecodePassings(Sent(MSG_PASSINGS_ADDED).at(0).payload).nCount, 0u);
}

TEST_F(RunObjectsTest, ContainersLiveWhileFollowedAndChangesWithoutThemAreDroppedButMarked) {
  Start();
  m_pModule->Hello(kOther);
  CDMRun& run = MakeRun();
  // 70 while nobody follows: dropped, yet the containers count as changed.
  AddAnnouncement("lost");
  EXPECT_FALSE(run.HasContainers());
  EXPECT_TRUE(run.IsContainersChanged());
  std::unique_ptr<CMessage> pReply = ToRun(MSG_RUN_SUBSCRIBE, nullptr, &kOther);
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(pReply->m_nId, MSG_RUN_SUBSCRIBE);
  EXPECT_EQ(datatest::Words(Payload(*pReply)), (std::vector<uint32_t>{static_cast<uint32_t>(kRunId), 0, 0, 0}));
  ToRun(MSG_RUN_SUBSCRIBE);
  ToRun(MSG_RUN_SUBSCRIBE);
  EXPECT_EQ(run.GetContainerClientCount(), 2u);
  AddAnnouncement("Yellow flag");
  m_pModule->m_sent.clear();
  AddRunCompetitor({5005});
  EXPECT_EQ(Sent(MSG_COMPETITOR_ADDED).size(), 2u) << "to both clients";
  ToRun(MSG_RUN_RELEASE);
  EXPECT_TRUE(run.HasContainers());
  // A client whose module went away leaves; the last one saves and frees the containers.
  run.RemoveClient(kOther);
  EXPECT_FALSE(run.HasContainers());
  EXPECT_EQ(run.GetContainerClientCount(), 0u);
  pReply = ToRun(MSG_RUN_SUBSCRIBE);
  EXPECT_EQ(AnnouncementsIn(*pReply), std::vector<std::string>{"Yellow flag"});
  ASSERT_NE(run.GetCompetitors(), nullptr);
  EXPECT_NE(run.GetCompetitors()->FindByTransponder(5005), nullptr);
  // Another run's blob is its own.
  CDMRun other(*m_pModule);
  other.SetId(kRunId + 1);
  other.AddContainerClient(kClient);
  EXPECT_EQ(other.GetCompetitors()->GetCount(), 0);
  // Deleted, the blob loads nothing.
  ToRun(MSG_RUN_RELEASE);
  run.DeleteBlob();
  pReply = ToRun(MSG_RUN_SUBSCRIBE);
  EXPECT_TRUE(AnnouncementsIn(*pReply).empty());
}

TEST_F(RunObjectsTest, ContainersWhoseSaveFailedStayUntilASaveSucceeds) {
  Start();
  CDMRun& run = MakeRun();
  ToRun(MSG_RUN_SUBSCRIBE);
  AddAnnouncement("Kept");
  m_pModule->CloseStore();
  ToRun(MSG_RUN_RELEASE);
  EXPECT_TRUE(run.HasContainers()) << "freed, the change would be lost";
  EXPECT_TRUE(run.IsContainersChanged());
  m_pModule->OpenStore();
  // The run list's save: a release whose save failed goes once the store has the containers.
  run.ReleaseIfIdle();
  EXPECT_TRUE(run.HasContainers());
  EXPECT_TRUE(run.SaveBlob(true));
  run.ReleaseIfIdle();
  EXPECT_FALSE(run.HasContainers());
  EXPECT_EQ(AnnouncementsIn(*ToRun(MSG_RUN_SUBSCRIBE)), std::vector<std::string>{"Kept"});
}

TEST_F(RunObjectsTest, ABlobOfANewerVersionLeavesTheContainersEmptyAndIsNeverWrittenOver) {
  Start();
  CZBBuffer newer;
  newer.WriteUInt(0x04040000).WriteUInt(0).WriteUInt(0).WriteUInt(0);
  ASSERT_TRUE(m_pModule->SaveBlob("run40000007", newer));
  CDMRun& run = MakeRun();
  std::unique_ptr<CMessage> pReply = ToRun(MSG_RUN_SUBSCRIBE);
  EXPECT_EQ(datatest::Words(Payload(*pReply)), (std::vector<uint32_t>{static_cast<uint32_t>(kRunId), 0, 0, 0}));
  AddAnnouncement("new");
  ToRun(MSG_RUN_RELEASE);
  EXPECT_FALSE(run.HasContainers());
  CZBBuffer kept;
  ASSERT_EQ(m_pModule->LoadBlob("run40000007.unread", kept), EBlobRead::kFound);
  EXPECT_EQ(datatest::Bytes(kept).size() >= 16 ? datatest::Words(datatest::Bytes(kept)).at(0) : 0u, 0x04040000u);
}

TEST_F(RunObjectsTest, RecordRoundTripsAndReadsTheOlderShortRanges) {
  Start();
  CDMRun& run = MakeRun();
  run.SetId(3);
  run.SetEventId(0x12);
  run.SetName("Final");
  run.SetType(CBaseRun::kTypeRace);
  run.SetQualification(CBaseRun::kQualifyMaxPosition, 12.5);
  run.SetAdditional(1, "b");
  run.GetParameters().Set("laps", "20");
  run.OpenRange(100);
  run.CloseRange(149);
  run.OpenRange(150);
  CZBBuffer buffer;
  run.WriteRecord(buffer);

  for (uint32_t nVersion : {0x04030000u, 0x02000000u, 0x01FFFFFFu, 0x01000000u}) {
    SCOPED_TRACE(nVersion);
    CZBBuffer stored;
    if (nVersion >= CDMRange::kLongRecordFrom) {
      stored.WriteBytes(buffer.GetData(), buffer.GetLength());
    } else {
      // The same record with 12-byte ranges.
      const uint32_t nRangesAt = buffer.GetLength() - 4 - 2 * 20;
      stored.WriteBytes(buffer.GetData(), nRangesAt + 4);
      for (int i = 0; i < 2; ++i) stored.WriteBytes(buffer.GetData() + nRangesAt + 4 + 20 * i, 12);
    }
    stored.WriteUInt(0xABCDEF01);  // the next record
    stored.Rewind();
    CDMRun read(*m_pModule);
    ASSERT_TRUE(read.ReadRecord(stored, nVersion, nullptr));
    EXPECT_EQ(stored.GetUInt(), 0xABCDEF01u) << "read exactly its own bytes";
    EXPECT_EQ(read.GetId(), 0x40000003);
    EXPECT_EQ(read.GetEventId(), static_cast<int32_t>(0x80000012));
    EXPECT_EQ(read.GetName(), "Final");
    EXPECT_EQ(read.GetType(), CBaseRun::kTypeRace);
    EXPECT_EQ(read.GetQualificationValue(), 12.5);
    EXPECT_EQ(read.GetAdditional(1), "b");
    EXPECT_EQ(read.GetParameter("laps"), "20");
    EXPECT_TRUE(read.GetFlags() & CBaseRun::kFlagAlways);
    EXPECT_EQ(RangesOf(read), (std::vector<SRange>{{100, 149, RangesOf(run)[0].nTime}, {150, -1, RangesOf(run)[1].nTime}}));
  }
  // Event -1 stays -1; the values follow the run fields given.
  run.SetEventId(-1);
  CZBBuffer none;
  run.WriteRecord(none);
  none.Rewind();
  CDMRun read(*m_pModule);
  ASSERT_TRUE(read.ReadRecord(none, 0x04030000, m_pModule->GetFieldList(CDMFieldList::kRunFields)));
  EXPECT_EQ(read.GetEventId(), -1);
  EXPECT_EQ(read.GetAdditionalCount(), static_cast<int>(m_pModule->GetFieldList(CDMFieldList::kRunFields)->GetCount()));
  // A cut record, or one whose range count its bytes cannot hold, leaves the run untouched.
  CZBBuffer bare;
  CDMRun(*m_pModule).WriteRecord(bare);
  CZBBuffer huge;
  huge.WriteBytes(bare.GetData(), bare.GetLength() - 4);
  huge.WriteUInt(0x10000000);
  huge.WriteBytes(none.GetData(), none.GetLength());
  for (const auto& [pSource, nCut] : std::vector<std::pair<const CZBBuffer*, uint32_t>>{
           {&none, 0}, {&none, 10}, {&none, none.GetLength() - 1}, {&huge, huge.GetLength()}}) {
    CZBBuffer cut;
    cut.WriteBytes(pSource->GetData(), nCut);
    cut.Rewind();
    CDMRun untouched(*m_pModule);
    untouched.SetName("untouched");
    EXPECT_FALSE(untouched.ReadRecord(cut, 0x04030000, nullptr));
    EXPECT_TRUE(cut.IsFailed());
    EXPECT_EQ(untouched.GetName(), "untouched");
    EXPECT_EQ(untouched.GetRangeCount(), 0);
  }
}

TEST_F(RunObjectsTest, AssignmentCopiesTheSettingsAndReplacesTheRanges) {
  Start();
  CDMRun& run = MakeRun();
  run.OpenRange(5);
  CDMRun other(*m_pModule);
  other.SetId(0x40000009);
  other.SetName("Heat 2");
  other.SetEventId(static_cast<int32_t>(0x80000004));
  other.SetFlags(CBaseRun::kFlagAlways | CBaseRun::kFlagNoCopyFromGroup);
  other.SetAdditional(0, "Sunny");
  other.OpenRange(7);
  other.CloseRange(9);
  run = other;
  run = other;
  EXPECT_EQ(run.GetId(), 0x40000009);
  EXPECT_EQ(run.GetName(), "Heat 2");
  EXPECT_EQ(run.GetEventId(), static_cast<int32_t>(0x80000004));
  EXPECT_EQ(run.GetFlags(), CBaseRun::kFlagAlways | CBaseRun::kFlagNoCopyFromGroup);
  EXPECT_EQ(run.GetAdditional(0), "Sunny");
  EXPECT_EQ(RangesOf(run), (std::vector<SRange>{{7, 9, RangesOf(other)[0].nTime}}));
}

TEST_F(RunObjectsTest, TheTrackIsTheParentEventsAndIsFoundAfreshEachTime) {
  Start();
  const uint32_t nTrackA = AddTrack();
  const uint32_t nTrackB = AddTrack();
  const uint32_t nSeason = AddEvent("Season", -1, static_cast<int32_t>(nTrackA), false);
  const uint32_t nRound = AddEvent("Round", static_cast<int32_t>(nSeason), static_cast<int32_t>(nTrackB), false);
  const uint32_t nOther = AddEvent("Other", -1, static_cast<int32_t>(nTrackB), false);
  const uint32_t nLost = AddEvent("Lost", static_cast<int32_t>(0x80000FFF), static_cast<int32_t>(nTrackB), false);
  struct SCase {
    uint32_t nEvent;
    const CBaseTrack* pTrack;
  };
  const CBaseTrack* pA = m_pModule->FindTrack(nTrackA);
  const CBaseTrack* pB = m_pModule->FindTrack(nTrackB);
  ASSERT_NE(pA, nullptr);
  CDMRun& run = MakeRun();
  for (const SCase& c : std::vector<SCase>{{nRound, pA}, {nOther, pB}, {nSeason, pA}, {nLost, pB}, {0x80000FFE, nullptr}}) {
    SCOPED_TRACE(c.nEvent);
    run.SetEventId(static_cast<int32_t>(c.nEvent));
    run.ResolveEventAndTrack();
    EXPECT_EQ(run.GetTrack(), c.pTrack);
    EXPECT_EQ(run.GetEvent(), c.pTrack ? m_pModule->FindEvent(c.nEvent) : nullptr);
  }
}

}  // namespace
