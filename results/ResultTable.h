#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/TimeText.h"
#include "model/OverridableSubjects.h"
#include "results/AheadPassingLog.h"
#include "results/HeldPassings.h"
#include "results/LapRow.h"
#include "results/PassingQueue.h"
#include "results/RMRun.h"
#include "results/ResultRow.h"

class CBaseCategory;
class CBaseCompetitor;
class CBasePrime;
class CBasePassing;
class CClientList;
class CData;
class CMessage;
class CModifyCategory;
class CModifyCompetitor;
class CSectionResult;

// A passing of a transponder that belongs to no competitor of the run.
struct CUnrelatedTx {
  uint32_t nTransponder = 0;
  uint32_t nCount = 0;
  int64_t nLastPassingTime = kNoTime;
  int32_t nLastTimelineId = -1;
};

// The overall order got a new first row.
struct CNewLeader {
  CResultRow* pRow = nullptr;
  uint32_t nLapCount = 0;
  int64_t nTotalTime = kNoTime;
  int64_t nLastPassingTime = kNoTime;
};

// The Result Manager's live run together with its results. Nothing is held while nobody
// listens (a results observer, a console subscribed to the rows or to the passings); the first
// listener makes the table ask for the run's passings and build a row per competitor. From
// then on every passing is taken incrementally, and a change that invalidates what was built
// (modified passings, a late passing, a changed setting, track or competitor) throws
// everything away and takes all passings again.
//
// Ownership, one owner per object: rows (the rows map), leader changes, category vectors,
// unrelated transponders. A lap belongs to its row when it has one, else to the lone laps
// (transponders of nobody), the all-flag list (flags) or the other laps (photocells, manual
// and time-trial passings of nobody); every other list only points at laps. A row that goes
// takes its laps out of every list before it is deleted.
//
// Flags keyed -1 are every category's: where the table looks up a category's flag, reference,
// start or finish lap, the -1 entry counts when it is later than the category's own. A
// category started on its own keeps its own reference under a flag for every category: it
// gets its own copy of that flag, timed from its own start; the flag starts only the categories
// without a start of their own.
//
// Everything runs on the Result Manager's thread.
class CResultTable : public CRMRun, public CCompetitorsObserver {
 public:
  using RowComparator = int (CResultTable::*)(const CResultRow*, const CResultRow*) const;
  using GapRule = int64_t (CResultTable::*)(const CResultRow*, const CResultRow*) const;
  using CRowVector = CObjectVector<CResultRow>;
  using CRowVectorMap = CObjectMap<int32_t, CRowVector>;

  // Order indexes of the rows' positions and gaps.
  static constexpr int kOrderResult = 0;
  static constexpr int kOrderBestLap = 1;
  static constexpr int kOrderCategoryResult = 2;
  static constexpr int kOrderCategoryBestLap = 3;
  static constexpr int kFlagStates = 5;
  // Ticks before a forced recalculation.
  static constexpr uint8_t kRecalculateAfterChange = 2;
  static constexpr uint8_t kRecalculateAfterLatePassing = 4;
  static constexpr uint8_t kTicksPerRound = 5;
  // Run flags the table reads.
  static constexpr uint16_t kRunRunning = 0x0002;
  static constexpr uint16_t kRunCorrectionPositions = 0x0004;
  static constexpr uint16_t kRunStartFlag = 0x0020;
  static constexpr uint16_t kRunStaggered = 0x0040;
  static constexpr uint16_t kRunNoAutoFinish = 0x0080;
  static constexpr uint16_t kRunCountFromGreen = 0x1000;
  // Kinds of OnPassings.
  static constexpr int32_t kPassingsAll = 0;
  static constexpr int32_t kPassingsAdded = 1;
  static constexpr int32_t kPassingsModified = 2;
  // Kinds of SendLaps and SendPassings.
  static constexpr int kLapsAll = 0;
  static constexpr int kLapsModified = 2;
  static constexpr int kLapsReplaced = 4;
  static constexpr int kPassingsSendAll = 0;
  static constexpr int kPassingsSendAdded = 1;
  static constexpr int kPassingsSendModified = 2;

  CResultTable(CBaseModule* pModule, CData* pData);
  ~CResultTable() override;
  CResultTable(const CResultTable&) = delete;
  CResultTable& operator=(const CResultTable&) = delete;

  // ---- intake, lifecycle, requests (ResultTable.cpp) ----

  // The module's seams.
  std::unique_ptr<CMessage> OnResultRequest(CMessage& request) override;
  void OnTick() override;
  void RemoveResultClient(const CModuleAddress& address) override;
  // A change of what results depend on: a full recalculation two ticks later (a pending,
  // sooner one is kept).
  void Recalculate() override {
    CRMRun::Recalculate();
    ScheduleRecalculation();
  }
  void ScheduleRecalculation();
  // A forced recalculation in that many ticks; a pending sooner one is kept.
  void RequestRecalculation(uint8_t nTicks);

  // Run hooks: the CRMRun part first.
  void RunChanged(int64_t nTag) override;
  void CompetitorsAdded(int64_t nTag) override;
  void CompetitorsModified(int64_t nTag) override;
  void CompetitorsRemoved(int64_t nTag) override;
  void CategoriesModified(int64_t nTag) override;
  // The competitors arrived whole (a container load that was late): rows for all of them.
  void OnNotify(int32_t nKind, CCompetitorsSubject* pSubject, int64_t nTag) override;

  // The results subject: a new observer activates the table (and is added whatever that
  // gives); the last listener leaving releases it.
  void AddObserver(CResultsObserver* pObserver) override;
  int RemoveObserver(CResultsObserver* pObserver) override;
  using CRun::AddObserver;
  using CRun::RemoveObserver;

  // The run's passings subject: the table takes the passings first, then its observers hear.
  void Notify(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t nTag) override;
  // The run's passings (0 all loaded, 1 added, 2 modified).
  void OnPassings(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t nTag);
  void OnAllPassings();

  // Whether anybody listens: a results observer, a result client or a passing client.
  bool IsActive() const;
  bool IsLoading() const { return m_bLoading; }
  bool IsRecalculating() const { return m_bRecalculating; }
  // Activate before a listener is added, FinishActivation after: the run's passings may
  // already be there.
  bool Activate();
  void FinishActivation();
  void Release();

  // Null also for a passing held until its time, by the clock as read at nNow.
  CLapRow* AddPassing(CBasePassing* pPassing, int64_t nNow);
  CLapRow* AddRowPassing(CBasePassing* pPassing, int32_t nCompetitorId, uint32_t nFlagsInForce);
  void CheckSequence(const CBasePassing& passing, int64_t nNow);
  void Recalculate(bool bNotify);

  // Requests (cursor after the run id).
  std::unique_ptr<CMessage> OnSubscribeRows(CMessage& request);
  std::unique_ptr<CMessage> OnSubscribePassings(CMessage& request);
  void OnUnsubscribeRows(CMessage& request);
  void OnReleasePassings(CMessage& request);
  // False (nothing changed, logged) when the request does not decode whole or is refused.
  bool OnAddLap(CMessage& request);
  bool OnModifyLaps(CMessage& request);

  // Messages to subscribers; each is one frame.
  void SendLaps(int nKind, const CObjectVector<CLapRow>& laps);
  void SendPassings(int nKind, CObjectVector<CBasePassing>* pPassings);
  void SendLap(CLapRow& lap);

  // Notifications to the results observers; each empties its list afterwards.
  void NotifyRows(int32_t nKind);
  void NotifyNewRows(int32_t nKind);
  void NotifyUnknownTransponders(int32_t nKind);

  // Flags in force (the flag intake).
  CLapRow* AddFlagPassing(CBasePassing* pPassing);
  void ActivateFlags();
  int64_t GetFlagDuration(int nState) const;
  uint32_t GetFlagCount(int nState) const { return ValidFlagState(nState) ? m_nFlagCounts[nState] : 0; }
  uint32_t GetFlagLaps(int nState) const { return ValidFlagState(nState) ? m_nFlagLapCounts[nState] : 0; }

  // A category's flag, reference, start and finish lap: the later of its own and the -1
  // entry; null when neither exists.
  CLapRow* GetCategoryFlag(int32_t nCategoryId) const;
  CLapRow* GetCategoryReference(int32_t nCategoryId) const;
  CLapRow* GetCategoryStart(int32_t nCategoryId) const;
  CLapRow* GetCategoryFinish(int32_t nCategoryId) const;
  // The category's leading lap; null when none.
  CLapRow* GetLeaderLap(int32_t nCategoryId) const;

  // Rows and readers.
  CResultRow* AddRow(CBaseCompetitor* pCompetitor);
  // Takes the row out of the map and every list; the caller deletes it.
  CResultRow* RemoveRow(int32_t nCompetitorId);
  CResultRow* FindRow(int32_t nCompetitorId) const { return m_rows.Lookup(nCompetitorId); }
  const CObjectMap<int32_t, CResultRow>& GetRows() const { return m_rows; }
  const CObjectMap<int32_t, CResultRow>& GetChangedRows() const { return m_changedRows; }
  const CObjectVector<CLapRow>& GetAllLaps() const { return m_allLaps; }
  const CObjectVector<CLapRow>& GetNewLaps() const { return m_newLaps; }
  const CObjectVector<CLapRow>& GetFlagLapList() const { return m_flagLaps; }
  const CObjectVector<CLapRow>& GetAllFlagLaps() const { return m_allFlagLaps; }
  const CObjectVector<CLapRow>& GetLoneLaps() const { return m_loneLaps; }
  const CObjectVector<CNewLeader>& GetLeaderChanges() const { return m_leaderChanges; }
  const CObjectMap<uint32_t, CUnrelatedTx>& GetUnrelatedTransponders() const { return m_unrelated; }
  const std::vector<CUnrelatedTx*>& GetChangedUnrelatedTransponders() const { return m_changedUnrelated; }
  CSectionResult* GetSectionBestAt(int nIndex) const;
  CLapRow* GetCurrentFlagLap() const { return m_pCurrentFlagLap; }
  CLapRow* GetLatestFlagLap() const { return m_pLatestFlagLap; }
  CLapRow* GetPlaceholderLap() const { return m_pPlaceholderLap.get(); }
  // Counts the times the table deleted laps (a recalculation, a row removed, the release):
  // while it stays the same, laps read earlier are still there and a row's laps only grow.
  uint64_t GetLapGeneration() const { return m_nLapGeneration; }
  CPassingQueue* GetPassingQueue() const { return m_pPassingQueue.get(); }
  CResultRow* GetLeader() const { return m_pLeader; }
  uint8_t GetRecalculationCountdown() const { return m_nRecalculationCountdown; }
  CClientList* GetResultClients() const { return m_pResultClients.get(); }
  CClientList* GetPassingClients() const { return m_pPassingClients.get(); }

  // The time "now" on the passings' scale; the program clock unless a test sets another.
  int64_t Now() const { return m_clock ? m_clock() : GetNow(); }
  void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }
  // The passings held ahead of the clock; a test may set their bound before any is held.
  const CHeldPassings& GetHeldPassings() const { return m_held; }
  void SetHeldBound(size_t nBound) { m_held.SetBound(nBound); }

  // ---- ordering, positions, gaps, classification (ResultTableOrder.cpp) ----

  // Comparators: negative when the first row ranks ahead.
  int CompareResult(const CResultRow* pA, const CResultRow* pB) const;
  int CompareOverall(const CResultRow* pA, const CResultRow* pB) const;
  int CompareHandicap(const CResultRow* pA, const CResultRow* pB) const;
  int CompareBestLap(const CResultRow* pA, const CResultRow* pB) const;
  // The run's result comparator (handicap runs: CompareHandicap) and result gap rule.
  RowComparator GetResultComparator() const;
  GapRule GetResultGapRule() const;
  // Gap rules: the gap of B behind A, kNoTime for none.
  int64_t GapByTotal(const CResultRow* pA, const CResultRow* pB) const;
  int64_t GapByLastPassing(const CResultRow* pA, const CResultRow* pB) const;
  int64_t GapByBestLap(const CResultRow* pA, const CResultRow* pB) const;
  int64_t GapByCorrectedTotal(const CResultRow* pA, const CResultRow* pB) const;

  void AddToOrders(CResultRow* pRow);
  // Index from which gaps must be recomputed.
  int MoveUp(CResultRow* pRow, CRowVector& rows, int nIndex, bool bAfterLap, RowComparator compare);
  int MoveUpOverall(CResultRow* pRow);
  void UpdateOrdersAfterLap(CResultRow* pRow);
  void SortRows();
  void ComputeGaps(int nStart, CRowVector& rows, int nIndex, GapRule rule);
  void ComputeBunchTimes(int nStart);
  void RecordLeaderChange();
  void UpdateLappedStates();
  void ApplyCorrectionPositions();
  void UpdateClassification();

  // Readers for views.
  CRowVector* GetSortedRows(int nIndex);
  CRowVectorMap* GetGroupedRows(int nIndex);
  CRowVector* GetGroupRows(int32_t nCategoryId, int nIndex);
  CResultRow* GetRowAtPosition(int nIndex, int nPosition);
  CRowVector& GetResultOrder() { return m_resultOrder; }
  CRowVector& GetBestLapOrder() { return m_bestLapOrder; }
  CRowVector& GetOverallOrder() { return m_overallOrder; }
  // The category's index in the order in which categories first appeared; -1 when none.
  int GetCategoryIndex(int32_t nCategoryId) const;
  int64_t GetElapsedTime(int64_t* pNow, int32_t nCategoryId);
  int GetCategoryLapOffset(const CBaseCategory* pCategory);
  int64_t GetRemainingTime(const CBaseCategory* pCategory, int64_t nElapsed, int64_t* pOutTime);
  CLapRow* FindCategoryFlagLap(int32_t nCategoryId) const;
  const std::string& GetClassificationText() const { return m_strClassificationText; }
  const std::string& GetQualificationText() const { return m_strQualificationText; }
  // The qualification text as it reads for one category: a share of the leader's laps is of
  // that category's leader (the run's text for any other rule, or a category without rows).
  std::string GetQualificationText(int32_t nCategoryId) const;
  int64_t GetClassificationLimit() const { return m_nClassificationLimit; }

  // ---- timed run events: automatic finish, handicap and time-trial starts, primes
  // (ResultTableFlags.cpp) ----

  // Every tick while the run is running: the automatic finish (unless run flag 0x80), the
  // handicap starts (type 4) and the time-trial starts (type 3).
  void CheckTimedEvents();
  // Primes: every prime flag lap's passing takes the prime's ignored flag again, committed with
  // the tag, and the lap goes to the consoles as modified.
  void OnCategoriesChanged(int64_t nTag);
  void CheckAutoFinish();
  void CheckFinishByTime();
  void CheckFinishByLaps();
  void AddAutoFinishFlag(int64_t nTime, int32_t nCategoryId);
  void CheckHandicapStarts();
  void AddHandicapStartFlag(int64_t nTime, int32_t nCategoryId);
  void CheckTimeTrialStarts();
  // 1 when the start passing was committed, 0 for a competitor without transponder.
  int AddTimeTrialStart(int64_t nTime, uint32_t nTransponder, int32_t nCategoryId);
  // The riders the run's passings hold a time-trial start for, by competitor and transponder.
  struct SStoredStarts {
    std::set<int32_t> competitors;
    std::set<uint32_t> transponders;
  };
  SStoredStarts ReadStoredStarts();
  // Whether the run's passings hold a start flag of the category about its start time.
  bool HasStoredStartFlag(int32_t nCategoryId, int64_t nStart);
  // The prime's ignored flag (its third value).
  static bool IsPrimeIgnored(const CBasePrime& prime);
  // The change records one request made so far, one per object, so that later records of the
  // same request build on them.
  struct SPrimeEdits {
    std::map<int32_t, CModifyCategory*> categories;
    std::map<int32_t, CModifyCompetitor*> competitors;
  };
  // A prime flag a console edited (OnModifyLaps): the category's prime takes the flag's time
  // and ignored flag where they differ, and a prime that becomes ignored is taken from every
  // competitor of that category (its bonus time and points). Nothing for a category or prime
  // the run does not hold. The caller commits.
  void EditPrime(int32_t nCategoryId, uint8_t nPrimeId, int64_t nTime, bool bIgnored, SPrimeEdits& edits);

 protected:
  static bool ValidFlagState(int n) { return n >= 0 && n < kFlagStates; }
  // A row (or the placeholder) goes to the changed rows, unless null.
  void MarkChanged(CResultRow* pRow);
  void MarkPending(CResultRow* pRow);
  // Deletes every lap the table owns and empties every lap list.
  void DeleteLaps();
  // Takes the row and its laps out of every list (not the rows map).
  void ForgetRow(CResultRow* pRow);
  // Out of the five order vectors, the rows behind it numbered again.
  void TakeOutOfOrders(CResultRow* pRow);
  // The reset of a recalculation and of a release.
  void ResetResults();
  void DeleteRows();
  CBaseCompetitor* FindCompetitor(int32_t nCompetitorId) const;
  uint32_t GetFlagsInForce(int32_t nCategoryId) const;
  // The categories whose reference in effect is their own, not the one for every category.
  std::vector<int32_t> CategoriesOnTheirOwn() const;
  // A flag for every category as one category on its own sees it: from that category's flag
  // and reference, keyed by the category; in force now when it is due.
  // A flag that starts the categories without a start of their own is the copy's category's
  // reference from its arrival, due or not.
  CLapRow* AddCategoryCopy(const CBasePassing& passing, int32_t nCategory, bool bDue, bool bStarts);
  // Whether a flag for the key later in time than the lap is in force: it stays.
  bool IsOutrun(int32_t nKey, const CLapRow& lap) const;
  // A due flag becomes its category's flag, and its reference where the category has one.
  void PutInForce(CLapRow* pLap);
  void SetFlagStart(CLapRow* pLap);
  // A passing timed ahead of the server's clock cannot have happened yet: it waits out of the
  // rows for its time, whatever its source and however far ahead, in the live table as in a full
  // recalculation, so that both count the same laps. Taken at once it would stand before the laps
  // ridden meanwhile, which would merge into it as second reads. Not a flag (one ahead of its
  // time waits in the flag lists to come into force).
  bool IsHeldUntilItsTime(const CBasePassing& passing) const;
  bool IsHeldUntilItsTime(const CBasePassing& passing, int64_t nNow) const;
  void Hold(CBasePassing* pPassing);
  // The held passings whose time has come, taken as if they arrived now.
  void TakeDuePassings();
  // A held passing beyond the bound came to its time: only the run's passings hold it, and they
  // are all taken again.
  void RecalculateBeyondBound();
  // A passing held a second or more ahead goes into the log's count of its source.
  void NoteAhead(const CBasePassing& passing);
  void FlushAheadLog();
  // Added passings, in order: laps, sequence check, messages and notifications.
  void TakePassings(const std::vector<CBasePassing*>& passings);
  // The held passings timed up to one that is due, taken out to go before it.
  std::vector<CBasePassing*> TakeHeldBefore(const CBasePassing& passing, int64_t nNow);
  bool OnRequestRejected(uint16_t nMessageId, const char* pszWhy);
  void Log(const char* pszLabel, const std::string& strText, uint8_t nPriority);
  void EndRunByStopFlag(int64_t nTag);

  std::unique_ptr<CClientList> m_pResultClients;
  std::unique_ptr<CClientList> m_pPassingClients;
  int64_t m_nLastPassingTime = 0;
  // Rows built and passings asked for: the table follows the run.
  bool m_bStarted = false;
  bool m_bLoading = false;
  uint8_t m_nFiveTickCountdown = kTicksPerRound;
  std::unique_ptr<CPassingQueue> m_pPassingQueue;
  std::unique_ptr<CLapRow> m_pPlaceholderLap;
  CLapRow* m_pCurrentFlagLap = nullptr;
  std::map<int32_t, CLapRow*> m_leaderLaps;
  std::map<int32_t, CLapRow*> m_categoryFlags;
  // The category's latest flag by arrival, due or not: a flag's time in force runs to the next one.
  std::map<int32_t, CLapRow*> m_categoryLastFlags;
  std::map<int32_t, CLapRow*> m_categoryReferences;
  std::map<int32_t, CLapRow*> m_categoryStarts;
  std::map<int32_t, CLapRow*> m_categoryFinishes;
  std::map<int32_t, uint8_t> m_autoFinishMarkers;
  std::map<int32_t, uint8_t> m_handicapMarkers;
  // Automatic finish flags and time-trial starts committed and not yet back from the Data
  // Manager (by category, by competitor): a recalculation meanwhile must not ask again. The
  // release forgets them: the passings loaded next hold what the Data Manager stored.
  std::set<int32_t> m_autoFinishesAsked;
  std::set<int32_t> m_timeTrialStartsAsked;
  // A race category already changed by its race time: once per category until the next full
  // recalculation, however late the Data Manager's answer comes.
  std::map<int32_t, uint8_t> m_finishByTimeMarkers;
  CLapRow* m_pLatestFlagLap = nullptr;
  // The earliest time of a flag given ahead of its time; no time when none waits.
  int64_t m_nNextFlagTime = kNoTime;
  CResultRow* m_pLeader = nullptr;
  std::string m_strClassificationText;
  std::string m_strQualificationText;
  int64_t m_nClassificationLimit = kNoTime;
  int64_t m_nFlagDurations[kFlagStates] = {};
  uint32_t m_nFlagCounts[kFlagStates] = {};
  uint32_t m_nFlagLapCounts[kFlagStates] = {};
  CObjectMap<int32_t, CResultRow> m_rows;
  CObjectVector<CNewLeader> m_leaderChanges;
  CObjectVector<CLapRow> m_flagLaps;
  CObjectVector<CLapRow> m_allFlagLaps;
  // Flags for every category as the categories started apart see them (owned; in no other list
  // of laps: consoles and views know the flag itself).
  CObjectVector<CLapRow> m_categoryCopies;
  CObjectVector<CLapRow> m_loneLaps;
  CObjectVector<CLapRow> m_otherLaps;
  CObjectVector<CLapRow> m_allLaps;
  std::vector<CSectionResult*> m_sectionBests;
  // Passings timed ahead of the clock, not yet in the rows. They point into the run's passings
  // and go with the laps (every recalculation and the release take them again or drop them).
  CHeldPassings m_held;
  CAheadPassingLog m_aheadLog;
  CObjectMap<uint32_t, CUnrelatedTx> m_unrelated;
  std::vector<CUnrelatedTx*> m_changedUnrelated;
  CObjectMap<int32_t, CResultRow> m_changedRows;
  CObjectMap<int32_t, CResultRow> m_pendingRows;
  CObjectVector<CLapRow> m_newLaps;
  CRowVector m_resultOrder;
  CRowVector m_bestLapOrder;
  CRowVector m_overallOrder;
  CRowVectorMap m_categoryResultRows;
  CRowVectorMap m_categoryBestLapRows;
  std::map<int32_t, int> m_categoryIndexes;
  uint8_t m_nRecalculationCountdown = 0;
  bool m_bRecalculating = false;
  uint64_t m_nLapGeneration = 0;
  std::function<int64_t()> m_clock;
};
