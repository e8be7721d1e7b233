/*
 * Builds a view's shape and rows and turns them into messages for its subscriptions. Open stores
 * the parameters and runs Generate, which fills the groups, columns and rows through the Add
 * methods. A change enters at BroadcastRows, is serialised by BuildRowsMessages and measured by
 * BytesOf, and ShouldHold then decides for a subscription with a link whether SendCopies sends it
 * now or it is kept for CatchUp. Messages built here leave through SendTo, which charges the link
 * before Send hands them to the module. The map m_links, keyed by client pointer, ties these steps
 * together, so its entries must go when their clients do.
 */
#include "views/BaseView.h"

#include <algorithm>

#include <vector>

#include "foundation/BoundedFormat.h"
#include "kernel/BaseModule.h"
#include "kernel/LinkBacklog.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseField.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"
#include "model/SubjectLinks.h"
#include "views/ViewData.h"
#include "views/ViewRowChanges.h"

namespace {
constexpr uint32_t kRunBit = 0x40000000;
constexpr uint32_t kEventBit = 0x80000000;
constexpr uint32_t kMergeBit = 0x20000000;
constexpr uint32_t kNoKeyWord = 0xFFFFFFFF;
}  // namespace

CBaseView::CBaseView(CBaseModule* pModule, CViewData* pData) : m_pModule(pModule), m_pData(pData) {}

// Group and column ids are taken from the list counts, so both start at 0 again after this.
void CBaseView::ClearShape() {
  m_Groups.DeleteAll();
  m_Columns.DeleteAll();
  m_nCompetitorFields = -1;
}

// DeleteAllRows still notifies m_pRowChanges, so that object must be alive or already unregistered
// when the view is destroyed.
CBaseView::~CBaseView() {
  m_links.clear();
  m_Groups.DeleteAll();
  m_Columns.DeleteAll();
  m_Clients.DeleteAll();
  DeleteAllRows();
  m_Labels.clear();
}

// The name, parameters and uppercase flag are set before Generate because it is virtual and may
// read them while it builds rows.
void CBaseView::Open(const CParameters& params, const std::string& strName) {
  m_sName = strName;
  m_Parameters = params;
  m_bNamesInUppercase = m_Parameters.IsSet("NamesInUppercase");
  Generate();
  OnOpened();
}

std::string CBaseView::Describe() {
  // An unsigned count has at most 10 digits, so with two tabs and the terminator it needs 13 of
  // the 32 bytes.
  char sz[32];
  FormatBounded(sz, sizeof sz, "\t%u\t", static_cast<unsigned>(m_Clients.GetCount()));
  std::string strText = m_sName + sz;
  uint32_t nUniqueId = 0;
  if (!m_Parameters.Get("UniqueID", nUniqueId)) nUniqueId = 0;
  // The bits are tested in the order run, event, merge and the first match wins: 0xC0000001 has
  // both upper bits set and is described as a run. The lookup gets the id with its bits intact.
  // When nothing is found, the prefix stays without a name.
  if (nUniqueId & kRunBit) {
    strText += "Run: ";
    if (CBaseRun* pRun = m_pData ? m_pData->FindRun(nUniqueId) : nullptr) strText += pRun->GetName();
  } else if (nUniqueId & kEventBit) {
    strText += "Event: ";
    if (CBaseEvent* pEvent = m_pData ? m_pData->FindEvent(nUniqueId) : nullptr) strText += pEvent->GetName();
  } else if (nUniqueId & kMergeBit) {
    strText += "Merge: ";
    if (CBaseMerge* pMerge = m_pData ? m_pData->FindMerge(nUniqueId) : nullptr) strText += pMerge->GetName();
  } else {
    strText += "N/A";
  }
  return strText;
}

// --- shape -----------------------------------------------------------------------------------

void CBaseView::AddColumnGroup(const std::string& strKey) {
  // The id is the count before the add, cut to 8 bits, so the first group gets 0 and the second 1.
  m_Groups.Add(new CZBColumnGroup(static_cast<uint8_t>(m_Groups.GetCount()), strKey));
}

// The view owns the column. The returned pointer is for further setup and is valid until
// ClearShape or the destructor deletes it.
CZBColumn* CBaseView::AddColumn(int nType, const std::string& strKey, int nWidth, uint8_t nOption, bool bFlag0,
                                bool bFlag1, const char* pszCaption) {
  auto* pColumn = new CZBColumn;
  pColumn->m_nId = static_cast<uint32_t>(m_Columns.GetCount());
  // Membership follows call order: a column takes the id of the group added most recently, so a
  // group must be added before its columns.
  pColumn->m_nGroup = m_Groups.GetCount() ? m_Groups.ElementAt(m_Groups.GetCount() - 1)->m_nId : CZBColumn::kNoGroup;
  pColumn->m_nType = static_cast<uint8_t>(nType);
  pColumn->m_sKey = strKey;
  pColumn->m_nWidth = nWidth;
  pColumn->m_nOption = nOption;
  pColumn->m_nFlags = static_cast<uint8_t>((bFlag0 ? CZBColumn::kFlagPrincipal : 0) | (bFlag1 ? CZBColumn::kFlagSpacer : 0));
  if (pszCaption) pColumn->m_sCaption = pszCaption;
  m_Columns.Add(pColumn);
  return pColumn;
}

// A null definition adds nothing and returns null, which lets AddFieldColumns pass on lookups
// unchecked. An empty caption becomes a single space.
CZBColumn* CBaseView::AddFieldColumn(int nType, const CBaseField* pField) {
  if (!pField) return nullptr;
  const std::string strCaption = pField->GetCaption();
  CZBColumn* pColumn = AddColumn(nType, pField->GetKey(), static_cast<int32_t>(pField->GetWidth()),
                                 static_cast<uint8_t>(pField->GetColumnOption()), false, false,
                                 strCaption.empty() ? " " : strCaption.c_str());
  return pColumn;
}

void CBaseView::AddFieldColumns(int nEntityKind) {
  if (!m_pData) return;
  const int nCount = m_pData->GetFieldCount(static_cast<uint32_t>(nEntityKind));
  for (int i = 0; i < nCount; ++i) AddFieldColumn(kCellText, m_pData->GetFieldDef(static_cast<uint32_t>(nEntityKind), i));
}

// --- rows ------------------------------------------------------------------------------------

void CBaseView::AddRow(CBaseViewRow* pRow) {
  if (!pRow) return;
  CBaseViewRow* pOld = m_RowMap.Lookup(pRow->m_nKey);
  // Adding the same object again must stop here, since the replacement path would end by deleting
  // the row just added.
  if (pOld == pRow) return;
  if (m_pRowChanges) {
    m_pRowChanges->OnRowJoined(pRow);
    if (pOld) m_pRowChanges->OnRowLeft(pOld);
  }
  m_RowMap.SetAt(pRow->m_nKey, pRow);
  // The size is stored in the row because its capacity may change later, and leaving must subtract
  // exactly what joining added. A row of 500 bytes counts 692; if it replaces one counted at 592,
  // the total grows by 100.
  pRow->m_nCountedBytes = pRow->GetCapacity() + kRowOverheadBytes;
  m_nRowBytes += pRow->m_nCountedBytes;
  if (pOld) m_nRowBytes -= pOld->m_nCountedBytes;
  if (!pOld) {
    m_Rows.Add(pRow);
    return;
  }
  // The new row takes the old one's place, so the sending order stays.
  std::vector<CBaseViewRow*> rows(m_Rows.begin(), m_Rows.end());
  for (CBaseViewRow*& p : rows)
    if (p == pOld) p = pRow;
  // RemoveAll only empties the list, while DeleteAll would destroy the rows about to be put back.
  m_Rows.RemoveAll();
  for (CBaseViewRow* p : rows) m_Rows.Add(p);
  delete pOld;
}

bool CBaseView::DetachRow(CBaseViewRow* pRow) {
  if (!pRow) return false;
  // The key may by now belong to another row, so the map entry goes only when it points to this
  // very row.
  if (m_RowMap.Lookup(pRow->m_nKey) == pRow) m_RowMap.Remove(pRow->m_nKey);
  if (m_pRowChanges) m_pRowChanges->OnRowLeft(pRow);
  // A row that was not in the list was never counted, so the byte total is left alone and the
  // caller keeps ownership.
  if (m_Rows.Remove(pRow) == 0) return false;
  m_nRowBytes -= pRow->m_nCountedBytes;
  return true;
}

void CBaseView::RemoveRow(CBaseViewRow* pRow) {
  if (DetachRow(pRow)) delete pRow;
}

// The rows live on after this, so whoever else owns them must delete them. Use DeleteAllRows when
// the view is the owner.
void CBaseView::ClearRows() {
  if (m_pRowChanges) m_pRowChanges->OnAllRowsLeft();
  m_RowMap.RemoveAll();
  m_Rows.RemoveAll();
  m_nRowBytes = 0;
}

void CBaseView::DeleteAllRows() {
  if (m_pRowChanges) m_pRowChanges->OnAllRowsLeft();
  m_RowMap.RemoveAll();
  m_Rows.DeleteAll();
  m_nRowBytes = 0;
}

size_t CBaseView::GetMemoryBytes() const {
  size_t nBytes = sizeof(*this) + m_nRowBytes;
  for (const auto& [nId, strText] : m_Labels) nBytes += sizeof(nId) + strText.capacity() + kRowOverheadBytes;
  // Groups and columns are charged a flat overhead instead of being measured: 2 groups and 10
  // columns add 12 * 192 = 2304 bytes.
  nBytes += static_cast<size_t>(m_Groups.GetCount() + m_Columns.GetCount()) * kRowOverheadBytes;
  return nBytes;
}

// --- subscriptions ---------------------------------------------------------------------------

CClient* CBaseView::AddClient(const CMessage& request, uint32_t nHandle) {
  return AddClient(request.m_From, nHandle, request.m_Origin.pBacklog);
}

CClient* CBaseView::AddClient(const CModuleAddress& address, uint32_t nHandle,
                              const std::shared_ptr<CLinkBacklog>& pBacklog) {
  CClientKey key;
  key.n1 = nHandle;
  // The handle alone identifies the subscription within its address; the other two key words hold
  // a fixed filler.
  key.n2 = kNoKeyWord;
  key.n3 = kNoKeyWord;
  auto* pClient = new CClient(address, key);
  m_Clients.Add(pClient);
  // Only a subscription with a backlog gets an entry here. One without is never found in m_links,
  // so its messages are neither charged nor held.
  if (pBacklog) m_links[pClient].backlog = pBacklog;
  return pClient;
}

std::shared_ptr<CLinkBacklog> CBaseView::GetBacklog(const CClient& client) const {
  const auto it = m_links.find(&client);
  return it == m_links.end() ? nullptr : it->second.backlog.lock();
}

// The pointer is borrowed: CatchUp, SendAll or RemoveClient may free the object, so it must not be
// kept across those calls.
const CHeldRows* CBaseView::GetHeldRows(const CClient& client) const {
  const auto it = m_links.find(&client);
  return it == m_links.end() ? nullptr : it->second.pHeld.get();
}

bool CBaseView::SameModule(const CModuleAddress& a, const CModuleAddress& b) const {
  // Process 0 and computer 0 name the own ones, as the kernel routes them.
  CModuleAddress own;
  // Without a module or container the own address stays as default-constructed.
  if (m_pModule && m_pModule->m_pContainer) own = m_pModule->m_pContainer->GetAddress();
  auto resolve = [&own](CModuleAddress x) {
    if (x.nProcessId == 0) x.nProcessId = own.nProcessId;
    if (x.nComputerId == 0) x.nComputerId = own.nComputerId;
    return x;
  };
  return resolve(a) == resolve(b);
}

bool CBaseView::RemoveClient(const CModuleAddress& address, int64_t nHandle) {
  // Matches are collected first because removing from m_Clients inside the loop would disturb the
  // iteration.
  std::vector<CClient*> gone;
  for (CClient* pClient : m_Clients) {
    if (!SameModule(pClient->GetAddress(), address)) continue;
    // The handle comes in as 64 bits so that kAnyHandle, -1, stays distinct from the valid handle
    // 0xFFFFFFFF, which arrives as 4294967295.
    if (nHandle != kAnyHandle && HandleOf(*pClient) != static_cast<uint32_t>(nHandle)) continue;
    gone.push_back(pClient);
    if (nHandle != kAnyHandle) break;
  }
  for (CClient* pClient : gone) {
    // The link entry goes before the client is deleted; a stale one could be picked up by a later
    // client allocated at the same address.
    m_links.erase(pClient);
    m_Clients.Remove(pClient);
    delete pClient;
  }
  return m_Clients.GetCount() == 0;
}

// --- protocol --------------------------------------------------------------------------------

void CBaseView::Send(std::unique_ptr<CMessage> pMessage) {
  // Through the virtual hook, so that whoever hosts the view decides where messages go.
  if (m_pModule) static_cast<CKernelSender*>(m_pModule)->KernelSendMessage(pMessage.release());
}

// The charge is taken before the message is handed over, so a GetRoom call right after this
// already counts it. A link that has ended is not charged, but the message is still sent.
void CBaseView::SendTo(const CClient& client, std::unique_ptr<CMessage> pMessage) {
  const auto it = m_links.find(&client);
  if (it != m_links.end())
    if (std::shared_ptr<CLinkBacklog> pBacklog = it->second.backlog.lock())
      pMessage->m_SendCharge.Take(pBacklog, pMessage->GetLength());
  Send(std::move(pMessage));
}

// The definition is sent whatever room the window has, and is charged like any other message. Rows
// sent afterwards therefore see the room it leaves.
void CBaseView::SendDefinition(const CClient& client) {
  auto pMessage = std::make_unique<CMessage>(MSG_VIEW_OPEN, client.GetAddress());
  pMessage->WriteUInt(HandleOf(client));
  pMessage->WriteUInt(static_cast<uint32_t>(m_Groups.GetCount()));
  for (CZBColumnGroup* pGroup : m_Groups) pGroup->Serialize(*pMessage, false);
  pMessage->WriteUInt(static_cast<uint32_t>(m_Columns.GetCount()));
  for (CZBColumn* pColumn : m_Columns) pColumn->Serialize(*pMessage, false);
  SendTo(client, std::move(pMessage));
}

uint16_t CBaseView::RowsMessageId(int nKind) {
  switch (nKind) {
    case 1: return MSG_VIEW_ROWS_ADDED;
    case 2: return MSG_VIEW_ROWS_MODIFIED;
    case 3: return MSG_VIEW_ROWS_REMOVED;
    // Kind 0 and any unlisted kind give the complete-set message, which makes the receiver replace
    // all its rows.
    default: return MSG_VIEW_ROWS;
  }
}

void CBaseView::WriteLabels(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_Labels.size()));
  for (const auto& [nId, strText] : m_Labels) buffer.WriteInt(nId).WriteString(strText).WriteString(strText);
}

// Must match what WriteLabels writes, as the frame split relies on it. One label of 10 characters
// gives 4 + 4 + 2 * (4 + 10) = 36 bytes. The sum runs in 64 bits and is capped at the 32-bit
// maximum.
uint32_t CBaseView::LabelBytes() const {
  uint64_t n = 4;
  for (const auto& label : m_Labels) n += 4 + 2 * (4 + static_cast<uint64_t>(label.second.size()));
  return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

std::vector<std::unique_ptr<CMessage>> CBaseView::BuildRowsMessages(int nKind, const CObjectVector<CBaseViewRow>& rows,
                                                                     const CClient* pClient) {
  std::vector<std::unique_ptr<CMessage>> parts;
  // Handle, labels and row count are repeated in every part, so they are charged against the cap
  // each time.
  const uint64_t nFixed = 4ull + LabelBytes() + 4ull;
  const int nCount = rows.GetCount();
  int nFirst = 0;
  // The body runs once even for an empty list, so an empty complete set still yields a message,
  // and that message clears the receiver's rows.
  do {
    // As many rows as fit under the cap, one at least so that every part moves on.
    uint64_t nBytes = nFixed;
    int nEnd = nFirst;
    while (nEnd < nCount) {
      const uint64_t nRow = rows.ElementAt(nEnd)->GetSerializedSize();
      // With a cap of 1024, 44 fixed bytes and rows of 300, three rows reach 944 and a fourth
      // would make 1244, so seven rows are split 3, 3 and 1.
      if (nEnd > nFirst && nBytes + nRow > m_nFrameBytes) break;
      nBytes += nRow;
      ++nEnd;
    }
    // The rest of a complete set follows as additions to its first part.
    const uint16_t nId = nKind == 0 && !parts.empty() ? MSG_VIEW_ROWS_ADDED : RowsMessageId(nKind);
    auto pMessage = pClient ? std::make_unique<CMessage>(nId, pClient->GetAddress())
                            : std::make_unique<CMessage>(nId, 0, 0, 0);
    pMessage->WriteUInt(pClient ? HandleOf(*pClient) : 0);
    WriteLabels(*pMessage);
    pMessage->WriteUInt(static_cast<uint32_t>(nEnd - nFirst));
    for (int i = nFirst; i < nEnd; ++i) rows.ElementAt(i)->Serialize(*pMessage);
    parts.push_back(std::move(pMessage));
    nFirst = nEnd;
  } while (nFirst < nCount);
  return parts;
}

void CBaseView::SendAll(const CClient& client) {
  // The complete set says all that the subscription held back. On a link whose window has no
  // room for it, its first part goes now and the rest as the window opens.
  std::vector<std::unique_ptr<CMessage>> parts = BuildRowsMessages(0, m_Rows, &client);
  const auto it = m_links.find(&client);
  bool bHeld = false;
  if (it != m_links.end()) {
    // Older held changes are dropped first. Otherwise ShouldHold would see them and hold the new
    // set even when the window has room for it.
    it->second.pHeld.reset();
    if (ShouldHold(it->second, BytesOf(parts))) {
      // ShouldHold returned true, so pHeld exists. The parts built above are then discarded, and
      // CatchUp builds new ones sized to the room.
      it->second.pHeld->Hold(kChangeAll, m_Rows);
      bHeld = true;
    }
  }
  if (bHeld)
    CatchUp(client);
  else
    for (std::unique_ptr<CMessage>& pPart : parts) SendTo(client, std::move(pPart));
  // A lone subscription holds the labels now (or those its held set goes with); with others,
  // they hold those of the last broadcast.
  if (m_Clients.GetCount() <= 1) m_broadcastLabels = m_Labels;
}

// The first four bytes of the payload must be the handle: a 100-byte message gives each client its
// own handle followed by the 96 bytes after it. Anything shorter than a handle is ignored.
void CBaseView::SendCopies(const CMessage& message, const std::vector<const CClient*>& clients) {
  const uint32_t nLength = message.GetLength();
  if (nLength < 4) return;
  for (const CClient* pClient : clients) {
    auto pCopy = std::make_unique<CMessage>(message.m_nId, pClient->GetAddress());
    pCopy->m_nInnerId = message.m_nInnerId;
    pCopy->SetReplyTo(message.m_ReplyTo);
    pCopy->WriteUInt(HandleOf(*pClient));
    pCopy->WriteBytes(message.GetData() + 4, nLength - 4);
    pCopy->Rewind();
    SendTo(*pClient, std::move(pCopy));
  }
}

void CBaseView::Broadcast(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  SendCopies(*pMessage, std::vector<const CClient*>(m_Clients.begin(), m_Clients.end()));
}

uint64_t CBaseView::BytesOf(const std::vector<std::unique_ptr<CMessage>>& parts) {
  uint64_t nBytes = 0;
  for (const std::unique_ptr<CMessage>& pPart : parts) nBytes += pPart->GetLength();
  return nBytes;
}

// A true result guarantees that link.pHeld exists, which callers rely on when they call Hold. A
// false result may still have dropped what was held, if the link has ended.
bool CBaseView::ShouldHold(SLink& link, uint64_t nBytes) {
  const std::shared_ptr<CLinkBacklog> pBacklog = link.backlog.lock();
  if (!pBacklog || pBacklog->IsClosed()) {
    // Nobody sends to that link any more.
    link.pHeld.reset();
    return false;
  }
  // Behind what is held, a change joins it: the console is sent each row's latest state.
  if (link.pHeld && !link.pHeld->IsEmpty()) return true;
  // Room exactly equal to the change is enough to send it at once.
  if (pBacklog->GetRoom() >= nBytes) return false;
  if (!link.pHeld) {
    link.pHeld = std::make_unique<CHeldRows>();
    // The holder registration counts this subscription among those sharing the link, and CatchUp
    // divides the room by that count.
    link.pHeld->SetHolder(pBacklog->Hold());
  }
  return true;
}

void CBaseView::BroadcastRows(int nKind, const CObjectVector<CBaseViewRow>& rows) {
  if (m_Clients.GetCount() == 0) return;
  std::vector<std::unique_ptr<CMessage>> parts = BuildRowsMessages(nKind, rows, nullptr);
  // The sum covers all parts, so a change is sent directly whole or not at all, never its first
  // parts directly and the rest held.
  const uint64_t nBytes = BytesOf(parts);
  std::vector<const CClient*> live, held;
  for (const CClient* pClient : m_Clients) {
    const auto it = m_links.find(pClient);
    if (it != m_links.end()) {
      // What is held goes first, as far as the window has room; the change goes as it is only
      // behind all of it, and only when the window has room for all of it.
      if (it->second.pHeld) CatchUp(*pClient);
      if (ShouldHold(it->second, nBytes)) {
        it->second.pHeld->Hold(nKind, rows);
        held.push_back(pClient);
        continue;
      }
    }
    live.push_back(pClient);
  }
  if (!live.empty())
    for (std::unique_ptr<CMessage>& pPart : parts) SendCopies(*pPart, live);
  // Recorded even when some subscriptions hold the change, because the messages CatchUp builds for
  // them carry the labels current at that time.
  m_broadcastLabels = m_Labels;
  // What of the change the window has room for goes now.
  for (const CClient* pClient : held) CatchUp(*pClient);
}

bool CBaseView::CatchUp(const CClient& client) {
  const auto it = m_links.find(&client);
  if (it == m_links.end() || !it->second.pHeld) return false;
  SLink& link = it->second;
  const std::shared_ptr<CLinkBacklog> pBacklog = link.backlog.lock();
  // Resetting here also ends this subscription's share of the link when there is nothing left to
  // send.
  if (!pBacklog || pBacklog->IsClosed() || link.pHeld->IsEmpty()) {
    link.pHeld.reset();
    return false;
  }
  // The holds of the link share its room.
  const uint64_t nLinkRoom = pBacklog->GetRoom();
  // A room of 9000 with three holders gives each 3000. A room of 2 with three holders divides to 0
  // and is raised to 1, so a hold still moves on while there is any room.
  const uint64_t nRoom = nLinkRoom == 0 ? 0 : std::max<uint64_t>(1, nLinkRoom / std::max<uint32_t>(1, pBacklog->GetHolderCount()));
  bool bSent = false;
  if (nRoom > 0) {
    // Each message carries the labels besides its rows.
    const uint64_t nFixed = 12ull + LabelBytes();
    // With a share of 3000 and labels of 36 bytes, nFixed is 48 and rows may take 2952. When the
    // share does not even cover nFixed, a budget of 1 is passed instead of letting the unsigned
    // subtraction wrap.
    for (CHeldRows::SChange& change : link.pHeld->Take(nRoom > nFixed ? nRoom - nFixed : 1))
      for (std::unique_ptr<CMessage>& pPart : BuildRowsMessages(change.nKind, change.rows, &client))
        SendTo(client, std::move(pPart));
    bSent = true;
  }
  // Freed, not emptied: a link that keeps up again holds nothing.
  if (link.pHeld->IsEmpty()) {
    link.pHeld.reset();
    return bSent;
  }
  // The rest waits for acknowledgements to open the window: the link tells the watch.
  if (m_pRoomWatch) pBacklog->WatchRoom(m_pRoomWatch);
  return bSent;
}

// Subscriptions are served in the order they were added, and each one's sends are charged before
// the next on the same link reads its room.
void CBaseView::CatchUp() {
  for (const CClient* pClient : m_Clients) CatchUp(*pClient);
}

// The row must not be null, as its size is read without a check. A single row follows the same
// path as a larger change, so it can be held like one.
void CBaseView::BroadcastRow(int nKind, CBaseViewRow* pRow) {
  CObjectVector<CBaseViewRow> rows;
  rows.Add(pRow);
  BroadcastRows(nKind, rows);
}
