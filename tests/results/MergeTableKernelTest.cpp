// Merged classifications through a real kernel: the Data Manager on a temporary data folder, a
// stand-in decoder module whose passings land in the started runs, the Result Manager, and a
// client of the Data Manager that builds the race data and flags a merge for calculation. What
// the client reads back from the Data Manager is what a console would see.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "results/MergeKernelTestSupport.h"

namespace {

using namespace datatest;

using mergekernel::Definition;
using mergekernel::kFlagCalculate;
using mergekernel::kFlagCalculated;
using mergekernel::SRider;
using mergekernel::SStoredMerge;

class MergeTableKernelTest : public mergekernel::CMergeKernelTest {};

const std::vector<SRider> kRiders = {
    {"REG-A", "1", "Elite", 4711, 10}, {"REG-B", "2", "Junior", 4712, 8}, {"REG-C", "3", "Elite", 4713, 5}};
const std::vector<SRider> kRidersAgain = {
    {"REG-C", "13", "Elite", 5713, 5}, {"REG-A", "11", "Elite", 5711, 10}, {"REG-B", "12", "Masters", 5712, 5}};

TEST_F(MergeTableKernelTest, AMergeFlaggedOverTwoRunsIsComputedCommittedAndKeptOverARestart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t nEvent = AddEvent();
  const uint32_t nRun1 = AddRun(nEvent, "Heat 1");
  const uint32_t nRun2 = AddRun(nEvent, "Heat 2");
  RaceRun(nRun1, nEvent, "Heat 1", kRiders, {5, 4, 3});
  RaceRun(nRun2, nEvent, "Heat 2", kRidersAgain, {3, 5, 4});
  const std::string strDefinition =
      Definition({nRun2, 0x40FFFFFF, nRun1},
                 "<COLLECTOR duplicate=\"registration\" method=\"sum\" descending=\"1\"><FILTER name=\"pos\" "
                 "max=\"2\" keep_not_qualified=\"1\"/></COLLECTOR>");
  // A points merge: the riders' points decide, 20, 13 and 10 over both runs.
  const uint32_t nMerge = AddMerge(nEvent, 3, strDefinition);
  Calculate(nMerge, nEvent, 3, strDefinition);
  ASSERT_TRUE(WaitCalculated(nMerge));

  for (int nRound = 0; nRound < 2; ++nRound) {
    SCOPED_TRACE(nRound == 0 ? "computed" : "after a restart");
    SStoredMerge stored = Read(nMerge);
    EXPECT_EQ(stored.nFlags & (kFlagCalculate | kFlagCalculated), kFlagCalculated);
    // In definition order, the unknown source included.
    EXPECT_EQ(stored.sources, (std::vector<int32_t>{static_cast<int32_t>(nRun2), 0x40FFFFFF, static_cast<int32_t>(nRun1)}));
    EXPECT_FALSE(stored.strNotQualified.empty());
    // Categories by name, the first source's first.
    std::set<std::string> names;
    for (const auto& entry : stored.categories) names.insert(entry.second);
    EXPECT_EQ(names, (std::set<std::string>{"Elite", "Junior", "Masters"}));
    EXPECT_EQ(stored.categories.size(), 3u);
    // One row per rider, two results each.
    ASSERT_EQ(stored.rows.size(), 3u);
    std::vector<std::string> order;
    for (const auto& pRow : stored.rows) {
      order.push_back(pRow->GetRegistration());
      ASSERT_EQ(pRow->GetCells().GetCount(), 2);
      EXPECT_EQ(pRow->GetCells().ElementAt(0)->GetId(), static_cast<int32_t>(nRun2));
      EXPECT_EQ(pRow->GetCells().ElementAt(1)->GetId(), static_cast<int32_t>(nRun1));
      EXPECT_TRUE(stored.categories.count(pRow->GetCategory())) << pRow->GetRegistration();
    }
    std::sort(stored.rows.begin(), stored.rows.end(),
              [](const auto& a, const auto& b) { return a->GetPosition() < b->GetPosition(); });
    for (size_t i = 0; i < stored.rows.size(); ++i) EXPECT_EQ(stored.rows[i]->GetPosition(), i + 1);
    EXPECT_EQ(stored.rows[0]->GetRegistration(), "REG-A");
    EXPECT_EQ(stored.rows[0]->GetTotalCell().GetPoints(), 20.0);
    EXPECT_EQ(stored.rows[1]->GetRegistration(), "REG-B");
    EXPECT_EQ(stored.rows[1]->GetTotalCell().GetPoints(), 13.0);
    EXPECT_EQ(stored.rows[2]->GetRegistration(), "REG-C");
    EXPECT_EQ(stored.rows[0]->GetFilterMark(), 1);
    EXPECT_EQ(stored.rows[2]->GetFilterMark(), 0);
    if (nRound == 0) {
      ASSERT_NO_FATAL_FAILURE(Restart());
    }
  }
}

TEST_F(MergeTableKernelTest, CategoryBroadcastsTwoSecondsLateAreAwaitedOnTheTick) {
  ASSERT_NO_FATAL_FAILURE(Start(true));
  const uint32_t nEvent = AddEvent();
  const uint32_t nRun1 = AddRun(nEvent, "Heat 1");
  const uint32_t nRun2 = AddRun(nEvent, "Heat 2");
  RaceRun(nRun1, nEvent, "Heat 1", kRiders, {5, 4, 3});
  RaceRun(nRun2, nEvent, "Heat 2", kRidersAgain, {3, 5, 4});
  const std::string strDefinition = Definition({nRun1, nRun2}, "<COLLECTOR duplicate=\"registration\" method=\"sum\"/>");
  const uint32_t nMerge = AddMerge(nEvent, 2, strDefinition);
  Calculate(nMerge, nEvent, 2, strDefinition);
  ASSERT_TRUE(WaitCalculated(nMerge));
  // The first step, and one for each run whose rows came after it was reached.
  EXPECT_LE(RefreshesLogged(), 15);
  SStoredMerge stored = Read(nMerge);
  EXPECT_EQ(stored.categories.size(), 3u);
  EXPECT_EQ(stored.rows.size(), 3u);
}

// The module's settings file sets how long a step may wait: one second, where the categories'
// broadcasts never come in time.
TEST_F(MergeTableKernelTest, TheTimeoutOfTheSettingsFileStopsAStepThatWaitsLonger) {
  std::filesystem::create_directories(m_folder.Path() / "Config");
  std::ofstream(m_folder.Path() / "Config" / "Module0005.xml")
      << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<merge>\r\n<timeout>1</timeout>\r\n</merge>\r\n</settings>\r\n";
  ASSERT_NO_FATAL_FAILURE(Start(true, std::chrono::minutes(1)));
  const uint32_t nEvent = AddEvent();
  const uint32_t nRun = AddRun(nEvent, "Heat 1");
  RaceRun(nRun, nEvent, "Heat 1", kRiders, {2, 2, 2});
  const std::string strDefinition = Definition({nRun}, "<COLLECTOR duplicate=\"registration\"/>");
  const uint32_t nMerge = AddMerge(nEvent, 2, strDefinition);
  Calculate(nMerge, nEvent, 2, strDefinition);
  ASSERT_TRUE(m_logging.WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.strLabel == CMergeTable::kLogLabel &&
          std::string(s.payload.begin(), s.payload.end()).find("a step waited more than 1 s") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_EQ(Read(nMerge).nFlags & (kFlagCalculate | kFlagCalculated), kFlagCalculate);
}

TEST_F(MergeTableKernelTest, SourcesWithoutCategoriesAndARunWithoutTrackStillComplete) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const uint32_t nEvent = AddEvent();
  const uint32_t nNowhere = AddEvent(99);
  const uint32_t nRun = AddRun(nEvent, "Heat 1");
  const uint32_t nLost = AddRun(nNowhere, "Lost");
  RaceRun(nRun, nEvent, "Heat 1", {{"REG-A", "1", "", 4711}, {"REG-B", "2", "", 4712}}, {3, 2});
  const std::string strDefinition = Definition({nLost, nRun}, "<COLLECTOR duplicate=\"registration\"/>");
  const uint32_t nMerge = AddMerge(nEvent, 2, strDefinition);
  Calculate(nMerge, nEvent, 2, strDefinition);
  ASSERT_TRUE(WaitCalculated(nMerge));
  SStoredMerge stored = Read(nMerge);
  EXPECT_TRUE(stored.categories.empty());
  EXPECT_EQ(stored.sources, (std::vector<int32_t>{static_cast<int32_t>(nLost), static_cast<int32_t>(nRun)}));
  ASSERT_EQ(stored.rows.size(), 2u);
  EXPECT_EQ(stored.rows[0]->GetCells().GetCount(), 1);
}

}  // namespace
