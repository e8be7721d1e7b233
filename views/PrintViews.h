#pragma once
#include <cstdint>
#include <string>

#include "views/BaseView.h"
#include "views/BaseViewRow.h"

class CBaseEvent;
class CBaseRun;

// The head and foot of a printed report, three text columns each, built once at Generate and
// never refilled: a report shows the moment it was made.
//
// "lgView_PrintHeader" and "lgView_PrintEventHeader" (one class; only the name, and so the
// sharing, differs): with "UniqueID" naming a run, merge or event, four rows naming the top
// event, the event with the top event's track, the run or merge, and what the report shows.
// An id without a kind bit gives no rows; an object that is missing gives empty texts.
class CPrintHeaderView : public CBaseView {
 public:
  CPrintHeaderView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  void Generate() override;

  // What the report of the run shows: the result of a lap or a prime, a report's own name, or
  // the run type with the category, its distance and time and its start. Empty without a run.
  std::string RunDescription(const CBaseRun* pRun) const;

  uint32_t m_nUniqueID = 0;
};

// "lgView_PrintFooter": five rows with the top event's additional texts 0, 1, 2 and 4 (3 holds
// the event's extra value), the product name and the time of printing.
class CPrintFooterView : public CBaseView {
 public:
  CPrintFooterView(CBaseModule* pModule, CViewData* pData) : CBaseView(pModule, pData) {}
  void Generate() override;

  uint32_t m_nUniqueID = 0;
};

// The rows of both views: the view writes the cells once, right after making the row.
class CPrintViewRow : public CBaseViewRow {
 public:
  explicit CPrintViewRow(uint32_t nKey) : CBaseViewRow(nKey, false) {}
  void Fill(CViewData*) override {}
  // The three text cells with their attributes.
  CPrintViewRow* Cells(const std::string& str1, uint8_t n1, const std::string& str2, uint8_t n2,
                       const std::string& str3, uint8_t n3);
};

class CPrintHeaderViewRow : public CPrintViewRow {
 public:
  using CPrintViewRow::CPrintViewRow;
};

class CPrintFooterViewRow : public CPrintViewRow {
 public:
  using CPrintViewRow::CPrintViewRow;
};
