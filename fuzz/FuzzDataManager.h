#pragma once
// What the Data Manager's fuzz targets share: the module on a data folder of the process,
// started as the system starts it (and again, to check what it saved), quiet but for the files
// and blobs it moves aside; a client's requests; the check that ends a run.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DataManager.h"
#include "datamanager/DataProtocol.h"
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

// The process's data folder, made once under the temporary folder ("velion-fuzz-<name>-...");
// the name of the first call holds.
inline const std::string& DataFolder(const char* pszName) {
  static const std::string strFolder = [pszName] {
    std::string strPattern =
        (std::filesystem::temp_directory_path() / (std::string("velion-fuzz-") + pszName + "-XXXXXX")).string();
    if (!mkdtemp(strPattern.data())) std::abort();
    return strPattern + "/";
  }();
  return strFolder;
}

// Empties the folder's "Data/"; then, when a file name is given, writes the bytes into it.
inline void ResetData(const std::string& strFolder, const char* pszFile = nullptr, const uint8_t* p = nullptr,
                      size_t n = 0) {
  const std::string strData = strFolder + "Data/";
  std::error_code ec;
  std::filesystem::remove_all(strData, ec);
  std::filesystem::create_directories(strData, ec);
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
