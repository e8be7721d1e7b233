#pragma once
// Helpers of the text tests: a time zone and a comma-decimal locale for the length of a
// scope, and a fixed program clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdint>
#include <ctime>
#include <string>

#include "foundation/TextEnvironment.h"

class CScopedTimeZone {
 public:
  explicit CScopedTimeZone(const char* pszZone) {
    const char* pszOld = getenv("TZ");
    m_bHadOld = pszOld != nullptr;
    if (m_bHadOld) m_strOld = pszOld;
    setenv("TZ", pszZone, 1);
    tzset();
  }
  ~CScopedTimeZone() {
    if (m_bHadOld)
      setenv("TZ", m_strOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool m_bHadOld = false;
  std::string m_strOld;
};

// POSIX zone rules, so the tests need no zone database: central Europe, the US east coast and
// New Zealand (east of UTC with daylight saving in the southern summer).
constexpr const char* kZoneEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kZoneNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kZoneAuckland = "NZST-12NZDT,M9.5.0,M4.1.0/3";

// Switches the process to a locale whose decimal separator is a comma, compiled into a
// temporary folder; Available() is false where the locale tools are missing.
class CScopedCommaLocale {
 public:
  CScopedCommaLocale() {
    char szTemplate[] = "/tmp/velion_locale_XXXXXX";
    if (!mkdtemp(szTemplate)) return;
    m_strFolder = szTemplate;
    const std::string command = "localedef -i de_DE -f UTF-8 " + m_strFolder + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (system(command.c_str()) != 0) return;
    setenv("LOCPATH", m_strFolder.c_str(), 1);
    m_bAvailable = setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~CScopedCommaLocale() {
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    if (!m_strFolder.empty()) {
      const std::string command = "rm -rf " + m_strFolder;
      (void)!system(command.c_str());
    }
  }
  bool Available() const { return m_bAvailable; }

 private:
  std::string m_strFolder;
  bool m_bAvailable = false;
};

// A program clock and time-zone shift fixed by the test.
struct STestClock {
  static int64_t& ServerTime() {
    static int64_t n = 0;
    return n;
  }
  static int64_t& Shift() {
    static int64_t n = 0;
    return n;
  }
  static uint8_t& Decimals() {
    static uint8_t n = 3;
    return n;
  }
  static void Install() {
    STextEnvironment env;
    env.pfnServerTime = [] { return ServerTime(); };
    env.pfnClockShift = [] { return Shift(); };
    env.pfnTimeDecimals = [](int) { return Decimals(); };
    SetTextEnvironment(&env);
  }
  static void Remove() { SetTextEnvironment(nullptr); }
};
