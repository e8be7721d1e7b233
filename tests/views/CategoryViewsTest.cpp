// The category views over a real data client: the categories of a run, event or merge with
// their counts, and the picture of category names over an event tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/BaseCompetitorContainer.h"
#include "model/BaseMergeRow.h"
#include "views/CategoryViews.h"
#include "views/LiveViewTestSupport.h"

namespace liveview {
namespace {

// The kind of an owner is in the top bits of its id: 0x4 for a run, 0x2 for a merge, 0x8 for an
// event.
constexpr int32_t kHeat = 0x40000001;
constexpr int32_t kOmnium = 0x20000001;
// Event ids have the sign bit set and are negative as int32_t, hence the casts here and the casts
// back to uint32_t where an id becomes text.
constexpr int32_t kTop = static_cast<int32_t>(0x80000001);
constexpr int32_t kStage = static_cast<int32_t>(0x80000002);
constexpr int32_t kDay = static_cast<int32_t>(0x80000003);
constexpr int32_t kElsewhere = static_cast<int32_t>(0x80000004);
constexpr int32_t kLoopA = static_cast<int32_t>(0x80000005);
constexpr int32_t kLoopB = static_cast<int32_t>(0x80000006);

// Holds the values the tests vary. A hidden rider is one with flag bit 1 set, and such riders are
// left out of the counts.
struct SRider {
  int32_t nId;
  int32_t nCategory;
  std::string strRegistration;
  bool bHidden = false;
};
struct SClass {
  int32_t nId;
  std::string strName;
  uint8_t nImage = 1;
};

// Goes through a real competitor and its own Serialize, so the tests do not repeat the record's
// layout. The number is just the id as text.
void WriteRider(CZBBuffer& b, const SRider& r) {
  CBaseCompetitor c;
  c.SetId(r.nId);
  c.SetCategory(r.nCategory);
  c.SetNumber(std::to_string(r.nId));
  c.SetRegistration(r.strRegistration);
  c.SetFlags(r.bHidden ? 1 : 0);
  c.Serialize(b, false);
}
void WriteClass(CZBBuffer& b, const SClass& k) {
  CBaseCategory category;
  category.SetId(k.nId);
  category.SetName(k.strName);
  // Made from the name so that a test can tell the description column from the name column.
  category.SetDescription(k.strName + " riders");
  category.SetParentId(-1);
  category.SetImage(k.nImage);
  category.Serialize(b, false);
}
// A list on the wire is its count and then the records; the writer for one record is passed in.
template <class T, class F>
void WriteList(CZBBuffer& b, const std::vector<T>& items, F write) {
  b.WriteUInt(static_cast<uint32_t>(items.size()));
  for (const T& item : items) write(b, item);
}

// Cup contains Stage and Stage contains Day, while Other stands alone. The two loop events name
// each other as parent, so a walk through the tree must be able to stop on its own.
SSnapshot Fixture() {
  SSnapshot s;
  s.runs = {RunRecord(kHeat, "Heat", CBaseRun::kFlagAlways)};
  s.merges = {Merge(kOmnium, "Omnium")};
  s.events = {Event(kTop, "Cup"), Event(kStage, "Stage", kTop), Event(kDay, "Day", kStage), Event(kElsewhere, "Other"),
              Event(kLoopA, "Loop A", kLoopB), Event(kLoopB, "Loop B", kLoopA)};
  return s;
}

void ReplyForRun(SLive& live, const std::vector<SRider>& riders, const std::vector<SClass>& classes) {
  live.DeliverTo(MSG_RUN_SUBSCRIBE, kHeat, [&](CMessage& m) {
    WriteList(m, riders, WriteRider);
    // A run's reply has a list between riders and classes. It is empty here, but its count must be
    // written or the classes would be read from the wrong place.
    m.WriteUInt(0);
    WriteList(m, classes, WriteClass);
  });
}
// An event's reply has the riders and directly after them the classes, without the middle list of
// a run.
void ReplyForEvent(SLive& live, int32_t nEvent, const std::vector<SRider>& riders, const std::vector<SClass>& classes) {
  live.DeliverTo(MSG_EVENT_SUBSCRIBE, nEvent, [&](CMessage& m) {
    WriteList(m, riders, WriteRider);
    WriteList(m, classes, WriteClass);
  });
}

std::unique_ptr<SOpenView> OpenCategories(SLive& live, uint32_t nOwner) {
  // The id travels as unsigned decimal text, which is why event ids are cast before they get here.
  return live.Open<CCategoryView>("lgcycleView_Category", Params({{"UniqueID", std::to_string(nOwner)}}));
}

// Column 5 holds the count. -99 cannot be a count, so a missing row fails the comparison instead
// of following a null pointer.
int64_t CountOf(const SOpenView& v, uint32_t nKey) { return v.Row(nKey) ? v.Row(nKey)->cells.at(5).nValue : -99; }

TEST(CategoryView, ImagesAndCountsOfARunsCategories) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> v = OpenCategories(live, kHeat);
  // Rider 4 is hidden and rider 5 has a category that is not in the list, so neither is counted.
  // That leaves 2 for category 12 and 1 for 13.
  ReplyForRun(live, {{1, 12, "A"}, {2, 12, "B"}, {3, 13, "C"}, {4, 13, "D", true}, {5, 99, "E"}},
              {{12, "Elite", 0}, {13, "Juniors", 1}, {14, "Women", 255}, {0x10000000, "Open", 3}});
  // The loaded set comes counted, as the complete set.
  EXPECT_EQ(v->Pump(), std::vector<uint16_t>{MSG_VIEW_ROWS});
  EXPECT_EQ(v->ConsoleKeys(), (std::vector<uint32_t>{12, 13, 14, 0x10000000}));
  // The image goes out one lower, within a byte: 0 becomes 255, 1 becomes 0 and 255 becomes 254.
  // Category 0x10000000 shows -1 although its record says 3.
  struct {
    uint32_t nKey;
    int64_t nImage, nCount;
  } rows[] = {{12, 255, 2}, {13, 0, 1}, {14, 254, 0}, {0x10000000, -1, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.nKey);
    EXPECT_EQ(v->Row(r.nKey)->cells.at(4).nValue, r.nImage);
    EXPECT_EQ(CountOf(*v, r.nKey), r.nCount);
    EXPECT_EQ(v->Row(r.nKey)->cells.at(1).strText, "-");
  }
  EXPECT_EQ(v->Row(13)->cells.at(3).strText, "Juniors riders");
}

TEST(CategoryView, ChangesOfCategoriesAndCompetitors) {
  // One message to the run and what must come of it: the kinds of message sent to the console, and
  // the rows it holds afterwards.
  struct SStep {
    uint16_t nMessage;
    std::function<void(CMessage&)> write;
    std::vector<uint16_t> sent;
    std::vector<std::pair<uint32_t, int64_t>> counts;  // the console's rows afterwards
  };
  // The steps build on each other, so their order matters. Hiding rider 1 takes category 12 from 2
  // to 1; rider 6 raises the new category 14 from 0 to 1; removing rider 2 then brings 12 down to
  // 0, since rider 1 is still hidden.
  const std::vector<SStep> steps = {
      {MSG_COMPETITOR_MODIFIED, [](CMessage& m) { WriteList(m, std::vector<SRider>{{1, 12, "A", true}}, WriteRider); },
       {MSG_VIEW_ROWS_MODIFIED}, {{12, 1}, {13, 1}}},
      {MSG_CATEGORY_ADDED, [](CMessage& m) { WriteClass(m, {14, "Women"}); }, {MSG_VIEW_ROWS_ADDED},
       {{12, 1}, {13, 1}, {14, 0}}},
      {MSG_COMPETITOR_ADDED, [](CMessage& m) { WriteList(m, std::vector<SRider>{{6, 14, "F"}}, WriteRider); },
       {MSG_VIEW_ROWS_MODIFIED}, {{12, 1}, {13, 1}, {14, 1}}},
      {MSG_CATEGORY_REMOVED, [](CMessage& m) { m.WriteInt(13); }, {MSG_VIEW_ROWS_REMOVED}, {{12, 1}, {14, 1}}},
      {MSG_COMPETITOR_REMOVED, [](CMessage& m) { m.WriteUInt(1).WriteInt(2); }, {MSG_VIEW_ROWS_MODIFIED},
       {{12, 0}, {14, 1}}},
  };
  SLive live(Fixture());
  std::unique_ptr<SOpenView> v = OpenCategories(live, kHeat);
  ReplyForRun(live, {{1, 12, "A"}, {2, 12, "B"}, {3, 13, "C"}}, {{12, "Elite"}, {13, "Juniors"}});
  v->Pump();
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    live.DeliverTo(steps[i].nMessage, kHeat, steps[i].write);
    EXPECT_EQ(v->Pump(), steps[i].sent);
    std::vector<std::pair<uint32_t, int64_t>> counts;
    for (uint32_t nKey : v->ConsoleKeys()) counts.emplace_back(nKey, CountOf(*v, nKey));
    EXPECT_EQ(counts, steps[i].counts);
    // Every row goes out at each recount.
    if (steps[i].nMessage != MSG_CATEGORY_ADDED && steps[i].nMessage != MSG_CATEGORY_REMOVED) {
      // A recount sends the unchanged rows as well, so the last message has as many rows as the
      // console.
      EXPECT_EQ(v->reader.Messages().back().rows.size(), v->ConsoleKeys().size());
    }
  }
}

// A kind-0 pass, a removal and a recount in a row: the removed row is sent once and deleted,
// and nothing touches it afterwards (ASan).
TEST(CategoryView, AWholeSetThenARemovalThenARecountTouchNothingFreed) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> first = OpenCategories(live, kHeat);
  ReplyForRun(live, {{1, 12, "A"}, {2, 13, "B"}}, {{12, "Elite"}, {13, "Juniors"}});
  // A second view of the same run hears the whole set at once.
  std::unique_ptr<SOpenView> v = OpenCategories(live, kHeat);
  // The run is already loaded for the first view, so the rows are there without another reply.
  EXPECT_EQ(v->ConsoleKeys(), (std::vector<uint32_t>{12, 13}));
  // Both messages arrive before the console is pumped, so the recount runs when the row for 12 is
  // already gone.
  live.DeliverTo(MSG_CATEGORY_REMOVED, kHeat, [](CMessage& m) { m.WriteInt(12); });
  live.DeliverTo(MSG_COMPETITOR_MODIFIED, kHeat,
                 [](CMessage& m) { WriteList(m, std::vector<SRider>{{2, 13, "B", true}}, WriteRider); });
  // The removal must go out ahead of the recount, and the recount must not bring row 12 back.
  EXPECT_EQ(v->Pump(), (std::vector<uint16_t>{MSG_VIEW_ROWS_REMOVED, MSG_VIEW_ROWS_MODIFIED}));
  EXPECT_EQ(v->ConsoleKeys(), std::vector<uint32_t>{13});
  // The one rider of category 13 has just been hidden, so the row stays with a count of 0.
  EXPECT_EQ(CountOf(*v, 13), 0);
  EXPECT_EQ(v->pView->GetRows().GetCount(), 1);
  // The views gone, the run releases what it followed for them.
  live.client.Reset();
  // The second view still follows the run, so closing the first must send nothing. The release
  // goes out when the last one closes.
  first.reset();
  EXPECT_TRUE(live.client.module.m_sent.empty());
  v.reset();
  ASSERT_EQ(live.client.module.m_sent.size(), 1u);
  EXPECT_EQ(live.client.module.m_sent[0]->m_nId, MSG_RUN_RELEASE);
}

TEST(CategoryView, AnEventsAndAMergesCategories) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> ev = OpenCategories(live, static_cast<uint32_t>(kTop));
  // Rider 2 is hidden, so the event's category counts 1.
  ReplyForEvent(live, kTop, {{1, 12, "A"}, {2, 12, "B", true}}, {{12, "Elite"}});
  ev->Pump();
  EXPECT_EQ(CountOf(*ev, 12), 1);

  std::unique_ptr<SOpenView> merge = OpenCategories(live, kOmnium);
  live.DeliverTo(MSG_MERGE_SUBSCRIBE, kOmnium, [](CMessage& m) {
    // A merge sends rows in place of riders. Rows 1 and 2 are in category 12 and row 3 in 13, then
    // comes an empty list and then the classes.
    m.WriteUInt(3);
    for (int32_t nRow : {1, 2, 3}) {
      CBaseMergeRow row;
      row.SetRowId(nRow);
      row.SetCategory(nRow == 3 ? 13 : 12);
      row.Serialize(m, false);
    }
    m.WriteUInt(0);
    WriteList(m, std::vector<SClass>{{12, "Elite"}, {13, "Juniors"}}, WriteClass);
  });
  // The merge tells its loaded rows: the rows are counted then.
  live.DeliverTo(MSG_MERGE_ROWS_MODIFIED, kOmnium, [](CMessage& m) {
    // Row 1 comes again with the category it already had, so the message sets off the count
    // without changing its outcome of 2 and 1.
    m.WriteUInt(1);
    CBaseMergeRow row;
    row.SetRowId(1);
    row.SetCategory(12);
    row.Serialize(m, false);
  });
  merge->Pump();
  EXPECT_EQ(CountOf(*merge, 12), 2);
  EXPECT_EQ(CountOf(*merge, 13), 1);
  // No id, an unknown run, an unknown event and an id of none of the three kinds: the view opens
  // but describes no columns.
  for (uint32_t nId : {0u, 0x40000009u, 0x80000009u, 0x10000001u}) {
    SCOPED_TRACE(nId);
    std::unique_ptr<SOpenView> none = OpenCategories(live, nId);
    EXPECT_TRUE(none->reader.Definition().columns.empty());
  }
}

// --- the event tree's names -------------------------------------------------------------------

// Follows an event's competitors as another view would, so that its containers are there.
struct SFollow : CCompetitorsObserver {
  explicit SFollow(CBaseEvent* pEvent) { Attach(pEvent); }
};

// Expects keys running from 0 without a gap. If one is missing, a single marked pair with that key
// comes back, so the comparison fails and shows where.
std::vector<std::pair<std::string, int64_t>> NameRows(const SOpenView& v) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (uint32_t nKey = 0; nKey < v.ConsoleKeys().size(); ++nKey) {
    const SRow* p = v.Row(nKey);
    if (!p) return {{"missing key", nKey}};
    out.emplace_back(p->cells.at(0).strText, p->cells.at(1).nValue);
  }
  return out;
}

TEST(EventCategoryView, ThePictureOfAnEventTree) {
  SLive live(Fixture());
  std::vector<std::unique_ptr<SFollow>> follows;
  // The followers live to the end of the test and subscribe the events before the category view
  // opens, so the view finds their data loaded.
  for (int32_t nEvent : {kTop, kStage, kDay, kElsewhere, kLoopA})
    follows.push_back(std::make_unique<SFollow>(live.client.data.FindEvent(nEvent)));
  ReplyForEvent(live, kTop, {{1, 12, "R1"}, {2, 12, ""}, {3, 12, "R3", true}, {4, 13, "R4"}},
                {{12, "elite"}, {13, "Juniors"}});
  // The same registration again in the stage: counted once, in the top event; a second
  // "elite" category adds to the same name.
  ReplyForEvent(live, kStage, {{1, 22, "R1"}, {2, 22, "R5"}, {3, 23, "R6"}}, {{22, "elite"}, {23, "Elite"}});
  // Rider R8 has category 99, which this event does not list, so no name can be credited with it.
  ReplyForEvent(live, kDay, {{1, 31, "R7"}, {2, 99, "R8"}}, {{31, "Masters"}});
  ReplyForEvent(live, kElsewhere, {{1, 41, "R9"}}, {{41, "Elsewhere"}});
  ReplyForEvent(live, kLoopA, {{1, 51, "R10"}}, {{51, "Looped"}});

  std::unique_ptr<SOpenView> v =
      live.Open<CEventCategoryView>("lgView_EventCategory", Params({{"UniqueID", std::to_string(uint32_t(kTop))}}));
  // Names compare with their case, and capitals sort first, so Elite and elite are separate rows.
  // The 2 for elite is R1 from the Cup and R5 from the Stage, whose own R1 is a repeat. Elite has
  // R6 and Masters has R7 from the Day, two levels down. Elsewhere is missing because its event is
  // outside this tree.
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"Elite", 1}, {"Juniors", 1}, {"Masters", 1}, {"elite", 2}};
  EXPECT_EQ(NameRows(*v), expected);
  EXPECT_EQ(v->reader.Definition().columns.size(), 2u);

  // An event that has a parent gets the columns but no rows, even though Stage has riders and a
  // child of its own.
  std::unique_ptr<SOpenView> sub =
      live.Open<CEventCategoryView>("lgView_EventCategory", Params({{"UniqueID", std::to_string(uint32_t(kStage))}}));
  EXPECT_EQ(sub->reader.Definition().columns.size(), 2u);
  EXPECT_TRUE(sub->ConsoleKeys().empty());
  // Both loop events have a parent, so this one stays empty too; what matters as well is that
  // opening it comes to an end.
  std::unique_ptr<SOpenView> loop =
      live.Open<CEventCategoryView>("lgView_EventCategory", Params({{"UniqueID", std::to_string(uint32_t(kLoopA))}}));
  EXPECT_TRUE(loop->ConsoleKeys().empty());
  // Without an id there is no event to show, so even the columns are missing.
  std::unique_ptr<SOpenView> none = live.Open<CEventCategoryView>("lgView_EventCategory", CParameters());
  EXPECT_TRUE(none->reader.Definition().columns.empty());
}

}  // namespace
}  // namespace liveview
