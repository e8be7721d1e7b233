#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/Parameters.h"
#include "kernel/ClientList.h"
#include "kernel/LinkBacklog.h"
#include "views/BaseViewRow.h"
#include "views/HeldRows.h"
#include "views/ViewColumns.h"

class CBaseField;
class CBaseModule;
class CMessage;
class CViewData;
class CViewRowChanges;

// A live table that the server keeps up to date in the consoles that opened it: its name and
// opening parameters (which make its identity for sharing), its shape (column groups and
// columns, fixed once Generate has run), its rows in sending order and by key, the label texts
// that head groups of rows, and its subscriptions (a console module's address plus the
// console's own 32-bit handle for the view, kept as key word 1 of a CClient).
//
// Protocol, every message beginning with the subscription's handle:
//   definition (MSG_VIEW_OPEN): handle, u32 group count, groups, u32 column count, columns.
//   rows (MSG_VIEW_ROWS, _ADDED, _MODIFIED, _REMOVED for kinds 0 to 3): handle, u32 label
//   count, per label in ascending id i32 id, text, text; u32 row count, the rows' wire forms.
// MSG_VIEW_ROWS carries the complete row set: the receiver's rows become exactly these. A set
// whose message would pass the frame cap goes as MSG_VIEW_ROWS with the first rows and then
// MSG_VIEW_ROWS_ADDED parts; a change of kind 1 to 3 as several messages of its kind. Every
// part carries the whole label map.
//
// A change is serialised once and copied to every subscription with the handle written over
// the first four bytes.
//
// A console is never sent more than its link carries: what waits for it (the link's queue and
// what its socket holds that the console has not acknowledged) stays within the link's window
// (CLinkBacklog::GetWindow: some tens of kilobytes, or what the link carries in a fraction of a
// second at the rate it showed while busy). A subscription opened over a link keeps that link's
// backlog (weakly: the link may end first). A change larger than the window's room is held for
// the subscription (CHeldRows) and goes as far as the room allows at once, whole rows, the rest
// as acknowledgements open the window; every later change joins what is held while anything is:
// a row that changes again while held goes once, with its latest cells. So a console on a slow
// or shared cable is sent the latest state of its rows at what its link takes, and no row waits
// for more than one round of the others. What is held goes at CatchUp: at the view's next
// change, at the view generator's tick (for the holds of a link in turn), and when the link
// tells the room watch (SetRoomWatch) that acknowledgements opened its window, whichever comes
// first; what is held is dropped when the link ends. A view's table for a new subscription goes
// the same way: its first part as the complete set, the rest as additions. So what waits for one
// console is bounded by its window and a row, and what is held by its views' rows, not by the
// number of changes. A subscription of the server's own process has no link and is never held;
// a console whose link keeps up has a window larger than any change and is sent every change as
// it comes. Every message for a subscription over a link is charged to the link's backlog as it
// is made, so the next change already sees it.
//
// Views are used on the owning module's thread only; the module and the data must outlive the
// view.
class CBaseView {
 public:
  // Handle argument of RemoveClient meaning every handle of the address.
  static constexpr int64_t kAnyHandle = -1;
  static constexpr uint32_t kDefaultFrameBytes = 8u << 20;
  static constexpr uint32_t kMinFrameBytes = 1024;

  CBaseView(CBaseModule* pModule, CViewData* pData);
  virtual ~CBaseView();
  CBaseView(const CBaseView&) = delete;
  CBaseView& operator=(const CBaseView&) = delete;

  // Defines the groups and columns, builds the initial rows and attaches to the subjects the
  // view observes.
  virtual void Generate() = 0;
  // Sends every row (kind 0) to one subscription.
  virtual void SendAll(const CClient& client);
  // Called by Open once Generate has run, with the view's shape complete.
  virtual void OnOpened() {}

  // A view whose rows are too many to make at once (a listing of tens of thousands of laps)
  // makes them in steps, so that no other console's passings wait behind it: whether rows are
  // still to come, and one step that makes rows until the deadline (monotonic microseconds) and
  // sends them. The view generator runs the steps between the module's other messages; a view
  // that starts filling outside a step asks for one with RequestStep.
  virtual bool IsFilling() const { return false; }
  virtual void FillStep(int64_t) {}
  void SetStepRequest(std::function<void()> request) { m_stepRequest = std::move(request); }
  void RequestStep() {
    if (m_stepRequest) m_stepRequest();
  }
  // How long a step may run, in microseconds.
  void SetStepMicros(int64_t nMicros) { m_nStepMicros = nMicros > 0 ? nMicros : 1; }
  int64_t GetStepMicros() const { return m_nStepMicros; }
  static constexpr int64_t kDefaultStepMicros = 20000;

  // An estimate of the heap the view holds: its rows' cells (as they were when the rows joined
  // the view) and their bookkeeping, its labels and its shape. Cheap: the rows are counted as
  // they come and go.
  size_t GetMemoryBytes() const;
  // Bookkeeping of one row besides its cells: the row object, its entries in the row list and
  // the key map, the allocator's headers.
  static constexpr size_t kRowOverheadBytes = 192;

  // Names the view, keeps a copy of the parameters and runs Generate; once, right after the
  // view is made.
  void Open(const CParameters& params, const std::string& strName);
  std::string GetName() const { return m_sName; }
  const CParameters& GetParameters() const { return m_Parameters; }
  // Name, "\t<subscriptions>\t" and what the "UniqueID" parameter names ("Run: ", "Event: ",
  // "Merge: " with its name, or "N/A"); for diagnostics.
  std::string Describe();

  // Shape, from Generate only, or after ClearShape by a view that sends its definition again.
  void ClearShape();
  void AddColumnGroup(const std::string& strKey);
  // The column joins the last group added (255 before any); ids count over the whole view.
  CZBColumn* AddColumn(int nType, const std::string& strKey, int nWidth, uint8_t nOption, bool bFlag0, bool bFlag1,
                       const char* pszCaption = nullptr);
  CZBColumn* AddFieldColumn(int nType, const CBaseField* pField);
  // A text column per user field definition of the entity kind, in definition order.
  void AddFieldColumns(int nEntityKind);
  // The competitor block that most one-competitor-per-row views begin with: the group
  // "lgLabel_Competitor_Columns", number, names and category, with bFull points, comment,
  // start position, hidden flag, status, minimum lap time, bonus time and points and start
  // time, then one column per user competitor field, the registrations and the transponders.
  // Its rows fill it with CBaseViewRow::AddCompetitorCells and the same bFull, giving it
  // GetCompetitorFieldCount: the user fields the columns were made for.
  void AddCompetitorColumns(bool bFull);
  // The number of user competitor field columns of the block; -1 without the block.
  int GetCompetitorFieldCount() const { return m_nCompetitorFields; }
  const CObjectVector<CZBColumnGroup>& GetGroups() const { return m_Groups; }
  const CObjectVector<CZBColumn>& GetColumns() const { return m_Columns; }

  // Rows. A key is held once: adding a row under a key already held replaces that row in
  // place (same sending position) and deletes the old one.
  void AddRow(CBaseViewRow* pRow);
  CBaseViewRow* FindRow(uint32_t nKey) const { return m_RowMap.Lookup(nKey); }
  // Takes the row out and deletes it when the view held it.
  void RemoveRow(CBaseViewRow* pRow);
  // Takes the row out without deleting it; true when the view held it.
  bool DetachRow(CBaseViewRow* pRow);
  // Forgets every row without deleting any (for a view that owns its rows elsewhere).
  void ClearRows();
  void DeleteAllRows();
  CObjectVector<CBaseViewRow>& GetRows() { return m_Rows; }
  // The view's row-change lists, which learn of every row that leaves or rejoins the view
  // (CViewRowChanges registers itself; null to unregister).
  void SetRowChanges(CViewRowChanges* pChanges) { m_pRowChanges = pChanges; }

  // Labels by id; a row refers to one by its label id.
  void SetLabel(int32_t nId, const std::string& strText) { m_Labels[nId] = strText; }
  void RemoveLabel(int32_t nId) { m_Labels.erase(nId); }
  void ClearLabels() { m_Labels.clear(); }
  // Whether the labels differ from those every subscription holds (the last broadcast's, or
  // what a lone subscription got whole).
  bool LabelsChangedSinceBroadcast() const { return m_Labels != m_broadcastLabels; }

  // Subscriptions. AddClient appends one for the request's source and the handle, without
  // looking for an equal one; a request that came over a link gives the subscription that
  // link's backlog.
  CClient* AddClient(const CMessage& request, uint32_t nHandle);
  CClient* AddClient(const CModuleAddress& address, uint32_t nHandle,
                     const std::shared_ptr<CLinkBacklog>& pBacklog = nullptr);
  // Removes the first subscription of the address with that handle, or with kAnyHandle every
  // subscription of the address. Process 0 and computer 0 stand for the own ones on either
  // side. True when the view has no subscription left (also when nothing matched).
  bool RemoveClient(const CModuleAddress& address, int64_t nHandle);
  int GetClientCount() const { return m_Clients.GetCount(); }
  const CObjectVector<CClient>& GetClients() const { return m_Clients; }
  static uint32_t HandleOf(const CClient& client) { return client.GetKey().n1; }
  // The backlog of the subscription's link; null without a link or once the link has gone.
  std::shared_ptr<CLinkBacklog> GetBacklog(const CClient& client) const;

  // Sends what the subscription holds, as much as its link's window has room for (one row at
  // least while it has any), and drops it when its link ended; or so for every subscription of
  // the view. What is left waits for the room watch, when there is one. True when it sent
  // something.
  bool CatchUp(const CClient& client);
  void CatchUp();
  // What the subscription holds back; null when it holds nothing.
  const CHeldRows* GetHeldRows(const CClient& client) const;
  // Told by a link whose window the view waits for once it has room (the view generator's);
  // without one, what is held goes at CatchUp only.
  void SetRoomWatch(std::shared_ptr<CLinkBacklog::CRoomWatch> pWatch) { m_pRoomWatch = std::move(pWatch); }

  // Protocol.
  void SendDefinition(const CClient& client);
  static uint16_t RowsMessageId(int nKind);
  // The messages for the rows: addressed to the client with its handle, or, without one, to
  // module 0 with handle 0, for Broadcast. At least one message; each stays under the frame
  // cap unless a single row is larger.
  std::vector<std::unique_ptr<CMessage>> BuildRowsMessages(int nKind, const CObjectVector<CBaseViewRow>& rows,
                                                           const CClient* pClient);
  // One copy per subscription, each with its own handle.
  void Broadcast(std::unique_ptr<CMessage> pMessage);
  // Builds the rows messages once and broadcasts every part, except to subscriptions whose
  // links' windows have no room for all of it or that hold changes already, which hold the
  // change and are sent what of it fits.
  void BroadcastRows(int nKind, const CObjectVector<CBaseViewRow>& rows);
  void BroadcastRow(int nKind, CBaseViewRow* pRow);

  // The largest rows message, in payload bytes.
  void SetFrameBytes(uint32_t nBytes) { m_nFrameBytes = nBytes < kMinFrameBytes ? kMinFrameBytes : nBytes; }
  uint32_t GetFrameBytes() const { return m_nFrameBytes; }

  bool m_bNamesInUppercase = false;

 protected:
  void Send(std::unique_ptr<CMessage> pMessage);
  // Sends a message addressed to the subscription, charged to its link's backlog.
  void SendTo(const CClient& client, std::unique_ptr<CMessage> pMessage);
  bool SameModule(const CModuleAddress& a, const CModuleAddress& b) const;

  CBaseModule* m_pModule;
  CViewData* m_pData;
  CParameters m_Parameters;
  CObjectVector<CBaseViewRow> m_Rows;           // owns the rows
  CObjectMap<uint32_t, CBaseViewRow> m_RowMap;  // the same rows by key
  std::map<int32_t, std::string> m_Labels;
  std::string m_sName = "Uninitialized";
  CObjectVector<CClient> m_Clients;          // owns the subscriptions
  CObjectVector<CZBColumnGroup> m_Groups;    // owns them
  CObjectVector<CZBColumn> m_Columns;        // owns them

 private:
  // A subscription's link: its backlog, and what it holds while the link's window is full.
  struct SLink {
    std::weak_ptr<CLinkBacklog> backlog;
    std::unique_ptr<CHeldRows> pHeld;
  };
  void WriteLabels(CZBBuffer& buffer) const;
  uint32_t LabelBytes() const;
  // Copies of the message to the subscriptions, each with its own handle.
  void SendCopies(const CMessage& message, const std::vector<const CClient*>& clients);
  // Whether a change of that many bytes is to be held for the subscription: it holds some
  // already, or its link's window has no room for it. A link that ended holds nothing.
  bool ShouldHold(SLink& link, uint64_t nBytes);
  static uint64_t BytesOf(const std::vector<std::unique_ptr<CMessage>>& parts);

  uint32_t m_nFrameBytes = kDefaultFrameBytes;
  // What the rows the view holds count (CBaseViewRow::m_nCountedBytes).
  size_t m_nRowBytes = 0;
  int64_t m_nStepMicros = kDefaultStepMicros;
  std::function<void()> m_stepRequest;
  CViewRowChanges* m_pRowChanges = nullptr;
  int m_nCompetitorFields = -1;
  std::map<int32_t, std::string> m_broadcastLabels;
  // The subscriptions that came over a link.
  std::map<const CClient*, SLink> m_links;
  std::shared_ptr<CLinkBacklog::CRoomWatch> m_pRoomWatch;
};
