#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel/Message.h"
#include "model/BaseEvent.h"

class CDataManager;
class CDMCategory;
class CDMCategoryContainer;
class CDMCompetitor;
class CDMCompetitorContainer;
class CDMFieldList;
class CZBBuffer;

// One event of the Data Manager with its competitor and category containers, which exist only
// while some client follows the event: the first subscriber (51) makes them and fills them from
// the event's blob in the store, the last release (52) saves them when they changed and frees
// them. The event 0x80000000 is the competitor and category database; while its containers are
// loaded they hold its default category 0x10000000.
//
// Requests (read after the event id; the sender is the message's source):
//   51        subscribe: reply 51 with u32 event id, the competitors and the categories
//   52        release
//   98-100    to the competitor container when it exists (the containers count as changed);
//             without one they are dropped
//   305-307   to the category container when it exists; they count as a change either way
//
// Blob: "event%X" through the module's container blob calls (CDataManager::LoadContainerBlob,
// SaveContainerBlob), so a blob this program cannot read is kept aside and never written over.
// A save that fails keeps the containers-changed flag, and the containers of an event whose
// last follower left stay until a save has succeeded (ReleaseIfIdle).
//
// The module must outlive the event, as must the field list. Everything runs on the Data
// Manager's thread.
class CDMEvent : public CBaseEvent {
 public:
  static constexpr uint32_t kDatabaseId = 0x80000000;
  static constexpr uint32_t kDefaultCategoryId = 0x10000000;
  static constexpr uint8_t kFlagDeleted = 0x01;
  static constexpr uint8_t kFlagActive = 0x02;

  // The competitor field list and the unique-transponder flag go to the competitor container.
  CDMEvent(CDataManager* pOwner, const CDMFieldList* pCompetitorFields, bool bUniqueTransponders);
  ~CDMEvent() override;

  uint32_t GetEventId() const { return static_cast<uint32_t>(m_nId); }
  bool IsDeleted() const { return (m_nFlags & kFlagDeleted) != 0; }
  bool IsActive() const { return (m_nFlags & kFlagActive) != 0; }

  // 51, 52, 98-100, 305-307 positioned after the event id; the reply (51) or null.
  std::unique_ptr<CMessage> OnMessage(CMessage& message);

  // A follower of the containers: the first one makes and loads them; the last one to leave
  // saves them and frees them once the save has succeeded.
  void AddClient(const CModuleAddress& address);
  void RemoveClient(const CModuleAddress& address);
  size_t GetClientCount() const { return m_clients.size(); }
  bool HasContainers() const { return m_pCompetitors != nullptr; }
  // Frees the containers when nobody follows them and nothing is left to save.
  void ReleaseIfIdle();

  // Only for the database event with loaded containers: adds the default category when it is
  // missing (no message, not a change).
  void EnsureDefaultCategory();

  // The blob: saved when the containers changed (or always); false when it did not reach the
  // store (the flag stays). LoadBlob fills the containers; DeleteBlob removes it.
  bool SaveBlob(bool bOnlyIfChanged);
  // The blob as it will be without the competitor field at the index (CDMList).
  bool StoreWithoutFieldValue(int nIndex);
  void LoadBlob();
  void DeleteBlob();
  bool IsContainersChanged() const { return m_bContainersChanged; }

  // 50 with the event's binary form to every client, inner id 0.
  void BroadcastModified();

  // The event's values follow the event fields.
  void FitValues(const CDMFieldList& fields);
  void AddAdditional(const std::string& strText);
  void RemoveAdditional(int nIndex);
  // A shared competitor field was added or removed: the loaded competitors follow.
  void AddCompetitorFieldValue(const std::string& strText);
  void RemoveCompetitorFieldValue(int nIndex);

  // The owner's own changes (the import), announced by the containers.
  void AddCompetitor(std::unique_ptr<CDMCompetitor> pCompetitor);
  // pFormerWords: the transponder words the competitor carried before the owner changed it.
  void ModifyCompetitor(CDMCompetitor* pCompetitor, const std::vector<uint32_t>* pFormerWords = nullptr);
  void AddCategory(std::unique_ptr<CDMCategory> pCategory);
  CDMCompetitor* FindCompetitor(uint32_t nTransponder) const;
  CDMCompetitorContainer* GetCompetitors() const;
  CDMCategoryContainer* GetCategories() const;

  // The record in "Events.data". Reading sets bit 31 of the id and of a parent id other than
  // -1 and fits the values to the event fields; false (the stream failed) when it does not
  // decode whole.
  void WriteRecord(CZBBuffer& buffer) const;
  bool ReadRecord(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields);

  std::string GetListingLine() const;

 private:
  void CreateContainers();
  void FreeContainers();

  CDataManager* m_pOwner;
  const CDMFieldList* m_pCompetitorFields;
  bool m_bUniqueTransponders;
  std::vector<CModuleAddress> m_clients;
  bool m_bContainersChanged = false;
};
