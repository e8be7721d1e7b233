#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "foundation/ObjectVector.h"

class CBaseView;
class CBaseViewRow;

// The added, modified and removed rows of one view between two sends, for views that follow
// a collection and send its changes as rows messages of kinds 1, 2 and 3.
//
// The added and modified lists only point at rows the view holds: a row given to them that
// the view does not hold is ignored, and a row that leaves the view (DetachRow, RemoveRow, a
// replacing AddRow, ClearRows, DeleteAllRows) leaves both lists at once, so no send ever
// touches a row that is gone. A row is at most once in a list, and an added row is not also
// listed as modified (the added message carries its latest cells). The removed list owns its
// rows: they have left the view and are deleted once sent, or when the lists go; a removed row
// that the view takes back (AddRow) leaves the removed list.
//
// Sending kind 0 sends the view's complete row set (also when empty) and empties all three
// lists, since the complete set already says everything they held. Each view sends its lists
// in the order it needs (Send or SendInOrder).
//
// One per view at most; it must be constructed with the view and destroyed before it (a member
// of the concrete view).
class CViewRowChanges {
 public:
  explicit CViewRowChanges(CBaseView& view);
  ~CViewRowChanges();
  CViewRowChanges(const CViewRowChanges&) = delete;
  CViewRowChanges& operator=(const CViewRowChanges&) = delete;

  // Lists a row the view holds as added; it leaves the modified list if it was there.
  void Added(CBaseViewRow* pRow);
  // Lists a row the view holds as modified, unless it is listed as added or modified already.
  void Modified(CBaseViewRow* pRow);
  // Takes the row out of the view when it is there and keeps it for the next removed
  // message: from now on the removed list owns it. A row listed as removed already stays once.
  void Removed(CBaseViewRow* pRow);
  // Takes a row back out of the removed list; the caller owns it again. False when it was not
  // listed.
  bool TakeBackRemoved(CBaseViewRow* pRow);

  // Kind 0: the view's complete row set as MSG_VIEW_ROWS, then all three lists emptied (the
  // removed rows deleted). Kinds 1 to 3: the list of that kind when it is not empty, then that
  // list emptied (the removed rows deleted after sending).
  void Send(int nKind);
  // Send for each kind in the order given, e.g. {3, 2, 1}.
  void SendInOrder(std::initializer_list<int> kinds);
  // Empties the lists without sending (the removed rows deleted), e.g. after building the
  // first rows, which the framework sends whole to each new subscription.
  void Discard();

  // A refill of rows the view holds lists as modified only the rows that changed: their wire
  // form (label, position and cells) is compared with what it was before. BeginRefill notes the
  // label and position of every row; Refilling, called right before a row's Fill, keeps its
  // cells; EndRefill, once labels and positions are settled, lists every row whose label,
  // position or refilled cells differ and forgets what it noted. A row that a console holds
  // already as it is, is not sent again.
  void BeginRefill();
  void Refilling(const CBaseViewRow* pRow);
  void EndRefill();

  bool IsAdded(const CBaseViewRow* pRow) const { return m_inAdded.count(pRow) != 0; }
  bool IsModified(const CBaseViewRow* pRow) const { return m_inModified.count(pRow) != 0; }
  bool IsRemoved(const CBaseViewRow* pRow) const { return m_inRemoved.count(pRow) != 0; }
  const CObjectVector<CBaseViewRow>& GetAdded() const { return m_Added; }
  const CObjectVector<CBaseViewRow>& GetModified() const { return m_Modified; }
  const CObjectVector<CBaseViewRow>& GetRemoved() const { return m_Removed; }
  bool IsEmpty() const { return !m_Added.GetCount() && !m_Modified.GetCount() && !m_Removed.GetCount(); }

  // Told by the view when a row leaves it, or when all of them do, and when a row joins it:
  // a row listed as removed that joins the view again belongs to the view, not to the list.
  void OnRowLeft(const CBaseViewRow* pRow);
  void OnRowJoined(CBaseViewRow* pRow) { TakeBackRemoved(pRow); }
  void OnAllRowsLeft();

 private:
  bool HeldByView(const CBaseViewRow* pRow) const;
  void DeleteRemoved();

  // A row as it stood when the refill began: its cells, once Refilling kept them, lie in
  // m_before from nAt on.
  struct SBefore {
    uint32_t nLabel = 0;
    uint16_t nPosition = 0;
    bool bCells = false;
    size_t nAt = 0;
    uint32_t nLength = 0;
  };

  CBaseView& m_view;
  std::unordered_map<const CBaseViewRow*, SBefore> m_refill;
  std::vector<uint8_t> m_before;
  CObjectVector<CBaseViewRow> m_Added;     // points at rows the view owns
  CObjectVector<CBaseViewRow> m_Modified;  // points at rows the view owns
  CObjectVector<CBaseViewRow> m_Removed;   // owns its rows
  std::unordered_set<const CBaseViewRow*> m_inAdded, m_inModified, m_inRemoved;
};
