// The event XML import (288) of riders into a sub-event that already holds riders, at two sizes
// measured in the same run: 1,000 new riders into 1,000 held, and 10,000 into 10,000. Each new
// rider is looked up by registration, added with its transponder (the sub-event keeps
// transponders unique) and announced to one client; the sub-event's containers are loaded from
// the store and saved back. The counter "ratio_10000_to_1000" is the time of the large import
// over that of the small one: ten times the work, so about 10 when the import scales linearly.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "datamanager/DMEventList.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
#include "foundation/DebugPrint.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

const CModuleAddress kClient(0x21, 1, 1);

// One client: every announcement is copied once, as the client list does; nothing is logged.
class CBenchDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void SendToClients(const CMessage& message, uint32_t) override {
    CMessage copy(message.m_nId, kClient);
    copy.CopyPayload(message);
    benchmark::DoNotOptimize(copy.GetData());
  }
  std::unique_ptr<CMessage> Receive(uint16_t nId, const std::function<void(CMessage&)>& write) {
    CMessage message(nId, CModuleAddress(kModuleId, 0, 0));
    message.SetSource(kClient);
    write(message);
    message.Rewind();
    return HandleMessage(message);
  }
};

// A sub-event "Round" of riders from the first: registration, names, transponder and fields.
std::string Text(int nFirst, int nCount) {
  std::string s = "<groups>\r\n<group name=\"Round\">\r\n<categories>\r\n<category name=\"Elite\">\r\n<competitors>\r\n";
  for (int i = nFirst; i < nFirst + nCount; ++i) {
    const std::string n = std::to_string(i);
    s += "<competitor no=\"" + n + "\" firstname=\"Rider\" lastname=\"Number " + n + "\" registration=\"LIC-" + n +
         "\" startpos=\"" + std::to_string(i % 60000) + "\" points=\"0\" hidden=\"no\" transponders=\"" +
         std::to_string(1000000 + i) + "\" additional1=\"club\"/>\r\n";
  }
  return s + "</competitors>\r\n</category>\r\n</categories>\r\n<runs/>\r\n</group>\r\n</groups>\r\n";
}

class CSetup {
 public:
  CSetup() {
    std::string strPattern = (std::filesystem::temp_directory_path() / "velion-bench-xml-XXXXXX").string();
    if (!mkdtemp(strPattern.data())) std::abort();
    m_strFolder = strPattern + "/";
  }
  ~CSetup() {
    m_pDm.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_strFolder, ec);
  }
  // A fresh module whose sub-event "Round" below the season holds nHeld riders, stored.
  void Prepare(int nHeld) {
    m_pDm.reset();
    std::error_code ec;
    std::filesystem::remove_all(m_strFolder + "Data", ec);
    SDataManagerSetup setup;
    setup.strDataFolder = m_strFolder;
    setup.strHostName = "bench";
    setup.isFatFileSystem = [](const std::string&) { return false; };
    m_pDm = std::make_unique<CBenchDataManager>(setup);
    m_pDm->OnStart();
    m_pDm->Receive(MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); });
    auto pAdded = m_pDm->Receive(MSG_EVENT_ADDED, [](CMessage& m) {
      m.WriteUInt(0);
      CBaseEvent event;
      event.SetName("Season");
      CZBBuffer form;
      event.Serialize(form, false);
      m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
    });
    pAdded->Rewind();
    m_nSeason = pAdded->GetUInt();
    Import(Text(0, nHeld));
    m_pDm->SaveAll();
  }
  void Import(const std::string& strText) {
    auto pReply = m_pDm->Receive(MSG_EVENT_GROUPS_IMPORT, [&](CMessage& m) { m.WriteUInt(m_nSeason).WriteString(strText); });
    if (!pReply) std::abort();
  }

 private:
  std::string m_strFolder;
  std::unique_ptr<CBenchDataManager> m_pDm;
  uint32_t m_nSeason = 0;
};

// Seconds of importing nCount new riders into a sub-event of nCount: the best of the rounds.
double ImportSeconds(CSetup& setup, int nCount, int nRounds) {
  const std::string strText = Text(nCount, nCount);
  double dBest = 1e9;
  for (int nRound = 0; nRound < nRounds; ++nRound) {
    setup.Prepare(nCount);
    const auto start = std::chrono::steady_clock::now();
    setup.Import(strText);
    dBest = std::min(dBest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return dBest;
}

void BM_ImportIntoHeldRiders(benchmark::State& state) {
  SetDebugOutputEnabled(false);
  CSetup setup;
  double dSmall = 0, dLarge = 0;
  for (auto _ : state) {
    dSmall = ImportSeconds(setup, 1000, 5);
    dLarge = ImportSeconds(setup, 10000, 3);
    state.SetIterationTime(dLarge);
  }
  state.counters["ms_1000_into_1000"] = dSmall * 1e3;
  state.counters["ms_10000_into_10000"] = dLarge * 1e3;
  state.counters["ratio_10000_to_1000"] = dSmall > 0 ? dLarge / dSmall : 0;
}
BENCHMARK(BM_ImportIntoHeldRiders)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
