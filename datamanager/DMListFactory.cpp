// The one place where the Data Manager's lists are made: one case per list, in slot order.
#include "datamanager/DMEventList.h"
#include "datamanager/DMList.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMTrackList.h"

std::unique_ptr<CDMList> CreateDataManagerList(EDMList eList, CDataManager& owner) {
  switch (eList) {
    case kTrackList:
      return std::make_unique<CDMTrackList>(owner);
    case kEventList:
      return std::make_unique<CDMEventList>(owner);
    case kRunList:
    case kMergeList:
    case kTxTranslationList:
    case kChampionshipList:
    case kSettingList:
      break;
    case kPassingList:
      return std::make_unique<CDMPassingList>(owner);
    case kEventXml:
    case kDMListCount:
      break;
  }
  return nullptr;
}
