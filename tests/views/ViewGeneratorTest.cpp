// The view generator on a module without a kernel: the list of names, opening (shared or new),
// closing by handle whatever the name, resets, departing modules, and requests that cannot be
// read. Every view message sent is read back by a console's decoder.
#include "views/ViewGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "views/ViewTestSupport.h"

using namespace viewtest;

namespace {

const CModuleAddress kConsoleA(0x30, 77, 0x0A0B);
const CModuleAddress kConsoleB(0x31, 88, 0x0C0D);

CParameters Params(std::map<std::string, std::string> values, std::vector<uint8_t> blob = {}) {
  CParameters p;
  for (const auto& [k, v] : values) p.Set(k, v);
  if (!blob.empty()) p.Set("Layout", blob);
  return p;
}

std::unique_ptr<CMessage> OpenRequest(const CModuleAddress& from, const std::string& strName, uint32_t nHandle,
                                      CParameters params = CParameters()) {
  auto p = std::make_unique<CMessage>(MSG_VIEW_OPEN, 5, 0, 0);
  p->SetSource(from);
  p->WriteString(strName).WriteUInt(nHandle);
  params.Serialize(*p, false);
  p->Rewind();
  return p;
}

std::unique_ptr<CMessage> CloseRequest(const CModuleAddress& from, const std::string& strName, uint32_t nHandle) {
  auto p = std::make_unique<CMessage>(MSG_VIEW_CLOSE, 5, 0, 0);
  p->SetSource(from);
  p->WriteString(strName).WriteUInt(nHandle);
  p->Rewind();
  return p;
}

// A generator whose result and print header names make test views and whose event list has
// no factory, with a console reader per subscription that reads every view message sent.
struct SGeneratorFixture {
  SGeneratorFixture() : generator(&module, &data, nullptr) {
    auto factory = [this](const SViewContext& context) -> CBaseView* {
      ++nMade;
      return new CTestView(context.pModule, context.pData, {SItem{1, "One", 1000000, 0}});
    };
    generator.SetFactory("lgView_Results", factory);
    generator.SetFactory("lgView_PrintHeader", factory);
    generator.SetFactory("lgView_PrintEventHeader", factory);
    // A registered name whose view class is missing.
    generator.SetFactory("lgView_Events", nullptr);
  }
  void Handle(std::unique_ptr<CMessage> pRequest) {
    std::unique_ptr<CMessage> pReply = generator.OnMessage(*pRequest);
    if (pReply) module.m_sent.push_back(std::move(pReply));
    Deliver();
  }
  // Hands what was sent to the readers; close answers are kept apart.
  void Deliver() {
    for (auto& p : module.Take()) {
      if (p->m_nId == MSG_VIEW_CLOSE || p->m_nId == MSG_VIEW_LIST) {
        answers.push_back(std::move(p));
        continue;
      }
      ASSERT_GE(p->GetLength(), 4u);
      const uint32_t nHandle = p->GetData()[0] | p->GetData()[1] << 8 | p->GetData()[2] << 16 | uint32_t(p->GetData()[3]) << 24;
      readers[{p->m_To.nModuleId, nHandle}].Apply(*p);
    }
  }
  std::vector<std::pair<std::string, int>> Views() {
    std::vector<std::pair<std::string, int>> out;
    for (CBaseView* p : generator.GetViews()) out.emplace_back(p->GetName(), p->GetClientCount());
    return out;
  }

  CViewTestModule module;
  CTestData data;
  CViewGenerator generator;
  int nMade = 0;
  std::map<std::pair<uint16_t, uint32_t>, CViewReader> readers;
  std::vector<std::unique_ptr<CMessage>> answers;
};

TEST(ViewGeneratorTest, ListHoldsEveryNameInByteOrder) {
  SGeneratorFixture f;
  auto pRequest = std::make_unique<CMessage>(MSG_VIEW_LIST, 5, 0, 0);
  pRequest->SetSource(kConsoleA);
  pRequest->m_nInnerId = 99;
  std::unique_ptr<CMessage> pReply = f.generator.OnMessage(*pRequest);
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(pReply->m_nId, MSG_VIEW_LIST);
  EXPECT_EQ(pReply->m_To, kConsoleA);
  EXPECT_EQ(pReply->m_nInnerId, 99);
  pReply->Rewind();
  const uint32_t nCount = pReply->GetUInt();
  ASSERT_EQ(nCount, 42u);
  std::vector<std::string> names;
  for (uint32_t i = 0; i < nCount; ++i) names.push_back(pReply->GetString());
  EXPECT_FALSE(pReply->IsFailed());
  EXPECT_EQ(pReply->GetRemaining(), 0u);
  EXPECT_EQ(names.front(), "lgView_Announcements");
  EXPECT_EQ(names.back(), "lgcycleView_RaceResultsByCategory");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 42u);
  // Other ids are not the generator's.
  auto pOther = std::make_unique<CMessage>(MSG_VIEW_ROWS, 5, 0, 0);
  EXPECT_EQ(f.generator.OnMessage(*pOther), nullptr);
  EXPECT_TRUE(f.module.m_sent.empty());
}

TEST(ViewGeneratorTest, OpeningSharingAndClosing) {
  struct SStep {
    char op;  // 'o' open, 'c' close, 'r' reset, 'd' the module departs
    CModuleAddress who;
    std::string name;
    uint32_t nHandle;
    CParameters params;
    SStep(char c, const CModuleAddress& w, std::string n, uint32_t h = 0, CParameters p = CParameters())
        : op(c), who(w), name(std::move(n)), nHandle(h), params(std::move(p)) {}
  };
  const std::string R = "lgView_Results";
  struct {
    const char* name;
    std::vector<SStep> steps;
    std::vector<std::pair<std::string, int>> views;
    int nMade;
    const char* answer;  // the last close answer's name, or null for none
    uint32_t nAnswerHandle;
  } cases[] = {
      {"an unregistered name is answered with a close", {{'o', kConsoleA, "lgView_Nothing", 7}}, {}, 0, "lgView_Nothing", 7},
      {"a name without its view class yet is answered with a close", {{'o', kConsoleA, "lgView_Events", 3}}, {}, 0,
       "lgView_Events", 3},
      {"equal parameters share; another UniqueID makes a second view",
       {{'o', kConsoleA, R, 1, Params({{"UniqueID", "1"}})},
        {'o', kConsoleB, R, 2, Params({{"UniqueID", "1"}})},
        {'o', kConsoleB, R, 3, Params({{"UniqueID", "2"}})}},
       {{R, 2}, {R, 1}}, 2, nullptr, 0},
      {"an extra key makes a second view",
       {{'o', kConsoleA, R, 1, Params({{"UniqueID", "1"}})},
        {'o', kConsoleA, R, 2, Params({{"UniqueID", "1"}, {"Extra", "0"}})}},
       {{R, 1}, {R, 1}}, 2, nullptr, 0},
      {"sets that differ only in a blob's bytes make two views",
       {{'o', kConsoleA, R, 1, Params({}, {1, 2})}, {'o', kConsoleA, R, 2, Params({}, {1, 3})},
        {'o', kConsoleB, R, 3, Params({}, {1, 3})}},
       {{R, 1}, {R, 2}}, 2, nullptr, 0},
      {"print header and event header: one class, two names",
       {{'o', kConsoleA, "lgView_PrintHeader", 1}, {'o', kConsoleA, "lgView_PrintEventHeader", 2}},
       {{"lgView_PrintHeader", 1}, {"lgView_PrintEventHeader", 1}}, 2, nullptr, 0},
      {"a close naming another view removes the sender's subscription",
       {{'o', kConsoleA, R, 1}, {'o', kConsoleB, R, 2}, {'c', kConsoleA, "lgView_Info", 1}}, {{R, 1}}, 1, "lgView_Info", 1},
      {"a close of one of two handles leaves the other",
       {{'o', kConsoleA, R, 1}, {'o', kConsoleA, R, 2}, {'c', kConsoleA, R, 2}}, {{R, 1}}, 1, "lgView_Results", 2},
      {"the last close deletes the view", {{'o', kConsoleA, R, 1}, {'c', kConsoleA, R, 1}}, {}, 1, "lgView_Results", 1},
      {"a close from another console removes nothing but is answered",
       {{'o', kConsoleA, R, 1}, {'c', kConsoleB, R, 1}}, {{R, 1}}, 1, "lgView_Results", 1},
      {"after a reset a close changes nothing but is answered",
       {{'o', kConsoleA, R, 1}, {'r', kConsoleA, ""}, {'c', kConsoleA, R, 1}}, {}, 1, "lgView_Results", 1},
      {"a handle opened again on the same view holds one subscription",
       {{'o', kConsoleA, R, 1, Params({{"UniqueID", "1"}})}, {'o', kConsoleA, R, 1, Params({{"UniqueID", "1"}})}},
       {{R, 1}}, 1, nullptr, 0},
      {"a handle opened again on other parameters leaves its first view",
       {{'o', kConsoleA, R, 1, Params({{"UniqueID", "1"}})}, {'o', kConsoleB, R, 1, Params({{"UniqueID", "1"}})},
        {'o', kConsoleA, R, 1, Params({{"UniqueID", "2"}})}, {'o', kConsoleA, R, 1, Params({{"UniqueID", "3"}})}},
       {{R, 1}, {R, 1}}, 3, nullptr, 0},
      {"a departing module with two handles on one view takes both",
       {{'o', kConsoleA, R, 1}, {'o', kConsoleA, R, 2}, {'o', kConsoleB, R, 1, Params({{"UniqueID", "4"}})},
        {'d', kConsoleA, ""}},
       {{R, 1}}, 2, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SGeneratorFixture f;
    for (const SStep& s : c.steps) {
      switch (s.op) {
        case 'o': f.Handle(OpenRequest(s.who, s.name, s.nHandle, s.params)); break;
        case 'c': f.Handle(CloseRequest(s.who, s.name, s.nHandle)); break;
        case 'r': f.generator.DeleteAllViews(); break;
        case 'd': f.generator.CloseClientViews(s.who, CViewService::kAnyHandle); break;
      }
      if (s.op == 'd') {
        for (CBaseView* pView : f.generator.GetViews())
          for (CClient* pClient : pView->GetClients()) EXPECT_NE(pClient->GetAddress(), s.who);
      }
    }
    EXPECT_EQ(f.Views(), c.views);
    EXPECT_EQ(f.nMade, c.nMade);
    if (c.answer) {
      ASSERT_FALSE(f.answers.empty());
      CMessage& a = *f.answers.back();
      EXPECT_EQ(a.m_nId, MSG_VIEW_CLOSE);
      a.Rewind();
      EXPECT_EQ(a.GetString(), c.answer);
      EXPECT_EQ(a.GetUInt(), c.nAnswerHandle);
      EXPECT_EQ(a.GetRemaining(), 0u);
    } else {
      EXPECT_TRUE(f.answers.empty());
    }
    // Every open that made or shared a view gave its console the definition and the rows.
    for (const SStep& s : c.steps) {
      if (s.op != 'o' || !f.generator.IsRegistered(s.name) || s.name == "lgView_Events") continue;
      const CViewReader& r = f.readers[std::make_pair(s.who.nModuleId, s.nHandle)];
      EXPECT_TRUE(r.IsDefined()) << s.name << " " << s.nHandle;
      EXPECT_EQ(r.Rows().size(), 1u);
    }
  }
}

// A console may hold only so many views, and the server keeps only so many open: an open
// beyond either cap is logged and answered with a close, and nothing is made; sharing a view
// already open, or reusing a handle, is not held against the server's cap.
TEST(ViewGeneratorTest, OpensBeyondTheCapsAreRefused) {
  const CModuleAddress kConsoleC(0x32, 99, 0x0E0F);
  SGeneratorFixture f;
  f.generator.SetViewCaps(3, 5);
  auto open = [&](const CModuleAddress& who, uint32_t nHandle, const std::string& strId) {
    f.answers.clear();
    f.Handle(OpenRequest(who, "lgView_Results", nHandle, Params({{"UniqueID", strId}})));
    return f.answers.empty();
  };
  for (uint32_t h = 1; h <= 3; ++h) EXPECT_TRUE(open(kConsoleA, h, std::to_string(h))) << h;
  EXPECT_FALSE(open(kConsoleA, 4, "4")) << "a fourth view for one console";
  ASSERT_EQ(f.answers.size(), 1u);
  f.answers[0]->Rewind();
  EXPECT_EQ(f.answers[0]->GetString(), "lgView_Results");
  EXPECT_EQ(f.answers[0]->GetUInt(), 4u);
  ASSERT_EQ(f.module.m_logs.size(), 1u);
  EXPECT_EQ(f.module.m_logs[0].rfind("viewrequest: View request 0x8021 from module 0x0030", 0), 0u) << f.module.m_logs[0];
  EXPECT_TRUE(open(kConsoleA, 3, "33")) << "a handle reused replaces its subscription";
  EXPECT_EQ(f.generator.CountConsoleViews(kConsoleA), 3u);
  // A console is its link's peer: another module of it holds no views of its own.
  const CModuleAddress kConsoleA2(0x35, 77, 0x0A0B);
  EXPECT_EQ(f.generator.CountConsoleViews(kConsoleA2), 3u);
  EXPECT_FALSE(open(kConsoleA2, 1, "9")) << "the same peer under another module";
  EXPECT_TRUE(open(kConsoleB, 1, "5"));
  EXPECT_TRUE(open(kConsoleB, 2, "6"));
  EXPECT_EQ(f.generator.GetViews().GetCount(), 5);
  EXPECT_FALSE(open(kConsoleC, 1, "7")) << "a sixth view on the server";
  EXPECT_TRUE(open(kConsoleC, 1, "1")) << "a view already open is shared";
  EXPECT_EQ(f.generator.GetViews().GetCount(), 5);
  EXPECT_EQ(f.nMade, 6);
  f.Handle(CloseRequest(kConsoleA, "lgView_Results", 2));
  EXPECT_TRUE(open(kConsoleA, 4, "4")) << "room again after a close";

  // The defaults let twenty consoles open fifty views each of their own.
  SGeneratorFixture many;
  for (uint16_t nConsole = 0; nConsole < 20; ++nConsole)
    for (uint32_t h = 1; h <= 50; ++h) {
      const CModuleAddress who(0x40, 7 + nConsole, 0x0A0B);
      many.Handle(OpenRequest(who, "lgView_Results", h, Params({{"UniqueID", std::to_string(nConsole * 100 + h)}})));
    }
  EXPECT_TRUE(many.answers.empty());
  EXPECT_EQ(many.generator.GetViews().GetCount(), 1000);
}

// Views of so many rows that a few of them fill the heap the generator keeps for its views.
std::vector<SItem> ManyItems() {
  std::vector<SItem> items;
  for (uint32_t i = 0; i < 500; ++i) items.push_back(SItem{i, "Rider " + std::to_string(i), 1000000 + i, 0});
  return items;
}

// The heap of the open views is capped: an open while they hold that much is refused before a
// view is made, a view made whole that passes the cap goes at once, and sharing an open view
// costs nothing. Every refusal is answered with a close.
TEST(ViewGeneratorTest, OpensBeyondTheHeapCapAreRefused) {
  SGeneratorFixture f;
  f.generator.SetFactory("lgView_Results", [&f](const SViewContext& context) -> CBaseView* {
    ++f.nMade;
    return new CTestView(context.pModule, context.pData, ManyItems());
  });
  auto open = [&](const CModuleAddress& who, uint32_t nHandle, const std::string& strId) {
    f.answers.clear();
    f.Handle(OpenRequest(who, "lgView_Results", nHandle, Params({{"UniqueID", strId}})));
    return f.answers.empty();
  };
  ASSERT_TRUE(open(kConsoleA, 1, "1"));
  const uint64_t nView = f.generator.GetViewBytes();
  ASSERT_GE(nView, 512u * 1024u) << "a row holds its cells' storage";
  f.generator.SetMaxViewBytes(nView * 5 / 2);
  EXPECT_TRUE(open(kConsoleA, 2, "2"));
  EXPECT_FALSE(open(kConsoleB, 1, "3")) << "made, and beyond the cap";
  EXPECT_EQ(f.nMade, 3);
  EXPECT_EQ(f.generator.GetViews().GetCount(), 2);
  EXPECT_LE(f.generator.GetViewBytes(), f.generator.GetMaxViewBytes());
  EXPECT_TRUE(open(kConsoleB, 2, "1")) << "a view already open is shared";
  f.generator.SetMaxViewBytes(nView * 2);
  EXPECT_FALSE(open(kConsoleB, 3, "4")) << "refused before it is made";
  EXPECT_EQ(f.nMade, 3);
  ASSERT_EQ(f.answers.size(), 1u);
  f.answers[0]->Rewind();
  EXPECT_EQ(f.answers[0]->GetString(), "lgView_Results");
  EXPECT_EQ(f.answers[0]->GetUInt(), 3u);
  f.Handle(CloseRequest(kConsoleA, "lgView_Results", 2));
  EXPECT_TRUE(open(kConsoleB, 3, "4")) << "room again after a close";
}

// Each console holds a share of the heap cap, so that one console opening view after view
// leaves room for the others. The steps run in order, each an open of a view of ManyItems (of
// X bytes) under the console's handle, with the parts each console is charged after it: a view
// two consoles follow counts half to each; sharing an open view adds no heap and is taken
// beyond the share; another module of the same peer is the same console.
TEST(ViewGeneratorTest, AConsoleHoldsItsShareOfTheHeapCapAndAnotherConsoleStillOpens) {
  const CModuleAddress kConsoleA2(0x35, 77, 0x0A0B);  // console A under another module
  SGeneratorFixture f;
  f.generator.SetFactory("lgView_Results", [&f](const SViewContext& context) -> CBaseView* {
    ++f.nMade;
    return new CTestView(context.pModule, context.pData, ManyItems());
  });
  f.Handle(OpenRequest(kConsoleA, "lgView_Results", 99, Params({{"UniqueID", "99"}})));
  const uint64_t x = f.generator.GetViewBytes();
  ASSERT_GE(x, 512u * 1024u);
  f.Handle(CloseRequest(kConsoleA, "lgView_Results", 99));
  f.answers.clear();
  f.nMade = 0;
  f.generator.SetMaxViewBytes(x * 20);
  f.generator.SetMaxConsoleViewBytes(x * 11 / 4);
  struct SStep {
    const char* pszWhat;
    CModuleAddress who;
    uint32_t nHandle;
    const char* pszId;
    bool bOpened;
    int nMade;
    // The parts of A and B after the step, in views of X bytes.
    double dA, dB;
  };
  const std::vector<SStep> steps = {
      {"A's first view", kConsoleA, 1, "1", true, 1, 1, 0},
      {"A's second view", kConsoleA, 2, "2", true, 2, 2, 0},
      {"made, and beyond A's share", kConsoleA, 3, "3", false, 3, 2, 0},
      {"the same peer under another module", kConsoleA2, 1, "3", false, 4, 2, 0},
      {"another console opens", kConsoleB, 1, "3", true, 5, 2, 1},
      {"B shares A's first view", kConsoleB, 2, "1", true, 5, 1.5, 1.5},
      {"A has room again", kConsoleA, 3, "4", true, 6, 2.5, 1.5},
      {"sharing adds no heap", kConsoleA, 4, "3", true, 6, 3, 1},
      {"refused before it is made", kConsoleA, 5, "5", false, 6, 3, 1},
      {"B still opens", kConsoleB, 3, "5", true, 7, 3, 2},
  };
  std::set<std::string> logged;
  for (const SStep& step : steps) {
    SCOPED_TRACE(step.pszWhat);
    f.answers.clear();
    f.module.m_logs.clear();
    f.Handle(OpenRequest(step.who, "lgView_Results", step.nHandle, Params({{"UniqueID", step.pszId}})));
    EXPECT_EQ(f.answers.empty(), step.bOpened);
    EXPECT_EQ(f.nMade, step.nMade);
    EXPECT_NEAR(static_cast<double>(f.generator.GetConsoleViewBytes(kConsoleA)) / x, step.dA, 0.01);
    EXPECT_NEAR(static_cast<double>(f.generator.GetConsoleViewBytes(kConsoleB)) / x, step.dB, 0.01);
    EXPECT_EQ(f.generator.GetConsoleViewBytes(kConsoleA2), f.generator.GetConsoleViewBytes(kConsoleA));
    if (step.bOpened) continue;
    ASSERT_EQ(f.answers.size(), 1u);
    EXPECT_EQ(f.answers[0]->m_To, step.who);
    f.answers[0]->Rewind();
    EXPECT_EQ(f.answers[0]->GetString(), "lgView_Results");
    EXPECT_EQ(f.answers[0]->GetUInt(), step.nHandle);
    // A console's refusals are logged once a minute: the first at once.
    for (const std::string& strLine : f.module.m_logs)
      EXPECT_NE(strLine.find("dropped: the console's views hold as much memory as one console may"), std::string::npos)
          << strLine;
    logged.insert(f.module.m_logs.begin(), f.module.m_logs.end());
  }
  EXPECT_EQ(logged.size(), 2u) << "A's first refusal and that of its other module";
  EXPECT_LE(f.generator.GetViewBytes(), f.generator.GetMaxViewBytes());
}

int64_t g_nFakeMicros = 0;
int64_t FakeMicros() { return g_nFakeMicros; }

// A console that keeps opening beyond a cap is logged once a minute: its first refusal at once,
// those that follow as one line with their number when the minute is over; another console has
// lines of its own.
TEST(ViewGeneratorTest, ARefusedOpenIsLoggedOncePerConsoleAndMinuteWithTheirNumber) {
  g_nFakeMicros = 1000000;
  platform::SetMonotonicClockForTest(&FakeMicros);
  SGeneratorFixture f;
  f.generator.SetViewCaps(1, 100);
  f.Handle(OpenRequest(kConsoleA, "lgView_Results", 1, Params({{"UniqueID", "1"}})));
  f.Handle(OpenRequest(kConsoleB, "lgView_Results", 1, Params({{"UniqueID", "1"}})));
  for (uint32_t h = 2; h <= 500; ++h) f.Handle(OpenRequest(kConsoleA, "lgView_Results", h, Params({{"UniqueID", "1"}})));
  f.Handle(OpenRequest(kConsoleB, "lgView_Results", 2, Params({{"UniqueID", "1"}})));
  EXPECT_EQ(f.answers.size(), 500u) << "every refusal is answered";
  ASSERT_EQ(f.module.m_logs.size(), 2u);
  EXPECT_EQ(f.module.m_logs[0].rfind("viewrequest: View request 0x8021 from module 0x0030", 0), 0u) << f.module.m_logs[0];
  EXPECT_EQ(f.module.m_logs[1].rfind("viewrequest: View request 0x8021 from module 0x0031", 0), 0u) << f.module.m_logs[1];
  g_nFakeMicros += 59 * 1000000;
  f.generator.OnTick();
  EXPECT_EQ(f.module.m_logs.size(), 2u) << "the minute is not over";
  g_nFakeMicros += 1000000;
  f.generator.OnTick();
  ASSERT_EQ(f.module.m_logs.size(), 3u) << "console B had no more";
  EXPECT_NE(f.module.m_logs[2].find("module 0x0030"), std::string::npos) << f.module.m_logs[2];
  EXPECT_NE(f.module.m_logs[2].find("the console holds as many views as it may (498 dropped in the last minute)"),
            std::string::npos)
      << f.module.m_logs[2];
  // A quiet minute ends the count; the next refusal is logged at once again.
  g_nFakeMicros += 60 * 1000000;
  f.generator.OnTick();
  EXPECT_EQ(f.module.m_logs.size(), 3u);
  f.Handle(OpenRequest(kConsoleA, "lgView_Results", 600, Params({{"UniqueID", "1"}})));
  EXPECT_EQ(f.module.m_logs.size(), 4u);
  platform::SetMonotonicClockForTest(nullptr);
}

// Views made before the module had its data are made again when it arrives: every subscription
// keeps its handle and gets the new view's definition and rows.
TEST(ViewGeneratorTest, RebuildingMakesEveryViewAgainForItsSubscriptions) {
  SGeneratorFixture f;
  std::vector<SItem> items;
  f.generator.SetFactory("lgView_Results", [&](const SViewContext& context) -> CBaseView* {
    ++f.nMade;
    return new CTestView(context.pModule, context.pData, items);
  });
  f.Handle(OpenRequest(kConsoleA, "lgView_Results", 10));
  f.Handle(OpenRequest(kConsoleB, "lgView_Results", 20));
  f.Handle(OpenRequest(kConsoleB, "lgView_PrintHeader", 21));
  ASSERT_EQ(f.nMade, 2);
  EXPECT_TRUE(f.readers[std::make_pair(uint16_t(0x30), 10u)].Rows().empty());
  items = FixtureItems();
  f.generator.RebuildAllViews();
  f.Deliver();
  EXPECT_EQ(f.nMade, 4);
  EXPECT_EQ(f.Views(), (std::vector<std::pair<std::string, int>>{{"lgView_Results", 2}, {"lgView_PrintHeader", 1}}));
  for (const auto& key : {std::make_pair(uint16_t(0x30), 10u), std::make_pair(uint16_t(0x31), 20u)})
    EXPECT_EQ(f.readers[key].Rows().size(), 3u) << key.second;
  EXPECT_EQ(f.readers[std::make_pair(uint16_t(0x31), 21u)].Rows().size(), 1u);
  EXPECT_TRUE(f.answers.empty());
  // The subscriptions moved: closing them leaves nothing.
  f.Handle(CloseRequest(kConsoleA, "lgView_Results", 10));
  f.Handle(CloseRequest(kConsoleB, "", 20));
  f.Handle(CloseRequest(kConsoleB, "", 21));
  EXPECT_EQ(f.generator.GetViews().GetCount(), 0);
}

// Views opened before the data hold next to nothing; made again from it, they are held to the
// heap cap as an open is: the one that passes it is closed for its subscription.
TEST(ViewGeneratorTest, AViewMadeAgainBeyondTheHeapCapIsClosedForItsConsole) {
  SGeneratorFixture f;
  std::vector<SItem> items;
  f.generator.SetFactory("lgView_Results", [&](const SViewContext& context) -> CBaseView* {
    return new CTestView(context.pModule, context.pData, items);
  });
  f.Handle(OpenRequest(kConsoleA, "lgView_Results", 1, Params({{"UniqueID", "1"}})));
  f.Handle(OpenRequest(kConsoleB, "lgView_Results", 2, Params({{"UniqueID", "2"}})));
  // Room for one view made from the data, not for two.
  items = ManyItems();
  f.Handle(OpenRequest(kConsoleA, "lgView_Results", 3, Params({{"UniqueID", "3"}})));
  const uint64_t nOneFull = f.generator.GetViewBytes();
  f.Handle(CloseRequest(kConsoleA, "lgView_Results", 3));
  ASSERT_EQ(f.generator.GetViews().GetCount(), 2);
  // The close's own answer.
  f.answers.clear();
  f.generator.SetMaxViewBytes(nOneFull * 3 / 2);
  f.generator.RebuildAllViews();
  f.Deliver();
  EXPECT_EQ(f.Views(), (std::vector<std::pair<std::string, int>>{{"lgView_Results", 1}}));
  EXPECT_EQ(f.readers[std::make_pair(uint16_t(0x30), 1u)].Rows().size(), ManyItems().size());
  EXPECT_LE(f.generator.GetViewBytes(), f.generator.GetMaxViewBytes());
  ASSERT_EQ(f.answers.size(), 1u);
  EXPECT_EQ(f.answers[0]->m_To, kConsoleB);
  f.answers[0]->Rewind();
  EXPECT_EQ(f.answers[0]->GetString(), "lgView_Results");
  EXPECT_EQ(f.answers[0]->GetUInt(), 2u);
  ASSERT_EQ(f.module.m_logs.size(), 1u);
  EXPECT_NE(f.module.m_logs[0].find("dropped: the open views hold as much memory as the server keeps for them"),
            std::string::npos)
      << f.module.m_logs[0];
}

TEST(ViewGeneratorTest, SharedViewIsSerialisedOnceForBothConsoles) {
  SGeneratorFixture f;
  f.Handle(OpenRequest(kConsoleA, "lgView_Results", 10));
  f.Handle(OpenRequest(kConsoleB, "lgView_Results", 20));
  ASSERT_EQ(f.generator.GetViews().GetCount(), 1);
  auto* pView = static_cast<CTestView*>(f.generator.GetViews().ElementAt(0));
  pView->ChangeItem(1, SItem{2, "Two", 5, 0});
  f.Deliver();
  EXPECT_EQ(f.readers[std::make_pair(uint16_t(0x30), 10u)].Rows().at(1).cells[3].strText, "Two");
  EXPECT_EQ(f.readers[std::make_pair(uint16_t(0x31), 20u)].Rows().at(1).cells[3].strText, "Two");
  EXPECT_NE(f.generator.DescribeViews().find("lgView_Results\t2\tN/A\r\n"), std::string::npos);
  f.generator.DeleteAllViews();
  EXPECT_EQ(f.generator.DescribeViews(), "No connected views found.\r\n");
}

TEST(ViewGeneratorTest, RequestsThatCannotBeReadCreateNothing) {
  auto cut = [](std::unique_ptr<CMessage> p, uint32_t nKeep) {
    auto q = std::make_unique<CMessage>(p->m_nId, p->m_To);
    q->SetSource(p->m_From);
    q->WriteBytes(p->GetData(), std::min(nKeep, p->GetLength()));
    q->Rewind();
    return q;
  };
  const CParameters params = Params({{"UniqueID", "1"}, {"Key", "Value"}});
  const uint32_t nHead = 4 + 14 + 4;  // name "lgView_Results" and handle
  struct {
    const char* name;
    std::unique_ptr<CMessage> pRequest;
    bool bAnswered;
  } cases[] = {
      {"empty open", cut(OpenRequest(kConsoleA, "lgView_Results", 3, params), 0), false},
      {"open cut inside the handle", cut(OpenRequest(kConsoleA, "lgView_Results", 3, params), nHead - 1), false},
      {"open cut inside the parameters", cut(OpenRequest(kConsoleA, "lgView_Results", 3, params), nHead + 10), true},
      {"open without parameters", cut(OpenRequest(kConsoleA, "lgView_Results", 3, params), nHead), true},
      {"name longer than any view name", OpenRequest(kConsoleA, std::string(5000, 'x'), 3), false},
      {"close cut short", cut(CloseRequest(kConsoleA, "lgView_Results", 3), 6), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SGeneratorFixture f;
    f.Handle(std::move(c.pRequest));
    EXPECT_EQ(f.generator.GetViews().GetCount(), 0);
    EXPECT_EQ(f.nMade, 0);
    EXPECT_EQ(f.answers.size(), c.bAnswered ? 1u : 0u);
    if (c.bAnswered) {
      f.answers[0]->Rewind();
      EXPECT_EQ(f.answers[0]->GetString(), "lgView_Results");
      EXPECT_EQ(f.answers[0]->GetUInt(), 3u);
    }
    ASSERT_EQ(f.module.m_logs.size(), 1u);
    EXPECT_EQ(f.module.m_logs[0].rfind("viewrequest: View request 0x802", 0), 0u) << f.module.m_logs[0];
  }

  // A view class that cannot make its view: the console is told, nothing is kept.
  SGeneratorFixture f;
  f.generator.SetFactory("lgView_Info", [](const SViewContext&) -> CBaseView* { return nullptr; });
  f.Handle(OpenRequest(kConsoleA, "lgView_Info", 4));
  EXPECT_EQ(f.generator.GetViews().GetCount(), 0);
  ASSERT_EQ(f.answers.size(), 1u);
  EXPECT_EQ(f.answers[0]->m_nId, MSG_VIEW_CLOSE);
  EXPECT_EQ(f.module.m_logs.size(), 1u);
  EXPECT_FALSE(f.generator.SetFactory("lgView_NotAView", nullptr));
}

}  // namespace
