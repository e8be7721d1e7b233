#pragma once
#include <cstdint>

#include "views/LapListView.h"

class CBaseCompetitor;
class CLapRow;

// A diagnostic listing of one run's laps: a row per lap of every result row, in the order of
// the view's sort method (rows exist for the result and best-lap orders only), with the
// passing's ids and raw times, the passing time at every timeline and the lap's section times
// and speeds. The rows are written once; every reload of the table replaces the whole set (in
// steps, CLapListView).
class CDebugLapView : public CLapListView {
 public:
  // Captions longer than this are left empty.
  static constexpr size_t kMaxCaption = 128;

  CDebugLapView(CBaseModule* pModule, CViewData* pData);
  ~CDebugLapView() override;

  void Generate() override;
  // Kind 0 only: the rows are listed again and sent whole.
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
  // The run's table goes, and with it the laps the rows were made from.
  void OnSubjectRemoved(CResultsSubject* pSubject) override;

 protected:
  bool BeginListing() override { return true; }
  const CResultTable::CRowVector* ListingOrder() override;
  void ListLap(const CResultRow& row, const CLapRow& lap) override;

 private:

  // The timelines and sections the columns were made for: every row has their cells.
  int m_nTimelines = 0;
  int m_nSections = 0;
};

class CDebugLapViewRow : public CBaseViewRow {
 public:
  explicit CDebugLapViewRow(uint32_t nKey) : CBaseViewRow(nKey) {}
  // The cells are written once, by Write.
  void Fill(CViewData*) override {}
  // A row without competitor shows an empty number and id.
  void Write(const CLapRow& lap, const CBaseCompetitor* pCompetitor, int64_t nAdjustedBestLap, int nTimelines,
             int nSections);
};
