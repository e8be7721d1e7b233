/*
 * Turns a crash context into an error report of four text fragments: message, system, stack and
 * registers. Two routes share the fragment builder: OnFatalSignal fills static buffers and writes
 * the report file itself, while MakeCrashReport uses heap buffers and puts the fragments into a
 * message, which WriteCrashReport posts. What should not be looked up during a fault is kept in
 * g_facts. InstallCrashReport fills those facts and the log folder first and installs the handler
 * last.
 */
#include "kernel/CrashReport.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"
#include "kernel/NGSMessageQueue.h"
#include "kernel/Package.h"
#include "platform/Clock.h"

namespace {

// What the report needs of the process, taken once before any fault: looking it up inside a
// signal handler would allocate.
struct SProcessFacts {
  char szProduct[128] = "";
  char szModule[512] = "Unknown";
  char szUser[198] = "Unknown";
  char szLogFolder[1024] = "";
  int nProcessors = 0;
  int64_t nShift = 0;
};
// Filled by TakeProcessFacts and InstallCrashReport; the signal handler only reads it.
SProcessFacts g_facts;
std::once_flag g_factsOnce;

void TakeProcessFacts() {
  // readlink writes no terminating null, so one byte is kept back for it: at most 511 characters
  // of path, then the null at index n.
  ssize_t n = readlink("/proc/self/exe", g_facts.szModule, sizeof g_facts.szModule - 1);
  if (n > 0) {
    g_facts.szModule[n] = '\0';
  } else {
    std::strcpy(g_facts.szModule, "Unknown");
  }
  passwd pw{};
  passwd* pResult = nullptr;
  char szBuffer[4096];
  // getpwuid_r also returns 0 when the user has no entry, and then leaves pResult null, so both
  // are tested. The strings of pw lie in szBuffer and end with this function, hence the copy.
  if (getpwuid_r(geteuid(), &pw, szBuffer, sizeof szBuffer, &pResult) == 0 && pResult && pw.pw_name) {
    CFixedText user(g_facts.szUser, sizeof g_facts.szUser);
    if (!user.Append(pw.pw_name)) user.Append("Unknown");
  }
  g_facts.nProcessors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  // Kept for ServerTimeForReport, which subtracts it from the wall clock when there is no package.
  g_facts.nShift = DefaultClockShift();
}

void EnsureProcessFacts() { std::call_once(g_factsOnce, TakeProcessFacts); }

// Prefers the live package, then the name InstallCrashReport remembered, then a fixed literal, so
// the message has a subject even without a package.
const char* ProductName() {
  if (CPackage* p = CPackage::GetInstance()) return p->GetProductName();
  return g_facts.szProduct[0] ? g_facts.szProduct : "Velion Cycling";
}

int64_t ServerTimeForReport() {
  if (CPackage* p = CPackage::GetInstance()) return p->GetServerTimeNoWait();
  return platform::WallMicros() - g_facts.nShift;
}

// The processor type number of the architecture (8664 for x86-64), as readers of the report know it.
int ProcessorType() {
#if defined(__x86_64__)
  return 8664;
#elif defined(__i386__)
  return 586;
#else
  return 0;
#endif
}

// < & > ' " as entities; no allocation. What does not fit is left out from there on, so a
// text cut short never ends in half an entity.
void AppendXmlEscaped(CFixedText& text, const char* psz) {
  for (; *psz && !text.IsOverflowed(); ++psz) {
    switch (*psz) {
      case '<': text.Append("&lt;"); break;
      case '&': text.Append("&amp;"); break;
      case '>': text.Append("&gt;"); break;
      case '\'': text.Append("&apos;"); break;
      case '"': text.Append("&quot;"); break;
      default: text.AppendChar(*psz); break;
    }
  }
}

// One line of at most 127 characters; a line that does not fit is left out.
class CLine {
 public:
  CLine() : m_text(m_sz, sizeof m_sz) {}
  CFixedText& operator*() { return m_text; }
  CFixedText* operator->() { return &m_text; }
  void AppendTo(CFixedText& target) {
    // All or nothing: an element is not added without its closing tag.
    if (!m_text.IsOverflowed()) target.Append(m_text.GetText(), m_text.GetLength());
  }

 private:
  // m_text writes into this array of the same object, so a CLine is used as a local and not
  // copied.
  char m_sz[128];
  CFixedText m_text;
};

// Megabytes, a remainder counting as one more.
int64_t Megabytes(uint64_t nBytes) { return static_cast<int64_t>((nBytes + 0xFFFFF) >> 20); }

// Pages of address space the process uses (first field of /proc/self/statm).
uint64_t VirtualBytesInUse() {
  // Plain open and read, since this also runs inside the signal handler, where stdio could
  // allocate or wait on a lock. A failure gives 0, which AppendSystemInfo then shows as the whole
  // address space being free.
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char sz[64];
  const ssize_t n = read(fd, sz, sizeof sz - 1);
  close(fd);
  if (n <= 0) return 0;
  uint64_t nPages = 0;
  // The text has no terminating null, so n bounds the scan, which ends at the first space. A first
  // field of 2500 gives 2500 pages, or 10240000 bytes with pages of 4096.
  for (ssize_t i = 0; i < n && sz[i] >= '0' && sz[i] <= '9'; ++i) nPages = nPages * 10 + static_cast<uint64_t>(sz[i] - '0');
  return nPages * static_cast<uint64_t>(getpagesize());
}

// The tags are added unescaped, so they must be literal markup. One CLine holds the element, which
// keeps its two tags together.
void AppendTag(CFixedText& text, const char* pszOpen, int64_t nValue, const char* pszClose) {
  CLine line;
  line->Append(pszOpen);
  line->AppendSigned(nValue);
  line->Append(pszClose);
  line.AppendTo(text);
}

// Indexed in step with context.registers, so the order must follow the platform's register
// constants; a swapped pair would label values wrongly.
const char* const kRegisterNames[platform::kRegCount] = {"EDI", "ESI", "EAX", "EBX", "ECX", "EDX",
                                                          "EIP", "EBP", "SegCs", "EFlags", "ESP", "SegSs"};

}  // namespace

// The article is part of the text because the name follows the word "caused" in the message. The
// numbers are Windows exception codes; ExceptionCodeOfSignal produces some of them, and others can
// come in as a caller's nCode.
const char* GetExceptionName(uint32_t nCode) {
  switch (nCode) {
    case 0x40010005: return "a Control-C";
    case 0x40010008: return "a Control-Break";
    case 0x80000002: return "a Datatype Misalignment";
    case 0x80000003: return "a Breakpoint";
    case 0xC0000005: return "an Access Violation";
    case 0xC0000006: return "an In Page Error";
    case 0xC0000017: return "a No Memory";
    case 0xC000001D: return "an Illegal Instruction";
    case 0xC0000025: return "a Noncontinuable Exception";
    case 0xC0000026: return "an Invalid Disposition";
    case 0xC000008C: return "a Array Bounds Exceeded";
    case 0xC000008D: return "a Float Denormal Operand";
    case 0xC000008E: return "a Float Divide by Zero";
    case 0xC000008F: return "a Float Inexact Result";
    case 0xC0000090: return "a Float Invalid Operation";
    case 0xC0000091: return "a Float Overflow";
    case 0xC0000092: return "a Float Stack Check";
    case 0xC0000093: return "a Float Underflow";
    case 0xC0000094: return "an Integer Divide by Zero";
    case 0xC0000095: return "an Integer Overflow";
    case 0xC0000096: return "a Privileged Instruction";
    case 0xC00000FD: return "a Stack Overflow";
    case 0xC0000142: return "a DLL Initialization Failed";
    case 0xE06D7363: return "a Microsoft C++ Exception";
    default: return "an Unknown exception type";
  }
}

// Gives a signal the Windows code nearest in meaning, so one table of names serves both routes.
// The signal number alone cannot tell a stack overflow from another bad access, so the caller
// passes that in.
uint32_t ExceptionCodeOfSignal(int nSignal, int nSignalCode, bool bStackOverflow) {
  switch (nSignal) {
    case SIGSEGV: return bStackOverflow ? kCodeStackOverflow : kCodeAccessViolation;
    case SIGBUS: return nSignalCode == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL: return (nSignalCode == ILL_PRVOPC || nSignalCode == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      // A SIGFPE with another code, such as one sent by kill, leaves both switches and becomes
      // 0xE0000008.
      switch (nSignalCode) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTINV: return 0xC0000090;
        case FPE_FLTSUB: return 0xC000008C;
        default: break;
      }
      break;
    case SIGTRAP: return 0x80000003;
    case SIGINT: return 0x40010005;
    case SIGQUIT: return 0x40010008;
    // SIGABRT, 6 on Linux, ends as 0xE0000006, which GetExceptionName calls unknown.
    default: break;
  }
  // A code of no named kind that still tells the signal.
  return 0xE0000000u | static_cast<uint32_t>(nSignal & 0xFF);
}

// Dumps at most 12288 bytes upwards from nStart as 32-bit words: 3072 words in 768 lines of four.
// A known stack base ends the dump earlier, and a base of zero sets no bound. A base at or below
// nStart gives no words, just the closing line break.
void DumpStack(CFixedText& text, uintptr_t nStart, uintptr_t nStackBase) {
  constexpr uintptr_t kMaxBytes = 12288;
  uintptr_t nEnd = nStart + kMaxBytes;
  if (nStackBase && nStackBase < nEnd) nEnd = nStackBase;
  const size_t nWords = nEnd > nStart ? (nEnd - nStart) / 4 : 0;

  for (size_t nLine = 0; nLine < nWords; nLine += 4) {
    // nLine counts words and moves in fours, so the second line, nLine 4, starts 16 bytes up.
    const uintptr_t nAddress = nStart + nLine * 4;
    const size_t nWanted = nWords - nLine < 4 ? nWords - nLine : 4;
    uint32_t words[4] = {};
    // The result is in bytes, and a word read in part is not shown. Fewer words than wanted end
    // the dump below, after the readable ones are printed.
    const size_t nInLine = platform::ReadMemorySafely(nAddress, words, nWanted * 4) / 4;
    if (nInLine > 0) {
      text.Append("0x");
      text.AppendUnsigned(nAddress, 16, 8);
      text.Append(": ");
      for (size_t i = 0; i < nInLine; ++i) {
        text.AppendUnsigned(words[i], 16, 8);
        text.AppendChar(' ');
      }
      // Nine blanks stand for each absent word, eight digits and a space, which keeps the
      // character column aligned.
      for (size_t i = nInLine; i < 4; ++i) text.Append("         ");
      char szChars[16];
      size_t nChars = 0;
      for (size_t i = 0; i < nInLine; ++i) {
        for (int b = 0; b < 4; ++b) {
          // Lowest byte first, which is memory order on a little-endian machine: bytes 41 42 43 44
          // print as the word 44434241 and the text ABCD.
          char c = static_cast<char>((words[i] >> (8 * b)) & 0xFF);
          // Where char is signed, bytes from 0x80 up are negative and fall under the first test.
          if (c < 32 || c > 126) c = '.';
          // The dump stands inside CDATA, which "]]>" would end.
          if (c == '>' && nChars >= 2 && szChars[nChars - 1] == ']' && szChars[nChars - 2] == ']') c = '.';
          szChars[nChars++] = c;
        }
      }
      // szChars has no terminating null, so its length goes along. The line break after each group
      // keeps a CDATA end mark from forming across two lines.
      text.Append(szChars, nChars);
      text.Append("\r\n");
    }
    if (nInLine < nWanted) {
      text.Append("Exception encountered during stack dump.\r\n");
      return;
    }
  }
  text.Append("\r\n");
}

// Each CLine holds one element, so a value that is too long costs that element and leaves the
// others whole.
void AppendSystemInfo(CFixedText& text, int64_t nServerTime) {
  {
    CLine line;
    line->Append("<time>");
    AppendTimeText(*line, nServerTime, true);
    line->Append("</time>\r\n");
    line.AppendTo(text);
  }
  {
    CLine line;
    line->Append("<modulename>");
    AppendXmlEscaped(*line, g_facts.szModule);
    line->Append("</modulename>\r\n");
    line.AppendTo(text);
  }
  {
    CLine line;
    line->Append("<username>");
    AppendXmlEscaped(*line, g_facts.szUser);
    line->Append("</username>\r\n");
    line.AppendTo(text);
  }
  text.Append("<processor>\r\n");
  AppendTag(text, "<count>", g_facts.nProcessors, "</count>\r\n");
  AppendTag(text, "<type>", ProcessorType(), "</type>\r\n");
  text.Append("</processor>\r\n");

  struct sysinfo info {};
  sysinfo(&info);
  // sysinfo counts memory in units of mem_unit bytes. If the call fails, info stays zeroed; the
  // unit of 1 then avoids nothing but a zero factor, and the sizes come out as 0.
  const uint64_t nUnit = info.mem_unit ? info.mem_unit : 1;
  const uint64_t nTotal = info.totalram * nUnit;
  const uint64_t nFree = (info.freeram + info.bufferram) * nUnit;
  // The address space a process may use: its limit, else what the architecture gives.
  uint64_t nVirtual = uint64_t{1} << 47;
  rlimit limit{};
  // With no limit set, 2^47 bytes stand, reported as 134217728 megabytes.
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) nVirtual = limit.rlim_cur;
  const uint64_t nVirtualUsed = VirtualBytesInUse();

  text.Append("<memory>\r\n");
  {
    CLine line;
    line->Append("<inuse>");
    // Free is held to at most the total so the unsigned subtraction cannot wrap, and multiplying
    // comes before the whole-number division: 8000 in total with 2000 free gives 6000 * 100 / 8000
    // = 75. A total of 0 gives 0.
    line->AppendUnsigned(nTotal ? (nTotal - (nFree < nTotal ? nFree : nTotal)) * 100 / nTotal : 0);
    line->Append("%</inuse>\r\n");
    line.AppendTo(text);
  }
  AppendTag(text, "<physical>", Megabytes(nTotal), "</physical>\r\n");
  AppendTag(text, "<physicalfree>", Megabytes(nFree), "</physicalfree>\r\n");
  AppendTag(text, "<pagingfile>", Megabytes(info.totalswap * nUnit), "</pagingfile>\r\n");
  AppendTag(text, "<pagingfilefree>", Megabytes(info.freeswap * nUnit), "</pagingfilefree>\r\n");
  AppendTag(text, "<totalvirtual>", Megabytes(nVirtual), "</totalvirtual>\r\n");
  AppendTag(text, "<totalvirtualfree>", Megabytes(nVirtual > nVirtualUsed ? nVirtual - nVirtualUsed : 0),
            "</totalvirtualfree>\r\n");
  text.Append("</memory>\r\n");
}

// Fills buffers the caller owns and makes no heap allocation of its own, because OnFatalSignal
// calls it during a fault; additions must keep to that. The process facts must have been taken
// before, or the system part shows their initial values.
void BuildCrashFragments(const platform::CCrashContext& context, uint32_t nCode, int64_t nServerTime,
                         CFixedText& message, CFixedText& system, CFixedText& stack, CFixedText& registers,
                         const char* pszWhat) {
  using namespace platform;
  message.Append("<message>\r\n");
  AppendXmlEscaped(message, ProductName());
  message.Append(" caused ");
  message.Append(GetExceptionName(nCode));
  message.Append(" (0x");
  message.AppendUnsigned(nCode, 16, 8);
  message.Append(") in module  at ");
  message.AppendUnsigned(context.registers[kRegCS], 16, 4);
  message.AppendChar(':');
  message.AppendUnsigned(context.registers[kRegIP], 16, 8);
  message.AppendChar('.');
  if (pszWhat && *pszWhat) {
    // Room is kept for the closing tag: a text too long is cut, never the element.
    static const char kClose[] = "</message>\r\n";
    char szWhat[kMessageFragmentSize];
    // sizeof kClose is 13, the 12 characters of the tag and its null. With 100 bytes of room,
    // nRoom is 87 and the added text gets a buffer of 88. A text that is too long overflows that
    // buffer and not message, so the closing tag can still be added.
    const size_t nRoom = message.GetRoom() > sizeof kClose ? message.GetRoom() - sizeof kClose : 0;
    CFixedText what(szWhat, std::min(sizeof szWhat, nRoom + 1));
    what.Append("\r\n");
    AppendXmlEscaped(what, pszWhat);
    message.Append(what.GetText(), what.GetLength());
  }
  message.Append("</message>\r\n");

  system.Append("<system>\r\n");
  AppendSystemInfo(system, nServerTime);
  system.Append("</system>\r\n");

  // The closing tags always fit: the dump and the frames leave room for them.
  static const char kClose[] = "</frames>\r\n</stack>\r\n";
  stack.Append("<stack>\r\n<dump>\r\n<![CDATA[\r\n");
  // The dump goes in unescaped, as CDATA needs no entities; DumpStack itself breaks up an end mark
  // in the data.
  DumpStack(stack, static_cast<uintptr_t>(context.registers[kRegSP]), context.nStackBase);
  stack.Append("]]>\r\n</dump>\r\n<frames>\r\n");
  // The first frame is the faulting function itself, which the message names by address.
  for (int i = 1; i < context.nFrames; ++i) {
    char szName[256];
    if (!FunctionNameOf(context.frames[i], szName, sizeof szName)) std::strcpy(szName, "[unknown function]");
    // Holds the longest case: 255 name characters, at up to 6 bytes each once escaped, are 1530
    // bytes, and the fixed parts and the address add well under 100.
    char szLine[2048];
    CFixedText line(szLine, sizeof szLine);
    line.Append("<frame addr=\"0x");
    line.AppendUnsigned(reinterpret_cast<uintptr_t>(context.frames[i]), 16, 8, true);
    line.Append("\" func=\"");
    AppendXmlEscaped(line, szName);
    line.Append("\"/>\r\n");
    // The first frame that does not fit ends the list, so the frames kept are the innermost ones,
    // without a gap.
    if (line.IsOverflowed() || line.GetLength() + sizeof kClose > stack.GetRoom()) break;
    stack.Append(line.GetText(), line.GetLength());
  }
  stack.Append(kClose);

  registers.Append("<registers>\r\n");
  for (int i = 0; i < kRegCount; ++i) {
    registers.AppendChar('<');
    registers.Append(kRegisterNames[i]);
    registers.Append(" value=\"0x");
    registers.AppendUnsigned(context.registers[i], 16, 8);
    registers.Append("\"/>\r\n");
  }
  registers.Append("</registers>\r\n");
}

// For reports made outside the signal handler. The heap buffers have the sizes of the handler's
// static ones, so both routes cut long texts at the same limits. The facts are taken here because
// InstallCrashReport may not have run.
SCrashFragments BuildCrashFragments(const platform::CCrashContext& context, uint32_t nCode, const char* pszWhat) {
  EnsureProcessFacts();
  std::vector<char> message(kMessageFragmentSize), system(kSystemFragmentSize), stack(kStackFragmentSize),
      registers(kRegistersFragmentSize);
  CFixedText m(message.data(), message.size()), s(system.data(), system.size()), k(stack.data(), stack.size()),
      r(registers.data(), registers.size());
  BuildCrashFragments(context, nCode, ServerTimeForReport(), m, s, k, r, pszWhat);
  return SCrashFragments{m.GetText(), s.GetText(), k.GetText(), r.GetText()};
}

std::unique_ptr<CMessage> MakeCrashReport(const platform::CCrashContext& context, uint32_t nCode, const char* pszWhat) {
  const SCrashFragments f = BuildCrashFragments(context, nCode, pszWhat);
  auto pMessage = std::make_unique<CMessage>(MSG_ERROR_REPORT, 0, 0, 0);
  // A reader must take the strings in this order. It is not the order of the file, where
  // OnFatalSignal writes registers before stack.
  pMessage->WriteString(f.strMessage);
  pMessage->WriteString(f.strSystem);
  pMessage->WriteString(f.strStack);
  pMessage->WriteString(f.strRegisters);
  return pMessage;
}

void WriteCrashReport(const platform::CCrashContext& context, uint32_t nCode, CNGSMessageQueue* pKernel,
                      const char* pszWhat) {
  std::unique_ptr<CMessage> pMessage = MakeCrashReport(context, nCode, pszWhat);
  // Without a queue the report is built and then freed unsent.
  if (pKernel) pKernel->Post(std::move(pMessage));
}

namespace {

// Static, because the heap may be damaged during a fault and a signal handler may have little
// stack.
char g_szMessage[kMessageFragmentSize];
char g_szSystem[kSystemFragmentSize];
char g_szStack[kStackFragmentSize];
char g_szRegisters[kRegistersFragmentSize];
char g_szPath[2048];
char g_szName[128];
char g_szLine[kLogLineSize];

// Runs inside the handler of a fatal signal: fixed buffers and plain system calls only.
void OnFatalSignal(const platform::CCrashContext& context) {
  // One time serves the fragments, the file name and the log line, so they agree.
  const int64_t nNow = ServerTimeForReport();
  const uint32_t nCode = ExceptionCodeOfSignal(context.nSignal, context.nSignalCode, context.bStackOverflow);
  CFixedText message(g_szMessage, sizeof g_szMessage), system(g_szSystem, sizeof g_szSystem),
      stack(g_szStack, sizeof g_szStack), registers(g_szRegisters, sizeof g_szRegisters);
  BuildCrashFragments(context, nCode, nNow, message, system, stack, registers);

  int fd = -1;
  // O_EXCL makes open fail with EEXIST when a name is taken, and the next attempt number is tried:
  // with the names of attempts 1 and 2 taken, the third is used. After 99 attempts, or at once on
  // another error such as an absent folder, no report is written.
  for (int nAttempt = 1; nAttempt < 100 && fd < 0; ++nAttempt) {
    CFixedText name(g_szName, sizeof g_szName);
    AppendReportFileName(name, nNow, nAttempt);
    CFixedText path(g_szPath, sizeof g_szPath);
    // Folder and name are joined as they are, with no separator put between them; the log path
    // below is built the same way.
    path.Append(g_facts.szLogFolder);
    path.Append(name.GetText());
    fd = open(path.GetText(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return;
  WriteAll(fd, kErrorReportHead, std::strlen(kErrorReportHead));
  WriteAll(fd, message.GetText(), message.GetLength());
  WriteAll(fd, system.GetText(), system.GetLength());
  WriteAll(fd, registers.GetText(), registers.GetLength());
  WriteAll(fd, stack.GetText(), stack.GetLength());
  WriteAll(fd, kErrorReportTail, std::strlen(kErrorReportTail));
  fsync(fd);
  close(fd);

  // The day's log tells where the report is, when the logging service has opened one.
  CFixedText path(g_szPath, sizeof g_szPath);
  // The path buffer is used again, as the report file is already closed.
  path.Append(g_facts.szLogFolder);
  AppendLogDate(path, nNow);
  path.Append(".log");
  // Without O_CREAT an absent log stays absent. O_APPEND puts the line at the end even while the
  // logging service has the same file open.
  fd = open(path.GetText(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    char szMessage[256];
    CFixedText text(szMessage, sizeof szMessage);
    text.Append("Exception occurred (report stored [");
    // g_szName still holds the name from the attempt that succeeded.
    text.Append(g_szName);
    text.Append("])");
    const size_t n = FormatLogLine(g_szLine, sizeof g_szLine, nNow, "exception", szMessage, 1, 0, 0);
    WriteAll(fd, g_szLine, n);
    fsync(fd);
    close(fd);
  }
  static const char kNotice[] = "Fatal fault: error report written to the log folder.\n";
  // sizeof counts the terminating null, which is left out of the output.
  WriteAll(STDERR_FILENO, kNotice, sizeof kNotice - 1);
}

}  // namespace

bool InstallCrashReport(const std::string& strLogFolder) {
  // Facts, folder and product must be in place before the handler goes in, since a fault can come
  // right after. A folder that does not fit gives false and leaves the handler uninstalled.
  EnsureProcessFacts();
  CFixedText folder(g_facts.szLogFolder, sizeof g_facts.szLogFolder);
  if (!folder.Append(strLogFolder.c_str())) return false;
  if (CPackage* p = CPackage::GetInstance()) {
    // Remembered for a fault that comes when the package no longer exists.
    CFixedText product(g_facts.szProduct, sizeof g_facts.szProduct);
    product.Append(p->GetProductName());
  }
  return platform::InstallCrashHandler(&OnFatalSignal);
}
