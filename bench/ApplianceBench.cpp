// The appliance connector taking a day of passings as the appliance resends it after a connect:
// 50,000 passings of a configured decoder in arrays of 100, then 1,000 resent live ones, then
// the timer's tick that sends the kept batch. Beside it in the same run, writing that batch of
// 51,000 passings once.
//   BM_ApplianceResentDay   the notices and the tick, on a new connector each time.
//   BM_ApplianceBatchWrite  the batch written once into a message (the baseline).
// The day reports its best CPU time as a ratio to the write's ("x_batch_write"): kept passings go out
// once per tick, so the day costs a few batch writes, never one per array or per passing.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoders/appliance/QXConnector.h"
#include "decoders/appliance/QXConnectorOwner.h"
#include "decoders/appliance/QXStandIn.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

constexpr uint32_t kDayPassings = 50000;
constexpr uint32_t kPerArray = 100;
constexpr uint32_t kResent = 1000;
constexpr int64_t kNow = 1717000000000000LL;
constexpr int64_t kDay = 86400000000LL;

// Settings with loop 11's decoder configured; broadcasts only counted.
class CBenchOwner : public CQXConnectorOwner {
 public:
  CBenchOwner() {
    m_settings = {{"QX/Decoders/Count", "1"},
                  {"QX/Decoders/Decoder0/DecoderID", "11"},
                  {"QX/Decoders/Decoder0/TimelineID", "7"},
                  {"QX/Decoders/Decoder0/Photocell1Input", "1"},
                  {"QX/Decoders/Decoder0/Photocell2Input", "0"},
                  {"QX/Decoders/Decoder0/StartPulseInput", "2"}};
  }
  void PostPump() override {}
  bool GetSetting(const std::string& strKey, std::string& strValue, const std::string& strDefault) override {
    auto it = m_settings.find(strKey);
    strValue = it == m_settings.end() ? strDefault : it->second;
    return it != m_settings.end();
  }
  bool SetSetting(const std::string&, const std::string&) override { return true; }
  bool RemoveSetting(const std::string&) override { return true; }
  void LogItem(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  void Broadcast(const CMessage& message) override {
    ++m_nMessages;
    m_nBytes += message.GetLength();
  }

  std::map<std::string, std::string> m_settings;
  uint64_t m_nMessages = 0;
  uint64_t m_nBytes = 0;
};

struct SDay {
  std::vector<std::vector<uint8_t>> arrays;  // kPerArray records each
  std::vector<std::vector<uint8_t>> resent;  // one record each
};

const SDay& Day() {
  static const SDay s_day = [] {
    SDay day;
    std::vector<uint8_t> array;
    for (uint32_t i = 0; i < kDayPassings; ++i) {
      SQXPassingInfo p;
      p.nTime = kNow - kDay + 1000000LL * i;
      p.nLocalTime = p.nTime + 3600000000LL;
      p.nId = i + 1;
      p.nDecoderId = 11;
      p.nTransponder = 1000 + i % 700;
      p.nStrength = -1500;
      p.nHits = 40;
      const std::vector<uint8_t> image = QXRecordImage(p);
      array.insert(array.end(), image.begin(), image.end());
      if ((i + 1) % kPerArray == 0) {
        day.arrays.push_back(std::move(array));
        array.clear();
      }
    }
    for (uint32_t i = 0; i < kResent; ++i) {
      SQXPassingInfo p;
      p.nTime = kNow - 1000 + i;
      p.nLocalTime = p.nTime + 3600000000LL;
      p.nId = kDayPassings + 1 + i;
      p.nDecoderId = 11;
      p.nTransponder = 1000 + i % 700;
      p.nFlags = qx::rec::kFlagResent;
      day.resent.push_back(QXRecordImage(p));
    }
    return day;
  }();
  return s_day;
}

void RunDay(CQXConnector& connector) {
  for (const std::vector<uint8_t>& array : Day().arrays)
    CQXConnector::OnPassingNotice(1, qx::kKindFull, array.data(), qx::rec::kPassingSize, kPerArray, &connector);
  for (const std::vector<uint8_t>& record : Day().resent)
    CQXConnector::OnPassingNotice(1, qx::kKindLive, record.data(), qx::rec::kPassingSize, 1, &connector);
  connector.OnTimer();
}

// The thread's CPU time: on a machine shared with other work, wall time measures the others.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class F>
double BestSeconds(F run, int nRuns) {
  double dBest = 1e30;
  for (int i = 0; i < nRuns; ++i) {
    const double t0 = ThreadSeconds();
    run();
    dBest = std::min(dBest, ThreadSeconds() - t0);
  }
  return dBest;
}

// A connector that holds the whole day.
struct SLoaded {
  CBenchOwner owner;
  std::unique_ptr<CQXConnector> pConnector;
  SLoaded() {
    pConnector = std::make_unique<CQXConnector>(owner, GetQuorixStandIn(), std::string(), CQXConnector::SClock());
    pConnector->LoadSettings();
    RunDay(*pConnector);
  }
};

void WriteBatch(CQXConnector& connector) {
  CMessage message(MSG_DEC_PASSING_BATCH, 0, 0, 0);
  connector.WriteStoredPassings(message);
  benchmark::DoNotOptimize(message.GetLength());
}

double BatchWriteSeconds() {
  static const double s_seconds = [] {
    SLoaded loaded;
    return BestSeconds([&] { WriteBatch(*loaded.pConnector); }, 20);
  }();
  return s_seconds;
}

void BM_ApplianceBatchWrite(benchmark::State& state) {
  SLoaded loaded;
  for (auto _ : state) WriteBatch(*loaded.pConnector);
  state.counters["passings"] = loaded.pConnector->GetStoredPassings().GetCount();
  state.counters["best_ms"] = BatchWriteSeconds() * 1000;
}
BENCHMARK(BM_ApplianceBatchWrite)->Unit(benchmark::kMillisecond);

void BM_ApplianceResentDay(benchmark::State& state) {
  uint64_t nMessages = 0, nBytes = 0;
  // Only the notices and the tick are timed: the connector's set-up and teardown are not.
  double dBest = 1e30;
  for (auto _ : state) {
    state.PauseTiming();
    CBenchOwner owner;
    auto pConnector = std::make_unique<CQXConnector>(owner, GetQuorixStandIn(), std::string(), CQXConnector::SClock());
    pConnector->LoadSettings();
    state.ResumeTiming();
    const double t0 = ThreadSeconds();
    RunDay(*pConnector);
    dBest = std::min(dBest, ThreadSeconds() - t0);
    state.PauseTiming();
    nMessages = owner.m_nMessages;
    nBytes = owner.m_nBytes;
    pConnector.reset();
    state.ResumeTiming();
  }
  state.counters["best_ms"] = dBest * 1000;
  state.counters["x_batch_write"] = dBest / BatchWriteSeconds();
  state.counters["messages"] = static_cast<double>(nMessages);
  state.counters["sent_MB"] = static_cast<double>(nBytes) / 1e6;
}
BENCHMARK(BM_ApplianceResentDay)->Unit(benchmark::kMillisecond);

}  // namespace
