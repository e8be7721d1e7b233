// A console whose link's window is full: a view's changes are held for its subscription and go,
// as acknowledgements open the window, as the latest state of each row they touched. The consoles are the client
// view model (raw cells), which reads the messages as a console program does; the slow one's
// link is a real backlog, charged by every message for it until the console reads it.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "console/ConsoleTable.h"
#include "kernel/LinkBacklog.h"
#include "platform/Clock.h"
#include "views/HeldRows.h"
#include "views/ViewGenerator.h"
#include "views/ViewTestSupport.h"
#include "views/client/ZBView.h"

using namespace viewtest;

namespace {

const CModuleAddress kKeepsUp(0x30, 11, 0x0A01);
const CModuleAddress kSlow(0x30, 22, 0x0A02);
const CModuleAddress kFresh(0x30, 33, 0x0A03);
constexpr uint64_t kLinkBound = 64u << 20;
// Other traffic that fills a link's window however much the console took of late (the tests'
// links have no socket: what leaves the queue counts as taken).
constexpr uint64_t kOtherTraffic = 16u << 20;
// The pace at which the slow consoles' links are busy carrying what the consoles read: a link
// whose window is the least.
constexpr double kSlowBytesPerSecond = 50000;

// One console's copy of a view, kept by the client model.
class CConsole {
 public:
  explicit CConsole(uint32_t nHandle) : m_view("lgView_Test", nHandle, false, false, true, CParameters()) {}

  void Apply(CMessage& message) {
    message.Rewind();
    EXPECT_EQ(message.GetUInt(), m_view.GetHandle());
    ASSERT_TRUE(m_view.Apply(message.m_nId, message)) << m_view.GetLastError();
    ++m_nMessages;
    m_kinds += KindLetter(message.m_nId);
    message.Rewind();
    m_stream.push_back(std::to_string(message.m_nId) + ":" +
                       std::string(reinterpret_cast<const char*>(message.GetData()) + 4, message.GetLength() - 4));
  }
  // What a fresh open must show too.
  std::string Table() const { return console::TableText(m_view); }
  int RowCount() const { return m_view.GetRowCount(); }
  // One letter per message received: D definition, A all, + added, ~ modified, - removed.
  const std::string& Kinds() const { return m_kinds; }
  const std::vector<std::string>& Stream() const { return m_stream; }

 private:
  static char KindLetter(uint16_t nId) {
    switch (nId) {
      case MSG_VIEW_OPEN: return 'D';
      case MSG_VIEW_ROWS: return 'A';
      case MSG_VIEW_ROWS_ADDED: return '+';
      case MSG_VIEW_ROWS_MODIFIED: return '~';
      case MSG_VIEW_ROWS_REMOVED: return '-';
      default: return '?';
    }
  }
  CZBView m_view;
  int m_nMessages = 0;
  std::string m_kinds;
  std::vector<std::string> m_stream;
};

// A test view followed by a console that keeps up and, unless bWithSlow is false, by one over a
// link that the test puts behind: while it is, what the view sends to the slow console waits on
// its link (charging the backlog) until the console reads it.
class CLinkedView {
 public:
  explicit CLinkedView(bool bWithSlow = true)
      : m_pBacklog(std::make_shared<CLinkBacklog>(kLinkBound, 2 * kLinkBound)), m_view(&m_module, &m_data, FixtureItems()) {
    // What the console took is what it read: other traffic that leaves the queue was taken by
    // no one, so that a link that "drains" it is not taken for a fast one.
    m_pBacklog->SetPeerProbe([this] {
      CLinkBacklog::SPeerProgress progress;
      progress.nTaken = m_nRead;
      progress.nBusyMicros = static_cast<int64_t>(static_cast<double>(m_nRead) * 1e6 / kSlowBytesPerSecond);
      return progress;
    });
    m_view.Open(CParameters(), "lgView_Results");
    Subscribe(kKeepsUp, 1, nullptr);
    if (bWithSlow) m_pSlowClient = Subscribe(kSlow, 2, m_pBacklog);
    Deliver();
    ReadSlow();
  }

  // One step of a script: "add K", "mod K" (the row's name changes), "big K" (the row's name
  // becomes twice as long as the least window), "wide K" (a quarter of it), "rem K", "label" (a
  // label text changes, no row does), "group K" (the row moves to another label), "all" (every
  // row refilled and sent as a complete set), "allmod" (every row refilled and sent as one
  // change), "behind" (other traffic fills the slow link's window), "read" (the slow console
  // reads what waits on its link), "drain" (the other traffic goes too, and the view catches up
  // as the console reads, until nothing is held).
  void Step(const std::string& strStep) {
    std::istringstream in(strStep);
    std::string op;
    uint32_t n = 0;
    in >> op >> n;
    if (op == "add" || op == "mod" || op == "big" || op == "wide") {
      SItem item{n, "Rider " + std::to_string(n) + "." + std::to_string(++m_nEdits), static_cast<int64_t>(n) * 1000, 1};
      if (op == "big") item.strName += std::string(2 * CLinkBacklog::kWindowBytes, '=');
      if (op == "wide") item.strName += std::string(CLinkBacklog::kWindowBytes / 4, '-');
      if (CBaseViewRow* pRow = m_view.FindRow(n)) item.nLabel = static_cast<CTestRow*>(pRow)->m_item.nLabel;
      ChangeTestItem(m_view, &m_data, n, item);
    } else if (op == "rem") {
      RemoveTestItem(m_view, n);
    } else if (op == "label") {
      m_view.SetLabel(1, "Elite " + std::to_string(++m_nEdits));
      m_view.BroadcastRows(2, CObjectVector<CBaseViewRow>());
    } else if (op == "group") {
      if (auto* pRow = static_cast<CTestRow*>(m_view.FindRow(n))) {
        pRow->m_item.nLabel = 2;
        pRow->Fill(&m_data);
        m_view.SetLabel(2, "Masters");
        m_view.BroadcastRow(2, pRow);
      }
    } else if (op == "all" || op == "allmod") {
      for (CBaseViewRow* pRow : m_view.GetRows()) {
        static_cast<CTestRow*>(pRow)->m_item.strName += "*";
        pRow->Fill(&m_data);
      }
      m_view.BroadcastRows(op == "all" ? 0 : 2, m_view.GetRows());
    } else if (op == "behind") {
      if (!m_bLoaded) m_pBacklog->Add(m_nOther = kOtherTraffic);
      m_bLoaded = true;
    } else if (op == "read") {
      Deliver();
      ReadSlow();
    } else if (op == "drain") {
      ReadSlow();
      if (m_bLoaded) m_pBacklog->Release(m_nOther);
      m_bLoaded = false;
      for (int i = 0; i < 100 && (i == 0 || Held()); ++i) {
        m_view.CatchUp();
        Deliver();
        ReadSlow();
      }
    } else {
      ADD_FAILURE() << "unknown step " << strStep;
    }
    Deliver();
  }
  void Run(const std::vector<std::string>& script) {
    for (const std::string& strStep : script) Step(strStep);
  }

  // What a console that opens the view now is sent.
  std::string FreshTable() {
    CConsole fresh(9);
    CClient* pClient = m_view.AddClient(kFresh, 9);
    m_view.SendDefinition(*pClient);
    m_view.SendAll(*pClient);
    for (auto& p : m_module.Take()) fresh.Apply(*p);
    m_view.RemoveClient(kFresh, 9);
    return fresh.Table();
  }

  CConsole& KeepsUp() { return m_keepsUp; }
  CConsole& Slow() { return m_slow; }
  size_t WaitingForSlow() const { return m_slowLink.size(); }
  const CHeldRows* Held() const { return m_pSlowClient ? m_view.GetHeldRows(*m_pSlowClient) : nullptr; }
  CLinkBacklog& Backlog() { return *m_pBacklog; }
  CTestView& View() { return m_view; }
  bool IsLoaded() const { return m_bLoaded; }
  // The other traffic that "behind" put on the link.
  uint64_t Other() const { return m_nOther; }

 private:
  CClient* Subscribe(const CModuleAddress& address, uint32_t nHandle, const std::shared_ptr<CLinkBacklog>& pBacklog) {
    CClient* pClient = m_view.AddClient(address, nHandle, pBacklog);
    m_view.SendDefinition(*pClient);
    m_view.SendAll(*pClient);
    return pClient;
  }
  void Deliver() {
    for (auto& p : m_module.Take()) {
      if (p->m_To == kSlow)
        m_slowLink.push_back(std::move(p));
      else
        m_keepsUp.Apply(*p);
    }
  }
  void ReadSlow() {
    while (!m_slowLink.empty()) {
      m_nRead += m_slowLink.front()->GetLength();
      m_slow.Apply(*m_slowLink.front());
      m_slowLink.pop_front();  // its charge leaves the backlog
    }
  }

  CViewTestModule m_module;
  CTestData m_data;
  std::shared_ptr<CLinkBacklog> m_pBacklog;
  CTestView m_view;
  CClient* m_pSlowClient = nullptr;
  CConsole m_keepsUp{1};
  CConsole m_slow{2};
  std::deque<std::unique_ptr<CMessage>> m_slowLink;
  bool m_bLoaded = false;
  uint64_t m_nOther = 0;
  uint64_t m_nRead = 0;  // what the slow console read, as its acknowledgements tell
  int m_nEdits = 0;
};

// What the slow console is sent for a run of changes while its link is behind, once it
// drains, and that its table then is what a fresh open shows. The fixture view holds rows 1, 2
// and 3 under label 1 (3 under none).
struct SHeldCase {
  const char* pszName;
  std::vector<std::string> script;  // while behind
  const char* pszSent;              // after the drain, as CConsole::Kinds letters
};

TEST(SlowConsoleTest, ChangesHeldWhileTheLinkIsBehindGoOnceAsTheLatestStateOfEachRow) {
  const std::vector<SHeldCase> cases = {
      {"a row changed many times goes once", {"mod 1", "mod 1", "mod 1", "mod 2", "mod 1"}, "~"},
      {"a new row changed again goes as added", {"add 7", "mod 7", "mod 7"}, "+"},
      {"a row that came and went is not sent", {"add 7", "mod 7", "rem 7"}, "~"},
      {"a row removed goes as removed", {"mod 2", "rem 2"}, "-"},
      {"a row removed and added again goes as modified", {"rem 2", "add 2"}, "~"},
      {"every kind at once, removed first", {"rem 3", "mod 1", "add 8", "add 9", "rem 9"}, "-~+"},
      {"a label text alone goes as an empty change", {"label", "label"}, "~"},
      {"a row moved to a new group, with its label", {"group 2", "mod 2"}, "~"},
      {"a complete set and what follows go as one complete set", {"mod 1", "rem 2", "all", "add 7", "rem 3", "mod 1"}, "A"},
      {"a complete set that ends empty still empties the table", {"all", "rem 1", "rem 2", "rem 3"}, "A"},
  };
  for (const SHeldCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLinkedView linked;
    CLinkedView alone(false);
    const std::string strOpened = linked.Slow().Kinds();
    linked.Step("behind");
    linked.Run(c.script);
    alone.Run(c.script);
    EXPECT_EQ(linked.WaitingForSlow(), 0u) << "nothing is sent while the link is behind";
    linked.Step("drain");
    EXPECT_EQ(linked.Slow().Kinds(), strOpened + c.pszSent);
    const std::string strFresh = linked.FreshTable();
    EXPECT_EQ(linked.Slow().Table(), strFresh);
    EXPECT_EQ(linked.KeepsUp().Table(), strFresh);
    // The console that keeps up is sent every change as it would be without the slow one.
    EXPECT_EQ(linked.KeepsUp().Stream(), alone.KeepsUp().Stream());
    EXPECT_EQ(linked.Held(), nullptr) << "nothing is held once sent";
  }
}

// Random changes with the link falling behind and draining at random, some rows and changes
// larger than the window's room: each time it drains the slow console's table is what a fresh
// open shows, nothing goes to it while it is behind, and
// what its subscription holds never exceeds a row per key the console or the view holds.
TEST(SlowConsoleTest, RandomChangesLeaveTheSlowConsolesTableAsAFreshOpenAtEveryDrain) {
  for (uint32_t nSeed = 1; nSeed <= 12; ++nSeed) {
    SCOPED_TRACE("seed " + std::to_string(nSeed));
    std::mt19937 random(nSeed);
    CLinkedView linked;
    std::vector<std::string> script;
    for (int i = 0; i < 400 && !::testing::Test::HasFailure(); ++i) {
      const uint32_t nKey = 1 + random() % 12;
      const uint32_t nDice = random() % 100;
      std::string strStep;
      if (nDice < 35)
        strStep = (linked.View().FindRow(nKey) ? "mod " : "add ") + std::to_string(nKey);
      else if (nDice < 50)
        strStep = "rem " + std::to_string(nKey);
      else if (nDice < 54)
        strStep = "label";
      else if (nDice < 58)
        strStep = "group " + std::to_string(nKey);
      else if (nDice < 61)
        strStep = "all";
      else if (nDice < 64)
        strStep = "allmod";
      else if (nDice < 70)
        strStep = (linked.View().FindRow(nKey) ? "wide " : "add ") + std::to_string(nKey);
      else if (nDice < 80)
        strStep = "behind";
      else if (nDice < 90)
        strStep = "read";
      else
        strStep = "drain";
      script.push_back(strStep);
      const size_t nWaiting = linked.WaitingForSlow();
      const bool bBehind = linked.IsLoaded();
      linked.Step(strStep);
      if (bBehind && strStep != "drain" && strStep != "read")
        ASSERT_EQ(linked.WaitingForSlow(), nWaiting) << "sent while behind after " << ::testing::PrintToString(script);
      // Once the console has read what was sent before, it holds every row the subscription may
      // hold as removed.
      if (const CHeldRows* pHeld = linked.Held(); pHeld && linked.WaitingForSlow() == 0)
        ASSERT_LE(pHeld->GetRowCount(), static_cast<size_t>(linked.Slow().RowCount() + linked.View().GetRows().GetCount()));
      if (strStep == "drain")
        ASSERT_EQ(linked.Slow().Table(), linked.FreshTable()) << ::testing::PrintToString(script);
    }
    linked.Step("drain");
    EXPECT_EQ(linked.Slow().Table(), linked.FreshTable());
    EXPECT_EQ(linked.KeepsUp().Table(), linked.FreshTable());
  }
}

// However many changes come while the link is behind, what the subscription holds stays a row
// per key, and the link carries nothing more meanwhile; only the traffic before it fell behind
// waits on it.
TEST(SlowConsoleTest, WhatWaitsForABehindConsoleIsBoundedByItsRowsNotByTheChanges) {
  CLinkedView linked;
  linked.Step("behind");
  for (int i = 0; i < 2000; ++i) linked.Step("mod " + std::to_string(1 + i % 10));
  ASSERT_NE(linked.Held(), nullptr);
  EXPECT_EQ(linked.Held()->GetRowCount(), 10u);
  EXPECT_LT(linked.Held()->GetBytes(), 10u * 1024);
  EXPECT_EQ(linked.WaitingForSlow(), 0u);
  EXPECT_EQ(linked.Backlog().GetBytes(), linked.Other()) << "only the other traffic waits";
  linked.Step("drain");
  EXPECT_EQ(linked.Slow().Table(), linked.FreshTable());
}

// The test's own monotonic clock, moved by hand, for as long as the guard lives.
int64_t g_nMicros = 1000000;
int64_t FakeMicros() { return g_nMicros; }
struct SFakeClock {
  SFakeClock() { platform::SetMonotonicClockForTest(&FakeMicros); }
  ~SFakeClock() { platform::SetMonotonicClockForTest(nullptr); }
};

// A change goes whole to a console whose link's window has room for all of it. One larger than
// the room goes as far as the room allows (whole rows, one at least), the rest is held, every
// later change joins it, and it goes as the console takes what it was sent.
TEST(SlowConsoleTest, AChangeLargerThanTheWindowsRoomGoesAsFarAsItHasRoomAndTheRestAsItOpens) {
  CLinkedView linked;
  linked.Run({"add 4", "add 5", "read"});
  for (int n = 1; n <= 5; ++n) linked.Run({"wide " + std::to_string(n), "read"});
  EXPECT_EQ(linked.Held(), nullptr) << "each change fits the window";
  const std::string strBefore = linked.Slow().Kinds();
  linked.Step("allmod");  // five rows of a quarter window each
  EXPECT_EQ(linked.WaitingForSlow(), 1u) << "what fits goes at once";
  ASSERT_NE(linked.Held(), nullptr);
  EXPECT_EQ(linked.Held()->GetRowCount(), 2u);
  EXPECT_EQ(linked.KeepsUp().Table(), linked.FreshTable()) << "the console that keeps up has it all";
  linked.Step("mod 1");
  EXPECT_EQ(linked.WaitingForSlow(), 2u) << "a row at least while the window has any room";
  ASSERT_NE(linked.Held(), nullptr);
  EXPECT_EQ(linked.Held()->GetRowCount(), 2u) << "the change joins what is held";
  linked.View().CatchUp();
  EXPECT_EQ(linked.WaitingForSlow(), 2u) << "the window is full";
  linked.Step("read");
  linked.View().CatchUp();
  EXPECT_EQ(linked.Held(), nullptr);
  linked.Step("read");
  EXPECT_EQ(linked.Slow().Kinds(), strBefore + "~~~");
  EXPECT_EQ(linked.Slow().Table(), linked.FreshTable());
  EXPECT_LE(linked.Backlog().GetWindow(), CLinkBacklog::kWindowBytes) << "the slow link's window is the least";
}

// Held rows go as the window has room, the rows held first going first, each with its latest
// cells, and one row at least at each catch-up while the window has any room: the console's
// table is what a fresh open shows once all have gone, and no row waits for more than a round of
// the others.
TEST(SlowConsoleTest, HeldRowsGoAsTheWindowHasRoomTheRowsHeldFirstGoingFirst) {
  const SFakeClock clock;
  CLinkedView linked;
  const std::string strOpened = linked.Slow().Kinds();
  linked.Run({"behind", "big 1", "big 2", "mod 3", "big 1"});
  ASSERT_NE(linked.Held(), nullptr);
  EXPECT_EQ(linked.Held()->GetRowCount(), 3u);
  // The other traffic is taken, long enough ago that the window is its least again.
  linked.Step("read");
  linked.Backlog().Release(linked.Other());
  for (int nCatchUp = 0; linked.Held() && nCatchUp < 10; ++nCatchUp) {
    const size_t nBefore = linked.Slow().Kinds().size();
    linked.View().CatchUp();
    linked.Step("read");
    EXPECT_EQ(linked.Slow().Kinds().size(), nBefore + 1) << "a row at least while the window has room";
  }
  EXPECT_EQ(linked.Held(), nullptr);
  EXPECT_EQ(linked.Slow().Kinds(), strOpened + "~~~") << "row 1, then row 2, then row 3, one a time";
  EXPECT_EQ(linked.Slow().Table(), linked.FreshTable());
}

// What is held for a console goes at the module's tick once its link's window has room, also
// when nothing changes any more, and a change that comes before it is held with the rest; a link
// that ends drops it; a module of the server's own process has no link and is never held back.
TEST(SlowConsoleTest, HeldChangesGoWhenTheWindowHasRoomAndAreDroppedWhenTheLinkEnds) {
  {
    SCOPED_TRACE("a link that drains while nothing changes");
    CLinkedView linked;
    linked.Run({"behind", "mod 1"});
    linked.Backlog().Release(linked.Other());
    EXPECT_EQ(linked.WaitingForSlow(), 0u);
    linked.View().CatchUp();
    linked.Step("read");
    EXPECT_EQ(linked.Slow().Table(), linked.FreshTable());
  }
  {
    // What was held goes first, then the change as it is, without waiting for the tick.
    SCOPED_TRACE("a change after the window opened, before the tick");
    CLinkedView linked;
    linked.Run({"behind", "mod 1"});
    linked.Backlog().Release(linked.Other());
    linked.Run({"mod 2", "read"});
    EXPECT_EQ(linked.Held(), nullptr);
    EXPECT_EQ(linked.Slow().Table(), linked.FreshTable());
    EXPECT_EQ(linked.Slow().Kinds(), "DA~~");
  }
  {
    SCOPED_TRACE("a console that opens while the window is full");
    CLinkedView linked;
    linked.Run({"behind", "mod 1"});
    const size_t nBefore = linked.Slow().Kinds().size();
    CClient* pClient = linked.View().GetClients().ElementAt(1);
    linked.View().SendAll(*pClient);
    linked.Step("mod 2");
    EXPECT_EQ(linked.WaitingForSlow(), 0u) << "its complete set is held too";
    linked.Step("drain");
    EXPECT_EQ(linked.Slow().Kinds().substr(nBefore), "A") << "as the table stands when the window opens";
    EXPECT_EQ(linked.Slow().Table(), linked.FreshTable());
  }
  {
    SCOPED_TRACE("a console whose table is larger than the window's room");
    CLinkedView linked;
    linked.Run({"add 4", "add 5", "read"});
    for (int n = 1; n <= 5; ++n) linked.Run({"wide " + std::to_string(n), "read"});
    const size_t nBefore = linked.Slow().Kinds().size();
    linked.View().SendAll(*linked.View().GetClients().ElementAt(1));
    ASSERT_NE(linked.Held(), nullptr) << "the rest waits for room";
    linked.Step("read");
    linked.View().CatchUp();
    linked.Step("read");
    EXPECT_EQ(linked.Held(), nullptr);
    EXPECT_EQ(linked.Slow().Kinds().substr(nBefore), "A+") << "the table's top, then the rest as rows it did not hold";
    EXPECT_EQ(linked.Slow().Table(), linked.FreshTable());
  }
  {
    SCOPED_TRACE("a link that ends");
    CLinkedView linked;
    linked.Run({"behind", "mod 1", "mod 2"});
    ASSERT_NE(linked.Held(), nullptr);
    linked.Backlog().Close();
    linked.View().CatchUp();
    EXPECT_EQ(linked.Held(), nullptr);
    linked.Step("mod 3");
    EXPECT_EQ(linked.Held(), nullptr);
  }
  {
    SCOPED_TRACE("a module of the server's own process");
    CViewTestModule module;
    CTestData data;
    CTestView view(&module, &data, FixtureItems());
    view.Open(CParameters(), "lgView_Results");
    CClient* pClient = view.AddClient(kKeepsUp, 1);
    EXPECT_EQ(view.GetBacklog(*pClient), nullptr);
    for (int i = 0; i < 100; ++i) view.ChangeItem(1, SItem{1, "Rider " + std::to_string(i), 0, 1});
    EXPECT_EQ(view.GetHeldRows(*pClient), nullptr);
    EXPECT_EQ(module.Take().size(), 100u);
  }
}

// A generator whose result views are test views, and a console over a slow link that opens
// them.
struct SLinkedGenerator {
  SLinkedGenerator() : generator(&module, &data, nullptr) {
    for (const char* pszName : {"lgView_Results", "lgView_RaceResults"})
      generator.SetFactory(pszName, [](const SViewContext& context) -> CBaseView* {
        return new CTestView(context.pModule, context.pData, FixtureItems());
      });
    pBacklog->SetPeerProbe([this] {
      CLinkBacklog::SPeerProgress progress;
      progress.nTaken = nRead;
      progress.nBusyMicros = static_cast<int64_t>(static_cast<double>(nRead) * 1e6 / kSlowBytesPerSecond);
      return progress;
    });
  }
  CTestView* Open(const std::string& strName, uint32_t nHandle) {
    CMessage open(MSG_VIEW_OPEN, 5, 0, 0);
    open.SetSource(kSlow);
    open.m_Origin.pBacklog = pBacklog;
    open.WriteString(strName).WriteUInt(nHandle);
    CParameters().Serialize(open, false);
    generator.OnMessage(open);
    consoles.emplace(nHandle, std::make_unique<CConsole>(nHandle));
    Read(module.Take());
    return static_cast<CTestView*>(generator.GetViews().ElementAt(generator.GetViews().GetCount() - 1));
  }
  // The console reads the messages, which then leave its link.
  void Read(std::vector<std::unique_ptr<CMessage>> sent) {
    for (auto& p : sent) {
      p->Rewind();
      consoles.at(p->GetUInt())->Apply(*p);
      nRead += p->GetLength();
    }
  }
  // The link's window had room again: what the generator's watch posts to the module.
  void Room() {
    CMessage room(MSG_RESULT_VIEW_ROOM, 5, 0, 0);
    generator.OnMessage(room);
  }

  CViewTestModule module;
  CTestData data;
  CViewGenerator generator;
  std::shared_ptr<CLinkBacklog> pBacklog = std::make_shared<CLinkBacklog>(kLinkBound, 2 * kLinkBound);
  std::map<uint32_t, std::unique_ptr<CConsole>> consoles;
  uint64_t nRead = 0;
};

// Through the view generator: an open that came over a link gives its subscription the link's
// backlog; what is held waits on the link's room watch and goes when the link tells it the
// window has room, or at the generator's tick when nothing tells it, whichever comes first; a
// view made again keeps its subscriptions' links.
TEST(SlowConsoleTest, TheGeneratorSendsWhatWasHeldWhenTheLinkHasRoomOrAtItsTick) {
  SLinkedGenerator g;
  CTestView* pView = g.Open("lgView_Results", 4);
  CConsole& console = *g.consoles.at(4);
  auto& generator = g.generator;
  auto& module = g.module;
  const std::shared_ptr<CLinkBacklog>& pBacklog = g.pBacklog;
  ASSERT_EQ(generator.GetViews().GetCount(), 1);
  const CClient* pClient = pView->GetClients().ElementAt(0);
  EXPECT_EQ(pView->GetBacklog(*pClient), pBacklog);

  for (const bool bByTick : {false, true}) {
    SCOPED_TRACE(bByTick ? "at the tick" : "told by the link");
    pBacklog->Add(kOtherTraffic);
    pView->ChangeItem(1, SItem{1, bByTick ? "Late" : "Soon", 0, 1});
    pView->ChangeItem(1, SItem{1, bByTick ? "Later" : "Sooner", 0, 1});
    EXPECT_TRUE(module.Take().empty());
    EXPECT_TRUE(pBacklog->IsRoomWatched()) << "the view waits for the link's room";
    generator.OnTick();
    EXPECT_TRUE(module.Take().empty()) << "still behind";
    pBacklog->Release(kOtherTraffic);
    EXPECT_FALSE(pBacklog->IsRoomWatched()) << "the link told the watch";
    if (bByTick)
      generator.OnTick();
    else
      g.Room();
    std::vector<std::unique_ptr<CMessage>> sent = module.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pBacklog->GetBytes(), sent[0]->GetLength()) << "charged to the link as it is made";
    g.Read(std::move(sent));
    EXPECT_EQ(pBacklog->GetBytes(), 0u);
    EXPECT_NE(console.Table().find(bByTick ? "4c61746572" : "536f6f6e6572"), std::string::npos) << "the latest cells";
    EXPECT_EQ(pView->GetHeldRows(*pClient), nullptr);
  }

  generator.RebuildAllViews();
  ASSERT_EQ(generator.GetViews().GetCount(), 1);
  const CBaseView* pMadeAgain = generator.GetViews().ElementAt(0);
  EXPECT_EQ(pMadeAgain->GetBacklog(*pMadeAgain->GetClients().ElementAt(0)), pBacklog);
}

// A console's views take turns on its link: at a tick, the hold whose turn came longest ago goes
// first, as much as the window has room for, and a hold that could not send all goes behind the
// others, whichever view the generator made first.
TEST(SlowConsoleTest, AConsolesViewsTakeTurnsOnItsLinkTheLongestHeldFirst) {
  const SFakeClock clock;
  SLinkedGenerator g;
  CTestView* pFirstMade = g.Open("lgView_Results", 1);
  CTestView* pSecondMade = g.Open("lgView_RaceResults", 2);
  g.pBacklog->Add(kOtherTraffic);
  // The second view's changes are held first, each row as large as the least window.
  pSecondMade->ChangeItem(1, SItem{1, std::string(CLinkBacklog::kWindowBytes, 'x'), 0, 1});
  pFirstMade->ChangeItem(2, SItem{2, "Two", 0, 1});
  pSecondMade->ChangeItem(2, SItem{2, std::string(CLinkBacklog::kWindowBytes, 'z'), 0, 1});
  pSecondMade->ChangeItem(1, SItem{1, std::string(CLinkBacklog::kWindowBytes, 'y'), 0, 1});
  ASSERT_TRUE(g.module.m_sent.empty());
  g.pBacklog->Release(kOtherTraffic);

  const auto tick = [&g] {
    g.generator.OnTick();
    std::vector<std::unique_ptr<CMessage>> sent = g.module.Take();
    std::string strHandles;
    for (auto& p : sent) strHandles += std::to_string(p->GetData()[0]);
    g.Read(std::move(sent));
    return strHandles;
  };
  EXPECT_EQ(tick(), "2") << "the view that held the longest, one row of it";
  EXPECT_EQ(tick(), "12") << "then the other, whose turn came longer ago, and the rest as there is room";
  EXPECT_EQ(tick(), "");
  EXPECT_NE(g.consoles.at(2)->Table().find("797979"), std::string::npos) << "the latest cells";
  EXPECT_NE(g.consoles.at(2)->Table().find("7a7a7a"), std::string::npos);
}

}  // namespace
