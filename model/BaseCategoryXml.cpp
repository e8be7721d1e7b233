// The category's XML form: attributes of one element, for the import and export of event data.
#include <cstring>
#include <string>

#include "foundation/TimeText.h"
#include "foundation/XMLDocument.h"
#include "model/BaseCategory.h"
#include "model/LeadingNumber.h"

namespace {

// The index is the finish method code, so the order must follow the enum: kFinishLaps is 2 and
// "laps" stands at index 2.
const char* const kFinishMethodNames[] = {"none", "time", "laps", "timeandlaps", "timeorlaps", "individualonlaps",
                                          "individualontime"};
constexpr uint8_t kFinishMethodCount = sizeof kFinishMethodNames / sizeof kFinishMethodNames[0];

// Runs parallel to the rules array in SerializeXml, so both must keep the same order; the current
// rule has no suffix.
const char* const kSuffixes[] = {"", "practice", "race", "timetrial", "handicap"};

// The writer leaves out the fraction ("1:02:03"), which the time parser would take for
// seconds and a fraction; a text without one is read as whole seconds.
int64_t ReadRaceTime(std::string strText) {
  // "1:02:03" goes to the parser as "1:02:03.0", while a text that already has a point is passed
  // on unchanged.
  if (strText.find('.') == std::string::npos) strText += ".0";
  return ParseTime(strText.c_str());
}

}  // namespace

void CBaseCategory::WriteFinishMethod(CXMLDocument& document, uint8_t nCode, const char* pszAttribute) {
  document.SetAttribute(pszAttribute, kFinishMethodNames[nCode < kFinishMethodCount ? nCode : 0]);
}

uint8_t CBaseCategory::ReadFinishMethod(const CXMLDocument& document, const char* pszAttribute) {
  const std::string strValue = document.GetAttribute(pszAttribute);
  // Index 0 is skipped because "none" and an unknown name both end at the return below with the
  // same code.
  for (uint8_t i = 1; i < kFinishMethodCount; ++i)
    if (strValue == kFinishMethodNames[i]) return i;
  return kFinishNone;
}

// Loading treats missing attributes in two ways. The name and the five finish methods are assigned
// each time, a method without a known name becoming kFinishNone; the other members keep their
// present values when their attribute is missing.
void CBaseCategory::SerializeXml(CXMLDocument& document, bool bLoad) {
  SRule* rules[] = {&m_current, &m_rules[kPractice], &m_rules[kRace], &m_rules[kTimeTrial], &m_rules[kHandicap]};
  if (!bLoad) {
    document.SetAttribute("name", m_strName.c_str());
    document.SetAttribute("description", m_strDescription.c_str());
    document.SetAttribute("image", static_cast<int>(m_nImage));
    for (int i = 0; i < 5; ++i)
      WriteFinishMethod(document, rules[i]->nFinishMethod, (std::string("autofinishmethod") + kSuffixes[i]).c_str());
    // A rule without a distance is written as the number 65535, which is kNoDistance, and the cast
    // to 16 bits on loading turns it back into that.
    for (int i = 0; i < 5; ++i)
      document.SetAttribute((std::string("autofinishlaps") + kSuffixes[i]).c_str(), static_cast<int>(rules[i]->nRaceDistance));
    for (int i = 0; i < 5; ++i) {
      char sz[64];
      document.SetAttribute((std::string("autofinishtime") + kSuffixes[i]).c_str(),
                            FormatTime(sz, sizeof sz, rules[i]->nRaceTime, false, 0, false, 0, 0));
    }
    document.SetAttribute("starttimeoffset", m_nStartTimeOffset);
    document.SetAttribute("competitorinterval", m_nCompetitorInterval);
    document.SetAttribute("firstcompetitornumber", m_nFirstCompetitorNumber);
    return;
  }

  m_strName = document.GetAttribute("name");
  if (document.HasAttribute("description")) m_strDescription = document.GetAttribute("description");
  if (document.HasAttribute("image")) m_nImage = static_cast<uint8_t>(ParseLeadingInt(document.GetAttribute("image")));
  for (int i = 0; i < 5; ++i)
    rules[i]->nFinishMethod = ReadFinishMethod(document, (std::string("autofinishmethod") + kSuffixes[i]).c_str());
  for (int i = 0; i < 5; ++i) {
    // An empty text counts as missing here and for the times below, so the rule keeps the distance
    // it had.
    const std::string strLaps = document.GetAttribute((std::string("autofinishlaps") + kSuffixes[i]).c_str());
    if (!strLaps.empty()) rules[i]->nRaceDistance = static_cast<uint16_t>(ParseLeadingInt(strLaps));
  }
  for (int i = 0; i < 5; ++i) {
    const std::string strTime = document.GetAttribute((std::string("autofinishtime") + kSuffixes[i]).c_str());
    if (!strTime.empty()) rules[i]->nRaceTime = ReadRaceTime(strTime);
  }
  // These three are tested for presence, not for content: an attribute that is there but empty is
  // still parsed and replaces the value.
  if (document.HasAttribute("starttimeoffset"))
    m_nStartTimeOffset = ParseLeadingInt(document.GetAttribute("starttimeoffset"));
  if (document.HasAttribute("competitorinterval"))
    m_nCompetitorInterval = ParseLeadingInt(document.GetAttribute("competitorinterval"));
  if (document.HasAttribute("firstcompetitornumber"))
    m_nFirstCompetitorNumber = ParseLeadingInt(document.GetAttribute("firstcompetitornumber"));
}
