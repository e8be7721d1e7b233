#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/Message.h"
#include "model/BaseMerge.h"

class CDataManager;
class CDMAnnouncementContainer;
class CDMCategoryContainer;
class CDMMergeRow;
class CZBBuffer;

// One merge of the Data Manager (a combined classification over runs and other merges) with
// its stored rows and its announcement and category containers. Rows and containers are in
// memory only while the merge is held: while a client follows it (86, until the last 87 or the
// client's module goes), and, for a row change that nobody follows, for the length of that
// change, so that the change lands in the stored rows and is saved with them.
//
// Requests (read after the merge id; the sender is the message's source):
//   83   u32 count, rows (binary form): each gets the next row id -> 83 to every client
//   84   u32 count, rows (binary form, row id first): read over the rows held; a row id not
//        held is skipped and logged -> 84 with the rows changed, to every client
//   85   u32 count, u32 row ids: each held one removed once (an id not held is skipped and
//        logged) -> 85 with the ids removed, to every client
//   86   subscribe: reply 86 with u32 merge id, the rows, the announcements and the
//        categories; a client already following gets no reply
//   87   release
//   70-72, 305-307  to the announcement or category container while the merge is held
// A row request that does not decode whole changes nothing and sends nothing (logged). Every
// row, announcement and category request marks the containers changed.
//
// Blob: "merge%X" through the module's container blob calls (DataManager.h): a blob this
// program cannot read (newer, cut short) is kept aside and never written over, and a merge
// whose save failed keeps its rows in memory until a later save succeeds (ReleaseIfIdle).
//
// Record in "Merges.data": u32 id; u32 0; u8 flags; u32 event id; string name; u8 type; u32
// count, count u32 source ids; the parameters' binary form. Files whose version word is up to
// kOlderParametersUpTo hold the parameters in the older form (CMyParameters). Reading sets bit
// 29 of the id and bit 31 of an event id other than -1.
//
// Stored rows are fitted to the shared competitor fields as they load. The module must outlive
// the merge. Everything runs on the Data Manager's thread.
class CDMMerge : public CBaseMerge {
 public:
  static constexpr uint32_t kMergeBit = 0x20000000;
  // Flag bit whose clearing removes the stored rows.
  static constexpr uint8_t kFlagRows = 0x04;
  static constexpr uint32_t kOlderParametersUpTo = 0x03020293;

  explicit CDMMerge(CDataManager* pOwner);
  // Rows and containers go unsaved: the list saves what changed before it lets a merge go.
  ~CDMMerge() override;

  uint32_t GetMergeId() const { return static_cast<uint32_t>(m_nId); }
  bool IsDeleted() const { return (m_nFlags & kFlagDeleted) != 0; }

  // 70-72, 83-87 and 305-307 positioned after the merge id; the reply (86) or null.
  std::unique_ptr<CMessage> OnMessage(CMessage& message);

  // A follower: the first makes the containers and loads the blob. False when it followed
  // already. The last to leave saves the blob, and the rows and containers go once it is saved.
  bool AddClient(const CModuleAddress& address);
  void RemoveClient(const CModuleAddress& address);
  size_t GetClientCount() const { return m_clients.size(); }
  bool HasContainers() const { return m_pCategories != nullptr; }
  // Frees rows and containers when nobody follows and nothing is left to save.
  void ReleaseIfIdle();

  // Rows held, by row id.
  void AddRow(std::unique_ptr<CDMMergeRow> pRow);
  CDMMergeRow* FindRow(uint32_t nRowId) const;
  void RemoveRow(uint32_t nRowId);
  int GetRowCount() const { return m_rows.GetCount(); }
  uint32_t GetNextRowId() const { return m_nNextRowId; }
  // Deletes every row held, announcing them first as 85 when bBroadcast.
  void ClearRows(bool bBroadcast);
  // The flag bit kFlagRows was cleared: the stored rows go, also when nobody follows.
  void ClearStoredRows();
  // u32 count, then each row's binary form in row id order.
  void WriteRows(CZBBuffer& buffer) const;

  // A shared competitor field was defined or removed: the rows held follow.
  void AddRowFieldValue(const std::string& strText);
  void RemoveRowFieldValue(int nIndex);

  // The blob: saved when the containers changed (or always); true when nothing needed saving
  // or it reached the store. LoadBlob fills the containers held; DeleteBlob removes it.
  bool SaveBlob(bool bOnlyIfChanged);
  // The blob as it will be without the competitor field at the index (CDMList).
  bool StoreWithoutFieldValue(int nIndex);
  void LoadBlob();
  void DeleteBlob();
  bool IsChanged() const { return m_bChanged; }
  void SetChanged() { m_bChanged = true; }

  CDMAnnouncementContainer* GetAnnouncements() const { return m_pAnnouncementContainer.get(); }
  CDMCategoryContainer* GetCategories() const { return m_pCategories.get(); }

  void WriteRecord(CZBBuffer& buffer) const;
  // Applies only a whole record; false (the stream failed) otherwise.
  bool ReadRecord(CZBBuffer& buffer, uint32_t nVersion);

  // "%4u %s": id and name.
  std::string GetListingLine() const;

 private:
  void OnRowsAdded(CMessage& message);
  void OnRowsModified(CMessage& message);
  void OnRowsRemoved(CMessage& message);
  // Holds the rows of a merge nobody follows for one change (true when it did), and lets them
  // go again once saved.
  bool Hold();
  void EndHold(bool bHeld);
  void BroadcastRows(uint16_t nId, const std::vector<CDMMergeRow*>& rows);
  void BroadcastRemoved(const std::vector<uint32_t>& ids);
  void CreateContainers();
  void FreeContainers();

  CDataManager* m_pOwner;
  std::unique_ptr<CDMAnnouncementContainer> m_pAnnouncementContainer;
  std::unique_ptr<CDMCategoryContainer> m_pCategories;
  std::vector<CModuleAddress> m_clients;
  bool m_bChanged = false;
  uint32_t m_nNextRowId = 0;
};
