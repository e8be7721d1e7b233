#include "views/DataViewService.h"

#include "dataclient/Data.h"
#include "model/BaseCategoryContainer.h"
#include "views/ViewData.h"
#include "views/ViewGenerator.h"

namespace {

constexpr uint32_t kRunBit = 0x40000000;
constexpr uint32_t kMergeBit = 0x20000000;
constexpr uint32_t kEventBit = 0x80000000;

// What the views read of the data client.
class CDataClientViewData : public CViewData {
 public:
  explicit CDataClientViewData(CData* pData) : m_pData(pData) {}

  CBaseRun* FindRun(uint32_t nId) override { return m_pData->FindRun(static_cast<int32_t>(nId)); }
  CBaseEvent* FindEvent(uint32_t nId) override { return m_pData->FindEvent(static_cast<int32_t>(nId)); }
  CBaseMerge* FindMerge(uint32_t nId) override { return m_pData->FindMerge(static_cast<int32_t>(nId)); }
  int GetFieldCount(uint32_t nEntityKind) override { return m_pData->GetFieldCount(nEntityKind); }
  CBaseField* GetFieldDef(uint32_t nEntityKind, int nIndex) override { return m_pData->GetFieldDef(nEntityKind, nIndex); }
  CBaseTxTranslation* FindTxTranslation(uint32_t nTransponder) override {
    return m_pData->FindTxTranslationByTransponder(nTransponder);
  }
  CBaseTrack* FindTrack(uint32_t nId) override { return m_pData->FindTrack(static_cast<int32_t>(nId)); }
  CBaseCategory* FindCategory(uint32_t nOwnerId, int32_t nCategoryId) override {
    const int32_t nId = static_cast<int32_t>(nOwnerId);
    if (nOwnerId & kRunBit) {
      CRun* pRun = m_pData->FindRun(nId);
      CBaseCategoryContainer* pCategories = pRun ? pRun->GetCategoryContainer() : nullptr;
      return pCategories ? pCategories->Find(nCategoryId) : nullptr;
    }
    if (nOwnerId & kMergeBit) {
      CMerge* pMerge = m_pData->FindMerge(nId);
      return pMerge ? pMerge->FindCategory(nCategoryId) : nullptr;
    }
    if (nOwnerId & kEventBit) {
      Cevent* pEvent = m_pData->FindEvent(nId);
      return pEvent ? pEvent->FindCategory(nCategoryId) : nullptr;
    }
    return nullptr;
  }
  void CollectRuns(std::vector<CBaseRun*>& runs) override {
    runs.clear();
    for (const auto& entry : m_pData->GetRuns()) runs.push_back(entry.second);
  }
  CTracksSubject* GetTracksSubject() override { return m_pData; }
  CEventsSubject* GetEventsSubject() override { return m_pData; }
  CRunsSubject* GetRunsSubject() override { return m_pData; }
  CTimerSubject* GetTimerSubject() override { return m_pData; }
  CData* GetDataClient() override { return m_pData; }

 private:
  CData* m_pData;
};

// The generator with the data it reads, which lives exactly as long.
class CDataViewService : public CViewService {
 public:
  CDataViewService(CBaseModule* pManager, CData* pData, CPracticeTable* pPracticeTable)
      : m_data(pData), m_generator(pManager, &m_data, pPracticeTable) {}

  std::unique_ptr<CMessage> OnMessage(CMessage& request) override { return m_generator.OnMessage(request); }
  void CloseClientViews(const CModuleAddress& module, int64_t nHandle) override {
    m_generator.CloseClientViews(module, nHandle);
  }
  void DeleteAllViews() override { m_generator.DeleteAllViews(); }

 private:
  CDataClientViewData m_data;
  CViewGenerator m_generator;
};

}  // namespace

std::unique_ptr<CViewService> CreateDataViewService(CBaseModule* pManager, CData* pData,
                                                    CPracticeTable* pPracticeTable) {
  if (!pManager || !pData) return nullptr;
  return std::make_unique<CDataViewService>(pManager, pData, pPracticeTable);
}
