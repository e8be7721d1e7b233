#pragma once
// Merged classifications through a real kernel: the Data Manager on a temporary data folder, a
// stand-in decoder module whose passings land in the started runs, the Result Manager (ticked
// by the test every 200 ms), and a client of the Data Manager that builds the race data (an
// event, runs raced by riders) and flags a merge for calculation, then reads back what the
// Data Manager stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dataclient/DataTestSupport.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DataManagerTestSupport.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeRow.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "results/LapRow.h"
#include "results/MergeTable.h"
#include "results/ResultManager.h"
#include "results/ResultManagerTicker.h"

namespace mergekernel {

using namespace datatest;

constexpr uint8_t kFlagCalculate = 0x02;
constexpr uint8_t kFlagCalculated = 0x04;
constexpr int64_t kSecond = 1000000;

// A rider of the tests: the same registration in every run, so the merge combines them.
struct SRider {
  const char* pszRegistration;
  const char* pszNumber;
  const char* pszCategory;
  uint32_t nTransponder;
  double dPoints = 0.0;
};

// The merge as the Data Manager holds it.
struct SStoredMerge {
  uint8_t nFlags = 0;
  std::vector<int32_t> sources;
  std::string strNotQualified;
  std::vector<std::unique_ptr<CBaseMergeRow>> rows;
  std::map<int32_t, std::string> categories;
};

// A Data Manager whose category broadcasts reach the Result Manager late (two seconds unless
// told otherwise).
class CSlowCategoriesDataManager : public CDataManager {
 public:
  explicit CSlowCategoriesDataManager(const SDataManagerSetup& setup,
                                      std::chrono::milliseconds delay = std::chrono::seconds(2))
      : CDataManager(setup), m_delay(delay) {
    m_thread = std::thread([this] { Run(); });
  }
  ~CSlowCategoriesDataManager() override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  using CDataManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override {
    if (pMessage && pMessage->m_To.nModuleId == CResultManager::kModuleId && pMessage->m_nId >= MSG_CATEGORY_ADDED &&
        pMessage->m_nId <= MSG_CATEGORY_REMOVED) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_delayed.emplace_back(std::chrono::steady_clock::now() + m_delay, pMessage);
      m_wake.notify_all();
      return;
    }
    CDataManager::KernelSendMessage(pMessage);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStop) {
      if (m_delayed.empty()) {
        m_wake.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < m_delayed.front().first) {
        m_wake.wait_until(lock, m_delayed.front().first);
        continue;
      }
      CMessage* pMessage = m_delayed.front().second.release();
      m_delayed.pop_front();
      lock.unlock();
      CDataManager::KernelSendMessage(pMessage);
      lock.lock();
    }
  }

  const std::chrono::milliseconds m_delay;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_bStop = false;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<CMessage>>> m_delayed;
  std::thread m_thread;
};

class CMergeKernelTest : public DataManagerKernelTest {
 protected:
  // With bSlowCategories the category broadcasts come that late.
  void Start(bool bSlowCategories = false, std::chrono::milliseconds categoryDelay = std::chrono::seconds(2)) {
    SSetup setup;
    setup.clients = {SClientOptions()};
    setup.bDecoderModule = true;
    if (bSlowCategories)
      setup.makeDataManager = [categoryDelay](const SDataManagerSetup& dm) {
        return new CSlowCategoriesDataManager(dm, categoryDelay);
      };
    setup.beforeStart = [this](CKernelThread& kernel) {
      SResultManagerSetup rm;
      rm.strDataFolder = m_folder.DataFolder();
      rm.strHostName = "rm-host";
      rm.viewFactory = m_viewFactory;
      ASSERT_NE(kernel.RegisterModule(CModuleDescriptor(CResultManager::kModuleId, CResultManager::kModuleName, 0,
                                                        [rm] { return new CResultManager(rm); })),
                nullptr);
      if (m_registerMore) m_registerMore(kernel);
    };
    StartKernel(setup);
    ASSERT_TRUE(Client(0).WaitSubscribed());
    // This kernel runs no timer service: the test ticks the Result Manager every 200 ms.
    m_ticker.Start(m_pKernel.get(), kOwnProcess, kOwnComputer);
  }
  void StopTicking() {
    m_ticker.Stop();
  }
  void Restart() {
    StopTicking();
    m_pKernel.reset();
    m_clients.clear();
    Start();
  }
  void TearDown() override {
    StopTicking();
    DataManagerKernelTest::TearDown();
  }

  std::vector<uint8_t> Ask(uint16_t nId, std::function<void(CMessage&)> write) {
    Client(0).Ask(nId, std::move(write), ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    EXPECT_FALSE(answer.bNoAnswer) << nId;
    return answer.payload;
  }

  // A lap line (timeline 1) on the default track and an event on it; track -1: an event whose
  // track does not exist.
  uint32_t AddEvent(int32_t nTrack = 0) {
    if (!m_bTimeline) {
      Client(0).Send(MSG_TIMELINE_ADDED, datatest::WriteFinishLine);
      EXPECT_TRUE(Client(0).WaitReceived(MSG_TIMELINE_ADDED));
      m_bTimeline = true;
    }
    const std::vector<uint8_t> event = Ask(MSG_EVENT_ADDED, [nTrack](CMessage& m) {
      CBaseEvent e;
      e.SetName("Spring Cup");
      e.SetTrackId(nTrack);
      m.WriteUInt(0);
      datatest::WriteForm(m, e);
    });
    return event.size() >= 4 ? Words(event).front() : 0;
  }
  uint32_t AddRun(uint32_t nEvent, const char* pszName) {
    const std::vector<uint8_t> added = Ask(MSG_RUN_ADDED, [=](CMessage& m) {
      CBaseRun run;
      run.SetName(pszName);
      run.SetEventId(static_cast<int32_t>(nEvent));
      run.SetType(2);
      m.WriteUInt(0);
      datatest::WriteForm(m, run);
    });
    return added.size() >= 4 ? Words(added).front() : 0;
  }
  void SetRunFlags(uint32_t nRun, uint32_t nEvent, const char* pszName, uint16_t nFlags) {
    Ask(MSG_RUN_MODIFIED, [=](CMessage& m) {
      CBaseRun run;
      run.SetName(pszName);
      run.SetEventId(static_cast<int32_t>(nEvent));
      run.SetType(2);
      run.SetFlags(nFlags);
      m.WriteUInt(nRun);
      datatest::WriteForm(m, run);
    });
  }
  // The run's categories by name and its riders, then the run is started, every rider passes
  // the line that many times (a second apart per rider, a minute a lap), and it is stopped.
  // With bGreenFlag a green flag a second before the first passings starts the race, so that
  // its laps count.
  void RaceRun(uint32_t nRun, uint32_t nEvent, const char* pszName, const std::vector<SRider>& riders,
               const std::vector<int>& passes, bool bGreenFlag = false) {
    Ask(MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteInt(static_cast<int32_t>(nRun)); });
    std::map<std::string, int32_t> categories;
    for (const SRider& r : riders) {
      if (!*r.pszCategory || categories.count(r.pszCategory)) continue;
      const size_t nBefore = Client(0).Received(MSG_CATEGORY_ADDED).size();
      Client(0).Send(MSG_CATEGORY_ADDED, [&](CMessage& m) {
        m.WriteUInt(nRun);
        CBaseCategory c;
        c.SetName(r.pszCategory);
        c.Serialize(m, false);
      });
      EXPECT_TRUE(Client(0).WaitReceived(MSG_CATEGORY_ADDED, nBefore + 1));
      categories[r.pszCategory] = static_cast<int32_t>(Words(Client(0).Received(MSG_CATEGORY_ADDED).back().payload).at(1));
    }
    const size_t nBefore = Client(0).Received(MSG_COMPETITOR_ADDED).size();
    Client(0).Send(MSG_COMPETITOR_ADDED, [&](CMessage& m) {
      m.WriteUInt(nRun).WriteUInt(static_cast<uint32_t>(riders.size()));
      for (const SRider& r : riders) {
        CBaseCompetitor c;
        c.SetNumber(r.pszNumber);
        c.SetRegistration(r.pszRegistration);
        c.SetLastName(std::string("Rider ") + r.pszNumber);
        c.SetCategory(*r.pszCategory ? categories[r.pszCategory] : -1);
        c.SetTransponderAt(0, r.nTransponder);
        c.SetPoints(r.dPoints);
        c.Serialize(m, false);
      }
    });
    EXPECT_TRUE(Client(0).WaitReceived(MSG_COMPETITOR_ADDED, nBefore + 1));
    Client(0).Send(MSG_RUN_RELEASE, [=](CMessage& m) { m.WriteInt(static_cast<int32_t>(nRun)); });

    SetRunFlags(nRun, nEvent, pszName, CDMRunList::kFlagRunning);
    const size_t nPassingsBefore = Client(0).Received(MSG_PASSINGS_ADDED).size();
    PostAs(DecoderAddress(), MSG_DEC_PASSINGS, [&](CMessage& m) {
      int nCount = 0;
      for (int n : passes) nCount += n;
      m.WriteUInt(0xFFFFFFFF).WriteUInt(static_cast<uint32_t>(nCount + (bGreenFlag ? 1 : 0)));
      if (bGreenFlag) {
        CBasePassing flag(0);
        flag.SetBits(static_cast<uint8_t>(CLapRow::kKindFlag << 2));
        flag.SetCalculatedBits(CLapRow::kFlagStateStarted);
        flag.SetPrimeCategoryId(-1);
        flag.SetTransponder(-1);
        flag.SetTimelineId(1);
        flag.SetDecoderId(0x123456);
        flag.SetRtcTime(m_nClock - kSecond);
        flag.SetTime(m_nClock - kSecond);
        flag.Serialize(m, false);
      }
      for (int nLap = 0; nLap < 8; ++nLap) {
        for (size_t i = 0; i < riders.size(); ++i) {
          if (nLap >= passes[i]) continue;
          CBasePassing passing(0);
          passing.SetTransponder(static_cast<int32_t>(riders[i].nTransponder));
          passing.SetTimelineId(1);
          passing.SetDecoderId(0x123456);
          const int64_t nTime = m_nClock + nLap * 60 * kSecond + static_cast<int64_t>(i) * kSecond;
          passing.SetRtcTime(nTime);
          passing.SetTime(nTime);
          passing.Serialize(m, false);
        }
      }
    });
    m_nClock += 3600 * kSecond;
    EXPECT_TRUE(Client(0).WaitReceived(MSG_PASSINGS_ADDED, nPassingsBefore + 1));
    SetRunFlags(nRun, nEvent, pszName, 0);
  }

  uint32_t AddMerge(uint32_t nEvent, uint8_t nKind, const std::string& strDefinition) {
    const std::vector<uint8_t> added = Ask(MSG_MERGE_ADDED, [&](CMessage& m) {
      CBaseMerge merge;
      merge.SetName("Omnium");
      merge.SetEventId(static_cast<int32_t>(nEvent));
      merge.SetType(nKind);
      merge.GetParameters().Set("XML", strDefinition);
      m.WriteUInt(0);
      datatest::WriteForm(m, merge);
    });
    return added.size() >= 4 ? Words(added).front() : 0;
  }
  // Asks for a calculation as a console does: 0x02 set, 0x04 (and with it the rows) cleared.
  void Calculate(uint32_t nMerge, uint32_t nEvent, uint8_t nKind, const std::string& strDefinition) {
    Client(0).Send(MSG_MERGE_MODIFIED, [=](CMessage& m) {
      CBaseMerge merge;
      merge.SetName("Omnium");
      merge.SetEventId(static_cast<int32_t>(nEvent));
      merge.SetType(nKind);
      merge.SetFlags(kFlagCalculate);
      merge.GetParameters().Set("XML", strDefinition);
      m.WriteUInt(nMerge);
      datatest::WriteForm(m, merge);
    });
  }
  // Waits until the Data Manager announced the merge computed (0x04 without 0x02).
  bool WaitCalculated(uint32_t nMerge, size_t nTimes = 1) {
    return Client(0).Seen().WaitUntil([&](const std::vector<SSeen>& items) {
      size_t n = 0;
      for (const SSeen& s : items) {
        if (s.nId != MSG_MERGE_MODIFIED || !s.strLabel.empty() || s.payload.size() < 5) continue;
        n += Words(s.payload).front() == nMerge && (s.payload[4] & (kFlagCalculate | kFlagCalculated)) == kFlagCalculated;
      }
      return n >= nTimes;
    });
  }
  SStoredMerge Read(uint32_t nMerge) {
    SStoredMerge stored;
    // The merge record from the Data Manager's snapshot, read by a data client of its own.
    const std::vector<uint8_t> snapshot = Ask(MSG_ALL_DATA, nullptr);
    datactest::SClient reader;
    reader.Bind();
    reader.Deliver(datactest::kLocal, MSG_ALL_DATA,
                   [&](CMessage& m) { m.WriteBytes(snapshot.data(), static_cast<uint32_t>(snapshot.size())); });
    if (const CMerge* pMerge = reader.data.FindMerge(static_cast<int32_t>(nMerge))) {
      stored.nFlags = pMerge->GetFlags();
      stored.sources = pMerge->GetSources();
      stored.strNotQualified = pMerge->GetParameters().GetString("NotQualifiedDescription");
    } else {
      ADD_FAILURE() << "no merge in the snapshot";
    }
    const std::vector<uint8_t> reply = Ask(MSG_MERGE_SUBSCRIBE, [nMerge](CMessage& m) { m.WriteUInt(nMerge); });
    CZBBuffer b;
    b.WriteBytes(reply.data(), static_cast<uint32_t>(reply.size()));
    b.Rewind();
    EXPECT_EQ(b.GetUInt(), nMerge);
    const uint32_t nRows = b.GetUInt();
    for (uint32_t i = 0; i < nRows && !b.IsFailed(); ++i) {
      const int32_t nRowId = b.GetInt();
      auto pRow = std::make_unique<CBaseMergeRow>();
      pRow->Serialize(b, true);
      pRow->SetRowId(nRowId);
      stored.rows.push_back(std::move(pRow));
    }
    const uint32_t nAnnouncements = b.GetUInt();
    EXPECT_EQ(nAnnouncements, 0u);
    const uint32_t nCategories = b.GetUInt();
    for (uint32_t i = 0; i < nCategories && !b.IsFailed(); ++i) {
      const int32_t nId = b.GetInt();
      CBaseCategory c;
      c.Serialize(b, true);
      stored.categories[nId] = c.GetName();
    }
    EXPECT_FALSE(b.IsFailed());
    Client(0).Send(MSG_MERGE_RELEASE, [nMerge](CMessage& m) { m.WriteUInt(nMerge); });
    return stored;
  }

  // The refreshes the computation of the merge took, from its log item.
  int RefreshesLogged() {
    EXPECT_TRUE(WaitLog(CMergeTable::kLogLabel));
    int nRefreshes = -1;
    m_logging.WaitUntil([&](const std::vector<SSeen>& items) {
      for (const SSeen& s : items) {
        if (s.strLabel != CMergeTable::kLogLabel) continue;
        const std::string strText(s.payload.begin(), s.payload.end());
        const size_t nAt = strText.find(" refreshes");
        if (nAt == std::string::npos) continue;
        size_t nStart = nAt;
        while (nStart > 0 && std::isdigit(static_cast<unsigned char>(strText[nStart - 1]))) --nStart;
        nRefreshes = std::stoi(strText.substr(nStart, nAt - nStart));
      }
      return nRefreshes >= 0;
    });
    return nRefreshes;
  }

  // Set before Start: the Result Manager's view service, and modules registered beside it.
  CViewServiceFactory m_viewFactory = nullptr;
  std::function<void(CKernelThread&)> m_registerMore;
  rmtest::CResultManagerTicker m_ticker;
  int64_t m_nAsk = 0;
  bool m_bTimeline = false;
  int64_t m_nClock = 3600 * kSecond;
};

inline std::string Definition(const std::vector<uint32_t>& sources, const std::string& strCollector,
                       const std::string& strFirstFilters = "") {
  std::string s = "<MERGE>";
  for (size_t i = 0; i < sources.size(); ++i) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "<RESULTS id=\"%X\">", sources[i]);
    s += sz;
    if (i == 0) s += strFirstFilters;
    s += "</RESULTS>";
  }
  return s + strCollector + "</MERGE>";
}

}  // namespace mergekernel
