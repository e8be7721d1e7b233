// Consoles that cannot keep up with a bunch race, against the built program: a timekeeper's
// console builds a race of 150 riders and gives their passings in three bunches, each rider's
// passing a message of its own, while a console that reads at once and two slow ones follow the
// results, race results, at-the-line and run information views. One slow console is across a
// cable shaped to 1 Mbit/s (where the test may make network namespaces; the server then runs in
// one), the other reads 20 kB a second through a small receive buffer. A bunch changes far more
// rows than either slow link carries meanwhile.
//
// Each slow console stays linked, what waits for it stays within a bound far below what the
// race changes (the server's "LinkSendBound" is set to it, so that more would be logged as
// "linkbacklog"), and once the race is over its tables become what a console that opens the
// views then shows, within a few seconds of what its link carries.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/ServerProcessSupport.h"
#include "app/ShapedCable.h"
#include "console/ConsoleRace.h"
#include "console/SlowConsole.h"
#include "console/ViewConsole.h"
#include "foundation/TimeText.h"
#include "kernel/KernelTestSupport.h"
#include "model/BasePassing.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRiders = 150;
constexpr int kBunches = 3;
constexpr auto kBunchEvery = std::chrono::seconds(6);
constexpr auto kRiderGap = std::chrono::milliseconds(20);
constexpr int32_t kLapLine = 257;
// What may wait for one console: a few of its tables' worth, far below what the race changes.
constexpr uint64_t kSendBound = 2u << 20;

// The views the consoles follow, by handle from 1; the run information shows the race clock and
// is not compared.
const std::vector<std::string> kViews = {"lgView_Results", "lgView_RaceResults", "lgView_AtTheLine", "lgView_RunInfo"};
constexpr uint32_t kComparedViews = 3;

struct SSlowConsole {
  const char* pszName;
  bool bAcrossCable;             // else on the server's side, as on loopback
  uint64_t nReadBytesPerSecond;  // 0: as fast as bytes come
  int nReceiveBuffer;            // 0: the system's
  // Once a console that reads at once shows the race's end, the slow one shows it within this.
  std::chrono::seconds catchUp;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The first line in which two tables differ, for a failure's message.
std::string Difference(const std::string& a, const std::string& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  const size_t nLine = n == 0 || a.rfind('\n', n - 1) == std::string::npos ? 0 : a.rfind('\n', n - 1) + 1;
  return "\n  " + a.substr(nLine, a.find('\n', nLine) - nLine).substr(0, 200) + "\n  " +
         b.substr(nLine, b.find('\n', nLine) - nLine).substr(0, 200);
}

class CSlowRace {
 public:
  // Starts the server (inside the cable's server side when there is one) and links the
  // timekeeper's console; empty when everything runs, else what failed.
  std::string Start(bool bCable) {
    if (bCable) {
      apptest::SCableShape shape;
      shape.nRateKbit = 1000;
      shape.nDelayMs = 0;
      m_pCable = std::make_unique<apptest::CShapedCable>(shape);
      if (!m_pCable->IsReady()) return "the cable could not be made";
      m_nAddress = htonl(apptest::CShapedCable::kServerAddress);
    }
    apptest::WriteTestConfiguration(m_data);
    const fs::path config = m_data / "Config" / "Server.xml";
    if (!apptest::ReplaceInFile(config, "</Kernel>", "<LinkSendBound>" + std::to_string(kSendBound) + "</LinkSendBound>\r\n</Kernel>"))
      return "no configuration";
    if (m_pCable && !apptest::ReplaceInFile(config, "<ConnectionAddress>127.0.0.1</ConnectionAddress>",
                                            std::string("<ConnectionAddress>") + apptest::CShapedCable::ServerAddressText() +
                                                "</ConnectionAddress>"))
      return "no configuration";
    const std::vector<std::string> arguments{"--data", m_data.string()};
    if (m_pCable) {
      const auto [strProgram, all] = m_pCable->ServerCommand(VELION_SERVER_PROGRAM, arguments);
      m_pServer = std::make_unique<apptest::CProgramRun>(all, std::string(), strProgram);
    } else {
      m_pServer = std::make_unique<apptest::CProgramRun>(arguments);
    }
    if (!m_pServer->IsStarted() || !m_pServer->Err().WaitForText("Connection service started on port ")) return "no server";
    m_nPort = static_cast<uint16_t>(apptest::NumberAfter(m_pServer->Err().Text(), "Connection service started on port "));
    if (!apptest::WaitUntil([&] {
          const std::string strLog = apptest::DayLog(m_data);
          return strLog.find("The 'Result Manager' module [5] is started") != std::string::npos &&
                 strLog.find("The 'Data Manager' module [4] is started") != std::string::npos;
        }))
      return "the server's modules did not start";
    m_pTimekeeper = std::make_unique<console::CViewConsole>(0x00000A0B0C0D0E71, 7101,
                                                              [this](const std::string& s) { m_lines.push_back(s); });
    if (!OnServerSide([&] { return m_pTimekeeper->Link(m_nAddress, m_nPort); }) ||
        !m_pTimekeeper->Subscribe(1, console::kResultProtocol, 30000))
      return "the timekeeper did not link";
    m_pRace = std::make_unique<console::CRaceCommands>(*m_pTimekeeper, [this](const std::string& s) { m_lines.push_back(s); },
                                                        30000);
    return std::string();
  }

  // The race: a track, an event and the final with its riders.
  bool SetUp() {
    std::vector<std::string> script = {"data", "track T Velodrome", "timeline $T 257 2 Finish", "event E $T -1 Cup",
                                       "run R $E 2 0x0030 Final", "follow $R", "category C $R Elite"};
    for (int n = 1; n <= kRiders; ++n)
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
  std::unique_ptr<console::CSlowConsole> Follower(uint32_t nProcess, const SSlowConsole* pSlow = nullptr) {
    auto pConsole = std::make_unique<console::CSlowConsole>(0x00000A0B0C0D0E00 + nProcess, nProcess,
                                                            pSlow ? pSlow->nReadBytesPerSecond : 0,
                                                            pSlow ? pSlow->nReceiveBuffer : 0);
    const auto link = [&] { return pConsole->Link(m_nAddress, m_nPort); };
    const bool bLinked = pSlow && pSlow->bAcrossCable ? m_pCable->InPeer(link) : OnServerSide(link);
    if (!bLinked || !pConsole->Subscribe(std::chrono::seconds(30))) return nullptr;
    return pConsole;
  }
  bool OpenViews(console::CSlowConsole& console, uint32_t nCount) {
    CParameters params;
    params.Set("UniqueID", std::to_string(m_nRun));
    for (uint32_t h = 1; h <= nCount; ++h)
      if (!console.Open(h, kViews[h - 1], params)) return false;
    for (uint32_t h = 1; h <= nCount; ++h)
      if (!console.WaitReady(h, std::chrono::seconds(60))) return false;
    return true;
  }

  // A bunch crosses the line: every rider once, one after the other kRiderGap apart, each
  // passing a message of its own as a decoder's passings reach the run.
  bool Bunch() {
    Clock::time_point next = Clock::now();
    for (int n = 1; n <= kRiders; ++n) {
      Pump(next);
      next += kRiderGap;
      const bool bSent = m_pTimekeeper->Post(console::kDataManager, MSG_PASSINGS_ADDED, [&](CMessage& m) {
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
  void Stop() {
    m_pServer->Signal(SIGTERM);
    EXPECT_EQ(m_pServer->WaitExit(), 0) << m_pServer->Err().Text();
  }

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
        ADD_FAILURE() << strLine << ": " << (m_lines.empty() ? "" : m_lines.back());
        return false;
      }
    }
    return true;
  }
  template <class F>
  bool OnServerSide(F fn) {
    return m_pCable ? m_pCable->InServer(fn) : fn();
  }

  kerneltest::CTempFolder m_root;
  const fs::path m_data = m_root.Path() / "data";
  std::unique_ptr<apptest::CShapedCable> m_pCable;
  uint32_t m_nAddress = htonl(INADDR_LOOPBACK);  // network order, as sockets take it
  uint16_t m_nPort = 0;
  std::unique_ptr<apptest::CProgramRun> m_pServer;
  std::unique_ptr<console::CViewConsole> m_pTimekeeper;
  std::unique_ptr<console::CRaceCommands> m_pRace;
  std::vector<std::string> m_lines;
  int32_t m_nRun = -1;
};

TEST(SlowConsoleProgramTest, ConsolesThatCannotKeepUpWithABunchRaceShowItsEndWithinSecondsOfWhatTheirLinksCarry) {
  std::vector<SSlowConsole> slow = {
      {"across a cable of 1 Mbit/s", true, 0, 0, std::chrono::seconds(5)},
      {"reading 20 kB a second through a small receive buffer", false, 20000, 8192, std::chrono::seconds(30)},
  };
  const bool bCable = apptest::CShapedCable::WhyNot().empty();
  if (!bCable) {
    std::printf("[ SKIPPED  ] %s: %s\n", slow.front().pszName, apptest::CShapedCable::WhyNot().c_str());
    slow.erase(slow.begin());
  }
  const Clock::time_point start = Clock::now();
  CSlowRace race;
  ASSERT_EQ(race.Start(bCable), "");
  ASSERT_TRUE(race.SetUp());
  std::unique_ptr<console::CSlowConsole> pKeepsUp = race.Follower(7201);
  ASSERT_TRUE(pKeepsUp);
  ASSERT_TRUE(race.OpenViews(*pKeepsUp, 4));
  std::vector<std::unique_ptr<console::CSlowConsole>> slowConsoles;
  for (const SSlowConsole& s : slow) {
    slowConsoles.push_back(race.Follower(7301 + static_cast<uint32_t>(slowConsoles.size()), &s));
    ASSERT_TRUE(slowConsoles.back()) << s.pszName;
    ASSERT_TRUE(race.OpenViews(*slowConsoles.back(), 4)) << s.pszName;
  }
  ASSERT_TRUE(race.StartRace());

  Clock::time_point next = Clock::now();
  for (int i = 0; i < kBunches; ++i) {
    race.Pump(next);
    ASSERT_TRUE(race.Bunch());
    next += kBunchEvery;
  }
  const Clock::time_point lastBunch = Clock::now();
  // Every rider has crossed as often as there were bunches once the console that reads at once
  // shows it: the first crossing after the green flag starts the first lap.
  const std::string strLaps = std::to_string(kBunches - 1);
  ASSERT_TRUE(console::CSlowConsole::WaitFor([&] { return pKeepsUp->Shown(1, "lgHeader_Laps")[strLaps] == kRiders; },
                                             std::chrono::seconds(120)))
      << ::testing::PrintToString(pKeepsUp->Shown(1, "lgHeader_Laps"));
  // A console that opens the views now, reading at once as the first does: both show the same
  // once the server has sent what the race's end changed.
  std::unique_ptr<console::CSlowConsole> pFresh = race.Follower(7401);
  ASSERT_TRUE(pFresh);
  ASSERT_TRUE(race.OpenViews(*pFresh, kComparedViews));
  const auto showsAsFresh = [&](console::CSlowConsole& console) {
    for (uint32_t h = 1; h <= kComparedViews; ++h)
      if (console.Table(h) != pFresh->Table(h)) return false;
    return true;
  };
  ASSERT_TRUE(console::CSlowConsole::WaitFor([&] { return showsAsFresh(*pKeepsUp); }, std::chrono::seconds(30)))
      << Difference(pKeepsUp->Table(1), pFresh->Table(1));
  const Clock::time_point shown = Clock::now();
  std::printf("[ MEASURED ] the race's end shown %.1f s after the last bunch by a console that reads at once (%.2f MB read)\n",
              Seconds(shown - lastBunch), pKeepsUp->GetBytes() / 1e6);

  // The slow consoles catch up side by side.
  std::vector<Clock::time_point> caughtUp(slow.size(), Clock::time_point::max());
  std::chrono::seconds longest(0);
  for (const SSlowConsole& s : slow) longest = std::max(longest, s.catchUp);
  console::CSlowConsole::WaitFor([&] {
    bool bAll = true;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (caughtUp[i] == Clock::time_point::max() && showsAsFresh(*slowConsoles[i])) caughtUp[i] = Clock::now();
      bAll = bAll && caughtUp[i] != Clock::time_point::max();
    }
    return bAll;
  }, longest);
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(slow[i].pszName);
    console::CSlowConsole& console = *slowConsoles[i];
    const bool bCaughtUp = caughtUp[i] != Clock::time_point::max();
    std::printf("[ MEASURED ] %s: shown %s%.1f s later, %.2f MB read\n", slow[i].pszName, bCaughtUp ? "" : "not even ",
                Seconds((bCaughtUp ? caughtUp[i] : Clock::now()) - shown), console.GetBytes() / 1e6);
    EXPECT_TRUE(bCaughtUp && caughtUp[i] - shown <= slow[i].catchUp)
        << "shows what a fresh open shows within " << slow[i].catchUp.count() << " s"
        << Difference(console.Table(1), pFresh->Table(1));
    EXPECT_TRUE(console.IsLinked());
    EXPECT_EQ(console.Errors(), "");
  }
  for (const char* pszLabel : {"linkbacklog", "connectionnoresponse", "failsent", "linkoverflow"})
    EXPECT_EQ(race.LogLines(pszLabel), "");
  race.Stop();
  std::printf("[ MEASURED ] %.0f s in all\n", Seconds(Clock::now() - start));
}

}  // namespace
