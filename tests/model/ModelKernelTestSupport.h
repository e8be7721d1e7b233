#pragma once
// A kernel of one process with two modules: a stand-in server module (data manager or decoder
// module) and a client module that holds model objects and reports each line of its call log
// as a record with the id kSeenLine. Tests command the client and read what it saw and what
// the server received from it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/KernelTestSupport.h"
#include "kernel/KernelThread.h"
#include "kernel/Package.h"

namespace modeltest {

using kerneltest::CCaptureQueue;
using kerneltest::CRecorder;
using kerneltest::CTempFolder;
using kerneltest::SSeen;

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0101;
constexpr uint32_t kOwnProcess = 4242;
constexpr uint16_t kClient = 5;
// What the client reports: each line of its call log, as a record with this id.
constexpr uint16_t kSeenLine = 0xF100;
inline const CModuleAddress& Outsider() {
  static const CModuleAddress address(0x50, kOwnProcess, kOwnComputer);
  return address;
}

// Hands each line of the log to the recorder, then empties the log.
inline void ReportLines(CRecorder& seen, std::vector<std::string>& log) {
  for (const std::string& line : log) {
    SSeen s;
    s.nId = kSeenLine;
    s.strLabel = line;
    seen.Add(s);
  }
  log.clear();
}

class ModelKernelTest : public testing::Test {
 protected:
  using Factory = std::function<CBaseModule*()>;

  // Registers the server as module nServerId and the client as kClient, and starts both.
  void StartKernel(uint16_t nServerId, const char* pszServerName, Factory server, Factory client) {
    m_nServerId = nServerId;
    CKernelIdentity own;
    own.nRole = kRoleDataServer;
    own.nComputerId = kOwnComputer;
    own.nProcessId = kOwnProcess;
    own.nProductId = 23;
    own.nAddress = 0x0100007F;
    own.strDataFolder = m_folder.DataFolder();
    m_pKernel = std::make_unique<CKernelThread>(&m_host, own);
    m_pKernel->SetLoggingQueue(&m_logging);
    ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(nServerId, pszServerName, 0, std::move(server))), nullptr);
    ASSERT_NE(m_pKernel->RegisterModule(CModuleDescriptor(kClient, "Model client", 0, std::move(client))), nullptr);
    ASSERT_TRUE(m_pKernel->Start());
    m_pKernel->RequestStartAllModules();
    ASSERT_TRUE(m_host.WaitForId(MSG_HOST_MODULE_INITIALISED, 2));
  }
  void TearDown() override { m_pKernel.reset(); }

  void Command(uint16_t nId) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(kClient, 0, 0));
    p->SetSource(Outsider());
    m_pKernel->Post(std::move(p));
  }
  bool WaitForLine(const std::string& strLine) {
    return m_pClient->WaitUntil([&](const std::vector<SSeen>& items) {
      for (const SSeen& s : items)
        if (s.strLabel == strLine) return true;
      return false;
    });
  }
  bool WaitForReceived(uint16_t nId) {
    return m_pServer->WaitUntil([&](const std::vector<SSeen>& items) {
      for (const SSeen& s : items)
        if (s.nId == nId) return true;
      return false;
    });
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const SSeen& s : m_pClient->ItemsWithId(kSeenLine)) lines.push_back(s.strLabel);
    return lines;
  }
  // What the server received from the client, other than kernel traffic.
  std::vector<SSeen> Received() {
    std::vector<SSeen> out;
    for (const SSeen& s : m_pServer->Items())
      if (s.nId < 0xF000 && s.from.nModuleId == kClient) out.push_back(s);
    return out;
  }
  CModuleAddress ServerAddress() const { return CModuleAddress(m_nServerId, kOwnProcess, kOwnComputer); }

  CTempFolder m_folder;
  CCaptureQueue m_host;
  CCaptureQueue m_logging;
  std::shared_ptr<CRecorder> m_pServer = std::make_shared<CRecorder>();
  std::shared_ptr<CRecorder> m_pClient = std::make_shared<CRecorder>();
  std::unique_ptr<CKernelThread> m_pKernel;
  uint16_t m_nServerId = 0;
};

}  // namespace modeltest
