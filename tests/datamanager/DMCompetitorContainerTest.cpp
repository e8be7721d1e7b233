// The Data Manager's competitor container: the requests 98 to 100 with their announcements,
// the unique-transponder rule, whole-request decoding, the stored part of the blob, and the
// transponder index against a reference over random operations.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "DMContainersTestSupport.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMFieldList.h"
#include "kernel/MessageIds.h"

namespace {

using namespace dmtest;

constexpr int32_t kRun = 0x40000007;

// A container of a run (unique transponders) or of an event without the rule, filled directly.
struct SField {
  explicit SField(bool bUnique = true) : container(kRun, &module, &fields, bUnique) {
    for (int i = 0; i < 2; ++i) fields.AddField("f", "k" + std::to_string(i), 50, 100, 0, 0);
  }
  CDMCompetitor& Hold(int32_t nId, const std::string& strRegistration, const std::vector<uint32_t>& words) {
    auto p = Rider(nId, strRegistration, words, "Rider" + std::to_string(nId));
    CDMCompetitor& c = *p;
    container.Insert(std::move(p));
    return c;
  }
  bool Send(uint16_t nId, const std::vector<uint8_t>& items, int64_t nInnerId = 0) {
    auto p = Request(nId, kRun, items, nInnerId);
    return container.OnMessage(*p);
  }
  CRecordingModule module;
  CDMFieldList fields{CDMFieldList::kCompetitorFields, &module};
  CDMCompetitorContainer container;
};

int32_t HolderOf(const CDMCompetitorContainer& c, uint32_t nNumber) {
  const CBaseCompetitor* p = c.FindByTransponder(nNumber);
  return p ? p->GetId() : -1;
}

TEST(DMCompetitorContainer, AddedCompetitorsTakeTheNextIdsAndOneAnnouncement) {
  SField f;
  for (int32_t i = 0; i <= 4; ++i) f.Hold(i, "", {});
  auto a = Rider(77, "", {});
  auto b = Rider(-3, "", {});
  b->SetStartPosition(0xFFFF);
  ASSERT_TRUE(f.Send(MSG_COMPETITOR_ADDED, CompetitorItems({a.get(), b.get()}), 0x5566));

  ASSERT_EQ(f.module.sent.size(), 1u);
  EXPECT_EQ(f.module.sent[0].nId, MSG_COMPETITOR_ADDED);
  EXPECT_EQ(f.module.sent[0].nInnerId, 0x5566);
  const SCompetitorBroadcast added = ReadCompetitorBroadcast(f.module.sent[0]);
  EXPECT_EQ(added.nOwnerId, kRun);
  EXPECT_EQ(added.ids, (std::vector<int32_t>{5, 6}));
  // Start position 0xFFFF: one more than the competitors held when it came (five and the first).
  EXPECT_EQ(added.competitors[1]->GetStartPosition(), 7);
  // Each has one value per competitor field.
  EXPECT_EQ(added.competitors[0]->GetAdditionalCount(), 2);
  EXPECT_EQ(f.module.Lines("datamanager", "Competitor added:").size(), 2u);
  EXPECT_EQ(f.container.GetNextId(), 7);
  EXPECT_NE(f.container.Find(6), nullptr);
}

// The transponder rule of a run's container, for a holder with and without a registration, and
// the event container without the rule.
TEST(DMCompetitorContainer, ATakenTransponderReplacesOrStripsItsHolder) {
  struct SCase {
    const char* pszName;
    bool bUnique;
    std::string strHolderRegistration;
    std::vector<uint16_t> announced;
    bool bHolderStays;
    std::vector<uint32_t> holderWords;
  };
  const SCase cases[] = {
      {"unique, holder without registration: replaced", true, "", {100, 98}, false, {}},
      {"unique, holder with registration: gives it up", true, "LIC-1", {99, 98}, true, {55}},
      {"no rule: both hold it", false, "", {98}, true, {1234, 55}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SField f(c.bUnique);
    f.Hold(3, c.strHolderRegistration, {1234, 55});
    auto newcomer = Rider(0, "", {0x20000000 | 1234});
    ASSERT_TRUE(f.Send(MSG_COMPETITOR_ADDED, CompetitorItems({newcomer.get()}), 9));
    EXPECT_EQ(f.module.SentIds(), c.announced);
    for (const SBroadcast& b : f.module.sent) EXPECT_EQ(b.nInnerId, 9);
    CDMCompetitor* pHolder = f.container.Find(3);
    ASSERT_EQ(pHolder != nullptr, c.bHolderStays);
    if (pHolder) {
      EXPECT_EQ(pHolder->GetTransponderWords(), c.holderWords);
    }
    if (!c.bUnique) {
      EXPECT_EQ(f.container.GetTransponderIndexSize(), 0u);
      continue;
    }
    const SCompetitorBroadcast first = ReadCompetitorBroadcast(f.module.sent[0]);
    EXPECT_EQ(first.ids, std::vector<int32_t>{3});
    if (pHolder) {
      EXPECT_EQ(first.competitors[0]->GetTransponderWords(), std::vector<uint32_t>{55});
    }
    EXPECT_EQ(HolderOf(f.container, 1234), 4);
    EXPECT_EQ(HolderOf(f.container, 55), pHolder ? 3 : -1);
  }
}

// One request can cause all three announcements: always 100, then 99, then 98, each with the
// request's inner id.
TEST(DMCompetitorContainer, AnnouncementsGoOutRemovedChangedAdded) {
  SField f;
  f.Hold(1, "", {11});
  f.Hold(2, "LIC-2", {22});
  auto newcomer = Rider(0, "", {11, 22});
  ASSERT_TRUE(f.Send(MSG_COMPETITOR_ADDED, CompetitorItems({newcomer.get()}), 0x7777));
  EXPECT_EQ(f.module.SentIds(), (std::vector<uint16_t>{100, 99, 98}));
  for (const SBroadcast& b : f.module.sent) EXPECT_EQ(b.nInnerId, 0x7777);
  EXPECT_EQ(ReadCompetitorBroadcast(f.module.sent[0]).ids, std::vector<int32_t>{1});
  EXPECT_EQ(ReadCompetitorBroadcast(f.module.sent[1]).ids, std::vector<int32_t>{2});
  EXPECT_EQ(ReadCompetitorBroadcast(f.module.sent[2]).ids, std::vector<int32_t>{3});
}

// A 99 whose first item takes the transponder of the competitor its second item names: the
// second is passed over, the taken-out competitor is announced removed and deleted, and what
// was applied is announced.
TEST(DMCompetitorContainer, AModifyThatRemovesALaterItemsCompetitorPassesItOver) {
  SField f;
  f.Hold(1, "", {11});
  f.Hold(2, "", {22});
  auto changed1 = Rider(1, "", {11, 22}, "New Name");
  auto changed2 = Rider(2, "", {22}, "Lost");
  ASSERT_TRUE(f.Send(MSG_COMPETITOR_MODIFIED, CompetitorItems({changed1.get(), changed2.get()}), 4));
  EXPECT_EQ(f.module.SentIds(), (std::vector<uint16_t>{100, 99}));
  EXPECT_EQ(ReadCompetitorBroadcast(f.module.sent[0]).ids, std::vector<int32_t>{2});
  const SCompetitorBroadcast modified = ReadCompetitorBroadcast(f.module.sent[1]);
  EXPECT_EQ(modified.ids, std::vector<int32_t>{1});
  EXPECT_EQ(modified.competitors[0]->GetLastName(), "New Name");
  EXPECT_EQ(f.container.Find(2), nullptr);
  EXPECT_EQ(HolderOf(f.container, 22), 1);
  EXPECT_EQ(f.module.Lines("datarequest").size(), 1u);
}

// A 99 naming an id not held applies the others, skips and logs that one, and announces what
// it applied; an item changed twice is listed twice.
TEST(DMCompetitorContainer, AModifyWithAnUnknownIdAppliesTheRest) {
  SField f;
  f.Hold(1, "", {11});
  auto first = Rider(1, "", {11}, "First");
  auto unknown = Rider(9, "", {}, "Nobody");
  auto again = Rider(1, "", {11}, "Again");
  ASSERT_TRUE(f.Send(MSG_COMPETITOR_MODIFIED, CompetitorItems({first.get(), unknown.get(), again.get()})));
  ASSERT_EQ(f.module.SentIds(), std::vector<uint16_t>{99});
  EXPECT_EQ(ReadCompetitorBroadcast(f.module.sent[0]).ids, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(f.container.Find(1)->GetLastName(), "Again");
  EXPECT_EQ(f.module.Lines("datarequest").size(), 1u);
  EXPECT_EQ(f.module.Lines("datamanager", "Competitor modified:").size(), 2u);
}

TEST(DMCompetitorContainer, ARemovalNamesEachIdOnceAndPassesOverOthers) {
  SField f;
  f.Hold(1, "", {11});
  f.Hold(2, "", {22});
  ASSERT_TRUE(f.Send(MSG_COMPETITOR_REMOVED, IdItems({2, 7, 2}), 3));
  ASSERT_EQ(f.module.SentIds(), std::vector<uint16_t>{100});
  EXPECT_EQ(ReadCompetitorBroadcast(f.module.sent[0]).ids, std::vector<int32_t>{2});
  EXPECT_EQ(f.container.GetCount(), 1);
  EXPECT_EQ(HolderOf(f.container, 22), -1);
  EXPECT_EQ(f.module.Lines("datamanager", "Competitor removed:").size(), 1u);

  f.module.Clear();
  ASSERT_TRUE(f.Send(MSG_COMPETITOR_REMOVED, IdItems({7})));
  EXPECT_TRUE(f.module.sent.empty());
}

// A request that does not decode whole changes nothing and announces nothing.
TEST(DMCompetitorContainer, ARequestCutAnywhereChangesNothing) {
  SField f;
  f.Hold(1, "", {11});
  f.Hold(2, "", {22});
  auto a = Rider(0, "", {11});
  auto b = Rider(0, "", {22});
  auto c = Rider(0, "", {33});
  auto m1 = Rider(1, "", {22});
  auto m2 = Rider(2, "", {44});
  const std::pair<uint16_t, std::vector<uint8_t>> requests[] = {
      {MSG_COMPETITOR_ADDED, CompetitorItems({a.get(), b.get(), c.get()})},
      {MSG_COMPETITOR_MODIFIED, CompetitorItems({m1.get(), m2.get()})},
      {MSG_COMPETITOR_REMOVED, IdItems({1, 2})},
  };
  for (const auto& [nId, items] : requests) {
    for (size_t n = 0; n < items.size(); ++n) {
      SCOPED_TRACE(std::to_string(nId) + " cut at " + std::to_string(n));
      f.module.Clear();
      const std::vector<uint8_t> cut(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(f.Send(nId, cut));
      EXPECT_TRUE(f.module.sent.empty());
      EXPECT_EQ(f.module.Lines("datarequest").size(), 1u);
      ASSERT_EQ(f.container.GetCount(), 2);
      EXPECT_EQ(f.container.Find(1)->GetTransponderWords(), std::vector<uint32_t>{11});
      EXPECT_EQ(HolderOf(f.container, 22), 2);
    }
  }
  // A count far beyond the bytes is refused before anything is read.
  f.module.Clear();
  CBytes huge;
  huge.U32(0xFFFFFFFF).Zeros(200);
  EXPECT_FALSE(f.Send(MSG_COMPETITOR_ADDED, huge.Get()));
  EXPECT_TRUE(f.module.sent.empty());
}

// The owner's own operations announce with inner id 0.
TEST(DMCompetitorContainer, OwnOperationsAnnounceWithInnerIdZero) {
  SField f;
  f.Hold(1, "", {11});
  f.container.AddCompetitor(Rider(50, "", {11}));
  EXPECT_EQ(f.module.SentIds(), (std::vector<uint16_t>{100, 98}));
  for (const SBroadcast& b : f.module.sent) EXPECT_EQ(b.nInnerId, 0);
  CDMCompetitor* pAdded = f.container.Find(2);
  ASSERT_NE(pAdded, nullptr);
  f.module.Clear();
  pAdded->SetLastName("Changed");
  f.container.ModifyCompetitor(pAdded);
  EXPECT_EQ(f.module.SentIds(), std::vector<uint16_t>{99});
}

// A stored part listing an id twice keeps the later competitor; the earlier one and its
// transponder leave (ASan sees a leak otherwise).
// The owner's own unmapping hands the competitor over; the index never names it again, and a
// number that another competitor carries too leads to that one.
TEST(DMCompetitorContainer, UnmapHandsTheCompetitorOverAndTheIndexLetsItGo) {
  for (bool bUnique : {true, false}) {
    SCOPED_TRACE(bUnique ? "unique transponders" : "without the rule");
    SField f(bUnique);
    f.Hold(1, "", {100});
    CDMCompetitor& second = f.Hold(2, "", {200, 300});
    f.Hold(3, "", {300});  // a blob may list a number twice: the higher id holds it
    f.module.Clear();
    std::unique_ptr<CDMCompetitor> pTaken = f.container.Unmap(3);
    ASSERT_NE(pTaken, nullptr);
    EXPECT_EQ(pTaken->GetLastName(), "Rider3");
    EXPECT_EQ(f.container.Find(3), nullptr);
    EXPECT_EQ(f.container.GetCount(), 2);
    EXPECT_EQ(HolderOf(f.container, 300), bUnique ? 2 : -1);
    pTaken = f.container.Unmap(2);
    EXPECT_EQ(pTaken.get(), &second);
    EXPECT_EQ(HolderOf(f.container, 200), -1);
    EXPECT_EQ(HolderOf(f.container, 300), -1);
    EXPECT_EQ(HolderOf(f.container, 100), bUnique ? 1 : -1);
    EXPECT_EQ(f.container.Unmap(2), nullptr);
    EXPECT_EQ(f.container.Unmap(9), nullptr);
    EXPECT_TRUE(f.module.sent.empty());
    // The id stays given: the next competitor added gets one above the highest held so far.
    auto p = Rider(0, "", {});
    f.container.AddCompetitor(std::move(p));
    EXPECT_NE(f.container.Find(4), nullptr);
  }
}

TEST(DMCompetitorContainer, AnIdStoredTwiceKeepsTheLaterOne) {
  SField f;
  CZBBuffer part;
  part.WriteUInt(2);
  Rider(4, "", {11})->WriteRecord(part);
  Rider(4, "", {12}, "Later")->WriteRecord(part);
  part.Rewind();
  ASSERT_TRUE(f.container.Load(part, 0x04030000));
  ASSERT_EQ(f.container.GetCount(), 1);
  EXPECT_EQ(f.container.Find(4)->GetLastName(), "Later");
  EXPECT_EQ(HolderOf(f.container, 11), -1);
  EXPECT_EQ(HolderOf(f.container, 12), 4);
  EXPECT_EQ(f.container.GetNextId(), 5);
  // Inserted one by one too.
  f.container.Insert(Rider(4, "", {13}));
  EXPECT_EQ(HolderOf(f.container, 12), -1);
  EXPECT_EQ(HolderOf(f.container, 13), 4);
}

TEST(DMCompetitorContainer, StoredPartAndReplyPartRoundTrip) {
  SField f;
  f.Hold(2, "R2", {0x40000022});
  f.Hold(1, "R1", {11});
  f.container.Find(2)->AddAdditional("x");
  CZBBuffer part;
  f.container.Save(part);

  SField g;
  part.Rewind();
  ASSERT_TRUE(g.container.Load(part, 0x04030000));
  EXPECT_EQ(part.GetRemaining(), 0u);
  // Fitted to the two fields as they are read; driver bits kept.
  EXPECT_EQ(g.container.Find(2)->GetAdditionalTexts(), (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(g.container.Find(2)->GetTransponderWords(), std::vector<uint32_t>{0x40000022});
  EXPECT_EQ(HolderOf(g.container, 0x22), 2);

  CZBBuffer reply;
  g.container.Write(reply);
  reply.Rewind();
  EXPECT_EQ(reply.GetUInt(), 2u);
  EXPECT_EQ(reply.GetInt(), 1);  // id order, binary form id first

  g.container.AddFieldValue("new");
  EXPECT_EQ(g.container.Find(1)->GetAdditionalTexts(), (std::vector<std::string>{"", "", "new"}));
  g.container.RemoveFieldValue(0);
  EXPECT_EQ(g.container.Find(2)->GetAdditionalTexts(), (std::vector<std::string>{"", "new"}));
}

// Random requests on a run's container: after each, no number is carried by two competitors,
// the index finds exactly the holder of every number, and every announcement reads back.
TEST(DMCompetitorContainer, TheIndexAlwaysNamesTheOneHolder) {
  SField f;
  std::mt19937 random(2024);
  auto randomWords = [&] {
    std::vector<uint32_t> words;
    const int n = static_cast<int>(random() % 3);
    for (int i = 0; i < n; ++i) {
      // Drawn one per statement: the order of two draws in one expression is up to the compiler.
      const uint32_t nNumber = random() % 40 + 1;
      const uint32_t nFlags = (random() % 3) << 29;
      words.push_back(nNumber | nFlags);
    }
    return words;
  };
  for (int nRound = 0; nRound < 400; ++nRound) {
    f.module.Clear();
    const int nKind = static_cast<int>(random() % 3);
    std::vector<std::unique_ptr<CDMCompetitor>> riders;
    std::vector<const CBaseCompetitor*> items;
    const int nItems = static_cast<int>(random() % 4);
    std::vector<int32_t> ids;
    for (int i = 0; i < nItems; ++i) {
      const int32_t nId = static_cast<int32_t>(random() % (f.container.GetNextId() + 2));
      const bool bLicence = random() % 3 == 0;
      riders.push_back(Rider(nId, bLicence ? "LIC" : "", randomWords()));
      items.push_back(riders.back().get());
      ids.push_back(nId);
    }
    const uint16_t kIds[] = {MSG_COMPETITOR_ADDED, MSG_COMPETITOR_MODIFIED, MSG_COMPETITOR_REMOVED};
    ASSERT_TRUE(f.Send(kIds[nKind], nKind == 2 ? IdItems(ids) : CompetitorItems(items)));
    for (const SBroadcast& b : f.module.sent) ReadCompetitorBroadcast(b);

    std::map<uint32_t, int32_t> holders;
    for (const auto& entry : f.container.GetCompetitors()) {
      for (uint32_t nWord : entry.second->GetTransponderWords()) {
        const uint32_t nNumber = nWord & CBaseCompetitor::kNumberMask;
        if (nNumber == 0) continue;
        ASSERT_TRUE(holders.count(nNumber) == 0 || holders[nNumber] == entry.second->GetId())
            << "number " << nNumber << " held twice in round " << nRound;
        holders[nNumber] = entry.second->GetId();
      }
    }
    for (uint32_t nNumber = 1; nNumber <= 41; ++nNumber) {
      const auto it = holders.find(nNumber);
      ASSERT_EQ(HolderOf(f.container, nNumber), it == holders.end() ? -1 : it->second)
          << "number " << nNumber << " in round " << nRound;
    }
    ASSERT_EQ(f.container.GetTransponderIndexSize(), holders.size());
  }
}

}  // namespace
