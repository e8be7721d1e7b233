// The settings, championship and transponder translation lists of the Data Manager from
// arbitrary bytes. The first byte picks what the rest is:
//   0-3  the content of "Settings.data", "Championships.data", "TxTranslations.data" or the
//        older "TxTranslationSetup.dat" (version word first, so every layout is reached);
//   4-7  a run of requests from a subscribed client: per request one byte naming the id
//        (273-275, 257-259, 128-130), a 16-bit length and that many payload bytes.
// The module starts on the folder with the system's own lists; after the requests it is
// destroyed, which saves.
//
// Whatever the bytes: every answer reads whole as its request's layout; a file that did not
// load is kept aside byte for byte; the module started again on what was saved moves nothing
// aside and holds what the first one held, and a third start holds the same again.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "foundation/DebugPrint.h"
#include "foundation/ZBBuffer.h"
#include "fuzz/FuzzDataManager.h"

namespace {

using namespace fuzzdm;

const std::string& Folder() { return DataFolder("shared"); }

std::unique_ptr<CQuietDataManager> Start() { return StartModule(Folder(), true); }

std::vector<uint8_t> Parts(const CDataManager& dm) {
  CZBBuffer buffer;
  for (EDMList eList : {kTxTranslationList, kChampionshipList, kSettingList}) dm.WriteListPart(eList, buffer);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// The answer's payload read as its id's layout, to its end.
bool ReadsWhole(CMessage& answer) {
  answer.Rewind();
  std::string s;
  switch (answer.m_nId) {
    case MSG_OPTION_ADDED:
    case MSG_OPTION_MODIFIED: answer.ReadString(s).ReadString(s); break;
    case MSG_OPTION_REMOVED: answer.ReadString(s); break;
    case MSG_CHAMPIONSHIP_ADDED:
    case MSG_CHAMPIONSHIP_MODIFIED: answer.GetInt(); answer.ReadString(s).ReadString(s).ReadString(s); break;
    case MSG_TX_TRANSLATION_ADDED:
    case MSG_TX_TRANSLATION_MODIFIED: answer.GetInt(); answer.ReadString(s); break;
    case MSG_CHAMPIONSHIP_REMOVED:
    case MSG_TX_TRANSLATION_REMOVED: answer.GetInt(); break;
    default: return false;
  }
  return !answer.IsFailed() && answer.GetRemaining() == 0;
}

std::string ReadAll(const std::string& strPath) {
  std::ifstream f(strPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  SetDebugOutputEnabled(false);
  static const char* const kFiles[] = {"Settings.data", "Championships.data", "TxTranslations.data",
                                       "TxTranslationSetup.dat"};
  static const uint16_t kIds[] = {MSG_OPTION_ADDED,         MSG_OPTION_MODIFIED,         MSG_OPTION_REMOVED,
                                  MSG_CHAMPIONSHIP_ADDED,   MSG_CHAMPIONSHIP_MODIFIED,   MSG_CHAMPIONSHIP_REMOVED,
                                  MSG_TX_TRANSLATION_ADDED, MSG_TX_TRANSLATION_MODIFIED, MSG_TX_TRANSLATION_REMOVED};
  const std::string strData = Folder() + "Data/";
  const bool bFile = (pData[0] & 4) == 0;
  const std::string strContent(reinterpret_cast<const char*>(pData + 1), nSize - 1);
  if (bFile)
    ResetData(Folder(), kFiles[pData[0] % 4], pData + 1, nSize - 1);
  else
    ResetData(Folder());

  std::vector<uint8_t> first;
  {
    std::unique_ptr<CQuietDataManager> pDm = Start();
    if (bFile && pDm->m_nFilesAside > 0) {
      bool bKept = false;
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(strData, ec))
        if (entry.path().filename().string().find(".unreadable") != std::string::npos)
          bKept = bKept || ReadAll(entry.path().string()) == strContent;
      Check(bKept);
    }
    for (size_t i = 1; !bFile && i + 3 <= nSize;) {
      const uint16_t nId = kIds[pData[i] % 9];
      const size_t nLength = std::min<size_t>(pData[i + 1] | pData[i + 2] << 8, nSize - i - 3);
      std::unique_ptr<CMessage> pRequest = Request(nId);
      pRequest->WriteBytes(pData + i + 3, static_cast<uint32_t>(nLength));
      pRequest->Rewind();
      std::unique_ptr<CMessage> pAnswer = pDm->HandleMessage(*pRequest);
      if (pAnswer) Check(pAnswer->m_nId == nId && ReadsWhole(*pAnswer));
      i += 3 + nLength;
    }
    first = Parts(*pDm);
  }
  CheckRestarts(
      Start, [](CQuietDataManager& dm) { return dm.m_nFilesAside; }, Parts,
      [&first](CQuietDataManager& again) { Check(Parts(again) == first); });
  return 0;
}
