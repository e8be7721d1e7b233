#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/LogFile.h"
#include "platform/CrashHandler.h"

// The crash report: four XML fragments that describe a fault (message, system, stack,
// registers), written into "error-<stamp>.xml" in the log folder.
//
// Two ways lead to a report. A fatal signal (a hardware fault, an abort) is handled on the
// faulting thread's alternate stack: the handler writes the report file itself, appends an
// "exception" line to the day's log file when it exists, and the process then dies of the
// signal; it never resumes on memory that may be corrupt. A fault that the program can
// survive (an exception caught at a message handler's boundary) goes to the logging service
// as MSG_ERROR_REPORT (WriteCrashReport), which writes the same file.

// Exception codes named in the report; a fault by signal gets the code of its kind.
constexpr uint32_t kCodeAccessViolation = 0xC0000005;
constexpr uint32_t kCodeStackOverflow = 0xC00000FD;
constexpr uint32_t kCodeCppException = 0xE06D7363;

const char* GetExceptionName(uint32_t nCode);
uint32_t ExceptionCodeOfSignal(int nSignal, int nSignalCode, bool bStackOverflow);

// Hex and character dump of the stack from nStart up to the stack base or 12288 bytes,
// whichever is lower (nStackBase 0: unknown). Memory that cannot be read ends the dump with a
// notice. The character column never contains "]]>", so the dump can stand in CDATA.
void DumpStack(CFixedText& text, uintptr_t nStart, uintptr_t nStackBase);
// The lines of the system element (without the element itself).
void AppendSystemInfo(CFixedText& text, int64_t nServerTime);

// Room each fragment needs at most.
constexpr size_t kMessageFragmentSize = 1024;
constexpr size_t kSystemFragmentSize = 4096;
constexpr size_t kStackFragmentSize = 192 * 1024;
constexpr size_t kRegistersFragmentSize = 1024;

// Builds the four fragments into the given texts (sized as above). No allocation, so the
// signal handler can use it. pszWhat, when given, follows the message's sentence on a line of
// its own, escaped: it is the fault's own text and may hold anything.
void BuildCrashFragments(const platform::CCrashContext& context, uint32_t nCode, int64_t nServerTime,
                         CFixedText& message, CFixedText& system, CFixedText& stack, CFixedText& registers,
                         const char* pszWhat = nullptr);

struct SCrashFragments {
  std::string strMessage;
  std::string strSystem;
  std::string strStack;
  std::string strRegisters;
};
SCrashFragments BuildCrashFragments(const platform::CCrashContext& context, uint32_t nCode,
                                    const char* pszWhat = nullptr);

// The report of a fault the program survives (an exception caught at a message handler's
// boundary, with the code that names it, e.g. kCodeCppException, and the exception's text):
// MSG_ERROR_REPORT to the kernel, whose logging service writes the file. The main loop and
// every module container report the same way.
class CMessage;
std::unique_ptr<CMessage> MakeCrashReport(const platform::CCrashContext& context, uint32_t nCode,
                                          const char* pszWhat = nullptr);
// Builds the report and posts it to the kernel; without a kernel it is built and dropped.
class CNGSMessageQueue;
void WriteCrashReport(const platform::CCrashContext& context, uint32_t nCode, CNGSMessageQueue* pKernel,
                      const char* pszWhat = nullptr);

// Installs the handler of fatal signals that writes reports into the log folder (a folder
// text ending with '/'). The product name, program path and user name are taken now.
bool InstallCrashReport(const std::string& strLogFolder);
