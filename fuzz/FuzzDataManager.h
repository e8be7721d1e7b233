#pragma once
// What the Data Manager's fuzz targets share: the module on a data folder of the process,
// started as the system starts it (and again, to check what it saved), quiet but for the files
// and blobs it moves aside; a client's requests; the check that ends a run.
//
// Everything stays in memory, so that an input costs the module's work and not the disk's: the
// data folders lie in a RAM folder (/dev/shm where there is one), where a flush costs nothing,
// and the store "Objects.data" is an SQLite database in memory (CMemoryStore).
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
#include "datamanager/DataStore.h"
#include "kernel/MessageIds.h"

namespace fuzzdm {

inline void Check(bool b) {
  if (!b) std::abort();
}

constexpr int64_t kOwnComputer = 0x0000AABBCCDD0404;
constexpr uint32_t kOwnProcess = 4444;
inline const CModuleAddress kClient(0x21, kOwnProcess, kOwnComputer);

// Counts the files and the blobs it moves aside; what it sends goes to OnSent, then nowhere.
class CQuietDataManager : public CDataManager {
 public:
  using CDataManager::CDataManager;
  void Log(const std::string& strLabel, const std::string&, uint8_t, uint32_t) override {
    if (strLabel == "fileaside") ++m_nFilesAside;
    if (strLabel == "blobaside") ++m_nBlobsAside;
  }
  void KernelSendMessage(CMessage* pMessage) override {
    if (pMessage) OnSent(*pMessage);
    delete pMessage;
  }
  virtual void OnSent(const CMessage& /*message*/) {}
  int Aside() const { return m_nFilesAside + m_nBlobsAside; }
  void ResetAside() { m_nFilesAside = m_nBlobsAside = 0; }

  int m_nFilesAside = 0;
  int m_nBlobsAside = 0;
};

// A new folder "velion-fuzz-<name>-..." in the RAM folder, else in the temporary folder.
inline std::string MakeFolder(const std::string& strName) {
  std::error_code ec;
  const std::filesystem::path ram("/dev/shm");
  const std::filesystem::path base = std::filesystem::is_directory(ram, ec) ? ram : std::filesystem::temp_directory_path();
  std::string strPattern = (base / ("velion-fuzz-" + strName + "-XXXXXX")).string();
  if (!mkdtemp(strPattern.data())) std::abort();
  return strPattern + "/";
}

// A folder of the process (MakeFolder), removed with what it holds when the process ends.
class CFuzzFolder {
 public:
  explicit CFuzzFolder(const std::string& strName) : m_strPath(MakeFolder(strName)) {}
  ~CFuzzFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
  }
  CFuzzFolder(const CFuzzFolder&) = delete;
  CFuzzFolder& operator=(const CFuzzFolder&) = delete;
  const std::string& Path() const { return m_strPath; }

 private:
  const std::string m_strPath;
};

// The process's data folder, made once; the name of the first call holds.
inline const std::string& DataFolder(const char* pszName) {
  static const CFuzzFolder folder(pszName);
  return folder.Path();
}

// The store of a data folder in memory. SQLite's memdb file system becomes the process's
// default, so the path the module opens ("Data/Objects.data") names a database in memory that
// every connection naming that path shares. A connection of the harness keeps it while the
// modules on the folder stop and start; the first store must be made before any module opens
// one.
class CMemoryStore {
 public:
  explicit CMemoryStore(const std::string& strFolder)
      : m_strPath(strFolder + "Data/" + CDataStore::kFileName) {
    UseMemoryDatabases();
    Open();
  }
  ~CMemoryStore() { sqlite3_close(m_pKeeper); }
  CMemoryStore(const CMemoryStore&) = delete;
  CMemoryStore& operator=(const CMemoryStore&) = delete;

  // Empty again; no module may hold the store open.
  void Reset() {
    sqlite3_close(m_pKeeper);
    m_pKeeper = nullptr;
    Open();
  }
  // The other store's content, whole, in place of this one's.
  void CopyFrom(const CMemoryStore& other) {
    Reset();
    sqlite3_backup* pBackup = sqlite3_backup_init(m_pKeeper, "main", other.m_pKeeper, "main");
    Check(pBackup != nullptr);
    Check(sqlite3_backup_step(pBackup, -1) == SQLITE_DONE);
    Check(sqlite3_backup_finish(pBackup) == SQLITE_OK);
  }

 private:
  static void UseMemoryDatabases() {
    static const bool bDone = [] {
      // Each start opens a connection; its lookaside pool would be a fresh 120 KB under the
      // sanitizer's allocator every time.
      Check(sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0) == SQLITE_OK);
      Check(sqlite3_initialize() == SQLITE_OK);
      sqlite3_vfs* pMemory = sqlite3_vfs_find("memdb");
      Check(pMemory != nullptr && sqlite3_vfs_register(pMemory, 1) == SQLITE_OK);
      return true;
    }();
    (void)bDone;
  }
  void Open() {
    Check(sqlite3_open_v2(m_strPath.c_str(), &m_pKeeper, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) ==
          SQLITE_OK);
  }

  const std::string m_strPath;
  sqlite3* m_pKeeper = nullptr;
};

// The store of the folder, made at the first call.
inline CMemoryStore& StoreOf(const std::string& strFolder) {
  static std::map<std::string, std::unique_ptr<CMemoryStore>> stores;
  std::unique_ptr<CMemoryStore>& pStore = stores[strFolder];
  if (!pStore) pStore = std::make_unique<CMemoryStore>(strFolder);
  return *pStore;
}

// Empties the folder's "Data/" and its store; then, when a file name is given, writes the
// bytes into it. No module may be running on the folder.
inline void ResetData(const std::string& strFolder, const char* pszFile = nullptr, const uint8_t* p = nullptr,
                      size_t n = 0) {
  const std::string strData = strFolder + "Data/";
  std::error_code ec;
  std::filesystem::remove_all(strData, ec);
  std::filesystem::create_directories(strData, ec);
  StoreOf(strFolder).Reset();
  if (!pszFile) return;
  std::ofstream out(strData + pszFile, std::ios::binary);
  out.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(n));
}

// A request of kClient to the module, its payload written by the caller.
inline std::unique_ptr<CMessage> Request(uint16_t nId) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(CDataManager::kModuleId, 0, 0));
  p->SetSource(kClient);
  return p;
}

// The module on the folder with the system's own lists, its files on a regular file system;
// with kClient subscribed when asked.
template <class TModule = CQuietDataManager>
std::unique_ptr<TModule> StartModule(const std::string& strFolder, bool bSubscribe) {
  SDataManagerSetup setup;
  setup.strDataFolder = strFolder;
  setup.strHostName = "fuzz-host";
  setup.isFatFileSystem = [](const std::string&) { return false; };
  auto p = std::make_unique<TModule>(setup);
  p->OnStart();
  if (!bSubscribe) return p;
  std::unique_ptr<CMessage> pHello = Request(MSG_SUBSCRIBE);
  pHello->WriteUInt(1).WriteUInt(kDataProtocolWord);
  pHello->Rewind();
  p->HandleMessage(*pHello);
  return p;
}

// What a run checks once its first module is gone (which saved): a second start moves nothing
// aside (fnAside counts what it moved), and a third start holds what the second held
// (fnSnapshot). fnSecond works on the second module before its snapshot. The third module is
// handed back for any further check.
template <class FnStart, class FnAside, class FnSnapshot, class FnSecond>
auto CheckRestarts(FnStart fnStart, FnAside fnAside, FnSnapshot fnSnapshot, FnSecond fnSecond) {
  auto pAgain = fnStart();
  Check(fnAside(*pAgain) == 0);
  fnSecond(*pAgain);
  const std::vector<uint8_t> second = fnSnapshot(*pAgain);
  pAgain.reset();
  auto pThird = fnStart();
  Check(fnSnapshot(*pThird) == second);
  return pThird;
}

}  // namespace fuzzdm
