// The practice table end to end: a started kernel with the Decoder Manager and the Result
// Manager, the decoder simulator playing the real capture into the decoder module's listen
// server while no run is started. The capture's three transponders become three rows, each
// heard first as added and then as modified, and a second read of 3438895 right after a
// passing restarts its lap instead of making one.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "decoders/DecoderManagerSupport.h"
#include "decoders/DecoderSimulator.h"
#include "decoders/ports/ListenThread.h"
#include "decoders/ports/ThreadList.h"
#include "results/CaptureKernelSupport.h"
#include "results/PracticeTable.h"
#include "results/ResultManager.h"

namespace {

using capturetest::CCaptureResultManager;
using kerneltest::CTempFolder;
using CPracticeKernel = capturetest::CCaptureKernel;

struct SNotice {
  int32_t nKind;
  std::vector<uint32_t> rows;
};

// Lives on the Result Manager's thread.
class CNoticeObserver : public CPracticeObserver {
 public:
  void OnNotify(int32_t nKind, CPracticeSubject* pSubject, int64_t) override {
    auto* pTable = static_cast<CPracticeTable*>(pSubject);
    SNotice notice{nKind, {}};
    for (CPracticeRow* p : nKind == CPracticeTable::kRowsAdded ? pTable->GetAddedRows() : pTable->GetModifiedRows())
      notice.rows.push_back(p->m_nTransponder);
    m_notices.push_back(notice);
  }
  std::vector<SNotice> m_notices;
};


TEST(PracticeCaptureTest, TheCaptureReplayedOutsideARunGivesThreeRowsWithTheirLaps) {
  CTempFolder folder;
  dmtestsupport::WriteManagerSettings(folder.Path());
  CNoticeObserver observer;
  CPracticeKernel kernel(folder);
  ASSERT_TRUE(kernel.Start());
  CCaptureResultManager& results = kernel.Results();
  results.Run([&] { observer.Attach(results.GetPracticeTable()); });

  decsim::CP3DecoderSimulator simulator(decsim::CP3DecoderSimulator::EMode::kConnect, {});
  const uint16_t nPort =
      kernel.Decoders().Run([&] { return kernel.Decoders().GetThreadList()->GetListenServer().GetPort(); });
  ASSERT_NE(0, nPort);
  simulator.Start(nPort);
  ASSERT_TRUE(kernel.PumpUntil([&] { return results.Run([&] { return results.m_nPassings; }) >= decsim::kCapturePassings; }))
      << results.Run([&] { return results.m_nPassings; });

  struct SSeen {
    std::vector<uint32_t> rows;
    std::map<uint32_t, CPracticeRow> values;
    std::map<uint32_t, std::vector<int64_t>> times;
    std::vector<SNotice> notices;
    int64_t nBest = 0;
    std::string strBestName;
  };
  const SSeen seen = results.Run([&] {
    SSeen s;
    for (CPracticeRow* p : results.GetPracticeTable()->GetRows()) {
      s.rows.push_back(p->m_nTransponder);
      s.values.emplace(p->m_nTransponder, *p);
    }
    s.times = results.m_times;
    s.notices = observer.m_notices;
    s.nBest = results.GetPracticeTable()->m_nBestLap;
    s.strBestName = results.GetPracticeTable()->m_strBestName;
    observer.Unsubscribe(results.GetPracticeTable());
    return s;
  });
  EXPECT_EQ((std::set<uint32_t>{5691251, 3292480, 3438895}), std::set<uint32_t>(seen.rows.begin(), seen.rows.end()));
  ASSERT_EQ(3u, seen.rows.size());

  // Every passing was heard once: a new transponder as added, every later one as modified.
  size_t nPassings = 0;
  for (const auto& [nTransponder, times] : seen.times) nPassings += times.size();
  ASSERT_EQ(nPassings, seen.notices.size());
  std::set<uint32_t> known;
  for (const SNotice& n : seen.notices) {
    ASSERT_EQ(1u, n.rows.size());
    const bool bNew = known.insert(n.rows[0]).second;
    EXPECT_EQ(bNew ? CPracticeTable::kRowsAdded : CPracticeTable::kRowsModified, n.nKind) << n.rows[0];
  }

  // Laps of at least 15 s: every gap between two passings is one, but for the second read
  // of 3438895 2.767 s after a passing, from which its next lap is measured instead.
  struct SExpected {
    uint32_t nTransponder;
    uint32_t nLaps;
    int64_t nBest, nSecondBest;
  };
  for (const SExpected& e : {SExpected{5691251, 26, 43'111'000, 44'243'000}, SExpected{3292480, 25, 46'029'000, 46'648'000},
                             SExpected{3438895, 29, 38'775'000, 38'940'000}}) {
    SCOPED_TRACE(e.nTransponder);
    const std::vector<int64_t>& times = seen.times.at(e.nTransponder);
    const CPracticeRow& row = seen.values.at(e.nTransponder);
    EXPECT_EQ(e.nLaps, row.m_nLaps);
    EXPECT_EQ(e.nBest, row.m_nBestLap);
    EXPECT_EQ(e.nSecondBest, row.m_nSecondBestLap);
    EXPECT_EQ(times.back(), row.m_nLastPassing);
    const bool bReread = e.nTransponder == 3438895;
    EXPECT_EQ(times.size() - (bReread ? 2 : 1), row.m_nLaps);
    EXPECT_EQ(times.back() - times.front() - (bReread ? 2'767'000 : 0), row.m_nTotal);
  }
  const std::vector<int64_t>& reread = seen.times.at(3438895);
  EXPECT_NE(reread.end(),
            std::adjacent_find(reread.begin(), reread.end(), [](int64_t a, int64_t b) { return b - a == 2'767'000; }));
  EXPECT_EQ(38'775'000, seen.nBest);
  EXPECT_EQ("3438895", seen.strBestName);
  simulator.Stop();
}

}  // namespace
