// The competitor container's look-ups, and the run's look-ups in its containers.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "CompetitorTestSupport.h"
#include "model/BaseAnnouncementContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "model/TransponderIndex.h"

namespace {

using namespace competitortest;

int32_t IdOf(const CBaseCompetitor* p) { return p ? p->GetId() : -1; }

TEST(CompetitorContainer, TransponderLookupFollowsAddsChangesAndRemovals) {
  CBaseCompetitorContainer container;
  EXPECT_EQ(container.FindByTransponder(77), nullptr);

  // The index as its owner keeps it: each new competitor indexed on insertion.
  CBaseCompetitor& a = AddCompetitor(container, 4, {77, 78 | (2u << 29)});
  EXPECT_TRUE(container.IndexTransponders(&a));
  CBaseCompetitor& b = AddCompetitor(container, 9, {0, 90});
  EXPECT_TRUE(container.IndexTransponders(&b));
  CBaseCompetitor& bare = AddCompetitor(container, 12, {0, CBaseCompetitor::kNoTransponder});
  EXPECT_FALSE(container.IndexTransponders(&bare));
  EXPECT_EQ(IdOf(container.FindByTransponder(77)), 4);
  EXPECT_EQ(IdOf(container.FindByTransponder(78)), 4);  // by number, whatever driver carries it
  EXPECT_EQ(IdOf(container.FindByTransponder(90)), 9);
  EXPECT_EQ(container.FindByTransponder(0x1FFFFFFF), nullptr);
  EXPECT_EQ(container.GetTransponderIndexSize(), 3u);

  // A change, then a rebuild: the old number is gone, the new one found.
  b.RemoveTransponder(90);
  b.SetTransponder(1, 91);
  container.RebuildTransponderIndex();
  EXPECT_EQ(container.FindByTransponder(90), nullptr);
  EXPECT_EQ(IdOf(container.FindByTransponder(91)), 9);

  // A removal, then a rebuild.
  container.GetCompetitors().Remove(4);
  delete &a;
  container.RebuildTransponderIndex();
  EXPECT_EQ(container.FindByTransponder(77), nullptr);
  EXPECT_EQ(IdOf(container.FindByTransponder(91)), 9);
}

TEST(CompetitorContainer, HigherIdWinsAfterARebuildAndNoTransponderFindsNothing) {
  CBaseCompetitorContainer container;
  CBaseCompetitor& high = AddCompetitor(container, 9, {77});
  CBaseCompetitor& low = AddCompetitor(container, 4, {77 | (1u << 29)});
  container.IndexTransponders(&high);
  container.IndexTransponders(&low);
  EXPECT_EQ(IdOf(container.FindByTransponder(77)), 4);  // the last indexed replaces
  container.RebuildTransponderIndex();
  EXPECT_EQ(IdOf(container.FindByTransponder(77)), 9);

  // Even competitors that carry such words are never found by them.
  AddCompetitor(container, 20, {CBaseCompetitor::kNoTransponder});
  AddCompetitor(container, 21, {0});
  container.RebuildTransponderIndex();
  EXPECT_EQ(container.FindByTransponder(0), nullptr);
  EXPECT_EQ(container.FindByTransponder(0xFFFFFFFFu), nullptr);
}

// The sorted arrays answer as an ordered map would, at every size, at both ends and between.
TEST(TransponderIndex, AnswersAsAnOrderedMap) {
  std::vector<CBaseCompetitor> riders(8);
  std::mt19937 random(7);
  for (int nRound = 0; nRound < 40; ++nRound) {
    CTransponderIndex index;
    std::map<uint32_t, CBaseCompetitor*> reference;
    std::vector<std::pair<uint32_t, CBaseCompetitor*>> entries;
    const int nCount = nRound;
    // Rounds by mode: one by one; all assigned at once; the first half one by one and the rest
    // merged in one pass over what is held.
    const int nMode = nRound % 3;
    for (int i = 0; i < nCount; ++i) {
      const uint32_t nNumber = 1 + random() % 60;
      CBaseCompetitor* p = &riders[random() % riders.size()];
      if (nMode == 0 || (nMode == 2 && i < nCount / 2)) {
        index.Set(nNumber, p);
      } else {
        entries.emplace_back(nNumber, p);
      }
      reference[nNumber] = p;
    }
    if (nMode == 1) index.Assign(entries);
    if (nMode == 2) index.SetMany(entries);
    ASSERT_EQ(index.GetCount(), reference.size());
    for (uint32_t n = 0; n <= 62; ++n) {
      auto it = reference.find(n);
      EXPECT_EQ(index.Find(n), it == reference.end() ? nullptr : it->second) << nRound << ":" << n;
    }
    EXPECT_EQ(index.Find(0xFFFFFFFFu), nullptr);
  }
}

TEST(CompetitorContainer, FindByRegistrationWalksInIdOrder) {
  CBaseCompetitorContainer container;
  EXPECT_EQ(container.FindByRegistration(""), nullptr);
  AddCompetitor(container, 8).SetRegistration("NED-1");
  AddCompetitor(container, 3).SetRegistration("NED-1");
  AddCompetitor(container, 5);
  AddCompetitor(container, 1).SetRegistration("NED-10");
  EXPECT_EQ(IdOf(container.FindByRegistration("NED-1")), 3);
  EXPECT_EQ(IdOf(container.FindByRegistration("")), 5);
  EXPECT_EQ(container.FindByRegistration("ned-1"), nullptr);
  EXPECT_EQ(container.FindByRegistration("NED"), nullptr);
  EXPECT_EQ(IdOf(container.Find(8)), 8);
  EXPECT_EQ(container.Find(2), nullptr);
}

TEST(CompetitorContainer, ContainersOwnWhatTheirMapsHold) {
  // Run under the sanitizer: whatever the maps hold is freed once, the lists only link.
  auto pCompetitors = std::make_unique<CBaseCompetitorContainer>();
  CBaseCompetitor& c = AddCompetitor(*pCompetitors, 1, {5});
  pCompetitors->IndexTransponders(&c);
  pCompetitors->GetTouched().Add(&c);
  pCompetitors->GetRemoved().Add(&c);
  pCompetitors.reset();
  auto pAnnouncements = std::make_unique<CBaseAnnouncementContainer>();
  auto* pAnnouncement = new CBaseAnnouncement();
  pAnnouncement->SetId(3);
  pAnnouncements->GetAnnouncements().SetAt(3, pAnnouncement);
  pAnnouncements->GetTouched().Add(pAnnouncement);
  EXPECT_EQ(pAnnouncements->Find(3), pAnnouncement);
  pAnnouncements.reset();
}

TEST(RunLookups, CategoriesAndStartPositions) {
  CRunWithContainers run;
  EXPECT_FALSE(run.HasStartPositions());
  EXPECT_EQ(run.FindCategory(-1), nullptr);
  AddCompetitor(run.m_competitorStore, 1);
  EXPECT_FALSE(run.HasStartPositions());
  AddCompetitor(run.m_competitorStore, 2).SetStartPosition(1);
  EXPECT_TRUE(run.HasStartPositions());

  AddCategory(run.m_categoryStore, 7, "B").SetRaceDistance(30, 2);
  CBaseCategory& a = AddCategory(run.m_categoryStore, 3, "A");
  a.SetFinishMethod(CBaseCategory::kFinishTimeAndLaps, 2);
  a.SetRaceTime(600000000, 2);
  EXPECT_EQ(run.FindCategory(-1), &a);
  EXPECT_EQ(run.FindCategory(7)->GetName(), "B");
  EXPECT_EQ(run.FindCategory(5), nullptr);
  EXPECT_EQ(run.GetRaceDistance(7), 30);
  EXPECT_EQ(run.GetRaceTime(3), 600000000);
  EXPECT_EQ(run.GetFinishMethod(3), CBaseCategory::kFinishTimeAndLaps);
  EXPECT_EQ(run.GetRaceDistance(5), 0xFFFF);
  EXPECT_EQ(run.GetRaceTime(5), 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(run.GetFinishMethod(5), 0);

  run.DropContainers();
  EXPECT_FALSE(run.HasStartPositions());
  EXPECT_EQ(run.FindCategory(-1), nullptr);
  EXPECT_EQ(run.GetRaceDistance(7), 0xFFFF);
}

}  // namespace
