#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/OverridableSubjects.h"
#include "model/Subjects.h"
#include "results/MergeCalculation.h"
#include "results/RMMerge.h"

class CBaseCategory;
class CResultRow;
class CResultTable;
class CXMLDocument;

// The Result Manager's live merge that computes its merged classification when an operator
// flags it for calculation (0x02). The computation runs in steps on the module's thread so
// that the Data Manager's broadcasts and the loading of run results arrive in between:
//
//   own containers  the merge's own categories and rows are loaded (its own categories
//                   observer keeps them so from the first rebuild on)
//   removing        the merge's old categories go; waits until the broadcast emptied them
//   source lists    every source's category list is held loaded; waits until all are there
//   categories      the sources' categories (by name, first source first, limited by a
//                   category field filter of the first source) are created in the merge;
//                   waits until the broadcast brought them all (none created: straight on)
//   sources         each "RESULTS" element in order: a run's rows from its result table
//                   (waits while the table loads), a merge's rows (waits while they load);
//                   each source's filters apply to its own rows
//   commit          combined, ranked and filtered (CMergeCalculation), then the rows, the
//                   categories and the merge (0x04 set, 0x02 cleared, the source ids read,
//                   "NotQualifiedDescription") go to the Data Manager in one SendChanges
//
// Every wait is checked on the module's 200 ms tick; a computation that waits longer than
// the module's setting "merge/timeout" (whole seconds, default 30) stops with a log item and
// commits nothing: the stored rows stay, the merge stays flagged, and the next tick starts
// again.
//
// A run's table is observed only until its rows are read. When they arrive later (the
// table's kind-0 notification, taken only from the table the computation waits for), the
// table posts MSG_RESULT_MERGE_REFRESH whose value is the run id, never an address: the
// refresh finds the table through the data client, so a run deleted meanwhile is skipped.
class CMergeTable : public CRMMerge, public CResultsObserver, public CMergeRowsObserver, public CCategoriesObserver {
 public:
  static constexpr const char* kTimeoutKey = "merge/timeout";
  static constexpr int32_t kDefaultTimeoutSeconds = 30;
  static constexpr const char* kLogLabel = "mergecalc";
  static constexpr uint8_t kFlagCalculated = 0x04;

  enum class EStep { kIdle, kOwnContainers, kRemoving, kSourceLists, kCategories, kSources };

  CMergeTable(CBaseModule* pModule, CData* pData);
  ~CMergeTable() override;

  // Starts the computation again from the definition; the rows being built are discarded.
  void Rebuild() override;
  // A step posted to the module's own queue (cursor after the merge id): i64 value, 0 or the
  // id of the run whose rows were just read.
  void OnRefresh(CMessage& message) override;
  void OnTick() override;
  // A result table's rows: kind 0 (all rows) from the table the computation waits for.
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;

  void SendMergeRefresh(int64_t nValue);

  EStep GetStep() const { return m_eStep; }
  uint32_t GetRefreshCount() const { return m_nRefreshes; }
  const std::vector<uint32_t>& GetProcessedSourceIds() { return m_calculation.GetSourceIds(); }
  const std::set<std::string>& GetCategoryNames() const { return m_categoryNames; }

 private:
  // Runs the steps whose waits are over; returns when one waits or the commit is done.
  void Compute();
  void Advance(EStep eStep);
  void Stop();
  bool OwnContainersLoaded() const;
  int CountOwnCategories() const;
  void RemoveOwnCategories();
  void HoldSourceLists();
  void ReleaseSourceLists();
  bool SourceListsLoaded();
  int CreateCategories();
  // False while the current source's rows are awaited.
  bool ReadSources();
  // 0 read or skipped; non-zero: awaited.
  int AddRunSource(uint32_t nId);
  int AddMergeSource(uint32_t nId);
  void ReadRunRows(CResultTable& table);
  void MakeRunCell(CModifyMergeRow& row, uint32_t nRunId, int nOrder, const CResultRow& result);
  // The merge's category of the source category's name; the row keeps its own without one.
  void MatchCategory(CModifyMergeRow& row, const CBaseCategory* pSourceCategory);
  void AddSourceRows(MergeRowList& rows);
  void Commit();
  void StopObservingRun(uint32_t nRunId);
  CResultTable* FindTable(uint32_t nRunId) const;

  // Holds a source's category list loaded while the category step waits for it.
  class CListHold : public CCategoriesObserver {};

  EStep m_eStep = EStep::kIdle;
  int32_t m_nPendingCategories = 0;
  std::unique_ptr<CXMLDocument> m_pDefinition;
  std::set<std::string> m_categoryNames;
  CMergeCalculation m_calculation;
  CParameters m_filterOutput;
  MergeRowList m_rows;
  bool m_bOwnObserverAttached = false;
  CListHold m_listHold;
  std::vector<uint32_t> m_heldLists;
  // The source the computation is suspended on (0: none).
  uint32_t m_nAwaitedRun = 0;
  uint32_t m_nAwaitedMerge = 0;
  uint32_t m_nWaitTicks = 0;
  uint32_t m_nTimeoutTicks = 0;
  bool m_bRestart = false;
  uint32_t m_nRefreshes = 0;
  uint32_t m_nRefreshesAtRebuild = 0;
};
