#pragma once
#include <cstdint>
#include <vector>

#include "foundation/TimeText.h"
#include "views/BaseResultView.h"
#include "views/ViewRowChanges.h"

class CLapRow;
class CResultRow;
class CResultOfLapViewRow;

// The standings of one run at a moment of the race: at a lap of the leader ("LeadLap"), at a
// passing of a timeline ("TimelineIndex") or at a prime ("PrimeIndex", with "PrimeTime"). Each
// visible result row shows the lap it had then; the view orders and numbers the rows itself
// and computes the gaps between neighbours.
//
// The options are the view's own: two views with different options never change each other's
// rows or columns. A row takes its lap from its result row at every refill, so a recalculated
// table (a corrected passing) changes the standings; a row whose result row has no such lap
// any more, or leaves the table, leaves the view. After every notification of the table the
// view sends what changed: the whole set on a reload, else the rows that left, the new rows
// and the rows whose cells changed.
class CResultOfLapView : public CBaseResultView {
 public:
  static constexpr int32_t kNoIndex = -1;

  CResultOfLapView(CBaseModule* pModule, CViewData* pData);
  ~CResultOfLapView() override;

  void Generate() override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
  // The run's table goes: rows without their result rows could not refill, so they go too.
  void OnSubjectRemoved(CResultsSubject* pSubject) override;

  // Kind 0 walks every row of the table, 1 to 3 its changed rows; then the rows are sorted,
  // numbered, given their gaps and filled.
  void UpdateRows(int32_t nKind);
  // True when a comes before b.
  bool CompareRows(const CResultOfLapViewRow& a, const CResultOfLapViewRow& b) const;
  // The gap of the row behind the row before: a time, with the lap difference in the top
  // 16 bits when the row before has more laps (then the time part is 0); no time when either
  // has no elapsed time.
  int64_t GetGapToPrevious(const CResultOfLapViewRow& before, const CResultOfLapViewRow& row) const;

  bool HasPrime() const { return m_nPrimeIndex >= 0; }
  bool HasTimeline() const { return m_nTimelineIndex >= 0; }

  uint32_t m_nLeadLap = 0;
  int64_t m_nPrimeTime = kNoTime;
  uint32_t m_nTruncation = 0;
  int32_t m_nTimelineIndex = kNoIndex;
  int32_t m_nPrimeIndex = kNoIndex;

 private:
  void SortRows();
  void NumberRows();

  CViewRowChanges m_changes{*this};
};

// The values of the lap a result-of-lap row shows, copied when the row takes it: the table's
// laps (and the passings they point to) are thrown away when it recalculates.
struct SLapCopy {
  uint16_t nLapNumber = 0;
  int64_t nLapTime = kNoTime;
  int64_t nElapsedTime = kNoTime;
  int64_t nPassingTime = kNoTime;
  double dSpeed = 0.0;
  std::vector<int64_t> timelineTimes;

  explicit SLapCopy(const CLapRow& lap);
  SLapCopy() = default;
  // No time for an index without a passing.
  int64_t TimelineTime(int nIndex) const;
};

class CResultOfLapViewRow : public CBaseResultViewRow {
 public:
  CResultOfLapViewRow(uint32_t nKey, CResultOfLapView* pView, CResultRow* pResultRow);

  // Takes the row's lap from its result row as the view's options say; false when the result
  // row has no such lap (the row then shows none).
  bool TakeLap();
  bool HasLap() const { return m_bHasLap; }
  const SLapCopy& GetLap() const { return m_lap; }
  void Fill(CViewData* pSource) override;

  int64_t m_nGapToFirst = 0;
  int64_t m_nGapToPrevious = 0;

 private:
  CResultOfLapView* m_pLapView;
  SLapCopy m_lap;
  bool m_bHasLap = false;
  uint32_t m_nLeadLap;
  uint8_t m_nFormat;
  uint8_t m_nTruncation;
};
