/*
 * Runs the text helpers, the debug output, the profiling figures and the lock through small cases
 * with fixed expected results, several of them tables walked by a loop. The debug and profile
 * tests read standard error through googletest's capture. They also change process-wide state, the
 * output switch and the test clock, and set it back before they end. The lock test alone starts
 * threads.
 */
#include "foundation/GeneralText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/DebugPrint.h"
#include "foundation/Profile.h"
#include "foundation/ScopedLock.h"
#include "platform/Clock.h"

namespace {

TEST(SplitTokenTest, WalksATextToTheEnd) {
  std::string rest = "a;b";
  bool bEnd = true;
  EXPECT_EQ("a", SplitToken(rest, ';', bEnd));
  EXPECT_FALSE(bEnd);
  EXPECT_EQ("b", rest);
  EXPECT_EQ("b", SplitToken(rest, ';', bEnd));
  // The last token still comes with bEnd false; only the call on an empty rest sets it. A loop
  // therefore tests bEnd after the call and before it uses the token.
  EXPECT_FALSE(bEnd);
  EXPECT_EQ("", rest);
  EXPECT_EQ("", SplitToken(rest, ';', bEnd));
  EXPECT_TRUE(bEnd);

  // Empty pieces between separators are tokens too; the last loses its first CR and LF.
  rest = "x;;y\r\n";
  std::vector<std::string> tokens;
  for (;;) {
    std::string token = SplitToken(rest, ';', bEnd);
    if (bEnd) break;
    tokens.push_back(token);
  }
  EXPECT_EQ((std::vector<std::string>{"x", "", "y"}), tokens);
  // With no separator the whole text is the last token: the CR after a and the LF after b go, the
  // closing pair stays.
  rest = "a\rb\nc\r\n";
  EXPECT_EQ("abc\r\n", SplitToken(rest, ';', bEnd));
}

TEST(ReplaceAllTest, GoesOnAfterEachReplacement) {
  // An empty search text changes nothing, and matches do not overlap: "aaaa" holds "aa" at 0 and
  // 2, which gives "bb".
  const struct {
    const char* pszText;
    const char* pszSearch;
    const char* pszReplacement;
    const char* pszExpected;
  } kCases[] = {
      {"aXbX", "X", "XX", "aXXbXX"},  // a replacement holding the search text does not loop
      {"aaa", "a", "", ""},
      {"abc", "", "z", "abc"},
      {"lgHeader_Name;lgHeader_No", "lgHeader", "", "_Name;_No"},
      {"aaaa", "aa", "b", "bb"},
  };
  for (const auto& c : kCases) {
    std::string text = c.pszText;
    ReplaceAll(text, c.pszSearch, c.pszReplacement);
    EXPECT_EQ(c.pszExpected, text) << c.pszText;
  }
}

TEST(EscapeTest, XmlTableAndJsonGiveUtf8) {
  EXPECT_EQ("&lt;a&amp;b&gt;&apos;&quot;", XmlEscapeTable("<a&b>'\""));
  // é and € in the local code page become UTF-8; XmlEscape keeps the code page.
  EXPECT_EQ("caf\xC3\xA9 \xE2\x82\xAC", XmlEscapeTable("caf\xE9 \x80"));
  EXPECT_EQ("caf\xE9", XmlEscape("caf\xE9"));
  EXPECT_EQ("a\\\"b\\\\c", JsonEscape("a\"b\\c"));
  EXPECT_EQ("l1\\nl2\\ttab\\u0001\\r\\u001f<&>", JsonEscape("l1\nl2\ttab\x01\r\x1f<&>"));
  EXPECT_EQ("\xC3\xBF", JsonEscape("\xFF"));
  EXPECT_EQ("", JsonEscape(nullptr));
  static const char* const kTable[] = {"[a]", "[b]"};
  // The position in the third argument picks the table entry, b at 1 giving "[b]", so the table
  // needs an entry for each character there. The a inside an inserted "[a]" is not replaced again.
  EXPECT_EQ("x[a]y[b]", ReplaceChars("xayb", kTable, "ab"));
}

TEST(AnsiToUtf8Test, CodePageTable) {
  EXPECT_EQ("plain", AnsiToUtf8("plain"));
  EXPECT_EQ("\xE2\x80\x9Cq\xE2\x80\x9D", AnsiToUtf8("\x93q\x94"));
  EXPECT_EQ("\xC2\x81", AnsiToUtf8("\x81"));  // unassigned bytes keep their C1 code point
  EXPECT_EQ("\xC2\xA0\xC3\x9F", AnsiToUtf8("\xA0\xDF"));
}

TEST(CaseAndClampTest, Table) {
  std::string text = "AbC-\xC9z";
  ToLowerInPlace(text);
  EXPECT_EQ("abc-\xC9z", text);  // ASCII only
  EXPECT_EQ("ABC-\xC9Z", ToUpper("abc-\xC9z"));
  EXPECT_EQ(1, Clamp(1, 5, -3));
  EXPECT_EQ(5, Clamp(1, 5, 9));
  EXPECT_EQ(3, Clamp(1, 5, 3));
}

TEST(TextEditTest, TrimRemoveDoubleAndFileNames) {
  std::string text = "  a b  ";
  TrimRight(text);
  EXPECT_EQ("  a b", text);
  TrimLeft(text);
  EXPECT_EQ("a b", text);
  text = "   ";
  TrimRight(text);
  EXPECT_EQ("", text);
  text = "a-b_c-d";
  RemoveChars(text, "-_");
  EXPECT_EQ("abcd", text);
  EXPECT_EQ("R&&D && more", DoubleAmpersands("R&D & more"));
  // Characters are replaced one for one, with '_' in the first place and a space after that. Runs
  // are not merged, so "]{" becomes two spaces.
  const struct {
    const char* pszText;
    const char* pszExpected;
  } kNames[] = {
      {" name", "_name"},
      {"a:b/c\\d", "a b c d"},
      {"*x?", "_x "},
      {"r[1]{2}|<3>\"", "r 1  2   3  "},
  };
  for (const auto& c : kNames) {
    std::string name = c.pszText;
    MakeFileNameText(name);
    EXPECT_EQ(c.pszExpected, name) << c.pszText;
  }
}

TEST(DebugPrintTest, WritesBoundedTextToStandardError) {
  testing::internal::CaptureStderr();
  DebugPrint("   - %s service started.\r\n", "Timer");
  EXPECT_EQ("   - Timer service started.\r\n", testing::internal::GetCapturedStderr());

  // Has to stay longer than kDebugPrintMax - 1, or the cut would not show.
  const std::string longText(3000, 'x');
  testing::internal::CaptureStderr();
  DebugPrint("%s", longText.c_str());
  EXPECT_EQ(std::string(kDebugPrintMax - 1, 'x'), testing::internal::GetCapturedStderr());

  SetDebugOutputEnabled(false);
  testing::internal::CaptureStderr();
  DebugPrint("hidden");
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  SetDebugOutputEnabled(true);
}

// The profiling clock stands where a case puts it.
std::atomic<int64_t> g_nProfileClock{0};
int64_t ProfileClock() { return g_nProfileClock.load(); }

TEST(ProfileTest, PrintsTheMillisecondsSinceTheMarkOrThatTheClockIsMissing) {
  // The clock counts microseconds: 2234567 - 1000 = 2233567, printed as 2233.567. Percent signs in
  // a label come out as they are, and an end equal to the mark still gives a figure.
  struct SCase {
    int64_t nStart, nEnd;
    const char* pszLabel;
    const char* pszExpected;
  } const kCases[] = {
      {1000, 2234567, "load", "PROFILE: load                 [ELAP: 2233.567 ms]\r\n"},
      {5, 5, "%s%n", "PROFILE: %s%n                 [ELAP:    0.000 ms]\r\n"},
      // No mark from the clock, or an end before the mark: no figure.
      {-1, 7000, "load", "PROFILE: QueryPerformance not present!\r\n"},
      {9000, 8000, "load", "PROFILE: QueryPerformance not present!\r\n"},
  };
  platform::SetMonotonicClockForTest(&ProfileClock);
  for (const SCase& c : kCases) {
    g_nProfileClock = c.nStart;
    const int64_t nMark = ProfileStart();
    g_nProfileClock = c.nEnd;
    testing::internal::CaptureStderr();
    ProfileEnd(c.pszLabel, nMark);
    // A mismatch lets the loop go on, so the call after it that takes the fake clock away is still
    // reached.
    EXPECT_EQ(c.pszExpected, testing::internal::GetCapturedStderr()) << c.nStart << " to " << c.nEnd;
  }
  platform::SetMonotonicClockForTest(nullptr);
}

TEST(ScopedLockTest, ExcludesOtherThreadsAndLetsTheHolderReenter) {
  CCriticalSection section;
  {
    CScopedLock outer(section);
    // A lock that its holder could not retake would hang here. Both are released at the closing
    // brace; otherwise the threads below would wait for ever.
    CScopedLock inner(section);  // the holder may take it again
  }
  std::atomic<int> nInside{0};
  std::atomic<bool> bOverlap{false};
  long nCounter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CScopedLock lock(section);
        // fetch_add gives the count before the call, so anything but 0 means that another thread
        // is inside.
        if (nInside.fetch_add(1) != 0) bOverlap = true;
        ++nCounter;
        nInside.fetch_sub(1);
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(bOverlap);
  // Four threads of 2000 rounds each. nCounter is a plain long, so increments could get lost
  // without the lock, and it is read only after the joins.
  EXPECT_EQ(8000, nCounter);
}

}  // namespace
