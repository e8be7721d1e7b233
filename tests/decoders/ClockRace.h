#pragma once
// A race as the decoder list lives it, on simulated time: decoders whose clocks run at a rate of
// their own and step, a computer whose counter runs at its own rate, links that delay each way,
// and every time request the list makes answered as a decoder would. All on one thread, in the
// order of the simulated moments, so that an hour takes a moment.
//
// True time t (microseconds from the start) drives everything: the computer's counter reads
// Counter(t), a decoder's clock Read(t). Every second the list ticks and hears each decoder's
// status; every sync interval each decoder is asked its time; every crossing interval a rider
// crosses every decoder's line at the same moment. A passing's stored time is what the list
// sent its clients (reading plus offset); two decoders are on one scale when they store the
// same crossing alike.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "DecoderStateSupport.h"

namespace statetest {

constexpr int64_t kSimSecond = 1'000'000;
constexpr int64_t kSimMinute = 60 * kSimSecond;

struct SSimDecoder {
  int32_t nPort = 2;
  uint32_t nId = 0;
  int32_t nTimeline = 257;
  int64_t nBase = 36'000'000'000;  // what its clock reads at the start
  double dPpm = 0;                 // its rate against true time, fast when positive
  std::vector<std::pair<int64_t, int64_t>> steps;  // (true time, by how much its clock steps)
  // The delay of a request sent at t (up) and of the answer back (down); 0 when not given.
  std::function<int64_t(int64_t)> up, down;
  // The delay of a passing sent at t; as up when not given.
  std::function<int64_t(int64_t)> passing;
  uint32_t nAnswerEvery = 1;       // it answers only every n-th time request, from the first
  uint32_t nSync = 0xFFFFFFFF;     // the sync number its answers carry
  bool bUtc = false;               // its answers carry its reading as UTC as well

  int64_t Read(int64_t t) const {
    int64_t n = nBase + t + static_cast<int64_t>(std::llround(static_cast<double>(t) * dPpm * 1e-6));
    for (const auto& [nAt, nBy] : steps)
      if (t >= nAt) n += nBy;
    return n;
  }
  int64_t Up(int64_t t) const { return up ? up(t) : 0; }
  int64_t Down(int64_t t) const { return down ? down(t) : 0; }
  int64_t Passing(int64_t t) const { return passing ? passing(t) : Up(t); }
};

// A link whose each way takes between nLeast and nMost, at random (seeded).
inline std::function<int64_t(int64_t)> Jitter(int64_t nLeast, int64_t nMost, uint32_t nSeed) {
  auto random = std::make_shared<std::mt19937>(nSeed);
  return [random, nLeast, nMost](int64_t) {
    return std::uniform_int_distribution<int64_t>(nLeast, nMost)(*random);
  };
}
// The way a decoder's passings and answers share, as TCP carries them: each takes between nLeast
// and nMost, and nothing overtakes what was sent before it, so an answer waits behind the
// passings ahead of it. The passings are sent every nEvery from nFirst (the race's crossings);
// any other moment is an answer's.
inline std::function<int64_t(int64_t)> Queued(int64_t nLeast, int64_t nMost, uint32_t nSeed, int64_t nFirst,
                                              int64_t nEvery, int64_t nUntil) {
  std::mt19937 random(nSeed);
  std::uniform_int_distribution<int64_t> draw(nLeast, nMost);
  auto dues = std::make_shared<std::vector<int64_t>>();
  for (int64_t t = nFirst; t <= nUntil; t += nEvery)
    dues->push_back(std::max(dues->empty() ? t : dues->back(), t + draw(random)));
  auto answers = std::make_shared<std::mt19937>(nSeed + 1);
  return [=](int64_t t) {
    const int64_t k = t < nFirst ? -1 : (t - nFirst) / nEvery;
    if (k >= 0 && static_cast<size_t>(k) < dues->size() && t == nFirst + k * nEvery) return (*dues)[k] - t;
    int64_t nDue = t + std::uniform_int_distribution<int64_t>(nLeast, nMost)(*answers);
    if (k >= 0) nDue = std::max(nDue, (*dues)[std::min<size_t>(static_cast<size_t>(k), dues->size() - 1)]);
    return nDue - t;
  };
}
inline std::function<int64_t(int64_t)> Constant(int64_t nDelay) {
  return [nDelay](int64_t) { return nDelay; };
}

class CClockRace : public CListTest {
 protected:
  struct SStored {
    int64_t nCrossing = 0;   // true time of the crossing
    int64_t nReading = 0;    // the decoder's reading of it
    int64_t nStored = 0;     // reading plus offset, as sent to the clients
    int64_t nSentAt = 0;     // true time it was sent
  };

  CClockRace() {
    host.clock.nOffset = 1'700'000'000'000'000 - kCounterAtStart;
    host.clock.nCounter = kCounterAtStart;
    host.nMonotonic = kCounterAtStart;
    m_nStartOffset = host.clock.nOffset;
    list.UseComputerTimeZone();
  }

  static constexpr int64_t kCounterAtStart = 500'000'000'000;
  // The computer's counter at true time t.
  int64_t Counter(int64_t t) const {
    return kCounterAtStart + t + static_cast<int64_t>(std::llround(static_cast<double>(t) * m_dComputerPpm * 1e-6));
  }

  // Adds a decoder that connects at t.
  size_t Add(SSimDecoder d, int64_t t) {
    host.tcpPorts.insert(d.nPort);
    m_decoders.push_back(d);
    m_requests.emplace_back();
    m_stored.emplace_back();
    m_passingIds.push_back(0);
    m_connected.push_back(false);
    const size_t i = m_decoders.size() - 1;
    At(t, [this, i] { ConnectNow(i); });
    return i;
  }
  // Its connection closes at t.
  void Leave(size_t i, int64_t t) {
    At(t, [this, i] {
      m_connected[i] = false;
      list.OnPortRemoved(m_decoders[i].nPort);
    });
  }
  void At(int64_t t, std::function<void()> f) { m_events.emplace(t, std::move(f)); }

  // Runs the race to t: ticks, syncs and crossings from where it stands.
  void RunUntil(int64_t t) {
    for (; m_nNextTick <= t; m_nNextTick += kSimSecond) At(m_nNextTick, [this] { Tick(); });
    for (; m_nNextSync <= t; m_nNextSync += m_nSyncEvery) At(m_nNextSync, [this] { Sync(); });
    for (; m_nNextCrossing <= t; m_nNextCrossing += m_nCrossingEvery) {
      const int64_t nCrossing = m_nNextCrossing;
      At(nCrossing, [this, nCrossing] { Cross(nCrossing); });
    }
    while (!m_events.empty() && m_events.begin()->first <= t) {
      auto it = m_events.begin();
      m_nNow = it->first;
      std::function<void()> f = std::move(it->second);
      m_events.erase(it);
      host.nMonotonic = Counter(m_nNow);
      host.clock.nCounter = Counter(m_nNow);
      f();
      AnswerTheList();
      Collect();
    }
    m_nNow = t;
  }

  // What decoder i stored of each crossing, by the crossing's true time.
  const std::map<int64_t, SStored>& Stored(size_t i) const { return m_stored[i]; }
  // The largest |stored time of decoder i less that of decoder j| over the crossings both stored
  // from nFrom on (kNoTime: none).
  int64_t LargestApart(size_t i, size_t j, int64_t nFrom, int64_t nTo = INT64_MAX) const {
    int64_t nLargest = kNoTime;
    for (const auto& [nCrossing, s] : m_stored[i]) {
      if (nCrossing < nFrom || nCrossing > nTo) continue;
      auto it = m_stored[j].find(nCrossing);
      if (it == m_stored[j].end()) continue;
      const int64_t d = std::llabs(s.nStored - it->second.nStored);
      nLargest = nLargest == kNoTime ? d : std::max<int64_t>(nLargest, d);
    }
    return nLargest;
  }
  // The largest change of decoder i's offset (stored less reading) between two of its passings
  // within nWithin of each other.
  int64_t LargestOffsetChange(size_t i, int64_t nWithin, int64_t nFrom = 0) const {
    int64_t nLargest = 0;
    const SStored* pLast = nullptr;
    for (const auto& [nCrossing, s] : m_stored[i]) {
      if (nCrossing < nFrom) continue;
      if (pLast && nCrossing - pLast->nCrossing <= nWithin)
        nLargest = std::max<int64_t>(nLargest, std::llabs((s.nStored - s.nReading) - (pLast->nStored - pLast->nReading)));
      pLast = &s;
    }
    return nLargest;
  }
  // The time requests decoder i was sent, by true time.
  const std::vector<int64_t>& Requests(size_t i) const { return m_requests[i]; }
  int64_t ProgramClockMoved() const { return host.clock.nOffset - m_nStartOffset; }

  double m_dComputerPpm = 0;
  int64_t m_nSyncEvery = kSimMinute;
  int64_t m_nCrossingEvery = kSimSecond;
  std::vector<SSimDecoder> m_decoders;
  int64_t m_nNow = 0;

 private:
  void ConnectNow(size_t i) {
    const SSimDecoder& d = m_decoders[i];
    m_connected[i] = true;
    Feed(Version(d.nPort, d.nId));
    if (d.nTimeline != 257) Feed(Timeline(d.nPort, d.nId, "line", static_cast<uint32_t>(d.nTimeline)));
    Feed(PassingsInfo(d.nPort, d.nId, 0xFFFFFFFF, 0xFFFFFFFF));
  }
  void Tick() {
    for (size_t i = 0; i < m_decoders.size(); ++i)
      if (m_connected[i]) Feed(Status(m_decoders[i].nPort, m_decoders[i].nId));
    list.OnTimer();
  }
  void Sync() {
    for (size_t i = 0; i < m_decoders.size(); ++i)
      if (m_connected[i]) Ask(i);
  }
  void Cross(int64_t nCrossing) {
    for (size_t i = 0; i < m_decoders.size(); ++i) {
      if (!m_connected[i]) continue;
      const SSimDecoder& d = m_decoders[i];
      const uint32_t nPassingId = ++m_passingIds[i];
      const int64_t nReading = d.Read(nCrossing);
      m_crossings[{i, nPassingId}] = {nCrossing, nReading};
      At(nCrossing + d.Passing(nCrossing), [this, i, nPassingId, nReading] {
        if (m_connected[i]) Feed(Passing(m_decoders[i].nPort, m_decoders[i].nId, nPassingId, 4711, nReading));
      });
    }
  }
  // The list's request goes out now; the decoder answers it when its turn comes.
  void Ask(size_t i) {
    const SSimDecoder& d = m_decoders[i];
    const int64_t nSent = m_nNow;
    const int64_t nRequest = host.clock.ServerTime(Counter(nSent));
    SDecTimeRequestSent sent;
    sent.nPort = d.nPort;
    sent.nDecoderId = d.nId;
    sent.nRequestId = nRequest;
    sent.nSentAt = Counter(nSent);
    Feed(MakeDecMessage(sent));
    m_requests[i].push_back(nSent);
    if (m_requests[i].size() % d.nAnswerEvery != 0) return;
    const int64_t nRead = nSent + d.Up(nSent);
    const int64_t nBack = nRead + d.Down(nRead);
    const int64_t nReading = d.Read(nRead);
    At(nBack, [this, i, nRequest, nReading, nSent, nBack] {
      if (!m_connected[i]) return;
      const SSimDecoder& dd = m_decoders[i];
      Feed(Time(dd.nPort, dd.nId, nRequest, nReading, dd.bUtc ? nReading : 0, Counter(nBack) - Counter(nSent),
                dd.nSync));
    });
  }
  void AnswerTheList() {
    std::vector<std::unique_ptr<CMessage>> commands = std::move(host.commands);
    host.commands.clear();
    for (auto& c : commands) {
      if (c->m_nId != MSG_DEC_TIME) continue;
      const auto target = Target(*c);
      for (size_t i = 0; i < m_decoders.size(); ++i)
        if (m_connected[i] && m_decoders[i].nPort == target.first && m_decoders[i].nId == target.second) Ask(i);
    }
  }
  void Collect() {
    for (const auto& p : PassingsOf(host.Sent(MSG_DEC_PASSINGS))) {
      for (size_t i = 0; i < m_decoders.size(); ++i) {
        if (static_cast<uint32_t>(p->GetDecoderId()) != m_decoders[i].nId) continue;
        auto it = m_crossings.find({i, static_cast<uint32_t>(p->GetDecoderPassingId())});
        if (it == m_crossings.end()) continue;
        SStored& s = m_stored[i][it->second.first];
        s.nCrossing = it->second.first;
        s.nReading = it->second.second;
        s.nStored = p->GetRtcTime() + p->GetOffsetTime();
        s.nSentAt = m_nNow;
      }
    }
    host.sent.clear();
  }

  int64_t m_nStartOffset = 0;
  std::multimap<int64_t, std::function<void()>> m_events;
  std::vector<std::vector<int64_t>> m_requests;
  std::vector<std::map<int64_t, SStored>> m_stored;
  std::vector<uint32_t> m_passingIds;
  std::vector<bool> m_connected;
  std::map<std::pair<size_t, uint32_t>, std::pair<int64_t, int64_t>> m_crossings;
  int64_t m_nNextTick = kSimSecond;
  int64_t m_nNextSync = 0;
  int64_t m_nNextCrossing = kSimSecond / 2;
};

}  // namespace statetest
