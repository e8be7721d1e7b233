// The stored records of competitors, field definitions, categories, announcements, merge cells
// and merge rows: one table of hand-written byte fixtures, each read under its version word and
// written back in the current layout; and the competitor's own operations.
#include <gtest/gtest.h>

#include <functional>

#include "DMContainersTestSupport.h"
#include "datamanager/DMAnnouncement.h"
#include "datamanager/DMCategory.h"
#include "datamanager/DMCompetitor.h"
#include "datamanager/DMField.h"
#include "datamanager/DMFieldList.h"
#include "datamanager/DMMergeRow.h"

namespace {

using namespace dmtest;

constexpr int64_t kNoTime = 0x7FFFFFFFFFFFFFFFll;

// --- fixtures ----------------------------------------------------------------------------------

CBytes Competitor(const std::vector<uint32_t>& words, int32_t nCategory) {
  // The fixtures are put together byte by byte and not with WriteRecord(), so a mistake made the
  // same way in reading and writing cannot cancel itself out. The transponder words go in
  // unchanged, including a 0 that the reader is expected to drop.
  CBytes b;
  b.U32(7).Str("REG-7").Str("rode well");
  b.U32(static_cast<uint32_t>(words.size()));
  for (uint32_t w : words) b.U32(w);
  b.U32(1).Str("Ann");
  b.U32(2).Str("Club A").Str("F");
  b.U8(0x01).Str("12").U16(3).Str("grid");
  b.U8(2).Str("D-7").Str("Eva").Str("Berg");
  b.F64(2.5).I32(nCategory);
  b.I64(-1000).U16(static_cast<uint16_t>(-2)).I64(500).F64(1.5).U16(4).I64(30000000).I64(7);
  b.U32(1).I64(2000000);
  b.U32(2).F64(0.5).F64(0.25);
  return b;
}

CBytes Field(uint32_t nVersion, const std::string& strKey, uint32_t nWidth, uint8_t nLast) {
  CBytes b;
  b.U32(0).Str("Club");
  // The layout grew twice. A record of 0x00FF0000 has no key, no width and no last byte, one of
  // 0x03000192 lacks just the last byte, and from 0x03000193 on all are there. What is missing
  // reads as an empty key, width 50 and a last byte of 0.
  if (nVersion > 0x00FFFFFF) b.Str(strKey).U32(nWidth);
  b.U8(20).U8(1).U32(7);
  if (nVersion > 0x03000192) b.U8(nLast);
  b.U32(2).Str("A").Str("B");
  return b;
}

// A category's rule: finish method, distance, time.
void Rule(CBytes& b, uint8_t nMethod, uint16_t nDistance, int64_t nTime) { b.U8(nMethod).U16(nDistance).I64(nTime); }

CBytes CategoryHead() {
  // The part that the older and the full category record share. They differ in what follows: the
  // older one goes straight on to its primes.
  CBytes b;
  b.I32(0x10000002).I32(-1).U8(0x04).Str("Elite").Str("Men").U8(3);
  Rule(b, 2, 10, kNoTime);
  Rule(b, 1, 0xFFFF, 3600000000ll);
  Rule(b, 4, 20, 7200000000ll);
  return b;
}

void Prime(CBytes& b, int32_t nId, const std::string& strName, uint32_t nSecond, int64_t nFirst) {
  b.I32(nId).Str(strName).U32(nSecond).I64(nFirst).U32(0).U32(9);
}

CBytes CategoryOlder() {
  CBytes b = CategoryHead();
  b.I32(2);
  // Both primes have id 3, so the second replaces the first. The expected record accordingly holds
  // one prime, "Sprint 2" with 2 and 200.
  Prime(b, 3, "Sprint", 1, 100);
  Prime(b, 3, "Sprint 2", 2, 200);  // listed twice: the values read last stay
  return b;
}

CBytes CategoryFull(int32_t nOffset, int32_t nInterval, int32_t nFirstNumber, bool bDefaultsBehind) {
  CBytes b = CategoryHead();
  b.I32(nOffset).I32(nInterval).I32(nFirstNumber);
  // The rules an older record does not have are written as method 0, distance 0xFFFF and kNoTime.
  // Together with offset 0, interval 60 and first number 1 they are what such a record must turn
  // into.
  if (bDefaultsBehind) {
    Rule(b, 0, 0xFFFF, kNoTime);
    Rule(b, 0, 0xFFFF, kNoTime);
  } else {
    Rule(b, 5, 3, kNoTime);
    Rule(b, 6, 0xFFFF, 60000000);
  }
  b.I32(1);
  Prime(b, 3, "Sprint 2", 2, 200);
  return b;
}

CBytes Cell(int32_t nSource, int64_t nLapsTime, bool bRawTime, int64_t nRaw) {
  CBytes b;
  b.I32(nSource).I32(12).U16(1).I64(61000000).U16(3).F64(1.5).I64(kNoTime).U16(0).F64(0).U16(9).I64(nLapsTime);
  b.F64(25).F64(0.75).Str("FIN");
  // The raw time is the last value of a cell, so leaving it out shortens the record by eight bytes
  // and moves nothing else.
  if (bRawTime) b.I64(nRaw);
  return b;
}

CBytes Row(bool bRawTime, int nCells) {
  CBytes b;
  b.I32(5).U16(2).U8(1).I64(1000).I64(500);
  // The row's own cell comes first, outside the count, and has source -1. In every cell here the
  // raw time equals the laps time, so a row read without raw times is written back as exactly the
  // row that has them.
  b.Append(Cell(-1, 59000000, bRawTime, 59000000).Get());
  b.I32(nCells);
  for (int i = 0; i < nCells; ++i) b.Append(Cell(0x40000001 + i, 30000000 + i, bRawTime, 30000000 + i).Get());
  b.Str("R").Str("DR").Str("12").Str("Eva").Str("Berg").F64(3.5).Str("c").U8(1).I32(0x10000002);
  // Without cells the three lists at the end are empty too, which makes four zero counts in the
  // record. Otherwise each of them holds one entry.
  if (nCells == 0) {
    b.I32(0).I32(0).I32(0);
  } else {
    b.I32(1).U32(0x20000005).I32(1).Str("Ann").I32(1).Str("Club A");
  }
  return b;
}

// --- the table ---------------------------------------------------------------------------------

enum class ERecord { kCompetitor, kField, kCategory, kAnnouncement, kCell, kRow };

// Reads one record of the kind under the version from the bytes, which it must take whole, and
// writes it back in the current layout.
std::vector<uint8_t> ReadAndWrite(ERecord eKind, const std::vector<uint8_t>& in, uint32_t nVersion) {
  CBytes source;
  source.Append(in);
  auto pIn = source.Buffer();
  CZBBuffer out;
  bool bRead = false;
  switch (eKind) {
    case ERecord::kCompetitor: {
      // A fresh object for each record, so a value the reader fails to set shows up as a default
      // in the output. The null field list leaves the additional values as they were stored, with
      // no fitting.
      CDMCompetitor c;
      bRead = c.ReadRecord(*pIn, nVersion, nullptr);
      c.WriteRecord(out);
      break;
    }
    case ERecord::kField: {
      CDMField f;
      bRead = f.ReadRecord(*pIn, nVersion);
      f.WriteRecord(out);
      break;
    }
    case ERecord::kCategory: {
      CDMCategory c;
      bRead = c.ReadRecord(*pIn, nVersion);
      c.WriteRecord(out);
      break;
    }
    case ERecord::kAnnouncement: {
      CDMAnnouncement a;
      bRead = a.ReadRecord(*pIn, nVersion);
      a.WriteRecord(out);
      break;
    }
    case ERecord::kCell: {
      CBaseMergeCell cell;
      bRead = CDMMergeRow::ReadCellRecord(cell, *pIn, nVersion);
      CDMMergeRow::WriteCellRecord(cell, out);
      break;
    }
    case ERecord::kRow: {
      CDMMergeRow row(0);
      bRead = row.ReadRecord(*pIn, nVersion, nullptr);
      row.WriteRecord(out);
      break;
    }
  }
  // The three checks cover different mistakes: a record refused, a read beyond the end, and a read
  // that stops early and leaves bytes behind. In a file the last one would make the next record
  // start at the wrong place.
  EXPECT_TRUE(bRead);
  EXPECT_FALSE(pIn->IsFailed());
  EXPECT_EQ(pIn->GetRemaining(), 0u) << "the record must be read to its end";
  return Bytes(out);
}

struct SFixture {
  const char* pszName;
  ERecord eKind;
  uint32_t nVersion;
  CBytes in;
  CBytes expected;  // the record in the current layout
};

TEST(DMRecords, EachFixtureReadsUnderItsVersionAndWritesTheCurrentLayout) {
  // Most versions stand next to a change of layout, so moving a limit by one breaks a case. Some
  // values change on the way: the older announcement's 90 seconds become 90000000 microseconds and
  // its flag byte 0x55 is reduced to 0x01, while the newer one keeps its 90 and its 0x02.
  const SFixture fixtures[] = {
      // Transponder 0 is dropped, the driver bits of 5 stay, category -1 is the default one.
      {"competitor with transponders 0 and 5 and category -1", ERecord::kCompetitor, 0x04030000,
       Competitor({0, 0x40000005}, -1), Competitor({0x40000005}, 0x10000000)},
      {"competitor, the same under the oldest blob", ERecord::kCompetitor, 0x01000000,
       Competitor({0x40000005, 9}, 0x10000002), Competitor({0x40000005, 9}, 0x10000002)},
      {"field of version 0x00FF0000: no key, no width", ERecord::kField, 0x00FF0000, Field(0x00FF0000, "", 0, 0),
       Field(0x04030000, "", 50, 0)},
      {"field of version 0x03000192: no last byte", ERecord::kField, 0x03000192,
       Field(0x03000192, "lgHeader_Club", 60, 0), Field(0x04030000, "lgHeader_Club", 60, 0)},
      {"field of version 0x03000193 on: whole", ERecord::kField, 0x04030000, Field(0x04030000, "lgHeader_Club", 60, 5),
       Field(0x04030000, "lgHeader_Club", 60, 5)},
      {"category of version 0x0402FFFF: older record, defaults behind, a prime listed twice", ERecord::kCategory,
       0x0402FFFF, CategoryOlder(), CategoryFull(0, 60, 1, true)},
      {"category of version 0x04030000: full record", ERecord::kCategory, 0x04030000,
       CategoryFull(-30, 90, 100, false), CategoryFull(-30, 90, 100, false)},
      {"announcement of version 0x0302028C: seconds, flag 0x01", ERecord::kAnnouncement, 0x0302028C,
       CBytes().I32(4).U32(90).U8(0x55).Str("Go"), CBytes().I32(4).I64(90000000).U8(0x01).Str("Go")},
      {"announcement of version 0x0302028D: microseconds", ERecord::kAnnouncement, 0x0302028D,
       CBytes().I32(4).I64(90).U8(0x02).Str("Go"), CBytes().I32(4).I64(90).U8(0x02).Str("Go")},
      {"cell below 0x04030000: the raw time is the laps time", ERecord::kCell, 0x0402FFFF,
       Cell(0x40000001, 59000000, false, 0), Cell(0x40000001, 59000000, true, 59000000)},
      {"cell of 0x04030000: its own raw time", ERecord::kCell, 0x04030000, Cell(0x40000001, 59000000, true, 58000000),
       Cell(0x40000001, 59000000, true, 58000000)},
      {"row with no cells, transponders, drivers or values: four zero counts", ERecord::kRow, 0x04030000,
       Row(true, 0), Row(true, 0)},
      {"row of 0x04020000: cells without their raw time", ERecord::kRow, 0x04020000, Row(false, 2), Row(true, 2)},
  };
  for (const SFixture& f : fixtures) {
    SCOPED_TRACE(f.pszName);
    // Whole byte vectors are compared, so a wrong default, width or order in the written record
    // fails even when reading went well.
    EXPECT_EQ(ReadAndWrite(f.eKind, f.in.Get(), f.nVersion), f.expected.Get());
  }
}

// Every record that is cut anywhere, or whose count runs beyond its bytes, is refused whole.
TEST(DMRecords, ACutRecordIsRefusedWhole) {
  struct SCase {
    const char* pszName;
    ERecord eKind;
    uint32_t nVersion;
    CBytes bytes;
  };
  const SCase cases[] = {
      {"competitor", ERecord::kCompetitor, 0x04030000, Competitor({5}, 1)},
      {"field", ERecord::kField, 0x04030000, Field(0x04030000, "k", 60, 1)},
      {"older category", ERecord::kCategory, 0x0402FFFF, CategoryOlder()},
      {"category", ERecord::kCategory, 0x04030000, CategoryFull(0, 60, 1, false)},
      {"older announcement", ERecord::kAnnouncement, 0x03000000, CBytes().I32(4).U32(90).U8(0).Str("Go")},
      {"row", ERecord::kRow, 0x04030000, Row(true, 2)},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::vector<uint8_t>& whole = c.bytes.Get();
    // Tries each length from zero to one byte short. This holds only while a record has no
    // optional end: a new trailing value that may be missing would make the longest cuts readable.
    for (size_t n = 0; n < whole.size(); ++n) {
      CBytes cut;
      cut.Append(std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
      auto p = cut.Buffer();
      // Starts as true so that a kind without a case below fails the check instead of passing
      // unread.
      bool bRead = true;
      switch (c.eKind) {
        case ERecord::kCompetitor: {
          CDMCompetitor x(-7);
          bRead = x.ReadRecord(*p, c.nVersion, nullptr);
          // The id in the bytes is 7 and stands first, so it is the first thing a reader that
          // fills the object as it goes would change. The other kinds check an early value in the
          // same way.
          EXPECT_EQ(x.GetId(), -7);
          break;
        }
        case ERecord::kField: {
          CDMField x;
          bRead = x.ReadRecord(*p, c.nVersion);
          EXPECT_EQ(x.GetCaption(), "");
          break;
        }
        case ERecord::kCategory: {
          CDMCategory x;
          bRead = x.ReadRecord(*p, c.nVersion);
          EXPECT_EQ(x.GetName(), "");
          EXPECT_EQ(x.GetPrimes().GetCount(), 0);
          break;
        }
        case ERecord::kAnnouncement: {
          CDMAnnouncement x;
          bRead = x.ReadRecord(*p, c.nVersion);
          EXPECT_EQ(x.GetText(), "");
          break;
        }
        case ERecord::kRow: {
          CDMMergeRow x(0);
          bRead = x.ReadRecord(*p, c.nVersion, nullptr);
          EXPECT_EQ(x.GetLastName(), "");
          break;
        }
        default: break;
      }
      EXPECT_FALSE(bRead) << "cut at " << n;
      EXPECT_TRUE(p->IsFailed());
    }
  }
  // A transponder count that the bytes cannot hold is refused before anything is read.
  CBytes huge;
  // At four bytes each, 0x40000000 words take 0x100000000 bytes, which is 0 in 32 bits. A size
  // check that multiplies in 32 bits would let this count through, so it has to use a wider type
  // or divide.
  huge.U32(7).Str("").Str("").U32(0x40000000);
  CDMCompetitor c;
  auto p = huge.Buffer();
  EXPECT_FALSE(c.ReadRecord(*p, 0x04030000, nullptr));
}

// --- the competitor's operations --------------------------------------------------------------

TEST(DMCompetitor, NewOnesAreHiddenAndEmpty) {
  CDMCompetitor c(12);
  EXPECT_EQ(c.GetId(), 12);
  EXPECT_EQ(c.GetFlags(), CBaseCompetitor::kFlagHidden);
  EXPECT_EQ(c.GetStartPosition(), 0);
  EXPECT_EQ(c.GetPoints(), 0.0);
  EXPECT_EQ(c.GetTransponderCount(), 0);
}

TEST(DMCompetitor, CopyFromTakesNumbersOnlyAndLeavesTheRest) {
  CDMCompetitor source(3);
  source.SetRegistration("R");
  source.SetNumber("12");
  source.SetFirstName("Eva");
  source.SetLastName("Berg");
  // Name is a value of its own, made from the first and last name by this call. The copy is later
  // expected to have "Eva Berg" as its name.
  source.DeriveName();
  source.AddTransponder(0x60001234);
  source.AddTransponder(CBaseCompetitor::kNoTransponder);
  source.SetDriver(0, "Ann");
  source.AddAdditional("Club A");
  source.SetCategory(0x10000005);
  source.SetComment("source comment");

  CDMCompetitor copy(40);
  copy.SetComment("own comment");
  copy.SetCategory(0x10000001);
  copy.AddTransponder(77);
  copy.CopyFrom(source, false);
  EXPECT_EQ(copy.GetRegistration(), "R");
  EXPECT_EQ(copy.GetName(), "Eva Berg");
  EXPECT_EQ(copy.GetAdditionalTexts(), std::vector<std::string>{"Club A"});
  // Without the flag the copy keeps its own transponder 77. Its id, comment and category stay in
  // either case, as they belong to the entry and not to the person copied.
  EXPECT_EQ(copy.GetTransponderWords(), std::vector<uint32_t>{77});  // not without the flag
  EXPECT_EQ(copy.GetId(), 40);
  EXPECT_EQ(copy.GetComment(), "own comment");
  EXPECT_EQ(copy.GetCategory(), 0x10000001);

  copy.CopyFrom(source, true);
  // With the flag the source's list replaces 77 instead of joining it. The driver bits are taken
  // off, so 0x60001234 becomes 0x00001234, but kNoTransponder is kept whole, since masking it
  // would turn it into an ordinary number.
  EXPECT_EQ(copy.GetTransponderWords(), (std::vector<uint32_t>{0x00001234, CBaseCompetitor::kNoTransponder}));
  EXPECT_EQ(copy.GetDrivers(), std::vector<std::string>{"Ann"});
}

TEST(DMCompetitor, RemoveTransponderMatchesTheNumberWhateverTheDriver) {
  CDMCompetitor c;
  for (uint32_t w : {0x40000005u, 9u, 5u}) c.AddTransponder(w);
  // Both 0x40000005 and 5 carry number 5. Only the first match goes, so the plain 5 at the end
  // stays.
  c.RemoveTransponder(5);
  EXPECT_EQ(c.GetTransponderWords(), (std::vector<uint32_t>{9u, 5u}));
  c.RemoveTransponder(77);  // absent: nothing
  EXPECT_EQ(c.GetTransponderCount(), 2);
  // The driver bits are ignored in the argument as well: 0x20000009 finds the 9 that is held.
  EXPECT_TRUE(c.CarriesNumber(0x20000009));
  EXPECT_FALSE(c.CarriesNumber(7));
}

TEST(DMCompetitor, ValuesFollowTheFieldList) {
  CDMFieldList fields(CDMFieldList::kCompetitorFields, nullptr);
  fields.AddField("a", "k0", 50, 100, 0, 0);
  fields.AddField("b", "k1", 50, 100, 0, 0);
  CDMCompetitor c;
  c.AddAdditional("x");
  // Fitting pads with empty texts up to the number of fields or cuts the values behind it. One
  // value against two fields becomes "x" and "", and against the empty list below nothing is left.
  c.FitFields(fields);
  EXPECT_EQ(c.GetAdditionalTexts(), (std::vector<std::string>{"x", ""}));
  c.AddAdditional("y");
  c.RemoveAdditional(0);
  EXPECT_EQ(c.GetAdditionalTexts(), (std::vector<std::string>{"", "y"}));
  // Position 5 does not exist and must be ignored, since two values are held at this point.
  c.RemoveAdditional(5);
  c.FitFields(CDMFieldList(CDMFieldList::kCompetitorFields, nullptr));
  EXPECT_TRUE(c.GetAdditionalTexts().empty());

  // A stored record is fitted as it is read.
  auto p = Competitor({5}, 1).Buffer();
  CDMCompetitor read;
  ASSERT_TRUE(read.ReadRecord(*p, 0x04030000, &fields));
  EXPECT_EQ(read.GetAdditionalTexts(), (std::vector<std::string>{"Club A", "F"}));
}

TEST(DMField, SetChoiceChangesOnlyAPositionThatExists) {
  CDMField f("Weather", "lgHeader_Weather", 60, 20, 1, 0);
  f.AddChoice("None");
  f.AddChoice("Sunny");
  f.SetChoice(1, "Rainy");
  // With two choices held, 2 is the first position behind the end and -1 lies before the start.
  // Neither adds a choice.
  f.SetChoice(2, "Snowy");
  f.SetChoice(-1, "Snowy");
  EXPECT_EQ(f.GetChoices(), (std::vector<std::string>{"None", "Rainy"}));
  EXPECT_EQ(f.GetThirdSettingByte(), 0);
  // Choices read from a record are appended to those held.
  auto p = Field(0x04030000, "k", 60, 1).Buffer();
  ASSERT_TRUE(f.ReadRecord(*p, 0x04030000));
  // Reading into a field that already has choices therefore grows its list, and reading the same
  // record twice would double them. Code that loads fields has to start from a new object.
  EXPECT_EQ(f.GetChoices(), (std::vector<std::string>{"None", "Rainy", "A", "B"}));
}

}  // namespace
