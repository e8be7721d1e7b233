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
//
// A decoder with a memory keeps every passing it makes, also while its link is down (Drop) or
// the server is (RestartServer): it tells the server what it holds and resends what it is asked
// for, as a real one does; it can be switched off and on (PowerCycle), its clock then reading
// from wherever it starts. The server can be restarted under the decoders: the decoder list is
// made anew from what the Decoder Manager keeps on disk (Devices.dat and the clocks' measures as
// last written, at the stop or, killed, at its last tick), on a program clock the kernel set
// anew.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "DecoderStateSupport.h"
#include "decoders/state/DecPassing.h"
#include "foundation/ZBBuffer.h"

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
  bool bMemory = false;            // keeps its passings and resends them on request
  std::vector<std::pair<int64_t, uint8_t>> gps;  // (true time, the GPS state its status reports from then)

  uint8_t Gps(int64_t t) const {
    uint8_t n = 0;
    for (const auto& [nAt, nState] : gps)
      if (t >= nAt) n = nState;
    return n;
  }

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
// A way that loses that share of what it carries (TCP sends it again after a retransmission
// time of 200-400 ms, and what follows on the way waits behind it) adds the retransmission to
// a draw.
inline int64_t Retransmitted(std::mt19937& random, double dLoss) {
  if (dLoss <= 0 || std::uniform_real_distribution<double>(0, 1)(random) >= dLoss) return 0;
  return std::uniform_int_distribution<int64_t>(200'000, 400'000)(random);
}
// The same for passings sent at the moments given (in order).
inline std::function<int64_t(int64_t)> Queued(int64_t nLeast, int64_t nMost, uint32_t nSeed,
                                              std::vector<int64_t> passings, double dLoss = 0) {
  std::mt19937 random(nSeed);
  std::uniform_int_distribution<int64_t> draw(nLeast, nMost);
  auto dues = std::make_shared<std::vector<int64_t>>();
  for (const int64_t t : passings)
    dues->push_back(std::max(dues->empty() ? t : dues->back(), t + draw(random) + Retransmitted(random, dLoss)));
  auto sent = std::make_shared<std::vector<int64_t>>(std::move(passings));
  auto answers = std::make_shared<std::mt19937>(nSeed + 1);
  return [=](int64_t t) {
    // The passings sent up to t, the last of them at t itself when t is a passing's moment.
    const size_t k = static_cast<size_t>(std::upper_bound(sent->begin(), sent->end(), t) - sent->begin());
    if (k > 0 && (*sent)[k - 1] == t) return (*dues)[k - 1] - t;
    int64_t nDue = t + std::uniform_int_distribution<int64_t>(nLeast, nMost)(*answers) + Retransmitted(*answers, dLoss);
    if (k > 0) nDue = std::max(nDue, (*dues)[k - 1]);
    return nDue - t;
  };
}
inline std::function<int64_t(int64_t)> Queued(int64_t nLeast, int64_t nMost, uint32_t nSeed, int64_t nFirst,
                                              int64_t nEvery, int64_t nUntil, double dLoss = 0) {
  std::vector<int64_t> passings;
  for (int64_t t = nFirst; t <= nUntil; t += nEvery) passings.push_back(t);
  return Queued(nLeast, nMost, nSeed, std::move(passings), dLoss);
}
// A way that takes between nLeast and nMost and loses that share of what it carries; what
// follows a lost one waits behind it.
inline std::function<int64_t(int64_t)> Lossy(int64_t nLeast, int64_t nMost, uint32_t nSeed, double dLoss) {
  auto random = std::make_shared<std::mt19937>(nSeed);
  auto last = std::make_shared<int64_t>(INT64_MIN);
  return [=](int64_t t) {
    int64_t nDue = t + std::uniform_int_distribution<int64_t>(nLeast, nMost)(*random) + Retransmitted(*random, dLoss);
    nDue = std::max(nDue, *last);
    *last = nDue;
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
    m_connections.push_back(0);
    m_memory.emplace_back();
    m_powerCycled.push_back(false);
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
  // Its link goes down at t (its connection closes) and is back at tBack; a decoder with a
  // memory goes on making passings meanwhile.
  void Drop(size_t i, int64_t t, int64_t tBack) {
    Leave(i, t);
    At(tBack, [this, i] {
      if (!m_bServerDown) ConnectNow(i);
    });
  }
  // Switched off and on at t: from then on its clock reads from nReading, and its next passings
  // info says it was powered up.
  void PowerCycle(size_t i, int64_t t, int64_t nReading) {
    SSimDecoder& d = m_decoders[i];
    d.steps.push_back({t, nReading - d.Read(t)});
    At(t, [this, i] { m_powerCycled[i] = true; });
  }
  // The server stops at t (bKill: without saving anything) and starts again nDown later, on a
  // program clock the kernel set to the computer's clock; the decoders connect again then.
  // bLastFirst: the decoders' links come back in the other order.
  void RestartServer(int64_t t, int64_t nDown, bool bKill, bool bLastFirst = false) {
    At(t, [this, bKill] {
      if (!bKill) SaveFiles(true);
      for (size_t i = 0; i < m_decoders.size(); ++i) m_connected[i] = false;
      m_bServerDown = true;
    });
    At(t + nDown, [this, bLastFirst] {
      list.~CDecoderList();
      new (&list) CDecoderList(host);
      host.clock.nOffset = m_nStartOffset;
      list.UseComputerTimeZone();
      std::string strWhy;
      m_devices.Rewind();
      EXPECT_TRUE(list.LoadDevices(m_devices, 0x01000004));
      if (m_clocks.GetLength() > 0) {
        m_clocks.Rewind();
        EXPECT_TRUE(list.LoadClocks(m_clocks, strWhy)) << strWhy;
      }
      m_bServerDown = false;
      for (size_t n = 0; n < m_decoders.size(); ++n) {
        const size_t i = bLastFirst ? m_decoders.size() - 1 - n : n;
        const auto back = m_backAfterRestart.find(i);
        if (back == m_backAfterRestart.end()) {
          ConnectNow(i);
        } else if (back->second != kNoTime) {
          At(m_nNow + back->second, [this, i] {
            if (!m_bServerDown) ConnectNow(i);
          });
        }
      }
    });
  }
  // After a restart decoder i's link is back that much later than the others' (kNoTime: never).
  void BackAfterRestart(size_t i, int64_t nAfter) { m_backAfterRestart[i] = nAfter; }
  void At(int64_t t, std::function<void()> f) { m_events.emplace(t, std::move(f)); }

  // The riders cross in bunches of that many, m_nCrossingEvery apart, the next bunch that much
  // after the last rider of one (before the race runs).
  void SetBunches(size_t nRiders, int64_t nGap) {
    m_nBunchRiders = nRiders;
    m_nBunchGap = nGap;
  }
  // The moments the riders cross, up to t.
  std::vector<int64_t> CrossingTimes(int64_t t) const {
    std::vector<int64_t> times;
    for (int64_t n = kSimSecond / 2; n <= t; n += NextGap(times.size())) times.push_back(n);
    return times;
  }

  // Runs the race to t: ticks, syncs and crossings from where it stands.
  void RunUntil(int64_t t) {
    for (; m_nNextTick <= t; m_nNextTick += kSimSecond) At(m_nNextTick, [this] { Tick(); });
    for (; m_nNextSync <= t; m_nNextSync += m_nSyncEvery) At(m_nNextSync, [this] { Sync(); });
    for (; m_nNextCrossing <= t; m_nNextCrossing += NextGap(++m_nCrossings)) {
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
  // What the program clock read at true time t as the kernel set it at the start (the
  // computer's clock): where a passing of that moment belongs.
  int64_t ComputerTime(int64_t t) const { return m_nStartOffset + Counter(t) - host.clock.nClockShift; }
  // The largest |stored time less the computer's time| of decoder i's crossings from nFrom on.
  int64_t LargestFromComputer(size_t i, int64_t nFrom) const {
    int64_t nLargest = 0;
    for (const auto& [nCrossing, s] : m_stored[i])
      if (nCrossing >= nFrom) nLargest = std::max<int64_t>(nLargest, std::llabs(s.nStored - ComputerTime(nCrossing)));
    return nLargest;
  }


  double m_dComputerPpm = 0;
  int64_t m_nSyncEvery = kSimMinute;
  int64_t m_nCrossingEvery = kSimSecond;
  std::vector<SSimDecoder> m_decoders;
  int64_t m_nNow = 0;

 private:
  void ConnectNow(size_t i) {
    const SSimDecoder& d = m_decoders[i];
    m_connected[i] = true;
    ++m_connections[i];
    Feed(Version(d.nPort, d.nId));
    if (d.nTimeline != 257) Feed(Timeline(d.nPort, d.nId, "line", static_cast<uint32_t>(d.nTimeline)));
    if (!d.bMemory) return Feed(PassingsInfo(d.nPort, d.nId, 0xFFFFFFFF, 0xFFFFFFFF));
    const auto& memory = m_memory[i];
    Feed(PassingsInfo(d.nPort, d.nId, host.nSession, m_powerCycled[i] ? 0 : 1,
                      memory.empty() ? 0xFFFFFFFF : memory.begin()->first,
                      memory.empty() ? 0xFFFFFFFF : memory.rbegin()->first));
  }
  // The delivery at t of what was sent on decoder i's connection now, unless that connection is
  // gone by then.
  void OnConnection(size_t i, int64_t t, std::function<void()> f) {
    const uint64_t nConnection = m_connections[i];
    At(t, [this, i, nConnection, f = std::move(f)] {
      if (m_connected[i] && m_connections[i] == nConnection) f();
    });
  }
  void Tick() {
    if (m_bServerDown) return;
    for (size_t i = 0; i < m_decoders.size(); ++i)
      if (m_connected[i]) Feed(Status(m_decoders[i].nPort, m_decoders[i].nId, 10, m_decoders[i].Gps(m_nNow)));
    list.OnTimer();
    SaveFiles(false);
  }
  // As the Decoder Manager keeps them: Devices.dat every 20 s and at a stop, the clocks' measures
  // at the tick a restart needs them (and at a stop, whatever changed).
  void SaveFiles(bool bAll) {
    if (bAll || m_nNow - m_nDevicesSavedAt >= 20 * kSimSecond) {
      m_devices.Empty();
      list.SaveDevices(m_devices);
      m_nDevicesSavedAt = m_nNow;
    }
    if (list.TakeClocksDue(bAll)) {
      m_clocks.Empty();
      list.SaveClocks(m_clocks);
    }
  }
  void Sync() {
    if (m_bServerDown) return;
    for (size_t i = 0; i < m_decoders.size(); ++i)
      if (m_connected[i]) Ask(i);
  }
  void Cross(int64_t nCrossing) {
    for (size_t i = 0; i < m_decoders.size(); ++i) {
      const SSimDecoder& d = m_decoders[i];
      if (!m_connected[i] && !d.bMemory) continue;
      const uint32_t nPassingId = ++m_passingIds[i];
      const int64_t nReading = d.Read(nCrossing);
      m_crossings[{i, nPassingId}] = {nCrossing, nReading};
      if (d.bMemory) m_memory[i][nPassingId] = nReading;
      if (!m_connected[i]) continue;
      OnConnection(i, nCrossing + d.Passing(nCrossing), [this, i, nPassingId, nReading] {
        Feed(Passing(m_decoders[i].nPort, m_decoders[i].nId, nPassingId, 4711, nReading));
      });
    }
  }
  // Decoder i resends what it holds of [first, last] on its connection now, then says so.
  void Resend(size_t i, uint32_t nFirst, uint32_t nLast) {
    const SSimDecoder& d = m_decoders[i];
    std::vector<std::pair<uint32_t, int64_t>> passings;
    for (auto it = m_memory[i].lower_bound(nFirst); it != m_memory[i].end() && it->first <= nLast; ++it)
      passings.emplace_back(it->first, it->second);
    OnConnection(i, m_nNow + d.Passing(m_nNow), [this, i, passings, nFirst, nLast] {
      const SSimDecoder& dd = m_decoders[i];
      for (const auto& [nId, nReading] : passings)
        Feed(Passing(dd.nPort, dd.nId, nId, 4711, nReading, CDecPassing::kFlagResent));
      Feed(ResendDone(dd.nPort, dd.nId, nFirst, nLast));
    });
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
    OnConnection(i, nBack, [this, i, nRequest, nReading, nSent, nBack] {
      const SSimDecoder& dd = m_decoders[i];
      Feed(Time(dd.nPort, dd.nId, nRequest, nReading, dd.bUtc ? nReading : 0, Counter(nBack) - Counter(nSent),
                dd.nSync));
    });
  }
  void AnswerTheList() {
    std::vector<std::unique_ptr<CMessage>> commands = std::move(host.commands);
    host.commands.clear();
    for (auto& c : commands) {
      const auto target = Target(*c);
      for (size_t i = 0; i < m_decoders.size(); ++i) {
        if (!m_connected[i] || m_decoders[i].nPort != target.first || m_decoders[i].nId != target.second) continue;
        if (c->m_nId == MSG_DEC_TIME) Ask(i);
        if (!m_decoders[i].bMemory) continue;
        if (c->m_nId == MSG_DEC_RESEND) {
          SDecResendCommand r;
          if (ReadDecMessage(*c, r) && r.bHasRange) Resend(i, r.nFirstId, r.nLastId);
        }
        if (c->m_nId == MSG_DEC_PASSINGS_INFO) {
          // The session count set again: it has been powered up since.
          SDecPassingsInfoCommand r;
          if (ReadDecMessage(*c, r) && r.bHasSessionCount) m_powerCycled[i] = false;
        }
      }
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
  bool m_bServerDown = false;
  std::map<size_t, int64_t> m_backAfterRestart;
  // What the Decoder Manager last wrote of the list (Devices.dat) and of its clocks.
  CZBBuffer m_devices, m_clocks;
  int64_t m_nDevicesSavedAt = 0;
  std::vector<uint64_t> m_connections;
  std::vector<std::map<uint32_t, int64_t>> m_memory;
  std::vector<bool> m_powerCycled;
  std::multimap<int64_t, std::function<void()>> m_events;
  std::vector<std::vector<int64_t>> m_requests;
  std::vector<std::map<int64_t, SStored>> m_stored;
  std::vector<uint32_t> m_passingIds;
  std::vector<bool> m_connected;
  std::map<std::pair<size_t, uint32_t>, std::pair<int64_t, int64_t>> m_crossings;
  // The gap after the nth crossing (from 1).
  int64_t NextGap(size_t n) const {
    return m_nBunchRiders && n % m_nBunchRiders == 0 ? m_nBunchGap : m_nCrossingEvery;
  }
  size_t m_nBunchRiders = 0;
  int64_t m_nBunchGap = 0;
  size_t m_nCrossings = 0;
  int64_t m_nNextTick = kSimSecond;
  int64_t m_nNextSync = 0;
  int64_t m_nNextCrossing = kSimSecond / 2;
};

}  // namespace statetest
