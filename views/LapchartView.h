#pragma once
#include <cstdint>

#include "foundation/ObjectVector.h"
#include "views/BaseResultView.h"

class CLapRow;

// "lgView_Lapchart": the lap chart of one run, a row per lap number holding the competitors
// who completed that lap in the order of their elapsed race time. The plain form shows
// numbers under one column per competitor, after a header row naming them in the order of the
// first lap; with "SpecialLapchart" each place is a triple (competitor id, the lap's flags
// word, laps behind the category leader) for consoles that draw the chart themselves.
//
// The columns are counted once, from the run's visible competitors at generation; the rows
// are a picture taken on each complete announcement of the table (kind 0), which replaces the
// previous picture. Added, changed and removed result rows leave the chart as it is.
class CLapchartView : public CBaseResultView {
 public:
  CLapchartView(CBaseModule* pModule, CViewData* pData);
  ~CLapchartView() override;

  void Generate() override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;

  // Chart order: lap number, elapsed time, passing id, then the competitor (laps of the green
  // flag that starts every competitor share the flag's passing id).
  static bool CompareLaps(const CLapRow* pA, const CLapRow* pB);

  int GetColumnCount() const { return m_nColumnCount; }
  bool IsSpecial() const { return m_bSpecial; }

 private:
  // Takes every visible competitor's counted laps, at most one per lap number, in chart order.
  void CollectLaps(CObjectVector<CLapRow>& laps) const;
  void AddHeaderRow(uint32_t nKey, const CObjectVector<CLapRow>& firstGroup);
  void AddLapRow(uint32_t nKey, uint16_t nLapNumber, const CObjectVector<CLapRow>& group);

  int m_nColumnCount = 0;
  bool m_bSpecial = false;
};

// One lap number of the chart (0 and no laps for the header row). The laps belong to the
// result rows and are read only while the row is filled, right after it is made: the cells
// are a picture, never refilled, and the laps may be gone afterwards.
class CLapchartViewRow : public CBaseViewRow {
 public:
  CLapchartViewRow(uint32_t nKey, uint16_t nLapNumber, const CObjectVector<CLapRow>* pLaps, int nColumnCount);

  // Plain form. Exactly one cell per column: the laps beyond the column count are left out,
  // the missing ones are empty.
  void Fill(CViewData* pData) override;
  // Special form, a triple per column in the same way.
  void FillSpecial();

  uint16_t GetLapNumber() const { return static_cast<uint16_t>(m_nLapNumber); }

 private:
  // The laps that have a column.
  int ShownLaps() const;

  uint32_t m_nLapNumber;
  int m_nColumnCount;
  CObjectVector<CLapRow> m_Laps;
};
