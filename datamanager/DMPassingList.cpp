#include "datamanager/DMPassingList.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "dataclient/DMComm.h"
#include "datamanager/BackupRestore.h"
#include "datamanager/DMRun.h"
#include "datamanager/DataFile.h"
#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "foundation/IdText.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"
#include "model/StoredPassings.h"
#include "platform/FileTransfer.h"

namespace {

constexpr int32_t kRawRangeRunId = -1;
// The run id with which a client's own passing list uploads its passings (113).
constexpr int32_t kOwnListRunId = -1;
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

// A passing a decoder numbered: the decoder module may deliver it again. P98 decoders number
// every passing 0 and cannot resend; a client's own passings carry no decoder.
bool IsDecoderPassing(const CBasePassing& p) {
  return p.GetDecoderId() != 0 && p.GetDecoderId() != -1 && p.GetDecoderPassingId() != 0;
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Decoder, decoder passing id, RTC time and transponder: a decoder that was cleared numbers
// afresh, so its id alone does not tell a passing again from a new one.
uint64_t Fingerprint(const CBasePassing& p) {
  uint64_t h = SplitMix(static_cast<uint64_t>(static_cast<uint32_t>(p.GetDecoderId())) << 32 |
                        static_cast<uint32_t>(p.GetDecoderPassingId()));
  h = SplitMix(h ^ static_cast<uint64_t>(p.GetRtcTime()));
  return SplitMix(h ^ static_cast<uint32_t>(p.GetTransponder()));
}

std::unique_ptr<CDMPassing> Clone(const CDMPassing& p) {
  auto pCopy = std::make_unique<CDMPassing>(p.GetId());
  pCopy->CopyAll(p);
  pCopy->SetId(p.GetId());
  return pCopy;
}

}  // namespace

CDMPassingList::CDMPassingList(CDataManager& owner) : m_owner(owner) {}

CDMPassingList::~CDMPassingList() {
  if (IsOpen() && !m_held.empty()) WriteHeld();
  ReportDuplicates();
  ReportUnwritten();
  Close();
}

void CDMPassingList::ReportUnwritten() {
  if (m_held.empty()) return;
  std::map<uint32_t, CPassingIdSet> again;
  size_t nGone = 0;
  for (const SHeld& held : m_held) {
    const CDMPassing& p = *held.pPassing;
    if (IsDecoderPassing(p))
      again[static_cast<uint32_t>(p.GetDecoderId())].Add(static_cast<uint32_t>(p.GetDecoderPassingId()));
    else
      ++nGone;
  }
  // Said where an operator sees it even when the log itself cannot be written.
  std::string strText = std::to_string(m_held.size()) + " passings could not be written to the passing file before the end";
  if (!again.empty()) strText += "; the next start asks the decoders for them again: " + FormatDecoderRanges(again);
  if (nGone) strText += "; " + std::to_string(nGone) + " of them cannot be asked for again and are lost";
  m_owner.ShowMessageBox("passingslost", "Passings not stored", strText, 10);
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
  ScanFile();
  DropHeldInFile();
  // What the file lacks of the runs' ranges never comes: the ids go to the waiting passings and
  // to new ones.
  m_owner.ClipRanges(m_nRecordCount + static_cast<uint32_t>(m_held.size()));
  NumberHeld();
  if (!m_held.empty())
    WriteHeld();
  else
    SetWorking();
  SendStoredAccount();
}

void CDMPassingList::ScanFile() {
  m_scanned.clear();
  m_taken.clear();
  m_stored.clear();
  m_unflushed.clear();
  // In slices: a season's file is tens of megabytes. Runs of one decoder's ids are joined
  // before they go into its set.
  constexpr uint32_t kSlice = 4096;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(kSlice, m_nRecordCount)) * kRecordSize);
  std::map<uint32_t, CPassingIdSet::Range> open;
  const auto close = [&](uint32_t nDecoderId, const CPassingIdSet::Range& r) {
    m_stored[nDecoderId].AddRange(r.first, r.second);
  };
  m_scanned.reserve(m_nRecordCount);
  for (uint32_t nFrom = 0; nFrom < m_nRecordCount; nFrom += kSlice) {
    const uint32_t nCount = std::min(kSlice, m_nRecordCount - nFrom);
    size_t nRead = 0;
    std::string strWhy;
    if (!m_file.ReadAt(RecordOffset(nFrom), buffer.data(), static_cast<size_t>(nCount) * kRecordSize, &nRead, &strWhy) ||
        nRead != static_cast<size_t>(nCount) * kRecordSize) {
      m_owner.Log("passingfile", "The passings from " + std::to_string(nFrom) + " on cannot be read: " + strWhy, 10, 0);
      break;
    }
    for (uint32_t i = 0; i < nCount; ++i) {
      CDMPassing p;
      p.ReadRecord(buffer.data() + static_cast<size_t>(i) * kRecordSize);
      if (!IsDecoderPassing(p)) continue;
      m_scanned.push_back(Fingerprint(p));
      const uint32_t nDecoderId = static_cast<uint32_t>(p.GetDecoderId());
      const uint32_t nId = static_cast<uint32_t>(p.GetDecoderPassingId());
      auto it = open.find(nDecoderId);
      if (it == open.end()) {
        open.emplace(nDecoderId, CPassingIdSet::Range(nId, nId));
      } else if (it->second.second != 0xFFFFFFFFu && nId == it->second.second + 1) {
        it->second.second = nId;
      } else {
        close(nDecoderId, it->second);
        it->second = CPassingIdSet::Range(nId, nId);
      }
    }
  }
  for (const auto& [nDecoderId, r] : open) close(nDecoderId, r);
  std::sort(m_scanned.begin(), m_scanned.end());
  // What still waits for the file is known as well.
  for (const SHeld& held : m_held)
    if (IsDecoderPassing(*held.pPassing)) m_taken.insert(Fingerprint(*held.pPassing));
}

void CDMPassingList::DropHeldInFile() {
  size_t nDropped = 0;
  uint8_t record[kRecordSize];
  uint8_t stored[kRecordSize];
  for (auto it = m_held.begin(); it != m_held.end();) {
    const CDMPassing& p = *it->pPassing;
    bool bHeld = IsDecoderPassing(p) && std::binary_search(m_scanned.begin(), m_scanned.end(), Fingerprint(p));
    // A backup writes each waiting passing where it will be: a restored file made then holds
    // it, byte for byte, at that place.
    if (!bHeld && it->nFormerId >= 0 && static_cast<uint32_t>(it->nFormerId) < m_nRecordCount) {
      CDMPassing copy(it->nFormerId);
      copy.CopyAll(p);
      copy.SetId(it->nFormerId);
      copy.WriteRecord(record);
      size_t nRead = 0;
      bHeld = m_file.ReadAt(RecordOffset(static_cast<uint32_t>(it->nFormerId)), stored, sizeof stored, &nRead, nullptr) &&
              nRead == sizeof stored && std::equal(record, record + kRecordSize, stored);
    }
    it->nFormerId = -1;
    if (!bHeld) {
      ++it;
      continue;
    }
    it = m_held.erase(it);
    ++nDropped;
  }
  m_nDuplicates += nDropped;
}

void CDMPassingList::NumberHeld() {
  // Once the file is open every held passing has its place: a run reads them with their ids.
  std::vector<std::unique_ptr<CDMPassing>> current;
  std::vector<std::pair<CDMRun*, std::vector<std::unique_ptr<CDMPassing>>>> named;
  uint32_t nId = m_nRecordCount;
  for (SHeld& held : m_held) {
    GivePlace(held, nId++);
    if (held.bOffered) continue;
    held.bOffered = true;
    if (held.eOwner == EOwner::kCurrentRun) {
      current.push_back(Clone(*held.pPassing));
    } else if (CDMRun* pRun = OwnerRun(held)) {
      if (named.empty() || named.back().first != pRun) named.emplace_back(pRun, std::vector<std::unique_ptr<CDMPassing>>());
      named.back().second.push_back(Clone(*held.pPassing));
    }
  }
  Offer(m_owner.GetCurrentRun(), current, false);
  for (auto& [pRun, passings] : named) Offer(pRun, passings, true);
}

void CDMPassingList::GivePlace(SHeld& held, uint32_t nId) {
  held.pPassing->SetId(static_cast<int32_t>(nId));
  if (held.eOwner != EOwner::kCurrentRun) held.bPlaceFirst = m_owner.ClaimRecord(OwnerRun(held), nId);
}

CDMRun* CDMPassingList::OwnerRun(const SHeld& held) {
  if (held.eOwner != EOwner::kNamedRun) return nullptr;
  CDMRun* pRun = m_owner.FindRun(held.nRunId);
  return pRun && !(pRun->GetFlags() & CBaseRun::kFlagDeleted) ? pRun : nullptr;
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
  // The file that opens next (a restore's) decides their ids, and the runs are loaded anew.
  for (SHeld& held : m_held) {
    held.nFormerId = held.pPassing->GetId();
    held.pPassing->SetId(-1);
    held.bOffered = false;
    held.bPlaceFirst = false;
  }
}

void CDMPassingList::Save(bool /*bOnlyWhenChanged*/) {
  ReportDuplicates();
  if (!IsOpen() && m_bWanted) {
    Open();
    return;
  }
  if (!IsOpen() || m_held.empty()) return;
  WriteHeld();
}

void CDMPassingList::CountFlush() {
  if (++m_nFlushCounter > kFlushAfter) {
    m_nFlushCounter = 0;
    Flush();
  }
}

bool CDMPassingList::MakeNamedDurable(uint32_t nEnd, bool bChangesPlacement, std::string& strWhy) {
  if (!IsOpen()) return true;
  while (!m_held.empty() && !m_held.front().bPlaceFirst && m_nRecordCount < nEnd &&
         WriteRecord(*m_held.front().pPassing))
    m_held.pop_front();
  if (m_held.empty()) SetWorking();
  if (m_bUnflushed) Flush();
  if (m_bUnflushed) {
    strWhy = "the passings it names cannot be flushed to the passing file";
    return false;
  }
  // The waiting passings have the ids that follow the file's records, in order.
  uint32_t nId = m_nRecordCount;
  bool bBehindClaim = false;
  for (auto it = m_held.begin(); it != m_held.end() && nId < nEnd; ++it, ++nId) {
    if (it->bPlaceFirst) {
      // What waits behind it waits for this very file: waiting for it would wedge both.
      if (!bChangesPlacement) return true;
      bBehindClaim = true;
      continue;
    }
    strWhy = "it names passings from " + std::to_string(nId) + " on, which " +
             (bBehindClaim ? std::string("wait behind a console's passing whose run is not on disk yet")
                           : "the passing file has not taken" +
                                 (m_strWriteFailure.empty() ? std::string() : " (" + m_strWriteFailure + ")"));
    return false;
  }
  return true;
}

void CDMPassingList::WriteWaiting() {
  if (IsOpen() && !m_held.empty()) WriteHeld(true);
}

void CDMPassingList::Flush() {
  std::string strWhy;
  ++m_nFlushes;
  if (!m_file.DataSync(&strWhy)) {
    m_owner.Log("passingfile", "Passings may not be on disk: " + strWhy, 10, 0);
    return;
  }
  m_bUnflushed = false;
  // Only now may the decoder module count them as stored.
  if (m_unflushed.empty()) return;
  for (const auto& [nDecoderId, ids] : m_unflushed) m_stored[nDecoderId].AddAll(ids);
  SendStored(m_unflushed, false);
  m_unflushed.clear();
}

void CDMPassingList::SendStoredAccount() {
  if (IsOpen()) SendStored(m_stored, true);
}

void CDMPassingList::SendStored(const std::map<uint32_t, CPassingIdSet>& decoders, bool bWhole) {
  SStoredPassings account;
  account.bWhole = bWhole;
  account.decoders = decoders;
  auto pMessage = std::make_unique<CMessage>(MSG_DEC_PASSINGS_STORED, CModuleAddress(CDMComm::kDecoderModuleId, 0, 0));
  account.Write(*pMessage);
  m_owner.KernelSendMessage(pMessage.release());
}

void CDMPassingList::ReportDuplicates() {
  if (!m_nDuplicates) return;
  m_owner.Log("passingduplicate",
              std::to_string(m_nDuplicates) +
                  " passings delivered again by the decoders were in the passing file already and were not stored again",
              100, 0);
  m_nDuplicates = 0;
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

uint32_t CDMPassingList::GetRecordCount() const {
  return IsOpen() ? m_nRecordCount + static_cast<uint32_t>(m_held.size()) : 0;
}

bool CDMPassingList::Hold(SHeld held) {
  if (m_held.size() >= QueueLimit()) {
    if (m_nLost++ == 0)
      m_owner.Log("passingslost", "The queue of passings waiting for the passing file is full; newer ones are lost",
                  10, 0);
    return false;
  }
  m_held.push_back(std::move(held));
  return true;
}

void CDMPassingList::AddPassings(CObjectVector<CBasePassing>& passings) {
  std::vector<const CBasePassing*> list(passings.begin(), passings.end());
  Take(list, true);
}

void CDMPassingList::Take(const std::vector<const CBasePassing*>& passings, bool bFromDecoders) {
  std::vector<std::unique_ptr<CDMPassing>> offers;
  for (const CBasePassing* pPassing : passings) {
    const bool bDecoder = IsDecoderPassing(*pPassing);
    const uint64_t nPrint = bDecoder ? Fingerprint(*pPassing) : 0;
    if (bDecoder && bFromDecoders &&
        (m_taken.count(nPrint) || std::binary_search(m_scanned.begin(), m_scanned.end(), nPrint))) {
      ++m_nDuplicates;
      continue;
    }
    auto pCopy = std::make_unique<CDMPassing>(-1);
    pCopy->CopyAll(*pPassing);
    pCopy->PrepareForStore();
    if (!IsOpen()) {
      if (Hold(SHeld{std::move(pCopy)}) && bDecoder) m_taken.insert(nPrint);
      continue;
    }
    if (std::unique_ptr<CDMPassing> pOffer = Place(std::move(pCopy), bDecoder ? &nPrint : nullptr))
      offers.push_back(std::move(pOffer));
  }
  if (!IsOpen()) {
    if (!m_held.empty()) SetFailing("the file is not open");
    return;
  }
  WriteHeld(!bFromDecoders);
  // A client's own list is announced after every request, also an empty one: the decoders'
  // batches only with passings that were new.
  Offer(m_owner.GetCurrentRun(), offers, !bFromDecoders);
}

std::unique_ptr<CDMPassing> CDMPassingList::Place(std::unique_ptr<CDMPassing> pCopy, const uint64_t* pPrint) {
  pCopy->SetId(static_cast<int32_t>(GetRecordCount()));
  if (pPrint) m_taken.insert(*pPrint);
  // Written at once when nothing waits before it; the run then gets the stored copy.
  if (m_held.empty() && WriteRecord(*pCopy)) return pCopy;
  // What reaches the run is a copy: the run writes its findings into what it is offered,
  // and the file keeps the passing as it came.
  std::unique_ptr<CDMPassing> pOffer = Clone(*pCopy);
  if (!Hold(SHeld{std::move(pCopy), true})) {
    if (pPrint) m_taken.erase(*pPrint);
    return nullptr;
  }
  return pOffer;
}

bool CDMPassingList::WriteRecord(CDMPassing& passing) {
  if (m_nRecordCount >= 0x7FFFFFFFu) {
    SetFailing("the file holds as many passings as ids exist");
    return false;
  }
  uint8_t record[kRecordSize];
  passing.SetId(static_cast<int32_t>(m_nRecordCount));
  passing.WriteRecord(record);
  std::string strWhy;
  // The count moves only past a whole write: a torn record is written over by the next try.
  if (!m_file.WriteAt(RecordOffset(m_nRecordCount), record, sizeof record, &strWhy)) {
    m_strWriteFailure = strWhy;
    SetFailing(strWhy);
    return false;
  }
  ++m_nRecordCount;
  m_bUnflushed = true;
  if (IsDecoderPassing(passing))
    m_unflushed[static_cast<uint32_t>(passing.GetDecoderId())].Add(static_cast<uint32_t>(passing.GetDecoderPassingId()));
  CountFlush();
  return true;
}

void CDMPassingList::WriteHeld(bool bRetryPlacement) {
  // Once the run list is saved, every claim made so far is on disk.
  bool bPlaced = false;
  while (!m_held.empty()) {
    if (m_held.front().bPlaceFirst && !bPlaced) {
      if (!m_owner.SavePlacement(bRetryPlacement)) {
        SetFailing("the runs that a console's passing belongs to cannot be saved first");
        return;
      }
      bPlaced = true;
    }
    if (!WriteRecord(*m_held.front().pPassing)) return;
    m_held.pop_front();
  }
  SetWorking();
}

void CDMPassingList::Offer(CDMRun* pRun, std::vector<std::unique_ptr<CDMPassing>>& passings, bool bAlways) {
  if (!pRun || (passings.empty() && !bAlways)) return;
  std::vector<CDMPassing*> taken;
  for (const auto& pPassing : passings)
    if (pRun->OfferPassing(*pPassing)) taken.push_back(pPassing.get());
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
  const int32_t nRunId = message.GetInt();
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
  if (message.IsFailed()) {
    m_owner.DropRequest(message, "a passing is cut short");
  } else if (nRunId == kOwnListRunId || nRunId == 0) {
    // A client's own list names no run: its passings are stored as they come, for the current run.
    Take(std::vector<const CBasePassing*>(passings.begin(), passings.end()), false);
  } else {
    CDMRun* pRun = m_owner.FindRun(static_cast<uint32_t>(nRunId));
    if (pRun && (pRun->GetFlags() & CBaseRun::kFlagDeleted)) pRun = nullptr;
    if (!pRun) {
      char sz[96];
      std::snprintf(sz, sizeof sz, "names no run (0x%08X): its %d passings are stored for no run",
                    static_cast<unsigned>(nRunId), static_cast<int>(nCount));
      m_owner.ReportRequest(message, sz, 50);
    }
    AddRunPassings(message, passings, pRun, static_cast<uint32_t>(nRunId));
  }
  passings.DeleteAll();
}

void CDMPassingList::AddRunPassings(CMessage& request, CObjectVector<CBasePassing>& passings, CDMRun* pRun,
                                    uint32_t nRunId) {
  std::vector<std::unique_ptr<CDMPassing>> offers;
  size_t nLost = 0;
  for (CBasePassing* pPassing : passings) {
    auto pCopy = std::make_unique<CDMPassing>(-1);
    pCopy->CopyAll(*pPassing);
    pCopy->PrepareForStore();
    // Always through the queue, which writes a claimed record only once its run list is saved;
    // while the file is not open it waits there without a place.
    if (!Hold(SHeld{std::move(pCopy), IsOpen(), pRun ? EOwner::kNamedRun : EOwner::kNoRun, nRunId})) {
      ++nLost;
      continue;
    }
    if (IsDecoderPassing(*pPassing)) m_taken.insert(Fingerprint(*pPassing));
    if (!IsOpen()) continue;
    GivePlace(m_held.back(), GetRecordCount() - 1);
    offers.push_back(Clone(*m_held.back().pPassing));
  }
  if (nLost) m_owner.DropRequest(request, std::to_string(nLost) + " of its passings could not be held for the file");
  if (!IsOpen()) {
    if (!m_held.empty()) SetFailing("the file is not open");
    return;
  }
  const uint32_t nWritten = m_nRecordCount;
  WriteHeld();
  // A console's passing is on disk before it is announced.
  if (m_nRecordCount != nWritten) Flush();
  Offer(pRun, offers, true);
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
    m_bUnflushed = true;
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
    for (const SHeld& held : m_held) {
      CDMPassing copy(static_cast<int32_t>(nId++));
      copy.CopyAll(*held.pPassing);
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
  const uint32_t nCount = GetRecordCount();
  if (nCount == 0) {
    block.SetLength(0);
    return 0;
  }
  if (nLast > nCount - 1) nLast = nCount - 1;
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
  // The file's part with one read; the passings waiting for the file follow from memory.
  const uint64_t nEnd = nFirst + nRecords;
  const uint64_t nFromFile = nFirst < m_nRecordCount ? std::min<uint64_t>(nEnd, m_nRecordCount) - nFirst : 0;
  uint64_t nWhole = 0;
  if (nFromFile) {
    size_t nRead = 0;
    std::string strWhy;
    if (!m_file.ReadAt(RecordOffset(nFirst), pData, static_cast<size_t>(nFromFile * kRecordSize), &nRead, &strWhy))
      m_owner.Log("passingfile", "Passings " + std::to_string(nFirst) + " to " + std::to_string(nLast) +
                                     " cannot be read: " + strWhy, 10, 0);
    nWhole = nRead / kRecordSize;
  }
  if (nWhole == nFromFile) {
    for (uint64_t nId = std::max<uint64_t>(nFirst, m_nRecordCount); nId < nEnd; ++nId, ++nWhole)
      m_held[static_cast<size_t>(nId - m_nRecordCount)].pPassing->WriteRecord(pData + (nId - nFirst) * kRecordSize);
  }
  if (nWhole != nRecords) block.SetLength(static_cast<uint32_t>(nWhole * kRecordSize));
  return static_cast<uint32_t>(nWhole);
}

std::unique_ptr<CMessage> CDMPassingList::OnRawRange(CMessage& message) {
  if (message.GetInt() != kRawRangeRunId) return nullptr;
  CDatablock block(0x1000);
  uint32_t nCount = 0;
  uint32_t nFirst = 0;
  const uint32_t nRecords = GetRecordCount();
  if (nRecords > 0) {
    const uint32_t nFirstAsked = message.GetUInt();
    uint32_t nLast = message.GetUInt();
    if (message.IsFailed()) {
      m_owner.DropRequest(message, "the range is cut short");
      return nullptr;
    }
    if (nLast > nRecords - 1) nLast = nRecords - 1;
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
