// The result-of-lap and debug-lap views on a real kernel: the Data Manager keeps the race (its
// own lists in the test's data folder, passings stored for real), the Result Manager serves the
// views, and a console module opens them through module 5 and feeds the race's passings as
// manual laps. What the console holds is what the table computed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "datamanager/DataManagerTestSupport.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BasePassing.h"
#include "model/BaseEvent.h"
#include "model/BaseTimeline.h"
#include "results/LapRow.h"
#include "results/ResultManager.h"
#include "results/ResultMessages.h"
#include "views/DataViewService.h"
#include "views/ViewConsoleProbe.h"
#include "views/ViewTestSupport.h"

namespace {

using datatest::kCmdRun;
using datatest::kCommander;
using datatest::kOwnComputer;
using datatest::kOwnProcess;
using kerneltest::SSeen;
using viewconsole::CConsoleProbe;
using viewconsole::CViewConsole;

constexpr uint16_t kConsoleId = 0x31;
// Times here are in microseconds, so 60 * kSecond is a one-minute lap; kStart below is 10:00 as a
// time of day.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kStart = 10LL * 3600 * kSecond;

// Two parties talk to the kernel: Client(0) sends the data requests and collects the broadcasts,
// while m_pConsole is the shared state of a console module that opens views and submits laps.
// Tests call CreateRace first, because Open, Submit and StoredPassings all send the run id it
// stores.
class ResultOfLapViewKernelTest : public datatest::DataManagerKernelTest {
 protected:
  void SetUp() override {
    SSetup setup;
    setup.clients = {datatest::SClientOptions()};
    // The callback and the module factory hold their own copies of the shared pointer and the
    // folder, so the console module fills the same probe the tests wait on.
    auto pState = m_pConsole;
    const std::string strFolder = m_folder.DataFolder();
    setup.beforeStart = [pState, strFolder](CKernelThread& kernel) {
      SResultManagerSetup rm;
      rm.strDataFolder = strFolder;
      rm.strHostName = "rm-host";
      // The factory gives the Result Manager its view service; the views the tests open by name
      // come from there.
      rm.viewFactory = &CreateDataViewService;
      ASSERT_NE(kernel.RegisterModule(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName, 0,
                                                        [rm] { return new CResultManager(rm); })),
                nullptr);
      ASSERT_NE(kernel.RegisterModule(CModuleDescriptor(kConsoleId, "Lap console", 0, [pState] {
                  return new CViewConsole(pState, kCommander, kCmdRun);
                })),
                nullptr);
    };
    StartKernel(setup);
    // Both ends must be subscribed before a test sends anything, since the tests go on to wait for
    // what these two receive.
    ASSERT_TRUE(Client(0).WaitSubscribed());
    ASSERT_TRUE(m_pConsole->WaitSubscribed());
  }

  // Each request takes a new number and waits for the answer with that number, so answers can't be
  // mixed up. A missing answer is only an EXPECT failure, because ASSERT can't be used in a
  // function that returns a value; callers check the words they need.
  std::vector<uint32_t> Ask(uint16_t nId, std::function<void(CMessage&)> write) {
    Client(0).Ask(nId, std::move(write), ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer)) << nId;
    return datatest::Words(answer.payload);
  }
  // A request of the console to module 5.
  void ConsoleSends(uint16_t nId, std::function<void(CMessage&)> write) {
    // The message is built inside the queued job, where the console module and the server's
    // address are at hand. The job therefore runs later than this call, and whatever write
    // captures must still be valid then.
    m_pConsole->Queue([nId, write](CBaseModule& console, const CModuleAddress& server) {
      auto p = std::make_unique<CMessage>(nId, server);
      write(*p);
      // release() gives the raw message away; the unique_ptr must not free it after this.
      console.KernelSendMessage(p.release());
    });
    // The wake-up carries the same command and commander the console module was registered with in
    // SetUp. It is posted after the job is queued, so the job is there when the message arrives.
    auto pWake = std::make_unique<CMessage>(kCmdRun, CModuleAddress(kConsoleId, 0, 0));
    pWake->SetSource(CModuleAddress(kCommander, kOwnProcess, kOwnComputer));
    m_pKernel->Post(std::move(pWake));
  }
  void Open(const char* pszName, uint32_t nHandle, const std::vector<std::pair<std::string, std::string>>& options) {
    // A local copy makes the lambda capture the number rather than the fixture's this pointer.
    // pszName is still captured as a pointer, so callers pass string literals.
    const int32_t nRun = m_nRun;
    ConsoleSends(MSG_VIEW_OPEN, [=](CMessage& m) {
      m.WriteString(pszName).WriteUInt(nHandle);
      CParameters params;
      params.Set("UniqueID", static_cast<uint32_t>(nRun));
      for (const auto& [k, v] : options) params.Set(k, v);
      params.Serialize(m, false);
    });
  }
  // A manual lap, or the green flag without a transponder, as a console submits it.
  void Submit(uint32_t nTransponder, int64_t nTime) {
    CLapRecord record;
    // The kind sits from bit 2 and the flag state from bit 16. Shifts bind tighter than |, and ?:
    // loosest, so a transponder gives the manual kind alone and 0 gives flag kind plus started
    // state.
    record.nFlags = nTransponder ? static_cast<uint32_t>(CLapRow::kKindManual) << 2
                                 : static_cast<uint32_t>(CLapRow::kKindFlag) << 2 |
                                       static_cast<uint32_t>(CLapRow::kFlagStateStarted) << 16;
    record.nPassingTime = nTime;
    record.nTimelineId = 1;
    record.nTransponder = nTransponder;
    const int32_t nRun = m_nRun;
    ConsoleSends(MSG_RESULT_LAP, [=](CMessage& m) {
      // A by-value capture is const inside the lambda, so WriteClient is called on a local copy.
      CLapRecord r = record;
      m.WriteInt(nRun);
      r.WriteClient(m);
    });
  }
  // A finish line on the default track 0, an event on it and a race started by a green flag
  // with two riders. With bPrime the riders are of a category with prime 2, whose bonus they
  // hold: rider 10 three seconds and five points, rider 20 two seconds and three points.
  void CreateRace(bool bPrime = false) {
    Client(0).Send(MSG_TIMELINE_ADDED, viewconsole::WriteFinishLine);
    ASSERT_TRUE(Client(0).WaitReceived(MSG_TIMELINE_ADDED));
    const std::vector<uint32_t> event = Ask(MSG_EVENT_ADDED, [&](CMessage& m) {
      CBaseEvent e;
      e.SetName("Criterium");
      e.SetTrackId(0);
      m.WriteUInt(0);
      datatest::WriteForm(m, e);
    });
    ASSERT_FALSE(event.empty());
    // Returns a writer for the run's form, so that the add and the change below send the same
    // fields and differ in the flags only. The inner lambda captures by value because it outlives
    // this call.
    auto runForm = [&](uint16_t nFlags) {
      return [=](CMessage& m) {
        CBaseRun run;
        run.SetName("Final");
        run.SetEventId(static_cast<int32_t>(event[0]));
        run.SetType(CBaseRun::kTypeRace);
        run.SetMinimumLapTime(0);
        if (nFlags) run.SetFlags(nFlags);
        datatest::WriteForm(m, run);
      };
    };
    const std::vector<uint32_t> added = Ask(MSG_RUN_ADDED, [&](CMessage& m) {
      m.WriteUInt(0);
      runForm(0)(m);
    });
    ASSERT_FALSE(added.empty());
    // From here on the helpers can address the run; until then m_nRun is 0.
    m_nRun = static_cast<int32_t>(added[0]);
    const int32_t nRun = m_nRun;
    Ask(MSG_RUN_MODIFIED, [&](CMessage& m) {
      m.WriteUInt(static_cast<uint32_t>(nRun));
      runForm(CBaseRun::kFlagAlways | CBaseRun::kFlagStartFlag | CBaseRun::kFlagCountFromGreen |
              CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings)(m);
    });
    Ask(MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteInt(nRun); });
    if (bPrime) {
      Client(0).Send(MSG_CATEGORY_ADDED, [=](CMessage& m) {
        CBaseCategory category;
        category.SetName("Elite");
        // The prime's time, 90 s after the start, is the passing time the prime test gives the
        // flag it submits.
        category.AddPrime(2)->SetValues(kStart + 90 * kSecond, 1, 0, 0);
        m.WriteInt(nRun);
        category.Serialize(m, false);
      });
      ASSERT_TRUE(Client(0).WaitReceived(MSG_CATEGORY_ADDED));
      // The category was sent without a numbered request, so its id comes from the broadcast: word
      // 0 is the run, word 1 the category.
      m_nCategory = static_cast<int32_t>(datatest::Words(Client(0).Received(MSG_CATEGORY_ADDED).back().payload).at(1));
    }
    const int32_t nCategory = m_nCategory;
    Client(0).Send(MSG_COMPETITOR_ADDED, [=](CMessage& m) {
      m.WriteInt(nRun).WriteUInt(2);
      // For i = 2 this makes number "20" with transponder 4702 and, with a prime, (4 - 2) = 2
      // seconds of bonus time.
      for (int i = 1; i <= 2; ++i) {
        CBaseCompetitor rider;
        rider.SetNumber(std::to_string(10 * i));
        rider.SetLastName("Rider " + std::to_string(i));
        rider.SetTransponder(0, 4700 + static_cast<uint32_t>(i));
        if (bPrime) {
          rider.SetCategory(nCategory);
          rider.SetBonusTime(2, (4 - i) * kSecond);
          rider.SetBonusPoints(2, i == 1 ? 5.0 : 3.0);
        }
        rider.Serialize(m, false);
      }
    });
    ASSERT_TRUE(Client(0).WaitReceived(MSG_COMPETITOR_ADDED));
  }

  // The run's passings as the Data Manager holds them.
  std::vector<std::unique_ptr<CBasePassing>> StoredPassings() {
    Client(0).Ask(MSG_RUN_PASSINGS, [this](CMessage& m) { m.WriteInt(m_nRun); }, ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    CZBBuffer b;
    b.WriteBytes(answer.payload.data(), static_cast<uint32_t>(answer.payload.size()));
    b.Rewind();
    // An int precedes the list in the payload and must be read off before ReadPassingList.
    b.GetInt();
    std::vector<std::unique_ptr<CBasePassing>> passings;
    EXPECT_TRUE(ReadPassingList(b, passings));
    // Each request is paired with a release, which matters because the prime test calls this
    // repeatedly while it polls.
    Client(0).Send(MSG_RUN_PASSINGS_RELEASE, [this](CMessage& m) { m.WriteInt(m_nRun); });
    return passings;
  }

  std::shared_ptr<CConsoleProbe> m_pConsole = std::make_shared<CConsoleProbe>();
  // Incremented before use, so the first request is number 101.
  int64_t m_nAsk = 100;
  int32_t m_nRun = 0;
  int32_t m_nCategory = -1;
};

// The cell of the row whose number cell reads strNumber, in the column of that key.
const viewtest::SCell* CellOf(const viewtest::CViewReader& reader, const std::string& strNumber, const std::string& strKey) {
  const auto& columns = reader.Definition().columns;
  // The column count stands for "not found". The size checks below then reject the row, so a
  // missing column, a missing row and a short row all end in nullptr, which the callers take as
  // "not there yet".
  size_t nNumber = columns.size(), nColumn = columns.size();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].m_sKey == "lgHeader_No" || columns[i].m_sKey == "No.") nNumber = i;
    if (columns[i].m_sKey == strKey) nColumn = i;
  }
  for (const auto& [nKey, row] : reader.Rows())
    if (nNumber < row.cells.size() && nColumn < row.cells.size() && row.cells[nNumber].strText == strNumber)
      return &row.cells[nColumn];
  return nullptr;
}

TEST_F(ResultOfLapViewKernelTest, AConsoleSeesTheStandingsAtALapAndEveryLapOfTheRace) {
  CreateRace();
  Open("lgView_ResultsOfLap", 1, {{"LeadLap", "2"}});
  // The definition at once; the two riders once the table has loaded, still without laps.
  ASSERT_TRUE(m_pConsole->WaitFor(1, [](const viewtest::CViewReader& r) { return r.IsDefined() && r.Rows().size() == 2; }));

  // The green flag goes first: the riders' times count from it, so the crossing at 60 s already
  // completes a lap and two crossings give two laps.
  Submit(0, kStart);
  Submit(4701, kStart + 60 * kSecond);
  Submit(4702, kStart + 62 * kSecond);
  Submit(4701, kStart + 120 * kSecond);
  Submit(4702, kStart + 125 * kSecond);
  // At the leader's second lap: rider 10 first, rider 20 five seconds behind on the same lap.
  ASSERT_TRUE(m_pConsole->WaitFor(1, [](const viewtest::CViewReader& r) {
    const viewtest::SCell* pGap = CellOf(r, "20", "lgHeader_Gap");
    const viewtest::SCell* pPos = CellOf(r, "10", "lgHeader_Pos");
    return pGap && pPos && pGap->nValue == 5 * kSecond && pPos->nValue == 1;
  }));
  ASSERT_TRUE(m_pConsole->WaitFor(1, [](const viewtest::CViewReader& r) {
    const viewtest::SCell* pTotal = CellOf(r, "20", "lgHeader_TotalTm");
    const viewtest::SCell* pLaps = CellOf(r, "20", "lgHeader_Laps");
    return pTotal && pLaps && pTotal->nValue == 125 * kSecond && pLaps->nValue == 2;
  }));

  // The debug-lap view opened now lists every lap the riders completed, with its times.
  Open("lgView_DebugLap", 2, {});
  ASSERT_TRUE(m_pConsole->WaitFor(2, [](const viewtest::CViewReader& r) {
    // Only rows with a lap number above 0 count: two riders with two laps each make 4.
    size_t nLaps = 0;
    for (const auto& [nKey, row] : r.Rows()) nLaps += row.cells.size() > 2 && row.cells[2].nValue > 0;
    return r.IsDefined() && nLaps == 4;
  }));
  ASSERT_TRUE(m_pConsole->WaitFor(2, [](const viewtest::CViewReader& r) {
    // Cells are taken by position here: 1 is the rider's number, 2 the lap, 5 the total and 7 the
    // lap time. Rider 20 crossed at 62 s and 125 s, so lap 2 took 63 s.
    bool bFound = false;
    for (const auto& [nKey, row] : r.Rows())
      bFound |= row.cells[1].strText == "20" && row.cells[2].nValue == 2 && row.cells[5].nValue == 125 * kSecond &&
                row.cells[7].nValue == 63 * kSecond;
    return bFound;
  }));
}

// A console ignores a prime: the Data Manager keeps the prime ignored and the riders of its
// category without its bonus, and the console's result view shows their totals without it.
TEST_F(ResultOfLapViewKernelTest, APrimeAConsoleIgnoresLosesItsBonusInTheDataAndTheResultView) {
  CreateRace(true);
  Open("lgView_Results", 1, {});
  ASSERT_TRUE(m_pConsole->WaitFor(1, [](const viewtest::CViewReader& r) {
    const viewtest::SCell* pTime = CellOf(r, "10", "lgcycleHeader_TotalBonusTime");
    const viewtest::SCell* pPoints = CellOf(r, "10", "lgcycleHeader_TotalBonusPoints");
    // The view shows bonus time as a deduction: the 3 seconds rider 10 holds appear as -3.
    return pTime && pPoints && pTime->nValue == -3 * kSecond && pPoints->dValue == 5.0;
  }));
  Submit(0, kStart);
  Submit(4701, kStart + 60 * kSecond);
  Submit(4702, kStart + 62 * kSecond);
  CLapRecord prime;
  prime.nFlags = static_cast<uint32_t>(CLapRow::kKindFlag) << 2 | static_cast<uint32_t>(CLapRow::kFlagStateStarted) << 16 |
                 static_cast<uint32_t>(CLapRow::kSpecialPrime) << 19;
  prime.nPassingTime = kStart + 90 * kSecond;
  prime.nTimelineId = 1;
  prime.nCategoryId = m_nCategory;
  prime.nPrimeId = 2;
  const int32_t nRun = m_nRun;
  ConsoleSends(MSG_RESULT_LAP, [=](CMessage& m) {
    CLapRecord r = prime;
    m.WriteInt(nRun);
    r.WriteClient(m);
  });
  // The flag the Data Manager stored for it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The flag is stored asynchronously, so the list is asked for again every 20 ms for up to 10 s.
  // Kind and prime id together tell this flag from the green flag and the riders' crossings.
  while (prime.nPassingId < 0 && std::chrono::steady_clock::now() < deadline) {
    for (const auto& pPassing : StoredPassings())
      if (pPassing->GetKind() == CLapRow::kKindFlag && pPassing->GetPrimeId() == 2) prime.nPassingId = pPassing->GetId();
    if (prime.nPassingId < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(prime.nPassingId, 0);

  // Counted before the change is sent, so the wait further down needs a broadcast newer than any
  // seen so far.
  const size_t nCategoriesBefore = Client(0).Received(MSG_CATEGORY_MODIFIED).size();
  // The same record goes out again, now with the stored passing's id and the ignored bit added to
  // its flags.
  prime.nFlags |= CLapRow::kFlagIgnored;
  ConsoleSends(MSG_RESULT_ROWS_MODIFIED, [=](CMessage& m) {
    CLapRecord r = prime;
    m.WriteInt(nRun).WriteUInt(1);
    r.WriteClient(m);
  });
  ASSERT_TRUE(m_pConsole->WaitFor(1, [](const viewtest::CViewReader& r) {
    for (const char* pszNumber : {"10", "20"}) {
      const viewtest::SCell* pTime = CellOf(r, pszNumber, "lgcycleHeader_TotalBonusTime");
      const viewtest::SCell* pPoints = CellOf(r, pszNumber, "lgcycleHeader_TotalBonusPoints");
      // Both riders must show zero in the same state of the view; a cell that isn't there keeps
      // the wait going.
      if (!pTime || !pPoints || pTime->nValue != 0 || pPoints->dValue != 0.0) return false;
    }
    return true;
  }));
  // What the Data Manager holds now, as its broadcasts told.
  ASSERT_TRUE(Client(0).WaitReceived(MSG_CATEGORY_MODIFIED, nCategoriesBefore + 1));
  {
    const SSeen last = Client(0).Received(MSG_CATEGORY_MODIFIED).back();
    CZBBuffer b;
    b.WriteBytes(last.payload.data(), static_cast<uint32_t>(last.payload.size()));
    b.Rewind();
    EXPECT_EQ(b.GetInt(), nRun);
    CBaseCategory category;
    // The id travels ahead of the category's body, so it is read separately before Serialize,
    // whose true argument means reading.
    category.SetId(b.GetInt());
    category.Serialize(b, true);
    ASSERT_NE(category.FindPrime(2), nullptr);
    EXPECT_NE(category.FindPrime(2)->GetThirdValue(), 0u);
  }
  // Keyed by rider number and filled in order of arrival, so a later broadcast replaces an earlier
  // one and the map ends with the last bonus told for each rider.
  std::map<std::string, std::pair<int64_t, double>> bonus;
  for (const SSeen& s : Client(0).Received(MSG_COMPETITOR_MODIFIED)) {
    CZBBuffer b;
    b.WriteBytes(s.payload.data(), static_cast<uint32_t>(s.payload.size()));
    b.Rewind();
    b.GetInt();
    const uint32_t nCount = b.GetUInt();
    // The failure check ends the loop when the payload runs out before the count it announced.
    for (uint32_t i = 0; i < nCount && !b.IsFailed(); ++i) {
      CBaseCompetitor rider;
      rider.SetId(b.GetInt());
      rider.Serialize(b, true);
      bonus[rider.GetNumber()] = {rider.GetBonusTime(2), rider.GetBonusPoints(2)};
    }
  }
  // Comparing the whole map also fails when a rider was never broadcast or an unexpected one was.
  EXPECT_EQ(bonus, (std::map<std::string, std::pair<int64_t, double>>{{"10", {0, 0.0}}, {"20", {0, 0.0}}}));
}

}  // namespace
