/*
 * Gathers passings timed ahead of the clock by source and turns each group into one log line. Note
 * only counts; Flush speaks for sources that have no line yet, Tick for those whose minute has run
 * out. Both write through Tell, which empties the entry and starts its minute anew. The entries
 * are shared by all of these without a lock, so calls must not overlap.
 */
#include "results/AheadPassingLog.h"

#include <algorithm>

#include "foundation/BoundedFormat.h"
#include "foundation/IdText.h"
#include "model/BasePassing.h"
#include "results/LapRow.h"

namespace {

// Sources that are not a decoder; a decoder's key is its id, never negative.
constexpr int64_t kConsoleList = -1;
constexpr int64_t kManual = -2;
constexpr int64_t kOtherSources = -3;

int64_t SourceOf(const CBasePassing& passing) {
  if (passing.GetKind() == CLapRow::kKindManual) return kManual;
  const int32_t nDecoder = passing.GetDecoderId();
  // The step through uint32_t keeps decoder keys positive: an id of -2 becomes 4294967294 and does
  // not collide with kManual.
  return nDecoder == 0 || nDecoder == -1 ? kConsoleList : static_cast<int64_t>(static_cast<uint32_t>(nDecoder));
}

}  // namespace

void CAheadPassingLog::Note(const CBasePassing& passing, int64_t nAhead) {
  int64_t nKey = SourceOf(passing);
  // A source already followed keeps its own entry at the bound. The shared entry comes on top, so
  // the map can hold kMaxSources + 1.
  if (!m_sources.count(nKey) && m_sources.size() >= kMaxSources) nKey = kOtherSources;
  SSource& source = m_sources[nKey];
  // Tell sets the count back to 0, so this is the first passing since the last line.
  if (source.nCount++ == 0) source.nFirstId = passing.GetId();
  source.nFurthest = std::max(source.nFurthest, nAhead);
}

void CAheadPassingLog::Flush(int64_t nNow, const LogFn& log) {
  for (auto& [nKey, source] : m_sources)
    if (!source.bTold && source.nCount > 0) Tell(nKey, source, nNow, log);
}

void CAheadPassingLog::Tick(int64_t nNow, const LogFn& log) {
  for (auto it = m_sources.begin(); it != m_sources.end();) {
    SSource& source = it->second;
    // A clock set back ends the minute too: it would otherwise hold the line back that long.
    const bool bOver = !source.bTold || nNow < source.nToldAt || nNow - source.nToldAt >= kPeriod;
    // Told at 5 s, a source still waits at 64 s and is due at 65 s.
    if (!bOver) {
      ++it;
    } else if (source.nCount == 0) {
      // Forgetting a quiet source also frees its place under kMaxSources.
      it = m_sources.erase(it);
    } else {
      Tell(it->first, source, nNow, log);
      ++it;
    }
  }
}

void CAheadPassingLog::Tell(int64_t nKey, SSource& source, int64_t nNow, const LogFn& log) {
  const double dAhead = static_cast<double>(source.nFurthest) / 1e6;
  const std::string strSource = SourceText(nKey);
  char sz[256];
  // bTold still describes the line before this one, so it picks the wording for a follow-up.
  if (source.bTold)
    FormatBounded(sz, sizeof sz,
                  "%s: %llu more passing%s in the last minute timed up to %.1f s ahead of the clock (the first [%d]), "
                  "held out of the laps until their time",
                  strSource.c_str(), static_cast<unsigned long long>(source.nCount), source.nCount == 1 ? "" : "s",
                  dAhead, static_cast<int>(source.nFirstId));
  else if (source.nCount == 1)
    FormatBounded(sz, sizeof sz, "%s: passing [%d] timed %.1f s ahead of the clock, held out of the laps until its time",
                  strSource.c_str(), static_cast<int>(source.nFirstId), dAhead);
  else
    FormatBounded(sz, sizeof sz,
                  "%s: %llu passings timed up to %.1f s ahead of the clock (the first [%d]), held out of the laps "
                  "until their time",
                  strSource.c_str(), static_cast<unsigned long long>(source.nCount), dAhead,
                  static_cast<int>(source.nFirstId));
  log(sz);
  // The new entry counts from zero; bTold keeps Flush silent about it until Tick finds the minute
  // over.
  source = SSource();
  source.bTold = true;
  source.nToldAt = nNow;
}

std::string CAheadPassingLog::SourceText(int64_t nKey) {
  if (nKey == kConsoleList) return "A console's passing list";
  if (nKey == kManual) return "A console's manual passings";
  if (nKey == kOtherSources) return "Other sources";
  char sz[32];
  return std::string("Decoder ") + FormatDecoderId(sz, sizeof sz, static_cast<uint32_t>(nKey), true);
}
