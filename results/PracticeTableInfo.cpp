// The practice table's information records: their file, the practice settings, the refresh
// bookkeeping and the proxy text it logs.
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <system_error>

#include "foundation/BoundedFormat.h"
#include "foundation/Datablock.h"
#include "foundation/IdText.h"
#include "foundation/XMLDocument.h"
#include "kernel/BaseModule.h"
#include "platform/AtomicFile.h"
#include "platform/Environment.h"
#include "platform/FileTransfer.h"
#include "results/PracticeTable.h"

namespace {

constexpr uint8_t kPriorityFailure = 10;
constexpr uint8_t kPriorityRefresh = 100;
// The proxy text is a registry value of at most this many bytes where the system came from.
constexpr size_t kMaxProxyText = 200;
constexpr size_t kLogTextSize = 128;

// "now + d" that stops at the largest time instead of wrapping.
int64_t AddSaturated(int64_t nTime, int64_t nDelta) {
  // The builtin returns true when the sum does not fit. A positive delta can only overflow at the
  // top and gives kNoTime, a negative one only at the bottom and gives INT64_MIN.
  int64_t n = 0;
  return __builtin_add_overflow(nTime, nDelta, &n) ? (nDelta > 0 ? kNoTime : INT64_MIN) : n;
}

// The length of "scheme://" at the start of the text, 0 when it has none.
size_t SchemeLength(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  size_t i = 1;
  while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return s.compare(i, 3, "://") == 0 ? i + 3 : 0;
}

}  // namespace

// --- the file ------------------------------------------------------------------------------

void CPracticeTable::Load() {
  LoadFile();
  ReadSettings();
}

void CPracticeTable::LoadFile() {
  if (m_strFolder.empty()) return;
  const std::string strPath = GetFilePath();
  // What a save killed before its rename left behind.
  platform::RemoveLeftoverTemporaries(m_strFolder, kFileName);
  CDatablock image;
  std::string strError;
  // The callback supplies the memory once the size is known; an empty file has nothing to fill and
  // takes the buffer as it is. Sizes up to kMaxFileSize, 64 MiB, fit the cast to 32 bits.
  const platform::EFileRead eRead = platform::ReadWholeFile(
      strPath, kMaxFileSize,
      [&image](uint64_t nSize) { return nSize ? image.SetLengthToFill(static_cast<uint32_t>(nSize)) : image.GetData(); },
      &strError);
  switch (eRead) {
    case platform::EFileRead::kOk:
      break;
    // No file yet is the normal first start: nothing is logged or moved, and the next save creates
    // it.
    case platform::EFileRead::kNotFound:
      return;
    case platform::EFileRead::kTooLarge:
      return MoveFileAside("it is too large");
    default:
      return MoveFileAside(strError.empty() ? std::string("it cannot be read") : strError);
  }
  const std::string strStop = ReadImage(image);
  if (strStop.empty()) return;
  MoveFileAside(strStop);
  // The records read stay; they are in no file now.
  if (m_infoList.GetCount() > 0) m_bRecordsChanged = true;
}

std::string CPracticeTable::ReadImage(CZBBuffer& image) {
  // The first start of the older program left an empty file.
  if (image.GetLength() == 0) return std::string();
  image.Rewind();
  const uint32_t nVersion = image.GetUInt();
  // The version counts only if it could be read: a file of three bytes is reported as cut short,
  // not as newer.
  if (!image.IsFailed() && nVersion > kFileVersion) return "it is of a newer version";
  const uint32_t nCount = image.GetUInt();
  // The count comes from the file, so the first failed read ends the loop as well; a huge count in
  // a short file does not keep it running.
  for (uint32_t i = 0; i < nCount && !image.IsFailed(); ++i) {
    const uint32_t nNumber = image.GetUInt();
    auto pRead = std::make_unique<CPracticeTransponderInfo>(nNumber);
    pRead->Serialize(image, true);
    // Only a complete record is handed over, and TakeRecord then owns it. With a count of 3 and a
    // cut inside the third record, two are taken and the third is deleted by its unique_ptr.
    if (!image.IsFailed()) TakeRecord(pRead.release());
  }
  return image.IsFailed() ? "it is cut short" : std::string();
}

void CPracticeTable::WriteImage(CZBBuffer& image) {
  // The count is the map's but the records come from the list. A reader depends on both having the
  // same size, so whoever adds a record must add it to both, as NewRow and TakeRecord do.
  image.WriteUInt(kFileVersion).WriteUInt(static_cast<uint32_t>(m_infoByNumber.GetCount()));
  for (CPracticeTransponderInfo* pInfo : m_infoList) pInfo->Serialize(image, false);
}

void CPracticeTable::TakeRecord(CPracticeTransponderInfo* pRead) {
  // One record per number, so that the map and the list agree and a save keeps every number.
  if (CPracticeTransponderInfo* pHeld = m_infoByNumber.Lookup(pRead->m_nNumber)) {
    // The later texts win, but the held object stays, because rows and the pending list may point
    // at it. The copy just read is deleted here, as this method owns it.
    pHeld->CopyTexts(*pRead);
    delete pRead;
    m_bRecordsChanged = true;
    return;
  }
  m_infoByNumber.SetAt(pRead->m_nNumber, pRead);
  m_infoList.Add(pRead);
}

void CPracticeTable::MoveFileAside(const std::string& strWhy) {
  const std::string strPath = GetFilePath();
  std::string strAside, strError;
  if (platform::MoveFileAside(strPath, &strAside, &strError)) {
    Log("Could not load [ " + strPath + " ] (" + strWhy + "); it is kept as [ " + strAside + " ].", kPriorityFailure);
    return;
  }
  m_bKeepFile = true;
  Log("Could not load [ " + strPath + " ] (" + strWhy + ") nor move it aside (" + strError +
          "); the transponder information is not saved until it loads.",
      kPriorityFailure);
}

bool CPracticeTable::Save() {
  const std::string strPath = GetFilePath();
  std::string strError;
  bool bSaved = false;
  if (m_strFolder.empty()) {
    // A module without a data folder (a probe) keeps nothing.
    WriteSettings();
    return false;
  }
  if (m_bKeepFile) {
    strError = "the file that could not be loaded is still there";
  } else {
    CDatablock image;
    WriteImage(image);
    std::error_code ec;
    // The folder may have gone since the constructor made it. The error code is not looked at,
    // since the write below fails with its own reason if the folder is still missing.
    std::filesystem::create_directories(m_strFolder, ec);
    if (image.IsFailed())
      strError = "the image could not be built";
    else
      bSaved = platform::WriteFileAtomically(strPath, image.GetData(), image.GetLength(), &strError);
  }
  // The flag is cleared only after a successful write, so that SaveIfChanged still finds work to
  // do at the module's stop.
  if (bSaved)
    m_bRecordsChanged = false;
  else
    Log("Transponder information not saved to [ " + strPath + " ] (" + strError + "); it is tried again at the next save.",
        kPriorityFailure);
  WriteSettings();
  return bSaved;
}

bool CPracticeTable::SaveIfChanged() { return m_bRecordsChanged ? Save() : true; }

// --- settings ------------------------------------------------------------------------------

void CPracticeTable::ReadSettings() {
  if (!m_pModule) return;
  const auto read = [this](const char* pszKey, int64_t& nMicros) {
    uint32_t nSeconds = 0;
    m_pModule->KernelGetSetting(pszKey, nSeconds, static_cast<uint32_t>(nMicros / kOneSecond));
    // At most 2^32 seconds: the product fits 64 bits with room to spare.
    nMicros = static_cast<int64_t>(nSeconds) * kOneSecond;
  };
  read(kMinimumLapTimeKey, m_nMinimumLapTime);
  read(kTimeoutKey, m_nTimeout);
  read(kCacheTimeoutKey, m_nCacheTimeout);
}

// Fractions of a second are dropped, but values that came from ReadSettings are whole and return
// unchanged: 3600 seconds are held as 3,600,000,000 and written as 3600.
void CPracticeTable::WriteSettings() {
  if (!m_pModule) return;
  m_pModule->KernelSetSetting(kMinimumLapTimeKey, static_cast<uint32_t>(m_nMinimumLapTime / kOneSecond));
  m_pModule->KernelSetSetting(kTimeoutKey, static_cast<uint32_t>(m_nTimeout / kOneSecond));
  m_pModule->KernelSetSetting(kCacheTimeoutKey, static_cast<uint32_t>(m_nCacheTimeout / kOneSecond));
}

// --- proxy and refresh ---------------------------------------------------------------------

std::string CPracticeTable::ProxyText(bool bEnabled, const std::string& strServer) {
  if (!bEnabled) return std::string();
  std::string strText = strServer;
  const size_t nHttp = strText.find("http=");
  // From "ftp=a:21;http=b:8080;https=c:443" this leaves "b:8080": first everything through "http="
  // goes, then everything from the next ';'.
  if (nHttp != std::string::npos) {
    strText.erase(0, nHttp + 5);
    const size_t nEnd = strText.find(';');
    if (nEnd != std::string::npos) strText.resize(nEnd);
  }
  // A user name and password never reach the log: everything up to the last '@' goes.
  const size_t nStart = SchemeLength(strText);
  const size_t nAt = strText.rfind('@');
  if (nAt != std::string::npos && nAt >= nStart) strText.erase(nStart, nAt + 1 - nStart);
  // The cut must come after the removal above: cutting first could drop the '@' and leave the
  // start of a long password in the text.
  if (strText.size() > kMaxProxyText) strText.resize(kMaxProxyText);
  return strText;
}

void CPracticeTable::ReadProxySetting() {
  std::string strServer;
  if (!platform::GetEnvironmentText("http_proxy", strServer)) platform::GetEnvironmentText("HTTP_PROXY", strServer);
  m_strProxyText = ProxyText(!strServer.empty(), strServer);
}

void CPracticeTable::RefreshTransponderInfo() {
  const int64_t nNow = GetNow();
  for (CPracticeRow* pRow : m_rows)
    if (pRow->m_pInfo && pRow->m_pInfo->IsDue(nNow)) m_pendingInfo.Add(pRow->m_pInfo, true);
  const char* pszProxy = m_strProxyText.empty() ? "Not used" : m_strProxyText.c_str();
  char szText[kLogTextSize];
  if (m_pendingInfo.GetCount() == 0) {
    FormatBounded(szText, sizeof szText, "All transponders are up to date (Proxy: %s)", pszProxy);
    Log(szText, kPriorityRefresh);
    return;
  }
  std::string strRequest;
  // A quarter of the cache timeout, one hour by default, keeps a requested record from falling due
  // again at the very next refresh. Once its data is applied, ApplyTransponderInfo sets the full
  // timeout.
  const int64_t nNext = AddSaturated(nNow, m_nCacheTimeout / 4);
  // What exceeds the batch stays pending: 250 records go out as 100, 100 and 50 over three
  // refreshes, the front of the list first.
  for (int i = 0; i < kRequestBatch && m_pendingInfo.GetCount() > 0; ++i) {
    CPracticeTransponderInfo* pInfo = m_pendingInfo.ElementAt(0);
    char szNumber[32];
    if (!strRequest.empty()) strRequest += ", ";
    strRequest += '"';
    strRequest += FormatTransponder(szNumber, sizeof szNumber, pInfo->m_nNumber);
    strRequest += '"';
    m_pendingInfo.Remove(pInfo);
    pInfo->SetNextRefresh(nNext);
  }
  m_strLastRequest = strRequest;
  FormatBounded(szText, sizeof szText, "Requesting transponders (Proxy: %s)", pszProxy);
  Log(szText, kPriorityRefresh);
}

void CPracticeTable::ApplyTransponderInfo(const std::string& strXml) {
  CXMLDocument document;
  if (document.LoadString(strXml) && document.FindElement("competitors") && document.EnterElement()) {
    const int64_t nNext = AddSaturated(GetNow(), m_nCacheTimeout);
    while (document.FindElement(nullptr)) {
      const uint32_t nNumber = ParseTransponder(document.GetAttribute("transponder").c_str());
      CPracticeTransponderInfo* pInfo = m_infoByNumber.Lookup(nNumber);
      // An answer only updates records already held; a number without a record is passed over and
      // makes none.
      if (!pInfo) continue;
      pInfo->ReadFields(document);
      pInfo->SetNextRefresh(nNext);
      m_bRecordsChanged = true;
      if (CPracticeRow* pRow = GetRow(nNumber)) m_modifiedRows.Add(pRow, true);
    }
  }
  // Runs even when the text could not be parsed, and then still reports changes that were waiting
  // in the lists.
  NotifyChanges();
}
