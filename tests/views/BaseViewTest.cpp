// The view framework on a module without a kernel: the definition's bytes, groups and ids,
// labels, rows by key, subscriptions with their own handles, one serialisation per change, and
// sets split under the frame cap and read back whole by a console's decoder.
#include "views/BaseView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernel/ModuleContainer.h"
#include "views/ViewTestSupport.h"

using namespace viewtest;

namespace {

// The parts after the first are process and computer. The two consoles differ in all three, so a
// message sent to the wrong one shows up in the address checks.
const CModuleAddress kConsoleA(0x30, 77, 0x0A0B);
const CModuleAddress kConsoleB(0x31, 88, 0x0C0D);

// Brings no columns, rows or labels of its own, so what a test finds in the messages is what the
// test put in.
class CBareView : public CBaseView {
 public:
  using CBaseView::CBaseView;
  void Generate() override {}
};

// CTestView keys these from 1 in list order, so the item made with i = 59 becomes row 60 with the
// name Rider 59.
std::vector<SItem> Items(int n) {
  std::vector<SItem> items;
  for (int i = 0; i < n; ++i) items.push_back(SItem{static_cast<uint32_t>(100 + i), "Rider " + std::to_string(i), 60000000 + i, 1});
  return items;
}

TEST(BaseViewTest, DefinitionCarriesGroupsAndColumnsWithTheirIds) {
  CViewTestModule module;
  CTestData data;
  CTestView view(&module, &data);
  view.Open(CParameters(), "lgView_Info");
  CClient* pClient = view.AddClient(kConsoleA, 9);
  view.SendDefinition(*pClient);
  auto sent = module.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->m_nId, MSG_VIEW_OPEN);
  EXPECT_EQ(sent[0]->m_To, kConsoleA);

  // The head of the message, byte for byte: handle, groups, the first column.
  CZBBuffer e(256);
  // The handle comes first in the message, then the number of groups; a group is its id byte and
  // its caption.
  e.WriteUInt(9).WriteUInt(2);
  e.WriteByte(0).WriteString("lgLabel_Competitor_Columns");
  e.WriteByte(1).WriteString("lgLabel_Time_Columns");
  e.WriteUInt(10);
  // The column starts with its id and its group. 255 names neither of the groups 0 and 1, so this
  // column stands outside both.
  e.WriteUInt(0).WriteByte(255).WriteByte(kCellDWord).WriteString("").WriteString("lgHeader_Pos");
  e.WriteInt(40).WriteByte(1).WriteByte(1);
  // The expected bytes are only the start of the message. The length check must stop the test
  // first, or std::equal could read past the end of a short message.
  ASSERT_GE(sent[0]->GetLength(), e.GetLength());
  EXPECT_TRUE(std::equal(e.GetData(), e.GetData() + e.GetLength(), sent[0]->GetData()));

  // The rest of the definition is checked through the console's decoder instead of byte by byte.
  SDefinition def;
  std::string why;
  ASSERT_TRUE(DecodeDefinition(sent[0]->GetData(), sent[0]->GetLength(), def, why)) << why;
  ASSERT_EQ(def.columns.size(), 10u);
  const uint8_t groups[] = {255, 0, 0, 0, 1, 1, 1, 1, 1, 1};
  // The test view has its column types in numeric order, so id, type and index must all agree.
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(def.columns[i].m_nId, i);
    EXPECT_EQ(def.columns[i].m_nType, i);
    EXPECT_EQ(def.columns[i].m_nGroup, groups[i]);
  }
  EXPECT_EQ(def.columns[3].m_sCaption, "Name");
  EXPECT_EQ(def.columns[4].m_nFlags, CZBColumn::kFlagPrincipal);
  EXPECT_EQ(def.columns[9].m_nFlags, CZBColumn::kFlagSpacer);
}

TEST(BaseViewTest, FieldColumnsTakeTheFieldDefinitions) {
  CViewTestModule module;
  CTestData data;
  data.AddField(2, "additional1", "Team").SetWidth(80);
  data.AddField(2, "additional2", "");
  data.AddField(1, "other", "Other");
  CBareView view(&module, &data);
  // The number picks which field definitions are taken: the two added under 2 become columns in
  // their order of adding, and the one under 1 is left out.
  view.AddFieldColumns(2);
  ASSERT_EQ(view.GetColumns().GetCount(), 2);
  const CZBColumn* p0 = view.GetColumns().ElementAt(0);
  const CZBColumn* p1 = view.GetColumns().ElementAt(1);
  EXPECT_EQ(p0->m_sKey, "additional1");
  EXPECT_EQ(p0->m_sCaption, "Team");
  EXPECT_EQ(p0->m_nWidth, 80);
  EXPECT_EQ(p0->m_nType, kCellText);
  EXPECT_EQ(p0->m_nFlags, 0);
  EXPECT_EQ(p1->m_sCaption, " ");
  // Column ids are handed out by position, starting at 0.
  EXPECT_EQ(p1->m_nId, 1u);
}

TEST(BaseViewTest, EmptyViewSendsHandleAndTwoZeroCounts) {
  CViewTestModule module;
  CBareView view(&module, nullptr);
  view.Open(CParameters(), "lgView_Info");
  // An empty set is still sent, because a complete set replaces what the console holds and so can
  // also clear it.
  view.SendAll(*view.AddClient(kConsoleA, 0x01020304));
  auto sent = module.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->m_nId, MSG_VIEW_ROWS);
  // Integers are little-endian: the handle 0x01020304 goes out as 4, 3, 2, 1. The label count and
  // the row count follow, both 0.
  const std::vector<uint8_t> expected = {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(sent[0]->GetData(), sent[0]->GetData() + sent[0]->GetLength()), expected);
}

TEST(BaseViewTest, LabelsGoInAscendingIdAsIdTextText) {
  CViewTestModule module;
  CBareView view(&module, nullptr);
  // Set out of order on purpose. Ids compare as signed numbers, so -1 goes out before 2 and 5, not
  // after them as it would when read as 0xFFFFFFFF.
  view.SetLabel(5, "Juniors");
  view.SetLabel(-1, "");
  view.SetLabel(2, "Elite");
  view.SendAll(*view.AddClient(kConsoleA, 1));
  auto sent = module.Take();
  ASSERT_EQ(sent.size(), 1u);
  CZBBuffer e(128);
  // Handle, then three labels; the text of a label is written twice. The row count closes the
  // message.
  e.WriteUInt(1).WriteUInt(3);
  e.WriteInt(-1).WriteString("").WriteString("");
  e.WriteInt(2).WriteString("Elite").WriteString("Elite");
  e.WriteInt(5).WriteString("Juniors").WriteString("Juniors");
  e.WriteUInt(0);
  EXPECT_EQ(std::vector<uint8_t>(sent[0]->GetData(), sent[0]->GetData() + sent[0]->GetLength()),
            std::vector<uint8_t>(e.GetData(), e.GetData() + e.GetLength()));
}

TEST(BaseViewTest, SubscriptionsShareOneSerialisationWithTheirOwnHandles) {
  CViewTestModule module;
  CTestData data;
  CTestView view(&module, &data, Items(3));
  view.Open(CParameters(), "lgView_Info");
  CViewReader a, b;
  // The consoles join one after the other, and Take empties the list of sent messages in between,
  // so a reader is fed just what was sent for its own subscription.
  for (auto [address, nHandle, pReader] : {std::make_tuple(kConsoleA, 11u, &a), std::make_tuple(kConsoleB, 22u, &b)}) {
    CClient* pClient = view.AddClient(address, nHandle);
    view.SendDefinition(*pClient);
    view.SendAll(*pClient);
    for (auto& p : module.Take()) pReader->Apply(*p);
  }
  EXPECT_EQ(a.Rows().size(), 3u);
  EXPECT_EQ(b.Rows().size(), 3u);
  EXPECT_EQ(a.Labels().at(1), "Elite");

  view.ChangeItem(2, SItem{555, "Changed", 1, 1});
  auto sent = module.Take();
  // One change gives one message per subscription, in the order in which they were added.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->m_To, kConsoleA);
  EXPECT_EQ(sent[1]->m_To, kConsoleB);
  for (auto& p : sent) EXPECT_EQ(p->m_nId, MSG_VIEW_ROWS_MODIFIED);
  // Apart from the handle the copies are the same bytes.
  ASSERT_EQ(sent[0]->GetLength(), sent[1]->GetLength());
  // The first four bytes are the handle, 11 in one copy and 22 in the other, so the comparison
  // starts behind them.
  EXPECT_TRUE(std::equal(sent[0]->GetData() + 4, sent[0]->GetData() + sent[0]->GetLength(), sent[1]->GetData() + 4));
  a.Apply(*sent[0]);
  b.Apply(*sent[1]);
  EXPECT_EQ(a.Rows().at(2).cells[3].strText, "Changed");
  EXPECT_EQ(b.Rows().at(2).cells[0].nValue, 555);

  // Key 9 is not held yet, so the change adds a row. With row 1 removed, the consoles must end
  // with 2, 3 and 9.
  view.ChangeItem(9, SItem{9, "New", 1, 0});
  view.RemoveItem(1);
  // Both changes are in the list for both consoles, so the address decides which reader takes a
  // message.
  for (auto& p : module.Take()) (p->m_To == kConsoleA ? a : b).Apply(*p);
  for (const CViewReader* r : {&a, &b}) {
    std::vector<uint32_t> keys;
    for (const auto& row : r->Rows()) keys.push_back(row.first);
    EXPECT_EQ(keys, (std::vector<uint32_t>{2, 3, 9}));
  }
}

TEST(BaseViewTest, BroadcastWithoutSubscriptionsSendsNothing) {
  CViewTestModule module;
  CTestData data;
  CTestView view(&module, &data, Items(2));
  view.Open(CParameters(), "lgView_Info");
  view.ChangeItem(1, SItem{1, "x", 0, 0});
  // Broadcast takes ownership of the message, so with nobody subscribed it is destroyed unsent.
  view.Broadcast(std::make_unique<CMessage>(MSG_VIEW_ROWS, 0, 0, 0));
  EXPECT_TRUE(module.Take().empty());
}

TEST(BaseViewTest, AddingARowUnderAHeldKeyReplacesItInPlace) {
  CViewTestModule module;
  CTestData data;
  CTestView view(&module, &data, Items(3));
  view.Open(CParameters(), "lgView_Info");
  // MakeRow builds the row but does not put it into the view; AddRow does that and takes it over.
  CTestRow* pNew = view.MakeRow(2, SItem{999, "Again", 0, 0});
  view.AddRow(pNew);  // the old row 2 is deleted (the sanitizer sees a leak otherwise)
  EXPECT_EQ(view.GetRows().GetCount(), 3);
  EXPECT_EQ(view.FindRow(2), pNew);
  // The new row takes the old one's place at index 1, so the order on the console does not change.
  EXPECT_EQ(view.GetRows().ElementAt(1), pNew);
  // Replacing must notice that the held row and the new one are the same object, or it would
  // delete the row it is about to keep.
  view.AddRow(pNew);  // the same row again changes nothing
  EXPECT_EQ(view.GetRows().GetCount(), 3);

  CViewReader reader;
  CClient* pClient = view.AddClient(kConsoleA, 1);
  view.SendDefinition(*pClient);
  view.SendAll(*pClient);
  for (auto& p : module.Take()) reader.Apply(*p);
  // The reader keeps the definition apart, so its list of messages holds just the set of rows.
  ASSERT_EQ(reader.Messages().size(), 1u);
  ASSERT_EQ(reader.Messages()[0].rows.size(), 3u);
  EXPECT_EQ(reader.Messages()[0].rows[1].cells[3].strText, "Again");

  // Detached rows leave both stores; removed ones are deleted.
  CBaseViewRow* pFirst = view.FindRow(1);
  // Detaching hands the row back to the caller, who has to delete it. A second call finds nothing
  // and says so; it compares pointers and comes before the delete.
  EXPECT_TRUE(view.DetachRow(pFirst));
  EXPECT_FALSE(view.DetachRow(pFirst));
  EXPECT_EQ(view.FindRow(1), nullptr);
  delete pFirst;
  // RemoveRow deletes the row itself, so the pointer is dead afterwards. One of three rows is
  // left.
  view.RemoveRow(view.FindRow(3));
  EXPECT_EQ(view.GetRows().GetCount(), 1);
  EXPECT_EQ(view.FindRow(0xFFFFFFFF), nullptr);
}

TEST(BaseViewTest, LargeSetsAreSplitUnderTheFrameCapAndReadBackWhole) {
  CViewTestModule module;
  CTestData data;
  CTestView view(&module, &data, Items(60));
  view.Open(CParameters(), "lgView_Info");
  // A low cap makes 60 rows need several messages.
  view.SetFrameBytes(2048);
  CViewReader reader;
  CClient* pClient = view.AddClient(kConsoleA, 5);
  view.SendDefinition(*pClient);
  view.SendAll(*pClient);
  auto sent = module.Take();
  // The definition counts as one of these, so the rows took at least three messages.
  ASSERT_GT(sent.size(), 3u);
  EXPECT_EQ(sent[1]->m_nId, MSG_VIEW_ROWS);
  // Only the first part may be a complete set. The later parts go as added rows, since another
  // complete set would throw away the parts before it.
  for (size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i]->m_nId, MSG_VIEW_ROWS_ADDED);
  for (auto& p : sent) {
    EXPECT_LE(p->GetLength(), 2048u);
    reader.Apply(*p);
  }
  ASSERT_EQ(reader.Rows().size(), 60u);
  EXPECT_EQ(reader.Rows().at(60).cells[3].strText, "Rider 59");

  // A complete set again replaces what the console holds; a change of many rows goes as
  // several messages of its kind.
  view.RemoveRow(view.FindRow(60));
  // Ends at 59 only if the first part clears the console and the others do not: otherwise row 60
  // would survive or earlier parts would be lost.
  view.SendAll(*pClient);
  for (auto& p : module.Take()) reader.Apply(*p);
  EXPECT_EQ(reader.Rows().size(), 59u);
  // Kind 2 stands for modified rows. Such messages do not clear anything, so all parts can carry
  // the same kind.
  view.BroadcastRows(2, view.GetRows());
  sent = module.Take();
  ASSERT_GT(sent.size(), 1u);
  for (auto& p : sent) {
    EXPECT_EQ(p->m_nId, MSG_VIEW_ROWS_MODIFIED);
    EXPECT_LE(p->GetLength(), 2048u);
    reader.Apply(*p);
  }
  EXPECT_EQ(reader.Rows().size(), 59u);
}

TEST(BaseViewTest, RemovingSubscriptionsByHandleOrAll) {
  CViewTestModule module;
  CBareView view(&module, nullptr);
  // The same address and handle may subscribe twice. RemoveClient returns true when no
  // subscription is left, not when it removed something.
  view.AddClient(kConsoleA, 1);
  view.AddClient(kConsoleA, 2);
  view.AddClient(kConsoleB, 1);
  view.AddClient(kConsoleA, 1);
  EXPECT_FALSE(view.RemoveClient(kConsoleA, 1));  // the first of the two
  EXPECT_EQ(view.GetClientCount(), 3);
  EXPECT_FALSE(view.RemoveClient(kConsoleA, 7));  // nothing matches
  EXPECT_EQ(view.GetClientCount(), 3);
  // Takes both that remain for A, handles 2 and 1, and leaves B alone.
  EXPECT_FALSE(view.RemoveClient(kConsoleA, CBaseView::kAnyHandle));  // every handle of A
  ASSERT_EQ(view.GetClientCount(), 1);
  EXPECT_EQ(view.GetClients().ElementAt(0)->GetAddress(), kConsoleB);
  // A handle that reads as -1 when signed is a handle like any other.
  view.AddClient(kConsoleB, 0xFFFFFFFF);
  // If this handle were mistaken for kAnyHandle, both subscriptions of B would go and the result
  // would be true. The one with handle 1 has to stay.
  EXPECT_FALSE(view.RemoveClient(kConsoleB, 0xFFFFFFFFll));
  EXPECT_EQ(CBaseView::HandleOf(*view.GetClients().ElementAt(0)), 1u);
  EXPECT_TRUE(view.RemoveClient(kConsoleB, 1));
  EXPECT_TRUE(view.RemoveClient(kConsoleB, 1));  // empty stays empty
}

TEST(BaseViewTest, OpenSetsNameParametersAndUppercaseAndDescribesItsSubject) {
  CViewTestModule module;
  CTestData data;
  // The upper bits of an id tell its kind, and the parameters carry the id as decimal text:
  // 1073741829 is 0x40000005, this run. 1073741830 is the next run id, which has no entry, so the
  // kind is still named but no name follows it.
  data.Add(data.m_runs, 0x40000005, "Heat 1");
  data.Add(data.m_events, 0x80000002, "Spring Cup");
  data.Add(data.m_merges, 0x20000001, "Omnium");
  struct {
    const char* uniqueId;
    const char* uppercase;
    bool bUppercase;
    const char* text;
  } cases[] = {
      {"1073741829", "1", true, "lgView_Results\t1\tRun: Heat 1"},
      {"1073741830", "(NULL)", false, "lgView_Results\t1\tRun: "},
      {"2147483650", nullptr, false, "lgView_Results\t1\tEvent: Spring Cup"},
      {"536870913", "", true, "lgView_Results\t1\tMerge: Omnium"},
      {nullptr, nullptr, false, "lgView_Results\t1\tN/A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CParameters params;
    if (c.uniqueId) params.Set("UniqueID", std::string(c.uniqueId));
    if (c.uppercase) params.Set("NamesInUppercase", std::string(c.uppercase));
    CBareView view(&module, &data);
    // A view has this name until Open gives it the real one.
    EXPECT_EQ(view.GetName(), "Uninitialized");
    view.Open(params, "lgView_Results");
    view.AddClient(kConsoleA, 1);
    EXPECT_EQ(view.m_bNamesInUppercase, c.bUppercase);
    EXPECT_TRUE(view.GetParameters() == params);
    EXPECT_EQ(view.Describe(), c.text);
  }
}

TEST(BaseViewTest, ProcessAndComputerZeroNameTheOwnOnes) {
  CViewTestModule module;
  // Stands for the module's own place: process 4545 on computer 0x0A0A.
  CModuleContainer record(5, 4545, 0x0A0A, nullptr, nullptr);
  module.m_pContainer = &record;
  {
    CBareView view(&module, nullptr);
    view.AddClient(CModuleAddress(0x30, 0, 0), 1);
    view.AddClient(CModuleAddress(0x30, 4545, 0x0A0A), 2);
    view.AddClient(CModuleAddress(0x30, 4545, 0x0B0B), 3);  // a process of that id elsewhere
    // The subscription came in with zeros and is removed by the written-out address; the next call
    // does it the other way round. Both spellings must mean the same console.
    EXPECT_FALSE(view.RemoveClient(CModuleAddress(0x30, 4545, 0x0A0A), 1));
    EXPECT_FALSE(view.RemoveClient(CModuleAddress(0x30, 0, 0), CBaseView::kAnyHandle));
    ASSERT_EQ(view.GetClientCount(), 1);
    // Left over because its computer differs, although the process id is the same.
    EXPECT_EQ(CBaseView::HandleOf(*view.GetClients().ElementAt(0)), 3u);
  }
  // The record is destroyed before the module, being declared after it, so the module must not
  // keep pointing at it.
  module.m_pContainer = nullptr;
}

}  // namespace
