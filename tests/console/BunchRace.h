#pragma once
// A bunch race on the built program for tests and benchmarks: the program on a data folder of
// its own (inside a shaped cable's server side when asked), with "LinkSendBound" set, and a
// timekeeper's console that builds a race of kRiders riders and gives their passings in bunches,
// each rider's passing a message of its own as a decoder's passings reach the run. Consoles
// that follow the race's views (CSlowConsole) link from either side of the cable.
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "app/ShapedCable.h"
#include "console/ConsoleRace.h"
#include "console/SlowConsole.h"
#include "console/ViewConsole.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/Package.h"
#include "platform/Clock.h"
#include "model/BasePassing.h"

namespace console {

constexpr int kRiders = 150;
constexpr int kBunches = 3;
constexpr auto kBunchEvery = std::chrono::seconds(6);
constexpr auto kRiderGap = std::chrono::milliseconds(20);
constexpr int32_t kLapLine = 257;
// A rider's passings come at least this far apart: within 3 s of a counted lap the server takes
// a passing for the same crossing read by a second transponder.
constexpr auto kShortestLap = std::chrono::milliseconds(3500);
// What may wait for one console: a few of its tables' worth, far below what the race changes
// (more is logged as "linkbacklog").
constexpr uint64_t kSendBound = 2u << 20;

// The views the consoles follow, by handle from 1; the run information shows the race clock and
// is not compared.
const std::vector<std::string> kViews = {"lgView_Results", "lgView_RaceResults", "lgView_AtTheLine", "lgView_RunInfo"};
constexpr uint32_t kComparedViews = 3;

using Clock = std::chrono::steady_clock;

// The server's clock as its start found it, against the wall clock. A server goes on from the
// computer's shared program clock when one set on this boot stands within a second of the wall
// clock (another server may have steered it there), else it takes the wall clock. Passings the
// timekeeper timed by the wall clock came up to a second ahead of such a server, which holds
// each until its time; it times them by the server's clock, as a console on this computer does.
inline std::atomic<int64_t>& ServerFromWall() {
  static std::atomic<int64_t> nFromWall{0};
  return nFromWall;
}
inline int64_t ServerNow() { return platform::WallMicros() - DefaultClockShift() + ServerFromWall().load(); }
inline void FollowServerClock() {
  CProductPackage reader;
  int64_t nFromWall = 0;
  if (reader.InitSharedClock(reader.GetClockMemoryName())) {
    nFromWall = reader.GetServerTime() - (platform::WallMicros() - DefaultClockShift());
    if (nFromWall > 1000000 || nFromWall < -1000000) nFromWall = 0;
  }
  ServerFromWall().store(nFromWall);
  STextEnvironment environment;
  environment.pfnServerTime = &ServerNow;
  SetTextEnvironment(&environment);
}

// The race's size and pace; the defaults are the race above.
struct SRaceShape {
  int nRiders = kRiders;
  int nBunches = kBunches;
  Clock::duration bunchEvery = kBunchEvery;
  Clock::duration riderGap = kRiderGap;
  // The cable the consoles across it share, where there is one.
  apptest::SCableShape cable{1000, 0, 64 * 1024};
  // Further keys of the kernel's settings, as they stand in "Server.xml".
  std::string strKernelKeys;
};

class CBunchRace {
 public:
  explicit CBunchRace(const SRaceShape& shape = SRaceShape()) : m_shape(shape) {}
  ~CBunchRace() { SetTextEnvironment(nullptr); }

  // Starts the program (inside the cable's server side when there is one) and links the
  // timekeeper's console; empty when everything runs, else what failed.
  std::string Start(bool bCable, const std::string& strProgram = VELION_SERVER_PROGRAM) {
    if (bCable) {
      m_pCable = std::make_unique<apptest::CShapedCable>(m_shape.cable);
      if (!m_pCable->IsReady()) return "the cable could not be made";
      m_nAddress = htonl(apptest::CShapedCable::kServerAddress);
    }
    apptest::WriteTestConfiguration(m_data);
    const std::filesystem::path config = m_data / "Config" / "Server.xml";
    if (!apptest::ReplaceInFile(config, "</Kernel>", "<LinkSendBound>" + std::to_string(kSendBound) + "</LinkSendBound>\r\n" + m_shape.strKernelKeys + "</Kernel>"))
      return "no configuration";
    if (m_pCable && !apptest::ReplaceInFile(config, "<ConnectionAddress>127.0.0.1</ConnectionAddress>",
                                            std::string("<ConnectionAddress>") + apptest::CShapedCable::ServerAddressText() +
                                                "</ConnectionAddress>"))
      return "no configuration";
    const std::vector<std::string> arguments{"--data", m_data.string()};
    if (m_pCable) {
      const auto [strIp, all] = m_pCable->ServerCommand(strProgram, arguments);
      m_pServer = std::make_unique<apptest::CProgramRun>(all, std::string(), strIp);
    } else {
      m_pServer = std::make_unique<apptest::CProgramRun>(arguments, std::string(), strProgram);
    }
    if (!m_pServer->IsStarted() || !m_pServer->Err().WaitForText("Connection service started on port ")) return "no server";
    m_nPort = static_cast<uint16_t>(apptest::NumberAfter(m_pServer->Err().Text(), "Connection service started on port "));
    FollowServerClock();
    if (!apptest::WaitUntil([&] {
          const std::string strLog = apptest::DayLog(m_data);
          return strLog.find("The 'Result Manager' module [5] is started") != std::string::npos &&
                 strLog.find("The 'Data Manager' module [4] is started") != std::string::npos;
        }))
      return "the server's modules did not start";
    m_pTimekeeper = std::make_unique<CViewConsole>(0x00000A0B0C0D0E71, 7101,
                                                              [this](const std::string& s) { m_lines.push_back(s); });
    if (!OnServerSide([&] { return m_pTimekeeper->Link(m_nAddress, m_nPort); }) ||
        !m_pTimekeeper->Subscribe(1, kResultProtocol, 30000))
      return "the timekeeper did not link";
    m_pRace = std::make_unique<CRaceCommands>(*m_pTimekeeper, [this](const std::string& s) { m_lines.push_back(s); },
                                                        30000);
    return std::string();
  }

  // The race: a track, an event and the final with its riders.
  bool SetUp() {
    std::vector<std::string> script = {"data", "track T Velodrome", "timeline $T 257 2 Finish", "event E $T -1 Cup",
                                       "run R $E 2 0x0030 Final", "follow $R", "category C $R Elite"};
    for (int n = 1; n <= m_shape.nRiders; ++n)
      script.push_back("competitor K" + std::to_string(n) + " $R " + std::to_string(n) + " " + std::to_string(2000 + n) +
                       " $C Rider " + std::to_string(n));
    if (!Run(script)) return false;
    m_nRun = static_cast<int32_t>(std::stol(m_pRace->Substitute("$R")));
    return true;
  }
  // The final becomes the current run with its green flag, once views follow it (so that its
  // table holds its passings when the flag comes).
  bool StartRace() { return Run({"current $R", "green $R 10000"}); }

  // A console that follows the race's views: reading at once on the server's side of the
  // cable, or as the slow console given.
  std::unique_ptr<CSlowConsole> Follower(uint32_t nProcess, uint64_t nReadBytesPerSecond = 0, int nReceiveBuffer = 0,
                                        bool bAcrossCable = false) {
    auto pConsole = std::make_unique<CSlowConsole>(0x00000A0B0C0D0E00 + nProcess, nProcess, nReadBytesPerSecond,
                                                   nReceiveBuffer);
    const auto link = [&] { return pConsole->Link(m_nAddress, m_nPort); };
    const bool bLinked = bAcrossCable && m_pCable ? m_pCable->InPeer(link) : OnServerSide(link);
    if (!bLinked || !pConsole->Subscribe(std::chrono::seconds(30))) return nullptr;
    return pConsole;
  }
  bool OpenViews(CSlowConsole& console, uint32_t nCount) {
    CParameters params;
    params.Set("UniqueID", std::to_string(m_nRun));
    for (uint32_t h = 1; h <= nCount; ++h)
      if (!console.Open(h, kViews[h - 1], params)) return false;
    for (uint32_t h = 1; h <= nCount; ++h)
      if (!console.WaitReady(h, std::chrono::seconds(60))) return false;
    return true;
  }
  // A follower (above) that has opened the results view and follows its laps; null when it could
  // not.
  std::unique_ptr<CSlowConsole> LapFollower(uint32_t nProcess, uint64_t nReadBytesPerSecond = 0, int nReceiveBuffer = 0,
                                           bool bAcrossCable = false) {
    std::unique_ptr<CSlowConsole> pConsole = Follower(nProcess, nReadBytesPerSecond, nReceiveBuffer, bAcrossCable);
    if (!pConsole || !OpenViews(*pConsole, 1) || !pConsole->FollowLaps(1)) return nullptr;
    return pConsole;
  }
  // That many lap followers across the cable, processes 7601 on; fewer when one could not be made.
  std::vector<std::unique_ptr<CSlowConsole>> LapFollowersAcrossCable(int nCount) {
    std::vector<std::unique_ptr<CSlowConsole>> consoles;
    for (int i = 0; i < nCount; ++i) {
      std::unique_ptr<CSlowConsole> pConsole = LapFollower(7601 + static_cast<uint32_t>(i), 0, 0, true);
      if (!pConsole) break;
      consoles.push_back(std::move(pConsole));
    }
    return consoles;
  }

  // A bunch crosses the line: every rider once, one after the other kRiderGap apart, each
  // passing a message of its own as a decoder's passings reach the run.
  bool Bunch() {
    Clock::time_point next = Clock::now();
    m_posted.emplace_back();
    const std::vector<Clock::time_point>* pLast = m_posted.size() > 1 ? &m_posted[m_posted.size() - 2] : nullptr;
    for (int n = 1; n <= m_shape.nRiders; ++n) {
      // A loaded machine that posted the last bunch late must not bring a rider's passings
      // closer than a lap: the server takes those for a second read of the same crossing.
      Pump(pLast ? std::max(next, (*pLast)[static_cast<size_t>(n - 1)] + kShortestLap) : next);
      next += m_shape.riderGap;
      m_posted.back().push_back(Clock::now());
      const bool bSent = m_pTimekeeper->Post(kDataManager, MSG_PASSINGS_ADDED, [&](CMessage& m) {
        m.WriteInt(m_nRun).WriteInt(1);
        CBasePassing passing(0);
        passing.SetTime(GetNow());
        passing.SetTransponder(2000 + n);
        passing.SetTimelineId(kLapLine);
        passing.SetHits(10);
        passing.SetStrength(100);
        passing.Serialize(m, false);
      });
      if (!bSent) return false;
    }
    return true;
  }
  // Every bunch of the shape, one after the other.
  bool Bunches() {
    Clock::time_point next = Clock::now();
    for (int i = 0; i < m_shape.nBunches; ++i) {
      Pump(next);
      if (!Bunch()) return false;
      next += m_shape.bunchEvery;
    }
    return true;
  }
  // Every bunch, the cable at nSlowKbit for a spell from just after the first bunch, then at
  // nFastKbit; when the spell began and ended.
  bool BunchesWithSlowSpell(uint32_t nSlowKbit, Clock::duration spell, uint32_t nFastKbit, Clock::time_point& slowAt,
                            Clock::time_point& fastAt) {
    std::thread cable([&] {
      std::this_thread::sleep_for(m_shape.riderGap * m_shape.nRiders + std::chrono::milliseconds(500));
      m_pCable->SetRate(nSlowKbit);
      slowAt = Clock::now();
      std::this_thread::sleep_for(spell);
      m_pCable->SetRate(nFastKbit);
      fastAt = Clock::now();
    });
    const bool bRun = Bunches();
    cable.join();
    return bRun;
  }
  // When the rider's passing of the bunch (both from 0) was given.
  Clock::time_point PostedAt(int nBunch, int nRider) const { return m_posted.at(nBunch).at(nRider); }
  const SRaceShape& Shape() const { return m_shape; }
  // The cable, when the race has one.
  apptest::CShapedCable* Cable() { return m_pCable.get(); }
  // The run the race is given in.
  int32_t RunId() const { return m_nRun; }
  // The server's data folder.
  const std::filesystem::path& DataFolder() const { return m_data; }

  // The timekeeper reads what the server sends it while the race goes on.
  void Pump(Clock::time_point until) {
    m_pTimekeeper->PumpUntil([&] { return Clock::now() >= until; }, 60000);
  }

  // The day log's lines with the label.
  std::string LogLines(const std::string& strLabel) {
    std::string strLines;
    const std::string strLog = apptest::DayLog(m_data);
    for (size_t at = strLog.find("\t" + strLabel + "\t"); at != std::string::npos;
         at = strLog.find("\t" + strLabel + "\t", at + 1))
      strLines += strLog.substr(at, strLog.find('\n', at) - at) + "\n";
    return strLines;
  }
  // The server's exit code after SIGTERM.
  int Stop() {
    m_pServer->Signal(SIGTERM);
    return m_pServer->WaitExit();
  }
  // The race command that failed, with what the console wrote.
  const std::string& GetError() const { return m_strError; }

 private:
  bool Run(const std::vector<std::string>& script) {
    for (const std::string& strLine : script) {
      std::vector<std::string> words;
      for (size_t at = 0, end; at < strLine.size(); at = end + 1) {
        end = strLine.find(' ', at);
        if (end == std::string::npos) end = strLine.size();
        words.push_back(m_pRace->Substitute(strLine.substr(at, end - at)));
      }
      m_lines.clear();
      if (!m_pRace->Run(words) || m_lines.empty() || m_lines.back().rfind("error", 0) == 0) {
        m_strError = strLine + ": " + (m_lines.empty() ? std::string() : m_lines.back());
        return false;
      }
    }
    return true;
  }
  template <class F>
  bool OnServerSide(F fn) {
    return m_pCable ? m_pCable->InServer(fn) : fn();
  }

  const SRaceShape m_shape;
  // When each rider's passing was given, by bunch.
  std::vector<std::vector<Clock::time_point>> m_posted;
  kerneltest::CTempFolder m_root;
  const std::filesystem::path m_data = m_root.Path() / "data";
  std::unique_ptr<apptest::CShapedCable> m_pCable;
  uint32_t m_nAddress = htonl(INADDR_LOOPBACK);  // network order, as sockets take it
  uint16_t m_nPort = 0;
  std::unique_ptr<apptest::CProgramRun> m_pServer;
  std::unique_ptr<CViewConsole> m_pTimekeeper;
  std::unique_ptr<CRaceCommands> m_pRace;
  std::vector<std::string> m_lines;
  std::string m_strError;
  int32_t m_nRun = -1;
};

// How long each rider's lap took from its passing to the console that follows the laps of the
// view of that handle (CSlowConsole::FollowLaps), in milliseconds, for the bunches after the
// first (whose crossing starts the first lap); and how many laps never came.
struct SLapLatencies {
  std::vector<double> millis;
  int nMissing = 0;
  // The latency at that fraction of all (0.99: the 99th percentile); -1 without any.
  double At(double dFraction) const {
    if (millis.empty()) return -1;
    std::vector<double> sorted = millis;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = std::min(sorted.size() - 1, static_cast<size_t>(dFraction * static_cast<double>(sorted.size())));
    return sorted[n];
  }
};
inline SLapLatencies LapLatencies(const CBunchRace& race, CSlowConsole& console, uint32_t nHandle) {
  return console.Laps(nHandle, [&](const CLapFollower& laps) {
    SLapLatencies result;
    for (int b = 1; b < race.Shape().nBunches; ++b)
      for (int n = 1; n <= race.Shape().nRiders; ++n) {
        Clock::time_point at;
        if (!laps.ArrivedAt(n, b, at)) {
          ++result.nMissing;
          continue;
        }
        result.millis.push_back(std::chrono::duration<double, std::milli>(at - race.PostedAt(b, n - 1)).count());
      }
    return result;
  });
}

// A loaded machine's server that takes the passings late works through them back to back, faster
// than the riders came, and rightly sends a link that does not carry that pace the latest state of
// several; a server that keeps up does so only for a link that is behind.
constexpr Clock::duration kServerBehind = std::chrono::seconds(1);
// Of a console's holds (CSlowConsole::HeldOfItsOwn) after the time given, those the server made
// while it kept up with the passings: the lap the console was sent last before the hold came
// within kServerBehind of its passing. Judged by the lap before: a hold delays the laps it brings,
// not those before it. Each counted is told in pWhy.
inline int HeldWhileServerKeptUp(const CBunchRace& race, CSlowConsole& console, uint32_t nHandle,
                                 Clock::time_point after = Clock::time_point(), std::string* pWhy = nullptr) {
  // Each lap shown, the first bunch's too: when it came, and how long after its passing.
  std::vector<std::pair<Clock::time_point, Clock::duration>> arrivals = console.Laps(nHandle, [&](const CLapFollower& laps) {
    std::vector<std::pair<Clock::time_point, Clock::duration>> result;
    for (int b = 0; b < race.Shape().nBunches; ++b)
      for (int n = 1; n <= race.Shape().nRiders; ++n) {
        Clock::time_point at;
        if (laps.ArrivedAt(n, b, at)) result.emplace_back(at, at - race.PostedAt(b, n - 1));
      }
    return result;
  });
  std::sort(arrivals.begin(), arrivals.end());
  int nHeld = 0;
  for (Clock::time_point t : console.HeldOfItsOwn(nHandle, after)) {
    const auto it = std::lower_bound(arrivals.begin(), arrivals.end(), std::make_pair(t, Clock::duration::min()));
    if (it != arrivals.begin() && std::prev(it)->second > kServerBehind) continue;
    ++nHeld;
    if (!pWhy || arrivals.empty()) continue;
    const auto ms = [](Clock::duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    *pWhy += " a hold " + ms(t - arrivals.front().first) + " ms after the first lap shown, the lap before it " +
             (it == arrivals.begin() ? std::string("none") : ms(std::prev(it)->second) + " ms after its passing") + ";";
  }
  return nHeld;
}

// How late a console that follows the laps of the view of that handle showed the race's bunches
// after the first, in seconds from each bunch's last passing (all of them given): the longest until it showed every rider with that
// bunch's laps (-1 when it never did), and the longest until a rider's lap of a bunch came; and
// how many laps came later than the bound given.
struct SBunchesShown {
  double dShown = 0;
  double dStalest = 0;
  int nLate = 0;
  std::string strEach;  // each bunch's, for a failure's message
};
// A bunch that ended before notBefore (a cable slow until then) counts from notBefore, and one
// that a console beside the server (reading at once, following the view) showed only later counts
// from then: a loaded machine's server takes its passings late, and that is no time the link took.
inline SBunchesShown BunchesShown(const CBunchRace& race, CSlowConsole& console, uint32_t nHandle,
                                  Clock::duration bound, Clock::time_point notBefore = Clock::time_point(),
                                  CSlowConsole* pBeside = nullptr) {
  std::vector<Clock::time_point> last;
  for (int b = 0; b < race.Shape().nBunches; ++b) {
    Clock::time_point at = std::max(notBefore, race.PostedAt(b, race.Shape().nRiders - 1)), besideAt;
    if (b > 0 && pBeside && pBeside->Laps(nHandle, [&](const CLapFollower& laps) { return laps.AllShownAt(b, besideAt); }))
      at = std::max(at, besideAt);
    last.push_back(at);
  }
  const auto lastOf = [&](int nBunch) { return last[static_cast<size_t>(nBunch)]; };
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  return console.Laps(nHandle, [&](const CLapFollower& laps) {
    SBunchesShown shown;
    // The first bunch's crossing starts the first lap: its riders show no laps yet.
    for (int b = 1; b < race.Shape().nBunches; ++b) {
      Clock::time_point at;
      if (!laps.AllShownAt(b, at)) {
        shown.dShown = -1;
        shown.strEach += " never";
        break;
      }
      shown.dShown = std::max(shown.dShown, seconds(at - lastOf(b)));
      shown.strEach += " " + std::to_string(seconds(at - lastOf(b)));
    }
    laps.ForEachArrival([&](int nLaps, Clock::time_point at) {
      if (nLaps < 1 || nLaps >= race.Shape().nBunches) return;
      shown.dStalest = std::max(shown.dStalest, seconds(at - lastOf(nLaps)));
      shown.nLate += at - lastOf(nLaps) > bound;
    });
    return shown;
  });
}

}  // namespace console
