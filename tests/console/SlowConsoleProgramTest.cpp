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
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
      {"reading 20 kB a second through an 8 MB receive buffer", false, 20000, 8 << 20, std::chrono::seconds(45)},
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
  std::unique_ptr<CSlowConsole> pConsole = race.LapFollower(7501);
  ASSERT_TRUE(pConsole);
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  ASSERT_TRUE(race.Bunches());
  const std::string strLaps = std::to_string(shape.nBunches - 1);
  ASSERT_TRUE(CSlowConsole::WaitFor([&] { return pConsole->Shown(1, "lgHeader_Laps")[strLaps] == shape.nRiders; },
                                    std::chrono::seconds(120)))
      << ::testing::PrintToString(pConsole->Shown(1, "lgHeader_Laps"));

  // Larger than the 64 kB a socket holds unsent. Not the whole change of some 260 kB: a loaded
  // machine shows the console's link slower at times, and a change larger than its window then
  // goes in pieces, each as the window has room.
  EXPECT_GT(pConsole->GetLargestMessage(), 64u << 10) << "the race's changes are larger than a socket holds";
  const SLapLatencies latencies = LapLatencies(race, *pConsole, 1);
  EXPECT_EQ(latencies.nMissing, 0) << "every rider's every lap is shown as it came";
  // A loaded machine keeps the console's reader off the CPU at times, so that the server's sends
  // wait on it, or its server takes the passings late; the server rightly holds changes back then,
  // and holds none otherwise.
  std::string strHolds;
  EXPECT_EQ(HeldWhileServerKeptUp(race, *pConsole, 1, Clock::time_point(), &strHolds), 0)
      << "changes held back and sent together:" << strHolds;
  std::printf("[ MEASURED ] %zu laps, from passing to console: median %.1f ms, 99th percentile %.1f ms, longest %.1f ms; "
              "largest message %u bytes; %d changes held; the server kept waiting %zu times, for %.0f ms at most\n",
              latencies.millis.size(), latencies.At(0.5), latencies.At(0.99), latencies.At(1.0),
              pConsole->GetLargestMessage(), pConsole->Laps(1, [](const CLapFollower& laps) { return laps.GetMergedChanges(); }),
              pConsole->GetWaits(), std::chrono::duration<double, std::milli>(pConsole->GetLongestWait()).count());
  EXPECT_TRUE(pConsole->IsLinked());
  EXPECT_EQ(pConsole->Errors(), "");
  EXPECT_EQ(race.Stop(), 0);
}

// Eight consoles that share a slow cable with a deep queue (a venue's Wi-Fi or shared uplink:
// 2 Mbit/s with two seconds of queue) follow the results view through a race of 200 riders in
// bunches 10 s apart: four opened it before the race, each alone on the cable then, the other
// four open it as the first bunch crosses the line, so that nothing they were sent before tells
// what their links carry. What waits for a console is what its peer has not acknowledged, the
// bytes in the cable's queue too, never more than its link's window (a change larger than the
// window's room goes as far as it has room); every later change is held as its row's latest
// state and goes as acknowledgements open the window. So each console is sent about one table
// per bunch (some 190 kB; the cable carries it to all eight in about six seconds), no console is
// sent a rider's lap long after the bunch that made it, each shows every bunch's standings within
// seconds of its last passing from the first bunch on (or of when a console beside the server
// shows it, where a loaded machine's server takes the passings later), and every table is what a
// fresh open shows at the end.
TEST(SlowConsoleProgramTest, ConsolesSharingASlowCableWithADeepQueueShowEachBunchWithinSeconds) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  constexpr int kConsoles = 8;
  constexpr int kOpenedBefore = 4;
  constexpr auto kWithin = std::chrono::seconds(12);
  SRaceShape shape;
  shape.nRiders = 200;
  shape.nBunches = 3;
  shape.bunchEvery = std::chrono::seconds(10);
  shape.cable = apptest::SCableShape{2000, 0, 500000};  // 2 Mbit/s, 2 s of queue
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::vector<std::unique_ptr<CSlowConsole>> consoles;
  for (int i = 0; i < kConsoles; ++i) {
    consoles.push_back(race.Follower(7601 + static_cast<uint32_t>(i), 0, 0, true));
    ASSERT_TRUE(consoles.back()) << i;
    if (i >= kOpenedBefore) continue;
    ASSERT_TRUE(race.OpenViews(*consoles.back(), 1)) << i;
    ASSERT_TRUE(consoles.back()->FollowLaps(1));
  }
  // On the server's side, reading at once: when it shows a bunch, the server has taken its passings.
  std::unique_ptr<CSlowConsole> pBeside = race.LapFollower(7650);
  ASSERT_TRUE(pBeside);
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  std::vector<std::future<bool>> opened;
  for (int i = kOpenedBefore; i < kConsoles; ++i)
    opened.push_back(std::async(std::launch::async, [&race, &pConsole = consoles[static_cast<size_t>(i)]] {
      return race.OpenViews(*pConsole, 1) && pConsole->FollowLaps(1);
    }));
  ASSERT_TRUE(race.Bunches());
  for (auto& open : opened) ASSERT_TRUE(open.get());
  const Clock::time_point end = race.PostedAt(shape.nBunches - 1, shape.nRiders - 1);

  std::unique_ptr<CSlowConsole> pFresh = race.Follower(7701);
  ASSERT_TRUE(pFresh);
  ASSERT_TRUE(race.OpenViews(*pFresh, 1));
  const std::string strLaps = std::to_string(shape.nBunches - 1);
  ASSERT_TRUE(CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    return pFresh->Shown(1, "lgHeader_Laps")[strLaps] == shape.nRiders;
  }, std::chrono::seconds(30)));
  Clock::time_point endShown = end;
  ASSERT_TRUE(CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    return pBeside->Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(shape.nBunches - 1, endShown); });
  }, std::chrono::seconds(30)));
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    for (auto& p : consoles)
      if (p->Table(1) != pFresh->Table(1)) return false;
    return true;
  }, std::chrono::duration_cast<std::chrono::milliseconds>(std::max(end, endShown) + kWithin - Clock::now()));

  const SBunchesShown beside = BunchesShown(race, *pBeside, 1, kWithin);
  ASSERT_GE(beside.dShown, 0) << "the console beside the server shows every bunch";
  double dLatest[2] = {0, 0}, dStalest = 0, dMostMB = 0;
  for (int i = 0; i < kConsoles; ++i) {
    SCOPED_TRACE("console " + std::to_string(i) + (i < kOpenedBefore ? ", opened before the race" : ", opened with it"));
    CSlowConsole& console = *consoles[static_cast<size_t>(i)];
    EXPECT_EQ(console.Table(1), pFresh->Table(1)) << "as a fresh open within " << kWithin.count() << " s of the end"
                                                  << Difference(console.Table(1), pFresh->Table(1));
    const SBunchesShown shown = BunchesShown(race, console, 1, kWithin, Clock::time_point(), pBeside.get());
    EXPECT_TRUE(shown.dShown >= 0 && shown.dShown <= Seconds(kWithin)) << "bunches shown (s after each):" << shown.strEach;
    EXPECT_EQ(shown.nLate, 0) << "riders' laps sent more than " << kWithin.count() << " s after their bunch, the last "
                              << shown.dStalest << " s";
    double& dGroup = dLatest[i < kOpenedBefore ? 0 : 1];
    dGroup = shown.dShown < 0 || dGroup < 0 ? -1 : std::max(dGroup, shown.dShown);
    dStalest = std::max(dStalest, shown.dStalest);
    dMostMB = std::max(dMostMB, console.GetBytes() / 1e6);
    EXPECT_TRUE(console.IsLinked());
    EXPECT_EQ(console.Errors(), "");
  }
  std::printf("[ MEASURED ] %d consoles on 2 Mbit/s with 2 s of queue: each bunch shown on the server's side within "
              "%.1f s of its last passing, across the cable within %.1f s of that by those that opened before the race, "
              "%.1f s by those that opened with it; a lap sent at most %.1f s after its bunch; at most %.2f MB read by a "
              "console, %.2f MB by a fresh open\n",
              kConsoles, beside.dShown, dLatest[0], dLatest[1], dStalest, dMostMB, pFresh->GetBytes() / 1e6);
  for (const char* pszLabel : {"linkbacklog", "connectionnoresponse", "failsent", "linkoverflow"})
    EXPECT_EQ(race.LogLines(pszLabel), "");
  EXPECT_EQ(race.Stop(), 0);
}

// Eight consoles share a 2 Mbit/s cable with a second of queue (a venue's Wi-Fi) with a ninth that
// downloads a 20 MB file as the race starts; each bunch of 200 riders changes some 190 kB of every
// console's table, three fifths of what the cable carries in a bunch's time. The download keeps to
// a least window: one grown at the rate the cable showed while the consoles had caught up would
// hold its queue ahead of their standings, the download taking more of it at each bunch. While
// they wait, it reads less than they do together (each bunch is then shown some 4-8 s after its
// last passing on a quiet machine; how late on a loaded one is the machine's, so the share is
// what is judged); once they are shown, the download goes on.
TEST(SlowConsoleProgramTest, ADownloadBesideConsolesOnASharedCableLeavesTheCableToTheirStandings) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  constexpr int kConsoles = 8;
  SRaceShape shape;
  shape.nRiders = 200;
  shape.nBunches = 4;
  shape.bunchEvery = std::chrono::seconds(10);
  shape.cable = apptest::SCableShape{2000, 0, 250000};
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  {
    std::ofstream file(race.DataFolder() / "download.bin", std::ios::binary);
    const std::string strBlock(1u << 20, 'd');
    for (int n = 0; n < 20; ++n) file << strBlock;
  }
  std::vector<std::unique_ptr<CSlowConsole>> consoles = race.LapFollowersAcrossCable(kConsoles);
  ASSERT_EQ(consoles.size(), static_cast<size_t>(kConsoles));
  std::unique_ptr<CSlowConsole> pDownload = race.Follower(7590, 0, 0, true);
  ASSERT_TRUE(pDownload);
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  ASSERT_TRUE(pDownload->Request(1, MSG_FILE_READ, [](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString("download.bin"); }));
  // What the download and the consoles had read, every 20 ms.
  struct SRead {
    Clock::time_point at;
    uint64_t nDownload;
    uint64_t nConsoles;
  };
  std::vector<SRead> reads;
  std::atomic<bool> bStop{false};
  std::thread sampler([&] {
    while (!bStop.load()) {
      SRead read{Clock::now(), pDownload->GetBytes(), 0};
      for (auto& p : consoles) read.nConsoles += p->GetBytes();
      reads.push_back(read);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool bRun = race.Bunches();
  const auto allShown = [&](int nBunch, Clock::time_point& latest) {
    latest = Clock::time_point();
    for (auto& p : consoles) {
      Clock::time_point at;
      if (!p->Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(nBunch, at); })) return false;
      latest = std::max(latest, at);
    }
    return true;
  };
  // How late the bunches are shown is the machine's as much as the cable's: the wait ends when
  // every console shows the last one, and its bound only ends it for one that never does.
  Clock::time_point lastShown;
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    return allShown(shape.nBunches - 1, lastShown);
  }, std::chrono::seconds(180));
  // Once the standings are shown, the download goes on: 500 kB more is two seconds of the cable.
  const uint64_t nDownloadAtShown = pDownload->GetBytes();
  const bool bDownloadGoesOn = CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    return pDownload->GetBytes() >= nDownloadAtShown + 500000;
  }, std::chrono::seconds(30));
  bStop = true;
  sampler.join();
  ASSERT_TRUE(bRun);
  const auto readAt = [&](Clock::time_point at) {
    for (const SRead& read : reads)
      if (read.at >= at) return read;
    return reads.back();
  };
  for (int b = 1; b < shape.nBunches; ++b) {
    SCOPED_TRACE("bunch " + std::to_string(b));
    Clock::time_point shownAt;
    ASSERT_TRUE(allShown(b, shownAt)) << "every console shows the bunch" << [&] {
      std::string strEach;
      for (auto& p : consoles)
        strEach += "\n  " + std::string(p->IsLinked() ? "linked" : "given up") + ", " + std::to_string(p->GetBytes()) +
                   " bytes read, laps shown " + ::testing::PrintToString(p->Shown(1, "lgHeader_Laps"));
      for (const char* pszLabel : {"connectionnoresponse", "failsent", "linkoverflow", "linkbacklog"})
        strEach += "\n" + race.LogLines(pszLabel);
      return strEach;
    }();
    const SRead from = readAt(race.PostedAt(b, shape.nRiders - 1)), to = readAt(shownAt);
    const double dDownload = static_cast<double>(to.nDownload - from.nDownload) / 1e3;
    const double dConsole = static_cast<double>(to.nConsoles - from.nConsoles) / 1e3 / kConsoles;
    std::printf("[ MEASURED ] bunch %d shown %.1f s after its last passing; meanwhile the download read %.0f kB, a console %.0f kB\n",
                b, Seconds(shownAt - race.PostedAt(b, shape.nRiders - 1)), dDownload, dConsole);
    EXPECT_LT(dDownload, dConsole * kConsoles) << "the download's share of the cable while the standings wait";
  }
  for (int i = 0; i < kConsoles; ++i) EXPECT_TRUE(consoles[static_cast<size_t>(i)]->IsLinked()) << "console " << i;
  EXPECT_TRUE(bDownloadGoesOn) << "the download after the standings were shown";
  EXPECT_TRUE(pDownload->IsLinked());
  for (const char* pszLabel : {"connectionnoresponse", "failsent", "linkoverflow"}) EXPECT_EQ(race.LogLines(pszLabel), "");
  EXPECT_EQ(race.Stop(), 0);
}

// A console on a shared 1 Mbit/s cable with a second of queue follows the results view while it
// downloads a folder of files (a backup: every read asked at once, some 3 MB in all, half a minute
// of the cable). A reply is one frame and goes whole once begun, but the replies still to begin
// are no queue ahead of the console's standings: between two replies its views are sent the
// latest state of what they hold, so each bunch reaches it within a reply or two of its end, not
// after the whole download. A console beside the server that reads at once tells when the server
// took each bunch, so that a loaded machine's lateness is not the link's.
TEST(SlowConsoleProgramTest, AConsoleDownloadingFilesIsSentItsStandingsBetweenTheReplies) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  constexpr int kFiles = 12;
  constexpr size_t kFileBytes = 256u << 10;
  SRaceShape shape;
  shape.nRiders = 100;
  shape.nBunches = 4;
  shape.bunchEvery = std::chrono::seconds(4);
  shape.cable = apptest::SCableShape{1000, 0, 125000};
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  for (int n = 1; n <= kFiles; ++n) {
    std::ofstream file(race.DataFolder() / ("part" + std::to_string(n) + ".bin"), std::ios::binary);
    file << std::string(kFileBytes, static_cast<char>('a' + n));
  }
  std::unique_ptr<CSlowConsole> pBeside = race.LapFollower(7595);
  ASSERT_TRUE(pBeside);
  std::unique_ptr<CSlowConsole> pConsole = race.LapFollower(7596, 0, 0, true);
  ASSERT_TRUE(pConsole);
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  const Clock::time_point asked = Clock::now();
  for (int n = 1; n <= kFiles; ++n)
    ASSERT_TRUE(pConsole->Request(CSlowConsole::kFileServer, MSG_FILE_READ, [&](CMessage& m) {
      m.WriteInt(n).WriteInt(1).WriteString("part" + std::to_string(n) + ".bin");
    }));
  ASSERT_TRUE(race.Bunches());
  Clock::time_point downloaded;
  ASSERT_TRUE(CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    Clock::time_point at;
    return pConsole->WaitFileReply(kFiles, std::chrono::milliseconds(0), downloaded) &&
           pConsole->Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(shape.nBunches - 1, at); });
  }, std::chrono::seconds(120))) << (pConsole->IsLinked() ? "linked" : "given up");
  // The replies come in their order.
  for (int n = 1; n < kFiles; ++n) {
    Clock::time_point at, next;
    ASSERT_TRUE(pConsole->WaitFileReply(n, std::chrono::milliseconds(0), at) &&
                pConsole->WaitFileReply(n + 1, std::chrono::milliseconds(0), next)) << "reply " << n;
    EXPECT_LE(at, next) << "reply " << n;
  }
  const SBunchesShown shown = BunchesShown(race, *pConsole, 1, std::chrono::seconds(12), Clock::time_point(), pBeside.get());
  std::printf("[ MEASURED ] %.1f MB downloaded in %.1f s; bunches shown%s s after the server took them, a lap at most "
              "%.1f s late\n",
              kFiles * kFileBytes / 1e6, Seconds(downloaded - asked), shown.strEach.c_str(), shown.dStalest);
  // Each bunch the server took well before the download's end reached the console before it: a
  // reply (some 2 s of the cable) and the views' turn after it, with room to spare.
  constexpr auto kTurn = std::chrono::seconds(6);
  int nJudged = 0;
  for (int b = 1; b < shape.nBunches; ++b) {
    Clock::time_point taken, at;
    ASSERT_TRUE(pBeside->Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(b, taken); })) << "bunch " << b;
    if (taken + kTurn > downloaded) continue;
    ++nJudged;
    ASSERT_TRUE(pConsole->Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(b, at); })) << "bunch " << b;
    EXPECT_TRUE(at < downloaded) << "bunch " << b << " shown " << Seconds(at - taken) << " s after the server took it, "
                              << Seconds(downloaded - taken) << " s before the download's end";
  }
  EXPECT_GE(nJudged, 2) << "the download outlasts the race's first bunches";
  EXPECT_TRUE(pConsole->IsLinked());
  for (const char* pszLabel : {"connectionnoresponse", "failsent", "linkoverflow"}) EXPECT_EQ(race.LogLines(pszLabel), "");
  EXPECT_EQ(race.Stop(), 0);
}

// A console follows the results view through a race of 300 riders 10 ms apart (changes of some
// 260 kB), then takes nothing for two bunches (its network stalled: it falls behind and is sent
// the latest state of its rows), then reads at once again. Once it has taken what waited, it is
// sent every change as it comes, whatever its past: after the first second, in one of the next
// two bunches at least, no more of its changes are held than for a console beside it that never
// fell behind (a loaded machine's server, taking passings late, sends both several riders' laps
// at once, and keeps either reader off the CPU in one bunch or another; a link held to the
// window of its stall is held back in every bunch).
TEST(SlowConsoleProgramTest, AConsoleWhoseLinkIsFastAgainIsSentEveryChangeAtOnceOnceItHasDrained) {
  constexpr int kStalledBunches = 2;
  SRaceShape shape;
  shape.nRiders = 300;
  shape.nBunches = 1 + kStalledBunches + 2;
  shape.riderGap = std::chrono::milliseconds(10);
  // Longer than a rider's shortest lap.
  shape.bunchEvery = shape.riderGap * shape.nRiders + std::chrono::seconds(2);
  // The stall lasts as long as the server takes over the stalled bunches, on a loaded machine
  // longer than the send time and the silence a link stands (thirty of the reader's turns): a
  // link that takes nothing or says nothing for them is given up, which is not what this looks at.
  shape.strKernelKeys = "<LinkSendTimeoutMs>300000</LinkSendTimeoutMs>\r\n<LinkTurnMs>5000</LinkTurnMs>\r\n";
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(false), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  // Reads 100 MB a second through a receive buffer of about one change: at once, as long as it
  // reads. Not one below the loopback's segment size (64 kB): a window that opens by less than a
  // segment is not told to the server, which learns of it only by probing (every 200 ms and more),
  // so a console once stalled would take some 16 kB a fifth of a second long after it drained.
  constexpr int kReceiveBuffer = 256 << 10;
  std::unique_ptr<CSlowConsole> pConsole = race.LapFollower(7801, 100000000, kReceiveBuffer);
  ASSERT_TRUE(pConsole);
  // Alike but for its past: a small receive buffer makes a console's pace that of its reader, which
  // a loaded machine keeps off the CPU at times.
  std::unique_ptr<CSlowConsole> pBeside = race.LapFollower(7802, 100000000, kReceiveBuffer);
  ASSERT_TRUE(pBeside);
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  Clock::time_point next = Clock::now();
  std::vector<Clock::time_point> begun;
  const auto bunch = [&](Clock::time_point at) {
    race.Pump(at);
    begun.push_back(Clock::now());
    next = begun.back() + shape.bunchEvery;
    return race.Bunch();
  };
  ASSERT_TRUE(bunch(next));
  pConsole->SetRate(1);
  for (int b = 0; b < kStalledBunches; ++b) ASSERT_TRUE(bunch(next));
  // The stall lasts until the server has taken the stalled bunches' passings (the console beside
  // it shows them): a loaded machine's server takes them late, and a stall that ended first
  // would have held nothing back.
  ASSERT_TRUE(CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    Clock::time_point at;
    return pBeside->Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(kStalledBunches, at); });
  }, std::chrono::seconds(60)));
  pConsole->SetRate(0);
  // Drained once it shows what a console that opens the view now shows; the timekeeper reads
  // what it is sent meanwhile, so that every passing is read.
  std::unique_ptr<CSlowConsole> pFresh = race.Follower(7899);
  ASSERT_TRUE(pFresh);
  ASSERT_TRUE(race.OpenViews(*pFresh, 1));
  // Until every lap has come the test looks only at the laps: making the whole table text holds
  // the console's reader, and the server rightly holds changes back for a reader held up, which
  // the console beside it, never looked at so, would not be.
  const auto showsAllLaps = [&](int nLaps) {
    return CSlowConsole::WaitFor([&] {
      race.Pump(Clock::now() + std::chrono::milliseconds(20));
      Clock::time_point at;
      return pConsole->Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(nLaps, at); });
    }, std::chrono::seconds(60));
  };
  const auto showsAsFresh = [&](int nLaps) {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    return pFresh->Shown(1, "lgHeader_Laps")[std::to_string(nLaps)] == shape.nRiders &&
           pConsole->Table(1) == pFresh->Table(1);
  };
  ASSERT_TRUE(showsAllLaps(kStalledBunches));
  ASSERT_TRUE(CSlowConsole::WaitFor([&] { return showsAsFresh(kStalledBunches); }, std::chrono::seconds(60)))
      << (pConsole->IsLinked() ? "" : "given up ") << Difference(pConsole->Table(1), pFresh->Table(1)) << ::testing::PrintToString(pFresh->Shown(1, "lgHeader_Laps"));
  const Clock::time_point drained = Clock::now();
  const int nHeldBefore = pConsole->Laps(1, [](const CLapFollower& laps) { return laps.GetMergedChanges(); });
  EXPECT_GT(nHeldBefore, 0) << "the stalled console was sent the latest state of what changed";
  for (int b = 1 + kStalledBunches; b < shape.nBunches; ++b) ASSERT_TRUE(bunch(std::max(next, drained)));
  ASSERT_TRUE(showsAllLaps(shape.nBunches - 1));
  ASSERT_TRUE(CSlowConsole::WaitFor([&] { return showsAsFresh(shape.nBunches - 1); }, std::chrono::seconds(60)))
      << Difference(pConsole->Table(1), pFresh->Table(1)) << ::testing::PrintToString(pFresh->Shown(1, "lgHeader_Laps"));
  // Judged bunch by bunch: on a loaded machine either console's reader is at times kept off the
  // CPU for a while, and the server rightly holds changes back for it then, in one bunch or
  // another. A link held to the window of its stall is held back in every bunch.
  const auto mergedBetween = [&](CSlowConsole& console, Clock::time_point from, Clock::time_point to) {
    return HeldWhileServerKeptUp(race, console, 1, from) - HeldWhileServerKeptUp(race, console, 1, to);
  };
  std::string strEach;
  bool bOneAsBeside = false;
  int nHeld = 0, nBeside = 0;
  for (size_t b = 1 + kStalledBunches; b < begun.size(); ++b) {
    const Clock::time_point from = std::max(begun[b], drained + std::chrono::seconds(1));
    const Clock::time_point to = b + 1 < begun.size() ? begun[b + 1] : Clock::time_point::max();
    const int nBunchHeld = mergedBetween(*pConsole, from, to), nBunchBeside = mergedBetween(*pBeside, from, to);
    bOneAsBeside = bOneAsBeside || nBunchHeld <= nBunchBeside;
    nHeld += nBunchHeld;
    nBeside += nBunchBeside;
    strEach += " " + std::to_string(nBunchHeld) + " vs " + std::to_string(nBunchBeside) + ";";
  }
  EXPECT_TRUE(bOneAsBeside) << "in every bunch after the first second of draining, changes held and sent together "
                               "beyond those a console that never fell behind was sent together:" << strEach;
  const auto allMerged = [&](CSlowConsole& console) {
    return console.Laps(1, [&](const CLapFollower& laps) { return laps.GetMergedChangesAfter(drained + std::chrono::seconds(1)); });
  };
  std::printf("[ MEASURED ] fast again: %d changes held after the first second of draining (%d for a console beside "
              "it; by bunch:%s), %d before; with those after a wait of the console's own, %d (%d beside); the server kept "
              "waiting %zu times (%zu), for %.0f ms at most (%.0f)\n",
              nHeld, nBeside, strEach.c_str(), nHeldBefore, allMerged(*pConsole), allMerged(*pBeside),
              pConsole->GetWaits(), pBeside->GetWaits(),
              std::chrono::duration<double, std::milli>(pConsole->GetLongestWait()).count(),
              std::chrono::duration<double, std::milli>(pBeside->GetLongestWait()).count());
  EXPECT_TRUE(pConsole->IsLinked());
  EXPECT_EQ(pConsole->Errors(), "");
  EXPECT_EQ(race.Stop(), 0);
}

// What the server's sockets hold for the consoles across the cable, each link's largest so far
// (bytes the console has not acknowledged, sent or not), read in the server's namespace.
class CSocketHoldings {
 public:
  explicit CSocketHoldings(apptest::CShapedCable& cable) : m_cable(cable) {
    m_thread = std::thread([this] {
      m_cable.InServer([this] {
        while (!m_bStop.load()) {
          Look();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
      });
    });
  }
  ~CSocketHoldings() { Stop(); }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // Each link's largest, by the console's port.
  std::map<uint32_t, uint64_t> Largest() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_largest;
  }

 private:
  void Look() {
    std::ifstream table("/proc/thread-self/net/tcp");
    std::string strLine;
    std::getline(table, strLine);
    // The peer's address as the table writes it: the address's bytes in the machine's order.
    char szPeer[16];
    std::snprintf(szPeer, sizeof szPeer, "%08X", htonl(apptest::CShapedCable::kPeerAddress));
    while (std::getline(table, strLine)) {
      char szLocal[64], szRemote[64];
      unsigned nState = 0, nTx = 0, nRx = 0;
      if (std::sscanf(strLine.c_str(), " %*u: %63s %63s %x %x:%x", szLocal, szRemote, &nState, &nTx, &nRx) != 5) continue;
      const std::string strRemote = szRemote;
      if (nState != 1 || strRemote.compare(0, 8, szPeer) != 0) continue;
      const uint32_t nPort = static_cast<uint32_t>(std::stoul(strRemote.substr(9), nullptr, 16));
      std::lock_guard<std::mutex> lock(m_mutex);
      m_largest[nPort] = std::max<uint64_t>(m_largest[nPort], nTx);
    }
  }

  apptest::CShapedCable& m_cable;
  std::atomic<bool> m_bStop{false};
  std::mutex m_mutex;
  std::map<uint32_t, uint64_t> m_largest;
  std::thread m_thread;
};

// Four consoles across one 10 Mbit/s cable with a deep queue (a megabyte: a venue's uplink)
// open the results view one after the other before the race, each alone on the cable then, so
// each link shows the whole cable. As the first bunch crosses the line the cable slows to
// 256 kbit/s. What a link showed it carries, it carried alone: the four share the cable, and had
// each been trusted with a fifth of a second of the whole cable, the bunch's changes would wait
// in the cable's queue for half a minute ahead of the latest standings once it slowed. So what
// the server's socket holds for a console never passes its window's tens of kilobytes; the
// rest is held as each row's latest state, and once the cable is fast again every table is what
// a fresh open shows, none cut.
TEST(SlowConsoleProgramTest, ConsolesSharingACableThatSlowsHaveNoMoreThanAWindowEachWaitingInIt) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  constexpr int kConsoles = 4;
  // Tens of kilobytes: the least window, or what a link showed it carries in a burst the cable's
  // shaper let through at once, and a change of a few rows beyond it, whole rows going as they
  // are. A fifth of a second of the whole cable is some 250 kB.
  constexpr uint64_t kMostHeld = 64u << 10;
  SRaceShape shape;
  shape.nRiders = 150;
  shape.nBunches = 3;
  shape.bunchEvery = std::chrono::seconds(5);
  shape.cable = apptest::SCableShape{10000, 0, 1000000};
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::vector<std::unique_ptr<CSlowConsole>> consoles = race.LapFollowersAcrossCable(kConsoles);
  ASSERT_EQ(consoles.size(), static_cast<size_t>(kConsoles));
  CSocketHoldings holdings(*race.Cable());
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  std::thread cable([&] {
    std::this_thread::sleep_for(shape.riderGap * shape.nRiders / 2);
    race.Cable()->SetRate(256);
  });
  const bool bRun = race.Bunches();
  cable.join();
  ASSERT_TRUE(bRun);
  holdings.Stop();
  ASSERT_TRUE(race.Cable()->SetRate(10000));

  std::unique_ptr<CSlowConsole> pFresh = race.Follower(7701);
  ASSERT_TRUE(pFresh);
  ASSERT_TRUE(race.OpenViews(*pFresh, 1));
  const std::string strLaps = std::to_string(shape.nBunches - 1);
  ASSERT_TRUE(CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    return pFresh->Shown(1, "lgHeader_Laps")[strLaps] == shape.nRiders;
  }, std::chrono::seconds(30)));
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    for (auto& p : consoles)
      if (p->Table(1) != pFresh->Table(1)) return false;
    return true;
  }, std::chrono::seconds(60));

  const std::map<uint32_t, uint64_t> largest = holdings.Largest();
  EXPECT_EQ(largest.size(), static_cast<size_t>(kConsoles)) << "a link per console across the cable";
  uint64_t nMost = 0;
  for (const auto& [nPort, nBytes] : largest) {
    EXPECT_LE(nBytes, kMostHeld) << "the server's socket held that much for the console on port " << nPort;
    nMost = std::max(nMost, nBytes);
  }
  for (int i = 0; i < kConsoles; ++i) {
    SCOPED_TRACE("console " + std::to_string(i));
    CSlowConsole& console = *consoles[static_cast<size_t>(i)];
    EXPECT_EQ(console.Table(1), pFresh->Table(1)) << Difference(console.Table(1), pFresh->Table(1));
    EXPECT_TRUE(console.IsLinked()) << "a console that reads is never cut";
    EXPECT_EQ(console.Errors(), "");
  }
  std::printf("[ MEASURED ] %d consoles, the cable slowed from 10 Mbit/s to 256 kbit/s in a bunch: at most %.1f kB held "
              "for a console in the server's socket\n",
              kConsoles, nMost / 1024.0);
  for (const char* pszLabel : {"linkbacklog", "connectionnoresponse", "failsent", "linkoverflow"})
    EXPECT_EQ(race.LogLines(pszLabel), "");
  EXPECT_EQ(race.Stop(), 0);
}

// Two consoles across a 10 Mbit/s cable follow a race of 100 riders in bunches 4 s apart, their
// views opened (and their links seen fast) before it starts. The cable slows to 1 Mbit/s for
// ten seconds, then is fast again. While slow, each is sent the latest state of its rows at its
// share of what the cable carries; once fast, every bunch reaches each within a few hundred
// milliseconds of a console on the server's side, whatever its link showed while slow; none that
// reads is cut.
TEST(SlowConsoleProgramTest, ConsolesAcrossACableThatSlowsForAWhileAreSentEachBunchAsItComesOnceItIsFast) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  constexpr int kConsoles = 2;
  constexpr auto kSlow = std::chrono::seconds(10);
  constexpr auto kStaleWhileSlow = std::chrono::seconds(12);
  constexpr double kOnceFastMillis = 300;
  SRaceShape shape;
  shape.nRiders = 100;
  shape.nBunches = 7;
  shape.bunchEvery = std::chrono::seconds(4);
  shape.cable = apptest::SCableShape{10000, 0, 250000};
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::unique_ptr<CSlowConsole> pDirector = race.LapFollower(7501);
  ASSERT_TRUE(pDirector);
  std::vector<std::unique_ptr<CSlowConsole>> consoles = race.LapFollowersAcrossCable(kConsoles);
  ASSERT_EQ(consoles.size(), static_cast<size_t>(kConsoles));
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  // Slow from after the first bunch, fast again ten seconds later.
  Clock::time_point slowAt, fastAt;
  ASSERT_TRUE(race.BunchesWithSlowSpell(1000, kSlow, 10000, slowAt, fastAt));
  const std::string strLaps = std::to_string(shape.nBunches - 1);
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    for (auto& p : consoles)
      if (p->Shown(1, "lgHeader_Laps")[strLaps] != shape.nRiders) return false;
    return true;
  }, std::chrono::seconds(20));
  std::unique_ptr<CSlowConsole> pFresh = race.Follower(7701);
  ASSERT_TRUE(pFresh);
  ASSERT_TRUE(race.OpenViews(*pFresh, 1));
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    for (auto& p : consoles)
      if (p->Table(1) != pFresh->Table(1)) return false;
    return true;
  }, std::chrono::seconds(10));

  // Once fast: the bunches that began a bunch's time after the cable was fast again.
  const auto shownAt = [&](CSlowConsole& console, int nBunch) {
    return console.Laps(1, [&](const CLapFollower& laps) {
      Clock::time_point at;
      return laps.AllShownAt(nBunch, at) ? std::chrono::duration<double, std::milli>(at - race.PostedAt(nBunch, shape.nRiders - 1)).count() : 1e9;
    });
  };
  double dStalest = 0, dOnceFast = 0;
  for (int i = 0; i < kConsoles; ++i) {
    SCOPED_TRACE("console " + std::to_string(i));
    CSlowConsole& console = *consoles[static_cast<size_t>(i)];
    EXPECT_EQ(console.Table(1), pFresh->Table(1)) << Difference(console.Table(1), pFresh->Table(1));
    // While slow: from each bunch's end (or the cable being slow, or the console on the server's
    // side showing it, on a loaded machine later) until a rider's lap of it came.
    const SBunchesShown slow = BunchesShown(race, console, 1, kStaleWhileSlow, slowAt, pDirector.get());
    EXPECT_EQ(slow.nLate, 0) << "laps sent more than " << kStaleWhileSlow.count() << " s after their bunch, the last "
                             << slow.dStalest << " s";
    dStalest = std::max(dStalest, slow.dStalest);
    for (int b = 1; b < shape.nBunches; ++b) {
      if (race.PostedAt(b, 0) < fastAt + shape.bunchEvery) continue;
      const double dLate = shownAt(console, b) - shownAt(*pDirector, b);
      EXPECT_LE(dLate, kOnceFastMillis) << "bunch " << b << " shown once fast, after the console on the server's side";
      dOnceFast = std::max(dOnceFast, dLate);
    }
    EXPECT_TRUE(console.IsLinked()) << "a console that reads is never cut";
    EXPECT_EQ(console.Errors(), "");
  }
  std::printf("[ MEASURED ] %d consoles, 10 s at 1 Mbit/s: a lap sent at most %.1f s after its bunch; once fast, each "
              "bunch shown by all within %.0f ms of the console on the server's side\n",
              kConsoles, dStalest, dOnceFast);
  for (const char* pszLabel : {"linkbacklog", "connectionnoresponse", "failsent", "linkoverflow"})
    EXPECT_EQ(race.LogLines(pszLabel), "");
  EXPECT_EQ(race.Stop(), 0);
}

// Eight consoles share a cable with a deep queue that carries 256 kbit/s for twenty seconds of a
// bunch race of 60 riders, less than the bunches change, so each is a table or more behind and
// their round trips are seconds long; then the cable carries 10 Mbit/s. What waits for them goes
// as the consoles acknowledge it: within a second of the cable being fast (or of a console on the
// server's side showing it), each shows every bunch that had ended by then; what waits takes
// about a third of that at the new rate. Sent at a rate the system measured in the slow spell,
// as its rate-based congestion control does, it took up to three seconds.
TEST(SlowConsoleProgramTest, ConsolesBehindOnACableThatIsFastAgainAreRightAsSoonAsItCarriesWhatWaits) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  constexpr int kConsoles = 8;
  constexpr auto kSlow = std::chrono::seconds(20);
  constexpr double kRightWithinSeconds = 1.0;
  SRaceShape shape;
  shape.nRiders = 60;
  shape.nBunches = 7;
  shape.bunchEvery = std::chrono::seconds(4);
  shape.cable = apptest::SCableShape{10000, 0, 250000};
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::unique_ptr<CSlowConsole> pDirector = race.LapFollower(7501);
  ASSERT_TRUE(pDirector);
  std::vector<std::unique_ptr<CSlowConsole>> consoles = race.LapFollowersAcrossCable(kConsoles);
  ASSERT_EQ(consoles.size(), static_cast<size_t>(kConsoles));
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  Clock::time_point slowAt, fastAt;
  ASSERT_TRUE(race.BunchesWithSlowSpell(256, kSlow, 10000, slowAt, fastAt));
  int nDone = 0;
  for (int b = 1; b < shape.nBunches && race.PostedAt(b, shape.nRiders - 1) < fastAt; ++b) nDone = b;
  ASSERT_GE(nDone, 4) << "the bunches of the slow spell";
  const auto shownAt = [nDone](CSlowConsole& console, Clock::time_point& at) {
    return console.Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(nDone, at); });
  };
  Clock::time_point at;
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    for (auto& p : consoles)
      if (!shownAt(*p, at)) return false;
    return shownAt(*pDirector, at);
  }, std::chrono::seconds(30));
  ASSERT_TRUE(shownAt(*pDirector, at));
  const Clock::time_point from = std::max(fastAt, at);
  double dRight = 0;
  for (int i = 0; i < kConsoles; ++i) {
    SCOPED_TRACE("console " + std::to_string(i));
    CSlowConsole& console = *consoles[static_cast<size_t>(i)];
    ASSERT_TRUE(shownAt(console, at)) << "bunch " << nDone << " never shown";
    const double d = std::max(0.0, Seconds(at - from));
    EXPECT_LE(d, kRightWithinSeconds) << "every bunch that had ended shown after the cable was fast again";
    dRight = std::max(dRight, d);
    EXPECT_TRUE(console.IsLinked()) << "a console that reads is never cut";
    EXPECT_EQ(console.Errors(), "");
  }
  std::printf("[ MEASURED ] %d consoles, %lld s at 256 kbit/s then 10 Mbit/s: every bunch that had ended shown "
              "%.2f s after the cable was fast\n",
              kConsoles, static_cast<long long>(kSlow.count()), dRight);
  EXPECT_EQ(race.Stop(), 0);
}

// Eight consoles across venue Wi-Fi that drops for 15 s a second into a bunch finish of 200
// riders; the next bunch comes during the drop, another four seconds after it. What the drop
// lost is sent again as the system's retransmission timer says, whose wait doubles with every try
// (unbounded, the try after a drop of 15 s came some 10 s after the cable's return, and one after
// half a minute 23 s after it). Each console shows every bunch that ended during the drop within
// 5 s of the cable's return (or of a console on the server's side showing it), the one after it
// as it comes, and none is given up.
TEST(SlowConsoleProgramTest, ConsolesWhoseCableDropsInABunchFinishShowItWithinSecondsOfItsReturn) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  constexpr int kConsoles = 8;
  constexpr auto kDrop = std::chrono::seconds(15);
  constexpr auto kWithin = std::chrono::seconds(5);
  SRaceShape shape;
  shape.nRiders = 200;
  shape.nBunches = 4;
  shape.bunchEvery = std::chrono::seconds(10);
  shape.cable = apptest::SCableShape{0, 0, 250000};  // the drop is all the cable does
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  if (!race.Cable()->SetCarrying(true)) GTEST_SKIP() << "tc here cannot lose what a cable carries (ifb, clsact, u32, mirred)";
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::unique_ptr<CSlowConsole> pDirector = race.LapFollower(7501);
  ASSERT_TRUE(pDirector);
  std::vector<std::unique_ptr<CSlowConsole>> consoles = race.LapFollowersAcrossCable(kConsoles);
  ASSERT_EQ(consoles.size(), static_cast<size_t>(kConsoles));
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  Clock::time_point backAt;
  bool bDropped = false;
  std::thread cable([&] {
    std::this_thread::sleep_for(shape.bunchEvery + std::chrono::seconds(1));
    bDropped = race.Cable()->SetCarrying(false);
    std::this_thread::sleep_for(kDrop);
    race.Cable()->SetCarrying(true);
    backAt = Clock::now();
  });
  const bool bRun = race.Bunches();
  cable.join();
  ASSERT_TRUE(bRun);
  ASSERT_TRUE(bDropped) << "the cable could not lose what it carries";
  ASSERT_LT(race.PostedAt(2, shape.nRiders - 1), backAt) << "a bunch came during the drop";
  const std::string strLaps = std::to_string(shape.nBunches - 1);
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    for (auto& p : consoles)
      if (p->Shown(1, "lgHeader_Laps")[strLaps] != shape.nRiders) return false;
    return pDirector->Shown(1, "lgHeader_Laps")[strLaps] == shape.nRiders;
  }, std::chrono::seconds(60));
  std::unique_ptr<CSlowConsole> pFresh = race.Follower(7701);
  ASSERT_TRUE(pFresh);
  ASSERT_TRUE(race.OpenViews(*pFresh, 1));
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    for (auto& p : consoles)
      if (p->Table(1) != pFresh->Table(1)) return false;
    return true;
  }, std::chrono::seconds(10));

  double dShown = 0;
  for (int i = 0; i < kConsoles; ++i) {
    SCOPED_TRACE("console " + std::to_string(i));
    CSlowConsole& console = *consoles[static_cast<size_t>(i)];
    EXPECT_EQ(console.Table(1), pFresh->Table(1)) << Difference(console.Table(1), pFresh->Table(1));
    // From each bunch's end, or the cable's return, or the console beside the server showing it.
    const SBunchesShown shown = BunchesShown(race, console, 1, kWithin, backAt, pDirector.get());
    EXPECT_TRUE(shown.dShown >= 0 && shown.dShown <= Seconds(kWithin)) << "bunches shown (s after each):" << shown.strEach;
    EXPECT_EQ(shown.nLate, 0) << "laps sent more than " << kWithin.count() << " s after their bunch or the cable's "
                              << "return, the last " << shown.dStalest << " s";
    dShown = shown.dShown < 0 || dShown < 0 ? -1 : std::max(dShown, shown.dShown);
    EXPECT_TRUE(console.IsLinked()) << "a console whose cable drops is never cut";
    EXPECT_EQ(console.Errors(), "");
  }
  std::printf("[ MEASURED ] %d consoles whose cable dropped for %lld s in a bunch finish: every bunch shown by all "
              "within %.1f s of the cable's return or of its end\n",
              kConsoles, static_cast<long long>(kDrop.count()), dShown);
  for (const char* pszLabel : {"connectionnoresponse", "failsent", "linkoverflow"}) EXPECT_EQ(race.LogLines(pszLabel), "");
  EXPECT_EQ(race.Stop(), 0);
}

// A console across a LAN (100 Mbit/s) that links once the race is under way and opens five
// result views one after the other, 1.5 s apart, as an operator opens windows, between two
// bunches of a race of 300 riders 10 ms apart: each open sends it a whole table, taken in
// milliseconds, and its next request comes seconds later. The bunches that follow reach it within a few hundred
// milliseconds, as they reach a console on the server's side: the pause before a request is no
// time its link took to carry a table.
TEST(SlowConsoleProgramTest, ALanConsoleThatOpensViewsApartIsSentTheNextBunchesAtOnce) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  SRaceShape shape;
  shape.nRiders = 300;
  shape.riderGap = std::chrono::milliseconds(10);
  shape.cable = apptest::SCableShape{100000, 0, 1000000};
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::unique_ptr<CSlowConsole> pBeside = race.LapFollower(7201);
  ASSERT_TRUE(pBeside);
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  ASSERT_TRUE(race.Bunch());
  // After the first bunch, the LAN console links and opens its views 1.5 s apart, then asks for
  // the list of views.
  std::unique_ptr<CSlowConsole> pLan = race.Follower(7301, 0, 0, true);
  ASSERT_TRUE(pLan);
  CParameters params;
  params.Set("UniqueID", std::to_string(race.RunId()));
  uint32_t nHandle = 0;
  for (const char* pszView : {"lgView_Results", "lgView_RaceResults", "lgView_QualifyResults",
                              "lgcycleView_RaceResultsByCategory", "lgcycleView_QualifyResultsByCategory"}) {
    ASSERT_TRUE(pLan->Open(++nHandle, pszView, params));
    ASSERT_TRUE(pLan->WaitReady(nHandle, std::chrono::seconds(30))) << pszView;
    race.Pump(Clock::now() + std::chrono::milliseconds(1500));
  }
  ASSERT_TRUE(pLan->Request(CSlowConsole::kResultManager, MSG_VIEW_LIST, [](CMessage&) {}));
  ASSERT_TRUE(pLan->FollowLaps(1));
  race.Pump(Clock::now() + std::chrono::milliseconds(500));
  for (int b = 1; b < 3; ++b) {
    ASSERT_TRUE(race.Bunch());
    race.Pump(Clock::now() + std::chrono::seconds(1));
  }
  // A loaded machine's server takes the passings late: the LAN console is judged from when the
  // console beside the server shows them, and the wait's bound only ends it for a console that
  // never does. The timekeeper reads what it is sent meanwhile.
  const auto shown = [&](CSlowConsole& console) {
    return CSlowConsole::WaitFor([&] {
      race.Pump(Clock::now() + std::chrono::milliseconds(20));
      return console.Shown(1, "lgHeader_Laps")["2"] == shape.nRiders;
    }, std::chrono::seconds(300));
  };
  ASSERT_TRUE(shown(*pBeside)) << ::testing::PrintToString(pBeside->Shown(1, "lgHeader_Laps"));
  ASSERT_TRUE(shown(*pLan)) << ::testing::PrintToString(pLan->Shown(1, "lgHeader_Laps"));
  const SLapLatencies lan = LapLatencies(race, *pLan, 1), beside = LapLatencies(race, *pBeside, 1);
  std::printf("[ MEASURED ] LAN console opening views 1.5 s apart: laps p50 %.0f ms, p99 %.0f ms, longest %.0f ms; "
              "beside it on the server's side p99 %.0f ms\n",
              lan.At(0.5), lan.At(0.99), lan.At(1.0), beside.At(0.99));
  EXPECT_EQ(lan.nMissing, 0);
  // Beside what the server itself takes on a loaded machine (the console on its side).
  EXPECT_LE(lan.At(0.99), beside.At(0.99) + 300) << "the 99th percentile of its laps, in ms";
  EXPECT_TRUE(pLan->IsLinked());
  EXPECT_EQ(pLan->Errors(), "");
  EXPECT_EQ(race.Stop(), 0);
}

// A console across a LAN reads beside nine consoles that take 64 kB a second and have asked for
// far more than the File Server keeps for all ("LinkFileTotal" 32 MB): four 300 kB tables, each
// followed by a pause, a 100 kB one, then a 5 MB export. Each read is answered from the
// reserve within seconds, as soon as its link has taken what it was sent: its pauses are no
// time its link took, and nothing waits for a measure of its link.
TEST(SlowConsoleProgramTest, ALanConsolesReadsBesideHoardersComeWithinSeconds) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  SRaceShape shape;
  shape.cable = apptest::SCableShape{100000, 0, 1000000};
  shape.strKernelKeys = "<LinkFileTotal>33554432</LinkFileTotal>\r\n";
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  for (const auto& [strName, nBytes] : {std::pair<std::string, size_t>{"big.bin", 8u << 20}, {"five.bin", 5u << 20},
                                        {"table.bin", 300u << 10}, {"small.bin", 100u << 10}})
    std::ofstream(race.DataFolder() / strName, std::ios::binary) << std::string(nBytes, strName[0]);
  std::vector<std::unique_ptr<CSlowConsole>> hoarders;
  for (uint32_t n = 0; n < 9; ++n) {
    hoarders.push_back(race.Follower(6000 + n, 64u << 10, 16384));
    ASSERT_TRUE(hoarders.back());
    for (int i = 0; i < 8; ++i)
      hoarders.back()->Request(1, MSG_FILE_READ, [](CMessage& m) { m.WriteInt(1).WriteInt(1).WriteString("big.bin"); });
  }
  std::unique_ptr<CSlowConsole> pLan = race.Follower(7301, 0, 0, true);
  ASSERT_TRUE(pLan);
  const auto read = [&](int32_t nId, const char* pszName) {
    const Clock::time_point asked = Clock::now();
    pLan->Request(1, MSG_FILE_READ, [&](CMessage& m) { m.WriteInt(nId).WriteInt(1).WriteString(pszName); });
    Clock::time_point at;
    return pLan->WaitFileReply(nId, std::chrono::seconds(10), at) ? Seconds(at - asked) : -1.0;
  };
  std::string strTimes;
  double dLongest = 0;
  int32_t nId = 0;
  for (const char* pszName : {"table.bin", "table.bin", "table.bin", "table.bin", "small.bin", "five.bin"}) {
    const double dTook = read(++nId, pszName);
    strTimes += " " + std::to_string(dTook);
    dLongest = dTook < 0 || dLongest < 0 ? -1 : std::max(dLongest, dTook);
    if (nId <= 4) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  std::printf("[ MEASURED ] reads beside nine hoarders answered in (s):%s\n", strTimes.c_str());
  EXPECT_GE(dLongest, 0) << "a read not answered within 10 s:" << strTimes;
  EXPECT_TRUE(pLan->IsLinked());
  EXPECT_EQ(race.Stop(), 0);
}

}  // namespace

// Eight consoles across one cable (10 Mbit/s, a queue of a second at 512 kbit/s on the server's
// side, as where the server sits on a venue's uplink) follow a race of 100 riders in bunches 4 s
// apart, their views opened before it starts, the first while the cable is idle. After the
// first bunch the cable slows to 512 kbit/s for 18 s, then is fast again. While slow, each
// console is sent the latest state of its rows at its share of the cable: every rider's row
// shows each bunch's lap (or a later one) within about two of its tables at that share of the
// bunch's end, and the consoles share the cable evenly (how long their rows waited, on average,
// within 1.5 times of each other). Handed to the socket whole, a console that linked on the idle
// cable was sent in larger bursts and took twice the share of the others for minutes, while they
// waited for their standings (1.8 to 2.3 times). Once fast, every bunch reaches each about as it
// reaches a console on the server's side.
TEST(SlowConsoleProgramTest, ConsolesOnACableThatSlowsUnderARunningRaceShareItEvenlyAndShowEveryRiderWithinTwoTables) {
  if (!apptest::CShapedCable::WhyNot().empty()) GTEST_SKIP() << apptest::CShapedCable::WhyNot();
  constexpr int kConsoles = 8;
  constexpr auto kSlow = std::chrono::seconds(18);
  // About two of its tables at a console's share of the slow cable (an eighth of 64 kB/s).
  constexpr double kStalestSeconds = 22;
  // Shared evenly, twelve runs at once on eight cores spread the consoles' averages up to 1.30
  // times apart.
  constexpr double kMostUneven = 1.5;
  // A bunch's changes for eight consoles take a few hundred milliseconds of the fast cable; two
  // consoles are held to less (ConsolesAcrossACableThatSlowsForAWhile...).
  constexpr double kOnceFastMillis = 1000;
  SRaceShape shape;
  shape.nRiders = 100;
  shape.nBunches = 8;
  shape.bunchEvery = std::chrono::seconds(4);
  shape.cable = apptest::SCableShape{10000, 0, 64000};
  CBunchRace race(shape);
  ASSERT_EQ(race.Start(true), "");
  ASSERT_TRUE(race.SetUp()) << race.GetError();
  std::unique_ptr<CSlowConsole> pDirector = race.LapFollower(7501);
  ASSERT_TRUE(pDirector);
  std::vector<std::unique_ptr<CSlowConsole>> consoles = race.LapFollowersAcrossCable(kConsoles);
  ASSERT_EQ(consoles.size(), static_cast<size_t>(kConsoles));
  ASSERT_TRUE(race.StartRace()) << race.GetError();
  Clock::time_point slowAt, fastAt;
  ASSERT_TRUE(race.BunchesWithSlowSpell(512, kSlow, 10000, slowAt, fastAt));
  const std::string strLaps = std::to_string(shape.nBunches - 1);
  CSlowConsole::WaitFor([&] {
    race.Pump(Clock::now() + std::chrono::milliseconds(20));
    for (auto& p : consoles)
      if (p->Shown(1, "lgHeader_Laps")[strLaps] != shape.nRiders) return false;
    return pDirector->Shown(1, "lgHeader_Laps")[strLaps] == shape.nRiders;
  }, std::chrono::seconds(20));

  // How long each rider's row waited for each bunch of the slow spell: from the bunch's end (or
  // the cable slowing, or the console on the server's side showing it, on a loaded machine
  // later) until the console showed that lap or a later one.
  const Clock::time_point now = Clock::now();
  const auto firstWith = [&](CSlowConsole& console, int nRider, int nLaps) {
    return console.Laps(1, [&](const CLapFollower& laps) {
      Clock::time_point first = now, at;
      for (int l = nLaps; l < shape.nBunches; ++l)
        if (laps.ArrivedAt(nRider, l, at)) first = std::min(first, at);
      return first;
    });
  };
  std::vector<double> stalest(static_cast<size_t>(kConsoles), 0), mean(static_cast<size_t>(kConsoles), 0);
  int nWaits = 0;
  for (int b = 1; b < shape.nBunches && race.PostedAt(b, 0) < fastAt; ++b) {
    Clock::time_point end = std::max(slowAt, race.PostedAt(b, shape.nRiders - 1)), besideAt;
    if (pDirector->Laps(1, [&](const CLapFollower& laps) { return laps.AllShownAt(b, besideAt); })) end = std::max(end, besideAt);
    for (size_t i = 0; i < consoles.size(); ++i)
      for (int n = 1; n <= shape.nRiders; ++n) {
        const double d = std::max(0.0, Seconds(firstWith(*consoles[i], n, b) - end));
        stalest[i] = std::max(stalest[i], d);
        mean[i] += d;
      }
    nWaits += shape.nRiders;
  }
  ASSERT_GT(nWaits, 0) << "bunches of the slow spell";
  std::string strStalest, strMean;
  for (size_t i = 0; i < consoles.size(); ++i) {
    mean[i] /= nWaits;
    strStalest += " " + std::to_string(stalest[i]).substr(0, 4);
    strMean += " " + std::to_string(mean[i]).substr(0, 4);
  }
  const double dStalest = *std::max_element(stalest.begin(), stalest.end());
  const double dUneven = *std::max_element(mean.begin(), mean.end()) / std::max(1e-3, *std::min_element(mean.begin(), mean.end()));
  EXPECT_LE(dStalest, kStalestSeconds) << "a rider's row waited that long for a bunch's lap; each console's longest:" << strStalest;
  EXPECT_LE(dUneven, kMostUneven) << "consoles on one cable shared it unevenly; each one's rows waited on average:" << strMean;

  const auto shownAt = [&](CSlowConsole& console, int nBunch) {
    return console.Laps(1, [&](const CLapFollower& laps) {
      Clock::time_point at;
      return laps.AllShownAt(nBunch, at) ? std::chrono::duration<double, std::milli>(at - race.PostedAt(nBunch, shape.nRiders - 1)).count() : 1e9;
    });
  };
  double dOnceFast = 0;
  int nOnceFast = 0;
  for (size_t i = 0; i < consoles.size(); ++i) {
    SCOPED_TRACE("console " + std::to_string(i));
    CSlowConsole& console = *consoles[i];
    for (int b = 1; b < shape.nBunches; ++b) {
      if (race.PostedAt(b, 0) < fastAt + shape.bunchEvery) continue;
      const double dLate = shownAt(console, b) - shownAt(*pDirector, b);
      EXPECT_LE(dLate, kOnceFastMillis) << "bunch " << b << " shown once fast, after the console on the server's side";
      dOnceFast = std::max(dOnceFast, dLate);
      ++nOnceFast;
    }
    EXPECT_TRUE(console.IsLinked()) << "a console that reads is never cut";
    EXPECT_EQ(console.Errors(), "");
  }
  EXPECT_GT(nOnceFast, 0) << "a bunch that began once the cable was fast";
  std::printf("[ MEASURED ] %d consoles, %lld s at 512 kbit/s: a row waited at most %.1f s for a bunch's lap (each "
              "console's longest:%s; on average:%s, the most %.2f times the least); once fast, each bunch shown by all "
              "within %.0f ms of the console on the server's side\n",
              kConsoles, static_cast<long long>(kSlow.count()), dStalest, strStalest.c_str(), strMean.c_str(), dUneven, dOnceFast);
  for (const char* pszLabel : {"linkbacklog", "connectionnoresponse", "failsent", "linkoverflow"})
    EXPECT_EQ(race.LogLines(pszLabel), "");
  EXPECT_EQ(race.Stop(), 0);
}
