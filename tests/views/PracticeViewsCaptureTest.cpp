// The practice views end to end: a started kernel with the Decoder Manager and the Result
// Manager, the decoder simulator playing the real capture into the decoder module's listen
// server while no run is started. Views opened by name on the Result Manager's practice table
// bring a console one row per transponder with its laps, the latest passers in the top view's
// slots and the best lap in the info view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "decoders/DecoderManagerSupport.h"
#include "decoders/DecoderSimulator.h"
#include "decoders/ports/ListenThread.h"
#include "decoders/ports/ThreadList.h"
#include "kernel/MessageIds.h"
#include "results/CaptureKernelSupport.h"
#include "results/PracticeTable.h"
#include "results/ResultManager.h"
#include "views/BaseView.h"
#include "views/ViewRegistry.h"
#include "views/ViewTestSupport.h"

namespace {

using capturetest::CCaptureResultManager;
using kerneltest::CTempFolder;
using CPracticeKernel = capturetest::CCaptureKernel;

// The three practice views opened by name, as the generator would, on the Result Manager's
// thread; what they send is kept there until the test thread takes it.
struct SPracticeViews {
  explicit SPracticeViews(CPracticeTable* pTable) {
    SViewContext context;
    context.pModule = &module;
    context.pData = &data;
    context.pPracticeTable = pTable;
    const std::map<std::string, std::string> options[] = {{}, {{"rowcount", "2"}}, {}};
    const char* const names[] = {"lgView_Practice", "lgView_PracticeTop", "lgView_PracticeInfo"};
    for (int i = 0; i < 3; ++i) {
      for (const SViewRegistration& r : GetViewRegistrations())
        if (std::string(r.pszName) == names[i] && r.factory) views[i].reset(r.factory(context));
      if (!views[i]) continue;
      CParameters params;
      for (const auto& [k, v] : options[i]) params.Set(k, v);
      views[i]->Open(params, names[i]);
      CClient* pClient = views[i]->AddClient(CModuleAddress(0x30, 7, 9), 21 + i);
      views[i]->SendDefinition(*pClient);
      views[i]->SendAll(*pClient);
    }
  }
  viewtest::CViewTestModule module;
  viewtest::CTestData data;
  std::unique_ptr<CBaseView> views[3];
};

TEST(PracticeViewsCaptureTest, TheCaptureReachesTheConsolesOfThePracticeViews) {
  CTempFolder folder;
  dmtestsupport::WriteManagerSettings(folder.Path());
  CPracticeKernel kernel(folder);
  ASSERT_TRUE(kernel.Start());
  CCaptureResultManager& results = kernel.Results();
  std::unique_ptr<SPracticeViews> pViews;
  results.Run([&] { pViews = std::make_unique<SPracticeViews>(results.GetPracticeTable()); });
  ASSERT_TRUE(pViews->views[0] && pViews->views[1] && pViews->views[2]);

  decsim::CP3DecoderSimulator simulator(decsim::CP3DecoderSimulator::EMode::kConnect, {});
  const uint16_t nPort =
      kernel.Decoders().Run([&] { return kernel.Decoders().GetThreadList()->GetListenServer().GetPort(); });
  ASSERT_NE(0, nPort);
  simulator.Start(nPort);
  ASSERT_TRUE(kernel.PumpUntil([&] { return results.Run([&] { return results.m_nPassings; }) >= decsim::kCapturePassings; }));

  // The console of each view, by its handle.
  std::map<uint32_t, viewtest::CViewReader> consoles;
  std::map<uint32_t, int> lastPassing;  // transponder to its order of last passing
  const auto sent = results.Run([&] {
    std::vector<std::unique_ptr<CMessage>> out = pViews->module.Take();
    int nOrder = 0;
    std::vector<std::pair<int64_t, uint32_t>> byTime;
    for (CPracticeRow* p : results.GetPracticeTable()->GetRows()) byTime.push_back({p->m_nLastPassing, p->m_nTransponder});
    std::sort(byTime.begin(), byTime.end());
    for (const auto& [nTime, nTransponder] : byTime) lastPassing[nTransponder] = nOrder++;
    return out;
  });
  for (const auto& p : sent) {
    ASSERT_GE(p->GetLength(), 4u);
    uint32_t nHandle = 0;
    memcpy(&nHandle, p->GetData(), 4);
    consoles[nHandle].Apply(*p);
  }
  ASSERT_EQ(consoles.size(), 3u);

  const auto& rows = consoles[21].Rows();
  const std::map<uint32_t, uint32_t> laps = {{5691251, 26}, {3292480, 25}, {3438895, 29}};
  ASSERT_EQ(rows.size(), laps.size());
  for (const auto& [nTransponder, nLaps] : laps) {
    SCOPED_TRACE(nTransponder);
    ASSERT_TRUE(rows.count(nTransponder));
    EXPECT_EQ(rows.at(nTransponder).cells[14].nValue, nLaps);
  }
  // The two slots hold the two latest passers of the three.
  std::set<int64_t> shown;
  for (const auto& [nKey, row] : consoles[22].Rows()) shown.insert(row.cells[7].nValue);
  std::set<int64_t> latest;
  for (const auto& [nTransponder, nOrder] : lastPassing)
    if (nOrder >= 1) latest.insert(nTransponder);
  EXPECT_EQ(shown, latest);
  ASSERT_EQ(consoles[23].Rows().size(), 1u);
  EXPECT_EQ(consoles[23].Rows().at(0).cells[2].nValue, 38'775'000);
  EXPECT_EQ(consoles[23].Rows().at(0).cells[3].strText, "3438895");

  simulator.Stop();
  results.Run([&] { pViews.reset(); });
}

}  // namespace
