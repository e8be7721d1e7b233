#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "model/OverridableSubjects.h"
#include "views/BaseView.h"
#include "views/BaseViewRow.h"

class CBaseCompetitor;
class CBaseSection;
class CBaseTrack;
class CLapRow;
class CResultRow;
class CResultTable;
class CSectionResult;
class CViewRowChanges;

// The base of every view that shows the results of one run. It reads the result options all
// these views share, finds the run's result table by "UniqueID", observes the table's results
// (which makes the table compute them) and picks the order its rows follow; it sends no rows
// while the table is still loading the run's passings: the table's kind-0 row notification
// follows once they are in. It also defines the shared result column sets, filled by
// CBaseResultViewRow.
//
// A concrete view calls GenerateBase first in its Generate, then adds its columns and rows;
// without a run it adds its columns only. The view observes the table once its Generate is
// complete (OnOpened): a table that already holds the run's passings tells its rows (kind 0) at
// once, and that must find the columns and the order in place. The view forgets the run when
// the run's results subject goes, so nothing later reaches a freed table.
class CBaseResultView : public CBaseView, public CResultsObserver {
 public:
  // Orders of the rows (indexes of the table's orders).
  enum : int { kSortResult = 0, kSortBestLap = 1, kSortCategoryResult = 2, kSortCategoryBestLap = 3 };
  static constexpr uint32_t kNoCategoryFilter = 0xFFFFFFFF;
  // Indexes of GetDecimals.
  enum : int { kSectionDecimals = 0, kSpeedDecimals = 1, kDiffGapDecimals = 2 };
  // Cell attribute of a section time equal to the run's best of that section.
  static constexpr uint8_t kAttributeRunBest = 4;

  CBaseResultView(CBaseModule* pModule, CViewData* pData);
  ~CBaseResultView() override;

  // Reads the options, finds the run and picks the order. False when "UniqueID" names no run
  // with a result table.
  bool GenerateBase();
  // Observes the run's results, which activates its table.
  void OnOpened() override;
  // The option as a whole number: the default when absent (or "(NULL)"), the value when it
  // lies in 0..4, else the installation's default time decimals.
  int ReadDecimalsOption(const std::string& strKey, int nDefault) const;
  int GetDecimals(int nIndex) const;
  // "CategoryFilter" and "SortType" (0..3; any other value counts as absent and the order
  // follows the run's type); a category filter turns the orders into their per-category ones.
  void DetermineSortMethod();

  // Nothing while there is no run or its table is loading.
  void SendAll(const CClient& client) override;

  // Whether the view lists the rider: hidden riders only in a view of the hidden, and only the
  // filtered category's riders under a category filter.
  bool IsCompetitorVisible(const CBaseCompetitor* pCompetitor) const;
  bool IsRowVisible(const CResultRow& row) const;

  // A change of the run itself may change its type: the order is picked again.
  void OnRun(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
  // The run's table goes: the view and its rows forget it and its result rows.
  void OnSubjectRemoved(CResultsSubject* pSubject) override;

  // Shared column sets, each in its own group.
  void AddLaptimeColumns();
  void AddSectionColumns();
  void AddBestSectionColumns();
  void AddCourseSectionColumns();
  void AddDriverColumns();

  CResultTable* GetRun() const { return m_pRun; }
  // The run's track, or null.
  CBaseTrack* GetTrack() const;
  // Whether a section with these flags shows a speed and a time value.
  static bool ShowsSpeed(uint8_t nFlags);
  static bool ShowsTime(uint8_t nFlags);

  // A section as its columns were made: the cells follow these, whatever becomes of the track.
  struct SSectionShape {
    uint8_t nOrder;
    uint8_t nFlags;
  };
  const std::vector<SSectionShape>& GetSectionShapes() const { return m_sectionShapes; }
  const std::vector<SSectionShape>& GetCourseSectionShapes() const { return m_courseShapes; }

  int m_nSectionDecimals;
  int m_nSpeedDecimals = 1;
  int m_nDiffGapDecimals;
  bool m_bShowHidden = false;
  int m_nSortMethod = kSortResult;
  bool m_bBunchAsTotal = false;
  uint32_t m_nCategoryFilter = kNoCategoryFilter;
  int m_nStandardFormatting = 0;

 protected:
  void AddSectionColumnsOf(const std::string& strGroup, bool bCourse);
  // The track's sections (or course sections) as the columns take them.
  std::vector<SSectionShape> ShapesOf(int nList) const;
  // After a reload (kind 0): the rows whose keys are not among those the reload kept leave.
  void RemoveRowsNotKept(std::vector<uint32_t> kept, CViewRowChanges& changes);

  CResultTable* m_pRun = nullptr;
  // The run's results subject as it was attached, to know it again while it is being destroyed.
  CResultsSubject* m_pRunSubject = nullptr;
  std::vector<SSectionShape> m_sectionShapes;
  std::vector<SSectionShape> m_courseShapes;
};

// A row of a result view, with the cell writers of the shared result column sets. It knows its
// view and, where it shows one, its result row (which the table owns; null when none, and
// after the table went). Each writer writes exactly the cells of its column set, also without
// a result row, lap or track, so the row always matches its view's columns.
class CBaseResultViewRow : public CBaseViewRow {
 public:
  // Attribute of the section cells that takes the section result's own mark.
  static constexpr uint8_t kOwnMark = 255;
  // Attribute of an empty section cell.
  static constexpr uint8_t kAttributeNoResult = 15;
  // The lap-time attribute that marks the best-lap time only.
  static constexpr uint8_t kAttributeBestLapOnly = 19;

  CBaseResultViewRow(uint32_t nKey, CBaseResultView* pView, CResultRow* pResultRow, bool bFixedDateFormat = false);

  // Best and second-best lap: time, speed, lap number, and the best lap's time of day.
  void AddLaptimeCells(uint8_t nAttribute);
  // One section cell: a speed (real) or a time. Without a result: 0.0 or no time with
  // kAttributeNoResult and the given text or an empty one. A stopped result shows "STOP"
  // unless a text is given.
  void AddSectionCell(const CSectionResult* pResult, bool bSpeed, int nDecimals, uint8_t nAttribute,
                      const char* pszText);
  // The row's current result of every section of the track; watched sections show an empty
  // text unless bShowWatched.
  void AddSectionCells(bool bShowWatched, uint8_t nSpeedAttribute, uint8_t nTimeAttribute);
  // The row's best result of every section; one equal to the run's best of the section is
  // marked kAttributeRunBest.
  void AddBestSectionCells(uint8_t nSpeedAttribute, uint8_t nTimeAttribute);
  // The lap's result of every course section (empty cells without a lap).
  void AddCourseSectionCells(const CLapRow* pLap, uint8_t nSpeedAttribute, uint8_t nTimeAttribute);
  // Name, best lap time, best lap number and lap count of drivers 0 to 5.
  void AddDriverCells();

  CBaseResultView* GetView() const { return m_pView; }
  CResultRow* GetResultRow() const { return m_pResultRow; }
  void SetResultRow(CResultRow* pRow) { m_pResultRow = pRow; }

 protected:
  CBaseResultView* m_pView;
  CResultRow* m_pResultRow;
};
