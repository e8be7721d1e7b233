/*
 * Tests the crash report at two levels: its building blocks are called directly with prepared
 * memory and contexts, and whole reports come from real faults. For the latter a forked child
 * installs the report on a folder and crashes, while the parent collects the wait status and reads
 * the files left behind. Children leave through _exit with 3 or 5 when the setup fails and with 4
 * when they run on past the fault, so a status that shows a signal means that the crash took
 * place. The report must be installed before the fault is set off.
 */
#include "kernel/CrashReport.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/TextEnvironment.h"
#include "kernel/MessageIds.h"
#include "kernel/NGSMessageThread.h"
#include "platform/Clock.h"

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// mkdtemp replaces the X characters in place, so the template has to be a writable array and not a
// string literal.
fs::path MakeTempDir() {
  char sz[] = "/tmp/velion-crash-XXXXXX";
  return fs::path(mkdtemp(sz));
}

std::vector<fs::path> ReportsIn(const fs::path& folder) {
  std::vector<fs::path> reports;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("error-", 0) == 0) reports.push_back(entry.path());
  }
  // Directory iteration has no defined order, so the names are sorted to make them comparable.
  std::sort(reports.begin(), reports.end());
  return reports;
}

// "]]>" must appear exactly once per CDATA section: as its end.
void ExpectCdataIntact(const std::string& strReport) {
  const size_t nOpen = strReport.find("<![CDATA[");
  ASSERT_NE(std::string::npos, nOpen);
  const size_t nClose = strReport.find("]]>", nOpen);
  ASSERT_NE(std::string::npos, nClose);
  // Finds the first terminator and requires it to be the one before the dump's end tag. Stack
  // bytes that spelled the terminator would be found earlier and fail here.
  EXPECT_EQ(nClose, strReport.find("]]>\r\n</dump>"));
}

// In microseconds. Each child that uses it sees the same instant, which forces their report names
// to collide.
int64_t FixedWall() { return 1715940930LL * 1000000 + 250000; }  // 2024-05-17 10:15:30.25 UTC

}  // namespace

// Global and not inlined, so that the program's dynamic symbols name them in the frames.
__attribute__((noinline)) void VelionTestFaultingStore(volatile int* p) { *p = 42; }
__attribute__((noinline)) void VelionTestCallerOfFault() {
  // The page is mapped but allows no access, so the store reaches a valid mapping and is refused
  // with SIGSEGV.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  VelionTestFaultingStore(static_cast<volatile int*>(page));
  // Work after the call keeps it a real call: an optimised build would jump to the store as
  // a tail call, and this frame, which the tests look for, would be gone from the stack.
  asm volatile("" ::: "memory");
}
// Volatile, so the compiler has to read it at every level and cannot conclude that the recursion
// has no end.
volatile bool g_bRecurse = true;
// Uses more than 1 KB of stack per level. Adding pad[0] after the inner call returns keeps that
// call from becoming a jump, which would reuse the frame and not overflow.
__attribute__((noinline)) int VelionTestRecurse(volatile int n) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(n);
  return g_bRecurse ? VelionTestRecurse(n + 1) + pad[0] : 0;
}

TEST(CrashReportTest, ExceptionNamesAndSignalCodes) {
  EXPECT_STREQ("an Access Violation", GetExceptionName(0xC0000005));
  EXPECT_STREQ("a Microsoft C++ Exception", GetExceptionName(kCodeCppException));
  EXPECT_STREQ("an Unknown exception type", GetExceptionName(0x12345678));

  struct Case {
    int nSignal;
    int nCode;
    // Passed on as the third argument: it turns a SIGSEGV, which is otherwise an access violation,
    // into a stack overflow.
    bool bOverflow;
    const char* pszName;
  };
  // The signal alone does not decide the name; the code that comes with it does. A SIGFPE with
  // SI_USER was sent by a process and not raised by arithmetic, so it gets no arithmetic name.
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, false, "an Access Violation"},
      {SIGSEGV, SEGV_ACCERR, true, "a Stack Overflow"},
      {SIGBUS, BUS_ADRALN, false, "a Datatype Misalignment"},
      {SIGBUS, BUS_ADRERR, false, "an In Page Error"},
      {SIGILL, ILL_ILLOPN, false, "an Illegal Instruction"},
      {SIGILL, ILL_PRVOPC, false, "a Privileged Instruction"},
      {SIGFPE, FPE_INTDIV, false, "an Integer Divide by Zero"},
      {SIGFPE, FPE_INTOVF, false, "an Integer Overflow"},
      {SIGFPE, FPE_FLTDIV, false, "a Float Divide by Zero"},
      {SIGFPE, FPE_FLTINV, false, "a Float Invalid Operation"},
      {SIGFPE, FPE_FLTSUB, false, "a Array Bounds Exceeded"},
      {SIGFPE, SI_USER, false, "an Unknown exception type"},
      {SIGTRAP, 0, false, "a Breakpoint"},
      {SIGABRT, SI_TKILL, false, "an Unknown exception type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_STREQ(c.pszName, GetExceptionName(ExceptionCodeOfSignal(c.nSignal, c.nCode, c.bOverflow)));
  }
}

TEST(CrashReportTest, StackDumpLinesPaddingAndCdataSafety) {
  // Six words: one full line and a short one, padded to the column of the characters.
  alignas(16) uint32_t words[8] = {0x64636261, 0x00000041, 0x3E5D5D41, 0x7E7E7E7E, 0x01020304, 0x5D5D4141};
  // On a little-endian machine the low byte 3E, a ">", directly follows the two 5D bytes that end
  // the word before. The terminator is thus split across two words.
  words[6] = 0x2020203E;  // continues the "]]" of the word before it
  const uintptr_t nStart = reinterpret_cast<uintptr_t>(words);
  char sz[4096];
  CFixedText text(sz, sizeof sz);
  // 28 bytes are seven words: four on the first line and three on the second.
  DumpStack(text, nStart, nStart + 28);

  char szAddress[2][32];
  std::snprintf(szAddress[0], sizeof szAddress[0], "0x%08llx: ", static_cast<unsigned long long>(nStart));
  std::snprintf(szAddress[1], sizeof szAddress[1], "0x%08llx: ", static_cast<unsigned long long>(nStart + 16));
  // Words print as numbers, while the characters follow memory order: 64636261 gives "abcd".
  // Unprintable bytes become dots, and so does a ">" after "]]", both within the word 3e5d5d41 and
  // across two words. The gap on the second line is the usual blank plus nine for the missing
  // word, eight digits and a separator.
  const std::string strExpected = std::string(szAddress[0]) + "64636261 00000041 3e5d5d41 7e7e7e7e abcdA...A]].~~~~\r\n" +
                                  szAddress[1] + "01020304 5d5d4141 2020203e          ....AA]].   \r\n\r\n";
  EXPECT_EQ(strExpected, text.GetText());
}

TEST(CrashReportTest, StackDumpStopsAtUnreadableMemory) {
  const size_t nPage = static_cast<size_t>(getpagesize());
  char* p = static_cast<char*>(mmap(nullptr, 2 * nPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(p));
  std::memset(p, 'x', nPage);
  // Takes the access away from the second page, so that the readable memory ends exactly at p +
  // nPage.
  ASSERT_EQ(0, mprotect(p + nPage, nPage, PROT_NONE));
  char sz[4096];
  CFixedText text(sz, sizeof sz);
  // Starts 24 bytes before the boundary, which gives six words: four on the first line and two on
  // the second. With an end of 0 the dump has to find the limit of the readable memory itself.
  DumpStack(text, reinterpret_cast<uintptr_t>(p + nPage - 24), 0);
  const std::string strDump = text.GetText();
  EXPECT_NE(std::string::npos, strDump.find("78787878 78787878          ")) << strDump;
  // The notice must be the last thing in the text, so nothing may be written after the failed
  // read.
  EXPECT_EQ(strDump.size() - std::strlen("Exception encountered during stack dump.\r\n"),
            strDump.find("Exception encountered during stack dump.\r\n"));
  munmap(p, 2 * nPage);
}

TEST(CrashReportTest, FragmentsOfAContext) {
  platform::CCrashContext context;
  // Gives each register its own value, so that two swapped ones would show in the output.
  for (int i = 0; i < platform::kRegCount; ++i) context.registers[i] = 0x1000 + i;
  context.registers[platform::kRegCS] = 0x33;
  context.registers[platform::kRegIP] = 0x401000;
  // The bytes in memory read "A]]>", which carries the terminator through the complete report and
  // not just through DumpStack.
  uint32_t stack[4] = {0x3E5D5D41, 0, 0, 0};
  context.registers[platform::kRegSP] = reinterpret_cast<uintptr_t>(stack);
  // The base is the end of the array, so the dump covers these 16 bytes and nothing beyond them.
  context.nStackBase = reinterpret_cast<uintptr_t>(stack + 4);
  context.frames[0] = reinterpret_cast<void*>(0x401000);
  // The address of a real exported function, so its name can be looked up. The 0x10 in the next
  // frame belongs to no function and tests the fallback text.
  context.frames[1] = reinterpret_cast<void*>(&VelionTestCallerOfFault);
  context.frames[2] = reinterpret_cast<void*>(0x10);
  context.nFrames = 3;

  const SCrashFragments f = BuildCrashFragments(context, kCodeAccessViolation);
  // The two blanks after "module" surround an empty module name, expected for this made-up
  // address. The code segment is printed with four digits in front of the instruction pointer.
  EXPECT_EQ("<message>\r\nVelion Cycling caused an Access Violation (0xc0000005) in module  at 0033:00401000.</message>\r\n",
            f.strMessage);

  std::string strRegisters = "<registers>\r\n";
  // Listed in the order of the register indexes, because the loop pairs names[i] with
  // registers[i].
  const char* names[] = {"EDI", "ESI", "EAX", "EBX", "ECX", "EDX", "EIP", "EBP", "SegCs", "EFlags", "ESP", "SegSs"};
  for (int i = 0; i < platform::kRegCount; ++i) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "<%s value=\"0x%08llx\"/>\r\n", names[i],
                  static_cast<unsigned long long>(context.registers[i]));
    strRegisters += sz;
  }
  EXPECT_EQ(strRegisters + "</registers>\r\n", f.strRegisters);

  EXPECT_EQ(0u, f.strSystem.find("<system>\r\n<time>"));
  for (const char* psz : {"<modulename>", "<username>", "<count>", "<type>", "<inuse>", "<physical>",
                          "<pagingfilefree>", "<totalvirtualfree>", "</memory>\r\n</system>\r\n"}) {
    EXPECT_NE(std::string::npos, f.strSystem.find(psz)) << psz;
  }

  // The faulting function is named by the message; the frames start at its caller.
  EXPECT_EQ(std::string::npos, f.strStack.find("0x00401000\""));
  EXPECT_NE(std::string::npos, f.strStack.find("VelionTestCallerOfFault"));
  EXPECT_NE(std::string::npos, f.strStack.find("<frame addr=\"0x00000010\" func=\"[unknown function]\"/>"));
  const std::string strReport = ErrorReportText(f.strMessage, f.strSystem, f.strStack, f.strRegisters);
  ExpectCdataIntact(strReport);
  // The stack is passed before the registers but has to come after them in the finished text.
  EXPECT_LT(strReport.find("</registers>"), strReport.find("<stack>"));
}

namespace {

enum class EFault { kStore, kStackOverflow, kAbort, kDivide };

// Runs the fault in a child that has the crash report installed on the folder; returns the
// child's wait status.
int CrashChild(const fs::path& folder, EFault fault, bool bFixedClock) {
  const pid_t child = fork();
  if (child == 0) {
    // Set before the log is named and the report is installed, so both work with the fixed time.
    if (bFixedClock) platform::SetWallClockForTest(&FixedWall);
    // The day's log exists, as the logging service would have made it.
    char szDate[32];
    CFixedText date(szDate, sizeof szDate);
    // The log's name uses the wall clock less the default shift. It has to match the name that the
    // crash handler works out, or the handler's line would not end up in this file.
    AppendLogDate(date, platform::WallMicros() - DefaultClockShift());
    // Append mode creates the file if needed and keeps its lines when several children use the
    // same folder.
    std::ofstream((folder / (std::string(szDate) + ".log")).string(), std::ios::app).flush();
    // _exit ends the child without running the exit handlers and stream buffers that it inherited
    // from the test program.
    if (!InstallCrashReport(folder.string() + "/")) _exit(3);
    switch (fault) {
      case EFault::kStore: VelionTestCallerOfFault(); break;
      case EFault::kStackOverflow: VelionTestRecurse(0); break;
      case EFault::kAbort: abort();
      case EFault::kDivide:
#if defined(__x86_64__)
        // Divides 1 by 0 in the processor itself. In C++ the division would be undefined
        // behaviour, and the compiler could remove it or compute something else.
        asm volatile("xor %%ecx, %%ecx\n\tmov $1, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
#else
        raise(SIGFPE);
#endif
        break;
    }
    _exit(4);  // a fault resumed: must never happen
  }
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

}  // namespace

TEST(CrashReportDeathTest, ChildThatFaultsWritesItsReportAndDies) {
  struct Case {
    const char* pszName;
    EFault fault;
    int nSignal;
    const char* pszException;
  };
  const Case cases[] = {
      {"store to a page without access", EFault::kStore, SIGSEGV, "an Access Violation (0xc0000005)"},
      {"stack overflow", EFault::kStackOverflow, SIGSEGV, "a Stack Overflow (0xc00000fd)"},
      {"abort", EFault::kAbort, SIGABRT, "an Unknown exception type (0xe0000006)"},
#if defined(__x86_64__)
      {"integer division by zero", EFault::kDivide, SIGFPE, "an Integer Divide by Zero (0xc0000094)"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    const fs::path folder = MakeTempDir();
    const int status = CrashChild(folder, c.fault, false);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    // The child has to die of the original signal even though a handler ran, so that whoever waits
    // for it sees the real cause.
    EXPECT_EQ(c.nSignal, WTERMSIG(status));

    const std::vector<fs::path> reports = ReportsIn(folder);
    ASSERT_EQ(1u, reports.size());
    const std::string strReport = ReadFile(reports[0]);
    EXPECT_EQ(0u, strReport.find("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n<errorreport>\r\n<message>\r\n"));
    EXPECT_NE(std::string::npos, strReport.find(c.pszException)) << strReport.substr(0, 300);
    EXPECT_NE(std::string::npos, strReport.find("<EIP value=\"0x"));
    // The end tag with its line break is 16 characters long. Finding it exactly there shows that
    // the report is complete and that nothing follows it.
    EXPECT_EQ(strReport.size() - 16, strReport.find("</errorreport>\r\n"));
    ExpectCdataIntact(strReport);
    // The other faults do not pass through this function, so its name can be expected only for the
    // store.
    if (c.fault == EFault::kStore) {
      EXPECT_NE(std::string::npos, strReport.find("VelionTestCallerOfFault")) << strReport;
    }

    // The day's log names the report.
    std::string strLog;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().extension() == ".log") strLog = ReadFile(entry.path());
    }
    const std::string strLine = "\texception\tException occurred (report stored [" +
                                reports[0].filename().string() + "])\t1\t0\t0\r\n";
    // The line must carry the file name of the report just found, which ties the log entry to this
    // crash.
    EXPECT_NE(std::string::npos, strLog.find(strLine)) << strLog;
    // Setting the variable prints the report to stderr, so it can be read before the folder is
    // removed.
    if (std::getenv("VELION_KEEP_REPORT")) std::fprintf(stderr, "%s\n", strReport.c_str());
    fs::remove_all(folder);
  }
}

TEST(CrashReportDeathTest, TwoReportsInOneSecondGetDistinctNames) {
  const fs::path folder = MakeTempDir();
  for (int i = 0; i < 3; ++i) {
    const int status = CrashChild(folder, EFault::kStore, true);
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  std::vector<std::string> names;
  for (const fs::path& p : ReportsIn(folder)) names.push_back(p.filename().string());
  char szStamp[32];
  CFixedText stamp(szStamp, sizeof szStamp);
  // Builds the stamp from the same fixed instant, less the same shift, to predict the names of the
  // reports.
  AppendReportStamp(stamp, FixedWall() - DefaultClockShift());
  const std::string s = szStamp;
  // The first report has no number and the later ones get -2 and -3. In the sorted list the plain
  // name comes last, because "-" sorts before ".".
  EXPECT_EQ((std::vector<std::string>{"error-" + s + "-2.xml", "error-" + s + "-3.xml", "error-" + s + ".xml"}), names);
  fs::remove_all(folder);
}

// The dynamic loader holds its lock while it runs an indirect function's resolver for
// dlsym: a resolver that never returns keeps the lock, as a thread stopped inside dlopen
// would when the fault leaves it waiting for memory the faulting thread holds.
namespace {
std::atomic<bool> g_bResolverEntered{false};
using StuckFunction = int (*)();
extern "C" __attribute__((no_sanitize("address", "undefined"))) StuckFunction VelionTestStuckResolver() {
  g_bResolverEntered.store(true);
  // pause returns after a handled signal, so it needs the loop to keep the resolver from
  // returning.
  for (;;) pause();
}
}  // namespace
extern "C" int VelionTestStuckFunction() __attribute__((ifunc("VelionTestStuckResolver")));

TEST(CrashReportDeathTest, ReportIsWrittenWhileAnotherThreadHoldsTheLoaderLock) {
  const fs::path folder = MakeTempDir();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Installed while the loader is still free; just the crash itself has to cope with the held
    // lock.
    if (!InstallCrashReport(folder.string() + "/")) _exit(3);
    // Detached because dlsym does not return here, so a join would wait forever. The fault waits
    // for the flag, which the resolver sets once it is running inside the loader.
    std::thread([] { dlsym(RTLD_DEFAULT, "VelionTestStuckFunction"); }).detach();
    while (!g_bResolverEntered.load()) usleep(1000);
    VelionTestCallerOfFault();
    _exit(4);
  }
  int status = 0;
  pid_t nDone = 0;
  // Polls 400 times at 50 ms, about 20 s. A blocking wait would hang the whole test run if the
  // handler got stuck on the lock.
  for (int i = 0; i < 400 && (nDone = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(50000);
  if (nDone != child) {
    kill(child, SIGKILL);
    // Collects the killed child, so that it does not stay behind as a zombie.
    waitpid(child, &status, 0);
    fs::remove_all(folder);
    FAIL() << "the crash handler hung";
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  const std::vector<fs::path> reports = ReportsIn(folder);
  ASSERT_EQ(1u, reports.size());
  const std::string strReport = ReadFile(reports[0]);
  EXPECT_NE(std::string::npos, strReport.find("VelionTestCallerOfFault")) << strReport;
  EXPECT_EQ(strReport.size() - 16, strReport.find("</errorreport>\r\n"));
  fs::remove_all(folder);
}

namespace {
// A message thread whose handler overflows its stack.
class COverflowingThread : public CNGSMessageThread {
 protected:
  // The message does not matter: whatever arrives starts the recursion on the message thread's own
  // stack.
  void HandleMessage(std::unique_ptr<CMessage>) override { VelionTestRecurse(0); }
};
}  // namespace

// A handler cannot run on a stack that is already full, and an alternate signal stack belongs to a
// single thread. Covering the main thread is therefore not enough, and this test crashes on
// another one.
TEST(CrashReportDeathTest, StackOverflowOnAMessageThreadIsReported) {
  const fs::path folder = MakeTempDir();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!InstallCrashReport(folder.string() + "/")) _exit(3);
    COverflowingThread thread;
    if (!thread.Start()) _exit(5);
    thread.Post(std::make_unique<CMessage>(MSG_LOG_ITEM, 0, 0, 0));
    // Keeps the process alive while the other thread crashes. If nothing happens for 30 s, the
    // child exits with 4 and the signal check below fails.
    sleep(30);
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(SIGSEGV, WTERMSIG(status));
  const std::vector<fs::path> reports = ReportsIn(folder);
  ASSERT_EQ(1u, reports.size());
  EXPECT_NE(std::string::npos, ReadFile(reports[0]).find("a Stack Overflow (0xc00000fd)"));
  fs::remove_all(folder);
}

#if defined(__x86_64__)
namespace {
// Refuses process_vm_readv, as container sandboxes commonly do.
bool RefuseProcessVmReadv() {
  // Loads the system call number and compares it. On a match the next instruction returns EPERM to
  // the caller; otherwise one instruction is skipped and the call is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // An unprivileged process may install a filter only after giving up new privileges, hence the
  // order. The filter cannot be taken off again, so this must run in a child process.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}
}  // namespace

TEST(CrashReportDeathTest, MemoryReadsOfThreadsReportingAtOnceStayApart) {
  // Where memory cannot be read across the call, readable memory is told apart through a
  // pipe; two threads dumping their stacks at once must each get their own bytes.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The filter is in place before the threads start, and they inherit it.
    if (!InstallCrashReport("/tmp/") || !RefuseProcessVmReadv()) _exit(3);
    std::atomic<int> nWrong{0};
    auto reader = [&](char c) {
      char source[64], dest[64];
      std::memset(source, c, sizeof source);
      for (int i = 0; i < 20000; ++i) {
        // Clears the bytes of the previous round, which would otherwise make a read that copied
        // nothing look correct.
        std::memset(dest, 0, sizeof dest);
        // A short count is as wrong as a foreign byte. Since one thread reads only the letter a
        // and the other only b, any mix-up between them shows in the comparison.
        if (platform::ReadMemorySafely(reinterpret_cast<uintptr_t>(source), dest, sizeof dest) != sizeof dest ||
            std::memcmp(source, dest, sizeof dest) != 0) {
          ++nWrong;
        }
      }
    };
    std::thread a(reader, 'a'), b(reader, 'b');
    a.join();
    b.join();
    _exit(nWrong.load() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // Tells a child that was killed by a signal from one that finished and reported its result
  // through the exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}
#endif
