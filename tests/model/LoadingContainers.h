/*
 * Fills a live run's containers from binary lists and sends queued edits out as request messages.
 * The data client at the end creates the containers; each one decodes a message with
 * ReadEntityList, stores the entities in its inherited map and then calls its owner with the
 * message's inner id. Edits gather in a change queue until SendChanges writes them out and clears
 * it. Module, data client and owner are kept as plain pointers and must outlive the containers.
 */
#pragma once
// Competitor and category containers of a live run that hold real entities, as the data
// client's containers do: they read the data manager's answers into the shared containers of
// the model and send real change records. The announcements stay the fake of RunTestSupport.
#include <memory>
#include <vector>

#include "RunTestSupport.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"
#include "model/EntityList.h"
#include "model/ModifyCompetitor.h"

namespace loadingtest {

using runtest::CallLog;

// Is both the run's container interface and the store behind it, so GetBaseContainer returns the
// object itself and that pointer lives no longer than the container.
class CLoadingCompetitorContainer : public CCompetitorContainer, public CBaseCompetitorContainer {
 public:
  CLoadingCompetitorContainer(CBaseModule* pModule, CDataClient* pData, CCompetitorContainerCallback* pOwner)
      : m_pModule(pModule), m_pData(pData), m_pOwner(pOwner) {}

  CBaseCompetitorContainer* GetBaseContainer() override { return this; }
  // A subscription answer or an addition: u32 count, then the competitors; ids held already
  // keep their competitor.
  void OnMessage(CMessage& message) override {
    // Returns before reading a byte, so the read position of a message meant for others does not
    // move.
    if (message.m_nId != MSG_RUN_SUBSCRIBE && message.m_nId != MSG_COMPETITOR_ADDED) return;
    std::vector<std::unique_ptr<CBaseCompetitor>> read;
    // A list that does not decode whole leaves the map as it was, and the owner is not called.
    if (!ReadEntityList(message, read)) return;
    for (auto& p : read) {
      const int32_t nId = p->GetId();
      // Ownership passes to the map only for a new id. A duplicate stays in the vector and is
      // freed with it, so pointers to the competitor already held remain valid.
      if (!Find(nId)) m_competitors.SetAt(static_cast<uint32_t>(nId), p.release());
    }
    // Must follow the insertions and come before the callback, so that the owner can already find
    // the new competitors by transponder.
    RebuildTransponderIndex();
    m_pOwner->OnCompetitorsAdded(message.m_nInnerId);
  }
  CModifyCompetitor* NewCompetitor() override { return m_changes.AddNew(); }
  // An unknown id returns null and queues nothing, so callers have to check the result.
  CModifyCompetitor* ModifyCompetitor(int32_t nId) override {
    CBaseCompetitor* p = Find(nId);
    return p ? m_changes.AddChanged(*p) : nullptr;
  }
  CModifyCompetitor* RemoveCompetitor(int32_t nId) override {
    CBaseCompetitor* p = Find(nId);
    return p ? m_changes.AddRemoved(*p) : nullptr;
  }
  void Write(CZBBuffer& buffer) override { WriteEntityList(buffer, m_competitors); }
  // Sends at most one message per kind, in the order added, modified, removed. The queue is
  // cleared last because the lists being sent belong to it.
  void SendChanges(int32_t nOwnerId, int64_t nTag) override {
    SendList(MSG_COMPETITOR_ADDED, m_changes.GetNew(), nOwnerId, nTag, false);
    SendList(MSG_COMPETITOR_MODIFIED, m_changes.GetChanged(), nOwnerId, nTag, false);
    SendList(MSG_COMPETITOR_REMOVED, m_changes.GetRemoved(), nOwnerId, nTag, true);
    m_changes.Clear();
  }

 private:
  // Writes the owner id, a count and then the records, or bare ids for removals. Removing 10 and
  // 12 for owner 7 gives the four integers 7, 2, 10, 12. An empty list sends no message.
  void SendList(uint16_t nId, const CObjectVector<CModifyCompetitor>& list, int32_t nOwnerId, int64_t nTag, bool bIds) {
    if (list.GetCount() == 0) return;
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(nId);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(nOwnerId);
    pMessage->WriteUInt(static_cast<uint32_t>(list.GetCount()));
    for (CModifyCompetitor* p : list) {
      if (bIds)
        pMessage->WriteInt(p->GetId());
      else
        p->Serialize(*pMessage, false);
    }
    runtest::Send(m_pModule, std::move(pMessage));
  }

  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CCompetitorContainerCallback* m_pOwner;
  CModifyCompetitorVector m_changes;
};

class CLoadingCategoryContainer : public CCategoryContainer, public CBaseCategoryContainer {
 public:
  CLoadingCategoryContainer(CBaseModule* pModule, CDataClient* pData, CCategoryContainerCallback* pOwner)
      : m_pModule(pModule), m_pData(pData), m_pOwner(pOwner) {}

  CBaseCategoryContainer* GetBaseContainer() override { return this; }
  // The subscription answer: u32 count, then the categories with their primes.
  void OnMessage(CMessage& message) override {
    if (message.m_nId != MSG_RUN_SUBSCRIBE) return;
    std::vector<std::unique_ptr<CBaseCategory>> read;
    if (!ReadEntityList(message, read)) return;
    for (auto& p : read) {
      const int32_t nId = p->GetId();
      // Takes over the category held under this id, if there is one, so that it is freed at the
      // end of the pass. This has to happen before SetAt, after which Find would return the new
      // one. Unlike competitors, a category read again replaces the old one, and pointers to the
      // old one become invalid.
      std::unique_ptr<CBaseCategory> pOld(Find(nId));
      m_categories.SetAt(static_cast<uint32_t>(nId), p.release());
    }
    m_pOwner->OnCategoriesLoaded(message.m_nInnerId);
  }
  CModifyCategory* NewCategory(const CBaseCategory* pSource) override {
    CModifyCategory* p = m_changes.AddNew(pSource);
    // The parent id names the category that served as the template, or is -1 when the new one
    // starts empty.
    p->SetParentId(pSource ? pSource->GetId() : -1);
    return p;
  }
  CModifyCategory* ModifyCategory(int32_t nId) override {
    CBaseCategory* p = Find(nId);
    return p ? m_changes.AddChanged(*p) : nullptr;
  }
  CModifyCategory* RemoveCategory(int32_t nId) override {
    CBaseCategory* p = Find(nId);
    return p ? m_changes.AddRemoved(*p) : nullptr;
  }
  void Write(CZBBuffer& buffer) override { WriteEntityList(buffer, m_categories); }
  // Each category travels in a message of its own, so there is no count in the payload, unlike the
  // competitor lists.
  void SendChanges(int32_t nOwnerId, int64_t nTag) override {
    for (CModifyCategory* p : m_changes.GetNew()) SendOne(MSG_CATEGORY_ADDED, nOwnerId, nTag, p, false);
    for (CModifyCategory* p : m_changes.GetChanged()) SendOne(MSG_CATEGORY_MODIFIED, nOwnerId, nTag, p, false);
    for (CModifyCategory* p : m_changes.GetRemoved()) SendOne(MSG_CATEGORY_REMOVED, nOwnerId, nTag, p, true);
    m_changes.Clear();
  }

 private:
  void SendOne(uint16_t nId, int32_t nOwnerId, int64_t nTag, CModifyCategory* p, bool bIdOnly) {
    std::unique_ptr<CMessage> pMessage = m_pData->NewRequest(nId);
    pMessage->m_nInnerId = nTag;
    pMessage->WriteInt(nOwnerId);
    if (bIdOnly)
      pMessage->WriteInt(p->GetId());
    else
      p->Serialize(*pMessage, false);
    runtest::Send(m_pModule, std::move(pMessage));
  }

  CBaseModule* m_pModule;
  CDataClient* m_pData;
  CCategoryContainerCallback* m_pOwner;
  CModifyCategoryVector m_changes;
};

// The fake data client of RunTestSupport, making these containers.
class CLoadingDataClient : public runtest::CFakeDataClient {
 public:
  using CFakeDataClient::CFakeDataClient;
  // The container returned belongs to the caller, but it calls back through pOwner without owning
  // it.
  std::unique_ptr<CCompetitorContainer> CreateCompetitorContainer(CBaseModule* pModule, CDataClient* pData,
                                                                  CCompetitorContainerCallback* pOwner) override {
    return std::make_unique<CLoadingCompetitorContainer>(pModule, pData, pOwner);
  }
  std::unique_ptr<CCategoryContainer> CreateCategoryContainer(CBaseModule* pModule, CDataClient* pData,
                                                              CCategoryContainerCallback* pOwner) override {
    return std::make_unique<CLoadingCategoryContainer>(pModule, pData, pOwner);
  }
};

// The payload of a MSG_RUN_SUBSCRIBE answer after the run id: the competitors, no
// announcements, the categories.
inline void WriteSubscribeAnswer(CZBBuffer& buffer, const CObjectVector<CBaseCompetitor>& competitors,
                                 const CObjectVector<CBaseCategory>& categories) {
  // The three parts follow each other without markers, so they must be read in this order. The
  // zero is needed even without announcements: leaving it out would shift the category list by
  // four bytes.
  WriteEntityList(buffer, competitors);
  buffer.WriteUInt(0);
  WriteEntityList(buffer, categories);
}

// A start list of five riders: 10 and 11 in category 5, 12 in category 6, 13 and 14 without
// one; rider n carries transponder 1000 + n (13 with driver bits), and 11 starts first.
struct SStartList {
  SStartList() {
    const int32_t categoriesOf[] = {5, 5, 6, -1, -1};
    for (int32_t i = 0; i < 5; ++i) {
      auto* p = new CBaseCompetitor();
      p->SetId(10 + i);
      p->SetCategory(categoriesOf[i]);
      // The transponder number sits in the low 29 bits and the driver bits above them. Rider 13
      // gets 1013 + 2^30 = 1073742837, so a lookup by number has to mask the word first.
      p->SetTransponderAt(0, static_cast<uint32_t>(1010 + i) | (i == 3 ? (2u << 29) : 0u));
      competitors.Add(p);
    }
    // Index 1 is rider 11, since ids start at 10.
    competitors.ElementAt(1)->SetStartPosition(1);
    for (int32_t nId : {5, 6}) {
      auto* p = new CBaseCategory();
      p->SetId(nId);
      p->SetName(nId == 5 ? "Elite" : "Juniors");
      p->AddPrime(1);
      categories.Add(p);
    }
  }
  // The vectors do not free their elements themselves, so this object has to. That is also why it
  // cannot be copied: two copies would delete the same entities.
  ~SStartList() {
    competitors.DeleteAll();
    categories.DeleteAll();
  }
  SStartList(const SStartList&) = delete;
  SStartList& operator=(const SStartList&) = delete;
  CObjectVector<CBaseCompetitor> competitors;
  CObjectVector<CBaseCategory> categories;
};

}  // namespace loadingtest
