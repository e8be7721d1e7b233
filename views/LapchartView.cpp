/*
 * Turns the laps of a run into a grid with one row per lap number, placing the competitors by
 * elapsed time. Generate picks the form and makes the columns; OnRows then rebuilds all rows at
 * each complete announcement. CollectLaps picks and sorts the laps, the sorted list is cut into
 * groups of equal lap number, and each group becomes a row that is filled before it is added.
 * Columns and cells both follow m_nColumnCount, which counts competitors rather than view columns,
 * so it has to be settled before a row is made.
 */
#include "views/LapchartView.h"

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "model/BaseCompetitor.h"
#include "model/BaseCompetitorContainer.h"
#include "results/LapRow.h"
#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "views/ViewColumns.h"

namespace {

// Texts of the header row and the column keys; a name that does not fit leaves the cell empty.
constexpr size_t kTextBytes = 128;

// The longest label used here, LBL with a ten-digit negative number, takes 14 characters, so 32
// bytes are enough.
std::string NumberedLabel(const char* pszFormat, int n) {
  char sz[32];
  FormatBounded(sz, sizeof sz, pszFormat, n);
  return sz;
}

const CBaseCompetitor* CompetitorOf(const CLapRow* pLap) {
  const CResultRow* pRow = pLap ? pLap->GetRow() : nullptr;
  return pRow ? pRow->GetCompetitor() : nullptr;
}

}  // namespace

// --- the view --------------------------------------------------------------------------------

CLapchartView::CLapchartView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}

CLapchartView::~CLapchartView() = default;

void CLapchartView::Generate() {
  if (!GenerateBase()) return;
  // The form must be known before the columns are made, because AddChartColumns branches on it.
  // While the run is loading no rows are made here; they come with a later kChangeAll.
  m_bSpecial = m_Parameters.IsSet("SpecialLapchart");
  AddChartColumns();
  if (!m_pRun->IsLoading()) OnRows(kChangeAll, m_pRun, 0);
}

// Gives 0 without a run or a competitor container. OnRows compares the result with m_nColumnCount
// to see whether the columns still fit.
int CLapchartView::CountVisibleCompetitors() const {
  int nCount = 0;
  if (const CBaseCompetitorContainer* pCompetitors = m_pRun ? m_pRun->GetCompetitorContainer() : nullptr)
    for (const auto& entry : pCompetitors->GetCompetitors())
      if (!entry.second->IsHidden()) ++nCount;
  return nCount;
}

// With two visible competitors the plain form has four columns (competitors, lap, "0", "1") and
// the special form seven (lap, Res1, RM1, LBL1, Res2, RM2, LBL2). m_nColumnCount ends at 2 in
// both.
void CLapchartView::AddChartColumns() {
  m_nColumnCount = 0;
  if (!m_bSpecial) AddColumn(kCellText, "lgHeader_Competitors", 35, 0, false, false);
  AddColumn(kCellDWord, "lgHeader_Lap", 35, 1, true, false);
  const int nCompetitors = CountVisibleCompetitors();
  for (int i = 0; i < nCompetitors; ++i) {
    if (m_bSpecial) {
      for (const char* pszFormat : {"Res%d", "RM%d", "LBL%d"}) {
        const std::string strKey = NumberedLabel(pszFormat, m_nColumnCount + 1);
        AddColumn(kCellDWord, strKey, 30, 1, false, false, strKey.c_str());
      }
    } else {
      const std::string strKey = NumberedLabel("%d", m_nColumnCount);
      AddColumn(kCellText, strKey, 30, 1, false, false, strKey.c_str());
    }
    ++m_nColumnCount;
  }
}

bool CLapchartView::CompareLaps(const CLapRow* pA, const CLapRow* pB) {
  const int32_t nLapA = pA->GetLapNumber();
  const int32_t nLapB = pB->GetLapNumber();
  if (nLapA != nLapB) return nLapA < nLapB;
  if (pA->GetElapsedTime() != pB->GetElapsedTime()) return pA->GetElapsedTime() < pB->GetElapsedTime();
  // Compared as unsigned, so negative passing ids sort after the positive ones.
  const uint32_t nPassingA = static_cast<uint32_t>(pA->GetPassingId());
  const uint32_t nPassingB = static_cast<uint32_t>(pB->GetPassingId());
  if (nPassingA != nPassingB) return nPassingA < nPassingB;
  return pA->GetCompetitorId() < pB->GetCompetitorId();
}

// Needs a run; OnRows has checked it before calling.
void CLapchartView::CollectLaps(CObjectVector<CLapRow>& laps) const {
  std::vector<CLapRow*> taken;
  for (const auto& [nId, pRow] : m_pRun->GetRows()) {
    const CBaseCompetitor* pCompetitor = pRow->GetCompetitor();
    if (!pCompetitor || pCompetitor->IsHidden()) continue;
    // A repeat is recognised only against the last lap taken, so equal lap numbers must follow
    // each other. Of laps 1, 2, 2, 3 the second 2 is dropped; if the first 2 was rejected for
    // another reason, the second is taken. Starting at -1 lets a lap 0 through.
    int32_t nLastTaken = -1;
    for (CLapRow* pLap : pRow->GetLaps()) {
      if (pLap->GetFlagState() == CLapRow::kFlagStateNotStarted || pLap->GetPassingId() == -1 || !pLap->Counts() ||
          pLap->GetLapNumber() == nLastTaken)
        continue;
      nLastTaken = pLap->GetLapNumber();
      taken.push_back(pLap);
    }
  }
  std::stable_sort(taken.begin(), taken.end(), &CLapchartView::CompareLaps);
  for (CLapRow* pLap : taken) laps.Add(pLap);
}

void CLapchartView::OnRows(int32_t nKind, CResultsSubject*, int64_t) {
  if (nKind != kChangeAll || !m_pRun) return;
  // A new picture replaces the last one: the console takes the complete set as its rows.
  DeleteAllRows();
  // The number of visible competitors can differ from the one the columns were made for. The
  // clients then get the new definition before the rows, whose cells are laid out for it.
  if (CountVisibleCompetitors() != m_nColumnCount) {
    ClearShape();
    AddChartColumns();
    for (const CClient* pClient : GetClients()) SendDefinition(*pClient);
  }
  CObjectVector<CLapRow> laps;
  CollectLaps(laps);
  uint32_t nKey = 0;
  bool bFirst = true;
  CObjectVector<CLapRow> group;
  // Turns the collected group into a row and empties it for the next lap number. In the plain form
  // laps 1, 1, 2 give key 0 to the header, 1 to lap 1 and 2 to lap 2. Without laps there is no
  // header either.
  auto close = [&] {
    if (!group.GetCount()) return;
    if (bFirst && !m_bSpecial) AddHeaderRow(nKey++, group);
    bFirst = false;
    AddLapRow(nKey++, group.ElementAt(0)->GetLapNumber(), group);
    group.RemoveAll();
  };
  for (CLapRow* pLap : laps) {
    // The laps are sorted, so a higher number means that the group is complete.
    if (group.GetCount() && pLap->GetLapNumber() > group.ElementAt(0)->GetLapNumber()) close();
    group.Add(pLap);
  }
  // No higher lap number follows the last group, so it is closed here.
  close();
  BroadcastRows(kChangeAll, m_Rows);
}

void CLapchartView::AddHeaderRow(uint32_t nKey, const CObjectVector<CLapRow>& firstGroup) {
  auto* pRow = new CLapchartViewRow(nKey, 0, nullptr, m_nColumnCount);
  pRow->AddStringCell(CLanguages::GetInstance().Translate("lgHeader_Competitors"));
  pRow->AddIntegerCell(0);
  for (int i = 0; i < m_nColumnCount; ++i) {
    const CBaseCompetitor* pCompetitor = CompetitorOf(firstGroup.ElementAt(i));
    if (!pCompetitor) {
      pRow->AddTextCell("-");
      continue;
    }
    const std::string strName = pCompetitor->GetDriverName(255);
    const std::string strNumber = pCompetitor->GetNumber();
    char sz[kTextBytes];
    FormatBounded(sz, sizeof sz, "%s (%s)", strName.c_str(), strNumber.c_str());
    pRow->AddTextCell(sz);
  }
  AddRow(pRow);
}

void CLapchartView::AddLapRow(uint32_t nKey, uint16_t nLapNumber, const CObjectVector<CLapRow>& group) {
  auto* pRow = new CLapchartViewRow(nKey, nLapNumber, &group, m_nColumnCount);
  // The row is filled while the group still holds its laps; OnRows empties the group right
  // afterwards.
  if (m_bSpecial)
    pRow->FillSpecial();
  else
    pRow->Fill(m_pData);
  AddRow(pRow);
}

// --- the row ---------------------------------------------------------------------------------

CLapchartViewRow::CLapchartViewRow(uint32_t nKey, uint16_t nLapNumber, const CObjectVector<CLapRow>* pLaps,
                                   int nColumnCount)
    : CBaseViewRow(nKey, false), m_nLapNumber(nLapNumber), m_nColumnCount(nColumnCount) {
  if (pLaps) m_Laps = *pLaps;
}

// Five laps with four columns give 4. A negative column count is taken as 0, so the result can
// serve as a loop bound.
int CLapchartViewRow::ShownLaps() const { return std::min(m_Laps.GetCount(), std::max(m_nColumnCount, 0)); }

void CLapchartViewRow::Fill(CViewData*) {
  Clear();
  // Keeps the place of the competitors column, which has text only in the header row. With four
  // columns and three laps the row is this blank, the lap number, three numbers and one blank.
  AddTextCell("");
  AddIntegerCell(static_cast<int32_t>(m_nLapNumber));
  const int nShown = ShownLaps();
  for (int i = 0; i < nShown; ++i) {
    const CBaseCompetitor* pCompetitor = CompetitorOf(m_Laps.ElementAt(i));
    AddStringCell(pCompetitor ? pCompetitor->GetNumber() : std::string());
  }
  for (int i = nShown; i < m_nColumnCount; ++i) AddTextCell("");
}

void CLapchartViewRow::FillSpecial() {
  Clear();
  // The special form has no competitors column, so the lap number comes first. A row has 1 + 3 *
  // m_nColumnCount cells.
  AddIntegerCell(static_cast<int32_t>(m_nLapNumber));
  const int nShown = ShownLaps();
  for (int i = 0; i < nShown; ++i) {
    const CLapRow* pLap = m_Laps.ElementAt(i);
    const CResultRow* pRow = pLap->GetRow();
    AddDWordCell(pRow ? static_cast<uint32_t>(pRow->GetCompetitorId()) : static_cast<uint32_t>(pLap->GetCompetitorId()));
    AddDWordCell(pLap->GetFlags());
    // Subtracted as signed numbers: a leader on lap 10 and this lap 8 give 2.
    AddDWordCell(static_cast<uint32_t>(static_cast<int32_t>(pLap->GetLeaderLap()) - pLap->GetLapNumber()));
  }
  // An unused place is marked by all bits set in its first two cells; its third cell is 0.
  for (int i = nShown; i < m_nColumnCount; ++i) {
    AddDWordCell(0xFFFFFFFF);
    AddDWordCell(0xFFFFFFFF);
    AddIntegerCell(0);
  }
}
