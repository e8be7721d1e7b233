/*
 * Checks the text and binary forms of log items, then runs the logging service on its own thread
 * against a temporary folder and a fake clock. Tests post messages to the service, which writes a
 * day file or an error report and sends forwards and replies to m_kernel. Waiting on that queue is
 * also how a test knows that the service has finished a step, before it reads a file or moves the
 * clock. Forwards have to be taken off the queue before a reply is awaited, because both arrive
 * there in order.
 */
#include "kernel/LoggingThread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/Parameters.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"
#include "kernel/CrashReport.h"
#include "kernel/LogFile.h"
#include "kernel/LogItem.h"
#include "kernel/MessageIds.h"
#include "kernel/Package.h"
#include "platform/Clock.h"
#include "platform/TimeZone.h"

namespace fs = std::filesystem;

namespace {

// Times are in microseconds, so 250000 added to a time shows as .250 in a log line.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kDay = 86400 * kSecond;
// 2024-05-17 00:00:00 on the server's clock.
constexpr int64_t kMay17 = 19860 * kDay;

// Atomic because the test moves the clock while the service thread may be reading it.
std::atomic<int64_t> g_now{0};
int64_t FakeClock() { return g_now.load(); }
// With a zone offset of zero, the dates in file names and the times in lines follow directly from
// kMay17.
int64_t NoZone(int64_t) { return 0; }

// A file that cannot be opened gives an empty string, so a missing log shows up as a wrong line
// count or text in the test that reads it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text behind the last CR LF is left out: "a\r\nb" gives the single line "a". A test that looks
// for an unfinished last line has to examine the end of the file itself.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t nPos = 0;
  while (nPos < s.size()) {
    const size_t nEnd = s.find("\r\n", nPos);
    if (nEnd == std::string::npos) break;
    lines.push_back(s.substr(nPos, nEnd - nPos));
    nPos = nEnd + 2;
  }
  return lines;
}

// Empty fields in the middle are kept, so "a\t\tb" gives three, but an empty field at the very end
// is not: "a\t" gives one. Log lines end in the user field, which always has at least one digit.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream ss(line);
  std::string field;
  while (std::getline(ss, field, '\t')) fields.push_back(field);
  return fields;
}

// Serialize works in both directions and can change its item, hence the copy of the const
// argument. The module goes into the source address of the message, while the item keeps whatever
// module id it had.
std::unique_ptr<CMessage> ItemMessage(uint16_t nFromModule, const CLogItem& item) {
  auto pMessage = std::make_unique<CMessage>(MSG_LOG_ITEM, 0, 0, 0);
  pMessage->SetSource(CModuleAddress(nFromModule, 0, 0));
  CLogItem copy = item;
  copy.Serialize(*pMessage, false);
  return pMessage;
}

// The service on a log folder of its own, with the server's clock in the test's hand; the
// kernel is a plain queue that collects what the service sends back.
class LoggingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The day starts at 10:00:00, and time stands still until a test moves it.
    g_now = kMay17 + 10 * 3600 * kSecond;
    platform::SetMonotonicClockForTest(&FakeClock);
    platform::SetWallClockForTest(&FakeClock);
    platform::SetTimeZoneForTest(&NoZone);
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char sz[] = "/tmp/velion-log-XXXXXX";
    m_root = mkdtemp(sz);
    CPackageEnvironment env;
    env.strProgramFile = "/opt/velion/VelionCyclingServer";
    env.strDataVariable = m_root.string();
    m_pPackage = std::make_unique<CProductPackage>(env);
    // The instance is a plain pointer to an object that m_pPackage owns, so TearDown clears it
    // before destroying the package.
    CPackage::SetInstance(m_pPackage.get());
  }
  void TearDown() override {
    // The service goes first, while the package, the clocks and the folder it was started with are
    // still in place.
    m_pLogging.reset();
    CPackage::SetInstance(nullptr);
    m_pPackage.reset();
    platform::SetMonotonicClockForTest(nullptr);
    platform::SetWallClockForTest(nullptr);
    platform::SetTimeZoneForTest(nullptr);
    fs::remove_all(m_root);
  }

  // A failed assertion here leaves just this helper, not the test that called it. Without a folder
  // the service picks its own, which the tests expect to be LogFolder().
  void StartService(const std::string& strFolder = std::string()) {
    m_pLogging = strFolder.empty() ? std::make_unique<CLoggingThread>(&m_kernel)
                                   : std::make_unique<CLoggingThread>(&m_kernel, strFolder);
    ASSERT_TRUE(m_pLogging->Start());
  }

  // Posts an item from the module and waits for its two forwards.
  void LogAndWait(uint16_t nModule, const CLogItem& item) {
    // The tests read the day file right after this call, so they rely on the service writing the
    // line before it sends the forwards. Tests of lost items post directly instead, since a lost
    // item normally brings no forwards to wait for.
    m_pLogging->Post(ItemMessage(nModule, item));
    for (int i = 0; i < 2; ++i) m_forwards.push_back(m_kernel.Get(true));
  }

  // A read request answered: the items of the reply.
  std::vector<CKernelLogItem> ReadBack() {
    // Besides fetching items, this serves as a barrier: the reply comes only after the messages
    // posted earlier have been handled. A forward still waiting in m_kernel would be taken for the
    // reply.
    auto pRequest = std::make_unique<CMessage>(MSG_LOG_READ, 0, 0, 0);
    pRequest->SetSource(CModuleAddress(4, 0, 0));
    // A flag of 1 asks for an answer, which goes to the module named as the source, here 4.
    pRequest->WriteUInt(1);
    m_pLogging->Post(std::move(pRequest));
    std::unique_ptr<CMessage> pReply = m_kernel.Get(true);
    EXPECT_EQ(MSG_LOG_READ, pReply->m_nId);
    EXPECT_EQ(4, pReply->m_To.nModuleId);
    // The reply holds a count and then, for each item, a zero word followed by the item's fields.
    // Writing an item produces that word but reading one does not consume it, so it is taken off
    // separately.
    std::vector<CKernelLogItem> items(pReply->GetUInt());
    for (CKernelLogItem& item : items) {
      EXPECT_EQ(0u, pReply->GetUInt());
      item.Serialize(*pReply, true);
    }
    EXPECT_FALSE(pReply->IsFailed());
    EXPECT_EQ(0u, pReply->GetRemaining());
    return items;
  }

  fs::path LogFolder() const { return m_root / "Log"; }

  fs::path m_root;
  std::unique_ptr<CProductPackage> m_pPackage;
  CNGSMessageQueue m_kernel;
  std::unique_ptr<CLoggingThread> m_pLogging;
  std::vector<std::unique_ptr<CMessage>> m_forwards;
};

// The labels stand in the order of the rows at the top of a new day file. These nine rows put the
// first item at index 9, and a file with one item has ten lines.
const char* const kHeaderLabels[] = {"application", "release", "version", "ipaddress", "netmask",
                                     "macaddress", "applicationdir", "allusersdir", "userdir"};

}  // namespace

TEST(LogItemTest, BinaryAndNamedForms) {
  CLogItem item("modulestart", "Data Manager started", 100, 0xBEEF);
  item.SetModuleId(4);
  item.SetTime(123456789);
  CZBBuffer buffer;
  item.Serialize(buffer, false);
  // The parts are a leading zero word, module id, time, label and message with a 4-byte length
  // each, priority and user field: 58 bytes in all.
  EXPECT_EQ(4u + 2 + 8 + 4 + 11 + 4 + 20 + 1 + 4, buffer.GetLength());

  buffer.Rewind();
  EXPECT_EQ(0, buffer.GetInt());
  CLogItem back;
  back.Serialize(buffer, true);
  EXPECT_FALSE(buffer.IsFailed());
  EXPECT_EQ(4, back.GetModuleId());
  EXPECT_EQ(123456789, back.GetTime());
  EXPECT_EQ("modulestart", back.GetLabel());
  EXPECT_EQ("Data Manager started", back.GetMessage());
  EXPECT_EQ(100, back.GetPriority());
  EXPECT_EQ(0xBEEFu, back.GetUserField());

  // A short item changes nothing.
  CZBBuffer cut;
  // The copy starts behind the leading word and stops one byte early, giving 53 of the 54 bytes.
  // Just the last byte of the user field is missing, so the earlier fields can be read and must
  // still not be stored.
  cut.WriteBytes(buffer.GetData() + 4, buffer.GetLength() - 5);
  cut.Rewind();
  CLogItem untouched("keep", "me", 7, 1);
  untouched.Serialize(cut, true);
  EXPECT_TRUE(cut.IsFailed());
  EXPECT_EQ("keep", untouched.GetLabel());
  EXPECT_EQ(7, untouched.GetPriority());

  CParameters params;
  // The last argument selects optional fields: with 0 the module id is left out while the message
  // is still written. The call with 1 adds the module id to the same parameters.
  item.SerializeFields(params, false, 0);
  EXPECT_FALSE(params.IsSet("moduleid"));
  EXPECT_EQ("Data Manager started", params.GetString("message"));
  item.SerializeFields(params, false, 1);
  CLogItem named;
  named.SerializeFields(params, true, kAllFields);
  EXPECT_EQ(4, named.GetModuleId());
  EXPECT_EQ(123456789, named.GetTime());
  EXPECT_EQ(0xBEEFu, named.GetUserField());
}

TEST(LogItemTest, LinesReadBackIntoTheSameFields) {
  struct Case {
    const char* pszName;
    std::string strLabel;
    std::string strMessage;
  };
  const Case cases[] = {
      {"plain", "modulestart", "Started"},
      {"blanks", "file not found", "C:/race data/event 1.xml"},
      {"tab, CR and LF", "a\tb", "line one\r\nline two\tend"},
      {"backslashes and controls", "x", std::string("back\\slash \\t bell\x07 del\x7F", 24)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLogItem item(c.strLabel, c.strMessage, 50, 0xABCDEF01);
    item.SetModuleId(3);
    item.SetTime(kMay17 + (13 * 3600 + 5 * 60 + 7) * kSecond + 250000);
    char sz[kLogLineSize];
    const std::string strLine = item.FormatLine(sz, sizeof sz);
    // The last two characters are the CR LF of the line and do not belong to the user field.
    const std::vector<std::string> fields = Fields(strLine.substr(0, strLine.size() - 2));
    ASSERT_EQ(6u, fields.size()) << strLine;
    EXPECT_EQ("13:05:07.250", fields[0]);
    EXPECT_EQ("50", fields[3]);
    EXPECT_EQ("3", fields[4]);
    EXPECT_EQ("ABCDEF01", fields[5]);
    // Any CR or LF inside the label or message must have been escaped, or one item would look like
    // several lines.
    EXPECT_EQ(strLine.size() - 2, strLine.find_first_of("\r\n"));  // only the line's own end

    CKernelLogItem back;
    ASSERT_TRUE(back.ParseLine(strLine));
    EXPECT_EQ(c.strLabel, back.GetLabel());
    EXPECT_EQ(c.strMessage, back.GetMessage());
    // A line carries no date. The item was stamped on May 17 at 13:05:07.250, but what comes back
    // is the time of day alone, 47107250000 microseconds.
    EXPECT_EQ((13 * 3600 + 5 * 60 + 7) * kSecond + 250000, back.GetTime());
    EXPECT_EQ(50, back.GetPriority());
    EXPECT_EQ(3, back.GetModuleId());
    EXPECT_EQ(0xABCDEF01u, back.GetUserField());
  }
}

// The log line and the crash report build their time text without stdio (a fatal signal's
// handler writes them); it must stay the text of the time formatter.
std::atomic<int> g_nDecimals{3};
// The text environment takes a plain function pointer, so the number of decimals reaches this
// function through a global.
uint8_t TestDecimals(int) { return static_cast<uint8_t>(g_nDecimals.load()); }

TEST(LogItemTest, TimeTextIsTheTimeFormattersText) {
  STextEnvironment env;
  env.pfnTimeDecimals = &TestDecimals;
  SetTextEnvironment(&env);
  // The values cover the places where formatting changes: zero, fractions close to the next
  // second, more than 24 hours, negative spans, full dates and no time. INT64_MIN + 1 is the
  // lowest value whose negation still fits in 64 bits.
  const int64_t times[] = {0,
                           7 * kSecond + 5,
                           59 * kSecond + 999999,
                           (12 * 60 + 3) * kSecond + 40000,
                           (36 * 3600 + 1) * kSecond,
                           -(3 * 60 + 4) * kSecond - 120000,
                           kMay17 + (13 * 3600 + 5 * 60 + 7) * kSecond + 250000,
                           kMay17 + 9 * kSecond,
                           50 * kDay + 1,
                           kNoTime,
                           INT64_MIN + 1};
  for (int nDecimals : {0, 1, 2, 3, 4, 6}) {
    g_nDecimals = nDecimals;
    for (int64_t nTime : times) {
      for (bool bCompact : {false, true}) {
        SCOPED_TRACE(testing::Message() << nTime << " decimals " << nDecimals << " compact " << bCompact);
        char szExpected[32];
        // The expected text comes from FormatTime itself and not from literals, so the two must
        // agree in all 132 combinations of 11 times, 6 decimal settings and 2 forms.
        FormatTime(szExpected, sizeof szExpected, nTime, bCompact, -1, false, 0, 0);
        char sz[64];
        CFixedText text(sz, sizeof sz);
        AppendTimeText(text, nTime, bCompact);
        EXPECT_STREQ(szExpected, text.GetText());
      }
    }
  }
  // The environment is a local variable, so it has to be unset before the test returns.
  SetTextEnvironment(nullptr);
}

TEST(LogItemTest, LongLineIsCutAndMarkedNeverDropped) {
  struct Case {
    const char* pszName;
    std::string strLabel;
    std::string strMessage;
  };
  const Case cases[] = {
      {"long message", "big", std::string(3000, 'm')},
      {"escapes at the cut", "tabs", std::string(1500, '\t')},
      {"long label", std::string(2000, 'l'), "short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLogItem item(c.strLabel, c.strMessage, 100, 0);
    char sz[kLogLineSize];
    const std::string strLine = item.FormatLine(sz, sizeof sz);
    // One byte of the buffer stays free for the terminating zero.
    EXPECT_LE(strLine.size(), kLogLineSize - 1);
    // These ten characters are the priority, module id and user field with the line end. They come
    // after the text that was cut, so the cut must leave room for them.
    EXPECT_EQ("\t100\t0\t0\r\n", strLine.substr(strLine.size() - 10));
    CKernelLogItem back;
    ASSERT_TRUE(back.ParseLine(strLine));
    // Two cases have a message over 100 characters, which is then the cut part; in the third the
    // message is "short" and the label was cut.
    const std::string& strCut = c.strMessage.size() > 100 ? back.GetMessage() : back.GetLabel();
    const std::string& strWhole = c.strMessage.size() > 100 ? c.strMessage : c.strLabel;
    ASSERT_GE(strCut.size(), 5u);
    EXPECT_EQ(kCutMark, strCut.substr(strCut.size() - 5));
    // What stands before the five-character mark must be an exact beginning of the original. With
    // the 1500 tabs, a cut through the middle of an escape would show up here as a wrong last
    // character.
    EXPECT_EQ(strWhole.substr(0, strCut.size() - 5), strCut.substr(0, strCut.size() - 5));
  }
}

// An item from a message may carry any time. One without a time has no time text, and a line
// must begin with one: it is marked, and reads back without a time. Times at the ends of the
// range read back too, as the time of day or the long span the line shows.
TEST(LogItemTest, ItemsWithoutATimeOrAtTheEndsOfTheRangeReadBack) {
  struct Case {
    const char* pszName;
    int64_t nTime;
    const char* pszTimeField;  // null: whatever the time text is
    int64_t nBack;             // kNoTime or the time of day; 0: not checked
  };
  // The remainder in the second case keeps its negative sign, as C++ division rounds toward zero,
  // and dividing and multiplying by 1000 drops the microseconds that three decimals do not show. A
  // full day back is kept as a span of -24 hours and not reduced to zero.
  const Case cases[] = {
      {"no time", kNoTime, "-", kNoTime},
      {"just below no time", kNoTime - 1, nullptr, (kNoTime - 1) % kDay / 1000 * 1000},
      {"lowest", INT64_MIN, nullptr, 0},
      {"a day back", -kDay, "-24:00:00.000", -kDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CLogItem item("clock", "time of a peer", 100, 0x5);
    item.SetModuleId(5);
    item.SetTime(c.nTime);
    char sz[kLogLineSize];
    const std::string strLine = item.FormatLine(sz, sizeof sz);
    const std::vector<std::string> fields = Fields(strLine.substr(0, strLine.size() - 2));
    ASSERT_EQ(6u, fields.size()) << strLine;
    // A missing time is written as "-", because a line with an empty first field is refused when
    // it is read.
    if (c.pszTimeField) EXPECT_EQ(c.pszTimeField, fields[0]);
    CKernelLogItem back;
    ASSERT_TRUE(back.ParseLine(strLine)) << strLine;
    EXPECT_EQ("clock", back.GetLabel());
    EXPECT_EQ("time of a peer", back.GetMessage());
    EXPECT_EQ(5, back.GetModuleId());
    EXPECT_EQ(5u, back.GetUserField());
    if (c.nBack != 0) EXPECT_EQ(c.nBack, back.GetTime());
  }
}

TEST(LogItemTest, LinesThatAreNotLogLinesAreRefused) {
  // The numbers that are too large are the first or a later value beyond the field's width: 256
  // for the 8-bit priority, 70000 for the 16-bit module id and 1FFFFFFFF for the 32-bit user
  // field. A blank before a number is refused too.
  const char* const lines[] = {
      "10:00:00.000\tlabel\tmessage\t100\t0\r\n",           // five fields
      "10:00:00.000\tlabel\tmessage\t100\t0\t0\textra\r\n",  // seven
      "10:00:00.000\tlabel\tmessage\tabc\t0\t0\r\n",
      "10:00:00.000\tlabel\tmessage\t256\t0\t0\r\n",
      "10:00:00.000\tlabel\tmessage\t100\t70000\t0\r\n",
      "10:00:00.000\tlabel\tmessage\t100\t0\t1FFFFFFFF\r\n",
      "10:00:00.000\tlabel\tmessage\t 1\t0\t0\r\n",
      "\tlabel\tmessage\t1\t0\t0\r\n",
      "",
  };
  for (const char* psz : lines) {
    SCOPED_TRACE(psz);
    CKernelLogItem item("same", "as before", 9, 9);
    EXPECT_FALSE(item.ParseLine(psz));
    // A refused line must leave the item as it was, with no fields taken from the part that could
    // be read.
    EXPECT_EQ("same", item.GetLabel());
    EXPECT_EQ(9, item.GetPriority());
  }
}

TEST_F(LoggingThreadTest, DayFileWithHeaderRowsAndItems) {
  StartService();
  CLogItem item("modulestart", "Result Manager started", 100, 5);  // carries module 0
  LogAndWait(5, item);

  const std::string strLog = ReadFile(LogFolder() / "2024-05-17.log");
  const std::vector<std::string> lines = Lines(strLog);
  ASSERT_EQ(10u, lines.size()) << strLog;
  for (int i = 0; i < 9; ++i) {
    const std::vector<std::string> fields = Fields(lines[static_cast<size_t>(i)]);
    ASSERT_EQ(6u, fields.size());
    EXPECT_EQ(kHeaderLabels[i], fields[1]);
    EXPECT_EQ("200", fields[3]);
  }
  EXPECT_EQ("Velion Cycling", Fields(lines[0])[2]);
  EXPECT_EQ("1.1.3", Fields(lines[1])[2]);
  // A position of 0 means that the text begins with this; the rest depends on the build.
  EXPECT_EQ(0u, Fields(lines[2])[2].find("1.1.3 build "));
  EXPECT_EQ("127.0.0.1", Fields(lines[3])[2]);
  EXPECT_EQ("000000000000", Fields(lines[5])[2]);
  EXPECT_EQ("/opt/velion/", Fields(lines[6])[2]);
  EXPECT_EQ(m_root.string() + "/", Fields(lines[7])[2]);
  // The first 5 at the end is the module id, which the service took from the sender of the message
  // because the item carried 0. The second is the user field.
  EXPECT_EQ("10:00:00.000\tmodulestart\tResult Manager started\t100\t5\t5", lines[9]);

  // Only the item goes back to the kernel, the header rows do not: once for the modules,
  // once for the linked servers.
  ASSERT_EQ(2u, m_forwards.size());
  EXPECT_EQ(MSG_LOG_FORWARD_LOCAL, m_forwards[0]->m_nId);
  EXPECT_EQ(MSG_LOG_ITEM, m_forwards[0]->m_nInnerId);
  EXPECT_EQ(MSG_LOG_FORWARD_REMOTE, m_forwards[1]->m_nId);
  EXPECT_EQ(MSG_LOG_ITEM_REMOTE, m_forwards[1]->m_nInnerId);
  for (auto& pForward : m_forwards) {
    EXPECT_EQ(0, pForward->m_To.nModuleId);
    // The zero word in front of the item has to be consumed before Serialize can read the fields.
    EXPECT_EQ(0, pForward->GetInt());
    CLogItem forwarded;
    forwarded.Serialize(*pForward, true);
    EXPECT_EQ(5, forwarded.GetModuleId());
    EXPECT_EQ("Result Manager started", forwarded.GetMessage());
  }
  EXPECT_EQ(nullptr, m_kernel.Get(false));
}

TEST_F(LoggingThreadTest, FirstItemAfterMidnightStartsTheNextDay) {
  g_now = kMay17 + kDay - kSecond / 2;
  StartService();
  LogAndWait(4, CLogItem("late", "before midnight", 100, 0));
  // The clock passes midnight only after both forwards of the first item are in, so that item is
  // finished under the old date.
  g_now = kMay17 + kDay + kSecond / 2;
  LogAndWait(4, CLogItem("early", "after midnight", 100, 0));

  const std::vector<std::string> first = Lines(ReadFile(LogFolder() / "2024-05-17.log"));
  ASSERT_EQ(10u, first.size());
  EXPECT_EQ("23:59:59.500\tlate\tbefore midnight\t100\t4\t0", first[9]);

  const std::vector<std::string> second = Lines(ReadFile(LogFolder() / "2024-05-18.log"));
  ASSERT_EQ(10u, second.size());
  EXPECT_EQ("application", Fields(second[0])[1]);
  // Hours below ten have no leading zero, so half a second past midnight reads 0:00:00.500.
  EXPECT_EQ("0:00:00.500\tearly\tafter midnight\t100\t4\t0", second[9]);
}

TEST_F(LoggingThreadTest, ReadRequestAnswersTheLastItems) {
  StartService();
  for (int i = 0; i < 120; ++i) {
    g_now += kSecond;
    LogAndWait(3, CLogItem("passing", "decoder 7 passing " + std::to_string(i), 100, static_cast<uint32_t>(i)));
  }
  LogAndWait(4, CLogItem("odd text", "tab\there, new line\r\nthere", 50, 0));

  const std::vector<CKernelLogItem> items = ReadBack();
  ASSERT_GE(items.size(), 20u);
  EXPECT_LT(items.size(), 100u);  // the end of the file, not all of it
  const CKernelLogItem& last = items.back();
  EXPECT_EQ("odd text", last.GetLabel());
  EXPECT_EQ("tab\there, new line\r\nthere", last.GetMessage());
  EXPECT_EQ(4, last.GetModuleId());
  // The line in the file shows the time of day alone, yet the item in the reply carries the full
  // time with its date.
  EXPECT_EQ(g_now.load(), last.GetTime());
  const CKernelLogItem& before = items[items.size() - 2];
  EXPECT_EQ("decoder 7 passing 119", before.GetMessage());
  EXPECT_EQ(119u, before.GetUserField());

  // Later items are still appended after the read.
  LogAndWait(4, CLogItem("after", "read", 100, 0));
  EXPECT_EQ("after", ReadBack().back().GetLabel());

  // A request with flag 0 gets no answer.
  auto pRequest = std::make_unique<CMessage>(MSG_LOG_READ, 0, 0, 0);
  pRequest->WriteUInt(0);
  m_pLogging->Post(std::move(pRequest));
  EXPECT_EQ("after", ReadBack().back().GetLabel());
  // Had the request with flag 0 been answered, ReadBack would have taken that answer as its own
  // and left a second reply here. The empty queue is what proves the silence.
  EXPECT_EQ(nullptr, m_kernel.Get(false));
}

TEST_F(LoggingThreadTest, FileThatCannotBeOpenedIsRetriedAndTheLossCounted) {
  // The log folder cannot be made while a file stands where it should be.
  const fs::path blocker = m_root / "blocked";
  // The temporary stream closes the file at the end of the statement, so the blocker exists before
  // the service starts.
  std::ofstream(blocker.string()).put('x');
  const std::string strFolder = (blocker / "Log").string() + "/";
  StartService(strFolder);
  m_pLogging->Post(ItemMessage(4, CLogItem("lost", "one", 100, 0)));
  m_pLogging->Post(ItemMessage(4, CLogItem("lost", "two", 100, 0)));
  // The reply shows that both posts have been handled, so the count below is final.
  EXPECT_TRUE(ReadBack().empty());
  EXPECT_EQ(2u, m_pLogging->GetDroppedCount());
  EXPECT_EQ(nullptr, m_kernel.Get(false));  // nothing lost was distributed

  fs::remove(blocker);
  // With the blocker gone, the next item is enough to create the folder and the day file; the
  // service is not restarted.
  LogAndWait(4, CLogItem("kept", "three", 100, 0));
  const std::vector<std::string> lines = Lines(ReadFile(blocker / "Log" / "2024-05-17.log"));
  // Nine header rows, one row that reports the loss, then the item that got through, in that
  // order.
  ASSERT_EQ(11u, lines.size());
  EXPECT_EQ("logdropped", Fields(lines[9])[1]);
  EXPECT_EQ("2 log items were lost while the log file could not be written", Fields(lines[9])[2]);
  EXPECT_EQ("kept", Fields(lines[10])[1]);
}

TEST_F(LoggingThreadTest, ErrorReportsOfTheSameSecondGetTheirOwnFiles) {
  StartService();
  for (int i = 0; i < 2; ++i) {
    auto pReport = std::make_unique<CMessage>(MSG_ERROR_REPORT, 0, 0, 0);
    pReport->WriteString("<message>\r\nM" + std::to_string(i) + "</message>\r\n");
    // The message carries its parts as message, system, stack, registers, whereas the file puts
    // the registers before the stack.
    pReport->WriteString("<system>\r\n</system>\r\n");
    pReport->WriteString("<stack>\r\n</stack>\r\n");
    pReport->WriteString("<registers>\r\n</registers>\r\n");
    m_pLogging->Post(std::move(pReport));
    // Each stored report also produces a log item, whose two forwards are collected here so that
    // the later ReadBack finds its reply first.
    for (int j = 0; j < 2; ++j) m_forwards.push_back(m_kernel.Get(true));
  }
  const std::string strFirst = ReadFile(LogFolder() / "error-20240517-100000.xml");
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<errorreport>\r\n<message>\r\nM0</message>\r\n"
      "<system>\r\n</system>\r\n<registers>\r\n</registers>\r\n<stack>\r\n</stack>\r\n</errorreport>\r\n",
      strFirst);
  // The clock has not moved, so the second report would get the same name; it is stored with -2
  // added instead of replacing the first.
  EXPECT_NE(std::string::npos, ReadFile(LogFolder() / "error-20240517-100000-2.xml").find("M1"));

  const std::vector<std::string> lines = Lines(ReadFile(LogFolder() / "2024-05-17.log"));
  ASSERT_EQ(11u, lines.size());
  EXPECT_EQ("10:00:00.000\texception\tException occurred (report stored [error-20240517-100000.xml])\t1\t0\t0",
            lines[9]);
  EXPECT_EQ("10:00:00.000\texception\tException occurred (report stored [error-20240517-100000-2.xml])\t1\t0\t0",
            lines[10]);

  // A report cut short is dropped whole.
  auto pShort = std::make_unique<CMessage>(MSG_ERROR_REPORT, 0, 0, 0);
  pShort->WriteString("<message/>");
  m_pLogging->Post(std::move(pShort));
  // Waiting for the reply makes sure the short report, with one of its four parts, has been
  // handled before its file is looked for.
  ReadBack();
  EXPECT_FALSE(fs::exists(LogFolder() / "error-20240517-100000-3.xml"));
}

TEST_F(LoggingThreadTest, StopWritesWhatIsStillQueued) {
  StartService();
  for (int i = 0; i < 200; ++i) m_pLogging->Post(ItemMessage(4, CLogItem("burst", std::to_string(i), 100, 0)));
  m_pLogging->Stop();
  const std::vector<std::string> lines = Lines(ReadFile(LogFolder() / "2024-05-17.log"));
  // Nine header rows and 200 items make 209 lines, with the last item at index 208. Nothing waits
  // for the forwards here, so Stop itself must not return before the queue has been worked off.
  ASSERT_EQ(209u, lines.size());
  EXPECT_EQ("199", Fields(lines[208])[2]);
}

TEST_F(LoggingThreadTest, ReportOfASurvivedFaultReachesItsFile) {
  StartService();
  platform::CCrashContext context;
  platform::CaptureCrashContext(context);
  // A separate queue stands in for the kernel, so the report can be picked up without mixing with
  // what the service sends to m_kernel.
  CNGSMessageQueue kernel;
  WriteCrashReport(context, kCodeCppException, &kernel);
  // No waiting is needed, as the report must be in the queue by the time WriteCrashReport returns.
  std::unique_ptr<CMessage> pReport = kernel.Get(false);
  ASSERT_NE(nullptr, pReport);
  EXPECT_EQ(MSG_ERROR_REPORT, pReport->m_nId);
  EXPECT_EQ(0, pReport->m_To.nModuleId);

  // The kernel passes it on to its logging service.
  m_pLogging->Post(std::move(pReport));
  for (int j = 0; j < 2; ++j) m_forwards.push_back(m_kernel.Get(true));
  const std::string strReport = ReadFile(LogFolder() / "error-20240517-100000.xml");
  EXPECT_NE(std::string::npos,
            strReport.find("<message>\r\nVelion Cycling caused a Microsoft C++ Exception (0xe06d7363)"));
  EXPECT_NE(std::string::npos, strReport.find("<time>10:00:00.000</time>"));
  // Frames of this test are there; whether they carry names depends on how the test was linked.
  EXPECT_NE(std::string::npos, strReport.find("<frame addr=\"0x"));
  EXPECT_LT(strReport.find("</system>"), strReport.find("<registers>"));
  EXPECT_LT(strReport.find("</registers>"), strReport.find("<stack>"));
}

TEST_F(LoggingThreadTest, FullDiskLosesItemsUntilWritingWorksAgain) {
  // The folder is made beforehand because the link below needs a place to stand. Unlike the
  // blocked folder, this lets the day file be opened and fails at the write.
  fs::create_directories(LogFolder());
  const fs::path day = LogFolder() / "2024-05-17.log";
  fs::create_symlink("/dev/full", day);  // every write fails as on a full disk
  StartService();
  m_pLogging->Post(ItemMessage(4, CLogItem("lost", "one", 100, 0)));
  EXPECT_TRUE(ReadBack().empty());
  EXPECT_EQ(1u, m_pLogging->GetDroppedCount());
  EXPECT_EQ(nullptr, m_kernel.Get(false));
  // An item a desktop would show in a box reaches the modules and consoles all the same.
  m_pLogging->Post(ItemMessage(4, CLogItem("passingfile", "cannot be written", 10, 0)));
  // The forward for the modules comes before the one for the linked servers.
  for (uint16_t nForward : {MSG_LOG_FORWARD_LOCAL, MSG_LOG_FORWARD_REMOTE}) {
    std::unique_ptr<CMessage> p = m_kernel.Get(true);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(nForward, p->m_nId);
    p->GetInt();
    CLogItem forwarded;
    forwarded.Serialize(*p, true);
    EXPECT_EQ("passingfile", forwarded.GetLabel());
  }
  EXPECT_TRUE(ReadBack().empty());
  // Being forwarded does not make an item written: it still counts as lost, which brings the total
  // to 2.
  EXPECT_EQ(2u, m_pLogging->GetDroppedCount());
  EXPECT_EQ(nullptr, m_kernel.Get(false));

  // This removes the link and not the device behind it, so the service can create a real file
  // under the same name.
  fs::remove(day);
  LogAndWait(4, CLogItem("kept", "two", 100, 0));
  const std::vector<std::string> lines = Lines(ReadFile(day));
  ASSERT_EQ(11u, lines.size());
  EXPECT_EQ("2 log items were lost while the log file could not be written", Fields(lines[9])[2]);
  EXPECT_EQ("kept", Fields(lines[10])[1]);
}

TEST_F(LoggingThreadTest, LineCutShortByAFullDiskLeavesNoFragment) {
  StartService();
  LogAndWait(4, CLogItem("first", "written whole", 100, 0));
  const fs::path day = LogFolder() / "2024-05-17.log";
  const uintmax_t nSize = fs::file_size(day);

  // The file may grow by only a few bytes: the next line is written in part, then the write
  // fails, as when the disk fills in the middle of a line.
  struct sigaction ignore {}, previous {};
  // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
  // signal ignored, the write fails with an error that the service can handle.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Lowering just the soft limit allows it to be raised again without privileges. The next line
  // has over 200 characters, so about 20 bytes of it fit; the limit applies to the whole process
  // and thus to the service thread.
  small.rlim_cur = static_cast<rlim_t>(nSize + 20);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  m_pLogging->Post(ItemMessage(4, CLogItem("lost", std::string(200, 'x'), 100, 0)));
  ReadBack();  // answered only once the item has been handled
  // The limit is restored before the next item is posted, since that item has to be written in
  // full.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(1u, m_pLogging->GetDroppedCount());

  LogAndWait(4, CLogItem("kept", "after the disk had room again", 100, 0));
  const std::string strLog = ReadFile(day);
  // Lines would silently skip an unfinished last line, so the end of the file is checked on its
  // own.
  ASSERT_EQ("\r\n", strLog.substr(strLog.size() - 2));
  for (const std::string& line : Lines(strLog)) {
    SCOPED_TRACE(line);
    CKernelLogItem item;
    // ParseLine also accepts lines without their CR LF. A fragment left in the file would run into
    // the next line, and the result would either fail to parse or carry the label "lost".
    EXPECT_TRUE(item.ParseLine(line));
    EXPECT_NE("lost", item.GetLabel());
  }
  EXPECT_EQ("kept", Fields(Lines(strLog).back())[1]);
}
