#pragma once
#include <cstdint>

#include "views/BaseResultView.h"

class CBaseCategory;
class CLapRow;
struct CNewLeader;

// "lgView_FlagInfo": the run's flag periods, a row per flag that another flag followed (the
// flag still in force has none): its begin and end, span, kind, the leader's lap at its begin,
// the leader laps it lasted and its category.
//
// "lgView_LeaderInfo": the run's spells in the lead, a row per lead change: who, from which
// lap, race time and time of day, to where the next leader took over (the current leader: to
// its latest lap), with the laps and the time led.
//
// Both take a picture on each complete announcement of the table (kind 0), which replaces the
// previous one; later flags, lead changes and recalculations leave them as they are.
class CFlagInfoView : public CBaseResultView {
 public:
  CFlagInfoView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}
  ~CFlagInfoView() override;

  void Generate() override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
};

class CLeaderView : public CBaseResultView {
 public:
  CLeaderView(CBaseModule* pModule, CViewData* pData) : CBaseResultView(pModule, pData) {}
  ~CLeaderView() override;

  void Generate() override;
  void OnRows(int32_t nKind, CResultsSubject* pSubject, int64_t nTag) override;
};

// The rows read what they point at only while they are filled, right after they are made:
// the table deletes its flag laps and leader changes on every recalculation.
class CFlagInfoViewRow : public CBaseViewRow {
 public:
  CFlagInfoViewRow(uint32_t nKey, const CBaseCategory* pCategory, const CLapRow* pBegin, const CLapRow* pEnd)
      : CBaseViewRow(nKey, false), m_pCategory(pCategory), m_pBegin(pBegin), m_pEnd(pEnd) {}
  void Fill(CViewData* pData) override;

 private:
  const CBaseCategory* m_pCategory;
  const CLapRow* m_pBegin;
  const CLapRow* m_pEnd;
};

class CLeaderViewRow : public CBaseViewRow {
 public:
  // The view's run id and competitor field count go to the competitor block.
  CLeaderViewRow(uint32_t nKey, const CNewLeader* pFrom, const CNewLeader* pTo, uint32_t nRunId, int nFieldCount)
      : CBaseViewRow(nKey, false), m_pFrom(pFrom), m_pTo(pTo), m_nRunId(nRunId), m_nFieldCount(nFieldCount) {}
  void Fill(CViewData* pData) override;

 private:
  const CNewLeader* m_pFrom;
  const CNewLeader* m_pTo;
  uint32_t m_nRunId;
  int m_nFieldCount;
};
