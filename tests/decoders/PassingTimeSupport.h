#pragma once
// How far the built program stored its passings from their true times: the passing file of a
// data folder, the server's time read through its time service, and figures over the errors.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DecoderSimulator.h"
#include "datamanager/DMPassing.h"
#include "datamanager/DMPassingList.h"
#include "foundation/IdText.h"
#include "platform/TcpSocket.h"

namespace dectest {

// The server's time at a moment, through its time service: the answer's server time, taken
// back from the middle of the exchange to the moment. On a busy machine one exchange can be
// held up on one side only, which moves its middle; the quickest of a few exchanges is kept
// (its round trip in pBest).
inline bool ServerTimeAt(uint16_t nTimePort, std::chrono::steady_clock::time_point at, int64_t& nServerTime,
                         std::chrono::steady_clock::duration* pBest = nullptr) {
  using Clock = std::chrono::steady_clock;
  Clock::duration best = Clock::duration::max();
  for (int nTry = 0; nTry < 5 && best > std::chrono::milliseconds(4); ++nTry) {
    const Clock::time_point before = Clock::now();
    platform::CTcpSocket socket;
    if (socket.Connect(0x0100007F, nTimePort, 5000) != platform::ESocketStatus::kOk) return false;
    uint8_t answer[20];
    if (socket.ReceiveAll(answer, sizeof answer, 5000) != platform::ESocketStatus::kOk) return false;
    const Clock::time_point after = Clock::now();
    if (after - before >= best) continue;
    best = after - before;
    int64_t nTime = 0;
    for (int i = 7; i >= 0; --i) nTime = nTime << 8 | answer[4 + i];
    const Clock::time_point middle = before + (after - before) / 2;
    nServerTime = nTime - std::chrono::duration_cast<std::chrono::microseconds>(middle - at).count();
  }
  if (pBest) *pBest = best;
  return true;
}

// Every passing in the data folder's passing file, in file order.
inline std::vector<std::unique_ptr<CDMPassing>> StoredPassings(const std::filesystem::path& data) {
  std::ifstream in(data / "Data" / CDMPassingList::kFileName, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::unique_ptr<CDMPassing>> out;
  for (size_t at = CDMPassingList::kHeaderSize; at + CDMPassing::kRecordSize <= bytes.size();
       at += CDMPassing::kRecordSize) {
    out.push_back(std::make_unique<CDMPassing>());
    out.back()->ReadRecord(bytes.data() + at);
  }
  return out;
}

// The passings of one decoder in the passing file, in file order.
inline std::vector<std::unique_ptr<CDMPassing>> StoredPassingsOf(const std::filesystem::path& data,
                                                                 uint32_t nDecoderId) {
  std::vector<std::unique_ptr<CDMPassing>> out;
  for (auto& p : StoredPassings(data))
    if (static_cast<uint32_t>(p->GetDecoderId()) == nDecoderId) out.push_back(std::move(p));
  return out;
}

// A stored passing against its true time: when the decoder's clock, without its jumps, read
// it (the decoder's scale) and the stored time less that time on the server's scale.
struct SPassingError {
  uint32_t nPassingId = 0;
  int64_t nMade = 0;
  int64_t nError = 0;
};

// The server's scale at one moment of the steady clock, read through its time service: what
// several decoders' passings are judged against, so that the reading's own error (half its
// exchange at most, in nWithin) is one and the same for all of them.
struct SServerReading {
  std::chrono::steady_clock::time_point at{};
  int64_t nServerTime = 0;
  int64_t nWithin = 0;
  static bool Take(uint16_t nTimePort, SServerReading& reading) {
    reading.at = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration exchange{};
    if (!ServerTimeAt(nTimePort, reading.at, reading.nServerTime, &exchange)) return false;
    reading.nWithin = std::chrono::duration_cast<std::chrono::microseconds>(exchange).count() / 2;
    return true;
  }
};

// Each stored passing of the decoder (of that id) against its time, in the order made: its
// error on the server's scale as the reading gave it. The decoder's clock is read with the
// steady clock in one step and taken back to the reading's moment, so that a wait for the
// decoder's lock or a thread not scheduled in between moves nothing. The passing ids stored, as
// often as each was, in pIds.
inline std::vector<SPassingError> PassingErrorsAt(const std::filesystem::path& data, decsim::CScriptedDecoder& decoder,
                                                  uint32_t nDecoderId, const SServerReading& reading,
                                                  std::multiset<uint32_t>* pIds = nullptr) {
  using Clock = std::chrono::steady_clock;
  const auto [nRead, readAt] = decoder.WithCore(
      [](decsim::CP3DecoderCore& core) { return std::make_pair(core.UnjumpedClock(), Clock::now()); });
  const int64_t nDecoderNow =
      nRead - std::chrono::duration_cast<std::chrono::microseconds>(readAt - reading.at).count();
  std::vector<SPassingError> errors;
  for (const auto& p : StoredPassings(data)) {
    if (static_cast<uint32_t>(p->GetDecoderId()) != nDecoderId) continue;
    const uint32_t nPassingId = static_cast<uint32_t>(p->GetDecoderPassingId());
    if (pIds) pIds->insert(nPassingId);
    const int64_t nMade = decoder.WithCore([&](decsim::CP3DecoderCore& core) { return core.UnjumpedTime(nPassingId); });
    errors.push_back({nPassingId, nMade, p->CalculateTimeOfDay(false) - (reading.nServerTime + nMade - nDecoderNow)});
  }
  std::sort(errors.begin(), errors.end(),
            [](const SPassingError& a, const SPassingError& b) { return a.nMade < b.nMade; });
  return errors;
}

// Figures over errors, in microseconds.
struct SErrorFigures {
  size_t nCount = 0;
  int64_t nMedian = 0;
  int64_t nMaxAbs = 0;
  int64_t nP99Abs = 0;
  uint32_t nWorstId = 0;
  size_t nBeyond = 0;  // farther than the bound from the centre given

  static SErrorFigures Of(const std::vector<SPassingError>& errors, int64_t nBound, bool bFromMedian = false) {
    SErrorFigures f;
    f.nCount = errors.size();
    if (errors.empty()) return f;
    std::vector<int64_t> sorted;
    for (const SPassingError& e : errors) sorted.push_back(e.nError);
    std::sort(sorted.begin(), sorted.end());
    f.nMedian = sorted[sorted.size() / 2];
    const int64_t nCentre = bFromMedian ? f.nMedian : 0;
    std::vector<int64_t> abs;
    for (const SPassingError& e : errors) {
      const int64_t n = e.nError >= nCentre ? e.nError - nCentre : nCentre - e.nError;
      abs.push_back(n);
      if (n > nBound) ++f.nBeyond;
      if (n >= f.nMaxAbs) {
        f.nMaxAbs = n;
        f.nWorstId = e.nPassingId;
      }
    }
    std::sort(abs.begin(), abs.end());
    f.nP99Abs = abs[std::min(abs.size() - 1, abs.size() * 99 / 100)];
    return f;
  }
  std::string Text() const {
    char sz[256];
    std::snprintf(sz, sizeof sz,
                  "%zu passings: median %+.1f ms, |error| p99 %.1f ms, max %.1f ms (passing %u), %zu beyond the bound",
                  nCount, static_cast<double>(nMedian) / 1e3, static_cast<double>(nP99Abs) / 1e3,
                  static_cast<double>(nMaxAbs) / 1e3, nWorstId, nBeyond);
    return sz;
  }
};

// The largest change of error between two passings made within the window of each other (the
// later one's id in pnId), from errors in the order the passings were made.
inline int64_t LargestChangeWithin(const std::vector<SPassingError>& errors, int64_t nWindow, uint32_t* pnId = nullptr) {
  int64_t nLargest = 0;
  size_t nFirst = 0;
  for (size_t i = 0; i < errors.size(); ++i) {
    while (errors[i].nMade - errors[nFirst].nMade > nWindow) ++nFirst;
    for (size_t j = nFirst; j < i; ++j) {
      const int64_t n = errors[i].nError > errors[j].nError ? errors[i].nError - errors[j].nError
                                                            : errors[j].nError - errors[i].nError;
      if (n > nLargest) {
        nLargest = n;
        if (pnId) *pnId = errors[i].nPassingId;
      }
    }
  }
  return nLargest;
}

// A stored passing of a decoder with the steady moment it happened at (SteadyMicros).
struct SStoredAt {
  uint32_t nPassingId = 0;
  int64_t nAt = 0;
  int64_t nStored = 0;
};

// The decoder's timed passings in the data folder's passing file (each id's first), in the order
// made.
inline std::vector<SStoredAt> StoredAt(const std::filesystem::path& data, decsim::CScriptedDecoder& decoder,
                                       uint32_t nDecoderId) {
  std::vector<SStoredAt> out;
  std::set<uint32_t> seen;
  for (const auto& p : StoredPassings(data)) {
    const uint32_t nPassingId = static_cast<uint32_t>(p->GetDecoderPassingId());
    if (static_cast<uint32_t>(p->GetDecoderId()) != nDecoderId || !seen.insert(nPassingId).second) continue;
    const int64_t nAt = decoder.WithCore([&](decsim::CP3DecoderCore& core) { return core.MadeAt(nPassingId); });
    // The decoder's time and the offset the server gave it, to the microsecond: the time of day
    // is cut to the millisecond, which would hide a move below that and show one of up to a
    // millisecond where there is none.
    if (nAt != 0)
      out.push_back({nPassingId, nAt,
                     static_cast<int64_t>(static_cast<uint64_t>(p->GetRtcTime()) +
                                          static_cast<uint64_t>(p->GetOffsetTime()))});
  }
  std::sort(out.begin(), out.end(), [](const SStoredAt& a, const SStoredAt& b) { return a.nAt < b.nAt; });
  return out;
}

// One decoder's stored times over the steady moments of its passings: the scale another decoder
// that saw the same crossings is to agree with. Between two of its passings it is taken as a
// straight line (a clock's rate does not change within seconds); across a gap longer than a few
// seconds, or outside its passings, it says nothing.
class CPassingScale {
 public:
  static constexpr int64_t kLongestGap = 3'000'000;

  explicit CPassingScale(std::vector<SStoredAt> passings) : m_passings(std::move(passings)) {}
  bool At(int64_t nAt, int64_t& nTime) const {
    const auto it = std::lower_bound(m_passings.begin(), m_passings.end(), nAt,
                                     [](const SStoredAt& p, int64_t n) { return p.nAt < n; });
    if (it == m_passings.end()) return false;
    if (it->nAt == nAt) {
      nTime = it->nStored;
      return true;
    }
    if (it == m_passings.begin()) return false;
    const SStoredAt& before = *(it - 1);
    const int64_t nSpan = it->nAt - before.nAt;
    if (nSpan > kLongestGap) return false;
    nTime = before.nStored + static_cast<int64_t>(static_cast<double>(it->nStored - before.nStored) *
                                                  static_cast<double>(nAt - before.nAt) / static_cast<double>(nSpan));
    return true;
  }

 private:
  std::vector<SStoredAt> m_passings;
};

// Each passing made from nFrom on against the scale: its stored time less the scale's at its
// moment (nMade: that moment), in the order made; passings the scale says nothing of are left out.
inline std::vector<SPassingError> ScaleErrors(const std::vector<SStoredAt>& passings, const CPassingScale& scale,
                                              int64_t nFrom = 0) {
  std::vector<SPassingError> errors;
  for (const SStoredAt& p : passings) {
    int64_t nTime = 0;
    if (p.nAt >= nFrom && scale.At(p.nAt, nTime)) errors.push_back({p.nPassingId, p.nAt, p.nStored - nTime});
  }
  return errors;
}

// Each passing against the steady clock: its stored time less its moment. Only differences of
// these mean anything: how far the passings of a decoder whose clock runs at the steady clock's
// rate moved against each other.
inline std::vector<SPassingError> SteadyErrors(const std::vector<SStoredAt>& passings) {
  std::vector<SPassingError> errors;
  for (const SStoredAt& p : passings) errors.push_back({p.nPassingId, p.nAt, p.nStored - p.nAt});
  return errors;
}

// How far the errors of passings made from nFrom on (before nUntil) moved from where those made
// before nSince stood (their median); 0 when either side has none.
inline int64_t MovedFrom(const std::vector<SPassingError>& errors, int64_t nSince, int64_t nFrom,
                         int64_t nUntil = INT64_MAX) {
  std::vector<SPassingError> before;
  for (const SPassingError& e : errors)
    if (e.nMade < nSince) before.push_back(e);
  if (before.empty()) return 0;
  const int64_t nWas = SErrorFigures::Of(before, 0).nMedian;
  int64_t nMoved = 0;
  for (const SPassingError& e : errors)
    if (e.nMade >= nFrom && e.nMade < nUntil) nMoved = std::max(nMoved, std::abs(e.nError - nWas));
  return nMoved;
}

// A decoder's id as the log writes it.
inline std::string DecoderIdText(uint32_t nId) {
  char sz[32];
  FormatDecoderId(sz, sizeof sz, nId, true);
  return sz;
}

// The lines of a day log (its text) with that label whose text names the decoder (its id text).
inline std::vector<std::string> LogLinesNaming(const std::string& strLog, const std::string& strLabel,
                                               const std::string& strIdText) {
  const std::string strTab = "\t" + strLabel + "\t";
  std::vector<std::string> lines;
  size_t nStart = 0;
  while (nStart < strLog.size()) {
    size_t nEnd = strLog.find('\n', nStart);
    if (nEnd == std::string::npos) nEnd = strLog.size();
    const std::string strLine = strLog.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    const size_t nLabel = strLine.find(strTab);
    if (nLabel == std::string::npos) continue;
    const size_t nText = nLabel + strTab.size();
    if (strLine.find(strIdText, nText) < strLine.find('\t', nText)) lines.push_back(strLine);
  }
  return lines;
}

// When each passing first showed in the data folder's passing file (SteadyMicros), by decoder id
// and passing id: the file is read on a thread of its own every few milliseconds, so a passing's
// arrival is known to that much. The file gives no arrival time of its own.
class CPassingArrivals {
 public:
  explicit CPassingArrivals(std::filesystem::path data) : m_data(std::move(data)), m_thread([this] { Run(); }) {}
  ~CPassingArrivals() {
    m_bStop = true;
    m_thread.join();
  }
  CPassingArrivals(const CPassingArrivals&) = delete;
  CPassingArrivals& operator=(const CPassingArrivals&) = delete;

  // 0 while the passing is not in the file.
  int64_t FirstSeen(uint32_t nDecoderId, uint32_t nPassingId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_seen.find({nDecoderId, nPassingId});
    return it == m_seen.end() ? 0 : it->second;
  }

 private:
  void Run() {
    // The file only grows: each turn reads the whole records written since the last.
    size_t nAt = CDMPassingList::kHeaderSize;
    std::vector<uint8_t> record(CDMPassing::kRecordSize);
    while (!m_bStop) {
      std::ifstream in(m_data / "Data" / CDMPassingList::kFileName, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(nAt));
      const int64_t nNow = decsim::SteadyMicros();
      while (in && in.read(reinterpret_cast<char*>(record.data()), CDMPassing::kRecordSize)) {
        CDMPassing passing;
        passing.ReadRecord(record.data());
        nAt += CDMPassing::kRecordSize;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.emplace(std::make_pair(static_cast<uint32_t>(passing.GetDecoderId()),
                                      static_cast<uint32_t>(passing.GetDecoderPassingId())),
                       nNow);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::filesystem::path m_data;
  mutable std::mutex m_mutex;
  std::map<std::pair<uint32_t, uint32_t>, int64_t> m_seen;
  std::atomic<bool> m_bStop{false};
  std::thread m_thread;
};

}  // namespace dectest
