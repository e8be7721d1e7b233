// The competitor views over a real data client: filters, the competitor block, translations
// and categories, and the combined list of a run and its event.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "views/CompetitorViews.h"
#include "views/LiveViewTestSupport.h"

namespace liveview {
namespace {

// The event bit is the sign bit of an int32_t, so this id is negative as stored and has to go
// through uint32_t before it is printed or widened.
constexpr int32_t kCup = static_cast<int32_t>(0x80000001);
// The event bit with nothing below it. The view gives this id the short block, unlike kCup.
constexpr int32_t kShortEvent = static_cast<int32_t>(0x80000000);
constexpr int32_t kHeat = 0x40000001;

struct SRider {
  SRider(int32_t id, int32_t category, std::string registration, std::vector<uint32_t> numbers = {},
         std::string lastName = "Rider")
      : nId(id), nCategory(category), strRegistration(std::move(registration)), transponders(std::move(numbers)),
        strLastName(std::move(lastName)) {}
  int32_t nId;
  int32_t nCategory;
  std::string strRegistration;
  std::vector<uint32_t> transponders;
  std::string strLastName;
};

void WriteRider(CZBBuffer& b, const SRider& r) {
  CBaseCompetitor c;
  c.SetId(r.nId);
  c.SetCategory(r.nCategory);
  c.SetNumber(std::to_string(r.nId));
  c.SetLastName(r.strLastName);
  c.SetRegistration(r.strRegistration);
  for (size_t i = 0; i < r.transponders.size(); ++i) c.SetTransponder(static_cast<int>(i), r.transponders[i]);
  c.Serialize(b, false);
}
// The count goes first, then the records. Subscribe replies and the added and modified messages
// share this layout.
void WriteRiders(CZBBuffer& b, const std::vector<SRider>& riders) {
  b.WriteUInt(static_cast<uint32_t>(riders.size()));
  for (const SRider& r : riders) WriteRider(b, r);
}
void WriteClasses(CZBBuffer& b, const std::vector<std::pair<int32_t, std::string>>& classes) {
  b.WriteUInt(static_cast<uint32_t>(classes.size()));
  for (const auto& [nId, strName] : classes) {
    CBaseCategory category;
    category.SetId(nId);
    category.SetName(strName);
    category.Serialize(b, false);
  }
}

SSnapshot Fixture() {
  SSnapshot s;
  s.events = {Event(kShortEvent, "Template"), Event(kCup, "Cup")};
  s.runs = {RunRecord(kHeat, "Heat", CBaseRun::kFlagAlways)};
  // Ties the heat to the cup, which is how the combined view opened on the heat comes to show the
  // cup's riders as well.
  s.runs[0]->SetEventId(kCup);
  return s;
}

// Two riders in each category, so a category filter splits them evenly. Transponder 103 is carried
// by both 12 and 13, so one translation has to reach two rows and leave the other two alone.
const std::vector<SRider> kRunRiders = {{11, 12, "R11", {101}}, {12, 12, "R12", {102, 103}}, {13, 13, "R13", {103}},
                                        {14, 13, "R14", {}}};

// The order of the parts is the order the client reads them in. A run's reply has a count of zero
// between the riders and the categories, which an event's reply does not have.
void ReplyForRun(SLive& live, const std::vector<SRider>& riders) {
  live.DeliverTo(MSG_RUN_SUBSCRIBE, kHeat, [&](CMessage& m) {
    WriteRiders(m, riders);
    m.WriteUInt(0);
    WriteClasses(m, {{12, "Elite"}, {13, "Juniors"}});
  });
}
void ReplyForEvent(SLive& live, int32_t nEvent, const std::vector<SRider>& riders) {
  live.DeliverTo(MSG_EVENT_SUBSCRIBE, nEvent, [&](CMessage& m) {
    WriteRiders(m, riders);
    WriteClasses(m, {{12, "Elite"}, {13, "Juniors"}});
  });
}

// The parameters are taken by value because the owner's id is added to them. It is written
// unsigned: kCup becomes \"2147483649\" and not a negative number.
std::unique_ptr<SOpenView> OpenCompetitors(SLive& live, uint32_t nOwner,
                                           std::vector<std::pair<std::string, std::string>> params = {}) {
  params.emplace_back("UniqueID", std::to_string(nOwner));
  return live.Open<CCompetitorView>("lgView_Competitors", Params(params));
}

// Column indexes of the full block without user fields.
constexpr size_t kLastNameCell = 2, kCategoryCell = 4, kTranspondersCell = 16;

TEST(CompetitorView, FilterIdsAreReadPieceByPiece) {
  SLive live(Fixture());
  struct {
    const char* pszFilter;
    std::vector<int32_t> ids;
  } cases[] = {{"12,,14", {12, 0, 14}}, {"", {}}, {"7", {7}}, {"x,3", {0, 3}}, {"99999999999,5", {0, 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszFilter);
    std::unique_ptr<SOpenView> v = OpenCompetitors(live, kHeat, {{"FilterCompetitors", c.pszFilter}});
    // No reply has been delivered at this point: the filter is read from the parameters when the
    // view opens, before any rider is known.
    EXPECT_EQ(static_cast<CCompetitorView&>(*v->pView).GetFilterIds(), c.ids);
  }
}

// One case runs in this order: open, reply, compare keysAtOpen, apply change, compare the message
// ids in sent and then keys, and last run check. Without a change, sent is empty and keys repeats
// keysAtOpen.
struct SCase {
  const char* pszWhat;
  int32_t nOwner;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<uint32_t> keysAtOpen;
  std::function<void(SLive&)> change;
  std::vector<uint16_t> sent;
  std::vector<uint32_t> keys;
  std::function<void(const SOpenView&)> check;
};

TEST(CompetitorView, WhatAConsoleHolds) {
  // The riders are captured by value, since the returned function runs long after this call has
  // ended.
  auto modify = [](std::vector<SRider> riders) {
    return [riders](SLive& l) { l.DeliverTo(MSG_COMPETITOR_MODIFIED, kHeat, [&](CMessage& m) { WriteRiders(m, riders); }); };
  };
  // Three cases deliver the same MSG_COMPETITOR_MODIFIED. What the console gets depends on whether
  // the rider passed the filter before and passes it now: 11 moving from 12 to 13 is an added row,
  // 13 moving from 13 to 12 a removed one, and a rider who passes both times a modified one.
  const std::vector<SCase> cases = {
      {"the ids 12, 0 and 14 of \"12,,14\" let competitor 12 and 14 through", kHeat, {{"FilterCompetitors", "12,,14"}},
       {12, 14}, nullptr, {}, {12, 14}, nullptr},
      {"a category filter lets its category through", kHeat, {{"CategoryFilter", "13"}}, {13, 14}, nullptr, {},
       {13, 14}, nullptr},
      {"moving into the category adds the row", kHeat, {{"CategoryFilter", "13"}}, {13, 14},
       modify({{11, 13, "R11", {101}}}), {MSG_VIEW_ROWS_ADDED}, {11, 13, 14}, nullptr},
      {"moving out of it removes the row", kHeat, {{"CategoryFilter", "13"}}, {13, 14}, modify({{13, 12, "R13", {103}}}),
       {MSG_VIEW_ROWS_REMOVED}, {14},
       [](const SOpenView& v) { EXPECT_EQ(v.pView->GetRows().GetCount(), 1); }},
      {"a change inside the filter modifies the row", kHeat, {}, {11, 12, 13, 14},
       modify({{12, 12, "R12", {102, 103}, "Changed"}}), {MSG_VIEW_ROWS_MODIFIED}, {11, 12, 13, 14},
       [](const SOpenView& v) { EXPECT_EQ(v.Row(12)->cells[kLastNameCell].strText, "Changed"); }},
      {"a new translation refills exactly the rows carrying its number", kHeat, {}, {11, 12, 13, 14},
       [](SLive& l) { l.Deliver(MSG_TX_TRANSLATION_ADDED, [](CMessage& m) { m.WriteInt(103).WriteString("T3"); }); },
       {MSG_VIEW_ROWS_MODIFIED}, {11, 12, 13, 14},
       [](const SOpenView& v) {
         // Looks at the last message alone, because the console's full set of rows would not show
         // which ones were sent again.
         std::set<uint32_t> sent;
         for (const SRow& r : v.reader.Messages().back().rows) sent.insert(r.nKey);
         EXPECT_EQ(sent, (std::set<uint32_t>{12, 13}));
         EXPECT_EQ(v.Row(12)->cells[kTranspondersCell].strText, "102, T3");
         EXPECT_EQ(v.Row(13)->cells[kTranspondersCell].strText, "T3");
       }},
      {"a change of the categories refills every row", kHeat, {}, {11, 12, 13, 14},
       [](SLive& l) {
         l.DeliverTo(MSG_CATEGORY_MODIFIED, kHeat, [](CMessage& m) {
           CBaseCategory category;
           category.SetId(12);
           category.SetName("Pro");
           category.Serialize(m, false);
         });
       },
       {MSG_VIEW_ROWS_MODIFIED}, {11, 12, 13, 14},
       [](const SOpenView& v) {
         // The message names just category 12, yet riders 13 and 14 of the other category are sent
         // again too.
         EXPECT_EQ(v.reader.Messages().back().rows.size(), 4u);
         EXPECT_EQ(v.Row(11)->cells[kCategoryCell].strText, "Pro");
       }},
      {"a removed competitor's row is removed", kHeat, {}, {11, 12, 13, 14},
       [](SLive& l) { l.DeliverTo(MSG_COMPETITOR_REMOVED, kHeat, [](CMessage& m) { m.WriteUInt(1).WriteInt(11); }); },
       {MSG_VIEW_ROWS_REMOVED}, {12, 13, 14}, nullptr},
      {"the event 0x80000000 itself shows the short block", kShortEvent, {}, {11, 12, 13, 14}, nullptr, {},
       {11, 12, 13, 14},
       [](const SOpenView& v) {
         EXPECT_EQ(v.reader.Definition().columns.size(), 8u);
         // Columns and cells choose the block separately, so both are counted.
         EXPECT_EQ(v.Row(11)->cells.size(), 8u);
       }},
      {"another event shows the full block", kCup, {}, {11, 12, 13, 14}, nullptr, {}, {11, 12, 13, 14},
       [](const SOpenView& v) { EXPECT_EQ(v.reader.Definition().columns.size(), 17u); }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    SLive live(Fixture());
    // The view opens before the owner has any riders. They arrive with the reply, and the rows
    // follow from it.
    std::unique_ptr<SOpenView> v = OpenCompetitors(live, static_cast<uint32_t>(c.nOwner), c.params);
    if (c.nOwner == kHeat)
      ReplyForRun(live, kRunRiders);
    else
      ReplyForEvent(live, c.nOwner, kRunRiders);
    // Takes in the first rows, so that the next Pump returns nothing but the messages caused by
    // the change.
    v->Pump();
    EXPECT_EQ(v->ConsoleKeys(), c.keysAtOpen);
    // A second console opening now gets the same rows from the view's own store.
    std::unique_ptr<SOpenView> later = OpenCompetitors(live, static_cast<uint32_t>(c.nOwner), c.params);
    // The second console is compared without another reply or Pump, so its rows cannot have come
    // from a new answer.
    EXPECT_EQ(later->ConsoleKeys(), c.keysAtOpen);
    if (c.change) c.change(live);
    EXPECT_EQ(v->Pump(), c.sent);
    EXPECT_EQ(v->ConsoleKeys(), c.keys);
    if (c.check) c.check(*v);
  }
}

// Zero, a run, an event and a merge that the fixture does not hold, and at the end no id at all.
// Each leaves the definition without columns, and opening must not fail.
TEST(CompetitorView, IdsThatNameNothingGiveAnEmptyView) {
  SLive live(Fixture());
  for (uint32_t nId : {0u, 0x40000009u, 0x80000009u, 0x20000001u}) {
    SCOPED_TRACE(nId);
    std::unique_ptr<SOpenView> v = OpenCompetitors(live, nId);
    EXPECT_TRUE(v->reader.Definition().columns.empty());
    EXPECT_TRUE(v->ConsoleKeys().empty());
  }
  std::unique_ptr<SOpenView> v = live.Open<CCompetitorView>("lgView_Competitors", CParameters());
  EXPECT_TRUE(v->reader.Definition().columns.empty());
}

// A view follows the categories without telling the owner; it leaves them first, so that its
// departure from the competitors is the last one the owner sees and it releases them.
TEST(CompetitorView, ClosingTheViewReleasesWhatTheOwnerFollowedForIt) {
  SLive live(Fixture());
  for (int32_t nOwner : {kHeat, kCup}) {
    SCOPED_TRACE(nOwner);
    std::unique_ptr<SOpenView> v = OpenCompetitors(live, static_cast<uint32_t>(nOwner));
    // Forgets the messages sent while opening, so that the count below covers the closing alone.
    live.client.Reset();
    v.reset();
    // Exactly one message: none would leave the owner followed with nobody watching, and a second
    // would release it twice.
    ASSERT_EQ(live.client.module.m_sent.size(), 1u);
    EXPECT_EQ(live.client.module.m_sent[0]->m_nId, nOwner == kHeat ? MSG_RUN_RELEASE : MSG_EVENT_RELEASE);
  }
}

// --- the combined list ------------------------------------------------------------------------

constexpr size_t kOwnerCell = 17, kIdCell = 18;

// Registration -> "owner/competitor id" as the console shows it, keys apart.
std::map<std::string, std::string> Combined(const SOpenView& v) {
  // Riders without a registration are listed as \"#\" and their id, otherwise they would all fall
  // on one empty map key. Rows that share a registration would still collapse here, so the number
  // of rows is checked separately.
  std::map<std::string, std::string> out;
  for (const auto& [nKey, row] : v.reader.Rows()) {
    const std::string strRegistration = row.cells.at(14).strText;
    out[strRegistration.empty() ? "#" + std::to_string(row.cells.at(kIdCell).nValue) : strRegistration] =
        row.cells.at(kOwnerCell).strText + "/" + std::to_string(row.cells.at(kIdCell).nValue);
  }
  return out;
}

TEST(CombinedCompetitorView, ARunAndItsEventTogether) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> v =
      live.Open<CCombinedCompetitorView>("lgView_CombinedCompetitors", Params({{"UniqueID", std::to_string(kHeat)}}));
  // The full block of 17, then the owner and the competitor's id, in the cells 17 and 18.
  ASSERT_EQ(v->reader.Definition().columns.size(), 19u);
  // Six riders give five rows. Event rider 1 and run rider 21 share a registration and 21 takes
  // the row, while riders 3, 4 and 22 have none and are not matched with each other.
  ReplyForEvent(live, kCup, {{1, 12, "SHARED"}, {2, 12, "EVENTONLY"}, {3, 12, ""}, {4, 12, ""}});
  ReplyForRun(live, {{21, 12, "SHARED"}, {22, 12, ""}});
  v->Pump();
  // A registration in both shows the run's competitor; each competitor without one has a row.
  const std::map<std::string, std::string> expected = {
      {"SHARED", "Heat/21"}, {"EVENTONLY", "Cup/2"}, {"#3", "Cup/3"}, {"#4", "Cup/4"}, {"#22", "Heat/22"}};
  EXPECT_EQ(Combined(*v), expected);
  EXPECT_EQ(v->ConsoleKeys().size(), 5u);
  // The owner cell holds the id widened without its sign, so the cup reads as 2147483649.
  for (const auto& [nKey, row] : v->reader.Rows())
    EXPECT_EQ(row.cells.at(kOwnerCell).nValue,
              row.cells.at(kOwnerCell).strText == "Heat" ? kHeat : static_cast<int64_t>(static_cast<uint32_t>(kCup)));

  // A changed registration leaves as the old one and comes as the new one.
  live.DeliverTo(MSG_COMPETITOR_MODIFIED, kCup, [](CMessage& m) { WriteRiders(m, {{2, 12, "RENAMED"}}); });
  // Rider 2 keeps its id, but rows are matched by registration, so the old row leaves before a new
  // one comes, instead of one row changing its text.
  EXPECT_EQ(v->Pump(), (std::vector<uint16_t>{MSG_VIEW_ROWS_REMOVED, MSG_VIEW_ROWS_ADDED, MSG_VIEW_ROWS_MODIFIED}));
  EXPECT_EQ(Combined(*v).count("EVENTONLY"), 0u);
  EXPECT_EQ(Combined(*v).at("RENAMED"), "Cup/2");
}

// Keys come from a counter: after removals and additions no two rows share one, and a new row
// never takes the key of a row still shown.
TEST(CombinedCompetitorView, KeysStayDistinctAfterRemovalsAndAdditions) {
  SLive live(Fixture());
  std::unique_ptr<SOpenView> v =
      live.Open<CCombinedCompetitorView>("lgView_CombinedCompetitors", Params({{"UniqueID", std::to_string(kHeat)}}));
  // The run's reply below is empty, so the three rows come from the event alone.
  ReplyForEvent(live, kCup, {{1, 12, "A"}, {2, 12, "B"}, {3, 12, "C"}});
  ReplyForRun(live, {});
  v->Pump();
  const std::vector<uint32_t> first = v->ConsoleKeys();
  std::set<uint32_t> seen(first.begin(), first.end());
  for (int32_t nRound = 0; nRound < 5; ++nRound) {
    SCOPED_TRACE(nRound);
    // The rounds take the riders 1, 2, 3, 1, 2. Each is removed and comes back under the same id
    // with a new registration, \"N0\" to \"N4\", so the total stays at three.
    live.DeliverTo(MSG_COMPETITOR_REMOVED, kCup, [&](CMessage& m) { m.WriteUInt(1).WriteInt(1 + nRound % 3); });
    live.DeliverTo(MSG_COMPETITOR_ADDED, kCup, [&](CMessage& m) {
      WriteRiders(m, {{1 + nRound % 3, 12, "N" + std::to_string(nRound)}});
    });
    v->Pump();
    const std::vector<uint32_t> keys = v->ConsoleKeys();
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(v->Keys().size(), 3u);
    std::set<uint32_t> now(keys.begin(), keys.end());
    EXPECT_EQ(now.size(), 3u);
    // The one new row has a key never used before.
    size_t nNew = 0;
    // The insert reports true just for a key not seen in any earlier round. Because seen is never
    // emptied, reusing the key of a row removed long ago would also bring nNew to 0.
    for (uint32_t nKey : keys) nNew += seen.insert(nKey).second;
    EXPECT_EQ(nNew, 1u);
  }
}

}  // namespace
}  // namespace liveview
