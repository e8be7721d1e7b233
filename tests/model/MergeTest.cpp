/*
 * Checks merges, their rows and cells, championships and transponder translations, along with the
 * change records copied from them. Most tests write an object to a buffer, rewind and read it into
 * another, or compare the bytes with a form built by hand. Who reads the id matters: a cell reads
 * its own, while for rows, merges and championships the holder takes it from the stream before
 * calling Serialize. Records are filled by assignment, which leaves some members out on purpose,
 * and the tests pin down which.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/ZBBuffer.h"
#include "model/BaseChampionship.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeCell.h"
#include "model/BaseMergeRow.h"
#include "model/BaseTxTranslation.h"
#include "model/ModifyChampionship.h"
#include "model/ModifyMerge.h"

namespace {

// The largest 64-bit value stands for "no time", so an unset time compares as later than any real
// one.
constexpr int64_t kNoTime = 0x7FFFFFFFFFFFFFFFll;

// Derives the time and the status text from the id, so that cells can be told apart. The raw time
// stays unset unless a test passes one.
std::unique_ptr<CBaseMergeCell> NewCell(int32_t nSourceId, int64_t nRawTime = kNoTime) {
  auto p = std::make_unique<CBaseMergeCell>();
  p->SetId(nSourceId);
  p->SetTime1(1000 + nSourceId);
  p->SetStatusText("s" + std::to_string(nSourceId));
  p->SetRawTime(nRawTime);
  return p;
}

// Compares the lengths first, which keeps memcmp from reading past the end of the shorter buffer.
bool SameBytes(const CZBBuffer& a, const CZBBuffer& b) {
  return a.GetLength() == b.GetLength() && std::memcmp(a.GetData(), b.GetData(), a.GetLength()) == 0;
}

TEST(MergeRow, DefaultsAndCells) {
  CBaseMergeRow row;
  EXPECT_EQ(row.GetRowId(), -1);
  EXPECT_EQ(row.GetPosition(), 0xFFFF);
  EXPECT_EQ(row.GetFilterMark(), 1);
  EXPECT_EQ(row.GetGapToFirst(), kNoTime);
  EXPECT_EQ(row.GetGapToPrevious(), kNoTime);
  EXPECT_EQ(row.GetCells().GetCount(), 0);
  EXPECT_EQ(row.GetTypeName(), "competitor");
  const CBaseMergeCell& total = row.GetTotalCell();
  EXPECT_EQ(total.GetId(), -1);
  EXPECT_EQ(total.GetCompetitorId(), -1);
  EXPECT_EQ(total.GetPosition(), 0xFFFF);
  for (int64_t n : {total.GetTime1(), total.GetTime2(), total.GetLapsTime(), total.GetRawTime()}) EXPECT_EQ(n, kNoTime);
  EXPECT_EQ(total.GetCount1() + total.GetCount2() + total.GetLaps(), 0);
  EXPECT_EQ(total.GetValue1() + total.GetValue2() + total.GetValue3() + total.GetPoints(), 0.0);

  // The first and third cells share a source id. AddCell does not reject the duplicate, and
  // FindCell returns the first match.
  row.AddCell(NewCell(0x40000001));
  row.AddCell(NewCell(0x20000002));
  row.AddCell(NewCell(0x40000001));
  EXPECT_EQ(row.FindCell(0x40000001), row.GetCells().ElementAt(0));
  EXPECT_EQ(row.FindCell(0x20000002), row.GetCells().ElementAt(1));
  EXPECT_EQ(row.FindCell(0x40000009), nullptr);
}

TEST(MergeCell, BinaryCarriesTheIdBothWaysAndCopyKeepsTheRawTime) {
  auto src = NewCell(0x40000003, 123456);
  src->SetCompetitorId(17);
  CZBBuffer b;
  src->Serialize(b, false);
  // The minimum size counts an empty status text, so only its characters are added.
  EXPECT_EQ(b.GetLength(), CBaseMergeCell::kMinBinarySize + src->GetStatusText().size());
  b.Rewind();
  EXPECT_EQ(b.GetInt(), 0x40000003);  // the id leads
  // Rewinds again because the cell expects to read the id itself.
  b.Rewind();
  CBaseMergeCell read;
  read.Serialize(b, true);
  EXPECT_EQ(read.GetId(), 0x40000003);
  EXPECT_EQ(read.GetCompetitorId(), 17);
  EXPECT_EQ(read.GetRawTime(), 123456);

  CBaseMergeCell copy;
  // Assignment copies the id and the texts but leaves the target's own raw time, so the 5 must
  // survive although the source holds 123456.
  copy.SetRawTime(5);
  copy = *src;
  EXPECT_EQ(copy.GetId(), 0x40000003);
  EXPECT_EQ(copy.GetStatusText(), "s" + std::to_string(0x40000003));
  EXPECT_EQ(copy.GetRawTime(), 5);
}

TEST(MergeRow, WritingDerivesTheNameReadingKeepsIt) {
  CBaseMergeRow src;
  src.SetRowId(3);
  src.SetFirstName("First");
  src.SetLastName("Last");
  src.AddCell(NewCell(1));
  CZBBuffer b;
  src.Serialize(b, false);
  // Writing changes the row itself: its name is set from the first and last names.
  EXPECT_EQ(src.GetName(), "First Last");

  b.Rewind();
  CBaseMergeRow dst;
  dst.SetName("Kept");
  dst.AddCell(NewCell(8));
  dst.AddCell(NewCell(9));
  // The holder's part: Serialize starts reading after the id. The two cells added above must then
  // give way to the single one in the record.
  dst.SetId(b.GetInt());
  dst.Serialize(b, true);
  EXPECT_EQ(dst.GetRowId(), 3);
  EXPECT_EQ(dst.GetName(), "Kept");
  ASSERT_EQ(dst.GetCells().GetCount(), 1);
  EXPECT_EQ(dst.GetCells().ElementAt(0)->GetId(), 1);

  // A cut record leaves the row and its cells as they were.
  CZBBuffer cut;
  // Skips the four-byte id and drops the last byte, hence the length minus 5. All but the final
  // byte is valid, so a row that stored values as it went along would already have changed.
  cut.WriteBytes(b.GetData() + 4, b.GetLength() - 5);
  cut.Rewind();
  CBaseMergeRow held;
  held.AddCell(NewCell(8));
  held.SetFirstName("Old");
  held.Serialize(cut, true);
  EXPECT_TRUE(cut.IsFailed());
  EXPECT_EQ(held.GetFirstName(), "Old");
  ASSERT_EQ(held.GetCells().GetCount(), 1);
  EXPECT_EQ(held.GetCells().ElementAt(0)->GetId(), 8);
}

TEST(MergeRow, ColumnValues) {
  CBaseMergeRow row;
  row.SetRegistration("R");
  row.SetDriverRegistration("D");
  row.SetLastName("Last");
  row.SetNumber("12");
  row.SetAdditional(0, "a1");
  row.SetAdditional(1, "a2");
  // Longer than the 31 characters a fixed buffer would have held.
  const std::string strCategory = "Masters 50+ women, endurance and time trial";
  ASSERT_GT(strCategory.size(), 31u);
  row.SetCategoryText(strCategory);
  struct Case {
    const char* pszKey;
    std::string strExpected;
  };
  // Keys are case-sensitive, and unknown ones give an empty text. The name always contains the
  // separating space, so an empty first name yields " Last", while "noclass" joins number and
  // category without one. "additionalN" counts from 1, so "additional1" is slot 0; zero, a sign,
  // trailing characters or a number too large to hold give an empty text.
  const Case cases[] = {{"registration", "R"},
                        {"driverregistration", "D"},
                        {"firstname", ""},
                        {"lastname", "Last"},
                        {"name", " Last"},
                        {"no", "12"},
                        {"category", strCategory},
                        {"noclass", "12" + strCategory},
                        {"additional1", "a1"},
                        {"additional2", "a2"},
                        {"additional3", ""},
                        {"additional0", ""},
                        {"additional", ""},
                        {"additional1x", ""},
                        {"additional-1", ""},
                        {"additional99999999999999999999", ""},
                        {"Name", ""},
                        {"", ""}};
  for (const Case& k : cases) EXPECT_EQ(row.GetColumnValue(k.pszKey), k.strExpected) << k.pszKey;
}

TEST(Merge, SourceWalkAndBinaryForm) {
  CBaseMerge merge;
  EXPECT_EQ(merge.GetFirstSourceId(), -1);
  // The walk keeps its place inside the merge. Asking for the next source of an empty list, or
  // repeatedly after the end, keeps returning -1.
  EXPECT_EQ(merge.GetNextSourceId(), -1);
  merge.SetSources({0x40000001, 0x20000002});
  EXPECT_EQ(merge.GetFirstSourceId(), 0x40000001);
  EXPECT_EQ(merge.GetNextSourceId(), 0x20000002);
  EXPECT_EQ(merge.GetNextSourceId(), -1);
  EXPECT_EQ(merge.GetNextSourceId(), -1);

  // Reading replaces the sources; a count the bytes cannot hold changes nothing.
  CBaseMerge other;
  other.SetSources({5});
  CZBBuffer b;
  other.Serialize(b, false);
  b.Rewind();
  // Takes the id off the stream, as a merge's holder does before reading the rest.
  b.GetInt();
  merge.Serialize(b, true);
  EXPECT_EQ(merge.GetSources(), (std::vector<int32_t>{5}));
  CZBBuffer hostile;
  // This record is built without an id, so it can be passed to Serialize directly.
  hostile.WriteByte(0);
  hostile.WriteInt(-1);
  hostile.WriteString("n");
  hostile.WriteByte(1);
  // Read as unsigned, -2 would be 4294967294. It must be refused before anything is allocated or
  // stored.
  hostile.WriteInt(-2);  // a signed count below 0
  hostile.Rewind();
  merge.Serialize(hostile, true);
  EXPECT_TRUE(hostile.IsFailed());
  EXPECT_EQ(merge.GetSources(), (std::vector<int32_t>{5}));
  // The name is empty because the earlier good read brought none. The "n" of the failed record
  // must not show up, even though it comes before the bad count.
  EXPECT_EQ(merge.GetName(), "");
}

TEST(Merge, RecordCopiesTheMergeButNotItsRows) {
  CBaseMerge merge;
  merge.SetId(0x20000001);
  merge.SetFlags(4);
  merge.SetEventId(9);
  merge.SetName("Omnium");
  merge.SetType(CBaseMerge::kTypeLapsThenTime);
  merge.GetParameters().SetName("named");
  merge.GetParameters().Set("XML", std::string("<m/>"));
  merge.SetSources({1, 2});
  auto* pRow = new CBaseMergeRow();
  // The same row pointer goes into both the map and a row list, so a record that copied either
  // would share rows with the merge.
  merge.GetRows().SetAt(1, pRow);
  merge.GetRowList(0).Add(pRow);

  CModifyMergeVector queue;
  CModifyMerge* pRecord = queue.AddChanged(merge);
  EXPECT_EQ(pRecord->GetId(), 0x20000001);
  EXPECT_EQ(pRecord->GetFlags(), 4);
  EXPECT_EQ(pRecord->GetEventId(), 9);
  EXPECT_EQ(pRecord->GetName(), "Omnium");
  EXPECT_EQ(pRecord->GetType(), CBaseMerge::kTypeLapsThenTime);
  // The parameter values travel with the copy, but the parameter set's own name does not.
  EXPECT_EQ(pRecord->GetParameters().GetName(), "");
  EXPECT_EQ(pRecord->GetParameters().GetString("XML"), "<m/>");
  EXPECT_EQ(pRecord->GetSources(), merge.GetSources());
  EXPECT_EQ(pRecord->GetRows().GetCount(), 0);
  *pRecord = *pRecord;
  // Self-assignment must not clear the members before copying them.
  EXPECT_EQ(pRecord->GetName(), "Omnium");
}

TEST(MergeRowRecord, CopiesAppendChangeCellsAndWriteTheRowsLayout) {
  CBaseMergeRow row;
  row.SetRowId(4);
  row.SetPosition(2);
  row.SetFilterMark(0);
  row.SetGaps(100, 200);
  row.GetTotalCell().SetPoints(40.0);
  for (int32_t n : {1, 2, 3}) row.AddCell(NewCell(n));
  row.SetRegistration("R");
  row.SetFirstName("F");
  row.SetLastName("L");
  row.SetPoints(3.5);
  row.SetCategory(6);
  row.SetStatus(1);
  // Transponder number 55 with driver bits 1 above it. Comparing whole words below shows that the
  // driver bits are copied too.
  row.SetTransponderAt(0, 55 | (1u << 29));
  row.SetDriver(0, "D");
  row.SetAdditional(0, "x");
  // Left out of the record.
  row.SetCategoryText("Elite");
  row.SetStartPosition(7);
  row.SetGridComment("g");
  row.SetName("Name");

  CModifyMergeRow record;
  // Assigning a row appends its cells to the change cells instead of replacing them, so two
  // assignments of three cells give 6. The record's own cell list stays empty.
  record = row;
  record = row;
  EXPECT_EQ(record.GetChangeCells().GetCount(), 6);
  EXPECT_EQ(record.GetCells().GetCount(), 0);
  EXPECT_EQ(record.GetTotalChangeCell().GetPoints(), 40.0);
  EXPECT_EQ(record.GetRowId(), 4);
  EXPECT_EQ(record.GetTransponderWords(), row.GetTransponderWords());
  EXPECT_EQ(record.GetCategoryText(), "");
  EXPECT_EQ(record.GetStartPosition(), 0);
  EXPECT_EQ(record.GetGridComment(), "");
  EXPECT_EQ(record.GetName(), "");

  // The change form is the row's form with the change cells in place of the row's own.
  CModifyMergeRow once;
  // A fresh record is needed because the first now holds six cells and would not match the row's
  // three.
  once = row;
  CZBBuffer change, form;
  once.WriteChange(change);
  row.Serialize(form, false);
  // The bytes agree although the record lacks the category text, start position and grid comment,
  // so the row's binary form carries none of them.
  EXPECT_TRUE(SameBytes(change, form));
  EXPECT_EQ(once.GetName(), "");  // the change form derives no name

  // Change cells are new cells with the defaults; a raw time does not travel with a copy.
  CModifyMergeCell* pCell = once.NewCell();
  EXPECT_EQ(pCell->GetId(), -1);
  // The three copied cells plus the one just created; NewCell adds to the list and returns the
  // cell for filling in.
  EXPECT_EQ(once.GetChangeCells().GetCount(), 4);
  row.GetCells().ElementAt(0)->SetRawTime(9);
  CModifyMergeRow copy;
  copy = row;
  EXPECT_EQ(copy.GetChangeCells().ElementAt(0)->GetRawTime(), kNoTime);
}

TEST(Championship, BinaryLayoutAndCopies) {
  CBaseChampionship c;
  c.SetId(7);
  c.SetTexts("one", "two", "three");
  CZBBuffer b;
  c.Serialize(b, false);
  CZBBuffer expected;
  // The id comes first, then the three texts in order, each preceded by its length.
  expected.WriteInt(7).WriteString("one").WriteString("two").WriteString("three");
  EXPECT_TRUE(SameBytes(b, expected));
  b.Rewind();
  b.GetInt();
  CBaseChampionship read;
  read.Serialize(b, true);
  // Joining the texts checks their values and order at once. GetName returns the second one.
  EXPECT_EQ(read.GetFirstText() + read.GetName() + read.GetThirdText(), "onetwothree");
  EXPECT_EQ(read.GetId(), -1);  // the holder sets the id it read

  CModifyChampionshipVector queue;
  CModifyChampionship* pRecord = queue.AddChanged(c);
  EXPECT_EQ(pRecord->GetId(), 7);
  EXPECT_EQ(pRecord->GetName(), "two");
  *pRecord = *pRecord;
  EXPECT_EQ(pRecord->GetThirdText(), "three");
}

TEST(TxTranslation, BinaryLayoutAndCopies) {
  CBaseTxTranslation t;
  t.SetId(1234);
  t.SetShortNr("12");
  CZBBuffer b;
  t.Serialize(b, false);
  // 1234 is 0x04D2, stored low byte first as D2 04 00 00. The text follows as a four-byte length
  // of 2 and its characters, without a terminator.
  const uint8_t expected[] = {0xD2, 0x04, 0, 0, 2, 0, 0, 0, '1', '2'};
  ASSERT_EQ(b.GetLength(), sizeof expected);
  EXPECT_EQ(std::memcmp(b.GetData(), expected, sizeof expected), 0);

  CModifyTxTranslationVector queue;
  // Passing a source makes the new record start as a copy of it, id included.
  CModifyTxTranslation* pRecord = queue.AddNew(&t);
  EXPECT_EQ(pRecord->GetId(), 1234);
  EXPECT_EQ(pRecord->GetShortNr(), "12");
  // Assigning an object to itself must leave its text intact.
  t = t;
  EXPECT_EQ(t.GetShortNr(), "12");
  CBaseTxTranslation fresh;
  EXPECT_EQ(fresh.GetId(), -1);
}

}  // namespace
