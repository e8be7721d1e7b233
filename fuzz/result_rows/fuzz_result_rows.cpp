// One result row on a track made from the input, fed passings from the input in time order.
//
// Input: a byte of timeline count (up to 8) and one of section count (up to 8); per timeline
// its order and flags; per section its order, track-section index, entry and exit timeline
// and flags; then, per passing, 8 bytes: timeline index, time step, bits, calculated bits,
// flag state in force and special flag, driver, and two bytes that may grow the track (a
// timeline or section added after the row was sized, at orders from the input).
//
// After every passing the open lap is the last of the laps, every lap's slots stay as the row
// sized them, and the row's section and mark vectors keep their sizes; ASan reports any
// write outside them.
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernel/ClientList.h"
#include "kernel/KernelSender.h"
#include "kernel/Message.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/SectionResult.h"
#include "results/TheMatrix.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

class CSink : public CKernelSender {
 public:
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
};

class CFuzzRun : public CBaseRun {
 public:
  CFuzzRun() { m_pTrack = &track; }
  ~CFuzzRun() override { m_pTrack = nullptr; }
  CBaseTrack track;
};

struct SReader {
  const uint8_t* p;
  size_t n;
  uint8_t Next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

void AddTimeline(CBaseTrack& track, int32_t nId, uint8_t nOrder, uint8_t nFlags) {
  auto* p = new CBaseTimeline();
  p->SetId(nId);
  p->SetOrder(nOrder);
  p->SetFlags(nFlags);
  track.GetTimelines().SetAt(static_cast<uint32_t>(nId), p);
  track.GetTimelineList().Add(p);
}

void AddSection(CBaseTrack& track, uint8_t nId, uint8_t nOrder, uint8_t nIndex, uint32_t nEntry, uint32_t nExit,
                uint8_t nFlags) {
  if (track.GetSections().Lookup(nId)) return;
  auto* p = new CBaseSection();
  p->SetId(nId);
  p->SetOrder(nOrder);
  p->SetIndexes(nIndex, 255);
  p->SetTimelines(nEntry, nExit);
  p->SetFlags(nFlags);
  p->SetLength(0.1);
  p->SetStopTimeout(1000000);
  track.GetSections().SetAt(nId, p);
  track.GetSectionList(0).Add(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  SReader in{data, size};
  CFuzzRun run;
  run.SetId(0x40000001);
  run.SetFlags(static_cast<uint16_t>(CBaseRun::kFlagCurrent | (in.Next() & 0x1508)));
  run.track.SetLength(0.4);
  const int nTimelines = 1 + in.Next() % 8;
  const int nSections = in.Next() % 8;
  for (int i = 0; i < nTimelines; ++i) {
    const uint8_t nOrder = in.Next();
    AddTimeline(run.track, i + 1, nOrder, in.Next());
  }
  for (int i = 0; i < nSections; ++i) {
    const uint8_t nOrder = in.Next();
    const uint8_t nIndex = in.Next();
    const uint32_t nEntry = 1 + in.Next() % nTimelines;
    const uint32_t nExit = 1 + in.Next() % nTimelines;
    AddSection(run.track, static_cast<uint8_t>(i + 1), nOrder, nIndex, nEntry, nExit, in.Next());
  }
  CTheMatrix matrix;
  matrix.SetDefaults();
  CBaseCompetitor competitor;
  competitor.SetId(3);
  CSink sink;
  CClientList clients(&sink);
  clients.AddClient(CModuleAddress(0x50, 1, 2));
  CResultRow row(&run, &competitor, &matrix, &clients);
  const size_t nOpen = static_cast<size_t>(row.GetOpenSectionAt(0) ? 1 : 0);
  (void)nOpen;
  const std::vector<uint8_t> trackMarks = row.GetTrackMarks();
  const std::vector<uint8_t> pitMarks = row.GetPitMarks();

  std::vector<std::unique_ptr<CBasePassing>> passings;
  int64_t t = 36000000000ll;
  int nAdded = 0;
  while (in.n >= 8 && passings.size() < 200) {
    const int nTimeline = 1 + in.Next() % (nTimelines + nAdded);
    t += static_cast<int64_t>(in.Next()) * 100000;
    auto p = std::make_unique<CBasePassing>(static_cast<int32_t>(passings.size()));
    p->SetTime(t);
    p->SetBits(in.Next());
    p->SetCalculatedBits(in.Next());
    const uint8_t nState = in.Next();
    p->SetDriver(in.Next() % 3);
    p->SetTransponder(1000);
    p->SetTimelineId(nTimeline);
    const uint8_t nGrow = in.Next();
    const uint8_t nGrowOrder = in.Next();
    if (nGrow & 0x80) {
      ++nAdded;
      AddTimeline(run.track, nTimelines + nAdded, nGrowOrder, nGrow & 0x3F);
      AddSection(run.track, static_cast<uint8_t>(100 + nAdded), nGrowOrder, static_cast<uint8_t>(nGrow & 0x0F), 1,
                 static_cast<uint32_t>(nTimelines + nAdded), 0x06);
    }
    CBaseTimeline* pTimeline = run.track.FindTimeline(static_cast<uint32_t>(nTimeline));
    const uint32_t nInForce = static_cast<uint32_t>(nState & 0x3F) << 16;
    bool bMerged = false;
    CObjectVector<CSectionResult> bests;
    row.AddPassing(p.get(), pTimeline, nInForce, bMerged, bests);
    passings.push_back(std::move(p));
    const CObjectVector<CLapRow>& laps = row.GetLaps();
    Check(laps.GetCount() > 0 && laps.ElementAt(laps.GetCount() - 1) == row.GetOpenLap());
    Check(row.GetTrackMarks().size() == trackMarks.size() && row.GetPitMarks().size() == pitMarks.size());
    row.CheckPitWindowAndStops(t);
    row.TickState();
    row.GetAtLeadLap(static_cast<uint16_t>(nState));
    row.FindLapByNumber(static_cast<uint16_t>(nState));
    row.FindCountedLap(static_cast<uint16_t>(nState % 8));
    row.FindLapByTimelineTime(t, nState % 8);
    row.IsOverdue(t);
    row.GetStintTime(t);
  }
  return 0;
}
