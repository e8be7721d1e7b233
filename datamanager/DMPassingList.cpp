#include "datamanager/DMPassingList.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "datamanager/BackupRestore.h"
#include "datamanager/DMRun.h"
#include "datamanager/DataFile.h"
#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"
#include "platform/FileTransfer.h"

namespace {

constexpr int32_t kRawRangeRunId = -1;
// An item of 113 and 114: the i32 id or index, then the passing's binary form after its id.
constexpr uint32_t kItemSize = CBasePassing::kBinarySize;

std::string TimeText(int64_t nTime) {
  char sz[64];
  FormatTime(sz, sizeof sz, nTime, true, -1, false, 0, 0);
  return sz;
}

bool IsRegularFile(const std::string& strPath) {
  std::error_code ec;
  return std::filesystem::is_regular_file(strPath, ec);
}

}  // namespace

CDMPassingList::CDMPassingList(CDataManager& owner) : m_owner(owner) {}

CDMPassingList::~CDMPassingList() {
  if (IsOpen() && !m_held.empty()) {
    CObjectVector<CDMPassing> stored;
    WriteHeld(stored);
    stored.DeleteAll();
  }
  if (!m_held.empty())
    m_owner.Log("passingslost",
                std::to_string(m_held.size()) + " passings could not be written to the passing file before the end",
                10, 0);
  Close();
}

// --- the file ---------------------------------------------------------------------------------

void CDMPassingList::Open() {
  m_bWanted = true;
  std::string strWhy;
  if (!OpenFile(strWhy)) {
    m_file.Close();
    m_nRecordCount = 0;
    SetFailing(strWhy);
    return;
  }
  if (!m_held.empty()) {
    CObjectVector<CDMPassing> stored;
    WriteHeld(stored);
    OfferToCurrentRun(stored);
    stored.DeleteAll();
  } else {
    SetWorking();
  }
}

bool CDMPassingList::OpenFile(std::string& strWhy) {
  m_file.Close();
  m_nRecordCount = 0;
  // The older name is used in place while it exists; the newer file beside it is left alone.
  const std::string strLegacy = m_owner.GetDataFolder() + kLegacyFileName;
  m_strPath = IsRegularFile(strLegacy) ? strLegacy : m_owner.GetDataFolder() + kFileName;
  // A file copied from a read-only medium is given write access again, as every data file is.
  m_owner.ClearReadOnly(m_strPath);
  bool bCreated = false;
  if (!m_file.Open(m_strPath, true, &bCreated, &strWhy)) {
    // Shown once per failing period: the save tick tries again every minute.
    if (!m_bFailing) m_owner.GetDataFiles().ReportFileFailure(m_strPath, "Passings", false, false, strWhy);
    return false;
  }
  uint64_t nSize = 0;
  if (!m_file.GetSize(nSize, &strWhy)) return false;
  if (nSize < kHeaderSize) {
    uint8_t header[kHeaderSize] = {kCreatedVersion & 0xFF, (kCreatedVersion >> 8) & 0xFF,
                                   (kCreatedVersion >> 16) & 0xFF, kCreatedVersion >> 24};
    // The version word, then the folder entry, on disk before any passing relies on the file.
    if (!m_file.WriteAt(0, header, sizeof header, &strWhy) || !m_file.DataSync(&strWhy)) return false;
    if (bCreated && !platform::FlushFolder(m_owner.GetDataFolder())) {
      strWhy = "the folder entry cannot be flushed";
      return false;
    }
    nSize = kHeaderSize;
  } else {
    uint8_t header[kHeaderSize] = {};
    size_t nRead = 0;
    if (!m_file.ReadAt(0, header, sizeof header, &nRead, &strWhy)) return false;
    if (nRead != sizeof header) {
      strWhy = "the version word cannot be read";
      return false;
    }
    const uint32_t nVersion = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    if (nVersion > kNewestVersion) {
      char sz[96];
      std::snprintf(sz, sizeof sz, "File is newer than current version (0x%08X)", static_cast<unsigned>(nVersion));
      strWhy = sz;
      return false;
    }
  }
  const uint64_t nRecords = (nSize - kHeaderSize) / kRecordSize;
  if (nRecords > 0x7FFFFFFFu) {
    // Ids are 32-bit signed: a file this large can take no further passing.
    strWhy = "the file holds more passings than ids exist";
    return false;
  }
  m_nRecordCount = static_cast<uint32_t>(nRecords);
  // A record torn by a crash is cut off, so that a reader never takes it for a passing.
  if (RecordOffset(m_nRecordCount) != nSize) {
    std::string strCut;
    if (!m_file.Truncate(RecordOffset(m_nRecordCount), &strCut))
      m_owner.Log("passingfile", "The torn end of " + m_strPath + " stays: " + strCut, 50, 0);
  }
  return true;
}

void CDMPassingList::Close() {
  m_bWanted = false;
  if (!IsOpen()) return;
  Flush();
  m_file.Close();
  m_nRecordCount = 0;
}

void CDMPassingList::Save(bool /*bOnlyWhenChanged*/) {
  if (!IsOpen() && m_bWanted) {
    Open();
    return;
  }
  if (!IsOpen() || m_held.empty()) return;
  CObjectVector<CDMPassing> stored;
  WriteHeld(stored);
  OfferToCurrentRun(stored);
  stored.DeleteAll();
}

void CDMPassingList::CountFlush() {
  if (++m_nFlushCounter > kFlushAfter) {
    m_nFlushCounter = 0;
    Flush();
  }
}

void CDMPassingList::Flush() {
  std::string strWhy;
  ++m_nFlushes;
  if (!m_file.DataSync(&strWhy)) m_owner.Log("passingfile", "Passings may not be on disk: " + strWhy, 10, 0);
}

uint32_t CDMPassingList::QueueLimit() {
  uint32_t nLimit = kDefaultQueueLimit;
  m_owner.KernelGetSetting(kQueueSetting, nLimit, kDefaultQueueLimit);
  return nLimit;
}

void CDMPassingList::SetFailing(const std::string& strWhy) {
  if (m_bFailing) return;
  m_bFailing = true;
  m_owner.Log("passingfile",
              "Passings cannot be written to " + (m_strPath.empty() ? std::string(kFileName) : m_strPath) + ": " +
                  strWhy + "; they are held until it takes them",
              10, 0);
}

void CDMPassingList::SetWorking() {
  if (!m_bFailing) return;
  m_bFailing = false;
  std::string strText = "Passings are written to " + m_strPath + " again";
  if (m_nLost) strText += "; " + std::to_string(m_nLost) + " passings were lost meanwhile";
  m_nLost = 0;
  m_owner.Log("passingfile", strText, 10, 0);
}

// --- appending --------------------------------------------------------------------------------

void CDMPassingList::Hold(std::unique_ptr<CDMPassing> pPassing) {
  if (m_held.size() >= QueueLimit()) {
    if (m_nLost++ == 0)
      m_owner.Log("passingslost", "The queue of passings waiting for the passing file is full; newer ones are lost",
                  10, 0);
    return;
  }
  m_held.push_back(std::move(pPassing));
}

void CDMPassingList::AddPassings(CObjectVector<CBasePassing>& passings) {
  for (CBasePassing* pPassing : passings) {
    auto pCopy = std::make_unique<CDMPassing>(-1);
    pCopy->CopyAll(*pPassing);
    pCopy->PrepareForStore();
    Hold(std::move(pCopy));
  }
  if (!IsOpen()) {
    if (!m_held.empty()) SetFailing("the file is not open");
    return;
  }
  CObjectVector<CDMPassing> stored;
  WriteHeld(stored);
  OfferToCurrentRun(stored);
  stored.DeleteAll();
}

void CDMPassingList::WriteHeld(CObjectVector<CDMPassing>& stored) {
  uint8_t record[kRecordSize];
  while (!m_held.empty()) {
    CDMPassing& passing = *m_held.front();
    if (m_nRecordCount >= 0x7FFFFFFFu) {
      SetFailing("the file holds as many passings as ids exist");
      return;
    }
    passing.SetId(static_cast<int32_t>(m_nRecordCount));
    passing.WriteRecord(record);
    std::string strWhy;
    // The count moves only past a whole write: a torn record is written over by the next try.
    if (!m_file.WriteAt(RecordOffset(m_nRecordCount), record, sizeof record, &strWhy)) {
      passing.SetId(-1);
      SetFailing(strWhy);
      return;
    }
    ++m_nRecordCount;
    stored.Add(m_held.front().release());
    m_held.pop_front();
    CountFlush();
  }
  SetWorking();
}

void CDMPassingList::OfferToCurrentRun(CObjectVector<CDMPassing>& stored) {
  CDMRun* pRun = m_owner.GetCurrentRun();
  if (!pRun || stored.GetCount() == 0) return;
  std::vector<CDMPassing*> taken;
  for (CDMPassing* pPassing : stored)
    if (pRun->OfferPassing(*pPassing)) taken.push_back(pPassing);
  CMessage announcement(MSG_PASSINGS_ADDED, 0, 0, 0);
  announcement.WriteInt(pRun->GetId()).WriteInt(static_cast<int32_t>(taken.size()));
  for (CDMPassing* pPassing : taken) announcement << *pPassing;
  m_owner.AnnounceToAll(announcement, 0);
}

// --- messages ---------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMPassingList::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_PASSINGS_ADDED:
      OnAddPassings(message);
      return nullptr;
    case MSG_PASSING_MODIFIED:
      ModifyPassings(message);
      return nullptr;
    case MSG_RUN_PASSINGS:
      return OnRawRange(message);
    default:
      return nullptr;
  }
}

void CDMPassingList::OnAddPassings(CMessage& message) {
  const uint32_t nRunId = message.GetUInt();
  const int32_t nCount = message.GetInt();
  if (message.IsFailed() || nCount < 0 || static_cast<uint64_t>(nCount) * kItemSize > message.GetRemaining()) {
    m_owner.DropRequest(message, "the passings do not fit the message");
    return;
  }
  CObjectVector<CBasePassing> passings;
  for (int32_t i = 0; i < nCount && !message.IsFailed(); ++i) {
    auto pPassing = std::make_unique<CDMPassing>(message.GetInt());
    pPassing->Serialize(message, true);
    passings.Add(pPassing.release());
  }
  // Whole or not at all: a cut list adds nothing.
  CDMRun* pRun = message.IsFailed() ? nullptr : m_owner.FindRun(nRunId);
  if (message.IsFailed())
    m_owner.DropRequest(message, "a passing is cut short");
  else if (!pRun || (pRun->GetFlags() & CBaseRun::kFlagDeleted))
    m_owner.DropRequest(message, "it names no run (" + std::to_string(nRunId) + ")");
  else
    AddRunPassings(message, passings, *pRun);
  passings.DeleteAll();
}

void CDMPassingList::AddRunPassings(CMessage& request, CObjectVector<CBasePassing>& passings, CDMRun& run) {
  if (!IsOpen() || !m_held.empty()) {
    m_owner.DropRequest(request, "the passing file cannot take passings now");
    return;
  }
  for (CBasePassing* pPassing : passings) {
    auto pCopy = std::make_unique<CDMPassing>(-1);
    pCopy->CopyAll(*pPassing);
    pCopy->PrepareForStore();
    m_held.push_back(std::move(pCopy));
  }
  CObjectVector<CDMPassing> stored;
  WriteHeld(stored);
  if (!m_held.empty()) {
    // The file stopped taking them: what it did not take is no one's, not the next run's.
    const size_t nLeft = m_held.size();
    m_held.clear();
    m_owner.DropRequest(request, std::to_string(nLeft) + " of its passings could not be written");
  }
  // On disk before a range names them.
  if (stored.GetCount()) Flush();
  std::vector<CDMPassing*> taken;
  for (CDMPassing* pPassing : stored) {
    m_owner.ClaimRecord(run, static_cast<uint32_t>(pPassing->GetId()));
    if (run.OfferPassing(*pPassing)) taken.push_back(pPassing);
  }
  CMessage announcement(MSG_PASSINGS_ADDED, 0, 0, 0);
  announcement.WriteInt(run.GetId()).WriteInt(static_cast<int32_t>(taken.size()));
  for (CDMPassing* pPassing : taken) announcement << *pPassing;
  m_owner.AnnounceToAll(announcement, 0);
  stored.DeleteAll();
}

void CDMPassingList::ModifyPassings(CMessage& message) {
  if (!IsOpen()) return;
  const int32_t nEcho = message.GetInt();
  const uint32_t nCount = message.GetUInt();
  if (message.IsFailed() || static_cast<uint64_t>(nCount) * kItemSize > message.GetRemaining()) {
    m_owner.DropRequest(message, "the passings do not fit the message");
    return;
  }
  struct SItem {
    uint32_t nIndex;
    std::unique_ptr<CDMPassing> pIncoming;
  };
  std::vector<SItem> items;
  items.reserve(nCount);
  for (uint32_t i = 0; i < nCount && !message.IsFailed(); ++i) {
    SItem item{message.GetUInt(), std::make_unique<CDMPassing>()};
    item.pIncoming->Serialize(message, true);
    items.push_back(std::move(item));
  }
  if (message.IsFailed()) {
    m_owner.DropRequest(message, "a passing is cut short");
    return;
  }
  CObjectVector<CDMPassing> written;
  uint8_t record[kRecordSize];
  for (SItem& item : items) {
    if (item.nIndex >= m_nRecordCount) continue;
    std::vector<CDMRun*> runs;
    m_owner.CollectRunsWithPassing(item.nIndex, runs);
    auto pPassing = std::make_unique<CDMPassing>(static_cast<int32_t>(item.nIndex));
    std::string strWhy;
    size_t nRead = 0;
    if (!m_file.ReadAt(RecordOffset(item.nIndex), record, sizeof record, &nRead, &strWhy) || nRead != sizeof record) {
      m_owner.Log("passingfile", "Passing " + std::to_string(item.nIndex) + " cannot be read: " + strWhy, 10, 0);
      continue;
    }
    pPassing->ReadRecord(record);
    const uint8_t nOldBits = pPassing->GetBits();
    const uint8_t nOldCalculated = pPassing->GetCalculatedBits();
    const int64_t nOldRtc = pPassing->GetRtcTime();
    const int64_t nOldUtc = pPassing->GetUtcTime();
    const uint32_t nTransponder = pPassing->GetTransponderNumber();
    pPassing->CopyAll(*item.pIncoming);
    pPassing->SetId(static_cast<int32_t>(item.nIndex));
    // An ordinary passing keeps its transponder; only the special kinds may change it.
    if ((pPassing->GetBits() & CBasePassing::kKindMask) == 0)
      pPassing->SetTransponder(static_cast<int32_t>(nTransponder));
    for (CDMRun* pRun : runs) pRun->UpdatePassing(*pPassing);
    char sz[160];
    std::snprintf(sz, sizeof sz, "Passing %u modified [TX=%u]: b=0x%02x (0x%02x), cb=0x%02x (0x%02x), dRTC=",
                  static_cast<unsigned>(item.nIndex), static_cast<unsigned>(pPassing->GetTransponderNumber()),
                  pPassing->GetBits(), nOldBits, pPassing->GetCalculatedBits(), nOldCalculated);
    // Wrapping differences: the times come from a client.
    const auto diff = [](int64_t a, int64_t b) {
      return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    };
    m_owner.Log("passingmodify",
                sz + TimeText(diff(pPassing->GetRtcTime(), nOldRtc)) +
                    ", dUTC=" + TimeText(diff(pPassing->GetUtcTime(), nOldUtc)),
                100, 0);
    pPassing->WriteRecord(record);
    if (!m_file.WriteAt(RecordOffset(item.nIndex), record, sizeof record, &strWhy)) {
      // Not announced: the clients would show a change the file does not hold.
      m_owner.Log("passingfile", "Passing " + std::to_string(item.nIndex) + " cannot be rewritten: " + strWhy, 10, 0);
      continue;
    }
    written.Add(pPassing.release());
  }
  Flush();
  CMessage announcement(MSG_PASSING_MODIFIED, 0, 0, 0);
  announcement.WriteInt(nEcho).WriteUInt(static_cast<uint32_t>(written.GetCount()));
  for (CDMPassing* pPassing : written) announcement << *pPassing;
  m_owner.AnnounceToAll(announcement, 0);
  written.DeleteAll();
}

// --- backups ----------------------------------------------------------------------------------

bool CDMPassingList::WriteBackup(backuprestore::CBackupWriter& writer, std::string& strError) {
  if (!IsOpen()) {
    if (!m_held.empty()) {
      strError = std::to_string(m_held.size()) + " passings wait for a passing file that is not open";
      return false;
    }
    const std::string strLegacy = m_owner.GetDataFolder() + kLegacyFileName;
    const std::string strPath = IsRegularFile(strLegacy) ? strLegacy : m_owner.GetDataFolder() + kFileName;
    if (!IsRegularFile(strPath)) return true;
    return writer.CopyFile(strPath, std::filesystem::path(strPath).filename().string(), strError);
  }
  const uint64_t nWhole = RecordOffset(m_nRecordCount);
  std::string strRead;
  const bool bWritten = writer.WriteStream(std::filesystem::path(m_strPath).filename().string(),
                                           [&](const platform::PieceSink& put) {
    // What lies behind the whole records (a write the disk refused) is no passing.
    std::vector<uint8_t> chunk(1 << 20);
    for (uint64_t nAt = 0; nAt < nWhole;) {
      const size_t nWant = static_cast<size_t>(std::min<uint64_t>(chunk.size(), nWhole - nAt));
      size_t nRead = 0;
      if (!m_file.ReadAt(nAt, chunk.data(), nWant, &nRead, &strRead) || nRead != nWant) {
        if (strRead.empty()) strRead = "the passing file ends early";
        return false;
      }
      if (!put(chunk.data(), nRead)) return false;
      nAt += nRead;
    }
    // The waiting passings, with the ids they will get in this order.
    uint8_t record[kRecordSize];
    uint32_t nId = m_nRecordCount;
    for (const std::unique_ptr<CDMPassing>& pPassing : m_held) {
      CDMPassing copy(static_cast<int32_t>(nId++));
      copy.CopyAll(*pPassing);
      copy.SetId(static_cast<int32_t>(nId - 1));
      copy.WriteRecord(record);
      if (!put(record, sizeof record)) return false;
    }
    return true;
  }, strError);
  if (!bWritten && !strRead.empty()) strError = "the passing file cannot be read: " + strRead;
  return bWritten;
}

// --- reading ----------------------------------------------------------------------------------

uint32_t CDMPassingList::ReadRange(uint32_t nFirst, uint32_t nLast, CDatablock& block) {
  if (!IsOpen() || m_nRecordCount == 0) {
    block.SetLength(0);
    return 0;
  }
  if (nLast > m_nRecordCount - 1) nLast = m_nRecordCount - 1;
  if (nFirst > nLast) nFirst = nLast;
  uint64_t nRecords = static_cast<uint64_t>(nLast) - nFirst + 1;
  // A block holds at most 4 GiB.
  if (nRecords > 0xFFFFFFFFu / kRecordSize) nRecords = 0xFFFFFFFFu / kRecordSize;
  uint8_t* pData = block.SetLengthToFill(static_cast<uint32_t>(nRecords * kRecordSize));
  if (!pData) {
    m_owner.Log("passingfile", "No memory to read " + std::to_string(nRecords) + " passings", 10, 0);
    block.ClearFailed();
    block.SetLength(0);
    return 0;
  }
  size_t nRead = 0;
  std::string strWhy;
  if (!m_file.ReadAt(RecordOffset(nFirst), pData, static_cast<size_t>(nRecords * kRecordSize), &nRead, &strWhy))
    m_owner.Log("passingfile", "Passings " + std::to_string(nFirst) + " to " + std::to_string(nLast) +
                                   " cannot be read: " + strWhy, 10, 0);
  const uint32_t nWhole = static_cast<uint32_t>(nRead / kRecordSize);
  if (nWhole != nRecords) block.SetLength(nWhole * kRecordSize);
  return nWhole;
}

std::unique_ptr<CMessage> CDMPassingList::OnRawRange(CMessage& message) {
  if (message.GetInt() != kRawRangeRunId) return nullptr;
  CDatablock block(0x1000);
  uint32_t nCount = 0;
  uint32_t nFirst = 0;
  if (m_nRecordCount > 0) {
    const uint32_t nFirstAsked = message.GetUInt();
    uint32_t nLast = message.GetUInt();
    if (message.IsFailed()) {
      m_owner.DropRequest(message, "the range is cut short");
      return nullptr;
    }
    if (nLast > m_nRecordCount - 1) nLast = m_nRecordCount - 1;
    nFirst = nFirstAsked > nLast ? nLast : nFirstAsked;
    if (nLast - nFirst + 1 > kRawRangeLimit) nFirst = nLast - (kRawRangeLimit - 1);
    nCount = ReadRange(nFirst, nLast, block);
  }
  auto pReply = std::make_unique<CMessage>(MSG_RUN_PASSINGS, message);
  pReply->WriteInt(kRawRangeRunId).WriteUInt(nCount);
  CDMPassing passing;
  for (uint32_t i = 0; i < nCount; ++i) {
    passing.ReadRecord(block.GetData() + static_cast<size_t>(i) * kRecordSize);
    // A passing's id is its record's index; a damaged id field in the file is not believed.
    passing.SetId(static_cast<int32_t>(nFirst + i));
    passing.ResetCalculatedBits();
    *pReply << passing;
  }
  return pReply;
}
