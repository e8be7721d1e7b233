#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class CParameters;

// The competitor filter of a view: "FilterCompetitors", comma-separated competitor ids. Each
// piece is read as a signed 32-bit number; a piece that is empty, no number or out of range
// counts as 0, so it lets competitor 0 through and nothing else. At most kMaxFilterIds pieces
// are read, whatever the console sends.
constexpr size_t kMaxFilterIds = 4096;

// Appends the ids of the option to ids and returns whether a filter is in force: the option
// is present and not empty (such a text always yields at least one piece).
bool ReadCompetitorFilter(const CParameters& parameters, std::vector<int32_t>& ids);

// A competitor passes when no filter is in force or its id is listed.
bool PassesCompetitorFilter(bool bFilter, const std::vector<int32_t>& ids, int32_t nCompetitorId);
