/*
 * Checks how numbers become text and text becomes numbers, and the bounded printf helpers that
 * write into fixed buffers. Most tests run a table of edge cases through one function. The locale
 * test covers number, time and translated texts together, because none of them may take over a
 * decimal comma from the process locale.
 */
#include "foundation/NumberFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "TextsTestSupport.h"
#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"

namespace {

// A nonzero value of at most 0.0001 in size gives "--" from FormatNumber but "0" from
// FormatShortDouble; 0.00012 is just above and prints. Other values keep six significant digits,
// so 1234567 becomes 1.23457e+06.
TEST(FormatNumberTest, Table) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double dValue;
    const char* pszNumber;
    const char* pszShort;
  } kCases[] = {
      {0.00005, "--", "0"},     {-0.00005, "--", "0"},         {0.0001, "--", "0"},
      {0.0, "0", "0"},          {-0.0, "0", "0"},              {1.5, "1.5", "1.5"},
      {-2.25, "-2.25", "-2.25"}, {1234567.0, "1.23457e+06", "1.23457e+06"},
      {0.00012, "0.00012", "0.00012"}, {kNaN, "--", "--"},
      {-1.7976931348623157e308, "-1.79769e+308", "-1.79769e+308"},
  };
  for (const auto& c : kCases) {
    char sz[32];
    EXPECT_STREQ(c.pszNumber, FormatNumber(sz, sizeof sz, c.dValue)) << c.dValue;
    // The call passes no size, so the array must hold the longest result: "-1.79769e+308" takes 13
    // characters and the terminator.
    char szShort[16];
    EXPECT_STREQ(c.pszShort, FormatShortDouble(szShort, c.dValue)) << c.dValue;
  }
}

// Reading stops at the first character that does not fit: "1e" has no exponent digits and gives 1,
// "12,5" stops at the comma and gives 12, and "e5" has no digits in front and gives 0.
TEST(ParseNumberTest, Table) {
  const struct {
    const char* pszText;
    double dExpected;
  } kCases[] = {
      {"  -12.5e2xyz", -1250.0}, {"+.5", 0.5},    {"1e", 1.0},       {"e5", 0.0},
      {".", 0.0},                {"1.25E-2", 0.0125}, {"1e-400", 0.0}, {"abc", 0.0},
      {"12,5", 12.0},            {"7.", 7.0},     {"-0.1", -0.1},     {"", 0.0},
  };
  for (const auto& c : kCases) EXPECT_DOUBLE_EQ(c.dExpected, ParseNumber(c.pszText)) << c.pszText;
  EXPECT_TRUE(std::isinf(ParseNumber("1e400")));
  EXPECT_EQ(0.0, ParseNumber(nullptr));
}

// A number too small for a double reads as (nearly) zero, never as infinity, in both readers;
// one too large reads as infinity with its sign.
TEST(ParseNumberTest, OutOfRangeByMagnitude) {
  // The digits and the exponent have to be judged together. The first text is 1e-401, and with e+5
  // it is 1e-396, still far below the range of a double despite the positive exponent. The last
  // one overflows with no exponent at all.
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::string tinyWithExponent = tiny + "e+5";
  const std::string huge = "1" + std::string(400, '0');
  const struct {
    const char* pszText;
    double dExpected;
  } kCases[] = {
      {"1e-400", 0.0}, {"-1e-400", -0.0}, {tiny.c_str(), 0.0}, {tinyWithExponent.c_str(), 0.0},
      {"1e400", HUGE_VAL}, {"-1e400", -HUGE_VAL}, {huge.c_str(), HUGE_VAL},
  };
  for (const auto& c : kCases) {
    // 0.0 and -0.0 compare equal, so the sign of a zero is not checked here, while the sign of an
    // infinity is.
    EXPECT_EQ(c.dExpected, ParseNumber(c.pszText)) << c.pszText;
    EXPECT_EQ(c.dExpected, ParseDouble(c.pszText)) << c.pszText;
  }
}

TEST(ParseDoubleTest, LeadingNumberLikeAtof) {
  EXPECT_DOUBLE_EQ(3.25, ParseDouble("3.25abc"));
  EXPECT_DOUBLE_EQ(-1000.0, ParseDouble(" -1e3"));
  EXPECT_DOUBLE_EQ(0.5, ParseDouble("+0.5"));
  EXPECT_EQ(0.0, ParseDouble("x"));
  EXPECT_EQ(0.0, ParseDouble("--1"));
  EXPECT_EQ(0.0, ParseDouble(nullptr));
}

TEST(IsNumericTextTest, Table) {
  // A null pointer counts as numeric although an empty text does not.
  EXPECT_TRUE(IsNumericText(nullptr, 0, true, true));
  EXPECT_FALSE(IsNumericText("", 0, false, true));
  EXPECT_TRUE(IsNumericText("12.5,3", 6, false, true));
  EXPECT_FALSE(IsNumericText("12a", 3, false, true));
  EXPECT_TRUE(IsNumericText("12a", 3, false, false));
  EXPECT_TRUE(IsNumericText("12a", 2, false, true));  // only the given length counts
}

// Another thread (or a view) may switch the process locale to one with a decimal comma;
// the number and time texts must not follow it.
TEST(LocaleIndependenceTest, DecimalCommaLocaleChangesNothing) {
  // The object must live to the end of the test, as the checks below mean something only while its
  // locale is in force.
  CScopedCommaLocale locale;
  if (!locale.Available()) GTEST_SKIP() << "no locale with a decimal comma can be built here";
  char sz[64];
  EXPECT_STREQ("1.5", FormatNumber(sz, sizeof sz, 1.5));
  EXPECT_DOUBLE_EQ(1.5, ParseNumber("1.5"));
  EXPECT_DOUBLE_EQ(2.5, ParseDouble("2.5"));
  EXPECT_STREQ("1:03.5", FormatTime(sz, sizeof sz, 63500000, true, 1, false, 0, 0));
  EXPECT_TRUE(FormatBounded(sz, sizeof sz, "%.2f %g", 1.25, 0.5));
  EXPECT_STREQ("1.25 0.5", sz);
  CLanguages languages;
  const SLanguagePair kPairs[] = {{"lgTest_Percent", "%0.1f%%"}};
  languages.Load(kPairs, 1, std::string());
  EXPECT_EQ("12.5%", languages.Translate("lgTest_Percent", 12.5));
}

TEST(BoundedFormatTest, OverflowPolicies) {
  char sz[8];
  EXPECT_TRUE(FormatBounded(sz, sizeof sz, "%s", "1234567"));
  EXPECT_STREQ("1234567", sz);
  // Eight characters need nine bytes. This policy empties the buffer instead of leaving a cut
  // number or name that looks complete.
  EXPECT_FALSE(FormatBounded(sz, sizeof sz, "%s", "12345678"));
  EXPECT_STREQ("", sz);
  EXPECT_TRUE(FormatBounded(sz, sizeof sz, "ab"));
  EXPECT_TRUE(AppendBounded(sz, sizeof sz, "%d", 123));
  EXPECT_STREQ("ab123", sz);
  // A failed append clears the earlier "ab123" too, so callers cannot count on the old text
  // afterwards.
  EXPECT_FALSE(AppendBounded(sz, sizeof sz, "%d", 123));  // "ab123123" needs 9
  EXPECT_STREQ("", sz);

  // FormatBoundedV takes a va_list, so this wrapper turns ordinary arguments into one to reach the
  // kCut policy.
  auto cut = [](char* p, size_t n, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const bool b = FormatBoundedV(p, n, EOverflow::kCut, 0, fmt, args);
    va_end(args);
    return b;
  };
  // Cutting keeps the first seven characters but still returns false, so the result tells whether
  // the text is complete.
  EXPECT_FALSE(cut(sz, sizeof sz, "%s", "123456789"));
  EXPECT_STREQ("1234567", sz);
  EXPECT_FALSE(FormatBounded(sz, 0, "x"));  // nothing written, nothing overrun
}

}  // namespace
