// The one place where the Data Manager's lists are made: one case per list, in slot order.
#include "datamanager/DMChampionshipList.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMEventXml.h"
#include "datamanager/DMList.h"
#include "datamanager/DMMergeList.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DMSettingList.h"
#include "datamanager/DMTrackList.h"
#include "datamanager/DMTxTranslationList.h"

// The caller owns the new list, and owner must outlive it. The order of the cases has no effect:
// the order of creation comes from the calls, one per slot. Without a default label a compiler can
// warn when a new slot has no case. The slot count is not a list, so it gets null, as does a value
// outside the enum.
std::unique_ptr<CDMList> CreateDataManagerList(EDMList eList, CDataManager& owner) {
  switch (eList) {
    case kTrackList:
      return std::make_unique<CDMTrackList>(owner);
    case kEventList:
      return std::make_unique<CDMEventList>(owner);
    case kMergeList:
      return std::make_unique<CDMMergeList>(owner);
    case kRunList:
      return std::make_unique<CDMRunList>(owner);
    case kTxTranslationList:
      return std::make_unique<CDMTxTranslationList>(owner);
    case kChampionshipList:
      return std::make_unique<CDMChampionshipList>(owner);
    case kSettingList:
      return std::make_unique<CDMSettingList>(owner);
    case kPassingList:
      return std::make_unique<CDMPassingList>(owner);
    case kEventXml:
      return std::make_unique<CDMEventXml>(owner);
    case kDMListCount:
      break;
  }
  return nullptr;
}
