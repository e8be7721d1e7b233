#pragma once
// What the Result Manager's tests share:
// - CDirectResultManager: the module driven on the test's thread, its own container record
//   giving it an address, with what it sends and logs kept; KernelSendMessageAndWait has no
//   hook there and so always comes back without an answer.
// - SManager: such a module started on a temporary data folder, bound to a Data Manager
//   at kDataManager and loaded with a snapshot; consoles send it requests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/DataTestSupport.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/ModuleContainer.h"
#include "results/ResultManager.h"
#include "results/ResultSettings.h"

namespace rmtest {

using datactest::Event;
using datactest::Merge;
using datactest::RunRecord;
using datactest::SSnapshot;
using datactest::Track;
using kerneltest::CTempFolder;
using kerneltest::SSeen;
using modeltest::kOwnComputer;
using modeltest::kOwnProcess;

inline const CModuleAddress kDataManager(4, kOwnProcess, kOwnComputer);
inline const CModuleAddress kSelf(CResultManager::kModuleId, kOwnProcess, kOwnComputer);
// Consoles: modules 0x21 onwards of the own process.
inline CModuleAddress Console(uint16_t nIndex) { return CModuleAddress(static_cast<uint16_t>(0x21 + nIndex), kOwnProcess, kOwnComputer); }
constexpr const char* kServerText = "dm-host";
constexpr const char* kHostName = "rm-host";

class CDirectResultManager : public CResultManager {
 public:
  explicit CDirectResultManager(SResultManagerSetup setup)
      : CResultManager(std::move(setup)), m_record(kModuleId, kOwnProcess, kOwnComputer, nullptr, nullptr) {
    m_pContainer = &m_record;
  }
  ~CDirectResultManager() override { m_pContainer = nullptr; }

  void KernelSendMessage(CMessage* pMessage) override {
    if (pMessage && pMessage->m_nId != MSG_LOG_ITEM) m_sent.push_back(SSeen::Of(*pMessage));
    delete pMessage;
  }
  void Log(const std::string& strLabel, const std::string& strText, uint8_t, uint32_t) override {
    m_logs.push_back(strLabel + ":" + strText);
  }

  std::vector<SSeen> m_sent;
  std::vector<std::string> m_logs;

 private:
  CModuleContainer m_record;
};

struct SManager {
  CTempFolder folder;
  std::unique_ptr<CDirectResultManager> pModule;

  explicit SManager(CViewServiceFactory viewFactory = nullptr) {
    ResetResultSettings();
    SResultManagerSetup setup;
    setup.strDataFolder = folder.DataFolder();
    setup.strHostName = kHostName;
    setup.viewFactory = viewFactory;
    pModule = std::make_unique<CDirectResultManager>(setup);
    pModule->OnStart();
  }
  ~SManager() { ResetResultSettings(); }

  CDirectResultManager& Module() { return *pModule; }
  CData& Data() { return *Module().GetData(); }

  // Binds the data client to kDataManager and gives it the hello's answer; the snapshot comes
  // with Load.
  void Bind() {
    Module().OnModuleAnnounced(kDataManager.nModuleId, kDataManager.nProcessId, kDataManager.nComputerId, 1);
    FromDataManager(MSG_SUBSCRIBE, [](CMessage& m) { m.WriteString(kServerText); });
  }
  void Load(const SSnapshot& snapshot) { FromDataManager(MSG_ALL_DATA, datactest::Snapshot(snapshot)); }
  void Start(const SSnapshot& snapshot = SSnapshot()) {
    Bind();
    Load(snapshot);
    Clear();
  }

  std::unique_ptr<CMessage> Receive(const CModuleAddress& from, uint16_t nId,
                                    const std::function<void(CMessage&)>& write = nullptr, int64_t nInnerId = 0) {
    CMessage message(nId, kSelf);
    message.SetSource(from);
    message.m_nInnerId = nInnerId;
    if (write) write(message);
    message.Rewind();
    return Module().HandleMessage(message);
  }
  void FromDataManager(uint16_t nId, const std::function<void(CMessage&)>& write = nullptr, int64_t nInnerId = 0) {
    Receive(kDataManager, nId, write, nInnerId);
  }
  // A console's subscription: the reply's id.
  uint16_t Subscribe(const CModuleAddress& console, uint32_t nFull, uint32_t nVersion = CResultManager::kProtocolVersion) {
    std::unique_ptr<CMessage> pReply =
        Receive(console, MSG_SUBSCRIBE, [&](CMessage& m) { m.WriteUInt(nFull).WriteUInt(nVersion); });
    return pReply ? pReply->m_nId : 0xFFFF;
  }

  void Clear() {
    Module().m_sent.clear();
    Module().m_logs.clear();
  }
  std::vector<SSeen> SentTo(const CModuleAddress& to, uint16_t nId = 0xFFFF) const {
    std::vector<SSeen> out;
    for (const SSeen& s : pModule->m_sent)
      if (s.to == to && (nId == 0xFFFF || s.nId == nId)) out.push_back(s);
    return out;
  }
  size_t CountLogs(const std::string& strLabel) const {
    size_t n = 0;
    for (const std::string& s : pModule->m_logs) n += s.rfind(strLabel + ":", 0) == 0;
    return n;
  }
};

inline std::vector<uint8_t> Bytes(const CZBBuffer& buffer) {
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace rmtest
