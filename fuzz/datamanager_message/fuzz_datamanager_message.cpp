// The Data Manager fed arbitrary messages over a temporary data folder, with the system's own
// lists. Each input is a script of steps, each led by one byte:
// - 0: a module announced: address selector, active byte;
// - 1: the settings changed; 2: a timer tick (the periodic save);
// - otherwise a message: id selector (below 0xF0 an id of the data protocol or the decoder
//   data, else a raw u16 id follows), source selector, u16 length and that many payload bytes.
// Before the script, client A subscribes with this protocol's word and client B with another.
// After every message: a sender that is not a client of this protocol version (other than a
// hello, an unsubscribe or decoder data) got no reply and made the module send nothing; a
// reply goes to the sender; a read past the payload shows under ASan. Backups and restores
// stay beneath one root inside the data folder. After the script the module is destroyed (its
// save) and a new one loads the folder: every data file and the store must load as they are,
// none moved aside.
#include <cstdint>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
#include "foundation/DebugPrint.h"
#include "fuzz/FuzzScript.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0404;
constexpr uint32_t kOwnProcess = 4444;

const CModuleAddress kSources[] = {
    {0x21, kOwnProcess, kOwnComputer},  // A: subscribed
    {0x22, kOwnProcess, kOwnComputer},  // B: another protocol version
    {0x23, kOwnProcess, kOwnComputer},  // never subscribed
    {0x30, 77, 0x2222},                 // a console's module
    {3, kOwnProcess, kOwnComputer},     // the decoder module of the process
    {3, 78, 0x3333},                    // a far decoder module
};
constexpr size_t kSourceCount = sizeof kSources / sizeof kSources[0];

const uint16_t kKnownIds[] = {
    MSG_SUBSCRIBE,         MSG_UNSUBSCRIBE,       MSG_ALL_DATA,           MSG_BACKUP,
    MSG_RESTORE,           MSG_FIELD_ADDED,       MSG_FIELD_REMOVED,      MSG_FIELD_MODIFIED,
    MSG_TRACK_ADDED,       MSG_TRACK_MODIFIED,    MSG_TIMELINE_ADDED,     MSG_TIMELINE_MODIFIED,
    MSG_TIMELINE_REMOVED,  MSG_SECTION_ADDED,     MSG_SECTION_MODIFIED,   MSG_SECTION_REMOVED,
    MSG_EVENT_ADDED,       MSG_EVENT_MODIFIED,    MSG_EVENT_SUBSCRIBE,    MSG_EVENT_RELEASE,
    MSG_RUN_ADDED,         MSG_RUN_MODIFIED,      MSG_RANGE_ADDED,        MSG_RANGE_MODIFIED,
    MSG_RANGE_REMOVED,     MSG_ANNOUNCEMENT_ADDED, MSG_ANNOUNCEMENT_MODIFIED, MSG_ANNOUNCEMENT_REMOVED,
    MSG_RUN_SUBSCRIBE,     MSG_RUN_RELEASE,       MSG_MERGE_ADDED,        MSG_MERGE_MODIFIED,
    MSG_MERGE_ROWS_ADDED,  MSG_MERGE_ROWS_MODIFIED, MSG_MERGE_ROWS_REMOVED, MSG_MERGE_SUBSCRIBE,
    MSG_MERGE_RELEASE,     MSG_COMPETITOR_ADDED,  MSG_COMPETITOR_MODIFIED, MSG_COMPETITOR_REMOVED,
    MSG_RUN_PASSINGS,      MSG_PASSINGS_ADDED,    MSG_PASSING_MODIFIED,   MSG_RUN_PASSINGS_RELEASE,
    116,                   117,                   MSG_TX_TRANSLATION_ADDED, MSG_TX_TRANSLATION_MODIFIED,
    MSG_TX_TRANSLATION_REMOVED, MSG_CHAMPIONSHIP_ADDED, MSG_CHAMPIONSHIP_MODIFIED, MSG_CHAMPIONSHIP_REMOVED,
    MSG_OPTION_ADDED,      MSG_OPTION_MODIFIED,   MSG_OPTION_REMOVED,     MSG_EVENT_GROUPS_IMPORT,
    MSG_EVENT_GROUPS_EXPORT, MSG_CATEGORY_ADDED,  MSG_CATEGORY_MODIFIED,  MSG_CATEGORY_REMOVED,
    MSG_DEC_SUBSCRIBE,     MSG_DEC_PASSINGS,      MSG_DEC_PASSING_BATCH,  MSG_DEC_DECODER_LIST,
};
constexpr size_t kKnownCount = sizeof kKnownIds / sizeof kKnownIds[0];

const std::string& DataFolder();

// The module with a record container (its own address) and what it sends counted, not routed.
class CFuzzDataManager : public CDataManager {
 public:
  explicit CFuzzDataManager(SDataManagerSetup setup)
      : CDataManager(std::move(setup)), m_record(kModuleId, kOwnProcess, kOwnComputer, nullptr, nullptr) {
    m_pContainer = &m_record;
  }
  ~CFuzzDataManager() override { m_pContainer = nullptr; }
  using CDataManager::KernelSendMessage;
  void KernelSendMessage(CMessage* pMessage) override {
    ++m_nSent;
    delete pMessage;
  }
  // Every data file whose load stops for another reason than missing or empty is moved aside
  // (or kept, said under the same label); a store that does not open says so.
  void Log(const std::string& strLabel, const std::string&, uint8_t, uint32_t) override {
    if (strLabel == "fileaside" || strLabel == "storeaside" || strLabel == "SQLitelayerConnect") ++m_nUnloadable;
  }
  std::vector<std::string> GetBackupRoots() override { return {DataFolder() + "Backups"}; }

  size_t m_nSent = 0;
  size_t m_nUnloadable = 0;

 private:
  CModuleContainer m_record;
};

// One data folder for the whole run, removed when the fuzzer exits.
class CDataFolder {
 public:
  CDataFolder() {
    // In memory where there is such a folder: every input saves and syncs its files twice.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string strPattern = (base / "velion-fuzz-dm-XXXXXX").string();
    if (!mkdtemp(strPattern.data())) std::abort();
    m_path = strPattern;
  }
  ~CDataFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  std::string Text() const { return m_path.string() + "/"; }

 private:
  std::filesystem::path m_path;
};

const std::string& DataFolder() {
  static const CDataFolder folder;
  static const std::string strText = folder.Text();
  return strText;
}

std::unique_ptr<CMessage> Deliver(CFuzzDataManager& dm, const CModuleAddress& from, uint16_t nId,
                                  const std::vector<uint8_t>& payload) {
  CMessage message(nId, CModuleAddress(CDataManager::kModuleId, kOwnProcess, kOwnComputer));
  message.SetSource(from);
  message.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  message.Rewind();
  const bool bGated = from.nModuleId != 3 && nId != MSG_SUBSCRIBE && nId != MSG_UNSUBSCRIBE &&
                      !dm.IsAcceptedClient(from);
  const size_t nSentBefore = dm.m_nSent;
  std::unique_ptr<CMessage> pReply = dm.HandleMessage(message);
  if (bGated && (pReply || dm.m_nSent != nSentBefore)) std::abort();
  if (pReply && pReply->m_To != from) std::abort();
  return pReply;
}

std::vector<uint8_t> HelloPayload(uint32_t nWord) {
  CZBBuffer buffer;
  buffer.WriteUInt(1).WriteUInt(nWord);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetDebugOutputEnabled(false);
  SDataManagerSetup setup;
  setup.strDataFolder = DataFolder();
  setup.strHostName = "fuzz-host";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  auto pDm = std::make_unique<CFuzzDataManager>(setup);
  CFuzzDataManager& dm = *pDm;
  dm.OnStart();
  Deliver(dm, kSources[0], MSG_SUBSCRIBE, HelloPayload(kDataProtocolWord));
  Deliver(dm, kSources[1], MSG_SUBSCRIBE, HelloPayload(0x01000001));
  CFuzzScript script(data, size);
  while (!script.AtEnd()) {
    const uint8_t nOp = script.Byte();
    if (nOp == 0) {
      const CModuleAddress& a = kSources[script.Byte() % kSourceCount];
      dm.OnModuleAnnounced(a.nModuleId, a.nProcessId, a.nComputerId, script.Byte() & 1);
    } else if (nOp == 1) {
      dm.OnSettingsChanged();
    } else if (nOp == 2) {
      dm.OnTimer();
    } else {
      const uint8_t nSelector = script.Byte();
      const uint16_t nId = nSelector < 0xF0 ? kKnownIds[nSelector % kKnownCount] : script.UShort();
      const CModuleAddress& from = kSources[script.Byte() % kSourceCount];
      const std::vector<uint8_t> payload = script.Bytes(script.UShort());
      Deliver(dm, from, nId, payload);
    }
  }
  pDm.reset();
  CFuzzDataManager next(setup);
  next.OnStart();
  if (next.m_nUnloadable) std::abort();
  return 0;
}
