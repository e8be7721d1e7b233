// Passing times over a poor link: the built program on a data folder of its own, synchronising
// every four seconds, with scripted P3 decoders that connect to its listen server through a
// relay of their own that delays, jitters or cuts their bytes (this kernel has no netem). Each
// decoder times its passings by its own clock; a passing's error is its stored time less that
// clock's reading without its jumps, put on the server's scale by reading the decoder's clock
// and the server's time service at one moment. Every passing is to be stored within 20 ms of
// its time however the link behaves: an answer that a stalled link held up says nothing of when
// the decoder read its clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ClockProgramFixture.h"
#include "decoders/state/ClockMeasure.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int64_t kTarget = 20'000;  // microseconds

using DecoderLinkClockTest = dectest::CClockProgramTest;

// The time base's uplink is slowed for several time requests after a clean start, riders
// passing in bunches: every passing within 20 ms of its time, every id once. A venue uplink
// shared with a video upload gains 1.2 s one way for a while; a one-way delay of 400 ms comes
// and stays. Taken for the link's usual round trip, a late answer makes the next one look like
// a jump of the decoder's clock (a bunch stored 0.6 s late), or steps the program clock by half
// the delay.
struct SUplinkDelay {
  const char* pszName;
  milliseconds delay;
  size_t nRequests;  // asked under the delay
  bool bCleared;     // then two more at the usual speed
};
void PrintTo(const SUplinkDelay& c, std::ostream* os) { *os << c.pszName; }
class UplinkDelayProgramTest : public DecoderLinkClockTest, public ::testing::WithParamInterface<SUplinkDelay> {};

TEST_P(UplinkDelayProgramTest, EveryPassingIsStoredWithinTwentyMillisecondsOfItsTime) {
  const SUplinkDelay& c = GetParam();
  StartServer();
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  auto decoder = Connect(kBase, relay.get());
  ASSERT_TRUE(WaitTimeAnswered(*decoder)) << apptest::DayLog(m_data);
  decoder->Produce(100'000);
  ASSERT_TRUE(WaitFlowing(kBase)) << ClockLines();
  ASSERT_TRUE(WaitTimeRequests(*decoder, 1)) << ClockLines();
  relay->SetDelay(apptest::CDelayRelay::kUp, c.delay);
  ASSERT_TRUE(WaitTimeRequests(*decoder, c.nRequests)) << ClockLines();
  if (c.bCleared) {
    relay->SetDelay(apptest::CDelayRelay::kUp, milliseconds(0));
    ASSERT_TRUE(WaitTimeRequests(*decoder, 2)) << ClockLines();
  }
  const size_t nMade = EndAndWaitStored(*decoder, kBase);
  int64_t nWithin = 0;
  const auto errors = Errors(*decoder, kBase, nMade, &nWithin);
  const auto figures = dectest::SErrorFigures::Of(errors, kTarget + nWithin);
  EXPECT_EQ(figures.nBeyond, 0u) << figures.Text() << "\n" << ClockLines();
}

INSTANTIATE_TEST_SUITE_P(DecoderLinkClockProgram, UplinkDelayProgramTest,
                         ::testing::Values(SUplinkDelay{"UplinkBloatForThreeRequests", milliseconds(1200), 3, true},
                                           SUplinkDelay{"OneWayDelayThatStays", milliseconds(400), 3, false}),
                         [](const ::testing::TestParamInfo<SUplinkDelay>& info) {
                           return std::string(info.param.pszName);
                         });

// The time base's cable is cut for a few seconds while a time request is on its way, riders
// passing meanwhile; what was sent goes once the cut ends. First both ways come back at once;
// then the decoder's side first and the server's a second later, as TCP's backed-off
// retransmissions bring them: the check that the late passings call for is answered a second
// late, after the answer to the request the cut held. Every passing within 20 ms: an answer the
// cut held measures nothing, not a jump of the decoder's clock and back.
TEST_F(DecoderLinkClockTest, ACutThatHoldsATimeRequestMovesNoPassing) {
  using apptest::CDelayRelay;
  StartServer();
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  auto decoder = Connect(kBase, relay.get());
  ASSERT_TRUE(WaitTimeAnswered(*decoder)) << apptest::DayLog(m_data);
  decoder->Produce(100'000);
  ASSERT_TRUE(WaitFlowing(kBase)) << ClockLines();
  for (const milliseconds serverBackAfter : {milliseconds(0), milliseconds(1000)}) {
    SCOPED_TRACE(serverBackAfter.count());
    ASSERT_TRUE(WaitTimeRequests(*decoder, 1)) << ClockLines();
    relay->SetCut(true);
    // The cut lasts until a request of the server has waited in it a second and a half.
    ASSERT_TRUE(apptest::WaitUntil([&] { return relay->GetWaiting(CDelayRelay::kDown) > 0; }, kLong)) << ClockLines();
    const Clock::time_point held = Clock::now();
    apptest::WaitUntil([&] { return Clock::now() - held >= milliseconds(1500); });
    relay->SetCut(CDelayRelay::kUp, false);
    if (serverBackAfter.count() > 0) {
      // The passings held in the cut have the server ask the decoder's time again, behind the
      // cut; the decoder hears both requests a second later.
      const size_t nWaiting = relay->GetWaiting(CDelayRelay::kDown);
      apptest::WaitUntil([&] { return relay->GetWaiting(CDelayRelay::kDown) > nWaiting; }, std::chrono::seconds(5));
      const Clock::time_point back = Clock::now();
      apptest::WaitUntil([&] { return Clock::now() - back >= serverBackAfter; });
    }
    relay->SetCut(CDelayRelay::kDown, false);
    ASSERT_TRUE(WaitTimeRequests(*decoder, 3)) << ClockLines();
  }
  const size_t nMade = EndAndWaitStored(*decoder, kBase);
  int64_t nWithin = 0;
  const auto errors = Errors(*decoder, kBase, nMade, &nWithin);
  const auto figures = dectest::SErrorFigures::Of(errors, kTarget + nWithin);
  EXPECT_EQ(figures.nBeyond, 0u) << figures.Text() << "\n" << ClockLines();
}

// A decoder on a 150-300 ms round trip (75-150 ms each way) whose clock jumps 2.5 s ahead
// mid-race: its passings keep one offset on either side of the jump, at most 1% of them more
// than 20 ms from their median error, and that median within 20 ms. An offset taken anew from
// the one answer that measured the jump is off by that answer's uneven halves. Some 300
// passings on each side of the jump, so that the offset has had its run of answers before it
// and the figures are not a few passings' worth.
TEST_F(DecoderLinkClockTest, AJumpOnASlowUnevenLinkKeepsThePassingsOnOneOffset) {
  StartServer();
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  relay->SetDelays(milliseconds(75), milliseconds(75));
  auto decoder = Connect(kBase, relay.get());
  ASSERT_TRUE(WaitTimeAnswered(*decoder)) << apptest::DayLog(m_data);
  decoder->Produce(100'000);
  ASSERT_TRUE(WaitFlowing(kBase)) << ClockLines();
  ASSERT_TRUE(apptest::WaitUntil([&] { return StoredOf(kBase).size() >= 300; }, kLong)) << ClockLines();
  decoder->WithCore([](decsim::CP3DecoderCore& core) { core.JumpClock(2'500'000); });
  ASSERT_TRUE(apptest::WaitUntil([&] { return StoredOf(kBase).size() >= 600; }, kLong)) << ClockLines();
  const size_t nMade = EndAndWaitStored(*decoder, kBase);
  int64_t nWithin = 0;
  const auto errors = Errors(*decoder, kBase, nMade, &nWithin);
  const auto spread = dectest::SErrorFigures::Of(errors, kTarget, true);
  EXPECT_LE(spread.nBeyond, errors.size() / 100) << "from the median: " << spread.Text() << "\n" << ClockLines();
  EXPECT_LE(std::abs(spread.nMedian), kTarget + nWithin) << spread.Text() << "\n" << ClockLines();
  std::printf("[ MEASURED ] from the median: %s\n", spread.Text().c_str());
}

// A decoder's clock jumps while the answer that is to measure it is held up on its way: one
// second ahead with the next answer a quarter of a second late, then a second back with the
// check's answer half a second late. Every passing within 20 ms of its time: the late answer
// neither gives the new offset (passings 125 ms late until the next check) nor ends the check
// (the passings that waited for it stored a second early).
TEST_F(DecoderLinkClockTest, AJumpMeasuredByALateAnswerWaitsForAPromptOne) {
  StartServer();
  auto decoder = Connect(kBase, nullptr);
  ASSERT_TRUE(WaitTimeAnswered(*decoder)) << apptest::DayLog(m_data);
  decoder->Produce(100'000);
  ASSERT_TRUE(WaitFlowing(kBase)) << ClockLines();
  std::vector<int64_t> jumpsAt;
  for (const auto& [nJump, late] : {std::pair<int64_t, milliseconds>{1'000'000, milliseconds(250)},
                                    std::pair<int64_t, milliseconds>{-1'000'000, milliseconds(500)}}) {
    // Just after a periodic request: the next answer is the check's that the jump calls for.
    ASSERT_TRUE(WaitTimeRequests(*decoder, 1)) << ClockLines();
    jumpsAt.push_back(decoder->WithCore([nJump = nJump, late = late](decsim::CP3DecoderCore& core) {
      core.HoldNextTimeAnswer(late);
      const int64_t nAt = core.UnjumpedClock();
      core.JumpClock(nJump);
      return nAt;
    }));
    ASSERT_TRUE(WaitTimeRequests(*decoder, 2)) << ClockLines();
  }
  const size_t nMade = EndAndWaitStored(*decoder, kBase);
  int64_t nWithin = 0;
  const auto errors = Errors(*decoder, kBase, nMade, &nWithin);
  std::vector<dectest::SPassingError> parts[3];
  for (const auto& e : errors) parts[(e.nMade >= jumpsAt[0]) + (e.nMade >= jumpsAt[1])].push_back(e);
  const char* const kParts[] = {"before the jumps", "after the jump ahead", "after the jump back"};
  for (size_t i = 0; i < 3; ++i) {
    const auto figures = dectest::SErrorFigures::Of(parts[i], kTarget + nWithin);
    EXPECT_EQ(figures.nBeyond, 0u) << kParts[i] << ": " << figures.Text() << "\n" << ClockLines();
  }
}

// A time base on a slow link that jitters, and decoders on the server's own network that join
// mid-race, one after each of its next time answers. Whatever the time base's slow link costs its
// own offset, the program clock follows the same measure, so every decoder that joins takes the
// same scale: their median errors within 5 ms of each other, and within 30 ms of the time
// base's (how close depends on what the link leaves unknown of the time base's clock: the
// passings it carries hold its answers up one way, and on a loaded machine the relay's and the
// decoders' own threads add to that; the simulated race of the decoder list holds 10 ms on such
// a link, bench_decoder_clock gives the figure).
// Stepped by each of the time base's uneven answers, the clock hands its latest step to the
// offset a newcomer takes, and the newcomers disagree by tens of milliseconds.
struct SJitteryTimeBase {
  const char* pszName;
  milliseconds least;   // each way
  milliseconds jitter;  // each way, on top
};
void PrintTo(const SJitteryTimeBase& c, std::ostream* os) { *os << c.pszName; }
class JitteryTimeBaseProgramTest : public DecoderLinkClockTest,
                                   public ::testing::WithParamInterface<SJitteryTimeBase> {};

TEST_P(JitteryTimeBaseProgramTest, DecodersThatJoinAgreeWithTheTimeBase) {
  constexpr int64_t kAgreeWithEachOther = 5'000, kAgreeWithTheTimeBase = 30'000;
  const uint32_t kJoining[] = {kOther, kOther + 1, kOther + 2};
  StartServer();
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  relay->SetDelays(GetParam().least, GetParam().jitter);
  auto base = Connect(kBase, relay.get());
  ASSERT_TRUE(WaitTimeAnswered(*base)) << apptest::DayLog(m_data);
  base->Produce(100'000);
  ASSERT_TRUE(WaitFlowing(kBase)) << ClockLines();
  // Mid-race: 450 of the time base's passings stored.
  ASSERT_TRUE(apptest::WaitUntil([&] { return StoredOf(kBase).size() >= 450; }, kLong)) << ClockLines();
  std::vector<std::unique_ptr<decsim::CScriptedDecoder>> joined;
  for (const uint32_t nId : kJoining) {
    ASSERT_TRUE(WaitTimeRequests(*base, 1)) << ClockLines();
    joined.push_back(Connect(nId, nullptr));
    ASSERT_TRUE(WaitTimeAnswered(*joined.back())) << ClockLines();
    joined.back()->Produce(100'000);
  }
  ASSERT_TRUE(WaitFlowing(kJoining[2])) << ClockLines();
  // A decoder's first answer, quick as it may be, leaves its offset open by half its round trip
  // (by several milliseconds on a loaded machine); its next answers narrow that, taken in a
  // millisecond a second once the scale took in what the time base alone on it took at once. So
  // they are compared once each was asked twice more and their passings stand still (their
  // clocks run at the steady clock's rate).
  std::vector<size_t> asked;
  for (const auto& p : joined) asked.push_back(TimeRequests(*p) + 2);
  ASSERT_TRUE(apptest::WaitUntil(
      [&] {
        for (size_t i = 0; i < joined.size(); ++i)
          if (TimeRequests(*joined[i]) < asked[i]) return false;
        return true;
      },
      kLong))
      << ClockLines();
  int64_t nAllFrom = 0;
  ASSERT_TRUE(apptest::WaitUntil(
      [&] {
        nAllFrom = 0;
        for (size_t i = 0; i < joined.size(); ++i) {
          const auto errors = dectest::SteadyErrors(dectest::StoredAt(m_data, *joined[i], kJoining[i]));
          if (errors.empty()) return false;
          int64_t nSince = errors.back().nMade;
          for (auto it = errors.rbegin(); it != errors.rend() && std::abs(it->nError - errors.back().nError) <= 500;
               ++it)
            nSince = it->nMade;
          if (errors.back().nMade - nSince < 3'000'000) return false;
          nAllFrom = std::max(nAllFrom, nSince);
        }
        return true;
      },
      2 * kLong))
      << ClockLines();
  ASSERT_TRUE(WaitTimeRequests(*base, 1)) << ClockLines();
  const size_t nBaseMade = EndAndWaitStored(*base, kBase);
  std::vector<size_t> made;
  for (size_t i = 0; i < joined.size(); ++i) made.push_back(EndAndWaitStored(*joined[i], kJoining[i]));
  // One reading of the server's scale for all: what a loaded machine does to a reading moves
  // every decoder alike, and leaves their agreement to what the server made of them.
  dectest::SServerReading reading;
  ASSERT_TRUE(dectest::SServerReading::Take(m_nTimePort, reading));
  // All over the same moments, from when those that joined stood still on: the scale glides as
  // the time base's better answers come, and moves every decoder's passings alike.
  const auto fromAll = [&](decsim::CScriptedDecoder& decoder, std::vector<dectest::SPassingError> errors) {
    decoder.WithCore([&](decsim::CP3DecoderCore& core) {
      errors.erase(std::remove_if(errors.begin(), errors.end(),
                                  [&](const dectest::SPassingError& e) { return core.MadeAt(e.nPassingId) < nAllFrom; }),
                   errors.end());
    });
    return errors;
  };
  const auto baseFigures =
      dectest::SErrorFigures::Of(fromAll(*base, ErrorsAt(reading, *base, kBase, nBaseMade)), kTarget);
  std::string strFigures = "server's scale read within " + std::to_string(reading.nWithin / 1000) +
                           " ms; time base " + baseFigures.Text();
  std::vector<int64_t> medians;
  for (size_t i = 0; i < joined.size(); ++i) {
    const auto figures =
        dectest::SErrorFigures::Of(fromAll(*joined[i], ErrorsAt(reading, *joined[i], kJoining[i], made[i])), kTarget);
    medians.push_back(figures.nMedian);
    strFigures += "\ndecoder joined after " + std::to_string(i + 1) + " answers: " + figures.Text();
  }
  std::printf("[ MEASURED ] %s\n", strFigures.c_str());
  const auto [itLeast, itMost] = std::minmax_element(medians.begin(), medians.end());
  EXPECT_LE(*itMost - *itLeast, kAgreeWithEachOther) << strFigures << "\n" << ClockLines();
  for (const int64_t nMedian : medians)
    EXPECT_LE(std::abs(nMedian - baseFigures.nMedian), kAgreeWithTheTimeBase) << strFigures << "\n" << ClockLines();
}

INSTANTIATE_TEST_SUITE_P(
    DecoderLinkClockProgram, JitteryTimeBaseProgramTest,
    ::testing::Values(SJitteryTimeBase{"RoundTrip100To500ms", milliseconds(50), milliseconds(200)},
                      SJitteryTimeBase{"Jitter25To250msEachWay", milliseconds(25), milliseconds(225)}),
    [](const ::testing::TestParamInfo<SJitteryTimeBase>& info) { return std::string(info.param.pszName); });

// A time base across a link of 100 +- 50 ms each way that loses 1% of what it carries (TCP sends
// a lost piece again after a retransmission time, and what follows waits behind it), riders in
// bunches of 200 within 2 s, and a second decoder on a link of its own alike: once what their
// first runs of answers narrowed is taken in (a millisecond a second, half a minute), every
// passing of the time base is within 25 ms of the computer's clock it was taken against (where
// the program clock stood before it), and the second decoder's are on one scale with it within
// 20 ms (each link leaves its own offset open by up to 10 ms; the simulated race holds the
// measure's own figure). Kept at its first offset, which a few slow answers leave open by tens
// of milliseconds, the time base's passings stay there, every other time of the server following
// them.
TEST_F(DecoderLinkClockTest, ATimeBaseOnAJitteryLossyLinkIsStoredWithinWhatItsAnswersAllow) {
  constexpr int64_t kComputer = 25'000, kOneScale = 20'000;
  constexpr size_t kNarrowed = CClockMeasure::kNarrowingAnswers + 4;
  StartServer();
  int64_t nStood = 0;
  {
    const auto at = std::chrono::steady_clock::now();
    ASSERT_TRUE(dectest::ServerTimeAt(m_nTimePort, at, nStood));
    nStood -= decsim::SteadyMicros(at);
  }
  std::unique_ptr<apptest::CDelayRelay> relays[] = {MakeRelay(), MakeRelay()};
  for (auto& relay : relays) {
    ASSERT_TRUE(relay->IsReady());
    relay->SetDelays(milliseconds(50), milliseconds(100));
    relay->SetLoss(apptest::CDelayRelay::kUp, 0.01);
    relay->SetLoss(apptest::CDelayRelay::kDown, 0.01);
  }
  relays[1]->SetSeed(::testing::UnitTest::GetInstance()->random_seed() + 2);
  auto base = Connect(kBase, relays[0].get());
  auto other = Connect(kOther, relays[1].get());
  for (auto* p : {base.get(), other.get()}) {
    p->SetPace(milliseconds(10));
    p->SetBunches(200, milliseconds(3000));
    ASSERT_TRUE(WaitTimeAnswered(*p)) << ClockLines();
    p->Produce(100'000);
  }
  // Their runs of answers; what they narrowed is taken in a millisecond a second.
  for (auto* p : {base.get(), other.get()})
    ASSERT_TRUE(apptest::WaitUntil([&] { return TimeRequests(*p) >= kNarrowed; }, kLong)) << ClockLines();
  const int64_t nJudgedFrom = decsim::SteadyMicros() + 30 * 1'000'000;
  ASSERT_TRUE(apptest::WaitUntil([&] { return decsim::SteadyMicros() >= nJudgedFrom + 5'000'000; }, kLong));
  EndAndWaitStored(*base, kBase);
  EndAndWaitStored(*other, kOther);
  const auto passings = dectest::StoredAt(m_data, *base, kBase);
  std::vector<dectest::SPassingError> fromComputer;
  for (const auto& p : passings)
    if (p.nAt >= nJudgedFrom) fromComputer.push_back({p.nPassingId, p.nAt, p.nStored - (p.nAt + nStood)});
  const auto baseFigures = dectest::SErrorFigures::Of(fromComputer, kComputer);
  const auto otherFigures = dectest::SErrorFigures::Of(
      dectest::ScaleErrors(dectest::StoredAt(m_data, *other, kOther), dectest::CPassingScale(passings), nJudgedFrom),
      kOneScale);
  std::printf("[ MEASURED ] time base against the computer's clock: %s; the other decoder on its scale: %s\n",
              baseFigures.Text().c_str(), otherFigures.Text().c_str());
  EXPECT_GT(baseFigures.nCount, 0u);
  EXPECT_EQ(baseFigures.nBeyond, 0u) << baseFigures.Text() << "\n" << ClockLines();
  EXPECT_GT(otherFigures.nCount, 0u);
  EXPECT_LE(otherFigures.nMaxAbs, kOneScale) << otherFigures.Text() << "\n" << ClockLines();
}

// The time base joins as the race starts across a link of 100 +- 50 ms each way that loses 1%,
// and for its first seconds the way to it is queued behind consoles opening their views (its
// first answers come back after 350-750 ms): every passing, the first bunch's too, is stored
// within 25 ms of the computer's clock it was taken against. The quicker answers the link gives
// once the queue drains come within seconds; an offset taken from the slow first ones is tens
// of milliseconds off, and the passings stored meanwhile stay there.
TEST_F(DecoderLinkClockTest, ATimeBaseJoiningBehindAQueueWaitsForTheQuickerAnswersOfItsLink) {
  constexpr int64_t kComputer = 25'000;
  StartServer();
  int64_t nStood = 0;
  {
    const auto at = std::chrono::steady_clock::now();
    ASSERT_TRUE(dectest::ServerTimeAt(m_nTimePort, at, nStood));
    nStood -= decsim::SteadyMicros(at);
  }
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  relay->SetDelay(apptest::CDelayRelay::kUp, milliseconds(50), milliseconds(100));
  relay->SetDelay(apptest::CDelayRelay::kDown, milliseconds(300), milliseconds(300));
  for (const auto eWay : {apptest::CDelayRelay::kUp, apptest::CDelayRelay::kDown}) relay->SetLoss(eWay, 0.01);
  auto base = Connect(kBase, relay.get());
  base->SetPace(milliseconds(10));
  base->SetBunches(200, milliseconds(3000));
  base->Produce(100'000);
  ASSERT_TRUE(WaitTimeAnswered(*base)) << ClockLines();
  // The consoles' burst drains.
  const auto drained = Clock::now() + milliseconds(2500);
  ASSERT_TRUE(apptest::WaitUntil([&] { return Clock::now() >= drained; }, kLong));
  relay->SetDelay(apptest::CDelayRelay::kDown, milliseconds(50), milliseconds(100));
  // The first bunches, stored at the first offset, and what follows them for a while.
  ASSERT_TRUE(apptest::WaitUntil([&] { return StoredOf(kBase).size() >= 1'000; }, kLong)) << ClockLines();
  EndAndWaitStored(*base, kBase);
  std::vector<dectest::SPassingError> errors;
  for (const auto& p : dectest::StoredAt(m_data, *base, kBase))
    errors.push_back({p.nPassingId, p.nAt, p.nStored - (p.nAt + nStood)});
  const auto figures = dectest::SErrorFigures::Of(errors, kComputer);
  std::printf("[ MEASURED ] time base against the computer's clock: %s\n", figures.Text().c_str());
  EXPECT_GE(figures.nCount, 1'000u);
  EXPECT_EQ(figures.nBeyond, 0u) << figures.Text() << "\n" << ClockLines();
}

// The first offset is taken on a link of 100 +- 50 ms each way, and the link then turns quick:
// the better measure is taken in gradually, no two passings made within a second of each other
// moved apart by more than 2 ms. Replaced in one step, the offset moves a lap's times by the
// first answer's uneven halves, and reorders riders who crossed within that of each other.
TEST_F(DecoderLinkClockTest, AQuickerAnswerMovesTheOffsetGradually) {
  constexpr int64_t kStep = 2'000;
  StartServer();
  auto relay = MakeRelay();
  ASSERT_TRUE(relay->IsReady());
  relay->SetDelays(milliseconds(50), milliseconds(100));
  auto decoder = Connect(kBase, relay.get());
  // A passing every 25 ms, without the gaps between bunches in which a step would go unseen.
  decoder->SetBunches(0, milliseconds(0));
  ASSERT_TRUE(WaitTimeAnswered(*decoder)) << apptest::DayLog(m_data);
  decoder->Produce(100'000);
  ASSERT_TRUE(WaitFlowing(kBase)) << ClockLines();
  ASSERT_TRUE(WaitTimeRequests(*decoder, 2)) << ClockLines();
  relay->SetDelays(milliseconds(0));
  ASSERT_TRUE(WaitTimeRequests(*decoder, 3)) << ClockLines();
  const size_t nMade = EndAndWaitStored(*decoder, kBase);
  const auto errors = Errors(*decoder, kBase, nMade);
  uint32_t nAt = 0;
  const int64_t nLargest = dectest::LargestChangeWithin(errors, 1'000'000, &nAt);
  EXPECT_LE(nLargest, kStep) << "passing " << nAt << " moved " << static_cast<double>(nLargest) / 1e3
                             << " ms from one made within a second before it; "
                             << dectest::SErrorFigures::Of(errors, kTarget).Text() << "\n"
                             << ClockLines();
}

// A decoder that never answers a time request has its passings held: the day log says so as
// they start to wait, naming the decoder and the passing they wait from, and not again for each
// passing. (Then once a minute with their count, which is longer than a test should wait.)
TEST_F(DecoderLinkClockTest, PassingsHeldForATimeAnswerAreLoggedAsTheyStartToWait) {
  constexpr size_t kHeld = 30;
  const std::string strId = "02-4B-51-04-18-13";
  StartServer();
  auto decoder = Connect(kBase, nullptr, false);
  decoder->Produce(kHeld);
  const auto heldLines = [&] {
    std::vector<std::string> lines;
    std::istringstream in(apptest::DayLog(m_data));
    for (std::string strLine; std::getline(in, strLine);)
      if (strLine.find("\tpassingsheld\t") != std::string::npos) lines.push_back(strLine);
    return lines;
  };
  ASSERT_TRUE(apptest::WaitUntil([&] { return !heldLines().empty(); }, std::chrono::seconds(20)))
      << "no passingsheld line while " << decoder->GetProduced() << " passings were made\n" << ClockLines();
  // The line's text (time, label, text, level, module, decoder) names the decoder and the first
  // passing held for its time (one that came before its passings info waited for that).
  const std::string strFirst = heldLines().front();
  std::vector<std::string> fields(1);
  for (const char c : strFirst) {
    if (c == '\t')
      fields.emplace_back();
    else
      fields.back() += c;
  }
  ASSERT_GE(fields.size(), 3u) << strFirst;
  const std::string strLead = "Passings of decoder " + strId + " are held until it answers a time request (from passing id ";
  ASSERT_EQ(strLead, fields[2].substr(0, strLead.size())) << strFirst;
  const std::string strRest = fields[2].substr(strLead.size());
  ASSERT_FALSE(strRest.empty()) << strFirst;
  EXPECT_EQ(')', strRest.back()) << strFirst;
  const unsigned long nFrom = std::strtoul(strRest.c_str(), nullptr, 10);
  EXPECT_GE(nFrom, 1u) << strFirst;
  EXPECT_LE(nFrom, kHeld) << strFirst;
  // Every passing held by the close (its own line names them all): one line before it. The
  // decoder leaves once it made them all, and the server says so once it read them all: made is
  // not yet read, and on a loaded machine the last one was still on its way at the close.
  ASSERT_TRUE(apptest::WaitUntil([&] { return decoder->GetProduced() == kHeld; }, kLong));
  decoder->Leave();
  const auto left = [&] {
    return apptest::DayLog(m_data).find("Decoder " + strId + " disconnected") != std::string::npos;
  };
  ASSERT_TRUE(apptest::WaitUntil(left, kLong)) << ClockLines();
  m_server->Signal(SIGTERM);
  ASSERT_EQ(m_server->WaitExit(kLong), 0) << m_server->Err().Text();
  const auto lines = heldLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("1 - " + std::to_string(kHeld)), std::string::npos) << lines.back();
  EXPECT_EQ(lines.size(), 2u) << ClockLines();
}

}  // namespace
