#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "results/MergeRowList.h"

class CBaseMergeCell;
class CData;
class CParameters;
class CXMLDocument;

// Row predicates of merged classifications: each tells whether the first row ranks ahead of
// the second, on the rows' summaries. All are strict weak orders (the rows are sorted with
// std::stable_sort, so rows that compare equal keep their order). The first key of each is
// the status step: statuses 3, 4 and 5 (did not finish, did not start, disqualified) rank
// behind every other status, the lower of them first.
struct CompareMergeRowsByTimes {
  bool bAscending;
  bool operator()(const CModifyMergeRow& a, const CModifyMergeRow& b) const;
};
struct CompareMergeRowsByLaps {
  bool bAscending;
  bool operator()(const CModifyMergeRow& a, const CModifyMergeRow& b) const;
};
// Points, then the tie solver: 1 the practice order, 2 the race order, any other value the
// countback over the rows' results (their points from the last result back, then their
// positions, then the race order), where a result's source counts by its place in the
// processed source ids (an unlisted source after every listed one).
//
// Ascending, the row with more results ranks first, so the countback compares rows of equal
// result counts only. Descending, rows of different counts can reach it: each row then
// compares by one fixed key, its results from the last back followed by its first result's
// source place, and where one row's results run out first the row with more results ranks
// ahead. For equal counts that is exactly the result-by-result countback.
class CompareMergeRowsByPoints {
 public:
  CompareMergeRowsByPoints(bool bAscending, int32_t nTieSolver, const std::vector<uint32_t>& sourceIds);
  bool operator()(const CModifyMergeRow& a, const CModifyMergeRow& b) const;
  // Below 0 when a ranks ahead, above 0 when b does, 0 when they are equal.
  int Compare(const CModifyMergeRow& a, const CModifyMergeRow& b) const;

 private:
  size_t Place(int32_t nSourceId) const;
  int CountbackPoints(const CModifyMergeRow& a, const CModifyMergeRow& b) const;
  int CountbackPositions(const CModifyMergeRow& a, const CModifyMergeRow& b) const;

  bool m_bAscending;
  int32_t m_nTieSolver;
  std::unordered_map<uint32_t, size_t> m_places;
};

// Cell predicates: whether the first cell comes first.
struct CompareMergeCellsByTime {
  bool bAscending;
  bool operator()(const CBaseMergeCell& a, const CBaseMergeCell& b) const;
};
struct CompareMergeCellsByLaps {
  bool bMostFirst;
  bool operator()(const CBaseMergeCell& a, const CBaseMergeCell& b) const;
};
struct CompareMergeCellsByValue {
  bool bFewestFirst;
  bool operator()(const CBaseMergeCell& a, const CBaseMergeCell& b) const;
};

// The collecting half of a merged classification: the source rows (one per competitor and
// source) become the ranked classification. Rows of one competitor are combined, each
// competitor's results reduced to one summary by the merge kind and method, the rows ranked,
// numbered, given gaps and filtered. Runs on the Result Manager's thread only.
class CMergeCalculation {
 public:
  // The data client gives the filters their classified text (may be null); the parameters
  // receive the filters' "NotQualifiedDescription" (may be null).
  CMergeCalculation(uint8_t nKind, CData* pData, CParameters* pParameters);

  void SetKind(uint8_t nKind) { m_nKind = nKind; }
  uint8_t GetKind() const { return m_nKind; }
  void SetParameters(CParameters* pParameters) { m_pParameters = pParameters; }
  // The ids of the sources read, in reading order: the countback's order of sources.
  std::vector<uint32_t>& GetSourceIds() { return m_sourceIds; }

  // The whole step. The document's current element is the one after which "COLLECTOR" is
  // searched (the last "RESULTS"); where none follows, that element's settings and filters
  // serve instead.
  void Collect(CXMLDocument& document, MergeRowList& rows);
  // Every "FILTER" child of the document's current element in order; each sets the
  // parameter "NotQualifiedDescription", so the last one applied decides it.
  void ApplyFilters(CXMLDocument& document, MergeRowList& rows);

  // Rows of equal key value become the first such row, in one pass: the later rows' summaries
  // join it as results, its status becomes the lowest status that is not final, and results
  // of final statuses are reset once the row's own status is not final. A key that names no
  // competitor field combines nothing.
  static void MergeDuplicates(const std::string& strKey, MergeRowList& rows);
  // Summaries of the rows with two results or more, by kind and method.
  void Aggregate(uint8_t nMethod, MergeRowList& rows, uint16_t nBestX, bool bKeep, bool bAscending) const;
  // Ranks by the kind's order and numbers the rows from 1 (other kinds keep their order).
  void SortRows(bool bAscending, MergeRowList& rows, int32_t nTieSolver) const;
  // Gap to the previous row and difference to the first, by kind.
  void ComputeGaps(MergeRowList& rows) const;

  static bool IsNotFinalStatus(uint8_t nStatus) { return nStatus < 3 || nStatus > 5; }
  // Times to no time, counts to 0, speeds to 0.0; points, text, ids and position stay.
  static void ResetMergeCell(CBaseMergeCell& cell);
  // Every field, the raw total time included.
  static void CopyMergeCell(CBaseMergeCell& target, const CBaseMergeCell& source);

  static void AggregatePracticeBest(CModifyMergeRow& row);
  static void AggregatePracticeSlowest(CModifyMergeRow& row);
  static void AggregatePracticeAverage(CModifyMergeRow& row, uint16_t nBestX, bool bAscending, bool bSum);
  static void AggregateRaceBest(CModifyMergeRow& row);
  static void AggregateRaceAverage(CModifyMergeRow& row, uint16_t nBestX, bool bKeep);
  static void AggregateRaceSum(CModifyMergeRow& row, uint16_t nBestX, bool bKeep);
  static void AggregatePointsMinMax(CModifyMergeRow& row, bool bMost);
  static void AggregatePointsAverage(CModifyMergeRow& row, uint16_t nBestX, bool bKeep);
  static void AggregatePointsSum(CModifyMergeRow& row, uint16_t nBestX, bool bKeep, bool bAscending);

 private:
  uint8_t m_nKind;
  CData* m_pData;
  CParameters* m_pParameters;
  std::vector<uint32_t> m_sourceIds;
};
