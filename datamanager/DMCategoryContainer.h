#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "datamanager/DMCategory.h"
#include "model/BaseCategoryContainer.h"

class CBaseModule;
class CMessage;
class CZBBuffer;

// The categories of one event, run or merge in the Data Manager, held while somebody follows
// that object. It applies the category requests 305 to 307, one category each, numbers new
// categories from 0x10000001 on, logs and announces every change, and reads and writes its
// part of the owner's blob (DMBlobCodec.h) and of the subscription replies.
//
// Every category held is a CDMCategory. Requests (read after the owner id, which the owner
// passes in) and what every client then receives through the module's SendToClients, inner
// id 0 (the sender gets no reply):
//   305  i32 id (ignored), category after its id: added under the next id
//        -> 305: i32 owner id, the category (id first, primes included)
//   306  i32 id, category after its id: read over the one held -> 306 likewise
//   307  i32 id: deleted -> 307: i32 owner id, i32 category id
// An id not held (306, 307) changes, logs and sends nothing; a request that does not decode
// whole changes nothing (logged as dropped). Log lines "Category added:", "Category modified:",
// "Category removed:" with the category's text line (label "datamanager", priority 100).
//
// The module must outlive the container. Everything runs on the Data Manager's thread.
class CDMCategoryContainer : public CBaseCategoryContainer {
 public:
  static constexpr int32_t kFirstId = 0x10000001;

  explicit CDMCategoryContainer(CBaseModule* pModule);
  ~CDMCategoryContainer() override;

  int32_t GetNextId() const { return m_nNextId; }
  int GetCount() const { return m_categories.GetCount(); }
  CDMCategory* Find(int32_t nId) const { return static_cast<CDMCategory*>(CBaseCategoryContainer::Find(nId)); }

  // Stores the category under its own id; one held under that id is deleted first. The next
  // id moves above the id.
  void Insert(std::unique_ptr<CDMCategory> pCategory);
  // The owner's own addition (imports, the database's default category): the next id, no log
  // and no announcement. False (nothing stored) when no id is left to give.
  bool AddCategory(std::unique_ptr<CDMCategory> pCategory);
  // Deletes the category held under the id; nothing is logged or announced. False when none
  // is held.
  bool Remove(int32_t nId);

  // 305, 306 or 307 positioned after the owner id. True when the request was applied or names
  // an id not held; false when it was dropped. Other ids: nothing, true.
  bool OnMessage(int32_t nOwnerId, CMessage& message);

  // The blob part: u32 count, then each stored record in id order.
  void Save(CZBBuffer& buffer) const;
  // Reads a blob part without inserting; false (the stream failed) when it does not decode whole.
  static bool Decode(CZBBuffer& buffer, uint32_t nVersion, std::vector<std::unique_ptr<CDMCategory>>& categories);
  void InsertAll(std::vector<std::unique_ptr<CDMCategory>>& categories);
  // Decode, then InsertAll.
  bool Load(CZBBuffer& buffer, uint32_t nVersion);
  // The subscription replies' part: u32 count, then each binary form (id first) in id order.
  void Write(CZBBuffer& buffer) const;

 private:
  void Announce(CMessage& message);
  void LogCategory(const char* pszWhat, const CDMCategory& category) const;

  CBaseModule* m_pModule;
  int32_t m_nNextId = kFirstId;
};
