// Rows and their typed cells: the byte layout of every writer with the texts it makes, the date
// texts in fixed form and in two user locales, the shared text functions, and the row's wire
// form.
#include "views/BaseViewRow.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/IdText.h"
#include "foundation/TimeText.h"
#include "kernel/KernelTestSupport.h"
#include "views/ViewLocale.h"
#include "views/ViewTestSupport.h"

using namespace viewtest;

// glibc keeps the search path that LOCPATH gives a locale it loads.
extern "C" const char* __lsan_default_suppressions() { return "leak:__argz_add_sep\n"; }

namespace {

// The tests call the cell writers themselves, so Fill has nothing to do here.
class CRow : public CBaseViewRow {
 public:
  // With bFixed true the row writes dates as day-month-year even while a user locale is installed;
  // the date tests below compare both kinds.
  explicit CRow(uint32_t nKey = 1, bool bFixed = false) : CBaseViewRow(nKey, bFixed) {}
  void Fill(CViewData*) override {}
};

// A row is itself a CZBBuffer holding its cells, so rows and expected buffers go through the same
// copy. Comparing vectors checks length and content together.
std::vector<uint8_t> Bytes(const CZBBuffer& b) { return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength()); }

// The expected bytes, written field by field.
struct CExpect {
  CZBBuffer b{64};
  // The writers return the struct so that a cell reads as one chain in wire order.
  CExpect& U32(uint32_t v) { b.WriteUInt(v); return *this; }
  CExpect& I32(int32_t v) { b.WriteInt(v); return *this; }
  CExpect& I64(int64_t v) { b.WriteInt64(v); return *this; }
  CExpect& F64(double v) { b.WriteDouble(v); return *this; }
  CExpect& U8(uint8_t v) { b.WriteByte(v); return *this; }
  CExpect& Text(const std::string& s) { b.WriteString(s); return *this; }
};

// TZ for the duration of a test.
class CZone {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive a
  // change of the environment. tzset makes the C library take up the new zone.
  explicit CZone(const char* pszZone) {
    if (const char* p = std::getenv("TZ")) m_old = p, m_bHad = true;
    setenv("TZ", pszZone, 1);
    tzset();
  }
  // Puts back the earlier value, or removes TZ if there was none, so that later tests in the
  // process see the zone they would have had without this one.
  ~CZone() {
    if (m_bHad) setenv("TZ", m_old.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
 private:
  std::string m_old;
  // Tells an unset TZ from one set to an empty text, which m_old alone could not do.
  bool m_bHad = false;
};

TEST(BaseViewRowTest, EveryWriterLaysOutItsCellAndMakesItsText) {
  // Times count microseconds, so this is 83.456 s. Surplus decimals are cut, not rounded: with one
  // decimal the expected text is 1:23.4, and a difference of 3500000 without decimals reads 3.
  const int64_t k1m23 = 83456000;  // 1:23.456
  // Most cells are value, attribute byte, text; text cells put the text first. A DWORD of
  // 0xFFFFFFFF and a double of 0.0 both show a dash, yet the value itself still goes out. A
  // difference of 2 shifted left by 48 bits reads as 2 laps, not as a time.
  struct {
    const char* name;
    std::function<void(CBaseViewRow&)> write;
    // The running time cell does not follow its argument order. For (5000000, 77, 1, 2, 255) the
    // bytes after the two 64-bit values are 1, then 0 for a text the row made itself, then 255,
    // then 2. With a caller's text the second of these bytes is 1.
    std::function<void(CExpect&)> expect;
  } cases[] = {
      {"dword none", [](CBaseViewRow& r) { r.AddDWordCell(0xFFFFFFFF); }, [](CExpect& e) { e.U32(0xFFFFFFFF).U8(0).Text("-"); }},
      {"dword", [](CBaseViewRow& r) { r.AddDWordCell(42, 3); }, [](CExpect& e) { e.U32(42).U8(3).Text("42"); }},
      {"dword given text", [](CBaseViewRow& r) { r.AddDWordCell(7, 0, "seven"); }, [](CExpect& e) { e.U32(7).U8(0).Text("seven"); }},
      {"integer", [](CBaseViewRow& r) { r.AddIntegerCell(-5, 1); }, [](CExpect& e) { e.I32(-5).U8(1).Text("-5"); }},
      {"double zero", [](CBaseViewRow& r) { r.AddDoubleCell(0.0); }, [](CExpect& e) { e.F64(0.0).U8(0).Text("-"); }},
      {"double", [](CBaseViewRow& r) { r.AddDoubleCell(1.5, 2); }, [](CExpect& e) { e.F64(1.5).U8(2).Text("1.500"); }},
      {"double too wide for its text", [](CBaseViewRow& r) { r.AddDoubleCell(1e300); },
       [](CExpect& e) { e.F64(1e300).U8(0).Text(""); }},
      {"text first, then attribute", [](CBaseViewRow& r) { r.AddTextCell("abc", 2); }, [](CExpect& e) { e.Text("abc").U8(2); }},
      {"null text", [](CBaseViewRow& r) { r.AddTextCell(nullptr); }, [](CExpect& e) { e.Text("").U8(0); }},
      {"string with a zero byte", [](CBaseViewRow& r) { r.AddStringCell(std::string("a\0b", 3), 4); },
       [](CExpect& e) { e.Text(std::string("a\0b", 3)).U8(4); }},
      {"no time", [](CBaseViewRow& r) { r.AddTimeCell(kNoTime, 1, 0, 0); }, [](CExpect& e) { e.I64(kNoTime).U8(1).Text(""); }},
      {"time, default decimals", [=](CBaseViewRow& r) { r.AddPlainTimeCell(k1m23, 0, 0); },
       [=](CExpect& e) { e.I64(k1m23).U8(0).Text("1:23.456"); }},
      {"time, one decimal", [=](CBaseViewRow& r) { r.AddTimeCell(k1m23, 5, 1, nullptr, 0, 0); },
       [=](CExpect& e) { e.I64(k1m23).U8(5).Text("1:23.4"); }},
      {"time, given text", [=](CBaseViewRow& r) { r.AddTimeCell(k1m23, 0, 1, "DNF", 0, 0); },
       [=](CExpect& e) { e.I64(k1m23).U8(0).Text("DNF"); }},
      {"running time, own text", [](CBaseViewRow& r) { r.AddRunningTimeCell(5000000, 77, 1, 2, 255); },
       [](CExpect& e) { e.I64(5000000).I64(77).U8(1).U8(0).U8(255).U8(2).Text("5.000"); }},
      {"running time, caller's text", [](CBaseViewRow& r) { r.AddRunningTimeCell(5000000, 77, 0, 0, 1, "Finish"); },
       [](CExpect& e) { e.I64(5000000).I64(77).U8(0).U8(1).U8(1).U8(0).Text("Finish"); }},
      {"negative difference", [](CBaseViewRow& r) { r.AddDiffCell(-2000000, 0, 255, nullptr, 0, 0, 0); },
       [](CExpect& e) { e.I64(-2000000).U8(0).Text("-2.000"); }},
      {"plain difference of 0 is blank", [](CBaseViewRow& r) { r.AddPlainDiffCell(0, 0, 0); },
       [](CExpect& e) { e.I64(0).U8(0).Text(""); }},
      {"plain difference, no decimals", [](CBaseViewRow& r) { r.AddPlainDiffCell(3500000, 0, 0); },
       [](CExpect& e) { e.I64(3500000).U8(0).Text("3"); }},
      {"difference in laps", [](CBaseViewRow& r) { r.AddDiffCell(int64_t(2) << 48, 0, 255, nullptr, 0, 0, 0); },
       [](CExpect& e) { e.I64(int64_t(2) << 48).U8(0).Text("2 Laps"); }},
      {"date, given text", [](CBaseViewRow& r) { r.AddDateCell(1700000000, 3, "today"); },
       [](CExpect& e) { e.U32(1700000000).U8(3).Text("today"); }},
  };
  // A fresh row per case keeps earlier cells out of the comparison, and the trace names the case
  // that fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CRow row;
    c.write(row);
    CExpect e;
    c.expect(e);
    EXPECT_EQ(Bytes(row), Bytes(e.b));
  }
}

// Nothing separates two cells and no column number is written, so a reader can find its way only
// by knowing the column types in order.
TEST(BaseViewRowTest, CellsFollowEachOtherInColumnOrder) {
  CRow row;
  row.AddTextCell("Ann", 0);
  row.AddDWordCell(12, 1);
  CExpect e;
  e.Text("Ann").U8(0).U32(12).U8(1).Text("12");
  EXPECT_EQ(Bytes(row), Bytes(e.b));
}

TEST(BaseViewRowTest, TransponderCellShowsTranslationsWhereTheyExist) {
  CTestData data;
  data.Add(data.m_translations, 1234, "T7");
  CBaseCompetitor competitor;
  // The upper bits must be masked off before both the lookup and the output: the translation
  // stored under 1234 is found and 1234 is what goes on the wire.
  ASSERT_TRUE(competitor.SetTransponder(0, 1234 | (2u << 29)));  // driver bits are not shown
  ASSERT_TRUE(competitor.SetTransponder(1, 5678));
  CRow row;
  row.AddTransponderCell(&data, &competitor);
  char sz[32];
  CExpect e;
  // The cell holds a count, the attribute, the numbers as signed 32-bit values and then one text
  // joined with a comma and a blank. A number without translation falls back to FormatTransponder,
  // whose form is deliberately taken from the function itself.
  e.U32(2).U8(0).I32(1234).I32(5678).Text(std::string("T7, ") + FormatTransponder(sz, sizeof sz, 5678));
  EXPECT_EQ(Bytes(row), Bytes(e.b));

  // Without a competitor the cell is still complete, with a count of 0, so the cells after it stay
  // in step.
  CRow none;
  none.AddTransponderCell(&data, nullptr);
  CExpect empty;
  empty.U32(0).U8(0).Text("");
  EXPECT_EQ(Bytes(none), Bytes(empty.b));
}

TEST(BaseViewRowTest, RowSerialisesHeaderAndCellsAndRefillsWithoutGrowing) {
  CRow fresh(77);
  CZBBuffer target(64);
  // The byte already in the target shows that Serialize appends and leaves earlier content alone.
  target.WriteByte(0xEE);
  fresh.Serialize(target);
  CExpect e;
  // The header is key, label and a 16-bit position, followed by the length of the cell bytes. An
  // untouched row has label 0 and position 0xFFFF. CExpect has no 16-bit writer, so the chain ends
  // in the buffer and the next statement starts a new one.
  e.U8(0xEE).U32(77).U32(0).b.WriteUShort(0xFFFF);
  e.U32(0);
  EXPECT_EQ(Bytes(target), Bytes(e.b));
  // The position must end up behind the last byte, or the next row written would land on top of
  // this one.
  EXPECT_EQ(target.GetPosition(), target.GetLength());

  CRow row(5);
  row.m_nLabel = 3;
  row.m_nPosition = 2;
  row.AddTextCell("x");
  // Taken after the first fill, when the storage has its size. Clear has to keep that memory, so
  // refilling with the same cell must not move it.
  const uint8_t* pStorage = row.GetData();
  for (int i = 0; i < 3; ++i) {
    row.Clear();
    row.AddTextCell("x");
  }
  EXPECT_EQ(row.GetData(), pStorage);
  CZBBuffer out(64);
  row.Serialize(out);
  CExpect f;
  f.U32(5).U32(3).b.WriteUShort(2);
  // The 6 counts bytes, not cells: five for the text and one for the attribute.
  f.U32(6).Text("x").U8(0);
  EXPECT_EQ(Bytes(out), Bytes(f.b));
  // The size covers the header too: 4 + 4 + 2 + 4 bytes and the 6 cell bytes make 20.
  EXPECT_EQ(row.GetSerializedSize(), out.GetLength());
}

TEST(BaseViewRowTest, TextFunctions) {
  // An exact 0 is a real score and prints as 0, while other values up to and including 0.0001 in
  // magnitude print as two dashes. Larger values lose their trailing zeros.
  struct {
    double value;
    const char* text;
  } points[] = {{0.0, "0"}, {0.00005, "--"}, {-0.00005, "--"}, {2.5, "2.5"}, {-2.5, "-2.5"}, {0.0001, "--"}, {100, "100"}};
  for (const auto& p : points) EXPECT_EQ(CBaseViewRow::FormatPoints(p.value), p.text) << p.value;
  EXPECT_EQ(CBaseViewRow::DoubleText(2.0), "2.000");
  EXPECT_EQ(CBaseViewRow::FlagStartText(0), "Timing started");
  EXPECT_EQ(CBaseViewRow::FlagStartText(4), "Red flag");
  EXPECT_EQ(CBaseViewRow::FlagStartText(5), "Unknown");
  EXPECT_EQ(CBaseViewRow::FlagEndText(3), "Timing stopped");
  // The end texts stop one number earlier than the start texts: 4 is still a red flag at the start
  // but unknown here.
  EXPECT_EQ(CBaseViewRow::FlagEndText(4), "Unknown");
}

TEST(BaseViewRowTest, FixedDateFormsAreDayMonthYearInLocalTime) {
  // POSIX counts the offset west of Greenwich, so CET-1 is one hour ahead of UTC. 1700000000 is
  // 22:13:20 UTC and therefore 23:13:20 here, and no zone database is needed.
  CZone zone("CET-1");
  CRow row(1, true);
  EXPECT_EQ(row.FormatDate(1700000000, false), "14-11-2023");
  EXPECT_EQ(row.FormatDate(1700000000, true), "14-11-2023 23:13:20");
  row.AddDateTimeCell(1700000000, 1);
  CExpect e;
  e.U32(1700000000).U8(1).Text("14-11-2023 23:13:20");
  EXPECT_EQ(Bytes(row), Bytes(e.b));
}

// Builds a locale from the system's sources into the folder; false when the tools are missing.
bool MakeLocale(const std::filesystem::path& folder, const char* pszSource, const char* pszName) {
  // The slash in the output path makes localedef write a folder there. The path is quoted for the
  // shell, and the output is dropped so that a missing tool does not clutter the test log.
  const std::string strCommand = std::string("localedef -i ") + pszSource + " -f UTF-8 '" + (folder / pszName).string() +
                                 "' >/dev/null 2>&1";
  // The shell's exit code is also nonzero when localedef cannot be found, so that case ends in a
  // skipped test and not a failed one.
  return std::system(strCommand.c_str()) == 0 && std::filesystem::exists(folder / pszName);
}

TEST(BaseViewRowTest, DatesInTheUserLocaleLeaveNumbersAlone) {
  kerneltest::CTempFolder folder;
  if (!MakeLocale(folder.Path(), "en_US", "en_US.UTF-8") || !MakeLocale(folder.Path(), "de_DE", "de_DE.UTF-8"))
    GTEST_SKIP() << "localedef or the locale sources are not installed";
  // Has to be set before the first CViewLocale is built, since glibc looks at it when it loads a
  // locale.
  setenv("LOCPATH", folder.Path().c_str(), 1);
  CZone zone("UTC");
  struct {
    const char* name;
    bool b12Hour;
    const char* date;
    const char* dateTime;
  } cases[] = {
      {"en_US.UTF-8", true, "11/14/2023", "Tue 14 Nov 2023 10:13:20 PM UTC"},
      {"de_DE.UTF-8", false, "14.11.2023", "Di 14 Nov 2023 22:13:20 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CViewLocale locale(c.name);
    ASSERT_TRUE(locale.IsLoaded());
    EXPECT_EQ(locale.Is12Hour(), c.b12Hour);
    // The installed locale is a local of this loop pass. It must be taken out again before the
    // pass ends, or rows would be formatting through a destroyed object.
    CViewLocale::SetInstance(&locale);
    CRow row;
    EXPECT_EQ(row.FormatDate(1700000000, false), c.date);
    EXPECT_EQ(row.FormatDate(1700000000, true), c.dateTime);
    row.AddDateCell(1700000000);
    row.AddDoubleCell(1.5);
    CExpect e;
    // The German case has a date with its own order and separators, but the double in the same row
    // keeps its decimal point.
    e.U32(1700000000).U8(0).Text(c.date).F64(1.5).U8(0).Text("1.500");
    EXPECT_EQ(Bytes(row), Bytes(e.b));
    // The process locale stays C: numbers keep their point on every thread.
    char sz[16];
    std::snprintf(sz, sizeof sz, "%.1f", 2.5);
    EXPECT_STREQ(sz, "2.5");
    // A fixed row ignores the locale that is installed at this moment.
    CRow fixed(1, true);
    EXPECT_EQ(fixed.FormatDate(1700000000, false), "14-11-2023");
    CViewLocale::SetInstance(nullptr);
  }
  unsetenv("LOCPATH");
  CViewLocale missing("xx_NOWHERE.UTF-8");
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_FALSE(missing.Is12Hour());
  struct tm broken;
  ASSERT_TRUE(SecondsToUtc(1700000000, broken));
  // A locale that fails to load can still format, and then gives the C form of the date with a
  // two-digit year.
  EXPECT_EQ(missing.Format("%x", broken), "11/14/23");
}

}  // namespace
