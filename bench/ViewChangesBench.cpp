// What a lap passing costs the built server when consoles follow a race's results: the program
// on a data folder of its own, a race of 300 riders built over a link by a console, and
// consoles that follow its "lgView_Results" (one view, shared: the same parameters), each a
// link of its own that reads every frame. Lap passings come 1 s apart in race time, each given
// to the Data Manager by the building console and followed by a wait longer than the Result
// Manager's tick, so that every passing's changes leave on their own.
//
// The race: every rider has ridden two laps, crossing the line 1 s behind the rider ahead, and
// the first 40 a third. Two kinds of passings follow, 40 of each: "lead", the first 40 riders'
// fourth lap (the field behind them is a lap down and its rows do not change), and "field",
// riders 41 to 80 completing their third lap (each crossing changes the gap to the leader of
// every rider behind). The race is run twice on fresh servers, alike but for the consoles that
// follow the view: one, then twenty.
//
// Bytes: what reaches one console per passing (frames of the view's rows messages, headers
// included), beside the bytes of the rows whose wire form differs from the console's own copy
// (a row's key, label, position and cells): the rows a console had to be told about.
// *_bytes_ratio is the first over the second; the design aims at 2 or less.
//
// CPU: the server's CPU time per passing, less what it spends idle over as long with the same
// consoles linked, once with one console following the view and once with twenty;
// *_cpu_ratio is twenty over one, the design aims at 1.5 or less. Every figure is the median of
// three rounds. The main thread is left out:
// its loop wakes every millisecond to look at its host queue whatever happens, and neither
// passings nor views go through it.
//
// The environment variable VELION_SERVER may name another build of the program to measure.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "console/ConsoleRace.h"
#include "console/ViewConsole.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

constexpr int kRiders = 300;
constexpr int kFollowers = 20;
constexpr int kPassings = 40;
// The riders a lap ahead of the field.
constexpr int kLeaders = 40;
// Longer than a tick of the Result Manager (200 ms): a passing's rows, sent at once or with
// the next tick, have left before the next passing comes.
constexpr auto kPassingWait = std::chrono::milliseconds(300);
constexpr int64_t kLapMillis = 400000;
constexpr uint32_t kFirstTransponder = 5000;

std::vector<std::string> Words(const std::string& strLine) {
  std::istringstream in(strLine);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A console that follows one view over its own link and counts what reaches it: the bytes of
// the view's frames, and the bytes of the rows that differ from its own copy of them.
class CFollower {
 public:
  CFollower(uint16_t nPort, uint32_t nProcess) : m_nProcess(nProcess) {
    m_bLinked = m_peer.Connect(nPort) && m_peer.SendHandshake(linktest::PeerHandshake(0x00000C0C0C0C0D00LL + nProcess, nProcess, 3)) &&
                m_peer.ReadHandshake(m_server);
    m_nComputer = 0x00000C0C0C0C0D00LL + nProcess;
  }
  ~CFollower() { Stop(); }

  bool IsLinked() const { return m_bLinked; }
  // Subscribes to the Result Manager and opens the view; the reading runs from then on.
  bool Open(int32_t nRun) {
    CMessage subscribe(MSG_SUBSCRIBE, Server(console::kResultManager));
    subscribe.WriteUInt(1).WriteUInt(console::kResultProtocol);
    if (!Send(subscribe)) return false;
    CMessage open(MSG_VIEW_OPEN, Server(console::kResultManager));
    open.WriteString("lgView_Results").WriteUInt(1);
    CParameters params;
    params.Set("UniqueID", std::to_string(static_cast<uint32_t>(nRun)));
    params.Serialize(open, false);
    if (!Send(open)) return false;
    m_thread = std::thread([this] { Read(); });
    return true;
  }
  void Stop() {
    m_bRunning = false;
    if (m_thread.joinable()) m_thread.join();
  }
  // True once the complete set of the view has come.
  bool HasRows() const { return m_bHasRows.load(); }
  uint64_t FrameBytes() const { return m_nFrameBytes.load(); }
  uint64_t ChangedBytes() const { return m_nChangedBytes.load(); }
  uint64_t Messages() const { return m_nMessages.load(); }

 private:
  CModuleAddress Server(uint16_t nModule) const { return CModuleAddress(nModule, m_server.nProcessId, m_server.nComputerId); }
  bool Send(CMessage& message) {
    message.SetSource(CModuleAddress(console::kConsoleModule, m_nProcess, m_nComputer));
    message.m_nInnerId = ++m_nInner;
    return m_bLinked && m_peer.SendFrame(message);
  }
  void Read() {
    while (m_bRunning.load()) {
      std::unique_ptr<CMessage> p = m_peer.ReadFrame(50);
      if (!p) {
        if (m_peer.GetLastStatus() != platform::ESocketStatus::kTimeout) return;
        continue;
      }
      if (p->m_nId < MSG_VIEW_ROWS || p->m_nId > MSG_VIEW_ROWS_REMOVED) continue;
      Account(*p);
    }
  }
  // The rows of the message against the console's copy of them.
  void Account(CMessage& message) {
    m_nFrameBytes += kFrameHeaderSize + message.GetLength();
    ++m_nMessages;
    message.Rewind();
    message.GetUInt();
    const uint32_t nLabels = message.GetUInt();
    for (uint32_t i = 0; i < nLabels && !message.IsFailed(); ++i) {
      message.GetInt();
      message.GetString();
      message.GetString();
    }
    const uint32_t nRows = message.GetUInt();
    if (message.m_nId == MSG_VIEW_ROWS) m_copy.clear();
    uint64_t nChanged = 0;
    for (uint32_t i = 0; i < nRows && !message.IsFailed(); ++i) {
      const uint32_t nAt = message.GetPosition();
      const uint32_t nKey = message.GetUInt();
      message.GetUInt();
      message.GetUShort();
      const uint32_t nCells = message.GetUInt();
      if (message.IsFailed() || nCells > message.GetRemaining()) return;
      message.Seek(message.GetPosition() + nCells);
      const std::vector<uint8_t> row(message.GetData() + nAt, message.GetData() + message.GetPosition());
      if (message.m_nId == MSG_VIEW_ROWS_REMOVED) {
        m_copy.erase(nKey);
        nChanged += row.size();
        continue;
      }
      std::vector<uint8_t>& copy = m_copy[nKey];
      if (copy != row) nChanged += row.size();
      copy = row;
    }
    m_nChangedBytes += nChanged;
    if (message.m_nId == MSG_VIEW_ROWS) m_bHasRows = true;
  }

  uint32_t m_nProcess;
  int64_t m_nComputer = 0;
  linktest::CRawPeer m_peer;
  CLinkHandshake m_server;
  bool m_bLinked = false;
  int64_t m_nInner = 0;
  std::thread m_thread;
  std::atomic<bool> m_bRunning{true};
  std::atomic<bool> m_bHasRows{false};
  std::atomic<uint64_t> m_nFrameBytes{0}, m_nChangedBytes{0}, m_nMessages{0};
  std::map<uint32_t, std::vector<uint8_t>> m_copy;
};

// The built server with the race: 300 riders in one category of a race run, made current and
// started three hours ago, each rider over two laps of 400 s, crossing the line 1 s behind the
// rider ahead.
class CRaceServer {
 public:
  bool Start() {
    apptest::WriteTestConfiguration(m_data);
    // VELION_SERVER names another build of the program, to set its figures beside these.
    const char* pszProgram = std::getenv("VELION_SERVER");
    m_pServer = std::make_unique<apptest::CProgramRun>(std::vector<std::string>{"--data", m_data.string()}, std::string(),
                                                       pszProgram ? pszProgram : VELION_SERVER_PROGRAM);
    if (!m_pServer->IsStarted() || !m_pServer->Err().WaitForText("Connection service started on port ")) return false;
    m_nPort = static_cast<uint16_t>(apptest::NumberAfter(m_pServer->Err().Text(), "Connection service started on port "));
    if (!apptest::WaitUntil([&] {
          const std::string strLog = apptest::DayLog(m_data);
          return strLog.find("The 'Result Manager' module [5] is started") != std::string::npos &&
                 strLog.find("The 'Data Manager' module [4] is started") != std::string::npos;
        }))
      return false;
    std::vector<std::string> script = {"link " + std::to_string(m_nPort), "subscribe", "data", "track T Velodrome",
                                       "timeline $T 257 2 Finish", "event E $T -1 Winter Cup", "run R $E 2 0x0030 Final",
                                       "follow $R", "category C $R Elite"};
    for (int r = 1; r <= kRiders; ++r)
      script.push_back("competitor K" + std::to_string(r) + " $R " + std::to_string(r) + " " +
                       std::to_string(kFirstTransponder + r) + " $C Rider " + std::to_string(r));
    // The table loads for a view; once it has, the flag is taken (and the building console
    // follows the table itself, not the view).
    script.push_back("open 1 lgView_Results UniqueID=$R Builder=1");
    script.push_back("wait 1");
    script.push_back("current $R");
    script.push_back("green $R 10800000");
    script.push_back("close 1");
    // The flag's own announcement comes before the first crossing is given, so that it is not
    // taken for the answer to it.
    script.push_back("pump");
    for (int r = 1; r <= kRiders; ++r)
      script.push_back("crossings " + std::to_string(kFirstTransponder + r) + " 257 " +
                       std::to_string(kLapMillis + r * 1000) + " " + std::to_string(kLapMillis) + (r <= kLeaders ? " 3" : " 2"));
    for (const std::string& strLine : script)
      if (!Run(strLine)) {
        std::fprintf(stderr, "failed: %s (%s)\n", strLine.c_str(), m_strLast.c_str());
        return false;
      }
    m_nRun = static_cast<int32_t>(std::stoul(m_race.Substitute("$R")));
    return true;
  }
  // The rider's crossing of the line that long after the start of the race (of 400 s laps)
  // and 1 s behind the rider ahead.
  bool Cross(int nRider, int nLaps) {
    return Run("crossing " + std::to_string(kFirstTransponder + nRider) + " 257 " +
               std::to_string(nLaps * kLapMillis + nRider * 1000));
  }
  // Reads the building console's link meanwhile (it follows the run's table).
  void Pump(std::chrono::milliseconds wait) { m_session.PumpUntil([] { return false; }, wait.count()); }
  // The CPU time of the server's threads but its main one, in milliseconds.
  double CpuMillis() const {
    const std::string strTasks = "/proc/" + std::to_string(m_pServer->Pid()) + "/task";
    uint64_t nNanos = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(strTasks, ec)) {
      if (entry.path().filename() == std::to_string(m_pServer->Pid())) continue;
      std::ifstream in(entry.path() / "schedstat");
      uint64_t n = 0;
      if (in >> n) nNanos += n;
    }
    return static_cast<double>(nNanos) / 1e6;
  }
  uint16_t Port() const { return m_nPort; }
  int32_t RunId() const { return m_nRun; }
  ~CRaceServer() {
    if (m_pServer) {
      m_pServer->Signal(SIGTERM);
      m_pServer->WaitExit();
    }
  }

 private:
  // A command of the test console; false when it wrote an error or a time-out.
  bool Run(const std::string& strLine) {
    std::vector<std::string> w = Words(strLine);
    for (std::string& s : w) s = m_race.Substitute(s);
    m_bFailed = false;
    if (w[0] == "link")
      return m_session.Link(static_cast<uint16_t>(std::stoul(w[1])));
    if (w[0] == "subscribe") return m_session.Subscribe(1, console::kResultProtocol, 30000);
    if (w[0] == "open") {
      CParameters params;
      for (size_t i = 3; i < w.size(); ++i) {
        const size_t n = w[i].find('=');
        params.Set(w[i].substr(0, n), w[i].substr(n + 1));
      }
      return m_session.Open(static_cast<uint32_t>(std::stoul(w[1])), w[2], params);
    }
    if (w[0] == "wait") {
      const uint32_t nHandle = static_cast<uint32_t>(std::stoul(w[1]));
      return m_session.PumpUntil(
          [&] {
            CZBView* p = m_session.FindView(nHandle);
            return p && p->HasDefinition() && !p->IsAwaitingRows();
          },
          30000);
    }
    if (w[0] == "close") return m_session.Close(static_cast<uint32_t>(std::stoul(w[1])), 30000);
    if (w[0] == "pump") {
      Pump(std::chrono::milliseconds(2000));
      return true;
    }
    return m_race.Run(w) && !m_bFailed;
  }

  kerneltest::CTempFolder m_root;
  const std::filesystem::path m_data = m_root.Path() / "data";
  std::unique_ptr<apptest::CProgramRun> m_pServer;
  uint16_t m_nPort = 0;
  int32_t m_nRun = 0;
  bool m_bFailed = false;
  console::CViewConsole m_session{0x00000C0C0C0C0C0CLL, 4242, [this](const std::string& s) { Line(s); }};
  console::CRaceCommands m_race{m_session, [this](const std::string& s) { Line(s); }, 30000};
  void Line(const std::string& s) {
    m_strLast = s;
    if (s.rfind("error", 0) == 0 || s.rfind("timeout", 0) == 0) m_bFailed = true;
  }
  std::string m_strLast;
};

struct SPhase {
  double dCpuPerPassing = 0;
  double dBytesPerPassing = 0;
  double dChangedPerPassing = 0;
};

// The crossings of the riders from the first given on, that many laps of 400 s after the start;
// the server's idle CPU per passing is taken off.
SPhase Measure(CRaceServer& server, std::vector<std::unique_ptr<CFollower>>& followers, int nFirst, int nLaps,
               double dIdlePerPassing) {
  SPhase phase;
  std::vector<uint64_t> bytes, changed;
  for (const auto& p : followers) {
    bytes.push_back(p->FrameBytes());
    changed.push_back(p->ChangedBytes());
  }
  const double dStart = server.CpuMillis();
  for (int r = nFirst; r < nFirst + kPassings; ++r) {
    const auto next = std::chrono::steady_clock::now() + kPassingWait;
    if (!server.Cross(r, nLaps)) return SPhase();
    server.Pump(std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()));
  }
  phase.dCpuPerPassing = std::max(0.0, (server.CpuMillis() - dStart) / kPassings - dIdlePerPassing);
  uint64_t nBytes = 0, nChanged = 0;
  for (size_t i = 0; i < followers.size(); ++i) {
    nBytes += followers[i]->FrameBytes() - bytes[i];
    nChanged += followers[i]->ChangedBytes() - changed[i];
  }
  phase.dBytesPerPassing = static_cast<double>(nBytes) / static_cast<double>(followers.size()) / kPassings;
  phase.dChangedPerPassing = static_cast<double>(nChanged) / static_cast<double>(followers.size()) / kPassings;
  return phase;
}

bool OpenFollowers(CRaceServer& server, std::vector<std::unique_ptr<CFollower>>& followers, size_t nCount) {
  while (followers.size() < nCount) {
    auto p = std::make_unique<CFollower>(server.Port(), static_cast<uint32_t>(7000 + followers.size()));
    if (!p->IsLinked() || !p->Open(server.RunId())) return false;
    followers.push_back(std::move(p));
  }
  return apptest::WaitUntil([&] {
    server.Pump(std::chrono::milliseconds(50));
    return std::all_of(followers.begin(), followers.end(), [](const auto& p) { return p->HasRows(); });
  });
}

struct SRace {
  SPhase lead, field;
  double dIdlePerPassing = 0;
  bool bDone = false;
};

// The race on a fresh server with that many consoles following the view.
SRace RunRace(size_t nConsoles, benchmark::State& state) {
  SRace race;
  CRaceServer server;
  if (!server.Start()) {
    state.SkipWithError("the race could not be built on the server");
    return race;
  }
  std::vector<std::unique_ptr<CFollower>> followers;
  if (!OpenFollowers(server, followers, nConsoles)) {
    state.SkipWithError("a console could not open the view");
    return race;
  }
  // What the server spends with nothing to do, over as long as the passings of a kind take,
  // before them and after them.
  auto idle = [&server] {
    server.Pump(std::chrono::milliseconds(1000));
    const double dStart = server.CpuMillis();
    server.Pump(kPassingWait * kPassings);
    return (server.CpuMillis() - dStart) / kPassings;
  };
  const double dIdleBefore = idle();
  race.lead = Measure(server, followers, 1, 4, 0);
  // The field's third lap is a slow one: each passing comes after every one before.
  race.field = Measure(server, followers, kLeaders + 1, 5, 0);
  const double dIdle = (dIdleBefore + idle()) / 2;
  race.dIdlePerPassing = dIdle;
  for (SPhase* p : {&race.lead, &race.field}) p->dCpuPerPassing = std::max(0.0, p->dCpuPerPassing - dIdle);
  for (auto& p : followers) p->Stop();
  race.bDone = race.lead.dBytesPerPassing > 0 && race.field.dBytesPerPassing > 0;
  if (!race.bDone) state.SkipWithError("a passing was not taken");
  return race;
}

// The middle of the values.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Each round runs both races; the CPU of a machine that others use too varies from round to
// round, so every figure is the median of the rounds.
void BM_LapPassingsFollowedByConsoles(benchmark::State& state) {
  std::map<std::string, std::vector<double>> figures;
  auto keep = [&figures](const std::string& strKind, const SPhase& one, const SPhase& twenty) {
    figures[strKind + "_bytes_per_passing_per_console"].push_back(twenty.dBytesPerPassing);
    figures[strKind + "_changed_row_bytes_per_passing"].push_back(twenty.dChangedPerPassing);
    figures[strKind + "_bytes_ratio"].push_back(
        twenty.dChangedPerPassing > 0 ? twenty.dBytesPerPassing / twenty.dChangedPerPassing : 0);
    figures[strKind + "_cpu_ms_per_passing_1"].push_back(one.dCpuPerPassing);
    figures[strKind + "_cpu_ms_per_passing_20"].push_back(twenty.dCpuPerPassing);
    figures[strKind + "_cpu_ratio"].push_back(one.dCpuPerPassing > 0 ? twenty.dCpuPerPassing / one.dCpuPerPassing : 0);
  };
  for (auto _ : state) {
    const SRace one = RunRace(1, state);
    if (!one.bDone) return;
    const SRace twenty = RunRace(kFollowers, state);
    if (!twenty.bDone) return;
    keep("lead", one.lead, twenty.lead);
    keep("field", one.field, twenty.field);
    figures["idle_cpu_ms_per_passing_1"].push_back(one.dIdlePerPassing);
    figures["idle_cpu_ms_per_passing_20"].push_back(twenty.dIdlePerPassing);
  }
  for (const auto& [strName, values] : figures) state.counters[strName] = Median(values);
}

}  // namespace

BENCHMARK(BM_LapPassingsFollowedByConsoles)->Unit(benchmark::kSecond)->Iterations(3);
