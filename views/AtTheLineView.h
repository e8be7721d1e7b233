#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "foundation/TimeText.h"
#include "views/BaseResultView.h"
#include "views/ViewRowChanges.h"

class CLapRow;
class CResultRow;

// The latest passings of one run, newest last, at most 30 rows. Without a "Timeline" option it
// lists the lap rows the result table makes for its passings (finish-line mode); with one it
// lists, for every competitor whose latest passing was at that timeline, its last counted lap
// at the moment of that passing (timeline mode), once per passing.
//
// The table frees its lap rows on every full recalculation, and in timeline mode the view is
// not rebuilt then: so a row keeps only what it read from its lap when it was filled (its
// cells, and the lap's passing time for the gap of the row after it), never the lap itself.
class CAtTheLineView : public CBaseResultView {
 public:
  static constexpr int kMaxRows = 30;

  CAtTheLineView(CBaseModule* pModule, CViewData* pData);
  ~CAtTheLineView() override;

  void Generate() override;
  // Changed result rows (kind 2) feed timeline mode.
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
  // New lap rows (kind 1) and a full recalculation (kind 0) feed finish-line mode.
  void OnNewRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;

  bool IsLapShown(const CLapRow& lap) const;
  bool IsAtTimeline(const CResultRow& row) const;
  // Kind 0 rebuilds from the table's last laps, 1 appends its new laps, 2 (timeline mode)
  // appends the last counted laps of new passings at the timeline; 1 and 2 trim to the
  // maximum afterwards.
  void UpdateRows(int32_t nKind);
  // Removed rows first, then kind 0 the complete set, kinds 1 and 2 the added rows.
  void UpdateAndSend(int32_t nKind);

  bool IsTimelineMode() const { return !m_strTimeline.empty(); }
  const std::string& GetTimelineName() const { return m_strTimeline; }

  int m_nMaxRows = kMaxRows;

 private:
  // Adds a filled row for the lap after the previous one; the lap becomes the previous one.
  void AddLap(CLapRow* pLap, std::optional<int64_t>& previous, bool bAtTheLine);
  // The passing time of the view's last row, none when the view is empty.
  std::optional<int64_t> LastPassingTime() const;
  void Trim();

  // Per competitor, the time of day of the last passing the view has handled.
  std::map<uint32_t, int64_t> m_passingTimes;
  std::string m_strTimeline;
  // Custom competitor field columns made by Generate; the rows write as many cells.
  int m_nFieldCount = 0;
  CViewRowChanges m_changes{*this};
};

// One lap row of the at-the-line view. The lap is read by the one Fill that follows the row's
// creation; the row then keeps its cells and the lap's passing time only.
class CAtTheLineViewRow : public CBaseResultViewRow {
 public:
  // The previous lap's passing time is none for the first row of a walk.
  CAtTheLineViewRow(uint32_t nKey, CAtTheLineView* pView, CLapRow* pLap, std::optional<int64_t> previousPassingTime,
                    bool bAtTheLine, int nFieldCount);
  // Writes the cells from the lap; a later call keeps them, the lap being gone by then.
  void Fill(CViewData* pSource) override;

  int64_t GetPassingTime() const { return m_nPassingTime; }

 private:
  CLapRow* m_pLap;
  std::optional<int64_t> m_previousPassingTime;
  bool m_bAtTheLine;
  int m_nFieldCount;
  int64_t m_nPassingTime = kNoTime;
};
