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
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console/BunchRace.h"

using namespace console;

namespace {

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
  CBunchRace race;
  ASSERT_EQ(race.Start(bCable), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::unique_ptr<CSlowConsole> pKeepsUp = race.Follower(7201);
  ASSERT_TRUE(pKeepsUp);
  ASSERT_TRUE(race.OpenViews(*pKeepsUp, 4));
  std::vector<std::unique_ptr<CSlowConsole>> slowConsoles;
  for (const SSlowConsole& s : slow) {
    slowConsoles.push_back(
        race.Follower(7301 + static_cast<uint32_t>(slowConsoles.size()), s.nReadBytesPerSecond, s.nReceiveBuffer, s.bAcrossCable));
    ASSERT_TRUE(slowConsoles.back()) << s.pszName;
    ASSERT_TRUE(race.OpenViews(*slowConsoles.back(), 4)) << s.pszName;
  }
  ASSERT_TRUE(race.StartRace()) << race.GetError();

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
  ASSERT_TRUE(CSlowConsole::WaitFor([&] { return pKeepsUp->Shown(1, "lgHeader_Laps")[strLaps] == kRiders; },
                                             std::chrono::seconds(120)))
      << ::testing::PrintToString(pKeepsUp->Shown(1, "lgHeader_Laps"));
  // A console that opens the views now, reading at once as the first does: both show the same
  // once the server has sent what the race's end changed.
  std::unique_ptr<CSlowConsole> pFresh = race.Follower(7401);
  ASSERT_TRUE(pFresh);
  ASSERT_TRUE(race.OpenViews(*pFresh, kComparedViews));
  const auto showsAsFresh = [&](CSlowConsole& console) {
    for (uint32_t h = 1; h <= kComparedViews; ++h)
      if (console.Table(h) != pFresh->Table(h)) return false;
    return true;
  };
  ASSERT_TRUE(CSlowConsole::WaitFor([&] { return showsAsFresh(*pKeepsUp); }, std::chrono::seconds(30)))
      << Difference(pKeepsUp->Table(1), pFresh->Table(1));
  const Clock::time_point shown = Clock::now();
  std::printf("[ MEASURED ] the race's end shown %.1f s after the last bunch by a console that reads at once (%.2f MB read)\n",
              Seconds(shown - lastBunch), pKeepsUp->GetBytes() / 1e6);

  // The slow consoles catch up side by side.
  std::vector<Clock::time_point> caughtUp(slow.size(), Clock::time_point::max());
  std::chrono::seconds longest(0);
  for (const SSlowConsole& s : slow) longest = std::max(longest, s.catchUp);
  CSlowConsole::WaitFor([&] {
    bool bAll = true;
    for (size_t i = 0; i < slow.size(); ++i) {
      if (caughtUp[i] == Clock::time_point::max() && showsAsFresh(*slowConsoles[i])) caughtUp[i] = Clock::now();
      bAll = bAll && caughtUp[i] != Clock::time_point::max();
    }
    return bAll;
  }, longest);
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(slow[i].pszName);
    CSlowConsole& console = *slowConsoles[i];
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
  EXPECT_EQ(race.Stop(), 0);
  std::printf("[ MEASURED ] %.0f s in all\n", Seconds(Clock::now() - start));
}

// A console on loopback that reads at once, following the results view through a bunch race
// whose messages exceed 64 kB (a rider's passing in a bunch moves the rows of every rider
// behind it): it is sent every change as it comes, each rider's lap in a change of its own, never
// the latest state of several changes held for it as for a console that is behind.
TEST(SlowConsoleProgramTest, AConsoleThatReadsAtOnceIsSentEveryChangeOfABunchRaceAsItComes) {
  // 300 riders 10 ms apart: a change of some 260 kB every 10 ms, each larger than a socket holds.
  SRaceShape shape;
  shape.nRiders = 300;
  shape.nBunches = 3;
  shape.riderGap = std::chrono::milliseconds(10);
  shape.bunchEvery = shape.riderGap * shape.nRiders + std::chrono::milliseconds(500);
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(false), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::unique_ptr<CSlowConsole> pConsole = race.Follower(7501);
  ASSERT_TRUE(pConsole);
  ASSERT_TRUE(race.OpenViews(*pConsole, 1));
  ASSERT_TRUE(pConsole->FollowLaps(1));
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  ASSERT_TRUE(race.Bunches());
  const std::string strLaps = std::to_string(shape.nBunches - 1);
  ASSERT_TRUE(CSlowConsole::WaitFor([&] { return pConsole->Shown(1, "lgHeader_Laps")[strLaps] == shape.nRiders; },
                                    std::chrono::seconds(120)))
      << ::testing::PrintToString(pConsole->Shown(1, "lgHeader_Laps"));

  EXPECT_GT(pConsole->GetLargestMessage(), 200u << 10) << "the race's changes are larger than a socket holds";
  const SLapLatencies latencies = LapLatencies(race, *pConsole, 1);
  EXPECT_EQ(latencies.nMissing, 0) << "every rider's every lap is shown as it came";
  EXPECT_EQ(pConsole->Laps(1, [](const CLapFollower& laps) { return laps.GetMergedChanges(); }), 0)
      << "changes held back and sent together";
  std::printf("[ MEASURED ] %zu laps, from passing to console: median %.1f ms, 99th percentile %.1f ms, longest %.1f ms; "
              "largest message %u bytes\n",
              latencies.millis.size(), latencies.At(0.5), latencies.At(0.99), latencies.At(1.0),
              pConsole->GetLargestMessage());
  EXPECT_TRUE(pConsole->IsLinked());
  EXPECT_EQ(pConsole->Errors(), "");
  EXPECT_EQ(race.Stop(), 0);
}

}  // namespace
