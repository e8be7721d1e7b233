// The run's passing intake on the test's thread: which passings a run takes by kind and track,
// the timeline, competitor and driver it gives them, automatic competitors from the event
// chain with their categories, relinking after competitor changes, and a client's rewrite.
#include "RunTestSupport.h"
#include "datamanager/DMEvent.h"

namespace {

using namespace runtest;

constexpr uint32_t kLine = 1;
constexpr uint32_t kFirstSpecial = 2;
constexpr uint32_t kSecondSpecial = 3;

class RunIntakeTest : public RunTest {
 protected:
  // A track with an ordinary timeline 1 and, when asked, the special timelines 2 and 3.
  uint32_t BuildTrack(bool bSpecials) {
    const uint32_t nTrack = AddTrack();
    AddTimeline(nTrack, kLine, 0x01);
    if (bSpecials) {
      AddTimeline(nTrack, kFirstSpecial, 0x03);
      AddTimeline(nTrack, kSecondSpecial, 0x07);
    }
    return nTrack;
  }
  // A followed run of a new event on a new track; the module's current run.
  CDMRun& FollowedRun(bool bTrack, bool bSpecials) {
    const int32_t nTrack = bTrack ? static_cast<int32_t>(BuildTrack(bSpecials)) : 0x7FFF;
    m_nEvent = AddEvent("Race", -1, nTrack);
    CDMRun& run = MakeRun(static_cast<int32_t>(m_nEvent));
    run.OpenRange(List().GetRecordCount());
    m_pModule->m_pCurrentRun = &run;
    FollowPassings();
    m_pModule->m_sent.clear();
    return run;
  }
  static std::unique_ptr<CDMPassing> Passing(uint32_t nTransponder, uint8_t nKind, int32_t nTimeline,
                                             uint8_t nCalculated = 0) {
    auto p = std::make_unique<CDMPassing>(static_cast<int32_t>(nTransponder));
    p->SetTransponder(static_cast<int32_t>(nTransponder));
    p->SetBits(static_cast<uint8_t>(nKind << 2));
    p->SetTimelineId(nTimeline);
    p->SetCalculatedBits(nCalculated);
    p->SetStrength(200);
    p->SetNoise(10);
    return p;
  }
  std::vector<std::string> Logged(const std::string& strStart) const {
    std::vector<std::string> out;
    for (const std::string& s : m_pModule->m_logs)
      if (s.find(strStart) != std::string::npos) out.push_back(s);
    return out;
  }
  // The competitors of the 98s sent to the client: (owner, number, category, hidden).
  std::vector<std::string> CompetitorsAdded() {
    std::vector<std::string> out;
    for (const SSeen& s : Sent(MSG_COMPETITOR_ADDED)) {
      if (s.to != kClient) continue;
      CZBBuffer b;
      b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
      b.Rewind();
      const uint32_t nOwner = b.GetUInt();
      const uint32_t nCount = b.GetUInt();
      for (uint32_t i = 0; i < nCount; ++i) {
        CDMCompetitor c(b.GetInt());
        c.Serialize(b, true);
        char sz[96];
        std::snprintf(sz, sizeof sz, "%08X:%s:%08X:%d", nOwner, c.GetNumber().c_str(),
                      static_cast<unsigned>(c.GetCategory()), c.IsHidden() ? 1 : 0);
        out.push_back(sz);
      }
    }
    return out;
  }

  uint32_t m_nEvent = 0;
};

TEST_F(RunIntakeTest, WhatARunTakesByKindAndTrack) {
  struct SCase {
    const char* pszWhat;
    bool bTrack;
    bool bSpecials;
    uint8_t nKind;
    int32_t nTimeline;
    uint8_t nCalculated;
    bool bTaken;
    int32_t nTimelineAfter;
  };
  const std::vector<SCase> cases = {
      {"no track: an ordinary passing is refused", false, false, 0, 1, 0, false, 1},
      {"no track: a special passing is refused", false, false, 1, 1, 0, false, 1},
      {"no track: a prime passing is taken", false, false, 4, 9, 0, true, 9},
      {"a known timeline", true, false, 0, 1, 0, true, 1},
      {"an unknown timeline", true, false, 0, 9, 0, false, 9},
      {"kind 5 on a known timeline", true, false, 5, 1, 0, true, 1},
      {"kind 1, unknown timeline, no special timeline", true, false, 1, 9, 0, false, 9},
      {"kind 3 without special timelines", true, false, 3, 9, 0, false, 9},
      {"a prime passing keeps its timeline without special", true, false, 4, 9, 0, true, 9},
      {"kind 1 takes the first special timeline", true, true, 1, 9, 0, true, 2},
      {"kind 6 takes the first special timeline", true, true, 6, 1, 0, true, 2},
      {"kind 3 takes the first special timeline", true, true, 3, 9, 0, true, 2},
      {"kind 3 of the second line takes the second", true, true, 3, 9, 0x08, true, 3},
      {"a prime passing takes the first special timeline", true, true, 4, 9, 0, true, 2},
      {"kind 7 on an unknown timeline", true, true, 7, 9, 0, false, 9},
  };
  Start();
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    CDMRun& run = FollowedRun(c.bTrack, c.bSpecials);
    std::unique_ptr<CDMPassing> pOffered = Passing(1234, c.nKind, c.nTimeline, c.nCalculated);
    CDMPassing& p = *pOffered;
    EXPECT_EQ(run.OfferPassing(p), c.bTaken);
    EXPECT_EQ(run.FindHeld(1234) != nullptr, c.bTaken);
    if (!c.bTaken) continue;
    EXPECT_EQ(p.GetTimelineId(), c.nTimelineAfter);
    EXPECT_EQ(run.FindHeld(1234)->GetTimelineId(), c.nTimelineAfter);
    // Special passings of nobody's transponder lose it; the others keep it.
    const bool bSpecial = c.bTrack && (c.nKind == 1 || c.nKind == 3 || c.nKind == 6);
    EXPECT_EQ(p.GetTransponder(), bSpecial ? -1 : 1234);
    EXPECT_EQ(p.GetCompetitorId(), -1);
  }
}

TEST_F(RunIntakeTest, NewPassingsCarryTheRunsTimelineCompetitorAndBitsIntoTheAnnouncementButTheFileKeepsThemAsStored) {
  Start();
  CDMRun& run = FollowedRun(true, true);
  AddRunCompetitor({1001});
  const int32_t nCompetitor = run.GetCompetitors()->FindByTransponder(1001)->GetId();
  m_pModule->m_sent.clear();
  std::vector<std::unique_ptr<CDMPassing>> passings;
  passings.push_back(MakePassing(1, 0x04));  // kind 1, transponder 1001
  passings.push_back(MakePassing(2, 0x04));  // kind 1, transponder 1002: nobody's
  passings.push_back(MakePassing(8, 0x00));  // timeline 1, transponder 1008
  passings.push_back(MakePassing(9, 0x00));  // timeline 2 (the special)
  passings.push_back(MakePassing(12, 0x00)); // timeline 5: unknown, refused
  Add(std::move(passings));
  ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), 1u);
  const SPassingPayload added = DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload);
  ASSERT_TRUE(added.bWhole);
  EXPECT_EQ(added.nHead, kRunId);
  ASSERT_EQ(Ids(added), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(added.passings[0]->GetCompetitorId(), nCompetitor);
  EXPECT_EQ(added.passings[0]->GetTimelineId(), 2);
  EXPECT_EQ(added.passings[0]->GetTransponder(), 1001);
  EXPECT_EQ(added.passings[1]->GetTransponder(), -1);
  EXPECT_EQ(added.passings[1]->GetCompetitorId(), -1);
  // Calculated bits from the timeline's flags: 0x02 special adds 0x40, 0x04 would add 0x08.
  EXPECT_EQ(added.passings[3]->GetCalculatedBits() & 0x40, 0x40);
  EXPECT_EQ(added.passings[2]->GetCalculatedBits() & 0x40, 0);
  // The prime fields travel with the passing.
  EXPECT_EQ(added.passings[2]->GetPrimeCategoryId(), MakePassing(8)->GetPrimeCategoryId());
  // The raw range reads the file: transponder and timeline as they came.
  const SPassingPayload raw = DecodePassings(Payload(*RawRange(0, 0xFFFFFFFF)));
  ASSERT_EQ(raw.nCount, 5u);
  EXPECT_EQ(raw.passings[1]->GetTransponder(), 1002);
  EXPECT_EQ(raw.passings[1]->GetTimelineId(), 2 % 7);
}

TEST_F(RunIntakeTest, APassingNobodyFollowsIsNotTakenButComesWithTheRangeLater) {
  Start();
  const uint32_t nTrack = BuildTrack(false);
  CDMRun& run = MakeRun(static_cast<int32_t>(AddEvent("Race", -1, static_cast<int32_t>(nTrack))));
  run.OpenRange(0);
  m_pModule->m_pCurrentRun = &run;
  m_pModule->m_sent.clear();
  std::vector<std::unique_ptr<CDMPassing>> passings;
  passings.push_back(MakePassing(1));
  Add(std::move(passings));
  ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), 1u);
  EXPECT_EQ(DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload).nCount, 0u);
  EXPECT_EQ(Ids(FollowPassings()), std::vector<int32_t>{0});
}

TEST_F(RunIntakeTest, TheDriverComesFromTheTransponderBitsOrTheCompetitorsLists) {
  Start();
  CDMRun& run = MakeRun();
  struct SCase {
    uint32_t nTransponder;
    std::vector<uint32_t> transponders;
    int nDrivers;
    uint8_t nExpected;
  };
  for (const SCase& c : std::vector<SCase>{
           {0x40000005u, {5, 6}, 2, 1},    // driver bits win
           {0x40000005u, {}, 0, 1},        // whatever the competitor holds
           {0x00000005u, {5}, 2, 255},     // two drivers share one transponder
           {0x00000006u, {5, 6}, 2, 1},    // the transponder's place
           {0x00000006u, {5, 6}, 3, 1},    // more drivers than transponders, but two of them
           {0x00000007u, {5, 6}, 2, 255},  // not the competitor's
           {0x00000006u, {5, 6}, 0, 255},  // no driver list
           {0x00000005u, {5}, 1, 0},       // one driver, one transponder
           {0xFFFFFFFFu, {5}, 1, 255},
       }) {
    SCOPED_TRACE(testing::Message() << std::hex << c.nTransponder << " drivers " << c.nDrivers);
    CDMCompetitor competitor;
    for (size_t i = 0; i < c.transponders.size(); ++i) competitor.SetTransponderAt(static_cast<int>(i), c.transponders[i]);
    for (int i = 0; i < c.nDrivers; ++i) competitor.SetDriver(static_cast<uint8_t>(i), "driver " + std::to_string(i));
    CDMPassing passing;
    passing.SetTransponder(static_cast<int32_t>(c.nTransponder));
    passing.SetDriver(200);
    EXPECT_TRUE(run.AssignDriver(passing, competitor));
    EXPECT_EQ(passing.GetDriver(), c.nExpected);
    EXPECT_FALSE(run.AssignDriver(passing, competitor)) << "unchanged the second time";
  }
}

TEST_F(RunIntakeTest, AutomaticCompetitorsComeOnlyFromEventsWithAParentAndOnlyForTranspondersThatMayAddOne) {
  struct SCase {
    const char* pszWhat;
    uint32_t nTransponder;
    bool bInRound;   // the run's event (whose parent is the season)
    bool bInSeason;  // the parent event, whose own parent is the series
    bool bNoCopy;    // "copyfromgroup" 0
    bool bAdded;
  };
  const std::vector<SCase> cases = {
      {"known to the run's event", 501, true, false, false, true},
      {"known to an ancestor that has a parent", 502, false, true, false, true},
      {"the nearest event wins", 503, true, true, false, true},
      {"9991 never adds one", 9991, true, false, false, false},
      {"9992 never adds one", 9992, true, false, false, false},
      {"copyfromgroup 0", 504, true, false, true, false},
      {"known to nobody", 505, false, false, false, false},
  };
  Start();
  m_pModule->SetLogLevel(100);
  const uint32_t nTrack = BuildTrack(false);
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    const uint32_t nSeries = AddEvent("Series", -1, static_cast<int32_t>(nTrack));
    const uint32_t nSeason = AddEvent("Season", static_cast<int32_t>(nSeries), static_cast<int32_t>(nTrack));
    const uint32_t nRound = AddEvent("Round", static_cast<int32_t>(nSeason), static_cast<int32_t>(nTrack));
    // Each event's competitor is in a category of its own name.
    for (const auto& [nEvent, bHolds, strName] : std::vector<std::tuple<uint32_t, bool, std::string>>{
             {nSeries, true, "series"}, {nSeason, c.bInSeason, "season"}, {nRound, c.bInRound, "round"}}) {
      if (!bHolds) continue;
      const int32_t nCategory = AddCategory(nEvent, "Elite " + strName, -1);
      AddEventCompetitor(nEvent, {c.nTransponder}, nCategory, 0, strName);
    }
    CDMRun& run = MakeRun(static_cast<int32_t>(nRound));
    if (c.bNoCopy) run.SetFlags(run.GetFlags() | CBaseRun::kFlagNoCopyFromGroup);
    run.OpenRange(List().GetRecordCount());
    FollowPassings();
    m_pModule->m_sent.clear();
    m_pModule->m_logs.clear();
    std::unique_ptr<CDMPassing> pOffered = Passing(c.nTransponder, 0, kLine);
    CDMPassing& p = *pOffered;
    ASSERT_TRUE(run.OfferPassing(p));
    if (!c.bAdded) {
      EXPECT_EQ(p.GetCompetitorId(), -1);
      EXPECT_TRUE(CompetitorsAdded().empty());
      EXPECT_EQ(run.GetCompetitors()->GetCount(), 0);
      continue;
    }
    const CDMCompetitor* pAdded = run.GetCompetitors()->Find(p.GetCompetitorId());
    ASSERT_NE(pAdded, nullptr);
    const std::string strFrom = c.bInRound ? "round" : "season";
    EXPECT_EQ(pAdded->GetNumber(), strFrom);
    EXPECT_FALSE(pAdded->IsHidden());
    const CBaseCategory* pCategory = run.GetCategories()->Find(pAdded->GetCategory());
    ASSERT_NE(pCategory, nullptr);
    EXPECT_EQ(pCategory->GetName(), "Elite " + strFrom);
    char sz[64];
    std::snprintf(sz, sizeof sz, "%08X:%s:%08X:0", static_cast<unsigned>(kRunId), strFrom.c_str(),
                  static_cast<unsigned>(pCategory->GetId()));
    EXPECT_EQ(CompetitorsAdded(), std::vector<std::string>{sz});
    ASSERT_EQ(Sent(MSG_CATEGORY_ADDED).size(), 1u);
    EXPECT_EQ(datatest::Words(Sent(MSG_CATEGORY_ADDED)[0].payload).at(0), static_cast<uint32_t>(kRunId));
    const std::vector<std::string> logs = Logged("Competitor automatically added [0x40000007]:");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("datamanager:100:"), std::string::npos);
    EXPECT_NE(logs[0].find(pAdded->ToText()), std::string::npos);
    EXPECT_TRUE(run.IsContainersChanged());
  }
}

TEST_F(RunIntakeTest, PassingsReadBackNeverAddCompetitors) {
  Prepare("Passings.data", FileOf(3, [](uint32_t, CDMPassing& p) {
            p.SetTimelineId(kLine);
            p.SetTransponder(777);
          }));
  Start();
  const uint32_t nTrack = BuildTrack(false);
  const uint32_t nSeason = AddEvent("Season", -1, static_cast<int32_t>(nTrack));
  const uint32_t nRound = AddEvent("Round", static_cast<int32_t>(nSeason), static_cast<int32_t>(nTrack));
  AddEventCompetitor(nRound, {777}, AddCategory(nRound, "Elite", -1));
  CDMRun& run = MakeRun(static_cast<int32_t>(nRound));
  run.OpenRange(0);
  const SPassingPayload reply = FollowPassings();
  ASSERT_EQ(reply.nCount, 3u);
  for (const auto& p : reply.passings) EXPECT_EQ(p->GetCompetitorId(), -1);
  EXPECT_EQ(run.GetCompetitors()->GetCount(), 0);
}

TEST_F(RunIntakeTest, TheRunCategoryIsFoundByParentThenByNameElseCopied) {
  Start();
  const uint32_t nTrack = BuildTrack(false);
  const uint32_t nSeason = AddEvent("Season", -1, static_cast<int32_t>(nTrack));
  const uint32_t nRound = AddEvent("Round", static_cast<int32_t>(nSeason), static_cast<int32_t>(nTrack));
  const int32_t nJuniors = AddCategory(nRound, "Juniors", 0x10000050);
  const int32_t nMasters = AddCategory(nRound, "Masters  40+", -1);
  const int32_t nWomen = AddCategory(nRound, "Women", -1);
  AddEventCompetitor(nRound, {601}, nJuniors);
  AddEventCompetitor(nRound, {602}, nMasters);
  AddEventCompetitor(nRound, {603}, nWomen);
  CDMRun& run = MakeRun(static_cast<int32_t>(nRound));
  run.OpenRange(List().GetRecordCount());
  FollowPassings();
  // Run categories: one with the event category's parent under another name, one named alike.
  ToRun(MSG_CATEGORY_ADDED, [](CMessage& m) {
    CBaseCategory c;
    c.SetName("U19 (renamed)");
    c.SetParentId(0x10000050);
    c.Serialize(m, false);
  });
  ToRun(MSG_CATEGORY_ADDED, [](CMessage& m) {
    CBaseCategory c;
    c.SetName("masters 40+");
    c.Serialize(m, false);
  });
  ASSERT_EQ(run.GetCategories()->GetCount(), 2);
  m_pModule->m_sent.clear();
  for (uint32_t nTransponder : {601u, 602u, 603u}) {
    std::unique_ptr<CDMPassing> pOffered = Passing(nTransponder, 0, kLine);
    CDMPassing& p = *pOffered;
    ASSERT_TRUE(run.OfferPassing(p));
  }
  const auto categoryOf = [&](uint32_t nTransponder) {
    return run.GetCategories()->Find(run.GetCompetitors()->FindByTransponder(nTransponder)->GetCategory())->GetName();
  };
  EXPECT_EQ(categoryOf(601), "U19 (renamed)") << "the same parent, whatever its name";
  EXPECT_EQ(categoryOf(602), "masters 40+") << "no parent: the name, blanks and case aside";
  EXPECT_EQ(categoryOf(603), "Women") << "a copy of the event's";
  EXPECT_EQ(run.GetCategories()->GetCount(), 3);
  ASSERT_EQ(Sent(MSG_CATEGORY_ADDED).size(), 1u) << "only the copy is announced";
  EXPECT_EQ(datatest::Words(Sent(MSG_CATEGORY_ADDED)[0].payload).at(0), static_cast<uint32_t>(kRunId));
}

TEST_F(RunIntakeTest, AnAutomaticCompetitorRelinksOnlyItsTranspondersPassingsAsTheWholeWalkWould) {
  // Passings of 801 (the event's competitor carries 801 and 802 with two drivers), 802 with
  // driver bits, and 900, nobody's.
  const std::vector<uint32_t> transponders = {900, 801, 900, 0x40000000u | 802, 801, 900};
  Prepare("Passings.data", FileOf(static_cast<uint32_t>(transponders.size()), [&](uint32_t i, CDMPassing& p) {
            p.SetTimelineId(kLine);
            p.SetTransponder(static_cast<int32_t>(transponders[i]));
          }));
  Start();
  const uint32_t nTrack = BuildTrack(false);
  const uint32_t nSeason = AddEvent("Season", -1, static_cast<int32_t>(nTrack));
  const uint32_t nRound = AddEvent("Round", static_cast<int32_t>(nSeason), static_cast<int32_t>(nTrack));
  AddEventCompetitor(nRound, {801, 802}, AddCategory(nRound, "Elite", -1), 2);
  CDMRun& run = MakeRun(static_cast<int32_t>(nRound));
  run.OpenRange(0);
  m_pModule->m_pCurrentRun = &run;
  ASSERT_EQ(FollowPassings().nCount, transponders.size());
  m_pModule->m_sent.clear();
  // A new passing of 802 makes the competitor; the older passings of both its numbers follow.
  CObjectVector<CBasePassing> list;
  std::unique_ptr<CDMPassing> pOffered = Passing(802, 0, kLine);
  CDMPassing& p = *pOffered;
  list.Add(&p);
  m_pModule->OnPassings(&list);
  const int32_t nCompetitor = run.GetCompetitors()->FindByTransponder(801)->GetId();
  ASSERT_EQ(Sent(MSG_PASSING_MODIFIED).size(), 1u);
  const SPassingPayload relinked = DecodePassings(Sent(MSG_PASSING_MODIFIED)[0].payload);
  EXPECT_EQ(relinked.nHead, kRunId);
  // Each listed once for its competitor and once more for its driver.
  EXPECT_EQ(Ids(relinked), (std::vector<int32_t>{1, 1, 3, 3, 4, 4}));
  for (const auto& q : relinked.passings) EXPECT_EQ(q->GetCompetitorId(), nCompetitor);
  EXPECT_EQ(run.FindHeld(1)->GetDriver(), 0);
  EXPECT_EQ(run.FindHeld(3)->GetDriver(), 1);
  EXPECT_EQ(run.FindHeld(0)->GetCompetitorId(), -1);
  // The new passing itself is announced with its competitor in 113, not in the 114.
  const SPassingPayload added = DecodePassings(Sent(MSG_PASSINGS_ADDED).at(0).payload);
  ASSERT_EQ(added.nCount, 1u);
  EXPECT_EQ(added.passings[0]->GetCompetitorId(), nCompetitor);
  EXPECT_EQ(added.passings[0]->GetDriver(), 1);
  // The same walk over every passing finds nothing left to change.
  m_pModule->m_sent.clear();
  run.RelinkPassings();
  EXPECT_TRUE(Sent(MSG_PASSING_MODIFIED).empty());
  // A client taking the competitor out unlinks its passings through the whole walk.
  ToRun(MSG_COMPETITOR_REMOVED, [&](CMessage& m) { m.WriteUInt(1).WriteInt(nCompetitor); });
  ASSERT_EQ(Sent(MSG_PASSING_MODIFIED).size(), 1u);
  EXPECT_EQ(Ids(DecodePassings(Sent(MSG_PASSING_MODIFIED)[0].payload)), (std::vector<int32_t>{1, 3, 4, 6}));
}

TEST_F(RunIntakeTest, AnAutomaticCompetitorIsKeptOverTheReleaseAndARestart) {
  uint32_t nRound = 0;
  {
    Start();
    const uint32_t nTrack = BuildTrack(false);
    const uint32_t nSeason = AddEvent("Season", -1, static_cast<int32_t>(nTrack));
    nRound = AddEvent("Round", static_cast<int32_t>(nSeason), static_cast<int32_t>(nTrack));
    AddEventCompetitor(nRound, {4321}, AddCategory(nRound, "Elite", -1), 0, "44");
    CDMRun& run = MakeRun(static_cast<int32_t>(nRound));
    run.OpenRange(0);
    m_pModule->m_pCurrentRun = &run;
    FollowPassings();
    std::unique_ptr<CDMPassing> pOffered = Passing(4321, 0, kLine);
    CDMPassing& p = *pOffered;
    CObjectVector<CBasePassing> list;
    list.Add(&p);
    m_pModule->OnPassings(&list);
    ASSERT_EQ(run.GetCompetitors()->GetCount(), 1);
    // The last follower leaves: the containers go to the store.
    ToRun(MSG_RUN_PASSINGS_RELEASE);
    EXPECT_FALSE(run.HasContainers());
    m_pModule->m_pCurrentRun = nullptr;
    m_pRun.reset();
    m_pModule->SaveAll();
    m_pModule.reset();
  }
  Start();
  CDMRun& run = MakeRun(static_cast<int32_t>(nRound));
  run.OpenRange(0);
  const SPassingPayload reply = FollowPassings();
  ASSERT_EQ(reply.nCount, 1u);
  const CDMCompetitor* pKept = run.GetCompetitors()->Find(reply.passings[0]->GetCompetitorId());
  ASSERT_NE(pKept, nullptr);
  EXPECT_EQ(pKept->GetNumber(), "44");
  EXPECT_EQ(run.GetCategories()->Find(pKept->GetCategory())->GetName(), "Elite");
}

TEST_F(RunIntakeTest, ARewrittenPassingKeepsTheRunsDriverAndCompetitorUnlessItIsSpecial) {
  Prepare("Passings.data", FileOf(2, [](uint32_t i, CDMPassing& p) {
            p.SetTimelineId(kLine);
            p.SetTransponder(i == 0 ? 0x40000000 | 300 : 301);
          }));
  Start();
  const uint32_t nTrack = BuildTrack(true);
  CDMRun& run = MakeRun(static_cast<int32_t>(AddEvent("Race", -1, static_cast<int32_t>(nTrack))));
  AddRange(0, -1);
  ToRun(MSG_RUN_SUBSCRIBE);
  AddRunCompetitor({300}, 2);
  AddRunCompetitor({301}, 0, "2");
  FollowPassings();
  m_pModule->m_runs.push_back(&run);
  const int32_t nFirst = run.GetCompetitors()->FindByTransponder(300)->GetId();
  ASSERT_EQ(run.FindHeld(0)->GetDriver(), 1);
  ASSERT_EQ(run.FindHeld(0)->GetCompetitorId(), nFirst);
  // 114: passing 0 moved to the special timeline as kind 0 with other values; passing 1 made a
  // kind-1 passing of nobody's transponder.
  CDMPassing moved;
  moved.CopyAll(*MakePassing(0));
  moved.SetTimelineId(kFirstSpecial);
  moved.SetHits(999);
  moved.SetDriver(7);
  moved.SetCompetitorId(12345);
  CDMPassing special;
  special.CopyAll(*MakePassing(1, 0x04));
  special.SetTransponder(555);
  m_pModule->Receive(kClient, MSG_PASSING_MODIFIED, PassingItems(kRunId, {{0, &moved}, {1, &special}}));
  const CDMPassing& held0 = *run.FindHeld(0);
  EXPECT_EQ(held0.GetHits(), 999);
  EXPECT_EQ(held0.GetTimelineId(), static_cast<int32_t>(kFirstSpecial));
  EXPECT_EQ(held0.GetDriver(), 1) << "the run's driver stays";
  EXPECT_EQ(held0.GetCompetitorId(), nFirst) << "an ordinary passing keeps its competitor";
  const CDMPassing& held1 = *run.FindHeld(1);
  EXPECT_EQ(held1.GetTimelineId(), static_cast<int32_t>(kFirstSpecial));
  EXPECT_EQ(held1.GetTransponder(), -1);
  EXPECT_EQ(held1.GetCompetitorId(), -1) << "a special passing takes what the run found";
  // The file keeps what the client wrote.
  const SPassingPayload raw = DecodePassings(Payload(*RawRange(0, 1)));
  ASSERT_EQ(raw.nCount, 2u);
  EXPECT_EQ(raw.passings[1]->GetTransponder(), 555);
}

}  // namespace
