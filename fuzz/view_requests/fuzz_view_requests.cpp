// View requests of consoles for the view generator, every registered name making a stand-in
// view over a small data set; the names with a view class of their own open that class. The input is a script of steps, each led by one byte:
// - 0: a list request: source selector;
// - 1: an open built from choices: source, name selector, handle byte, then a parameter set of
//   up to three keys from a small choice of keys and values, and perhaps a blob;
// - 2: a close: source, name selector, handle byte;
// - 3: a raw request: id selector (list, open, close or another), source, u16 length, bytes;
// - 4: every open view changes or removes a row;
// - 5: a source's module departs; 6: the data is reset; 7: the views describe themselves.
// Every message sent must decode by the view's definition; a definition or rows for a handle
// must come after a definition for it. At the end every subscription the script made is closed
// by its handle, and no view may be left.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DebugPrint.h"
#include "fuzz/FuzzScript.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "views/ViewDecoder.h"
#include "views/ViewGenerator.h"
#include "views/ViewRegistry.h"
#include "views/ReportStandIns.h"
#include "views/ViewStandIns.h"

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0505;
constexpr uint32_t kOwnProcess = 4545;

// Two of them are one module: process 0 and computer 0 stand for the own ones.
const CModuleAddress kSources[] = {
    {0x30, kOwnProcess, kOwnComputer}, {0x30, 0, 0}, {0x31, kOwnProcess, kOwnComputer}, {0x30, 77, 0x2222}};
constexpr size_t kSourceCount = sizeof kSources / sizeof kSources[0];

CModuleAddress Resolved(CModuleAddress a) {
  if (a.nProcessId == 0) a.nProcessId = kOwnProcess;
  if (a.nComputerId == 0) a.nComputerId = kOwnComputer;
  return a;
}

[[noreturn]] void Fail(const std::string& strWhy) {
  std::fprintf(stderr, "view_requests: %s\n", strWhy.c_str());
  std::abort();
}

class CSinkModule : public CBaseModule {
 public:
  CSinkModule() : m_record(5, kOwnProcess, kOwnComputer, nullptr, nullptr) { m_pContainer = &m_record; }
  ~CSinkModule() override { m_pContainer = nullptr; }
  void KernelSendMessage(CMessage* pMessage) override { m_sent.emplace_back(pMessage); }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}

  std::vector<std::unique_ptr<CMessage>> m_sent;

 private:
  CModuleContainer m_record;
};

struct SHarness {
  SHarness() : generator(&module, &data, nullptr) {
    viewtest::AddFixtureData(data);
    reporttest::AddReportFixture(data);
    for (const SViewRegistration& r : GetViewRegistrations()) {
      names.push_back(r.pszName);
      if (r.factory) continue;
      generator.SetFactory(r.pszName, [](const SViewContext& c) -> CBaseView* {
        return new viewtest::CTestView(c.pModule, c.pData, viewtest::FixtureItems());
      });
    }
    names.push_back("lgView_NotRegistered");
    names.push_back("");
  }

  std::string Name(uint8_t n) { return names[n % names.size()]; }

  void Handle(std::unique_ptr<CMessage> pRequest) {
    std::unique_ptr<CMessage> pReply = generator.OnMessage(*pRequest);
    if (pReply) module.m_sent.push_back(std::move(pReply));
    Check();
  }

  // Every message sent since the last check decodes by a definition sent for its handle (one
  // handle may subscribe to views of several shapes), and rows for a handle come after a
  // definition for it.
  void Check() {
    for (std::unique_ptr<CMessage>& p : module.m_sent) {
      if (p->m_nId == MSG_VIEW_LIST || p->m_nId == MSG_VIEW_CLOSE) continue;
      if (p->GetLength() < 4) Fail("view message without a handle");
      uint32_t nHandle = 0;
      std::memcpy(&nHandle, p->GetData(), 4);
      const CModuleAddress to = Resolved(p->m_To);
      const auto key = std::make_tuple(to.nModuleId, to.nProcessId, to.nComputerId, nHandle);
      std::string why;
      if (p->m_nId == MSG_VIEW_OPEN) {
        viewtest::SDefinition def;
        if (!viewtest::DecodeDefinition(p->GetData(), p->GetLength(), def, why)) Fail("definition: " + why);
        defined[key].push_back(def);
        continue;
      }
      if (!viewtest::IsRowsId(p->m_nId)) Fail("unexpected message " + std::to_string(p->m_nId));
      if (!defined.count(key)) Fail("rows before a definition");
      bool bDecoded = false;
      for (const viewtest::SDefinition& def : defined[key]) {
        viewtest::SRowsMessage rows;
        bDecoded = bDecoded || viewtest::DecodeRows(p->GetData(), p->GetLength(), p->m_nId, def, rows, why);
      }
      if (!bDecoded) Fail("rows: " + why);
    }
    module.m_sent.clear();
  }

  int CountSubscriptions() {
    int n = 0;
    for (CBaseView* pView : generator.GetViews()) n += pView->GetClientCount();
    return n;
  }

  CSinkModule module;
  reporttest::CReportData data;
  CViewGenerator generator;
  std::vector<std::string> names;
  std::map<std::tuple<uint16_t, uint32_t, int64_t, uint32_t>, std::vector<viewtest::SDefinition>> defined;
};

std::unique_ptr<CMessage> Request(uint16_t nId, const CModuleAddress& from) {
  auto p = std::make_unique<CMessage>(nId, 5, 0, 0);
  p->SetSource(from);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetDebugOutputEnabled(false);
  SHarness h;
  CFuzzScript script(data, size);
  static const char* const kKeys[] = {"UniqueID", "NamesInUppercase", "UseDutchLocale", "Category",     "",
                                      "LeadLap",  "Report",           "PrimeIndex",     "CategoryFilter"};
  static const char* const kValues[] = {"1073741825", "2147483649", "536870913", "(NULL)", "1",  "",
                                        "2147483648", "2147483652", "1073741830", "17",     "3",  "4",
                                        "2",          "1073741827", "2147483650", "-1",     "6",  "1073741826"};
  constexpr size_t nKeys = sizeof kKeys / sizeof kKeys[0], nValues = sizeof kValues / sizeof kValues[0];
  for (int nSteps = 0; !script.AtEnd() && nSteps < 200; ++nSteps) {
    const uint8_t nOp = script.Byte() % 8;
    const CModuleAddress& from = kSources[script.Byte() % kSourceCount];
    switch (nOp) {
      case 0: h.Handle(Request(MSG_VIEW_LIST, from)); break;
      case 1: {
        auto p = Request(MSG_VIEW_OPEN, from);
        p->WriteString(h.Name(script.Byte())).WriteUInt(script.Byte() % 4);
        CParameters params;
        const uint8_t nChoice = script.Byte();
        for (int i = 0; i < (nChoice & 3); ++i)
          params.Set(kKeys[script.Byte() % nKeys], std::string(kValues[script.Byte() % nValues]));
        if (nChoice & 4) params.Set("Blob", script.Bytes(script.Byte() % 4));
        params.Serialize(*p, false);
        h.Handle(std::move(p));
        break;
      }
      case 2: {
        auto p = Request(MSG_VIEW_CLOSE, from);
        p->WriteString(h.Name(script.Byte())).WriteUInt(script.Byte() % 4);
        h.Handle(std::move(p));
        break;
      }
      case 3: {
        static const uint16_t kIds[] = {MSG_VIEW_LIST, MSG_VIEW_OPEN, MSG_VIEW_CLOSE, MSG_VIEW_ROWS};
        auto p = Request(kIds[script.Byte() % 4], from);
        const std::vector<uint8_t> bytes = script.Bytes(script.UShort() % 512);
        if (!bytes.empty()) p->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
        h.Handle(std::move(p));
        break;
      }
      case 4: {
        const uint8_t nKey = script.Byte() % 6;
        h.data.m_timer.Notify();
        for (CBaseView* pView : h.generator.GetViews()) {
          auto* pTest = dynamic_cast<viewtest::CTestView*>(pView);
          if (!pTest) continue;
          if (nKey == 5)
            pTest->RemoveItem(1);
          else
            pTest->ChangeItem(nKey, viewtest::SItem{nKey, "Changed", 1000, nKey});
        }
        h.Check();
        break;
      }
      case 5: h.generator.CloseClientViews(from, CViewService::kAnyHandle); break;
      case 6: h.generator.DeleteAllViews(); break;
      default: h.generator.DescribeViews(); break;
    }
  }
  // Every subscription closed by its handle leaves no view behind.
  while (h.generator.GetViews().GetCount() != 0) {
    CBaseView* pView = h.generator.GetViews().ElementAt(0);
    if (pView->GetClientCount() == 0) Fail("a view without subscriptions");
    const CClient& client = *pView->GetClients().ElementAt(0);
    const int nBefore = h.CountSubscriptions();
    auto p = Request(MSG_VIEW_CLOSE, client.GetAddress());
    p->WriteString("any").WriteUInt(CBaseView::HandleOf(client));
    h.Handle(std::move(p));
    if (h.CountSubscriptions() >= nBefore) Fail("a close by its handle removed nothing");
  }
  if (h.generator.GetViews().GetCount() != 0) Fail("views left after every close");
  return 0;
}
