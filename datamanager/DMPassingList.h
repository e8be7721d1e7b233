#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "datamanager/DMList.h"
#include "datamanager/DMPassing.h"
#include "platform/RecordFile.h"

class CDatablock;
class CDataManager;
class CDMRun;
namespace backuprestore {
class CBackupWriter;
}

// The passing file "Passings.data" in the data folder (or the older "Passings.dat" in place,
// while it exists) and every passing that reaches the Data Manager. The file is a u32 version
// word (0x04000000 when this list makes it; up to 0x04020002 is read) and 65-byte records back
// to back (CDMPassing); a record's index is its passing's id. It stays open from the end of
// LoadAll until Close (a restore, the module's end).
//
// A passing is never dropped because the file cannot take it: one that cannot be written (the
// file not open, newer than this program reads, a write refused by a full disk or the size
// limit) waits in a queue in arrival order and is written, taking its id then, before any newer
// one, at the next append or at the module's save tick, which also tries the open again. The
// record count moves only past a checked write, so a failed write leaves no gap. A priority-10
// "passingfile" item marks where failing starts and where it ends. The queue holds at most the
// module setting "passingqueue" passings (default 100000); what comes beyond is counted and
// reported as lost ("passingslost").
//
// The disk flush (fdatasync) runs at every 11th record appended (counted across calls), once
// per 114 request and at Close; a new file's version word is flushed with its folder entry. A
// torn record at the end of the file is cut off when it is opened.
//
// Messages (the module hands them over at the start of the payload): 113 appends the passings
// of a client for the run it names, 114 rewrites records and announces what it wrote, 112 with
// run id -1 answers a raw range (at most the newest 10000 records of it). Runs read their
// records with ReadRange.
//
// A client's passings (a manual passing, a flag) belong to the run that its 113 names, running
// or not: they are appended, the file flushed, the records given to that run's ranges and taken
// out of every other run's open range (CDMRunList::ClaimRecord), offered to that run and
// announced as 113 under its id. A 113 that names no run held (or a deleted one) stores nothing
// and is dropped with a "datarequest" item; so is one that comes while the file cannot take
// passings at once (they would wait among the decoders' passings, for no run).
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMPassingList : public CDMList {
 public:
  static constexpr const char* kFileName = "Passings.data";
  static constexpr const char* kLegacyFileName = "Passings.dat";
  static constexpr uint32_t kCreatedVersion = 0x04000000;
  static constexpr uint32_t kNewestVersion = 0x04020002;
  static constexpr uint32_t kHeaderSize = 4;
  static constexpr uint32_t kRecordSize = CDMPassing::kRecordSize;
  // The flush counter runs up to this, then the file is flushed.
  static constexpr int32_t kFlushAfter = 10;
  static constexpr uint32_t kRawRangeLimit = 10000;
  static constexpr const char* kQueueSetting = "passingqueue";
  static constexpr uint32_t kDefaultQueueLimit = 100000;

  explicit CDMPassingList(CDataManager& owner);
  // Writes what is held when the file takes it, then closes the file.
  ~CDMPassingList() override;

  // 113, 114 and 112 with run id -1; nothing else. Only 112 returns a reply.
  std::unique_ptr<CMessage> OnMessage(CMessage& message) override;
  // Opens or makes the file; a failure leaves the list closed and holding new passings.
  void Open() override;
  // Flushes and closes the file; record count 0. Held passings stay held for the next Open.
  void Close() override;
  // The save tick: opens the file again when an Open was asked for and failed, and writes what
  // is held.
  void Save(bool bOnlyWhenChanged) override;
  // Stores a copy of each passing (the caller keeps its own), offers the stored copies to the
  // current run and announces what it took (113).
  void AddPassings(CObjectVector<CBasePassing>& passings) override;

  bool IsOpen() const { return m_file.IsOpen(); }
  // Whole records in the file; 0 while it is closed.
  uint32_t GetRecordCount() const { return m_nRecordCount; }
  size_t GetHeldCount() const { return m_held.size(); }
  // Disk flushes of appended and rewritten records since the list was made.
  uint64_t GetFlushCount() const { return m_nFlushes; }
  // The file in use ("" before the first Open).
  const std::string& GetPath() const { return m_strPath; }

  // The passing file of a backup: the whole records of the file in use, then every passing
  // waiting for it, each with the id it will get, under the file's name. Nothing without a
  // file and without waiting passings. False, with the reason, when waiting passings cannot be
  // placed (the file is not open) or the writer fails.
  bool WriteBackup(backuprestore::CBackupWriter& writer, std::string& strError);

  // Reads records first..last into the block (last 0xFFFFFFFF or past the end: the last
  // record; first past last: last alone), with one read. Returns the whole records read, whose
  // bytes the block then holds; 0 on an empty or closed file. A failed read is logged.
  uint32_t ReadRange(uint32_t nFirst, uint32_t nLast, CDatablock& block);

  // The file position of a record (64-bit, so no file size wraps it).
  static uint64_t RecordOffset(uint32_t nIndex) { return kHeaderSize + static_cast<uint64_t>(kRecordSize) * nIndex; }

 private:
  bool OpenFile(std::string& strWhy);
  void OnAddPassings(CMessage& message);
  // The client's passings, written now for the run (see above).
  void AddRunPassings(CMessage& request, CObjectVector<CBasePassing>& passings, CDMRun& run);
  void ModifyPassings(CMessage& message);
  std::unique_ptr<CMessage> OnRawRange(CMessage& message);
  // Writes the held passings in order while the file takes them; the ones written move to
  // stored, with their ids.
  void WriteHeld(CObjectVector<CDMPassing>& stored);
  void Hold(std::unique_ptr<CDMPassing> pPassing);
  void OfferToCurrentRun(CObjectVector<CDMPassing>& stored);
  void CountFlush();
  void Flush();
  // Failing starts (with its reason) or ends: one priority-10 item each way.
  void SetFailing(const std::string& strWhy);
  void SetWorking();
  uint32_t QueueLimit();

  CDataManager& m_owner;
  platform::CRecordFile m_file;
  std::string m_strPath;
  uint32_t m_nRecordCount = 0;
  int32_t m_nFlushCounter = 0;
  // LoadAll asked for the file and no Close since: the save tick tries it again.
  bool m_bWanted = false;
  bool m_bFailing = false;
  uint64_t m_nLost = 0;
  uint64_t m_nFlushes = 0;
  std::deque<std::unique_ptr<CDMPassing>> m_held;
};
