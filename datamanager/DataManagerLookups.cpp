// The module's walks, lookups and deletions of single objects: operations for code inside the
// module (no request reaches them), each handed to its list when there is one.
#include "datamanager/DMEventList.h"
#include "datamanager/DMMergeList.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DMSettingList.h"
#include "datamanager/DMTrackList.h"
#include "datamanager/DataManager.h"

namespace {

// The list's answer; without the list, none (null, false).
template <class TList, class TResult, class... TParams, class... TArgs>
TResult ByList(TList* pList, TResult (TList::*pfn)(TParams...), TArgs... args) {
  return pList ? (pList->*pfn)(args...) : TResult();
}

}  // namespace

CDMTrack* CDataManager::GetFirstTrack() { return ByList(GetTrackList(), &CDMTrackList::GetFirstTrack); }
CDMTrack* CDataManager::GetNextTrack() { return ByList(GetTrackList(), &CDMTrackList::GetNextTrack); }
CDMEvent* CDataManager::GetFirstEvent() { return ByList(GetEventList(), &CDMEventList::GetFirstEvent); }
CDMEvent* CDataManager::GetNextEvent() { return ByList(GetEventList(), &CDMEventList::GetNextEvent); }
CDMRun* CDataManager::GetFirstRun() { return ByList(GetRunList(), &CDMRunList::GetFirstRun); }
CDMRun* CDataManager::GetNextRun() { return ByList(GetRunList(), &CDMRunList::GetNextRun); }

bool CDataManager::SetEventDeleted(uint32_t nId, bool bDeleted) {
  return ByList(GetEventList(), &CDMEventList::SetDeleted, nId, bDeleted);
}

bool CDataManager::SetRunDeleted(uint32_t nId, bool bDeleted) {
  return ByList(GetRunList(), &CDMRunList::SetDeleted, nId, bDeleted);
}

bool CDataManager::SetMergeDeleted(uint32_t nId, bool bDeleted) {
  return ByList(GetMergeList(), &CDMMergeList::SetDeleted, nId, bDeleted);
}

bool CDataManager::FindSetting(const std::string& strKey, std::string& strValue) const {
  const CDMSettingList* pSettings = dynamic_cast<const CDMSettingList*>(GetList(kSettingList));
  return pSettings && pSettings->GetSettings().Get(strKey, strValue);
}
