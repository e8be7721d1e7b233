#pragma once
// Merge rows built by hand: one row per competitor and source, as the merged classification
// reads them from its sources, and definitions loaded from text.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/TimeText.h"
#include "foundation/XMLDocument.h"
#include "results/MergeRowList.h"

namespace mergetest {

constexpr int64_t kSec = 1000000;
constexpr int64_t kNone = kNoTime;

// One result of a competitor in one source.
struct SCell {
  int32_t nSource = 0x40000001;
  int32_t nCompetitor = 1;
  uint16_t nPosition = 1;
  int64_t nBest = kNone;
  uint16_t nBestLap = 0;
  int64_t nSecond = kNone;
  uint16_t nSecondLap = 0;
  uint16_t nLaps = 0;
  int64_t nTotal = kNone;
  double dPoints = 0.0;
  int64_t nRaw = kNone;  // kNone: the same as the total
};

inline void FillCell(CBaseMergeCell& cell, const SCell& s) {
  cell.SetId(s.nSource);
  cell.SetCompetitorId(s.nCompetitor);
  cell.SetPosition(s.nPosition);
  cell.SetTime1(s.nBest);
  cell.SetCount1(s.nBestLap);
  cell.SetValue1(s.nBest == kNone ? 0.0 : 40.0);
  cell.SetTime2(s.nSecond);
  cell.SetCount2(s.nSecondLap);
  cell.SetLaps(s.nLaps);
  cell.SetLapsTime(s.nTotal);
  cell.SetRawTime(s.nRaw == kNone ? s.nTotal : s.nRaw);
  cell.SetPoints(s.dPoints);
}

// A row of one or more results; the summary starts as the first result, the row's position
// is that result's position.
inline std::unique_ptr<CModifyMergeRow> MakeRow(const std::string& strNumber, uint8_t nStatus,
                                                const std::vector<SCell>& cells) {
  auto pRow = std::make_unique<CModifyMergeRow>();
  pRow->SetNumber(strNumber);
  pRow->SetStatus(nStatus);
  for (const SCell& s : cells) FillCell(*pRow->NewCell(), s);
  if (!cells.empty()) {
    FillCell(pRow->GetTotalChangeCell(), cells.front());
    pRow->SetPosition(cells.front().nPosition);
  }
  return pRow;
}

inline std::vector<std::string> Numbers(const MergeRowList& rows) {
  std::vector<std::string> numbers;
  for (const auto& pRow : rows) numbers.push_back(pRow->GetNumber());
  return numbers;
}

// The document positioned on the first element of the path ("MERGE/RESULTS/FILTER").
inline bool MoveTo(CXMLDocument& document, const std::vector<const char*>& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (i > 0 && !document.EnterElement()) return false;
    if (!document.FindElement(path[i])) return false;
  }
  return true;
}

}  // namespace mergetest
