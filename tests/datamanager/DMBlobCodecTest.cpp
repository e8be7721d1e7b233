// The blob codec of events, runs and merges: keys, the layout of each kind, version rules,
// filler, refused blobs, and the rewrite of a stored blob without a competitor field.
#include <gtest/gtest.h>

#include "DMContainersTestSupport.h"
#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMFieldList.h"

namespace {

using namespace dmtest;

// A key is the kind's word followed by the owner's id in upper-case hexadecimal without padding,
// so id 0 gives "run0". ParseKey takes the same form apart again into kind and id.
TEST(DMBlobCodec, KeysNameTheOwnerInHexadecimal) {
  EXPECT_EQ(CDMBlobCodec::MakeKey(EDMBlobKind::kEvent, 0x80000003), "event80000003");
  EXPECT_EQ(CDMBlobCodec::MakeKey(EDMBlobKind::kRun, 0x4000001A), "run4000001A");
  EXPECT_EQ(CDMBlobCodec::MakeKey(EDMBlobKind::kMerge, 0x20000000), "merge20000000");
  EXPECT_EQ(CDMBlobCodec::MakeKey(EDMBlobKind::kRun, 0), "run0");
  EDMBlobKind eKind = EDMBlobKind::kEvent;
  uint32_t nId = 0;
  ASSERT_TRUE(CDMBlobCodec::ParseKey("run4000001A", eKind, nId));
  EXPECT_EQ(eKind, EDMBlobKind::kRun);
  EXPECT_EQ(nId, 0x4000001Au);
  // Each of these breaks one rule: no digits at all, a lower-case digit, a leading zero, nine
  // digits where 32 bits need at most eight, text behind the id, an unknown word. Were
  // "run4000001a" accepted, two different keys would name the same run.
  for (const char* psz : {"run", "run4000001a", "run04000001", "run123456789", "event80000003.unreadable", "x1"})
    EXPECT_FALSE(CDMBlobCodec::ParseKey(psz, eKind, nId)) << psz;
}

// A run's containers with a little of everything.
struct SRun {
  SRun() : competitors(0x40000002, &module, &fields, true), announcements(&module), categories(&module) {
    fields.AddField("Club", "k0", 50, 100, 0, 0);
    fields.AddField("Sex", "k1", 50, 100, 0, 0);
    auto rider = Rider(3, "R3", {0x20000033}, "Berg");
    rider->SetCategory(0x10000001);
    // Values belong to fields by position: "Club A" goes with field 0 and "F" with field 1. The
    // removal test depends on this order.
    rider->AddAdditional("Club A");
    rider->AddAdditional("F");
    competitors.Insert(std::move(rider));
    auto a = std::make_unique<CDMAnnouncement>();
    a->SetId(1);
    a->SetTimestamp(90000000);
    a->SetText("Bell");
    announcements.Insert(std::move(a));
    auto c = std::make_unique<CDMCategory>();
    c->SetName("Elite");
    // The category is given no id here; AddCategory assigns the first one, 0x10000001, which is
    // the id the rider above already refers to.
    categories.AddCategory(std::move(c));
  }
  // The parts only point into this object, so the SRun must outlive them. The merge rows stay
  // unset, as a run has none.
  SDMBlobParts Parts() {
    SDMBlobParts parts;
    parts.pCompetitors = &competitors;
    parts.pAnnouncements = &announcements;
    parts.pCategories = &categories;
    return parts;
  }
  // The module and the fields stand before the containers because the containers' constructors
  // receive pointers to them; members are built in this order and destroyed in reverse.
  CRecordingModule module;
  CDMFieldList fields{CDMFieldList::kCompetitorFields, &module};
  CDMCompetitorContainer competitors;
  CDMAnnouncementContainer announcements;
  CDMCategoryContainer categories;
};

TEST(DMBlobCodec, ARunBlobHoldsVersionCompetitorsAnnouncementsCategories) {
  SRun run;
  CZBBuffer blob;
  CDMBlobCodec::Write(EDMBlobKind::kRun, run.Parts(), blob);

  CBytes expected;
  // The version 0x04030000 as it lies in the blob, lowest byte first.
  expected.U8(0x00).U8(0x00).U8(0x03).U8(0x04);
  CZBBuffer record;
  run.competitors.Find(3)->WriteRecord(record);
  expected.U32(1).Append(Bytes(record));
  // A count of 1, then the one announcement spelled out field by field: id, time stamp, a byte of
  // 0 and the text. The competitor and category records come from their own WriteRecord instead,
  // so this test pins their place in the blob rather than their inner layout.
  expected.U32(1).I32(1).I64(90000000).U8(0).Str("Bell");
  record.SetLength(0);
  CZBBuffer categoryRecord;
  run.categories.Find(0x10000001)->WriteRecord(categoryRecord);
  expected.U32(1).Append(Bytes(categoryRecord));
  EXPECT_EQ(Bytes(blob), expected.Get());

  // Read back, with the store's zero filler behind the content, into empty containers.
  CBytes stored;
  // Fills up to the next multiple of 4096: 300 bytes of content would get 3796 zeros, and content
  // that is already a multiple gets a whole further 4096, so there is filler in every case.
  stored.Append(Bytes(blob)).Zeros(4096 - blob.GetLength() % 4096);
  auto p = stored.Buffer();
  SRun copy;
  SDMBlobParts parts;
  // Only the field list of the copy is used. Its own containers already hold a rider, an
  // announcement and a category, so fresh ones take the decoded content.
  CDMCompetitorContainer competitors(0x40000002, nullptr, &copy.fields, true);
  CDMAnnouncementContainer announcements(nullptr);
  CDMCategoryContainer categories(nullptr);
  parts.pCompetitors = &competitors;
  parts.pAnnouncements = &announcements;
  parts.pCategories = &categories;
  SDMBlobImage image;
  // Decode is given no containers and fills only the image; Apply then carries the image over into
  // the containers. A blob that is refused therefore cannot leave them half loaded.
  ASSERT_EQ(CDMBlobCodec::Decode(EDMBlobKind::kRun, *p, &copy.fields, image), EDMBlobRead::kDecoded);
  CDMBlobCodec::Apply(image, parts);
  CZBBuffer again;
  CDMBlobCodec::Write(EDMBlobKind::kRun, parts, again);
  EXPECT_EQ(Bytes(again), Bytes(blob));
  // The rider's transponder was entered as 0x20000033 and is looked up here as 0x33, which shows
  // that Apply also makes the lookup work. The next id is one above the highest loaded, 3 + 1.
  EXPECT_EQ(competitors.FindByTransponder(0x33)->GetId(), 3);
  EXPECT_EQ(competitors.GetNextId(), 4);
}

TEST(DMBlobCodec, EventAndMergeLayouts) {
  SRun run;
  SDMBlobParts parts = run.Parts();
  // An event blob has no announcements between its competitors and its categories, so it is
  // written without that part.
  parts.pAnnouncements = nullptr;
  CZBBuffer event;
  CDMBlobCodec::Write(EDMBlobKind::kEvent, parts, event);
  event.Rewind();
  EXPECT_EQ(event.GetUInt(), 0x04030000u);
  EXPECT_EQ(event.GetUInt(), 1u);  // competitors, then categories
  SDMBlobImage image;
  // The two reads above have moved the position to byte 8 and nothing rewinds it, so this call
  // also relies on Decode starting at the front of the blob by itself.
  ASSERT_EQ(CDMBlobCodec::Decode(EDMBlobKind::kEvent, event, nullptr, image), EDMBlobRead::kDecoded);
  EXPECT_EQ(image.competitors.size(), 1u);
  EXPECT_EQ(image.categories.size(), 1u);
  EXPECT_TRUE(image.announcements.empty());

  CObjectMap<uint32_t, CBaseMergeRow> rows;
  // Inserted with the higher id first, so that the order checked below comes from the writing and
  // not from the insertion.
  for (int32_t nId : {9, 2}) {
    auto row = std::make_unique<CDMMergeRow>(nId);
    row->SetLastName("Row" + std::to_string(nId));
    rows.SetAt(static_cast<uint32_t>(nId), row.release());
  }
  SDMBlobParts mergeParts;
  mergeParts.pAnnouncements = &run.announcements;
  mergeParts.pCategories = &run.categories;
  mergeParts.pRows = &rows;
  CZBBuffer merge;
  CDMBlobCodec::Write(EDMBlobKind::kMerge, mergeParts, merge);
  // The map was handed plain pointers by release(), hence the explicit DeleteAll. The blob is
  // complete by now and does not need the rows any more.
  rows.DeleteAll();
  // The image still holds the event's competitor and category. The single category expected below
  // shows that Decode replaces what an image held instead of adding to it.
  ASSERT_EQ(CDMBlobCodec::Decode(EDMBlobKind::kMerge, merge, nullptr, image), EDMBlobRead::kDecoded);
  ASSERT_EQ(image.rows.size(), 2u);
  EXPECT_EQ(image.rows[0]->GetRowId(), 2);  // row id order
  EXPECT_EQ(image.rows[1]->GetLastName(), "Row9");
  EXPECT_EQ(image.announcements.size(), 1u);
  EXPECT_EQ(image.categories.size(), 1u);
}

// A merge blob of 0x04020000: cells without their raw time, which takes the laps time; written
// back, the full form.
TEST(DMBlobCodec, AnOlderMergeBlobReadsItsCellsAndIsWrittenInTheCurrentLayout) {
  CBytes cell;
  // The last number, 777, is the laps time. A cell of the current layout would carry a raw time as
  // well; here the reader has to fill it in.
  cell.I32(0x40000001).I32(3).U16(1).I64(100).U16(2).F64(0.5).I64(200).U16(3).F64(1.5).U16(4).I64(777);
  cell.F64(10).F64(0).Str("");
  CBytes blob;
  blob.U32(0x04020000).U32(1);
  // The same cell bytes go in twice: first as the total of row 8, then behind a count of 1 as its
  // only other cell.
  blob.I32(8).U16(1).U8(1).I64(0).I64(0).Append(cell.Get()).I32(1).Append(cell.Get());
  blob.Str("").Str("").Str("7").Str("").Str("Berg").F64(0).Str("").U8(0).I32(-1).I32(0).I32(0).I32(0);
  // Two counts of 0, for no announcements and no categories.
  blob.U32(0).U32(0);
  auto p = blob.Buffer();
  SDMBlobImage image;
  ASSERT_EQ(CDMBlobCodec::Decode(EDMBlobKind::kMerge, *p, nullptr, image), EDMBlobRead::kDecoded);
  ASSERT_EQ(image.rows.size(), 1u);
  const CDMMergeRow& row = *image.rows[0];
  EXPECT_EQ(row.GetTotalCell().GetRawTime(), 777);
  EXPECT_EQ(row.GetCells().ElementAt(0)->GetRawTime(), 777);

  CObjectMap<uint32_t, CBaseMergeRow> rows;
  // The row moves from the image to the map, leaving a null pointer in the image; the reference
  // taken above stays valid until DeleteAll.
  rows.SetAt(8, image.rows[0].release());
  CDMAnnouncementContainer announcements(nullptr);
  CDMCategoryContainer categories(nullptr);
  SDMBlobParts parts;
  parts.pAnnouncements = &announcements;
  parts.pCategories = &categories;
  parts.pRows = &rows;
  CZBBuffer written;
  CDMBlobCodec::Write(EDMBlobKind::kMerge, parts, written);
  rows.DeleteAll();
  // The raw time is eight bytes, and both the total and the one cell gain it: 2 * 8 = 16. The
  // version word changes its value but not its size.
  EXPECT_EQ(written.GetLength(), blob.Size() + 16);  // two cells gained their raw time
}

// Newer blobs (merges too) and blobs that do not decode to the end of their content are not
// read; an empty blob loads nothing; filler behind the content is no error.
TEST(DMBlobCodec, NewerAndCutBlobsAreRefusedWhole) {
  SRun run;
  CZBBuffer blob;
  CDMBlobCodec::Write(EDMBlobKind::kRun, run.Parts(), blob);
  const std::vector<uint8_t> whole = Bytes(blob);
  SDMBlobImage image;
  // Cuts the blob at every length from one byte to one short of the whole, including inside the
  // version word. Length 0 is left out because an empty blob has a result of its own, kEmpty.
  for (size_t n = 1; n < whole.size(); ++n) {
    CBytes cut;
    cut.Append(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
    auto p = cut.Buffer();
    ASSERT_EQ(CDMBlobCodec::Decode(EDMBlobKind::kRun, *p, nullptr, image), EDMBlobRead::kUnreadable) << n;
    EXPECT_TRUE(image.competitors.empty());
  }
  for (EDMBlobKind eKind : {EDMBlobKind::kEvent, EDMBlobKind::kRun, EDMBlobKind::kMerge}) {
    CBytes newer;
    // One above the current 0x04030000, the smallest version that counts as newer.
    newer.U32(0x04030001).Zeros(64);
    auto p = newer.Buffer();
    EXPECT_EQ(CDMBlobCodec::Decode(eKind, *p, nullptr, image), EDMBlobRead::kNewer);
    CZBBuffer empty;
    EXPECT_EQ(CDMBlobCodec::Decode(eKind, empty, nullptr, image), EDMBlobRead::kEmpty);
    // Zeros alone, as a blob of nothing but filler: every count is 0.
    auto pZeros = CBytes().Zeros(4096).Buffer();
    // The version word reads as 0 here, which is older than the current one and so not refused.
    EXPECT_EQ(CDMBlobCodec::Decode(eKind, *pZeros, nullptr, image), EDMBlobRead::kDecoded);
  }
  // A count that runs past the content into the filler, as a torn value would.
  CBytes torn;
  // The last byte that is not zero belongs to the count itself, so all three competitors would
  // have to be read out of filler. Zeros may follow the content but may not supply it.
  torn.U32(0x04030000).U32(3).Zeros(200);
  auto p = torn.Buffer();
  EXPECT_EQ(CDMBlobCodec::Decode(EDMBlobKind::kEvent, *p, nullptr, image), EDMBlobRead::kUnreadable);
}

TEST(DMBlobCodec, RemovingAFieldShiftsTheValuesBehindIt) {
  SRun run;
  CZBBuffer blob;
  CDMBlobCodec::Write(EDMBlobKind::kRun, run.Parts(), blob);
  CZBBuffer rewritten;
  // Index 0 is the club, so "F" moves from position 1 to position 0. The other parts of the blob
  // must come through the rewrite, which the counts below check.
  ASSERT_EQ(CDMBlobCodec::RemoveFieldValue(EDMBlobKind::kRun, blob, 0, rewritten), EDMBlobRead::kDecoded);
  SDMBlobImage image;
  ASSERT_EQ(CDMBlobCodec::Decode(EDMBlobKind::kRun, rewritten, nullptr, image), EDMBlobRead::kDecoded);
  ASSERT_EQ(image.competitors.size(), 1u);
  EXPECT_EQ(image.competitors[0]->GetAdditionalTexts(), std::vector<std::string>{"F"});
  EXPECT_EQ(image.announcements.size(), 1u);
  EXPECT_EQ(image.categories.size(), 1u);

  // Merge rows too.
  CObjectMap<uint32_t, CBaseMergeRow> rows;
  auto row = std::make_unique<CDMMergeRow>(1);
  row->AddFieldValue("a");
  row->AddFieldValue("b");
  // The row's values are "a" at 0 and "b" at 1; taking out index 0 must leave "b" alone.
  rows.SetAt(1, row.release());
  SDMBlobParts parts;
  parts.pAnnouncements = &run.announcements;
  parts.pCategories = &run.categories;
  parts.pRows = &rows;
  CZBBuffer merge;
  CDMBlobCodec::Write(EDMBlobKind::kMerge, parts, merge);
  rows.DeleteAll();
  CZBBuffer mergeRewritten;
  ASSERT_EQ(CDMBlobCodec::RemoveFieldValue(EDMBlobKind::kMerge, merge, 0, mergeRewritten), EDMBlobRead::kDecoded);
  ASSERT_EQ(CDMBlobCodec::Decode(EDMBlobKind::kMerge, mergeRewritten, nullptr, image), EDMBlobRead::kDecoded);
  EXPECT_EQ(image.rows[0]->GetAdditionalTexts(), std::vector<std::string>{"b"});

  // A blob that cannot be read is left for its owner to set aside.
  auto newer = CBytes().U32(0x05000000).Zeros(8).Buffer();
  // Stays empty when the blob is refused, so the result has to be checked before the output is
  // stored in place of the old blob.
  CZBBuffer untouched;
  EXPECT_EQ(CDMBlobCodec::RemoveFieldValue(EDMBlobKind::kRun, *newer, 0, untouched), EDMBlobRead::kNewer);
  EXPECT_EQ(untouched.GetLength(), 0u);
}

}  // namespace
