// The event XML import (288) with arbitrary text against a small data set: a season whose
// round holds two categories of riders, and a second season. The first byte picks the event the
// text is imported below (the first season, the second, or its round); the rest is the text.
//
// Whatever the text: the module answers only when the text is one document whose root is
// "groups"; the export of the event afterwards is such a document again; and after a save and a
// restart the export is the same, so everything the import changed reached the files and the
// store.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "datamanager/DMEventList.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
#include "foundation/DebugPrint.h"
#include "foundation/XMLDocument.h"
#include "fuzz/FuzzDataManager.h"
#include "kernel/MessageIds.h"

namespace {

void Check(bool b) {
  if (!b) std::abort();
}

const CModuleAddress kClient(0x21, 4444, 0x0000AABBCCDD0404);

class CQuietDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  std::unique_ptr<CMessage> Receive(uint16_t nId, const std::function<void(CMessage&)>& write) {
    CMessage message(nId, CModuleAddress(kModuleId, 0, 0));
    message.SetSource(kClient);
    write(message);
    message.Rewind();
    return HandleMessage(message);
  }
};

std::unique_ptr<CQuietDataManager> StartModule(const std::string& strFolder) {
  SDataManagerSetup setup;
  setup.strDataFolder = strFolder;
  setup.strHostName = "fuzz-host";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  auto p = std::make_unique<CQuietDataManager>(setup);
  p->OnStart();
  p->Receive(MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); });
  return p;
}

uint32_t AddEvent(CQuietDataManager& dm, const std::string& strName, int32_t nParent) {
  auto pReply = dm.Receive(MSG_EVENT_ADDED, [&](CMessage& m) {
    m.WriteUInt(0);
    CBaseEvent event;
    event.SetName(strName);
    event.SetParentId(nParent);
    CZBBuffer form;
    event.Serialize(form, false);
    m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
  });
  Check(pReply != nullptr);
  pReply->Rewind();
  return pReply->GetUInt();
}

std::unique_ptr<CMessage> Import(CQuietDataManager& dm, uint32_t nEvent, const std::string& strText) {
  return dm.Receive(MSG_EVENT_GROUPS_IMPORT, [&](CMessage& m) { m.WriteUInt(nEvent).WriteString(strText); });
}

std::string Export(CQuietDataManager& dm, uint32_t nEvent) {
  auto pReply = dm.Receive(MSG_EVENT_GROUPS_EXPORT, [&](CMessage& m) { m.WriteUInt(nEvent); });
  Check(pReply != nullptr);
  pReply->Rewind();
  Check(pReply->GetUInt() == nEvent);
  std::string strText;
  pReply->ReadString(strText);
  Check(!pReply->IsFailed());
  return strText;
}

// The data set in a folder of its own (files and store), copied into the work folder for
// every input.
struct SFixture {
  fuzzdm::CFuzzFolder pristine{"xml-fixture"};
  fuzzdm::CFuzzFolder work{"xml"};
  uint32_t events[3] = {0, 0, 0};
};

const SFixture& Fixture() {
  static const SFixture& fixture = [] () -> const SFixture& {
    static SFixture f;
    fuzzdm::StoreOf(f.pristine.Path());
    fuzzdm::StoreOf(f.work.Path());
    std::unique_ptr<CQuietDataManager> pDm = StartModule(f.pristine.Path());
    f.events[0] = AddEvent(*pDm, "Season", -1);
    f.events[1] = AddEvent(*pDm, "Season 2027", -1);
    Check(Import(*pDm, f.events[0],
                 "<groups><group name=\"Round 1\" description=\"Heats\"><categories>"
                 "<category name=\"Elite\"><competitors>"
                 "<competitor registration=\"R1\" lastname=\"Moreau\" transponders=\"101\"/>"
                 "<competitor registration=\"R2\" lastname=\"Dubois\" transponders=\"102, 103\"/>"
                 "</competitors></category><category name=\"Junior\"><competitors>"
                 "<competitor registration=\"R3\" lastname=\"Petit\" startpos=\"4\"/>"
                 "</competitors></category></categories><runs/></group></groups>") != nullptr);
    const CDMEvent* pRound = pDm->GetEventList()->FindChildByName(f.events[0], "Round 1");
    Check(pRound != nullptr);
    f.events[2] = pRound->GetEventId();
    pDm->SaveAll();
    return f;
  }();
  return fixture;
}

bool IsGroupsDocument(const std::string& strText) {
  CXMLDocument doc;
  return doc.LoadString(strText) && doc.FindElement("/groups");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  SetDebugOutputEnabled(false);
  const SFixture& fixture = Fixture();
  const std::string& strWork = fixture.work.Path();
  std::error_code ec;
  std::filesystem::remove_all(strWork + "Data", ec);
  std::filesystem::copy(fixture.pristine.Path() + "Data", strWork + "Data", std::filesystem::copy_options::recursive, ec);
  Check(!ec);
  fuzzdm::StoreOf(strWork).CopyFrom(fuzzdm::StoreOf(fixture.pristine.Path()));
  const uint32_t nEvent = fixture.events[pData[0] % 3];
  const std::string strText(reinterpret_cast<const char*>(pData + 1), nSize - 1);

  std::string strAfter;
  {
    std::unique_ptr<CQuietDataManager> pDm = StartModule(strWork);
    const bool bAnswered = Import(*pDm, nEvent, strText) != nullptr;
    // Only a whole document whose root is "groups" is taken (and not every one of them).
    if (!IsGroupsDocument(strText)) Check(!bAnswered);
    strAfter = Export(*pDm, nEvent);
    Check(IsGroupsDocument(strAfter));
    pDm->SaveAll();
  }
  std::unique_ptr<CQuietDataManager> pAgain = StartModule(strWork);
  Check(Export(*pAgain, nEvent) == strAfter);
  return 0;
}
