/*
 * Pins how the text of the FilterCompetitors option becomes a list of ids, and how that list and a
 * flag decide who passes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Parameters.h"
#include "views/CompetitorFilter.h"

namespace {

// Empty text is no filter, but a lone comma is a filter for id 0. Nothing follows the comma in
// \"5,\", so it adds no id.
TEST(CompetitorFilter, ReadsEachPieceAsAnIdAndNoNumberAsZero) {
  struct {
    const char* pszText;
    bool bFilter;
    std::vector<int32_t> ids;
  } cases[] = {
      {"12,,7", true, {12, 0, 7}},
      {"", false, {}},
      {"7", true, {7}},
      {" 7 ,-3", true, {7, -3}},
      {"x,3,4y", true, {0, 3, 0}},
      {"2147483647,-2147483648", true, {INT32_MAX, INT32_MIN}},
      {"2147483648,99999999999999999999999,-2147483649", true, {0, 0, 0}},
      {",", true, {0}},
      {"5,", true, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszText);
    std::vector<int32_t> ids;
    EXPECT_EQ(ReadCompetitorFilter(CParameters("FilterCompetitors", c.pszText), ids), c.bFilter);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(CompetitorFilter, AnAbsentOptionIsNoFilter) {
  std::vector<int32_t> ids;
  EXPECT_FALSE(ReadCompetitorFilter(CParameters("CategoryFilter", 3u), ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(PassesCompetitorFilter(false, ids, 12));
}

TEST(CompetitorFilter, ALongListIsCapped) {
  std::string strText;
  // Ids count up from 0 and the surplus is dropped at the end, so the last one kept is
  // kMaxFilterIds - 1.
  for (size_t n = 0; n < kMaxFilterIds + 10; ++n) strText += std::to_string(n) + ",";
  std::vector<int32_t> ids;
  EXPECT_TRUE(ReadCompetitorFilter(CParameters("FilterCompetitors", strText), ids));
  ASSERT_EQ(ids.size(), kMaxFilterIds);
  EXPECT_EQ(ids.back(), static_cast<int32_t>(kMaxFilterIds - 1));
}

TEST(CompetitorFilter, OnlyListedIdsPassAFilterInForce) {
  const std::vector<int32_t> ids{12, 0, 7};
  EXPECT_TRUE(PassesCompetitorFilter(true, ids, 12));
  EXPECT_TRUE(PassesCompetitorFilter(true, ids, 0));
  EXPECT_FALSE(PassesCompetitorFilter(true, ids, 8));
  // An empty list passes nobody while the flag is set; without the flag it passes everyone.
  EXPECT_FALSE(PassesCompetitorFilter(true, {}, 0));
}

}  // namespace
