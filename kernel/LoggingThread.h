#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/LogItem.h"
#include "kernel/NGSMessageThread.h"

// The logging service: a message thread of its own that appends one line per log item to
// the day's file "<data folder>/Log/YYYY-MM-DD.log", starts each new file with nine header
// rows, hands every written item back to the kernel for its modules and linked servers,
// answers log read requests and writes the error reports of faults the program survived.
//
// Messages it takes: MSG_LOG_ITEM (a u32, then an item; the sender's module id wins over the
// item's), MSG_LOG_READ (a u32 flag; non-zero asks for the last items of today's file) and
// MSG_ERROR_REPORT (four texts: message, system, stack, registers). Every other id is
// dropped. It posts to the kernel: MSG_LOG_FORWARD_LOCAL (inner id 58) and
// MSG_LOG_FORWARD_REMOTE (inner id 59) with each written item, and the reply to MSG_LOG_READ.
//
// A log file that cannot be opened or written (a full disk) costs the items that arrive
// meanwhile: they are counted, the next item tries again, and the first line written
// afterwards tells how many were lost. Items of priority kMustReachPriority or more important
// are handed back to the kernel all the same. Each line is written with one write on a file opened for appending and synced, so it
// is on disk when the item has been handled, and a crash handler may append its own line.
//
// Only the service's thread touches the file; the kernel queue must outlive the service.
class CLoggingThread : public CNGSMessageThread {
 public:
  // The log folder below the data folder of the program's record.
  explicit CLoggingThread(CNGSMessageQueue* pKernel);
  // A log folder of the caller's choice (a text ending with '/').
  CLoggingThread(CNGSMessageQueue* pKernel, const std::string& strLogFolder);
  ~CLoggingThread() override;

  const std::string& GetLogFolder() const { return m_strLogFolder; }
  // Items lost because no log file could be opened or written, since the service was made.
  uint32_t GetDroppedCount() const { return m_nDropped.load(); }

  // How much of the end of today's file a read request looks at.
  static constexpr size_t kReadBytes = 4096;
  static constexpr uint8_t kMustReachPriority = 10;

 protected:
  void OnStart() override;
  void OnStop() override;
  void HandleMessage(std::unique_ptr<CMessage> pMessage) override;

 private:
  bool OpenLogFile();
  void CloseLogFile();
  bool WriteItem(CLogItem& item);
  bool WriteHeaderRow(const std::string& strLabel, const std::string& strMessage);
  bool WriteLine(const CLogItem& item);
  void DistributeItem(CLogItem& item);
  void OnLogItem(CMessage& message);
  void OnReadLog(CMessage& message);
  void WriteErrorReport(CMessage& message);
  void PostItem(uint16_t nId, int64_t nInnerId, CLogItem& item);

  CNGSMessageQueue* m_pKernel;
  std::string m_strLogFolder;
  int m_fd = -1;
  int64_t m_nDay = 0;            // server-time day of the open file
  uint32_t m_nDroppedSinceOpen = 0;
  bool m_bOpenFailureShown = false;
  std::atomic<uint32_t> m_nDropped{0};
};
