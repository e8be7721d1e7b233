// A merge definition from the input over fixture sources: every "RESULTS" element whose id
// names one of three fixture runs or a fixture merge contributes that source's rows, filtered
// by its own "FILTER" elements, and the collecting step runs over them all.
//
// Input: a byte of merge kind (0 to 4), then the definition text.
//
// Checked: nothing crashes or reads freed rows (ASan), no more rows come out than went in,
// every row holds at least one result and no more results than rows went in, and positions
// run from 1 in order when the kind ranks (before the collector's filters, which may only
// remove rows or mark them).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/Parameters.h"
#include "foundation/TimeText.h"
#include "foundation/XMLDocument.h"
#include "results/MergeCalculation.h"
#include "results/MergeDefinition.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

constexpr int64_t kSec = 1000000;

// Six riders per source; keys that repeat across sources, statuses 0-7, some results without
// time, points and categories.
void AddSource(uint32_t nId, MergeRowList& rows) {
  const int nSource = static_cast<int>(nId & 0xF);
  for (int i = 0; i < 6; ++i) {
    auto pRow = std::make_unique<CModifyMergeRow>();
    const int nRider = (i * 5 + nSource) % 8;
    pRow->SetNumber(std::to_string(nRider));
    pRow->SetRegistration(nRider % 3 ? "R" + std::to_string(nRider) : "");
    pRow->SetFirstName(nRider % 2 ? "Anna" : "Ben");
    pRow->SetLastName("Berg");
    pRow->SetCategoryText(nRider % 2 ? "Elite" : "Junior");
    pRow->SetAdditional(0, std::to_string(nRider % 4));
    pRow->SetStatus(static_cast<uint8_t>((nRider + nSource) % 8));
    CModifyMergeCell* pCell = pRow->NewCell();
    pCell->SetId(static_cast<int32_t>(nId));
    pCell->SetCompetitorId(nRider + 1);
    pCell->SetPosition(static_cast<uint16_t>(i + 1));
    pCell->SetLaps(static_cast<uint16_t>(12 - i - nSource % 2));
    pCell->SetLapsTime(i == 5 ? kNoTime : 3600 * kSec + i * 7 * kSec);
    pCell->SetRawTime(i == 4 ? kNoTime : 3600 * kSec + i * 7 * kSec + 11);
    pCell->SetTime1(i == 3 ? kNoTime : 60 * kSec + (nRider % 3) * kSec);
    pCell->SetCount1(static_cast<uint16_t>(i));
    pCell->SetTime2(i == 2 ? kNoTime : 62 * kSec + i);
    pCell->SetPoints(i % 3 == 0 ? 0.0 : 10.0 - i);
    CMergeCalculation::CopyMergeCell(pRow->GetTotalChangeCell(), *pCell);
    pRow->SetPosition(static_cast<uint16_t>(i + 1));
    rows.push_back(std::move(pRow));
  }
}

bool IsFixtureSource(uint32_t nId) {
  return nId == 0x40000001 || nId == 0x40000002 || nId == 0x40000003 || nId == 0x20000004;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  const auto nKind = static_cast<uint8_t>(pData[0] % 5);
  CXMLDocument document;
  if (!document.LoadString(std::string(reinterpret_cast<const char*>(pData + 1), nSize - 1))) return 0;
  if (!document.FindElement(mergedef::kRootElement) || !document.EnterElement()) return 0;

  CParameters parameters;
  CMergeCalculation calculation(nKind, nullptr, &parameters);
  MergeRowList rows;
  size_t nIn = 0;
  while (document.FindElement(mergedef::kSourceElement)) {
    const uint32_t nId = mergedef::ReadSourceId(document.GetAttribute("id"));
    calculation.GetSourceIds().push_back(nId);
    if (!IsFixtureSource(nId)) continue;
    MergeRowList source;
    AddSource(nId, source);
    nIn += source.size();
    calculation.ApplyFilters(document, source);
    Check(source.size() <= 6);
    for (auto& pRow : source) rows.push_back(std::move(pRow));
    if (nIn > 600) break;
  }
  calculation.Collect(document, rows);
  Check(rows.size() <= nIn);
  for (const auto& pRow : rows) {
    const int nCells = pRow->GetChangeCells().GetCount();
    Check(nCells >= 1 && static_cast<size_t>(nCells) <= nIn);
  }
  // Ranking again numbers every row in order.
  if (nKind >= 1 && nKind <= 3) {
    calculation.SortRows(true, rows, 0);
    for (size_t i = 0; i < rows.size(); ++i) Check(rows[i]->GetPosition() == i + 1);
  }
  return 0;
}
