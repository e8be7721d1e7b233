/*
 * Turns the comma-separated filter option into a list of ids and tests a competitor's id against
 * it; the returned flag has to be kept beside the list, because the test looks at the list only
 * when that flag is set.
 */
#include "views/CompetitorFilter.h"

#include <algorithm>
#include <string>

#include "foundation/GeneralText.h"
#include "foundation/NumberText.h"
#include "foundation/Parameters.h"

namespace {

int32_t FilterId(const std::string& strPiece) {
  int64_t n = 0;
  // The range is checked on the 64-bit value, before the cast: 4294967297 would otherwise wrap to
  // 1 and let competitor 1 through.
  if (!ParseInt64(strPiece, n) || n < INT32_MIN || n > INT32_MAX) return 0;
  return static_cast<int32_t>(n);
}

}  // namespace

bool ReadCompetitorFilter(const CParameters& parameters, std::vector<int32_t>& ids) {
  std::string strRest;
  if (!parameters.Get("FilterCompetitors", strRest) || strRest.empty()) return false;
  bool bEnd = false;
  for (size_t n = 0; n < kMaxFilterIds; ++n) {
    const std::string strPiece = SplitToken(strRest, ',', bEnd);
    if (bEnd) break;
    ids.push_back(FilterId(strPiece));
  }
  return true;
}

bool PassesCompetitorFilter(bool bFilter, const std::vector<int32_t>& ids, int32_t nCompetitorId) {
  return !bFilter || std::find(ids.begin(), ids.end(), nCompetitorId) != ids.end();
}
