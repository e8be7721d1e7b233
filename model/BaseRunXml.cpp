// The run's XML form: attributes of one element, for the import and export of event data.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/BoundedFormat.h"
#include "foundation/NumberFormat.h"
#include "foundation/TimeText.h"
#include "foundation/XMLDocument.h"
#include "model/BaseRun.h"
#include "platform/TimeZone.h"

namespace {

const char* const kTypeNames[] = {"practice", "qualify", "race", "timetrial", "handicap"};

// The qualification rules by type, and how each carries its value: a position or lap count as a
// whole number, a time in microseconds as a time text, the others as a number. The leader's
// lap counts are written as numbers but read as whole numbers.
constexpr uint8_t kQualificationCount = 8;
const char* const kQualificationNames[kQualificationCount] = {
    "none", "max-position", "max-best-laptime", "max-avg-best-laptime", "min-laptime",
    "min-leader-laps-up", "min-leader-laps-down", "min-laps"};
enum EValueKind { kNone, kWhole, kNumber, kTime };
EValueKind QualificationValueKind(uint8_t nType, bool bReading) {
  switch (nType) {
    case 1: case 7: return kWhole;
    case 5: case 6: return bReading ? kWhole : kNumber;
    case 2: case 3: return kNumber;
    case 4: return kTime;
    default: return kNone;
  }
}

// The leading decimal number of a text, as atoi reads it, held inside int.
int LeadingInt(const std::string& strText) {
  errno = 0;
  const long n = std::strtol(strText.c_str(), nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return static_cast<int>(n);
}

// A stored value as a whole number for a text; values no int or time can hold are clamped.
int ToInt(double d) {
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}
int64_t ToTime(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return kNoTime - 1;
  if (d <= -9.2e18) return -(kNoTime - 1);
  return static_cast<int64_t>(d);
}

// Local wall time, in microseconds counted as if UTC, of a UTC second: the shift of the zone
// in force at that moment, daylight saving included.
int64_t LocalFromUtc(uint32_t nUtcSeconds) {
  const int64_t nUtc = static_cast<int64_t>(nUtcSeconds) * kOneSecond;
  return nUtc - platform::TimeZoneShiftMicros(nUtc);
}

// The UTC moment of a local wall time. The shift is looked up at the moment the wall time
// names, so a summer date takes the summer shift; a wall time that a change of the clocks
// skips or repeats takes the shift found after the change.
int64_t UtcFromLocal(int64_t nLocal) {
  int64_t nUtc = nLocal + platform::TimeZoneShiftMicros(nLocal);
  nUtc = nLocal + platform::TimeZoneShiftMicros(nUtc);
  return nUtc;
}

}  // namespace

bool CBaseRun::SerializeXml(CXMLDocument& document, bool bLoad) {
  char sz[64];
  if (!bLoad) {
    document.SetAttribute("name", m_strName.c_str());
    document.SetAttribute("shortname", m_strPreamble.c_str());
    const int64_t nLocal = LocalFromUtc(m_nDateTime);
    document.SetAttribute("date", FormatDate(sz, sizeof sz, nLocal));
    const int64_t nTimeOfDay = ((nLocal % kOneDay) + kOneDay) % kOneDay;
    document.SetAttribute("time", FormatTime(sz, sizeof sz, nTimeOfDay, false, 0, false, 0, 0));
    if (m_nType < sizeof kTypeNames / sizeof kTypeNames[0]) document.SetAttribute("type", kTypeNames[m_nType]);
    document.SetAttribute("startmethod", (m_nFlags & kFlagStartStaggered) ? "staggered" : "flag");
    if (m_nMinimumLapTime != kNoTime)
      document.SetAttribute("minimumlaptime", FormatTime(sz, sizeof sz, m_nMinimumLapTime, false, 3, false, 0, 0));
    // "laptimefromgreen" wins, as everything that counts laps reads that flag first. Written
    // as "lap", a run counted from the green flag would come back from its own XML counted from
    // its first lap.
    document.SetAttribute("countfirst", (m_nFlags & kFlagCountFromGreen)  ? "laptimefromgreen"
                                        : (m_nFlags & kFlagCountFirstLap) ? "lap"
                                                                          : "none");
    sz[0] = '\0';
    const uint8_t nQualification = m_nQualificationType < kQualificationCount ? m_nQualificationType : 0;
    switch (QualificationValueKind(nQualification, false)) {
      case kWhole: FormatBounded(sz, sizeof sz, "%d", ToInt(m_dQualificationValue)); break;
      case kNumber: FormatNumber(sz, sizeof sz, m_dQualificationValue); break;
      case kTime: FormatTime(sz, sizeof sz, ToTime(m_dQualificationValue), false, 3, false, 0, 0); break;
      default: break;
    }
    document.SetAttribute("qualificationtype", kQualificationNames[nQualification]);
    document.SetAttribute("qualificationvalue", sz);
    return true;
  }

  m_strName = document.GetAttribute("name");
  m_strPreamble = document.GetAttribute("shortname");

  bool bDateRead = false;
  int64_t nMidnight = 0;
  // The date's first three numbers, whatever follows them ("2026-07-04T09:00" is 4 July); the
  // time of day is the "time" attribute's, midnight without one. A time that is no time of day
  // ("25:00:00", "9:75") would move the start to a day or an hour nobody wrote: it is not taken.
  const std::string strTime = document.GetAttribute("time");
  int64_t nTimeOfDay = 0;
  if (ParseCalendarDate(document.GetAttribute("date").c_str(), nMidnight) &&
      (strTime.empty() || ParseTimeOfDay(strTime.c_str(), nTimeOfDay))) {
    const int64_t nUtc = UtcFromLocal(nMidnight + nTimeOfDay);
    // A start the 32-bit seconds cannot hold is not taken either.
    if (nUtc >= 0 && nUtc / kOneSecond <= static_cast<int64_t>(UINT32_MAX)) {
      m_nDateTime = static_cast<uint32_t>(nUtc / kOneSecond);
      bDateRead = true;
    }
  }

  const std::string strType = document.GetAttribute("type");
  for (uint8_t i = 0; i < sizeof kTypeNames / sizeof kTypeNames[0]; ++i)
    if (strType == kTypeNames[i]) m_nType = i;

  m_nFlags = static_cast<uint16_t>(m_nFlags & ~(kFlagStartFlag | kFlagStartStaggered));
  m_nFlags |= document.GetAttribute("startmethod") == "staggered" ? kFlagStartStaggered : kFlagStartFlag;

  const std::string strMinimum = document.GetAttribute("minimumlaptime");
  if (!strMinimum.empty()) m_nMinimumLapTime = ParseTime(strMinimum.c_str());

  const std::string strCount = document.GetAttribute("countfirst");
  if (!strCount.empty()) {
    if (strCount == "lap") {
      // "lap" says how the run counts: a counting from green kept from before would contradict it.
      m_nFlags = static_cast<uint16_t>((m_nFlags | kFlagCountFirstLap) & ~kFlagCountFromGreen);
    } else if (strCount == "laptimefromgreen") {
      m_nFlags |= kFlagCountFirstLap | kFlagCountFromGreen;
    } else {
      m_nFlags = static_cast<uint16_t>(m_nFlags & ~(kFlagCountFirstLap | kFlagCountFromGreen));
    }
  }

  const std::string strQualType = document.GetAttribute("qualificationtype");
  const std::string strQualValue = document.GetAttribute("qualificationvalue");
  if (!strQualType.empty() && !strQualValue.empty()) {
    uint8_t nQualification = 0;
    for (uint8_t i = 1; i < kQualificationCount; ++i)
      if (strQualType == kQualificationNames[i]) nQualification = i;
    switch (QualificationValueKind(nQualification, true)) {
      case kWhole: SetQualification(nQualification, LeadingInt(strQualValue)); break;
      case kNumber: SetQualification(nQualification, ParseDouble(strQualValue.c_str())); break;
      case kTime: SetQualification(nQualification, static_cast<double>(ParseTime(strQualValue.c_str()))); break;
      default: m_nQualificationType = kQualifyNone; break;  // the value stays
    }
  }
  return bDateRead;
}
