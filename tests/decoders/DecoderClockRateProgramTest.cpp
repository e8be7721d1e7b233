// Decoders whose clocks keep their own time, through the built program synchronising every four
// seconds (every minute, as by default, where that would hide what is tested): a crystal that
// runs fast or slow, a clock moved by less than the jump tolerance, sync groups, a time base lost
// mid-race, a slow uplink and unanswered requests. Each decoder's
// passings keep the steady moment they happened at, so two decoders that saw the same crossing
// can be compared whatever their clocks read: "one scale" is a decoder's stored times against
// the time base's, interpolated over the moments of its passings. Organisers time a start line
// on one decoder and a finish line on another; they must agree all race.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <cstdlib>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ClockProgramFixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kOneScale = 10'000;   // microseconds, decoders whose clocks run at their own rates
constexpr int64_t kAfterStep = 20'000;  // microseconds, after a step or on a slow uplink
constexpr int64_t kUnmoved = 2'000;     // microseconds, what a sync group or a lost time base may move
constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kSyncInterval = 4 * kSecond;  // the fixture's "SyncInterval"

std::string Ms(int64_t nMicros) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "%.1f ms", static_cast<double>(nMicros) / 1e3);
  return sz;
}

class DecoderClockRateTest : public dectest::CClockProgramTest {
 protected:
  static std::vector<decsim::CP3DecoderCore::STimeRequest> Requests(decsim::CScriptedDecoder& decoder) {
    return decoder.WithCore([](decsim::CP3DecoderCore& core) { return core.GetTimeRequests(); });
  }
  // The steady moment of the decoder's nth answered time request on its connection (1: the
  // first), 0 before it.
  static int64_t AnsweredAt(decsim::CScriptedDecoder& decoder, size_t n) {
    for (const auto& r : Requests(decoder))
      if (r.bAnswered && --n == 0) return r.nAt;
    return 0;
  }
  static size_t Answered(decsim::CScriptedDecoder& decoder) {
    const auto requests = Requests(decoder);
    return static_cast<size_t>(std::count_if(
        requests.begin(), requests.end(), [](const decsim::CP3DecoderCore::STimeRequest& r) { return r.bAnswered; }));
  }
  // Waits until each of the decoders has answered n more time requests.
  static bool WaitAnswered(std::initializer_list<decsim::CScriptedDecoder*> decoders, size_t n) {
    std::vector<std::pair<decsim::CScriptedDecoder*, size_t>> targets;
    for (decsim::CScriptedDecoder* p : decoders) targets.emplace_back(p, Answered(*p) + n);
    return apptest::WaitUntil(
        [&] {
          return std::all_of(targets.begin(), targets.end(),
                             [](const auto& t) { return Answered(*t.first) >= t.second; });
        },
        kLong);
  }
  // Where the program clock stands against the steady clock (its time less the steady moment),
  // read through the time service; how far that reading may be off in pnWithin.
  bool ProgramClock(int64_t& nPlace, int64_t* pnWithin = nullptr) const {
    const auto at = std::chrono::steady_clock::now();
    int64_t nTime = 0;
    std::chrono::steady_clock::duration exchange{};
    if (!dectest::ServerTimeAt(m_nTimePort, at, nTime, &exchange)) return false;
    nPlace = nTime - decsim::SteadyMicros(at);
    if (pnWithin) *pnWithin = std::chrono::duration_cast<std::chrono::microseconds>(exchange).count() / 2;
    return true;
  }
  // The decoder's passings against another decoder's scale, made from nFrom on.
  dectest::SErrorFigures OnScaleOf(decsim::CScriptedDecoder& scale, uint32_t nScaleId,
                                   decsim::CScriptedDecoder& decoder, uint32_t nId, int64_t nFrom,
                                   int64_t nBound) const {
    const dectest::CPassingScale on(dectest::StoredAt(m_data, scale, nScaleId));
    return dectest::SErrorFigures::Of(dectest::ScaleErrors(dectest::StoredAt(m_data, decoder, nId), on, nFrom), nBound);
  }
  // How far the decoder's passings made from nFrom on moved from where those made
  // before nSince stood against the steady clock (their median): for a decoder whose clock runs
  // at the steady clock's rate.
  int64_t MovedAgainstSteady(decsim::CScriptedDecoder& decoder, uint32_t nId, int64_t nSince, int64_t nFrom,
                             int64_t nStillFrom = 0) const {
    auto errors = dectest::SteadyErrors(dectest::StoredAt(m_data, decoder, nId));
    errors.erase(std::remove_if(errors.begin(), errors.end(),
                                [&](const dectest::SPassingError& e) { return e.nMade < nStillFrom; }),
                 errors.end());
    return dectest::MovedFrom(errors, nSince, nFrom);
  }
  // Whether the passings made over nSpan up to the latest one stood within nStill of it (their
  // errors); from when they did in nSince.
  static bool StillOver(const std::vector<dectest::SPassingError>& errors, int64_t nSpan, int64_t nStill,
                        int64_t& nSince) {
    if (errors.empty()) return false;
    nSince = errors.back().nMade;
    for (auto it = errors.rbegin(); it != errors.rend() && std::abs(it->nError - errors.back().nError) <= nStill; ++it)
      nSince = it->nMade;
    return errors.back().nMade - nSince >= nSpan;
  }
  // The same of a decoder whose clock runs at the steady clock's rate, against the steady clock.
  bool StillOver(decsim::CScriptedDecoder& decoder, uint32_t nId, int64_t nSpan, int64_t& nSince) const {
    return StillOver(dectest::SteadyErrors(dectest::StoredAt(m_data, decoder, nId)), nSpan, 300, nSince);
  }
  // The day log's lines with the text, from the offset on (a length of the log read before).
  std::vector<std::string> LogLinesSince(size_t nOffset, const std::string& strText) const {
    const std::string strLog = apptest::DayLog(m_data);
    std::istringstream in(strLog.size() > nOffset ? strLog.substr(nOffset) : std::string());
    std::vector<std::string> lines;
    for (std::string strLine; std::getline(in, strLine);)
      if (strLine.find(strText) != std::string::npos) lines.push_back(strLine);
    return lines;
  }
  // The day log's lines of the label logged from the offset on whose text names the decoder.
  std::vector<std::string> LinesNaming(size_t nOffset, const std::string& strLabel, uint32_t nId) const {
    const std::string strLog = apptest::DayLog(m_data);
    return dectest::LogLinesNaming(strLog.size() > nOffset ? strLog.substr(nOffset) : std::string(), strLabel,
                                   dectest::DecoderIdText(nId));
  }
  // The quickest round trip of the time base's answers logged before the offset (microseconds; 0
  // when none was): its clock offset is known to within half of it, so a quicker answer later may
  // still correct it by so much, a move of its own measure.
  int64_t QuickestRoundTripBefore(size_t nOffset, uint32_t nId) const {
    std::istringstream in(apptest::DayLog(m_data).substr(0, nOffset));
    char szId[16];
    std::snprintf(szId, sizeof szId, "\t%X", static_cast<unsigned>(nId));  // the log's last field, in hex
    const std::string strId = szId;
    int64_t nQuickest = 0;
    for (std::string strLine; std::getline(in, strLine);) {
      if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
      const size_t nLag = strLine.find("Network Lag=");
      if (strLine.find("\tclocksync\tDetermine computer clock offset") == std::string::npos || nLag == std::string::npos ||
          strLine.size() < strId.size() || strLine.compare(strLine.size() - strId.size(), strId.size(), strId) != 0)
        continue;
      const int64_t nMicros = static_cast<int64_t>(std::atof(strLine.c_str() + nLag + 12) * 1000.0);
      if (nMicros > 0 && (nQuickest == 0 || nMicros < nQuickest)) nQuickest = nMicros;
    }
    return nQuickest;
  }
  bool ClockLineNames(size_t nOffset, uint32_t nId) const {
    return !LinesNaming(nOffset, "clockoutofsync", nId).empty() || !LinesNaming(nOffset, "clocksync", nId).empty();
  }
};

// Decoders whose clocks run at their own rates, all connected straight to the server: once a
// decoder's rate can have been measured (from its third synchronisation after its first
// offset), each stores the same crossing within 10 ms of the time base for the rest of the race
// (six synchronisations), so two of them within 20 ms of each other: on a loaded computer the
// round trips its answers come back in are a few milliseconds to over ten, and what they allow
// leaves each decoder's offset that open, to either side. Beside a time base at the
// computer's rate, fast and slow crystals (+-100 ppm, and +-500 ppm: 0.5 ms more each second); a
// time base that runs 500 ppm fast, which the program clock follows, beside a decoder at the
// computer's rate and one at the time base's. Kept at the first offset, a clock 500 ppm off
// leaves the scale by 10 ms within 20 s.
struct SRates {
  const char* pszName;
  int64_t nBasePpm;
  std::vector<int64_t> others;
};
void PrintTo(const SRates& c, std::ostream* os) { *os << c.pszName; }
class ClockRateProgramTest : public DecoderClockRateTest, public ::testing::WithParamInterface<SRates> {};

TEST_P(ClockRateProgramTest, EveryDecoderStaysOnOneScaleOnceItsRateIsMeasured) {
  const SRates& c = GetParam();
  StartServer();
  struct SRacer {
    uint32_t nId;
    int64_t nPpm;
    std::unique_ptr<decsim::CScriptedDecoder> p;
    int64_t nJudgedFrom = 0;
  };
  std::vector<SRacer> racers;
  racers.push_back({kBase, c.nBasePpm, nullptr});
  for (size_t i = 0; i < c.others.size(); ++i)
    racers.push_back({kOther + static_cast<uint32_t>(i), c.others[i], nullptr});
  for (SRacer& r : racers) {
    r.p = Connect(r.nId, nullptr, true, [&r](decsim::CP3DecoderCore& core) { core.SetClockRate(r.nPpm); });
    ASSERT_TRUE(WaitTimeAnswered(*r.p)) << ClockLines();
    r.p->Produce(1'000'000);
  }
  for (SRacer& r : racers) ASSERT_TRUE(WaitFlowing(r.nId)) << ClockLines();
  // Its first answer and three synchronisations after it.
  for (SRacer& r : racers) {
    ASSERT_TRUE(apptest::WaitUntil([&] { return AnsweredAt(*r.p, 4) != 0; }, kLong)) << ClockLines();
    r.nJudgedFrom = std::max(AnsweredAt(*r.p, 4), AnsweredAt(*r.p, 1) + 12 * kSecond);
  }
  int64_t nAllJudged = 0;
  for (const SRacer& r : racers) nAllJudged = std::max(nAllJudged, r.nJudgedFrom);
  ASSERT_TRUE(apptest::WaitUntil([&] { return decsim::SteadyMicros() >= nAllJudged; }, kLong));
  ASSERT_TRUE(WaitTimeRequests(*racers[0].p, 6)) << ClockLines();
  for (SRacer& r : racers) r.p->EndPassings();
  for (SRacer& r : racers) EndAndWaitStored(*r.p, r.nId);
  std::string strFigures;
  bool bBeyond = false;
  for (size_t i = 0; i < racers.size(); ++i)
    for (size_t j = i + 1; j < racers.size(); ++j) {
      const int64_t nBound = i == 0 ? kOneScale : 2 * kOneScale;
      const auto figures = OnScaleOf(*racers[i].p, racers[i].nId, *racers[j].p, racers[j].nId,
                                     std::max(racers[i].nJudgedFrom, racers[j].nJudgedFrom), nBound);
      EXPECT_GT(figures.nCount, 0u);
      bBeyond = bBeyond || figures.nMaxAbs > nBound;
      strFigures += std::string(i == 0 ? "time base at " : "decoder at ") + std::to_string(racers[i].nPpm) +
                    " ppm against decoder at " + std::to_string(racers[j].nPpm) + " ppm: " + figures.Text() + "\n";
    }
  std::printf("[ MEASURED ] %s", strFigures.c_str());
  EXPECT_FALSE(bBeyond) << "a decoder more than " << Ms(kOneScale) << " from the time base, or two more than "
                        << Ms(2 * kOneScale) << " apart:\n" << strFigures << ClockLines();
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRateProgram, ClockRateProgramTest,
                         ::testing::Values(SRates{"FastAndSlowBesideAPromptTimeBase", 0, {100, -100, 500, -500}},
                                           SRates{"TimeBaseOffTheComputer", 500, {0, 500}}),
                         [](const ::testing::TestParamInfo<SRates>& info) { return std::string(info.param.pszName); });

// Clocks moved by 250 ms, less than the jump tolerance, as a GPS lock or an operator moves one:
// first one decoder's ahead and another's back, then the time base's ahead. From two
// synchronisations after each step on, every decoder is on one scale with the time base within
// 20 ms, the time base's passings stay where they were against the steady clock (the program
// clock does not follow its step, which would move every other decoder), and a clock line names
// each decoder whose clock stepped. Kept at their offsets, the stepped decoders store every later
// passing 250 ms off, without a word.
TEST_F(DecoderClockRateTest, ClockStepsBelowTheJumpToleranceAreFollowed) {
  constexpr int64_t kStep = 250'000;
  const uint32_t kAhead = kOther, kBack = kOther + 1;
  StartServer();
  auto base = Connect(kBase, nullptr);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  auto ahead = Connect(kAhead, nullptr);
  auto back = Connect(kBack, nullptr);
  for (auto* p : {ahead.get(), back.get()}) {
    ASSERT_TRUE(WaitTimeAnswered(*p)) << ClockLines();
    p->Produce(1'000'000);
  }
  for (const uint32_t nId : {kBase, kAhead, kBack}) ASSERT_TRUE(WaitFlowing(nId)) << ClockLines();
  ASSERT_TRUE(WaitTimeRequests(*base, 2)) << ClockLines();

  const size_t nLogBefore = apptest::DayLog(m_data).size();
  ahead->WithCore([](decsim::CP3DecoderCore& core) { core.JumpClock(kStep); });
  back->WithCore([](decsim::CP3DecoderCore& core) { core.JumpClock(-kStep); });
  ASSERT_TRUE(WaitAnswered({ahead.get(), back.get()}, 2)) << ClockLines();
  const int64_t nDecodersJudged = decsim::SteadyMicros();
  ASSERT_TRUE(WaitTimeRequests(*base, 2)) << ClockLines();
  const bool bLogged = apptest::WaitUntil(
      [&] { return ClockLineNames(nLogBefore, kAhead) && ClockLineNames(nLogBefore, kBack); }, seconds(5));

  const int64_t nBaseStepped = decsim::SteadyMicros();
  base->WithCore([](decsim::CP3DecoderCore& core) { core.JumpClock(kStep); });
  ASSERT_TRUE(WaitAnswered({base.get(), ahead.get(), back.get()}, 2)) << ClockLines();
  const int64_t nBaseJudged = decsim::SteadyMicros();
  ASSERT_TRUE(WaitTimeRequests(*base, 2)) << ClockLines();
  for (auto* p : {base.get(), ahead.get(), back.get()}) p->EndPassings();
  EndAndWaitStored(*base, kBase);
  EndAndWaitStored(*ahead, kAhead);
  EndAndWaitStored(*back, kBack);

  std::string strFigures;
  bool bBeyond = false;
  for (const auto& [pDecoder, nId, pszName] :
       {std::tuple<decsim::CScriptedDecoder*, uint32_t, const char*>{ahead.get(), kAhead, "+250 ms"},
        std::tuple<decsim::CScriptedDecoder*, uint32_t, const char*>{back.get(), kBack, "-250 ms"}}) {
    const dectest::CPassingScale scale(dectest::StoredAt(m_data, *base, kBase));
    std::vector<dectest::SPassingError> afterOwn, afterBase;
    for (const auto& e : dectest::ScaleErrors(dectest::StoredAt(m_data, *pDecoder, nId), scale, nDecodersJudged)) {
      // Not within a passing of the time base's own step: the scale it gives is interpolated
      // between its passings, and those between its step and the answer that shows it are off.
      if (e.nMade < nBaseStepped - kSecond) afterOwn.push_back(e);
      if (e.nMade >= nBaseJudged) afterBase.push_back(e);
    }
    const auto own = dectest::SErrorFigures::Of(afterOwn, kAfterStep);
    const auto withBase = dectest::SErrorFigures::Of(afterBase, kAfterStep);
    bBeyond = bBeyond || own.nMaxAbs > kAfterStep || withBase.nMaxAbs > kAfterStep || own.nCount == 0;
    strFigures += std::string("decoder stepped ") + pszName + ", after its step: " + own.Text() +
                  "; after the time base's: " + withBase.Text() + "\n";
  }
  const int64_t nBaseMoved = MovedAgainstSteady(*base, kBase, nBaseStepped, nBaseJudged);
  strFigures += "time base stepped +250 ms: its passings moved " + Ms(nBaseMoved) + " against the steady clock; " +
                (bLogged ? "" : "no ") + "clock line named each decoder that stepped\n";
  std::printf("[ MEASURED ] %s", strFigures.c_str());
  EXPECT_FALSE(bBeyond) << strFigures << ClockLines();
  EXPECT_LE(nBaseMoved, kAfterStep) << strFigures << ClockLines();
  EXPECT_TRUE(bLogged) << "no clock line names each decoder whose clock stepped:\n" << ClockLines();
}

// A sync group: the time base and a decoder answer their time requests with sync number 7 (their
// clocks kept together, as by a sync cable). A newcomer that answers with sync number 7 too,
// whose clock is 250 ms or 2 s off the group's (a decoder restarted unsynchronised, a wrong
// number, anyone on the venue network), or one on the group's clock that answers with a UTC
// time: the time base's and the other member's stored times and the program clock move by at most
// 2 ms, nothing is reset, neither clock is said to have jumped, and the newcomer's own passings
// are on one scale with the time base once they hold still; so for two synchronisations after
// its first answer.
// Copied onto every member, the newcomer's offset moves the time base and the program clock by
// its 250 ms; 2 s off, the members' offsets bounce between them, each said to jump; a member in
// UTC resets every offset at each answer.
struct SSyncGroup {
  const char* pszName;
  int64_t nNewcomerOff;
  bool bNewcomerUtc;
};
void PrintTo(const SSyncGroup& c, std::ostream* os) { *os << c.pszName; }
class SyncGroupProgramTest : public DecoderClockRateTest, public ::testing::WithParamInterface<SSyncGroup> {};

TEST_P(SyncGroupProgramTest, ANewcomerMovesNeitherTheGroupNorTheProgramClock) {
  constexpr uint32_t kSyncNumber = 7;
  const uint32_t kMember = kOther, kNewcomer = kOther + 1;
  const SSyncGroup& c = GetParam();
  StartServer();
  // The group's clocks read UTC, so that the newcomer's UTC answer is a true one.
  const auto origin = std::chrono::steady_clock::now();
  const int64_t nGroupClock =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto inGroup = [&](int64_t nOff, bool bUtc) {
    return [=](decsim::CP3DecoderCore& core) {
      core.SetClockOrigin(origin);
      core.SetClockBase(nGroupClock + nOff);
      core.SetSyncNumber(kSyncNumber);
      core.SetUtcAnswers(bUtc);
    };
  };
  auto base = Connect(kBase, nullptr, true, inGroup(0, false));
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  auto member = Connect(kMember, nullptr, true, inGroup(0, false));
  ASSERT_TRUE(WaitTimeAnswered(*member)) << ClockLines();
  member->Produce(1'000'000);
  ASSERT_TRUE(WaitFlowing(kBase) && WaitFlowing(kMember)) << ClockLines();
  ASSERT_TRUE(WaitTimeRequests(*base, 2)) << ClockLines();
  // The group settled first: what its own first answers left open (by tens of milliseconds on a
  // loaded machine) is taken in a millisecond a second, and is no move of the newcomer's. Still
  // over a synchronisation and a second, each member's line took an answer after its glide.
  int64_t nStillFrom = 0;
  ASSERT_TRUE(apptest::WaitUntil(
      [&] {
        int64_t nBaseSince = 0, nMemberSince = 0;
        const bool bStill = StillOver(*base, kBase, kSyncInterval + kSecond, nBaseSince) &&
                            StillOver(*member, kMember, kSyncInterval + kSecond, nMemberSince);
        nStillFrom = std::max(nBaseSince, nMemberSince);
        return bStill;
      },
      kLong))
      << ClockLines();

  int64_t nClockWas = 0, nWithinWas = 0;
  ASSERT_TRUE(ProgramClock(nClockWas, &nWithinWas));
  const size_t nLogBefore = apptest::DayLog(m_data).size();
  const int64_t nJoined = decsim::SteadyMicros();
  auto newcomer = Connect(kNewcomer, nullptr, true, inGroup(c.nNewcomerOff, c.bNewcomerUtc));
  ASSERT_TRUE(WaitTimeAnswered(*newcomer)) << ClockLines();
  newcomer->Produce(1'000'000);
  // The program clock, read once a second while the newcomer answers at least three times over
  // two synchronisations.
  int64_t nClockMoved = 0, nClockWithin = 0;
  auto nextRead = std::chrono::steady_clock::now();
  const int64_t nRaceUntil = AnsweredAt(*newcomer, 1) + 2 * kSyncInterval;
  // The newcomer's own first answers come as slowly as the group's did: what they left open is
  // taken in a millisecond a second, and its passings are judged once they hold still, over a
  // synchronisation and a second.
  int64_t nNewcomerStill = 0;
  ASSERT_TRUE(apptest::WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() >= nextRead) {
          nextRead += seconds(1);
          int64_t nClock = 0, nWithin = 0;
          if (ProgramClock(nClock, &nWithin) && std::abs(nClock - nClockWas) - nWithin > nClockMoved - nClockWithin) {
            nClockMoved = std::abs(nClock - nClockWas);
            nClockWithin = nWithin;
          }
        }
        return Answered(*newcomer) >= 3 && decsim::SteadyMicros() >= nRaceUntil &&
               StillOver(*newcomer, kNewcomer, kSyncInterval + kSecond, nNewcomerStill);
      },
      kLong))
      << ClockLines();
  const int64_t nNewcomerJudged = std::max(AnsweredAt(*newcomer, 2), nNewcomerStill);
  for (auto* p : {base.get(), member.get(), newcomer.get()}) p->EndPassings();
  EndAndWaitStored(*base, kBase);
  EndAndWaitStored(*member, kMember);
  EndAndWaitStored(*newcomer, kNewcomer);

  const int64_t nBaseMoved = MovedAgainstSteady(*base, kBase, nJoined, nJoined, nStillFrom);
  const int64_t nMemberMoved = MovedAgainstSteady(*member, kMember, nJoined, nJoined, nStillFrom);
  const auto newcomerFigures = OnScaleOf(*base, kBase, *newcomer, kNewcomer, nNewcomerJudged, kOneScale);
  const auto resets = LogLinesSince(nLogBefore, "\tsyncreset\t");
  auto jumps = LinesNaming(nLogBefore, "clockoutofsync", kBase);
  for (const std::string& strLine : LinesNaming(nLogBefore, "clockoutofsync", kMember)) jumps.push_back(strLine);
  const std::string strFigures =
      "time base moved " + Ms(nBaseMoved) + ", the other member " + Ms(nMemberMoved) + ", the program clock " +
      Ms(nClockMoved) + " (read within " + Ms(nClockWithin + nWithinWas) + "); " + std::to_string(resets.size()) +
      " sync resets, " + std::to_string(jumps.size()) +
      " jumps of the time base or the other member; newcomer on the time base's scale: " + newcomerFigures.Text() +
      "\n";
  std::printf("[ MEASURED ] %s", strFigures.c_str());
  // A loaded machine answers the group's first requests slowly: a quicker answer of the time base
  // after the newcomer came corrects what they left open, which is no move of the newcomer's. It
  // moves the scale, and so the other member's passings, which stand on it, alike.
  const int64_t nBaseOpen = QuickestRoundTripBefore(nLogBefore, kBase) / 2;
  std::printf("[ MEASURED ] the time base's offset was known within %s when the newcomer came\n", Ms(nBaseOpen).c_str());
  EXPECT_LE(nBaseMoved, kUnmoved + nBaseOpen) << strFigures << "its offset known within " << Ms(nBaseOpen) << " before\n"
                                             << ClockLines();
  EXPECT_LE(nMemberMoved, kUnmoved + nBaseOpen) << strFigures << ClockLines();
  EXPECT_LE(nClockMoved, kUnmoved + nClockWithin + nWithinWas) << strFigures;
  EXPECT_TRUE(resets.empty()) << resets.front();
  EXPECT_TRUE(jumps.empty()) << jumps.front();
  EXPECT_LE(newcomerFigures.nMaxAbs, kOneScale) << strFigures << ClockLines();
  EXPECT_GT(newcomerFigures.nCount, 0u) << strFigures;
}

INSTANTIATE_TEST_SUITE_P(DecoderClockRateProgram, SyncGroupProgramTest,
                         ::testing::Values(SSyncGroup{"NewcomerOff250ms", 250'000, false},
                                           SSyncGroup{"NewcomerOff2s", 2'000'000, false},
                                           SSyncGroup{"MemberAnsweringInUtc", 0, true}),
                         [](const ::testing::TestParamInfo<SSyncGroup>& info) {
                           return std::string(info.param.pszName);
                         });

// The time base's connection closes mid-race while another decoder, on a 100-500 ms round trip,
// races on: that decoder's passings keep their times (no two made within a second of each other
// moved apart by more than 2 ms) and none is held (none said to wait, each in the passing file
// within a second of happening, from when its first offset let them flow). Every offset taken
// anew from the slow link's answers steps by what they leave open, and the passings wait for them.
TEST_F(DecoderClockRateTest, LosingTheTimeBaseMovesNoOtherDecodersPassings) {
  const uint32_t kStays = kOther;
  StartServer();
  dectest::CPassingArrivals arrivals(m_data);
  auto base = Connect(kBase, nullptr);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  relay->SetDelays(milliseconds(50), milliseconds(200));
  auto stays = Connect(kStays, relay.get());
  // A passing every 25 ms, without gaps in which a step would go unseen.
  stays->SetBunches(0, milliseconds(0));
  ASSERT_TRUE(WaitTimeAnswered(*stays)) << ClockLines();
  stays->Produce(1'000'000);
  ASSERT_TRUE(WaitFlowing(kStays)) << ClockLines();
  // What it made before its first offset waited for it, as a newcomer's passings do.
  const int64_t nFlowing = decsim::SteadyMicros();
  ASSERT_TRUE(WaitTimeRequests(*base, 3)) << ClockLines();

  const size_t nLogBefore = apptest::DayLog(m_data).size();
  const int64_t nLost = decsim::SteadyMicros();
  base->Leave();
  ASSERT_TRUE(WaitAnswered({stays.get()}, 8)) << ClockLines();
  const size_t nMade = EndAndWaitStored(*stays, kStays);
  ASSERT_TRUE(apptest::WaitUntil([&] { return arrivals.FirstSeen(kStays, static_cast<uint32_t>(nMade)) != 0; }))
      << nMade;

  const auto errors = dectest::SteadyErrors(dectest::StoredAt(m_data, *stays, kStays));
  uint32_t nAt = 0;
  const int64_t nLargest = dectest::LargestChangeWithin(errors, kSecond, &nAt);
  int64_t nLatest = 0;
  uint32_t nLatestId = 0;
  for (const auto& e : errors) {
    if (e.nMade < std::max(nLost - 5 * kSecond, nFlowing)) continue;
    const int64_t nSeen = arrivals.FirstSeen(kStays, e.nPassingId);
    const int64_t nLate = nSeen == 0 ? INT64_MAX : nSeen - e.nMade;
    if (nLate > nLatest) {
      nLatest = nLate;
      nLatestId = e.nPassingId;
    }
  }
  const auto held = LinesNaming(nLogBefore, "passingsheld", kStays);
  const std::string strFigures = "passing " + std::to_string(nAt) + " moved " + Ms(nLargest) +
                                 " from one made within a second before it; passing " + std::to_string(nLatestId) +
                                 " reached the file " + Ms(nLatest) + " after it happened; " +
                                 std::to_string(held.size()) + " lines of passings held\n";
  std::printf("[ MEASURED ] %s", strFigures.c_str());
  EXPECT_LE(nLargest, kUnmoved) << strFigures << ClockLines();
  EXPECT_LE(nLatest, kSecond) << strFigures;
  EXPECT_TRUE(held.empty()) << held.front();
}

// A decoder whose uplink takes 20 to 600 ms (a mobile link beside the line), beside a prompt time
// base, synchronised at the usual minute so that only its run of answers narrows its offset: the
// run goes on through the late answers (64 more requests, not one a minute), and
// from then on the decoder is on one scale with the time base within 20 ms. A run that stops at
// the first late answer leaves the offset as wide as the few answers before it. (Within 20 ms
// takes an answer whose uplink took under 40 ms, which 64 answers on this link give in about half
// of the runs: the run's end is judged, not only its length.)
TEST_F(DecoderClockRateTest, ADecoderOnASlowUplinkIsOnTheScaleAfterItsNarrowingRun) {
  constexpr size_t kRun = 64;
  const uint32_t kSlow = kOther;
  ASSERT_TRUE(
      apptest::ReplaceDecoderSetting(m_data, "<SyncInterval>4</SyncInterval>", "<SyncInterval>60</SyncInterval>"));
  StartServer();
  auto base = Connect(kBase, nullptr);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  relay->SetDelay(apptest::CDelayRelay::kUp, milliseconds(20), milliseconds(580));
  auto slow = Connect(kSlow, relay.get());
  ASSERT_TRUE(WaitTimeAnswered(*slow)) << ClockLines();
  slow->Produce(1'000'000);
  ASSERT_TRUE(WaitFlowing(kSlow)) << ClockLines();
  // The run, however long a loaded machine takes for it: one stopped at its first late answer
  // leaves the next request to the synchronisation a minute on.
  const int64_t nFirst = AnsweredAt(*slow, 1);
  size_t nInRun = 0;
  const bool bRun = apptest::WaitUntil(
      [&] {
        const auto requests = Requests(*slow);
        nInRun = static_cast<size_t>(std::count_if(requests.begin(), requests.end(),
                                                   [&](const decsim::CP3DecoderCore::STimeRequest& r) {
                                                     return r.nAt > nFirst;
                                                   }));
        return nInRun >= kRun;
      },
      2 * kLong);
  const int64_t nRunEnd = decsim::SteadyMicros();
  ASSERT_TRUE(bRun) << nInRun << " time requests within " << (nRunEnd - nFirst) / kSecond
                    << " s of its first answer\n"
                    << ClockLines();
  // What the run narrowed is taken in a millisecond a second, from where the first answers left
  // the offset (half the uplink's least delay among them, a few hundred milliseconds at most):
  // judged once the passings stand still on the time base's scale over two bunches.
  const auto onScale = [&](int64_t nFrom) {
    return dectest::ScaleErrors(dectest::StoredAt(m_data, *slow, kSlow),
                                dectest::CPassingScale(dectest::StoredAt(m_data, *base, kBase)), nFrom);
  };
  int64_t nAtRunEnd = 0, nJudgedFrom = 0;
  ASSERT_TRUE(apptest::WaitUntil(
      [&] {
        const auto errors = onScale(nRunEnd - kSecond);
        if (errors.empty()) return false;
        nAtRunEnd = errors.front().nError;
        return StillOver(errors, 4 * kSecond, 500, nJudgedFrom);
      },
      6 * kLong))
      << ClockLines();
  // Two more bunches of passings on the narrowed offset.
  const int64_t nStillSeen = decsim::SteadyMicros();
  ASSERT_TRUE(apptest::WaitUntil([&] { return decsim::SteadyMicros() >= nStillSeen + 3 * kSecond; }, kLong));
  slow->EndPassings();
  base->EndPassings();
  EndAndWaitStored(*slow, kSlow);
  EndAndWaitStored(*base, kBase);
  const auto figures = OnScaleOf(*base, kBase, *slow, kSlow, nJudgedFrom, kAfterStep);
  std::printf("[ MEASURED ] %zu time requests within %.1f s of its first answer, %s off at its end; on the time "
              "base's scale: %s\n",
              nInRun, static_cast<double>(nRunEnd - nFirst) / 1e6, Ms(nAtRunEnd).c_str(), figures.Text().c_str());
  EXPECT_GT(figures.nCount, 0u);
  EXPECT_LE(figures.nMaxAbs, kAfterStep) << figures.Text() << "\n" << ClockLines();
}

// A decoder that answers only every third time request of its connection (the two at its connect
// go unanswered), its passings coming from the moment it connects, with the synchronisation at its
// usual minute so that only asking again can bring the third request soon: it is asked again
// within 3 s of each unanswered request, and no passing reaches the passing file more than 5 s
// after it happened. Left unanswered and never asked again, the passings wait for the next
// synchronisation, up to a minute.
TEST_F(DecoderClockRateTest, AnUnansweredTimeRequestIsAskedAgain) {
  constexpr int64_t kAskedAgain = 3 * kSecond, kLatest = 5 * kSecond;
  constexpr size_t kJudged = 80;  // the first 8 s of passings
  const uint32_t kDeaf = kOther;
  ASSERT_TRUE(
      apptest::ReplaceDecoderSetting(m_data, "<SyncInterval>4</SyncInterval>", "<SyncInterval>60</SyncInterval>"));
  StartServer();
  dectest::CPassingArrivals arrivals(m_data);
  auto base = Connect(kBase, nullptr);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  base->Produce(1'000'000);
  ASSERT_TRUE(WaitFlowing(kBase)) << ClockLines();
  auto deaf = std::make_unique<decsim::CScriptedDecoder>(0, false);
  deaf->WithCore([&](decsim::CP3DecoderCore& core) {
    core.SetDecoderId(kDeaf);
    core.SetTimedPassings(true);
    core.SetTimeAnswerEvery(3);
  });
  deaf->SetPace(milliseconds(100));
  deaf->Produce(1'000'000);
  deaf->Start(kListenPort, m_nListenAddress);
  ASSERT_TRUE(apptest::WaitUntil([&] { return deaf->GetProduced() >= kJudged; }, kLong));
  const auto madeAt = [&](uint32_t nId) {
    return deaf->WithCore([nId](decsim::CP3DecoderCore& core) { return core.MadeAt(nId); });
  };
  // Each of them stored, or long past what it may take.
  const auto allSeen = [&] {
    for (uint32_t nId = 1; nId <= kJudged; ++nId)
      if (arrivals.FirstSeen(kDeaf, nId) == 0) return false;
    return true;
  };
  apptest::WaitUntil([&] { return allSeen() || decsim::SteadyMicros() > madeAt(1) + 6 * kLatest; }, kLong);
  int64_t nLatest = 0;
  uint32_t nLatestId = 0;
  for (uint32_t nId = 1; nId <= kJudged; ++nId) {
    const int64_t nSeen = arrivals.FirstSeen(kDeaf, nId);
    const int64_t nLate = (nSeen == 0 ? decsim::SteadyMicros() : nSeen) - madeAt(nId);
    if (nLate > nLatest) {
      nLatest = nLate;
      nLatestId = nId;
    }
  }
  const auto requests = Requests(*deaf);
  std::string strRequests;
  int64_t nLongestUnasked = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    strRequests += " " + Ms(requests[i].nAt - requests[0].nAt) + (requests[i].bAnswered ? "" : " (unanswered)");
    if (!requests[i].bAnswered)
      nLongestUnasked = std::max(
          nLongestUnasked, (i + 1 < requests.size() ? requests[i + 1].nAt : decsim::SteadyMicros()) - requests[i].nAt);
  }
  std::printf("[ MEASURED ] time requests at%s; passing %u the latest: %s%s\n", strRequests.c_str(), nLatestId,
              Ms(nLatest).c_str(), allSeen() ? "" : " and not stored yet");
  ASSERT_GE(requests.size(), 1u);
  EXPECT_LE(nLongestUnasked, kAskedAgain) << "time requests at" << strRequests << "\n" << ClockLines();
  EXPECT_LE(nLatest, kLatest) << "passing " << nLatestId << (allSeen() ? "" : ", not stored yet") << "\n"
                              << ClockLines();
}

}  // namespace
