/*
 * Checks the conversions between microsecond counts and text with tables of inputs and the exact
 * strings or numbers they must give. Times are signed 64-bit microseconds, so 63500000 is 1:03.5,
 * and a gap may also carry a lap count in its bits from 48 up. The formatters write into a buffer
 * passed with its size, and text that does not fit must come out empty. The clock tests change
 * state that outlives a statement (the STestClock values, the wall clock, the time zone), so they
 * install it before the calls and take it away afterwards.
 */
#include "foundation/TimeText.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TextsTestSupport.h"
#include "platform/Clock.h"

namespace {

// One FormatTime call: the fields up to nPrecision stand in the order of its arguments after the
// buffer, and pszExpected is the exact text.
struct STimeCase {
  int64_t nTime;
  bool bCompact;
  int nDecimals;
  bool bWholeSeconds;
  uint8_t nStyle;
  uint8_t nPrecision;
  const char* pszExpected;
};

TEST(FormatTimeTest, StylesCompactFormsAndDecimals) {
  const int64_t kHms = 3723456789;  // 1:02:03.456789
  // With precision 0 the asked decimals count; precision 1 forces three digits, 2 two, 3 one and 4
  // none. Only positive times lose their days: 60 days and an hour give 1:00:00, while -60 days
  // stay 1440 hours. The INT64_MIN row needs care in any change, because its magnitude does not
  // fit int64_t and a plain negation would overflow.
  const STimeCase kCases[] = {
      {kHms, false, 3, false, 0, 0, "1:02:03.456"},
      {kHms, true, 3, false, 0, 0, "1:02:03.456"},  // hours present: compact changes nothing
      {63500000, true, 1, false, 0, 0, "1:03.5"},
      {63500000, false, 1, false, 0, 0, "0:01:03.5"},
      {3250000, true, 2, false, 0, 0, "3.25"},
      {-3250000, true, 2, false, 0, 0, "-3.25"},
      {-63500000, true, 1, false, 0, 0, "-1:03.5"},
      {1234567, true, 4, false, 0, 0, "1.2345"},
      {1999999, true, 1, false, 0, 0, "1.9"},  // cut, not rounded
      {3250000, true, 0, false, 0, 0, "3"},
      {3250000, true, 7, false, 0, 0, "3"},  // an unknown number of decimals adds none
      {kHms, false, 2, false, 1, 0, "1h02'03\"45"},
      {63500000, true, 1, false, 1, 0, "01'03\"5"},
      {3250000, true, 2, false, 1, 0, "03\"25"},
      {kHms, false, 3, false, 2, 0, "1h02:03.456"},
      {63500000, true, 1, false, 2, 0, "1:03.5"},
      {3250000, true, 2, false, 2, 0, "3.25"},
      // A precision decides the decimals whatever is asked.
      {kHms, false, 4, false, 0, 2, "1:02:03.45"},
      {kHms, false, 0, false, 0, 1, "1:02:03.456"},
      {kHms, false, 3, false, 0, 3, "1:02:03.4"},
      {kHms, false, 3, false, 0, 4, "1:02:03"},
      // 51 days and more are moments: their time of day; 50 days are still a duration.
      {60 * kOneDay + kOneHour, false, 0, false, 0, 0, "1:00:00"},
      {50 * kOneDay + kOneHour, false, 0, false, 0, 0, "1201:00:00"},
      {-60 * kOneDay, false, 0, false, 0, 0, "-1440:00:00"},
      // Whole seconds keep the sign of a negative time.
      {-3723000000, false, 0, true, 0, 0, "-3723"},
      {-3723000000, false, 3, true, 0, 0, "-3723.000"},
      {3723456789, false, 2, true, 0, 0, "3723.45"},
      {kNoTime, false, 3, false, 0, 0, ""},
      {INT64_MIN, false, 3, false, 0, 0, "-2562047788:00:54.775"},
  };
  for (const STimeCase& c : kCases) {
    char sz[64];
    FormatTime(sz, sizeof sz, c.nTime, c.bCompact, c.nDecimals, c.bWholeSeconds, c.nStyle, c.nPrecision);
    // The uint8_t fields are cast because a stream would print them as characters instead of
    // numbers.
    EXPECT_STREQ(c.pszExpected, sz) << "time " << c.nTime << " compact " << c.bCompact << " decimals "
                                     << c.nDecimals << " style " << int(c.nStyle) << " precision "
                                     << int(c.nPrecision);
  }
}

// A decimals argument of -1 or 255 means the default, which is three digits with no clock
// installed. An explicit count, such as 2, wins over the installed default of 1.
TEST(FormatTimeTest, DefaultDecimalsComeFromTheEnvironment) {
  char sz[32];
  EXPECT_STREQ("1:02:03.456", FormatTime(sz, sizeof sz, 3723456789, false, -1, false, 0, 0));
  EXPECT_STREQ("1:02:03.456", FormatTime(sz, sizeof sz, 3723456789, false, 255, false, 0, 0));
  STestClock::Decimals() = 1;
  STestClock::Install();
  EXPECT_STREQ("1:02:03.4", FormatTime(sz, sizeof sz, 3723456789, false, -1, false, 0, 0));
  EXPECT_STREQ("1:02:03.45", FormatTime(sz, sizeof sz, 3723456789, false, 2, false, 0, 0));
  STestClock::Remove();
  // The value is kept outside the test, so it goes back to 3 for a later test that installs the
  // clock.
  STestClock::Decimals() = 3;
}

TEST(FormatTimeTest, TextThatDoesNotFitComesOutEmpty) {
  // Exactly the room for "1:02:03.45", ten characters and the terminator. One more decimal no
  // longer fits and must not leave a shortened time that looks valid.
  char sz[11];
  // Filled with a visible character so that the empty result has to be written by the call and
  // cannot be there by chance.
  std::memset(sz, 'x', sizeof sz);
  EXPECT_STREQ("", FormatTime(sz, sizeof sz, 3723456789, false, 3, false, 0, 0));  // needs 12
  EXPECT_STREQ("1:02:03.45", FormatTime(sz, sizeof sz, 3723456789, false, 2, false, 0, 0));
  char szTiny[4];
  EXPECT_STREQ("", FormatTime(szTiny, sizeof szTiny, 63500000, true, 0, false, 0, 0));  // "1:03" needs 5
}

// One FormatDiff call. In styles 1 and 2, nBlankMode 0 blanks only empty values, 1 shows zero as a
// time, and 2 blanks even a real gap; in style 0 the rows show empty values blank in modes 0 and 1
// and a real gap shown in mode 2.
struct SDiffCase {
  int64_t nGap;
  bool bPlus;
  uint8_t nStyle;
  int nBlankMode;
  const char* pszExpected;
};

TEST(FormatDiffTest, LapsTimesSignsAndBlanks) {
  // The low 48 bits are set and the lap bits are clear, so the value would pass for a time of
  // about 78,187 hours if it were not recognised as empty.
  const int64_t kNoTime48 = 0x0000FFFFFFFFFFFFLL;
  const SDiffCase kCases[] = {
      {int64_t(2) << 48, true, 0, 0, "+2 Laps"},
      {int64_t(1) << 48, true, 0, 0, "+1 Lap"},
      {int64_t(1) << 48, false, 0, 0, "1 Lap"},
      {(int64_t(3) << 48) | 12345, false, 0, 0, "3 Laps"},  // laps win over the time bits
      {1500000, true, 0, 0, "+1.500"},
      {1500000, false, 0, 0, "1.500"},
      {-1500000, true, 0, 0, "-1.500"},  // a negative time never shows the plus
      {63500000, false, 0, 0, "1:03.500"},
      // Empty values: 0, no time and the 48-bit no time.
      {0, true, 0, 0, ""},
      {kNoTime, false, 0, 1, ""},
      {kNoTime48, false, 0, 1, ""},
      {0, false, 0, 1, ""},  // other styles blank empty values whatever the mode
      {1500000, false, 0, 2, "1.500"},
      {0, false, 1, 0, "' '"},
      {0, false, 1, 1, "00\"000"},
      {1500000, false, 1, 2, "' '"},
      {kNoTime, false, 1, 1, ""},  // never "32767 Laps"
      {0, false, 2, 0, ""},
      {0, false, 2, 1, "+0.000"},  // style 2 always signs
      {1500000, false, 2, 0, "+1.500"},
      {1500000, false, 2, 2, ""},
  };
  for (const SDiffCase& c : kCases) {
    char sz[64];
    FormatDiff(sz, sizeof sz, c.nGap, c.bPlus, true, 3, c.nStyle, 0, c.nBlankMode);
    EXPECT_STREQ(c.pszExpected, sz) << "gap " << c.nGap << " style " << int(c.nStyle) << " blank "
                                     << c.nBlankMode;
  }
}

TEST(FormatDiffTest, LapBitsAndTextThatDoesNotFit) {
  char sz[64];
  // Beyond 48 bits (a little over 78,000 hours) the value counts laps.
  EXPECT_STREQ("+1000:00:00.000", FormatDiff(sz, sizeof sz, 1000 * kOneHour, true, false, 3, 0, 0, 0));
  // 79,000 hours are about 2.844e14 microseconds, just above 2^48 (about 2.815e14), so bit 48 is
  // set and the gap reads as one lap.
  EXPECT_STREQ("+1 Lap", FormatDiff(sz, sizeof sz, 79000 * kOneHour, true, false, 3, 0, 0, 0));
  // "+1.500" has six characters and needs a seventh byte for the terminator.
  char szSmall[6];
  EXPECT_STREQ("", FormatDiff(szSmall, sizeof szSmall, 1500000, true, true, 3, 0, 0, 0));
}

TEST(FormatPositionTest, Styles) {
  char sz[16];
  EXPECT_STREQ("7.", FormatPosition(sz, sizeof sz, 2, 7));
  EXPECT_STREQ("7", FormatPosition(sz, sizeof sz, 0, 7));
  EXPECT_STREQ("65535", FormatPosition(sz, sizeof sz, 1, 65535));
}

// The suffix depends on the last two digits before the last one: 21 and 101 take "st", but 11, 111
// and 1011 take "th". Position 1 is joined to its time by "in", the later ones by "a".
TEST(FormatPositionDownTimeTest, EnglishOrdinals) {
  const struct {
    uint16_t nPosition;
    const char* pszExpected;
  } kCases[] = {
      {1, "1st in 1.500"},   {2, "2nd a 1.500"},   {3, "3rd a 1.500"},   {4, "4th a 1.500"},
      {11, "11th a 1.500"},  {12, "12th a 1.500"}, {13, "13th a 1.500"}, {19, "19th a 1.500"},
      {21, "21st a 1.500"},  {22, "22nd a 1.500"}, {23, "23rd a 1.500"}, {101, "101st a 1.500"},
      {111, "111th a 1.500"}, {112, "112th a 1.500"}, {113, "113th a 1.500"}, {1011, "1011th a 1.500"},
  };
  for (const auto& c : kCases) {
    char sz[100];
    EXPECT_STREQ(c.pszExpected, FormatPositionDownTime(sz, sizeof sz, 0, 0, c.nPosition, 1500000))
        << c.nPosition;
  }
  char sz[100];
  // Without a time the whole text is empty; the ordinal is not written alone.
  EXPECT_STREQ("", FormatPositionDownTime(sz, sizeof sz, 0, 0, 1, kNoTime));
  EXPECT_STREQ("2nd a 1 Lap", FormatPositionDownTime(sz, sizeof sz, 0, 0, 2, int64_t(1) << 48));
  // Precision 3 leaves one decimal and cuts it: 1.56 s gives 1.5, where rounding would give 1.6.
  EXPECT_STREQ("5th a 1.5", FormatPositionDownTime(sz, sizeof sz, 0, 3, 5, 1560000));
}

// Negative times are cut by magnitude: -12345678 becomes -12300000, where rounding down would give
// -12400000. Precisions 0, 1 and 7 change nothing, and kNoTime passes through unchanged, since
// cutting it would turn it into an ordinary time.
TEST(TruncateTimeTest, CutsTowardZero) {
  const struct {
    uint8_t nPrecision;
    int64_t nTime;
    int64_t nExpected;
  } kCases[] = {
      {3, 12345678, 12300000},   {3, -12345678, -12300000}, {2, 12345678, 12340000},
      {4, 12345678, 12000000},   {5, 123456789, 120000000}, {6, 7300000000, 7200000000},
      {6, -7300000000, -7200000000}, {1, 12345678, 12345678}, {0, 12345678, 12345678},
      {7, 12345678, 12345678},   {4, kNoTime, kNoTime},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.nExpected, TruncateTime(c.nPrecision, c.nTime)) << int(c.nPrecision);
}

TEST(ParseTimeTest, FormsFractionsAndSigns) {
  // The fraction is scaled by its number of digits, so ".5" is 500000 and ".05" is 50000
  // microseconds. Hours stop at 2147483647, which is about 7.7e18 microseconds and still fits
  // int64_t. Text that cannot be read gives 0, the same as a real zero.
  const struct {
    const char* pszText;
    int64_t nExpected;
  } kCases[] = {
      {"1:02.500", 62500000},
      {"1:02.5", 62500000},
      {"1:02.05", 62050000},
      {"12:34:56.000", 45296000000},
      {"1:02:03.1234", 3723123400},
      {"1:02:03", 1000000},  // no fraction: only the seconds form reads, and only "1"
      {"1:02:03.000", 3723000000},
      {"45.25", 45250000},
      {"5", 5000000},
      {"123.4", 12000000},  // seconds are at most two digits
      {"-1:02.500", -62500000},
      {"", 0},
      {"abc", 0},
      {"99999999999:00:00.0", int64_t(2147483647) * kOneHour},  // hours saturate, never overflow
  };
  for (const auto& c : kCases) EXPECT_EQ(c.nExpected, ParseTime(c.pszText)) << c.pszText;
  EXPECT_EQ(0, ParseTime(nullptr));
}

TEST(ParseTimeTest, ReadsWhatFormatTimeWrites) {
  // The values are whole milliseconds because three decimals are written; 3723456789 would come
  // back as 3723456000.
  for (const int64_t nTime : {int64_t(0), int64_t(1500000), int64_t(62500000), int64_t(3723456000),
                              int64_t(-3723456000), int64_t(45296000000)}) {
    char sz[32];
    FormatTime(sz, sizeof sz, nTime, false, 3, false, 0, 0);
    EXPECT_EQ(nTime, ParseTime(sz)) << sz;
    // The compact form drops leading parts, so 1500000 is read back through the seconds form and
    // 62500000 through minutes and seconds.
    FormatTime(sz, sizeof sz, nTime, true, 3, false, 0, 0);
    EXPECT_EQ(nTime, ParseTime(sz)) << sz;
  }
}

TEST(ParseSecondsTest, FractionScaledToMicroseconds) {
  // Digits after the sixth decimal are dropped, not rounded. A huge number stops one second below
  // the largest whole second int64_t can hold, which leaves room for a fraction to be added
  // without overflow.
  const struct {
    const char* pszText;
    int64_t nExpected;
  } kCases[] = {
      {"1.5", 1500000},       {"1.000123", 1000123}, {"12", 12000000},   {"0.1234567", 123456},
      {"-2.5", -2500000},     {"", 0},               {"7.", 7000000},    {"  3.25", 3250000},
      {"99999999999999999999", (INT64_MAX / kOneSecond - 1) * kOneSecond},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.nExpected, ParseSeconds(c.pszText)) << c.pszText;
}

TEST(DateTest, FormatAndParse) {
  char sz[16];
  EXPECT_STREQ("1970-01-01", FormatDate(sz, sizeof sz, 0));
  // One microsecond before 1970 belongs to the previous day, so the division into days must round
  // down; rounding toward zero would give 1970-01-01.
  EXPECT_STREQ("1969-12-31", FormatDate(sz, sizeof sz, -1));
  EXPECT_STREQ("2024-05-17", FormatDate(sz, sizeof sz, 1715904000 * kOneSecond + kOneDay - 1));
  EXPECT_STREQ("", FormatDate(sz, sizeof sz, kNoTime));
  EXPECT_EQ(1715904000 * kOneSecond, ParseDate("2024-05-17"));
  // A failed parse returns 0, which is also the value of 1970-01-01, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(0, ParseDate("2024-05"));
  EXPECT_EQ(0, ParseDate("May 17"));
  EXPECT_EQ(0, ParseDate(nullptr));
}

// The date of a text must survive a round trip in every time zone, on daylight-saving change
// days too: the parser and the formatter read dates on the same scale.
TEST(DateTest, RoundTripInEveryTimeZone) {
  // The first six are the 2024 clock change days of Europe, New York and Auckland, two for each.
  // The others add a leap day, a date before 1970 and an ordinary day.
  const char* const kDates[] = {"2024-03-31", "2024-10-27", "2024-03-10", "2024-11-03", "2024-09-29",
                                "2024-04-07", "2000-02-29", "1969-07-20", "2024-05-17"};
  int64_t nInUtc[sizeof kDates / sizeof kDates[0]];
  {
    // The UTC results are taken first, in a block of their own, so that this zone object is gone
    // before the loop below creates others.
    CScopedTimeZone zone("UTC0");
    for (size_t i = 0; i < sizeof kDates / sizeof kDates[0]; ++i) nInUtc[i] = ParseDate(kDates[i]);
  }
  for (const char* pszZone : {"UTC0", kZoneEurope, kZoneNewYork, kZoneAuckland}) {
    CScopedTimeZone zone(pszZone);
    for (size_t i = 0; i < sizeof kDates / sizeof kDates[0]; ++i) {
      const int64_t nDate = ParseDate(kDates[i]);
      char sz[16];
      EXPECT_STREQ(kDates[i], FormatDate(sz, sizeof sz, nDate)) << pszZone;
      // The round trip alone would pass if parser and formatter shared the same zone offset.
      // Equality with the UTC result and a whole number of days rule that out.
      EXPECT_EQ(nInUtc[i], nDate) << pszZone << " " << kDates[i];
      EXPECT_EQ(0, nDate % kOneDay) << pszZone << " " << kDates[i];
    }
  }
}

TEST(DateTest, BrokenDownLocalTimeAndBack) {
  // One second before 1970 is the value a failed conversion also gives; it is a real moment.
  for (const char* pszZone : {"UTC0", kZoneEurope, kZoneNewYork, kZoneAuckland}) {
    CScopedTimeZone zone(pszZone);
    // The last value is 01:30 UTC on 2024-03-31, half an hour after the European clocks went
    // forward, so the daylight-saving flag has to survive the way back.
    for (int64_t nSeconds : {int64_t{-1}, int64_t{0}, int64_t{-86400}, int64_t{1711848600}}) {
      struct tm broken {};
      ASSERT_TRUE(SecondsToLocal(nSeconds, broken)) << pszZone << " " << nSeconds;
      // A starting value that is none of the expected ones, so a call that reports success without
      // writing the result fails the comparison.
      int64_t nBack = 12345;
      EXPECT_TRUE(LocalToSeconds(broken, nBack)) << pszZone << " " << nSeconds;
      EXPECT_EQ(nSeconds, nBack) << pszZone;
    }
  }
  CScopedTimeZone zone("UTC0");
  struct tm lastSecond {};
  // tm_year counts from 1900 and tm_mon from 0, so 69 and 11 mean December 1969.
  lastSecond.tm_year = 69;
  lastSecond.tm_mon = 11;
  lastSecond.tm_mday = 31;
  lastSecond.tm_hour = 23;
  lastSecond.tm_min = 59;
  lastSecond.tm_sec = 59;
  int64_t nSeconds = 0;
  EXPECT_TRUE(LocalToSeconds(lastSecond, nSeconds));
  EXPECT_EQ(-1, nSeconds);
  // A year that time_t cannot hold is still refused.
  struct tm far {};
  far.tm_year = 2147483647;
  far.tm_mon = 12;  // one month past the last year an int holds
  far.tm_mday = 31;
  far.tm_hour = 23;
  far.tm_min = 59;
  far.tm_sec = 59;
  nSeconds = 7;
  EXPECT_FALSE(LocalToSeconds(far, nSeconds));
  // On failure the output keeps its old value.
  EXPECT_EQ(7, nSeconds);
}

TEST(FormatTimeStampTest, LocalTimeAcrossDaylightSavingChanges) {
  // The pairs lie one hour apart around a change. In Europe 01:30 is followed by 03:30, because
  // the hour from 02:00 is skipped; in New York 01:30 comes twice, and only the zone name tells
  // the two moments apart.
  const struct {
    const char* pszZone;
    int64_t nSeconds;
    bool bUtc;
    const char* pszExpected;
  } kCases[] = {
      {kZoneEurope, 1711845000, false, "2024-03-31 01:30 CET"},
      {kZoneEurope, 1711848600, false, "2024-03-31 03:30 CEST"},
      {kZoneEurope, 1711848600, true, "2024-03-31 01:30 GMT"},
      {kZoneNewYork, 1730611800, false, "2024-11-03 01:30 EDT"},
      {kZoneNewYork, 1730615400, false, "2024-11-03 01:30 EST"},
      {kZoneNewYork, 1730615400, true, "2024-11-03 06:30 GMT"},
  };
  for (const auto& c : kCases) {
    CScopedTimeZone zone(c.pszZone);
    char sz[64];
    EXPECT_STREQ(c.pszExpected, FormatTimeStamp(sz, sizeof sz, "%Y-%m-%d %H:%M %Z", c.nSeconds, c.bUtc))
        << c.pszZone << " " << c.nSeconds;
  }
  char szSmall[4];
  EXPECT_STREQ("", FormatTimeStamp(szSmall, sizeof szSmall, "%Y-%m", 0, true));
}

TEST(ProgramClockTest, InjectedClockAndShift) {
  STestClock::ServerTime() = 1715904000 * kOneSecond + 123456;
  // The shift feeds only the bias, as -7200 seconds; GetNow still returns the server time
  // unchanged.
  STestClock::Shift() = -2 * kOneHour;
  STestClock::Install();
  EXPECT_EQ(1715904000 * kOneSecond + 123456, GetNow());
  EXPECT_EQ(1715904000, GetNowSeconds());
  EXPECT_EQ(-7200, GetTimeZoneBiasSeconds());
  char sz[32];
  // The program clock already holds local time, so callers format it as UTC.
  EXPECT_STREQ("2024-05-17 00:00:00", FormatNow(sz, sizeof sz, "%Y-%m-%d %H:%M:%S", true));
  STestClock::Remove();
}

TEST(ProgramClockTest, DefaultsFollowTheWallClockAndTheZone) {
  // Static, so that the lambda below can read it without a capture.
  static const int64_t kWall = 1719792000 * kOneSecond;  // 2024-07-01 00:00 UTC, summer time
  platform::SetWallClockForTest([] { return kWall; });
  {
    CScopedTimeZone zone(kZoneEurope);
    EXPECT_EQ(-7200, GetTimeZoneBiasSeconds());
    // Local time is UTC minus the bias, so a zone east of Greenwich has a negative bias: 0 -
    // (-7200) moves midnight to 02:00. In New York the bias of 14400 moves it back to 20:00 on the
    // day before.
    EXPECT_EQ(kWall + 2 * kOneHour, GetNow());
  }
  {
    CScopedTimeZone zone(kZoneNewYork);
    EXPECT_EQ(4 * 3600, GetTimeZoneBiasSeconds());
    char sz[32];
    EXPECT_STREQ("2024-06-30 20:00", FormatNow(sz, sizeof sz, "%Y-%m-%d %H:%M", true));
  }
  // The zones end with their blocks, but this replacement has no scope of its own, so the test has
  // to undo it.
  platform::SetWallClockForTest(nullptr);
}

}  // namespace
