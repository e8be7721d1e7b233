/*
 * Holds the list code that needs a body: the default snapshot part and the text helpers that lists
 * share for logs and console listings. ListingLine formats one object, and ListingText puts such
 * lines under a heading.
 */
#include "datamanager/DMList.h"

#include <cstdio>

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

std::string ListingText(const std::vector<std::string>& lines, const char* pszEmpty) {
  if (lines.empty()) return std::string(pszEmpty) + "\r\n";
  std::string strText = "  ID Name\r\n" + std::string(46, '=') + "\r\n";
  for (const std::string& strLine : lines) strText += strLine + "\r\n";
  return strText;
}

std::string ListingLine(uint32_t nId, const std::string& strName) {
  // An id of more than four digits widens the column instead of being cut: ten digits, the blank
  // and the terminator take 12 of these 16 bytes.
  char sz[16];
  std::snprintf(sz, sizeof sz, "%4u ", static_cast<unsigned>(nId));
  return sz + strName;
}
