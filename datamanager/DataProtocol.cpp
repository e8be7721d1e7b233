/*
 * Answers which messages the protocol knows from one constant table that both functions share. One
 * hands out the whole table for walking, the other finds a single id by binary search, so the
 * order of the rows is part of how the lookup works. Nothing is built at run time: the table is
 * constexpr, and a returned pointer stays valid for the whole run.
 */
#include "datamanager/DataProtocol.h"

#include <algorithm>
#include <iterator>

#include "kernel/MessageIds.h"

namespace {

using D = EDataDelivery;

// The two true constants let a row show its direction by column: kIn belongs in the first flag,
// kOut in the second, and kNo fits either.
constexpr bool kIn = true;
constexpr bool kOut = true;
constexpr bool kNo = false;

// Rows must stay in ascending id order with each id once. A row out of place can make the binary
// search miss it or its neighbours, and of two rows with one id the second would not be found. A
// request answered to its sender alone has kNo in the outward flag and D::kReply as its delivery,
// as MSG_ALL_DATA has.
constexpr SDataProtocolEntry kCatalogue[] = {
    {MSG_SUBSCRIBE, kIn, kNo, D::kReply},
    {MSG_UNSUBSCRIBE, kIn, kOut, D::kNone},
    {MSG_VERSION_REFUSED, kNo, kOut, D::kReply},
    {MSG_ALL_DATA, kIn, kNo, D::kReply},
    {MSG_BACKUP, kIn, kNo, D::kReply},
    {MSG_RESTORE, kIn, kNo, D::kNone},
    {MSG_FIELD_ADDED, kIn, kOut, D::kAll},
    {MSG_FIELD_REMOVED, kIn, kOut, D::kAll},
    {MSG_FIELD_MODIFIED, kIn, kOut, D::kAll},
    {MSG_TRACK_LIST, kNo, kOut, D::kAll},
    {MSG_TRACK_ADDED, kIn, kOut, D::kAllTagged},
    {MSG_TRACK_MODIFIED, kIn, kOut, D::kReplyAndOthers},
    {MSG_TIMELINE_ADDED, kIn, kOut, D::kAll},
    {MSG_TIMELINE_MODIFIED, kIn, kOut, D::kAll},
    {MSG_TIMELINE_REMOVED, kIn, kOut, D::kAll},
    {MSG_SECTION_ADDED, kIn, kOut, D::kAll},
    {MSG_SECTION_MODIFIED, kIn, kOut, D::kAll},
    {MSG_SECTION_REMOVED, kIn, kOut, D::kAll},
    {MSG_EVENT_LIST, kNo, kOut, D::kAll},
    {MSG_EVENT_ADDED, kIn, kOut, D::kReplyAndOthers},
    {MSG_EVENT_MODIFIED, kIn, kOut, D::kReplyAndOthers},
    {MSG_EVENT_SUBSCRIBE, kIn, kNo, D::kReply},
    {MSG_EVENT_RELEASE, kIn, kNo, D::kNone},
    {MSG_RUN_LIST, kNo, kOut, D::kAll},
    {MSG_RUN_ADDED, kIn, kOut, D::kReplyAndOthers},
    {MSG_RUN_MODIFIED, kIn, kOut, D::kReplyAndOthers},
    {MSG_RANGE_ADDED, kIn, kOut, D::kAll},
    {MSG_RANGE_MODIFIED, kIn, kOut, D::kAll},
    {MSG_RANGE_REMOVED, kIn, kOut, D::kAll},
    {MSG_ANNOUNCEMENT_ADDED, kIn, kOut, D::kAll},
    {MSG_ANNOUNCEMENT_MODIFIED, kIn, kOut, D::kAll},
    {MSG_ANNOUNCEMENT_REMOVED, kIn, kOut, D::kAll},
    {MSG_RUN_SUBSCRIBE, kIn, kNo, D::kReply},
    {MSG_RUN_RELEASE, kIn, kNo, D::kNone},
    {MSG_MERGE_LIST, kNo, kOut, D::kAll},
    {MSG_MERGE_ADDED, kIn, kOut, D::kReplyAndOthers},
    {MSG_MERGE_MODIFIED, kIn, kOut, D::kReplyAndOthers},
    {MSG_MERGE_ROWS_ADDED, kIn, kOut, D::kAll},
    {MSG_MERGE_ROWS_MODIFIED, kIn, kOut, D::kAll},
    {MSG_MERGE_ROWS_REMOVED, kIn, kOut, D::kAll},
    {MSG_MERGE_SUBSCRIBE, kIn, kNo, D::kReply},
    {MSG_MERGE_RELEASE, kIn, kNo, D::kNone},
    {MSG_COMPETITOR_ADDED, kIn, kOut, D::kAllTagged},
    {MSG_COMPETITOR_MODIFIED, kIn, kOut, D::kAllTagged},
    {MSG_COMPETITOR_REMOVED, kIn, kOut, D::kAllTagged},
    {MSG_RUN_PASSINGS, kIn, kNo, D::kReply},
    {MSG_PASSINGS_ADDED, kIn, kOut, D::kAll},
    {MSG_PASSING_MODIFIED, kIn, kOut, D::kAll},
    {MSG_RUN_PASSINGS_RELEASE, kIn, kNo, D::kNone},
    {116, kIn, kNo, D::kNone},
    {117, kIn, kNo, D::kNone},
    {MSG_TX_TRANSLATION_ADDED, kIn, kOut, D::kReplyAndOthers},
    {MSG_TX_TRANSLATION_MODIFIED, kIn, kOut, D::kReplyAndOthers},
    {MSG_TX_TRANSLATION_REMOVED, kIn, kOut, D::kReplyAndOthers},
    {MSG_CHAMPIONSHIP_ADDED, kIn, kOut, D::kReplyAndOthers},
    {MSG_CHAMPIONSHIP_MODIFIED, kIn, kOut, D::kReplyAndOthers},
    {MSG_CHAMPIONSHIP_REMOVED, kIn, kOut, D::kReplyAndOthers},
    {MSG_OPTION_ADDED, kIn, kOut, D::kReplyAndOthers},
    {MSG_OPTION_MODIFIED, kIn, kOut, D::kReplyAndOthers},
    {MSG_OPTION_REMOVED, kIn, kOut, D::kReplyAndOthers},
    {MSG_EVENT_GROUPS_IMPORT, kIn, kNo, D::kReply},
    {MSG_EVENT_GROUPS_EXPORT, kIn, kNo, D::kReply},
    {MSG_CATEGORY_ADDED, kIn, kOut, D::kAll},
    {MSG_CATEGORY_MODIFIED, kIn, kOut, D::kAll},
    {MSG_CATEGORY_REMOVED, kIn, kOut, D::kAll},
};

}  // namespace

const SDataProtocolEntry* GetDataProtocolCatalogue(size_t& nCount) {
  nCount = std::size(kCatalogue);
  return kCatalogue;
}

const SDataProtocolEntry* FindDataProtocolEntry(uint16_t nId) {
  const SDataProtocolEntry* pEnd = std::end(kCatalogue);
  // Lands on the first row whose id is not below nId. For 118 that is the row after 117, whose id
  // is larger, so the comparison below turns it into null.
  const SDataProtocolEntry* p = std::lower_bound(
      std::begin(kCatalogue), pEnd, nId, [](const SDataProtocolEntry& e, uint16_t n) { return e.nId < n; });
  // The end test has to come first: an id above the last row's yields pEnd, which must not be
  // read.
  return p != pEnd && p->nId == nId ? p : nullptr;
}
