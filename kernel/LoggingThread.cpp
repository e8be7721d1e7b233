#include "kernel/LoggingThread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "foundation/DebugPrint.h"
#include "foundation/IdText.h"
#include "foundation/ObjectVector.h"
#include "foundation/TimeText.h"
#include "kernel/LogFile.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "platform/CrashHandler.h"

namespace {

constexpr int64_t kDayMicros = 86400000000LL;

int64_t DayOf(int64_t nServerTime) {
  int64_t nDay = nServerTime / kDayMicros;
  if (nServerTime % kDayMicros < 0) --nDay;
  return nDay;
}

std::string LogFolderOfRecord() {
  CPackage* p = CPackage::GetInstance();
  return (p ? p->GetPath(kFolderData) : std::string("./")) + "Log/";
}

}  // namespace

CLoggingThread::CLoggingThread(CNGSMessageQueue* pKernel) : CLoggingThread(pKernel, LogFolderOfRecord()) {}

CLoggingThread::CLoggingThread(CNGSMessageQueue* pKernel, const std::string& strLogFolder)
    : m_pKernel(pKernel), m_strLogFolder(strLogFolder) {
  if (!m_strLogFolder.empty() && m_strLogFolder.back() != '/') m_strLogFolder += '/';
  std::error_code ec;
  std::filesystem::create_directories(m_strLogFolder, ec);
}

CLoggingThread::~CLoggingThread() {
  Stop();
  CloseLogFile();
}

void CLoggingThread::OnStart() {
  platform::PrepareThreadForCrashes();
  if (OpenLogFile()) {
    DebugPrint("   - Logging service started.\r\n");
  } else {
    DebugPrint("Failed to open log (%s)!", m_strLogFolder.c_str());
  }
}

void CLoggingThread::OnStop() {
  // What the kernel forwarded before the stop still reaches the file.
  while (std::unique_ptr<CMessage> pMessage = Get(false)) HandleMessage(std::move(pMessage));
  DebugPrint("   - Logging service stopped.\r\n");
  CloseLogFile();
}

void CLoggingThread::HandleMessage(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  switch (pMessage->m_nId) {
    case MSG_LOG_READ: OnReadLog(*pMessage); break;
    case MSG_LOG_ITEM: OnLogItem(*pMessage); break;
    case MSG_ERROR_REPORT: WriteErrorReport(*pMessage); break;
    default: break;
  }
}

void CLoggingThread::CloseLogFile() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool CLoggingThread::OpenLogFile() {
  CloseLogFile();
  const int64_t nNow = GetNow();
  char szName[32];
  CFixedText name(szName, sizeof szName);
  AppendLogDate(name, nNow);
  name.Append(".log");
  const std::string strPath = m_strLogFolder + szName;
  std::error_code ec;
  std::filesystem::create_directories(m_strLogFolder, ec);
  m_fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (m_fd < 0) {
    // Said once per run of failures: the next items try again without repeating it.
    if (!m_bOpenFailureShown) std::fprintf(stderr, "Unable to open log file %s\n", strPath.c_str());
    m_bOpenFailureShown = true;
    return false;
  }
  m_nDay = DayOf(nNow);

  CPackage* p = CPackage::GetInstance();
  char szMac[32] = "";
  std::string strVersion;
  if (p) {
    FormatMACAddress(szMac, sizeof szMac, static_cast<uint32_t>(p->GetComputerId()),
                     static_cast<uint32_t>(p->GetComputerId() >> 32), false);
    strVersion = FormatVersion(p->GetProductVersion(), p->GetBuildNumber());
  }
  bool bOk = WriteHeaderRow("application", p ? p->GetProductName() : "");
  bOk = bOk && WriteHeaderRow("release", p ? p->GetVersionText() : "");
  bOk = bOk && WriteHeaderRow("version", strVersion);
  bOk = bOk && WriteHeaderRow("ipaddress", p ? p->GetAddressText() : "");
  bOk = bOk && WriteHeaderRow("netmask", p ? p->GetNetmaskText() : "");
  bOk = bOk && WriteHeaderRow("macaddress", szMac);
  bOk = bOk && WriteHeaderRow("applicationdir", p ? p->GetPath(kFolderProgram) : "");
  bOk = bOk && WriteHeaderRow("allusersdir", p ? p->GetPath(kFolderData) : "");
  bOk = bOk && WriteHeaderRow("userdir", p ? p->GetPath(kFolderDocuments) : "");
  if (bOk) m_bOpenFailureShown = false;
  if (bOk && m_nDroppedSinceOpen) {
    char sz[128];
    std::snprintf(sz, sizeof sz, "%u log items were lost while the log file could not be written", m_nDroppedSinceOpen);
    bOk = WriteLine(CLogItem("logdropped", sz, 50, 0));
    if (bOk) m_nDroppedSinceOpen = 0;
  }
  if (!bOk) {
    if (!m_bOpenFailureShown) std::fprintf(stderr, "Unable to write log file %s\n", strPath.c_str());
    m_bOpenFailureShown = true;
    CloseLogFile();
  }
  return bOk;
}

bool CLoggingThread::WriteHeaderRow(const std::string& strLabel, const std::string& strMessage) {
  return WriteLine(CLogItem(strLabel, strMessage, 200, 0));
}

bool CLoggingThread::WriteLine(const CLogItem& item) {
  char szLine[kLogLineSize];
  const size_t n = FormatLogLine(szLine, sizeof szLine, item.GetTime(), item.GetLabel().c_str(),
                                 item.GetMessage().c_str(), item.GetPriority(), item.GetModuleId(), item.GetUserField());
  // A write cut short (a full disk) would leave a fragment that the next line runs into: the
  // file goes back to its last whole line.
  const off_t nEnd = lseek(m_fd, 0, SEEK_END);
  if (!WriteAll(m_fd, szLine, n)) {
    if (nEnd >= 0) static_cast<void>(ftruncate(m_fd, nEnd) == 0);
    return false;
  }
  // A file that cannot be synced at all (some special files) still took the line; only a
  // sync that reports lost data fails it.
  return fdatasync(m_fd) == 0 || (errno != EIO && errno != ENOSPC && errno != EDQUOT);
}

bool CLoggingThread::WriteItem(CLogItem& item) {
  // A file that could not be opened or written is tried again with every item; what is lost
  // meanwhile is counted and told in the file once it works again.
  bool bOk = m_fd >= 0 || OpenLogFile();
  if (bOk && DayOf(GetNow()) != m_nDay) bOk = OpenLogFile();
  if (bOk && !WriteLine(item)) {
    CloseLogFile();
    bOk = false;
  }
  if (!bOk) {
    ++m_nDroppedSinceOpen;
    ++m_nDropped;
  }
  return bOk;
}

void CLoggingThread::PostItem(uint16_t nId, int64_t nInnerId, CLogItem& item) {
  if (!m_pKernel) return;
  auto pMessage = std::make_unique<CMessage>(nId, 0, 0, 0);
  pMessage->m_nInnerId = nInnerId;
  item.Serialize(*pMessage, false);
  m_pKernel->Post(std::move(pMessage));
}

void CLoggingThread::DistributeItem(CLogItem& item) {
  PostItem(MSG_LOG_FORWARD_LOCAL, MSG_LOG_ITEM, item);
  PostItem(MSG_LOG_FORWARD_REMOTE, MSG_LOG_ITEM_REMOTE, item);
}

void CLoggingThread::OnLogItem(CMessage& message) {
  message.GetUInt();  // the item's id, always 0
  CKernelLogItem item;
  item.Serialize(message, true);
  if (message.IsFailed()) return;  // a short item is dropped whole
  item.SetModuleId(message.m_From.nModuleId);
  // An item a desktop would show in a box still reaches the modules and consoles when the
  // file cannot take it: a full disk is just when an operator must hear of it.
  if (WriteItem(item) || item.GetPriority() <= kMustReachPriority) DistributeItem(item);
}

void CLoggingThread::OnReadLog(CMessage& message) {
  const uint32_t nFlag = message.GetUInt();
  if (message.IsFailed() || nFlag == 0) return;

  CObjectVector<CKernelLogItem> items;
  if (m_fd >= 0) {
    struct stat st {};
    if (fstat(m_fd, &st) == 0 && st.st_size > 0) {
      // The end of the file, read without moving the append position; only whole lines count.
      const off_t nStart = st.st_size > static_cast<off_t>(kReadBytes) ? st.st_size - static_cast<off_t>(kReadBytes) : 0;
      std::string strTail(static_cast<size_t>(st.st_size - nStart), '\0');
      const ssize_t nRead = pread(m_fd, &strTail[0], strTail.size(), nStart);
      strTail.resize(nRead > 0 ? static_cast<size_t>(nRead) : 0);
      size_t nPos = 0;
      if (nStart > 0) {
        const size_t nFirst = strTail.find('\n');
        nPos = nFirst == std::string::npos ? strTail.size() : nFirst + 1;
      }
      const int64_t nDayStart = m_nDay * kDayMicros;
      while (nPos < strTail.size()) {
        const size_t nEnd = strTail.find('\n', nPos);
        if (nEnd == std::string::npos) break;  // a line still being written
        auto* pItem = new CKernelLogItem;
        if (pItem->ParseLine(strTail.substr(nPos, nEnd + 1 - nPos))) {
          // The line shows the time of day; the file tells the day.
          pItem->SetTime(nDayStart + pItem->GetTime());
          items.Add(pItem);
        } else {
          delete pItem;
        }
        nPos = nEnd + 1;
      }
    }
  }

  auto pReply = std::make_unique<CMessage>(MSG_LOG_READ, message);
  pReply->WriteUInt(static_cast<uint32_t>(items.GetCount()));
  for (CKernelLogItem* pItem = items.GetFirst(); pItem; pItem = items.GetNext()) pItem->Serialize(*pReply, false);
  items.DeleteAll();
  if (m_pKernel) m_pKernel->Post(std::move(pReply));
}

void CLoggingThread::WriteErrorReport(CMessage& message) {
  const std::string strMessage = message.GetString();
  const std::string strSystem = message.GetString();
  const std::string strStack = message.GetString();
  const std::string strRegisters = message.GetString();
  if (message.IsFailed()) return;

  const int64_t nNow = GetNow();
  char szName[128];
  int fd = -1;
  // A second report in the same second gets a name of its own instead of being lost.
  for (int nAttempt = 1; nAttempt < 100 && fd < 0; ++nAttempt) {
    CFixedText name(szName, sizeof szName);
    AppendReportFileName(name, nNow, nAttempt);
    fd = open((m_strLogFolder + szName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return;
  const std::string strText = ErrorReportText(strMessage, strSystem, strStack, strRegisters);
  const bool bOk = WriteAll(fd, strText.data(), strText.size()) && fsync(fd) == 0;
  close(fd);
  if (!bOk) return;

  CLogItem item("exception", std::string("Exception occurred (report stored [") + szName + "])", 1, 0);
  if (WriteItem(item)) DistributeItem(item);
}
