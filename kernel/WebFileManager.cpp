#include "kernel/WebFileManager.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "foundation/DebugPrint.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "platform/ConfinedFile.h"
#include "platform/Interfaces.h"

namespace {

constexpr uint8_t kPriorityInfo = 100;
constexpr uint8_t kPriorityError = 50;
// Never 2 GiB: the reply's size field is signed 32-bit.
constexpr uint32_t kReadLimit = 0x7FFFFFFFu;

const char* const kCannotFind = "Cannot find file:\r\n";
const char* const kCannotRead = "Unable to read file:\r\n";
const char* const kExists = "File already exists:\r\n";
const char* const kCannotOpen = "Unable to open file:\r\n";
const char* const kCannotDelete = "Unable to delete file:\r\n";

std::string FolderOfPackage(uint32_t nKind) {
  const CPackage* pPackage = CPackage::GetInstance();
  return pPackage ? pPackage->GetPath(nKind) : std::string();
}

// The low 32 bits of the count of 100-ns intervals since 1601, as the listing carries them.
int32_t LastWriteWord(int64_t nSeconds, uint32_t nNanos) {
  constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
  const uint64_t nCount = static_cast<uint64_t>(nSeconds + kSecondsFrom1601To1970) * 10000000ULL + nNanos / 100;
  return static_cast<int32_t>(static_cast<uint32_t>(nCount));
}

// Who asked: the sender, and for a linked peer the address of its link.
std::string RequesterText(const CMessage& request) {
  std::string strText = SenderText(request);
  if (request.m_Origin.nAddress != 0) strText += " at " + platform::AddressText(request.m_Origin.nAddress);
  return strText;
}

std::unique_ptr<CMessage> StatusReply(const CMessage& request, int32_t nRequestId, uint32_t nStatus,
                                      const std::string& strText) {
  auto pReply = std::make_unique<CMessage>(request.m_nId, request);
  pReply->WriteInt(nRequestId).WriteUInt(nStatus).WriteString(strText);
  return pReply;
}

}  // namespace

// What one listing may still add.
struct CWebFileManager::SListBudget {
  uint32_t nEntriesLeft = kMaxListEntries;
  bool bCut = false;
};

CWebFileManager::CWebFileManager() : CWebFileManager(&FolderOfPackage) {}

CWebFileManager::CWebFileManager(FolderLookup folders) : m_Folders(std::move(folders)) {}

CWebFileManager::~CWebFileManager() = default;

CModuleDescriptor& CWebFileManager::GetModuleDescriptor(CModuleDescriptor& descriptor) {
  descriptor = CModuleDescriptor(kModuleId, kModuleName, 0, &CWebFileManager::Create);
  return descriptor;
}

CBaseModule* CWebFileManager::Create() { return new (std::nothrow) CWebFileManager(); }

void CWebFileManager::OnStart() {
  std::string strValue;
  KernelGetSetting(kKeyProgramFolderWrites, strValue, "allow");
  m_bRefuseProgramFolderWrites = strValue == "refuse";
  uint32_t nMax = kDefaultMaxReadBytes;
  KernelGetSetting(kKeyMaxReadBytes, nMax, kDefaultMaxReadBytes);
  m_nMaxReadBytes = nMax == 0 ? kDefaultMaxReadBytes : std::min(nMax, kReadLimit);
  RequestTimer(kIdleTimerMs);
}

std::unique_ptr<CMessage> CWebFileManager::HandleMessage(CMessage& message) {
  ServeHeld();
  const uint16_t nId = message.m_nId;
  if (nId != MSG_FILE_LIST && nId != MSG_FILE_READ && nId != MSG_FILE_WRITE && nId != MSG_FILE_DELETE) {
    DebugPrint("Message 0x%08X not implemented (0x%04X -> 0x%04X)!\r\n", message.m_nId, message.m_From.nModuleId,
               message.m_To.nModuleId);
    return nullptr;
  }
  const std::shared_ptr<CLinkBacklog> pBacklog = message.m_Origin.pBacklog;
  bool bLater = false;
  if (!pBacklog) return Answer(message, kAnySize, bLater);
  // No one is left to answer.
  if (pBacklog->IsClosed()) return nullptr;
  auto held = std::find_if(m_held.begin(), m_held.end(), [&](const SHeld& h) { return h.pBacklog == pBacklog; });
  // Behind requests already held, in their order, even when the link has room again.
  bool bUnshown = false;
  const uint64_t nAllowed = held == m_held.end() ? Allowance(pBacklog, bUnshown) : 0;
  std::unique_ptr<CMessage> pReply = nAllowed ? Answer(message, nAllowed, bLater) : nullptr;
  if (!nAllowed || bLater) {
    if (held == m_held.end()) {
      m_held.emplace_back();
      m_held.back().pBacklog = pBacklog;
      held = std::prev(m_held.end());
    }
    Hold(*held, message);
    TuneTimer();
    return nullptr;
  }
  if (pReply) pReply->m_SendCharge.Take(pBacklog, pReply->GetLength(), CLinkBacklog::ECharge::kFileReply);
  if (pReply && bUnshown) m_pUnshownTurn = pBacklog;
  return pReply;
}

bool CWebFileManager::IsUnshownTurnTaken() const {
  const std::shared_ptr<CLinkBacklog> pTurn = m_pUnshownTurn.lock();
  return pTurn && !pTurn->IsClosed() && !pTurn->IsDrained();
}

uint64_t CWebFileManager::Allowance(const std::shared_ptr<CLinkBacklog>& pBacklog, bool& bUnshown) const {
  bUnshown = false;
  const CLinkBacklog& backlog = *pBacklog;
  if (backlog.IsOverBound() || backlog.IsTotalOverReserve()) return 0;
  if (!backlog.IsTotalOverBound()) return kAnySize;
  // The reserve is for consoles that take their replies: their links have room in their windows
  // (what they were sent, they acknowledged), and a reply takes at most what the link carries in
  // kReserveCarryMillis at the rate its window follows (a window's worth for a link that has
  // shown none) and half of what is left of the reserve. So consoles that hoard, or take a large
  // reply for many minutes, wait for the total however they ask, and never keep the reserve from
  // those that read.
  if (backlog.GetFileReplyBytes() != 0 || !backlog.IsWindowOpen()) return 0;
  // A link that has carried nothing yet (a console just started: its first read is an event
  // file, a backup, an export) shows what it carries by taking its first reply; it is trusted
  // with an eighth of the reserve meanwhile, so it waits for no measure. Such links take that
  // trust in turn: a console that hoards looks like any other until its reply stays, and each of
  // many at once would hold a reply beyond the total. Meanwhile the others have their windows,
  // as every link, so their small replies do not wait for the turn.
  const double dRate = backlog.GetRate();
  bUnshown = dRate <= 0 && !IsUnshownTurnTaken();
  const uint64_t nCarried =
      dRate > 0  ? std::max<uint64_t>(backlog.GetWindow(), static_cast<uint64_t>(dRate * static_cast<double>(kReserveCarryMillis) / 1000.0))
      : bUnshown ? std::max<uint64_t>(backlog.GetWindow(), backlog.GetTotalBound() / kUnshownShare)
                 : backlog.GetWindow();
  return std::max<uint64_t>(std::min(nCarried, backlog.GetReserveRoom() / 2), 1);
}

std::unique_ptr<CMessage> CWebFileManager::Answer(CMessage& request, uint64_t nMaxReply, bool& bLater) {
  request.Rewind();
  request.ClearFailed();
  bLater = false;
  switch (request.m_nId) {
    case MSG_FILE_LIST:
      return OnListFiles(request);
    case MSG_FILE_READ:
      return OnReadFile(request, nMaxReply, bLater);
    case MSG_FILE_WRITE:
      return OnWriteFile(request);
    case MSG_FILE_DELETE:
      return OnDeleteFile(request);
    default:
      return nullptr;
  }
}

size_t CWebFileManager::GetHeldCount() const {
  size_t nCount = 0;
  for (const SHeld& held : m_held) nCount += held.requests.size();
  return nCount;
}

void CWebFileManager::Hold(SHeld& held, CMessage& request) {
  // The link counts its peer's requests until they are answered and reads no more while this
  // hold is full (CLinkBacklog), so every request it brings is held here, none refused.
  auto pHeld = std::make_unique<CMessage>(request.m_nId, request.m_To);
  pHeld->CopyPayload(request);
  pHeld->m_From = request.m_From;
  pHeld->m_nVersion = request.m_nVersion;
  pHeld->m_bWantsReply = request.m_bWantsReply;
  pHeld->m_bNoAnswer = request.m_bNoAnswer;
  pHeld->m_bFlag3 = request.m_bFlag3;
  pHeld->m_Origin = request.m_Origin;
  pHeld->m_SendCharge = std::move(request.m_SendCharge);
  held.requests.push_back(std::move(pHeld));
  // The reply comes later, from this module: the container must not answer "none" now.
  request.m_bWantsReply = 0;
}

void CWebFileManager::ServeHeld() {
  // One request of each link in turn, so that while the replies of all links are over their
  // total no link is served before the others; each link's own in the order they came. A link
  // served goes behind the others, so that the next room goes to those that waited for it, not
  // to the links first held.
  for (bool bServed = true; bServed;) {
    bServed = false;
    auto it = m_held.begin();
    for (size_t nLinks = m_held.size(); nLinks > 0 && it != m_held.end(); --nLinks) {
      SHeld& held = *it;
      bool bUnshown = false;
      const uint64_t nAllowed =
          held.requests.empty() || held.pBacklog->IsClosed() ? 0 : Allowance(held.pBacklog, bUnshown);
      bool bLater = false;
      std::unique_ptr<CMessage> pReply = nAllowed ? Answer(*held.requests.front(), nAllowed, bLater) : nullptr;
      const bool bServedHere = nAllowed && !bLater;
      if (bServedHere) {
        std::unique_ptr<CMessage> pRequest = std::move(held.requests.front());
        held.requests.pop_front();
        bServed = true;
        // Only links hold requests, and no one in this process waits on a peer's.
        if (pReply) {
          // Stamped as the container stamps the replies it sends.
          if (pRequest->m_bWantsReply && pReply->m_To == pRequest->m_From) {
            pReply->m_nInnerId = pRequest->m_nInnerId;
            pReply->SetReplyTo(pRequest->m_From);
          }
          pReply->SetFlags(pRequest->m_bWantsReply, 0, 0, kMessageVersionWord);
          pReply->m_SendCharge.Take(held.pBacklog, pReply->GetLength(), CLinkBacklog::ECharge::kFileReply);
          if (bUnshown) m_pUnshownTurn = held.pBacklog;
          // Through the virtual hook, as every module's messages may be taken.
          KernelSendMessage(pReply.release());
        }
      }
      const auto next = std::next(it);
      if (held.requests.empty() || held.pBacklog->IsClosed())
        m_held.erase(it);
      else if (bServedHere)
        m_held.splice(m_held.end(), m_held, it);
      it = next;
    }
  }
  TuneTimer();
}

void CWebFileManager::TuneTimer() {
  // While requests are held, the link's room is looked for often; a link that drains fast
  // then waits for it only briefly.
  const bool bFast = !m_held.empty();
  if (bFast == m_bFastTimer) return;
  m_bFastTimer = bFast;
  RequestTimer(bFast ? kHeldTimerMs : kIdleTimerMs);
}

std::string CWebFileManager::FolderOf(int32_t nKind) const {
  // Only the low 8 bits name the kind; only the three folders are served.
  const uint32_t nFolder = static_cast<uint32_t>(nKind) & 0xFF;
  if (nFolder != kFolderProgram && nFolder != kFolderData && nFolder != kFolderDocuments) return std::string();
  return m_Folders ? m_Folders(nFolder) : std::string();
}

std::string CWebFileManager::FullPath(const std::string& strFolder, const std::string& strPath) {
  std::string strText = strPath;
  std::replace(strText.begin(), strText.end(), '\\', '/');
  return strFolder + strText;
}

bool CWebFileManager::ReadRequest(CMessage& request, SFileRequest& file) const {
  file.nRequestId = request.GetInt();
  file.nKind = request.GetInt();
  file.strPath = request.GetString();
  if (request.IsFailed()) return false;
  file.strFolder = FolderOf(file.nKind);
  file.strFull = FullPath(file.strFolder, file.strPath);
  return true;
}

bool CWebFileManager::IsChangeRefused(const CMessage& request, const SFileRequest& file, const char* pszWhat) {
  if (file.strFolder.empty()) {
    Refuse(request, pszWhat, file.strPath, "kind " + std::to_string(file.nKind));
    return true;
  }
  if ((static_cast<uint32_t>(file.nKind) & 0xFF) == kFolderProgram && m_bRefuseProgramFolderWrites) {
    Refuse(request, pszWhat, file.strPath, std::string(kKeyProgramFolderWrites) + " is refuse");
    return true;
  }
  // The settings guard the server (who may link, who may command it): only a peer that may
  // command it may change them.
  const bool bFromPeer = request.m_Origin.nAddress != 0;
  if (bFromPeer && !request.m_Origin.bCommandsAllowed && IsInSettingsFolder(file)) {
    Refuse(request, pszWhat, file.strPath, "a setting of the server; the address is not in PeerCommandsAllow");
    return true;
  }
  return false;
}

std::string CWebFileManager::SettingsFolder() const {
  const std::string strData = FolderOf(kFolderData);
  return strData.empty() ? std::string() : strData + "Config";
}

bool CWebFileManager::IsInSettingsFolder(const SFileRequest& file) const {
  uint64_t nDevice = 0, nInode = 0;
  if (!platform::GetFolderIdentity(SettingsFolder(), nDevice, nInode)) return false;
  std::vector<std::string> names;
  // A path that does not split is refused by the operation itself.
  if (!platform::SplitConfinedPath(file.strPath, names)) return false;
  // Each folder on the way, from the kind's own, told by identity.
  std::string strFolder = file.strFolder;
  for (size_t i = 0;; ++i) {
    uint64_t nFolderDevice = 0, nFolderInode = 0;
    if (platform::GetFolderIdentity(strFolder, nFolderDevice, nFolderInode) && nFolderDevice == nDevice &&
        nFolderInode == nInode)
      return true;
    if (i + 1 >= names.size()) return false;
    strFolder += names[i] + "/";
  }
}

void CWebFileManager::Refuse(const CMessage& request, const char* pszWhat, const std::string& strPath,
                             const std::string& strWhy) {
  Log("filerefused",
      std::string(pszWhat) + " of '" + strPath + "' refused (" + strWhy + ") for " + RequesterText(request),
      kPriorityError, 0);
}

platform::ConfinedGuard CWebFileManager::GuardFor(bool bChange, std::string* pWhy) const {
  // Folders are told by identity, so that no other kind, spelling or path reaches them unseen.
  struct SFolder {
    bool bKnown = false;
    uint64_t nDevice = 0, nInode = 0;
    bool Is(const platform::SConfinedTarget& t) const {
      return bKnown && t.nFolderDevice == nDevice && t.nFolderInode == nInode;
    }
  };
  const std::string strData = FolderOf(kFolderData);
  SFolder config, data;
  if (!strData.empty()) {
    config.bKnown = platform::GetFolderIdentity(SettingsFolder(), config.nDevice, config.nInode);
    data.bKnown = platform::GetFolderIdentity(strData + "Data", data.nDevice, data.nInode);
  }
  return [bChange, pWhy, config, data](const platform::SConfinedTarget& t) {
    const auto EndsWith = [&t](const char* pszEnd) {
      const size_t n = std::strlen(pszEnd);
      return t.strName.size() > n && t.strName.compare(t.strName.size() - n, n, pszEnd) == 0;
    };
    const char* pszWhy = nullptr;
    if ((config.Is(t) && t.strName == kSecretFileName) || (t.bExists && (t.nMode & 077) == 0)) {
      pszWhy = "a secret of the server";
    } else if (bChange && data.Is(t) &&
               (EndsWith(".data") || EndsWith(".data-journal") || EndsWith(".data-wal") || EndsWith(".data-shm") ||
                t.strName == "Devices.dat" || t.strName == "Passings.dat")) {
      pszWhy = "a data file the running server holds";
    }
    if (pszWhy && pWhy) *pWhy = pszWhy;
    return pszWhy != nullptr;
  };
}

std::unique_ptr<CMessage> CWebFileManager::OnListFiles(CMessage& request) {
  SFileRequest file;
  if (!ReadRequest(request, file)) return nullptr;
  const std::string& strPath = file.strPath;
  const std::string& strFolder = file.strFolder;

  auto pReply = std::make_unique<CMessage>(request.m_nId, request);
  pReply->WriteInt(file.nRequestId);
  const uint32_t nCountAt = pReply->GetPosition();
  pReply->WriteUInt(0);
  if (strFolder.empty()) {
    Refuse(request, "Listing", strPath, "kind " + std::to_string(file.nKind));
    return pReply;
  }
  platform::CConfinedFolder folder;
  const platform::EConfinedResult result = folder.Open(strFolder, strPath);
  if (result == platform::EConfinedResult::kRefused) {
    Refuse(request, "Listing", strPath, "outside the folder or a link");
    return pReply;
  }
  // A folder that does not exist lists nothing.
  if (result != platform::EConfinedResult::kOk) return pReply;

  int32_t nCounter = -1;
  SListBudget budget;
  const uint32_t nCount = ListFolder(nCounter, -1, 0, folder, strPath, *pReply, budget);
  const uint32_t nEnd = pReply->Seek(nCountAt);
  pReply->WriteUInt(nCount);
  pReply->Seek(nEnd);
  if (budget.bCut) {
    Log("filelistcut",
        "Listing of '" + FullPath(strFolder, strPath) + "' cut at " + std::to_string(nCount) + " entries for " +
            RequesterText(request),
        kPriorityError, 0);
  }
  return pReply;
}

uint32_t CWebFileManager::ListFolder(int32_t& nCounter, int32_t nParent, uint32_t nDepth,
                                     const platform::CConfinedFolder& folder, const std::string& strRelative,
                                     CMessage& reply, SListBudget& budget) {
  std::vector<platform::SConfinedEntry> entries;
  bool bCut = false;
  if (!folder.ReadEntries(entries, budget.nEntriesLeft, bCut)) return 0;
  budget.bCut |= bCut;
  uint32_t nCount = 0;
  for (const platform::SConfinedEntry& entry : entries) {
    if (budget.nEntriesLeft == 0 || reply.GetLength() >= kMaxListBytes) {
      budget.bCut = true;
      break;
    }
    --budget.nEntriesLeft;
    ++nCounter;
    const int32_t nIndex = nCounter;
    reply.WriteInt(nIndex)
        .WriteInt(nParent)
        .WriteString(entry.strName)
        .WriteString(strRelative)
        .WriteString(std::string())
        .WriteUInt(nDepth)
        .WriteUInt(entry.bFolder ? 1 : 0)
        .WriteInt(static_cast<int32_t>(static_cast<uint32_t>(entry.nSize)))
        .WriteInt(LastWriteWord(entry.nModifiedSeconds, entry.nModifiedNanos));
    ++nCount;
    if (!entry.bFolder) continue;
    if (nDepth + 1 >= kMaxListDepth) {
      budget.bCut = true;
      continue;
    }
    platform::CConfinedFolder child;
    if (!folder.OpenChild(entry.strName, child)) continue;
    const std::string strChild = strRelative.empty() ? entry.strName : strRelative + "\\" + entry.strName;
    nCount += ListFolder(nCounter, nIndex, nDepth + 1, child, strChild, reply, budget);
  }
  return nCount;
}

std::unique_ptr<CMessage> CWebFileManager::OnReadFile(CMessage& request, uint64_t nMaxReply, bool& bLater) {
  SFileRequest file;
  if (!ReadRequest(request, file)) return nullptr;
  const int32_t nRequestId = file.nRequestId;
  const std::string& strPath = file.strPath;
  const std::string& strFolder = file.strFolder;
  const std::string& strFull = file.strFull;
  if (strFolder.empty()) {
    Refuse(request, "Reading", strPath, "kind " + std::to_string(file.nKind));
    return StatusReply(request, nRequestId, 0, kCannotFind + strFull);
  }

  auto pReply = std::make_unique<CMessage>(request.m_nId, request);
  pReply->WriteInt(nRequestId).WriteUInt(1).WriteString(strPath);
  const uint32_t nSizeAt = pReply->GetPosition();
  pReply->WriteInt(0);
  // The content goes straight into the reply, allocated once for it.
  auto room = [&pReply, nSizeAt, nMaxReply, &bLater](uint64_t nSize) -> uint8_t* {
    const uint32_t nHeader = pReply->GetLength();
    // Known before anything is made of it.
    if (nHeader + nSize > nMaxReply) {
      bLater = true;
      return nullptr;
    }
    pReply->SetLength(nHeader + static_cast<uint32_t>(nSize));
    if (pReply->IsFailed()) return nullptr;
    pReply->Seek(nSizeAt);
    pReply->WriteInt(static_cast<int32_t>(nSize));
    pReply->Seek(nHeader + static_cast<uint32_t>(nSize));
    return pReply->GetData() + nHeader;
  };
  std::string strError, strProtected;
  const platform::EConfinedResult result =
      platform::ReadConfinedFile(strFolder, strPath, m_nMaxReadBytes, room, &strError, GuardFor(false, &strProtected));
  if (bLater) return nullptr;
  switch (result) {
    case platform::EConfinedResult::kOk:
      return pReply;
    case platform::EConfinedResult::kProtected:
      Refuse(request, "Reading", strPath, strProtected);
      return StatusReply(request, nRequestId, 0, kCannotFind + strFull);
    case platform::EConfinedResult::kNotFound:
      Log("filenotfound", "Cannot find file: " + strFull, kPriorityInfo, 0);
      return StatusReply(request, nRequestId, 0, kCannotFind + strFull);
    case platform::EConfinedResult::kRefused:
      Refuse(request, "Reading", strPath, "outside the folder, a link or not a regular file");
      return StatusReply(request, nRequestId, 0, kCannotFind + strFull);
    case platform::EConfinedResult::kTooLarge:
      Refuse(request, "Reading", strPath, "not below " + std::to_string(m_nMaxReadBytes) + " bytes");
      return StatusReply(request, nRequestId, 0, kCannotRead + strFull);
    default:
      Log("fileerror", "Cannot read " + strFull + ": " + strError, kPriorityError, 0);
      return StatusReply(request, nRequestId, 0, kCannotRead + strFull);
  }
}

std::unique_ptr<CMessage> CWebFileManager::OnWriteFile(CMessage& request) {
  SFileRequest file;
  if (!ReadRequest(request, file)) return nullptr;
  request.GetUInt();
  const uint32_t bReplace = request.GetUInt();
  const uint32_t nBytes = request.GetUInt();
  if (request.IsFailed() || nBytes > request.GetRemaining()) return nullptr;
  const uint8_t* pContent = request.GetData() + request.GetPosition();
  const int32_t nRequestId = file.nRequestId;
  const std::string& strFull = file.strFull;
  if (IsChangeRefused(request, file, "Writing")) return StatusReply(request, nRequestId, 0, kCannotOpen + strFull);
  const std::string& strFolder = file.strFolder;
  const std::string& strPath = file.strPath;
  std::string strError, strProtected;
  switch (platform::WriteConfinedFile(strFolder, strPath, pContent, nBytes, bReplace != 0, &strError,
                                      GuardFor(true, &strProtected))) {
    case platform::EConfinedResult::kProtected:
      Refuse(request, "Writing", strPath, strProtected);
      return StatusReply(request, nRequestId, 0, kCannotOpen + strFull);
    case platform::EConfinedResult::kOk:
      Log("filewrite", "Wrote " + strFull + " (" + std::to_string(nBytes) + " bytes) for " + RequesterText(request),
          kPriorityInfo, 0);
      return StatusReply(request, nRequestId, 1, strPath);
    case platform::EConfinedResult::kExists:
      return StatusReply(request, nRequestId, 0, kExists + strFull);
    case platform::EConfinedResult::kRefused:
      Refuse(request, "Writing", strPath, "outside the folder, a link, not a regular file or an executable");
      return StatusReply(request, nRequestId, 0, kCannotOpen + strFull);
    default:
      Log("fileerror", "Cannot write " + strFull + ": " + (strError.empty() ? "no such folder" : strError),
          kPriorityError, 0);
      return StatusReply(request, nRequestId, 0, kCannotOpen + strFull);
  }
}

std::unique_ptr<CMessage> CWebFileManager::OnDeleteFile(CMessage& request) {
  SFileRequest file;
  if (!ReadRequest(request, file)) return nullptr;
  const int32_t nRequestId = file.nRequestId;
  const std::string& strFull = file.strFull;
  if (IsChangeRefused(request, file, "Deleting"))
    return StatusReply(request, nRequestId, 0, (file.strFolder.empty() ? kCannotFind : kCannotDelete) + strFull);
  const std::string& strFolder = file.strFolder;
  const std::string& strPath = file.strPath;
  std::string strError, strProtected;
  switch (platform::DeleteConfinedFile(strFolder, strPath, &strError, GuardFor(true, &strProtected))) {
    case platform::EConfinedResult::kProtected:
      Refuse(request, "Deleting", strPath, strProtected);
      return StatusReply(request, nRequestId, 0, kCannotDelete + strFull);
    case platform::EConfinedResult::kOk:
      Log("filedelete", "Deleted " + strFull + " for " + RequesterText(request), kPriorityInfo, 0);
      return StatusReply(request, nRequestId, 1, strFull);
    case platform::EConfinedResult::kNotFound:
      return StatusReply(request, nRequestId, 0, kCannotFind + strFull);
    case platform::EConfinedResult::kRefused:
      Refuse(request, "Deleting", strPath, "outside the folder, a link, not a regular file or an executable");
      return StatusReply(request, nRequestId, 0, kCannotDelete + strFull);
    default:
      Log("fileerror", "Cannot delete " + strFull + ": " + strError, kPriorityError, 0);
      return StatusReply(request, nRequestId, 0, kCannotDelete + strFull);
  }
}
