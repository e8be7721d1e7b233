// Sums and differences of result times.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "results/ResultTime.h"

namespace {

// Runs TimeSum and TimeDiff over one table of operand pairs: a missing operand, or a result
// outside the int64_t range, must come back as kNoTime and not wrap. The table relies on kNoTime
// being equal to kMax.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ResultTime, NoTimeAndOverflowGiveNoTime) {
  const struct {
    int64_t a, b, nSum, nDiff;
  } cases[] = {
      {5, 3, 8, 2},
      {-5, 3, -2, -8},
      {kNoTime, 3, kNoTime, kNoTime},
      {3, kNoTime, kNoTime, kNoTime},
      {kNoTime, kNoTime, kNoTime, kNoTime},
      {kMax - 1, 1, kNoTime, kMax - 2},          // the sum is the no-time value itself
      {kMax - 1, 2, kNoTime, kMax - 3},          // overflows
      {kMin, -1, kNoTime, kMin + 1},
      {kMin, 1, kMin + 1, kNoTime},
      {-2, kMax - 1, kMax - 3, kMin},
      {0, kMin, kMin, kNoTime},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeSum(c.a, c.b), c.nSum) << c.a << " + " << c.b;
    // -2 - (kMax - 1) is exactly kMin, which still fits, so that row expects a time and not
    // kNoTime.
    EXPECT_EQ(TimeDiff(c.a, c.b), c.nDiff) << c.a << " - " << c.b;
  }
  EXPECT_FALSE(HasTime(kNoTime));
  EXPECT_TRUE(HasTime(0));
}

}  // namespace
