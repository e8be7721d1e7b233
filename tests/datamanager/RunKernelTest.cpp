// A run of the Data Manager served over a real link: a server process runs the Data Manager on a
// passing file of a 24-hour race, whose run (held by a small stand-in of the run list's slot)
// owns the whole file; a console process subscribes across the link and asks for the run's
// passings, which come back as one frame.
#include <gtest/gtest.h>

#include <filesystem>

#include "RunTestSupport.h"
#include "dataclient/DataKernelTestSupport.h"

namespace {

using datakerneltest::SNode;
using kerneltest::CRecorder;

constexpr int32_t kServerRun = 0x40000001;
constexpr uint16_t kConsoleModule = 0x31;

// The run list's slot as far as one run goes: requests that name the run reach it.
class CRunSlot : public CDMList {
 public:
  explicit CRunSlot(CDataManager& owner) : m_run(owner) { m_run.SetId(kServerRun); }
  std::unique_ptr<CMessage> OnMessage(CMessage& message) override {
    if (message.GetUInt() != static_cast<uint32_t>(kServerRun)) return nullptr;
    if (m_run.GetRangeCount() == 0) m_run.OpenRange(0);
    return m_run.OnMessage(message);
  }
  void RemoveClient(const CModuleAddress& address) override { m_run.RemoveClient(address); }

 private:
  CDMRun m_run;
};

TEST(RunKernelTest, ADaysRaceOfPassingsReachesAConsoleOverALinkInOneFrame) {
  constexpr uint32_t kPassings = 220000;
  SNode server(0x00000B0000000002, 200);
  const std::string strData = server.folder.DataFolder() + "Data/";
  std::filesystem::create_directories(strData);
  // Prime passings: a run without a track takes every one.
  passingtest::WriteBytes(strData + "Passings.data",
                          runtest::FileOf(kPassings, [](uint32_t, CDMPassing& p) { p.SetBits(0x10); }));
  SDataManagerSetup setup;
  setup.strDataFolder = server.folder.DataFolder();
  setup.strHostName = "host200";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  setup.createList = [](EDMList eList, CDataManager& owner) -> std::unique_ptr<CDMList> {
    if (eList == kRunList) return std::make_unique<CRunSlot>(owner);
    return CreateDataManagerList(eList, owner);
  };
  ASSERT_NE(server.pKernel->RegisterModule(CModuleDescriptor(CDataManager::kModuleId, CDataManager::kModuleName, 0,
                                                             [setup] { return new CDataManager(setup); })),
            nullptr);
  server.pKernel->RequestStartAllModules();

  // The console: hello on the command, then 112 for the run once the hello is answered.
  SNode console(0x00000A0000000001, 100);
  const CModuleAddress dataManager(CDataManager::kModuleId, 200, 0x00000B0000000002);
  auto pSeen = std::make_shared<CRecorder>();
  ASSERT_NE(console.pKernel->RegisterModule(CModuleDescriptor(kConsoleModule, "Console", 0, [pSeen, dataManager] {
    return new kerneltest::CProbeModule(pSeen, [dataManager](kerneltest::CProbeModule& module, CMessage& message) {
      if (message.m_nId == datakerneltest::kCmdRun) {
        auto pHello = std::make_unique<CMessage>(MSG_SUBSCRIBE, dataManager);
        pHello->WriteUInt(1).WriteUInt(kDataProtocolWord);
        module.KernelSendMessage(std::move(pHello));
      } else if (message.m_nId == MSG_SUBSCRIBE && message.m_From.nModuleId == CDataManager::kModuleId) {
        auto pAsk = std::make_unique<CMessage>(MSG_RUN_PASSINGS, dataManager);
        pAsk->WriteInt(kServerRun);
        module.KernelSendMessage(std::move(pAsk));
      }
      return std::unique_ptr<CMessage>();
    });
  })),
            nullptr);
  console.pKernel->RequestStartAllModules();
  ASSERT_NE(server.Port(), 0);
  console.pKernel->RequestOpenConnection(0x0100007F, server.Port());
  ASSERT_TRUE(pSeen->WaitUntil([&](const std::vector<kerneltest::SSeen>& items) {
    for (const kerneltest::SSeen& s : items)
      if (s.nId == kerneltest::kSeenAnnounced && s.from == dataManager && s.nInnerId) return true;
    return false;
  }));
  auto pWake = std::make_unique<CMessage>(datakerneltest::kCmdRun, CModuleAddress(kConsoleModule, 0, 0));
  pWake->SetSource(CModuleAddress(datakerneltest::kCommander, 100, 0x00000A0000000001));
  console.pKernel->Post(std::move(pWake));

  // Reading, sending and decoding 18 MB under the sanitizers on a loaded machine: a generous
  // time-out, which matters only on failure.
  bool bAnswered = false;
  for (int i = 0; i < 9 && !bAnswered; ++i)
    bAnswered = pSeen->WaitUntil([](const std::vector<kerneltest::SSeen>& items) {
      for (const kerneltest::SSeen& s : items)
        if (s.nId == MSG_RUN_PASSINGS) return true;
      return false;
    });
  ASSERT_TRUE(bAnswered);
  std::vector<kerneltest::SSeen> replies;
  for (const kerneltest::SSeen& s : pSeen->Items())
    if (s.nId == MSG_RUN_PASSINGS) replies.push_back(s);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].from, dataManager);
  ASSERT_EQ(replies[0].payload.size(), 8u + 82u * kPassings);
  const passingtest::SPassingPayload reply = passingtest::DecodePassings(replies[0].payload);
  ASSERT_TRUE(reply.bWhole);
  EXPECT_EQ(reply.nHead, kServerRun);
  ASSERT_EQ(reply.nCount, kPassings);
  for (uint32_t i = 0; i < kPassings; i += 9973) {
    ASSERT_EQ(reply.passings[i]->GetId(), static_cast<int32_t>(i));
    EXPECT_EQ(passingtest::StoredFields(*reply.passings[i]),
              passingtest::StoredFieldsWithId(*passingtest::MakePassing(i, 0x10), static_cast<int32_t>(i)));
  }
}

}  // namespace
