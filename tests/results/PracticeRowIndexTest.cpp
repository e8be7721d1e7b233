// The practice rows' lookup index against an ordered map, through long runs of additions and
// removals whose keys crowd the same slots: no row may be lost or found under a wrong number.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "results/PracticeRow.h"
#include "results/PracticeRowIndex.h"

namespace {

TEST(PracticeRowIndexTest, AgreesWithAnOrderedMapThroughAdditionsAndRemovals) {
  // Rows are only addresses here; the index never reads them.
  std::vector<CPracticeRow> rows;
  rows.reserve(4096);
  for (uint32_t i = 0; i < 4096; ++i) rows.emplace_back(i, nullptr, 0, 0);

  for (uint32_t nSeed : {1u, 2u, 3u}) {
    SCOPED_TRACE(nSeed);
    std::mt19937 random(nSeed);
    CPracticeRowIndex index;
    std::map<uint32_t, CPracticeRow*> expected;
    // Few distinct keys (of the transponder range and beyond), so that keys are added, found,
    // replaced and removed again and again while others sit in their probe sequences.
    std::uniform_int_distribution<uint32_t> pick(0, 2999);
    auto key = [&](uint32_t n) { return n % 3 == 0 ? 10000 + n : n % 3 == 1 ? 0x1FFFFFFFu - n : n * 64; };
    for (int nStep = 0; nStep < 60000; ++nStep) {
      const uint32_t nKey = key(pick(random));
      if (random() % 3 == 0) {
        index.Erase(nKey);
        expected.erase(nKey);
      } else {
        CPracticeRow* pRow = &rows[random() % rows.size()];
        index.Set(nKey, pRow);
        expected[nKey] = pRow;
      }
      if (nStep % 1000 == 0 || nStep > 59000) {
        ASSERT_EQ(expected.size(), index.GetCount()) << nStep;
        for (uint32_t n = 0; n < 3000; ++n) {
          const auto it = expected.find(key(n));
          ASSERT_EQ(it == expected.end() ? nullptr : it->second, index.Find(key(n))) << nStep << " " << key(n);
        }
      }
    }
    index.Clear();
    EXPECT_EQ(nullptr, index.Find(key(0)));
    EXPECT_EQ(0u, index.GetCount());
  }
}

}  // namespace
