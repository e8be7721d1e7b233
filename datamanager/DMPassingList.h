#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "datamanager/DMList.h"
#include "datamanager/DMPassing.h"
#include "foundation/PassingIdSet.h"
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
// limit) waits in a queue in arrival order and is written before any newer one, at the next
// append or at the module's save tick, which also tries the open again. The record count moves
// only past a checked write, so a failed write leaves no gap. A priority-10 "passingfile" item
// marks where failing starts and where it ends. The queue holds at most the module setting
// "passingqueue" passings (default 100000); what comes beyond is counted and reported as lost
// ("passingslost").
//
// While the file is open a passing gets its id when it arrives, written or not: the id is the
// place it will take, since the queue is written in order. So it reaches the current run and
// the clients (113) at once, and ReadRange serves it from memory until it is written. A range
// boundary counts it (GetRecordCount counts the waiting passings), but "Runs.data" names no
// waiting passing: before that file is written the passings it names are written first
// (MakeNamedDurable), and while they cannot be, the run file is not written, so a start or stop
// meanwhile is refused. A passing that comes while the file is not open at all waits without an
// id and is offered to the run once the file opens.
//
// Decoder passings (a decoder id and a decoder passing id other than 0) are known by decoder,
// decoder passing id, RTC time and transponder; one that the file holds, or that waits for it,
// is never stored twice when the decoder module delivers it again (live, resent or restored).
// The file is read through once when it opens to learn them. The decoder module of the own
// process is told what the file holds (MSG_DEC_PASSINGS_STORED, model/StoredPassings.h): the
// whole account each time the file opens and when that module starts, and after each disk
// flush the decoder passings the flush made safe, so that a decoder's saved last passing id
// never runs ahead of the file. At the end, passings still waiting are reported on standard
// error and in the log with the decoder ranges that the next start fetches again.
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
// A client's passings (113) are never refused. Those of a 113 that names no run (-1, the
// client's own passing list, or 0) are taken as the decoders' are: appended, offered to the
// current run, announced under its id. Those of a 113 that names a run (a manual passing, a
// flag) belong to that run, running or not: the records are given to that run's ranges and
// taken out of every other run's open range (CDMRunList::ClaimRecord), offered to that run
// and announced as 113 under its id. A 113 naming a run that is not held (or a deleted one)
// is stored for no run: its records are taken out of every open range, it is offered to no
// run, and a "datarequest" item says so. Where a claim changed the ranges, "Runs.data" holds
// them before the record is written: a crash between the two leaves a range past the file's
// end (cut back at the next start, CDMRunList::ClipRanges), never the passing in another run.
// While the file or the run list cannot be written, such passings wait in the queue with the
// others, their ids fixed by their places, and reach their run at once; one that comes while
// the file is not open at all waits without an id and is placed when it opens. A client's own
// list (-1 or 0) is announced after every request while a run is current, an empty one too.
//
// A restore closes the file with passings waiting: the restored file may hold them already
// (a backup holds the waiting passings). One that the file holds at the place it had, or a
// decoder passing the file knows, is not written again.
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
  // The decoder module's passings: stores a copy of each (the caller keeps its own) that the
  // file does not hold yet, offers the copies to the current run and announces what it took
  // (113).
  void AddPassings(CObjectVector<CBasePassing>& passings) override;

  bool IsOpen() const { return m_file.IsOpen(); }
  // Passings with ids: the records in the file and those waiting for it; 0 while it is closed.
  // The next passing gets this id.
  uint32_t GetRecordCount() const;
  // Whole records in the file; 0 while it is closed.
  uint32_t GetWrittenCount() const { return m_nRecordCount; }
  size_t GetHeldCount() const { return m_held.size(); }
  // Disk flushes of appended and rewritten records since the list was made.
  uint64_t GetFlushCount() const { return m_nFlushes; }
  // The file in use ("" before the first Open).
  const std::string& GetPath() const { return m_strPath; }
  // Sends the decoder module of the own process the whole account of the decoder passings on
  // disk; nothing while the file is not open.
  void SendStoredAccount();
  // Before a run file is written that names records below nEnd (a range's last record, an open
  // range's first): the passings among them that wait are written, in order, and everything
  // written is flushed, so that no range a crash leaves behind names a passing only memory
  // held. A console's waiting passing whose claim that very file carries stops the writing: it
  // goes only after the file (WriteHeld). False, with the reason, while a named passing still
  // waits (the disk is full) that is not such a passing and lies in front of every such one:
  // the run file must not be written yet.
  //
  // Those behind a claim the file carries can go only after it, so they may be named: they are
  // the decoders' passings of the running run that a later claim's split names (or others' that
  // a crash leaves where the decoders give them again), and waiting for them would wait for the
  // file itself. Only with bChangesPlacement (the run file carries a start, a stop or ranges a
  // console set, which decide where the passings it names belong) must every named one be
  // written, claims aside: such a change waits for what waits (WriteWaiting first) or is refused.
  bool MakeNamedDurable(uint32_t nEnd, bool bChangesPlacement, std::string& strWhy);
  // Writes the waiting passings while the file takes them, with the run list's claims that they
  // wait for (before a change of where passings belong).
  void WriteWaiting();

  // The passing file of a backup: the whole records of the file in use, then every passing
  // waiting for it, each with the id it will get, under the file's name. Nothing without a
  // file and without waiting passings. False, with the reason, when waiting passings cannot be
  // placed (the file is not open) or the writer fails.
  bool WriteBackup(backuprestore::CBackupWriter& writer, std::string& strError);

  // Reads records first..last into the block (last 0xFFFFFFFF or past the end: the last
  // record; first past last: last alone), with one read, and the waiting passings among them
  // from memory. Returns the whole records read, whose bytes the block then holds; 0 on an
  // empty or closed file. A failed read is logged.
  uint32_t ReadRange(uint32_t nFirst, uint32_t nLast, CDatablock& block);

  // The file position of a record (64-bit, so no file size wraps it).
  static uint64_t RecordOffset(uint32_t nIndex) { return kHeaderSize + static_cast<uint64_t>(kRecordSize) * nIndex; }

 private:
  // Whose a waiting passing is: the current run's (a decoder's, or a client's own list), or a
  // client's for the run its 113 named, or for no run.
  enum class EOwner : uint8_t { kCurrentRun, kNamedRun, kNoRun };
  struct SHeld {
    std::unique_ptr<CDMPassing> pPassing;
    // Offered to its run when it arrived (it got its id then).
    bool bOffered = false;
    EOwner eOwner = EOwner::kCurrentRun;
    uint32_t nRunId = 0;
    // Its claim changed the ranges: "Runs.data" must hold them before the file holds it.
    bool bPlaceFirst = false;
    // Its id when the file closed under it (a restore); -1 when it had none.
    int32_t nFormerId = -1;
  };

  bool OpenFile(std::string& strWhy);
  // Reads the file through: the known decoder passings and the account of what it holds.
  void ScanFile();
  void OnAddPassings(CMessage& message);
  // The client's passings for the run (null: for no run, nRunId as named), see above.
  void AddRunPassings(CMessage& request, CObjectVector<CBasePassing>& passings, CDMRun* pRun, uint32_t nRunId);
  void ModifyPassings(CMessage& message);
  std::unique_ptr<CMessage> OnRawRange(CMessage& message);
  // Takes the passings in (bFromDecoders: the decoder module's, of which one the file holds is
  // skipped), writes what the file takes and offers the new ones to the current run.
  void Take(const std::vector<const CBasePassing*>& passings, bool bFromDecoders);
  // Gives the passing the id of its place and writes it, or holds it while the file refuses
  // writes or others wait (pPrint: a decoder passing's print, known from then on). Returns what
  // a run may be offered (the written passing, or a copy of the held one); null when the queue
  // is full.
  std::unique_ptr<CDMPassing> Place(std::unique_ptr<CDMPassing> pCopy, const uint64_t* pPrint);
  // Writes the held passings in order while the file takes them. One whose claim changed the
  // ranges waits for the run list's save; one that failed last time is tried again at once only
  // with bRetryPlacement (CDataManager::SavePlacement).
  void WriteHeld(bool bRetryPlacement = true);
  // Writes the passing as the next record, which gives it its id; false when the file refused.
  bool WriteRecord(CDMPassing& passing);
  // Appends to the queue; false (reported as lost) when it is full.
  bool Hold(SHeld held);
  // The held passing takes that id, and a client's passing its claim on the ranges.
  void GivePlace(SHeld& held, uint32_t nId);
  // The run a client's held passing is for; null for none (or one deleted meanwhile).
  CDMRun* OwnerRun(const SHeld& held);
  // Drops the held passings that the file just opened holds already.
  void DropHeldInFile();
  // Gives the held passings that have none their ids, in order, and offers them.
  void NumberHeld();
  // Offers the passings (copies the run may write into) to the run and announces what it took
  // (113 under its id); nothing without a run, nor for no passings unless bAlways.
  void Offer(CDMRun* pRun, std::vector<std::unique_ptr<CDMPassing>>& passings, bool bAlways);
  void CountFlush();
  void Flush();
  // Failing starts (with its reason) or ends: one priority-10 item each way.
  void SetFailing(const std::string& strWhy);
  void SetWorking();
  uint32_t QueueLimit();
  void SendStored(const std::map<uint32_t, CPassingIdSet>& decoders, bool bWhole);
  void ReportDuplicates();
  void ReportUnwritten();

  CDataManager& m_owner;
  platform::CRecordFile m_file;
  std::string m_strPath;
  uint32_t m_nRecordCount = 0;
  int32_t m_nFlushCounter = 0;
  // LoadAll asked for the file and no Close since: the save tick tries it again.
  bool m_bWanted = false;
  bool m_bFailing = false;
  // Why the last write of a passing failed.
  std::string m_strWriteFailure;
  uint64_t m_nLost = 0;
  uint64_t m_nFlushes = 0;
  // Records were written since the last flush.
  bool m_bUnflushed = false;
  std::deque<SHeld> m_held;
  // The decoder passings of the file as it was opened (sorted) and of every passing taken
  // since, held ones included.
  std::vector<uint64_t> m_scanned;
  std::unordered_set<uint64_t> m_taken;
  uint64_t m_nDuplicates = 0;
  // Decoder passing ids on disk, and those written since the last flush, by decoder id.
  std::map<uint32_t, CPassingIdSet> m_stored;
  std::map<uint32_t, CPassingIdSet> m_unflushed;
};
