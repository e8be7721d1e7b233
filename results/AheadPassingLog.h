#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

class CBasePassing;

// Tells the log of passings timed ahead of the clock, once per source and with their number: a
// decoder (by the decoder id its records carry), a console's passing lists, a console's manual
// passings. A source's passings of one intake (a console's list of thousands) make one line at
// once; those that follow within the minute make one line with their number at its end, so a
// source that keeps sending them writes a line a minute. A source quiet for a minute is
// forgotten, and its next passing is told at once again.
//
// At most kMaxSources are followed at a time; passings of further sources in that time are
// counted under "other sources". The minute runs on the clock the caller gives.
class CAheadPassingLog {
 public:
  static constexpr int64_t kPeriod = 60LL * 1000000;
  static constexpr size_t kMaxSources = 64;
  using LogFn = std::function<void(const std::string&)>;

  // A passing held nAhead microseconds ahead of the clock.
  void Note(const CBasePassing& passing, int64_t nAhead);
  // After an intake: the sources without a line in the last minute get theirs now.
  void Flush(int64_t nNow, const LogFn& log);
  // Every tick: the sources whose minute is over get the line of its passings, or are forgotten.
  void Tick(int64_t nNow, const LogFn& log);

 private:
  struct SSource {
    int64_t nToldAt = 0;
    bool bTold = false;
    uint64_t nCount = 0;
    int64_t nFurthest = 0;
    int32_t nFirstId = 0;
  };
  void Tell(int64_t nKey, SSource& source, int64_t nNow, const LogFn& log);
  static std::string SourceText(int64_t nKey);

  std::map<int64_t, SSource> m_sources;
};
