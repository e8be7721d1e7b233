#include "datamanager/DMList.h"

#include "foundation/ZBBuffer.h"

// An empty list part is a 32-bit count of 0 (the settings' empty parameter map too).
void CDMList::WriteSnapshot(CZBBuffer& buffer) const { buffer.WriteUInt(0); }

const char* GetDMListName(EDMList eList) {
  switch (eList) {
    case kTrackList: return "tracks";
    case kEventList: return "events";
    case kRunList: return "runs";
    case kMergeList: return "merges";
    case kTxTranslationList: return "transponder translations";
    case kChampionshipList: return "championships";
    case kSettingList: return "settings";
    case kPassingList: return "passings";
    case kEventXml: return "event XML";
    case kDMListCount: break;
  }
  return "?";
}
