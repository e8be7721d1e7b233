// The added, modified and removed lists of a view: sequences of changes and sends, with the
// messages a console receives. Every row goes once per message, none after it left the view,
// and nothing freed is touched (the sanitizer checks the last).
#include "views/ViewRowChanges.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "views/ViewTestSupport.h"

using namespace viewtest;

namespace {

const CModuleAddress kConsole(0x30, 77, 0x0A0B);

// A test view with rows 1, 2 and 3 and its change lists.
class CListView : public CTestView {
 public:
  CListView(CBaseModule* pModule, CViewData* pData) : CTestView(pModule, pData, FixtureItems()) {}
  CViewRowChanges m_changes{*this};
};

// One step of a sequence: "add K" (a new row joins the view and the added list), "mod K"
// (refilled and listed as modified), "rem K" (into the removed list), "del K" (RemoveRow),
// "rep K" (a new row under a held key replaces it), "again" (the row last listed as removed
// is listed once more), "back" (it joins the view again), "wipe" (DeleteAllRows), "discard", "send N", "order NNN".
// A refill: "begin" and "end" around it, "same K" (refilled as it was), "refill K" (refilled with
// another name), "label K" and "place K" (another label id or position, without a refill);
// "text" gives a label a new text.
void RunStep(CListView& view, const std::string& strStep, CBaseViewRow*& pLastRemoved) {
  std::istringstream in(strStep);
  std::string op;
  uint32_t n = 0;
  in >> op >> n;
  CBaseViewRow* pRow = view.FindRow(n);
  if (op == "add") {
    CTestRow* pNew = view.MakeRow(n, SItem{n, "New " + std::to_string(n), 0, 0});
    view.AddRow(pNew);
    view.m_changes.Added(pNew);
  } else if (op == "mod") {
    ASSERT_TRUE(pRow) << strStep;
    static_cast<CTestRow*>(pRow)->m_item.strName += "+";
    pRow->Fill(nullptr);
    view.m_changes.Modified(pRow);
  } else if (op == "rem") {
    ASSERT_TRUE(pRow) << strStep;
    view.m_changes.Removed(pRow);
    pLastRemoved = pRow;
  } else if (op == "del") {
    view.RemoveRow(pRow);
  } else if (op == "rep") {
    view.AddRow(view.MakeRow(n, SItem{n, "Replaced", 0, 0}));
  } else if (op == "again") {
    view.m_changes.Removed(pLastRemoved);
  } else if (op == "back") {
    view.AddRow(pLastRemoved);
  } else if (op == "wipe") {
    view.DeleteAllRows();
  } else if (op == "discard") {
    view.m_changes.Discard();
  } else if (op == "send") {
    view.m_changes.Send(static_cast<int>(n));
  } else if (op == "begin") {
    view.m_changes.BeginRefill();
  } else if (op == "end") {
    view.m_changes.EndRefill();
  } else if (op == "same" || op == "refill") {
    ASSERT_TRUE(pRow) << strStep;
    view.m_changes.Refilling(pRow);
    if (op == "refill") static_cast<CTestRow*>(pRow)->m_item.strName += "+";
    pRow->Fill(nullptr);
  } else if (op == "label") {
    ASSERT_TRUE(pRow) << strStep;
    pRow->m_nLabel += 2;
  } else if (op == "place") {
    ASSERT_TRUE(pRow) << strStep;
    pRow->m_nPosition = 9;
  } else if (op == "text") {
    view.SetLabel(5, "Group " + std::to_string(view.GetRows().GetCount()));
  } else if (op == "order") {
    for (char c : std::to_string(n)) view.m_changes.Send(c - '0');
  } else {
    FAIL() << "unknown step " << strStep;
  }
}

// A message as "R:1,2" (kind letter R all, A added, M modified, X removed; keys in order).
std::string Describe(const SRowsMessage& m) {
  const char kLetters[] = {'R', 'A', 'M', 'X'};
  std::string s(1, kLetters[m.nId - MSG_VIEW_ROWS]);
  s += ':';
  for (size_t i = 0; i < m.rows.size(); ++i) s += (i ? "," : "") + std::to_string(m.rows[i].nKey);
  return s;
}

struct SSequence {
  const char* pszName;
  std::vector<std::string> steps;
  std::vector<std::string> messages;
};

TEST(ViewRowChangesTest, SequencesSendEveryRowOnceAndNoneThatLeft) {
  const SSequence kCases[] = {
      {"add then modify", {"add 4", "mod 4", "send 1", "send 2"}, {"A:4"}},
      {"added twice, then modified", {"add 4", "add 4", "mod 4", "order 21"}, {"A:4"}},
      {"modified twice", {"mod 2", "mod 1", "mod 2", "send 2", "send 2"}, {"M:2,1"}},
      {"modify then remove", {"mod 2", "rem 2", "send 2", "send 3"}, {"X:2"}},
      {"add then remove", {"add 4", "rem 4", "send 1", "send 3"}, {"X:4"}},
      {"modify then delete", {"mod 3", "del 3", "send 2"}, {}},
      {"modify then replace", {"mod 1", "rep 1", "send 2", "mod 1", "send 2"}, {"M:1"}},
      {"refills then kind 0", {"mod 1", "add 4", "mod 2", "mod 1", "send 0", "send 1", "send 2"}, {"R:1,2,3,4"}},
      {"a removal between two kind-0 sends", {"rem 2", "send 0", "send 3", "send 0"}, {"R:1,3", "R:1,3"}},
      {"kind 0 with nothing listed", {"send 0"}, {"R:1,2,3"}},
      {"removed twice", {"rem 1", "again", "send 3", "send 3"}, {"X:1"}},
      {"removed, then back in the view", {"rem 2", "back", "send 3", "mod 2", "send 2"}, {"M:2"}},
      {"everything deleted", {"mod 1", "add 4", "rem 2", "wipe", "order 123"}, {"X:2"}},
      {"discarded", {"add 4", "mod 1", "rem 2", "discard", "order 321"}, {}},
      {"each view's own order", {"add 4", "mod 1", "rem 2", "order 321"}, {"X:2", "M:1", "A:4"}},
      {"left unsent when the view goes", {"rem 1", "add 4", "mod 3"}, {}},
      // A refill lists only the rows whose label, position or cells changed.
      {"refilled as it was", {"begin", "same 1", "same 2", "end", "send 2"}, {}},
      {"one row of three changed", {"begin", "same 1", "refill 2", "same 3", "end", "send 2"}, {"M:2"}},
      {"a label and a place without a refill", {"begin", "label 1", "place 3", "end", "send 2"}, {"M:1,3"}},
      {"changed, then refilled as it now is", {"begin", "refill 2", "same 2", "end", "send 2"}, {"M:2"}},
      {"removed while refilled", {"begin", "refill 2", "rem 2", "end", "order 23"}, {"X:2"}},
      {"added while others are refilled", {"begin", "add 4", "refill 1", "same 3", "end", "order 12"}, {"A:4", "M:1"}},
      {"a new label text and no row", {"text", "send 2", "send 2"}, {"M:"}},
  };
  for (const SSequence& c : kCases) {
    SCOPED_TRACE(c.pszName);
    CViewTestModule module;
    CTestData data;
    auto pView = std::make_unique<CListView>(&module, &data);
    pView->Open(CParameters(), "lgView_Info");
    CViewReader reader;
    CClient* pClient = pView->AddClient(kConsole, 5);
    pView->SendDefinition(*pClient);
    pView->SendAll(*pClient);
    for (auto& p : module.Take()) reader.Apply(*p);

    CBaseViewRow* pLastRemoved = nullptr;
    for (const std::string& strStep : c.steps) RunStep(*pView, strStep, pLastRemoved);
    std::vector<std::string> got;
    for (auto& p : module.Take()) {
      reader.Apply(*p);
      got.push_back(Describe(reader.Messages().back()));
    }
    EXPECT_EQ(got, c.messages);
    pView.reset();  // rows still listed go with the view, once
  }
}

TEST(ViewRowChangesTest, ListsOnlyHoldRowsOfTheView) {
  CViewTestModule module;
  CTestData data;
  CListView view(&module, &data);
  view.Open(CParameters(), "lgView_Info");
  // A row the view does not hold is not listed as added or modified.
  CTestRow stray(9, SItem{});
  view.m_changes.Added(&stray);
  view.m_changes.Modified(&stray);
  EXPECT_TRUE(view.m_changes.IsEmpty());
  // A removed row belongs to the list until it is taken back.
  CBaseViewRow* pRow = view.FindRow(1);
  view.m_changes.Removed(pRow);
  EXPECT_EQ(view.FindRow(1), nullptr);
  EXPECT_TRUE(view.m_changes.IsRemoved(pRow));
  EXPECT_TRUE(view.m_changes.TakeBackRemoved(pRow));
  EXPECT_FALSE(view.m_changes.TakeBackRemoved(pRow));
  delete pRow;
  // Rows that leave through ClearRows leave the lists too.
  view.m_changes.Modified(view.FindRow(2));
  std::vector<CBaseViewRow*> rows(view.GetRows().begin(), view.GetRows().end());
  view.ClearRows();
  EXPECT_TRUE(view.m_changes.IsEmpty());
  for (CBaseViewRow* p : rows) delete p;
}

}  // namespace
