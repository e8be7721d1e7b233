#pragma once
#include <cstdint>
#include <vector>

#include "dataclient/Data.h"
#include "views/ViewData.h"

// What the views read of the data client: the Result Manager's view service gives its views
// this, and tests of views over a real data client use it as well.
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
  CBaseCategory* FindCategory(uint32_t nOwnerId, int32_t nCategoryId) override;
  void CollectRuns(std::vector<CBaseRun*>& runs) override;
  CTracksSubject* GetTracksSubject() override { return m_pData; }
  CEventsSubject* GetEventsSubject() override { return m_pData; }
  CRunsSubject* GetRunsSubject() override { return m_pData; }
  CTimerSubject* GetTimerSubject() override { return m_pData; }
  CData* GetDataClient() override { return m_pData; }

 private:
  CData* m_pData;
};

