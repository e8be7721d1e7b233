/*
 * Imports a "groups" XML text as sub-events of a target event, with their runs, categories and
 * competitors, and exports such a tree as text. An import walks the document twice through the
 * same functions: the first walk changes no event or run and notes by element position what cannot
 * be read, the second applies the rest and looks those positions up. Import and export share one
 * document and its cursor, so an element entered must be left again before the walk goes on.
 * Categories and competitors are reached between Enter and Leave, which follow the containers of
 * one event or run for that time.
 */
#include "datamanager/DMEventXml.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "datamanager/DMCategory.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitor.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMEvent.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMFieldList.h"
#include "datamanager/DMRunList.h"
#include "datamanager/DataManager.h"
#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"
#include "kernel/MessageIds.h"
#include "model/BaseRun.h"

namespace {

constexpr uint8_t kEventXmlWarning = 50;
// Signed and 64 bits wide, so that day arithmetic can fall below zero or pass UINT32_MAX and still
// be compared.
constexpr int64_t kSecondsPerDay = 86400;

// The Data Manager itself as a follower of an event's or run's containers.
CModuleAddress OwnAddress() { return CModuleAddress(CDataManager::kModuleId, 0, 0); }

// A whole number in decimal digits with an optional sign, within [nMin, nMax].
bool ReadWhole(const std::string& s, int64_t nMin, int64_t nMax, int64_t& nValue) {
  const bool bSigned = !s.empty() && (s[0] == '-' || s[0] == '+');
  const bool bNegative = bSigned && s[0] == '-';
  size_t i = bSigned ? 1 : 0;
  // Refuses an empty text and a lone sign. Eighteen digits at most keep n below 10^18, so the loop
  // cannot overflow an int64_t; leading zeros count towards the eighteen.
  if (i == s.size() || s.size() - i > 18) return false;
  int64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + (s[i] - '0');
  }
  // Written even when the range check below fails: "70000" against 0 to 0xFFFF leaves 70000 in
  // nValue and returns false, so a caller must look at the result first.
  nValue = bNegative ? -n : n;
  return nValue >= nMin && nValue <= nMax;
}

// A decimal number as "%g" writes one: an optional sign, digits with at most one point, and an
// optional exponent.
bool IsDecimal(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  bool bDigit = false, bPoint = false;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      bDigit = true;
    } else if (s[i] == '.' && !bPoint) {
      bPoint = true;
    } else {
      return false;
    }
  }
  // At least one digit before the exponent: "5." and ".5" pass, "." and "-" do not.
  if (!bDigit) return false;
  if (i == s.size()) return true;
  ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  // An exponent needs digits of its own: "1e+06" passes, "1e" and "1e+" are refused.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// "h:mm:ss.f" and its shorter forms, with an optional leading '-'; empty is no time.
bool IsTimeText(const std::string& s) {
  if (s.empty()) return true;
  size_t i = s[0] == '-' ? 1 : 0;
  int nColons = 0;
  // bDigits tells whether a digit has come since the last separator. Each ':' or '.' needs one
  // before it and the text must end on one, so "1:02:03.4" passes while ":30", "1:" and "1.5:00"
  // do not. Only the form is judged, not the size of the parts: "99:99" passes.
  bool bDigits = false, bFraction = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      bDigits = true;
    } else if (c == ':' && bDigits && !bFraction && nColons < 2) {
      ++nColons;
      bDigits = false;
    } else if (c == '.' && bDigits && !bFraction) {
      bFraction = true;
      bDigits = false;
    } else {
      return false;
    }
  }
  return bDigits;
}

enum class ENumber { kWhole, kDecimal, kTime };

// One attribute and how its text is judged. nMin and nMax count for kWhole alone; the other kinds
// are judged by form and carry zeros there.
struct SNumberRule {
  const char* pszAttribute;
  ENumber eKind;
  int64_t nMin;
  int64_t nMax;
};

constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;

// Checked in this order, and only the first bad one is named in the log. A "startpos" of "65536"
// or "-1" makes the import pass over the whole competitor. "categoryid" must be readable too,
// although the competitor ends up in the category it stands under.
const SNumberRule kCompetitorNumbers[] = {
    {"categoryid", ENumber::kWhole, kInt32Min, kInt32Max},
    {"startpos", ENumber::kWhole, 0, 0xFFFF},
    {"points", ENumber::kDecimal, 0, 0},
};

// One bad attribute here skips the category together with the competitors below it. An attribute
// present but empty is refused as a whole number, yet passes as a time, where empty means no time.
const SNumberRule kCategoryNumbers[] = {
    {"image", ENumber::kWhole, 0, 0xFF},
    {"autofinishlaps", ENumber::kWhole, 0, 0xFFFF},
    {"autofinishlapspractice", ENumber::kWhole, 0, 0xFFFF},
    {"autofinishlapsrace", ENumber::kWhole, 0, 0xFFFF},
    {"autofinishlapstimetrial", ENumber::kWhole, 0, 0xFFFF},
    {"autofinishlapshandicap", ENumber::kWhole, 0, 0xFFFF},
    {"autofinishtime", ENumber::kTime, 0, 0},
    {"autofinishtimepractice", ENumber::kTime, 0, 0},
    {"autofinishtimerace", ENumber::kTime, 0, 0},
    {"autofinishtimetimetrial", ENumber::kTime, 0, 0},
    {"autofinishtimehandicap", ENumber::kTime, 0, 0},
    {"starttimeoffset", ENumber::kWhole, kInt32Min, kInt32Max},
    {"competitorinterval", ENumber::kWhole, kInt32Min, kInt32Max},
    {"firstcompetitornumber", ENumber::kWhole, kInt32Min, kInt32Max},
};

// The first attribute present whose text is not the number its form reads; empty when none.
template <size_t N>
std::string FirstBadNumber(const CXMLDocument& document, const SNumberRule (&rules)[N]) {
  for (const SNumberRule& rule : rules) {
    // An absent attribute is never bad; only text that is there has to be readable.
    if (!document.HasAttribute(rule.pszAttribute)) continue;
    const std::string strText = document.GetAttribute(rule.pszAttribute);
    int64_t nIgnored = 0;
    const bool bRead = rule.eKind == ENumber::kWhole   ? ReadWhole(strText, rule.nMin, rule.nMax, nIgnored)
                       : rule.eKind == ENumber::kDecimal ? IsDecimal(strText)
                                                         : IsTimeText(strText);
    if (!bRead) return rule.pszAttribute;
  }
  return std::string();
}

}  // namespace

CDMEventXml::CDMEventXml(CDataManager& owner) : m_owner(owner) {}

CDMEventXml::~CDMEventXml() = default;

// Null stands both for an id not handled here and for a request that was dropped or refused; the
// result alone does not tell them apart.
std::unique_ptr<CMessage> CDMEventXml::OnMessage(CMessage& message) {
  switch (message.m_nId) {
    case MSG_EVENT_GROUPS_IMPORT: return Import(message);
    case MSG_EVENT_GROUPS_EXPORT: return Export(message);
    default: return nullptr;
  }
}

// --- import ------------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMEventXml::Import(CMessage& message) {
  const uint32_t nTarget = message.GetUInt();
  std::string strText;
  message.ReadString(strText);
  // One check after both reads covers a missing id as well as a cut text.
  if (message.IsFailed()) {
    m_owner.DropRequest(message, "the event id or the text is cut short");
    return nullptr;
  }
  CDMEventList* pEvents = m_owner.GetEventList();
  CDMEvent* pTarget = pEvents ? pEvents->FindEvent(nTarget) : nullptr;
  if (!pTarget) {
    m_owner.DropRequest(message, "no such event");
    return nullptr;
  }
  m_nTargetEventId = nTarget;
  m_nGroupId = m_nRunId = 0;
  // The notes of an earlier import are element positions in its own document and would hit the
  // wrong elements in the one loaded next.
  m_skipped.clear();
  m_unusable.clear();
  m_document.LoadString(strText);
  std::string strWhy;
  if (!CheckRoot(strWhy)) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "The import below the event 0x%08X is refused: ", static_cast<unsigned>(nTarget));
    m_owner.Log("eventxml", sz + strWhy, kEventXmlWarning, 0);
    return nullptr;
  }
  // Everything is read before anything changes.
  WalkGroups(false);
  // Relies on the positions noted by the first walk, so the document must not be reloaded or
  // edited between the two.
  WalkGroups(true);
  // The index holds plain pointers to competitors owned elsewhere; none may be kept beyond the
  // request.
  m_registrations.clear();
  auto pReply = std::make_unique<CMessage>(MSG_EVENT_GROUPS_IMPORT, message);
  // The reply carries the target id alone. Elements that were skipped are told in the log and do
  // not turn the reply into a refusal.
  pReply->WriteUInt(nTarget);
  return pReply;
}

// Judges the text as a whole before either walk, and gives the reason in strWhy when it returns
// false. Validity comes first because the root's entry is used below without a check of its own.
bool CDMEventXml::CheckRoot(std::string& strWhy) {
  if (!m_document.IsValidDocument()) {
    strWhy = "the text is not one whole document";
    if (!m_document.GetResultText().empty()) strWhy += " (" + m_document.GetResultText() + ")";
    return false;
  }
  // The parser never resolves what a document type declares: a text that relies on one would
  // not be read as its writer meant. It can only stand before or after the root element.
  const XmlElementEntry* pRoot = m_document.GetElementEntry(m_document.GetElementEntry(0)->iFirstChild);
  const std::string& strText = m_document.GetDocumentText();
  const int32_t nRootEnd = pRoot->nStart + pRoot->nLength;
  // Scans only what lies outside the root. With a root that starts at 40 and is 200 long in a text
  // of 242 characters, the ranges are 0 to 40 and 240 to 242.
  for (const auto& [nFrom, nTo] : {std::make_pair(0, pRoot->nStart),
                                   std::make_pair(nRootEnd, static_cast<int32_t>(strText.size()))}) {
    XmlScanCursor cursor;
    cursor.pText = strText.c_str();
    cursor.nEnd = nTo;
    cursor.nScan = nFrom;
    cursor.nFlags = m_document.GetDocFlags();
    XmlMarkupToken token;
    for (int32_t nAt = cursor.nScan; nAt < nTo; nAt = cursor.nScan) {
      const int nType = ParseMarkupNode(cursor, token);
      // An error or a token that does not move the scan position ends the range; otherwise the
      // loop could stay on one spot for good.
      if (nType < 0 || cursor.nScan <= nAt) break;
      if (nType == kXmlNodeDoctype) {
        strWhy = "the text declares a document type";
        return false;
      }
    }
  }
  if (!m_document.FindElement("/groups")) {
    strWhy = "its root is not \"groups\"";
    return false;
  }
  return true;
}

// The absolute path puts the cursor back on the root, so each walk starts at the same place
// wherever the one before it stopped.
void CDMEventXml::WalkGroups(bool bApply) {
  if (!m_document.FindElement("/groups") || !m_document.EnterElement()) return;
  while (m_document.FindElement("group")) WalkGroup(bApply);
  m_document.LeaveElement();
}

// In the first walk owner stays empty and the children are only checked. In the second the group's
// event must exist before its children are visited, since runs are looked up under m_nGroupId and
// categories need owner.
void CDMEventXml::WalkGroup(bool bApply) {
  SOwner owner;
  if (bApply) {
    CDMEventList& events = *m_owner.GetEventList();
    const std::string strName = m_document.GetAttribute("name");
    // Matched by exact name among the target's sub-events not deleted: importing a group again
    // updates the event made before, while a deleted namesake is left alone and a new event is
    // made. Two groups of one name in the same text fall on one event.
    CDMEvent* pEvent = events.FindChildByName(m_nTargetEventId, strName);
    if (!pEvent) pEvent = events.CreateChildEvent(m_nTargetEventId, strName);
    pEvent->SerializeXml(m_document, true);
    events.SetChanged();
    pEvent->BroadcastModified();
    m_nGroupId = pEvent->GetEventId();
    owner.pEvent = pEvent;
  }
  if (!m_document.EnterElement()) return;
  // Steps through every child whatever its name, so "runs" and "categories" may come in either
  // order; other elements are passed over.
  while (m_document.FindElement()) {
    const std::string strName = m_document.GetNodeName();
    if (strName == "runs") {
      WalkRuns(bApply);
    } else if (strName == "categories") {
      // Without both containers this element is passed over; the cursor still stands on it, so the
      // next FindElement goes on from there.
      if (bApply && !Enter(owner, true)) continue;
      WalkCategories(bApply, bApply ? &owner : nullptr);
      if (bApply) Leave(owner);
    }
  }
  m_document.LeaveElement();
}

// The first walk needs no run list and goes down to the categories of each run all the same, so
// that their bad elements are noted. The second passes over every run when there is no such list.
void CDMEventXml::WalkRuns(bool bApply) {
  CDMRunList* pRuns = dynamic_cast<CDMRunList*>(m_owner.GetList(kRunList));
  if (!m_document.EnterElement()) return;
  // Any element name is a run here. Every run is found or made and takes its categories: what
  // of its form cannot be read is left as it was (CheckRun).
  while (m_document.FindElement()) {
    if (!bApply) {
      CheckRun();
    } else if (!pRuns) {
      continue;
    }
    SOwner owner;
    if (bApply) {
      const std::string strName = m_document.GetAttribute("name");
      CDMRun* pRun = pRuns->FindRunByName(m_nGroupId, strName);
      if (!pRun) pRun = pRuns->CreateRun(m_nGroupId, strName);
      pRun->SetEventId(static_cast<int32_t>(m_nGroupId));
      // A run that runs or has run keeps its settings and date; it still takes categories.
      if ((pRun->GetFlags() & (CDMRunList::kFlagRunning | CDMRunList::kFlagStarted)) == 0) {
        // SerializeXml reads the form in one go, good and bad attributes alike. The two values are
        // kept here so that those CheckRun marked can be put back afterwards; for a run just made
        // they are what CreateRun gave it.
        const uint32_t nStart = pRun->GetDateTime();
        const int64_t nMinimumLapTime = pRun->GetMinimumLapTime();
        pRun->SerializeXml(m_document, true);
        const uint8_t nUnusable = Unusable();
        if (nUnusable & kUnusableStart) pRun->SetDateTime(nStart);
        if (nUnusable & kUnusableMinimumLapTime) pRun->SetMinimumLapTime(nMinimumLapTime);
        // Comes after the start has been put back, because the shift keeps the time of day the run
        // has at this point. A run with an unreadable "date" can thus still be moved by a good
        // "eventdatediff".
        ShiftRunDate(*pRun);
        pRun->BroadcastModified();
      }
      // Outside the condition above, as a run that keeps its settings may still take categories.
      pRuns->SetChanged();
      m_nRunId = static_cast<uint32_t>(pRun->GetId());
      owner.pRun = pRun;
    }
    if (!m_document.EnterElement()) continue;
    // Each "categories" element gets its own Enter and Leave, so the registration index is rebuilt
    // from what the elements before it added.
    while (m_document.FindElement("categories")) {
      if (bApply && !Enter(owner, true)) continue;
      WalkCategories(bApply, bApply ? &owner : nullptr);
      if (bApply) Leave(owner);
    }
    m_document.LeaveElement();
  }
  m_document.LeaveElement();
}

// Notes which parts of a run's form the second walk must not take over. A run is never skipped for
// them: each bad part sets its own bit, and several can be set for one run.
void CDMEventXml::CheckRun() {
  uint8_t nUnusable = 0;
  if (m_document.HasAttribute("date")) {
    const std::string strTime = m_document.GetAttribute("time");
    int64_t nMidnight = 0, nTimeOfDay = 0;
    // A missing or empty "time" counts as good, so a date alone is enough for a start.
    const bool bTime = strTime.empty() || ParseTimeOfDay(strTime.c_str(), nTimeOfDay);
    CBaseRun scratch;
    // The scratch run is asked only when the time is good, so that a bad time is not reported as a
    // bad date. When both are bad, one line is logged, about the date.
    if (!ParseCalendarDate(m_document.GetAttribute("date").c_str(), nMidnight) ||
        (bTime && !scratch.SerializeXml(m_document, true))) {
      nUnusable |= kUnusableStart;
      LogLine("the run's \"date\" is not a calendar date within the 32-bit seconds; its start stays as it was");
    } else if (!bTime) {
      nUnusable |= kUnusableStart;
      // Quoted short: the line number finds the rest.
      LogLine("the run's \"time\" \"" + strTime.substr(0, 32) +
              "\" is not a time of day (h:mm or h:mm:ss, hours 0 to 23); its start stays as it was");
    }
  }
  if (m_document.HasAttribute("minimumlaptime") && !IsTimeText(m_document.GetAttribute("minimumlaptime"))) {
    nUnusable |= kUnusableMinimumLapTime;
    LogLine("the run's \"minimumlaptime\" is not a time; it stays as it was");
  }
  const std::string strDays = m_document.GetAttribute("eventdatediff");
  int64_t nDays = 0;
  if (!strDays.empty() && !ReadWhole(strDays, kInt32Min, kInt32Max, nDays)) {
    nUnusable |= kUnusableDays;
    LogLine("the run's \"eventdatediff\" is not a whole number; it is ignored for that run");
  }
  // Stored under the run element's position, and only when something is wrong; Unusable answers 0
  // for the others.
  if (nUnusable) m_unusable[m_document.GetCurrentPosition()] = nUnusable;
}

// The cursor must stand on the run element itself: after EnterElement the position is another one
// and the bits would not be found.
uint8_t CDMEventXml::Unusable() const {
  const auto it = m_unusable.find(m_document.GetCurrentPosition());
  return it == m_unusable.end() ? 0 : it->second;
}

// Changes the date only for a readable "eventdatediff"; with an empty or marked one the run keeps
// the date it has. The days count from the event the import was sent for, not from the group the
// run belongs to.
void CDMEventXml::ShiftRunDate(CDMRun& run) {
  const std::string strDays = m_document.GetAttribute("eventdatediff");
  int64_t nDays = 0;
  if (strDays.empty() || (Unusable() & kUnusableDays) ||
      !ReadWhole(strDays, kInt32Min, kInt32Max, nDays))
    return;
  const CDMEvent* pTarget = m_owner.GetEventList()->FindEvent(m_nTargetEventId);
  if (!pTarget) return;
  // The target's start day plus the days, at the run's time of day; reckoned wide, so that a
  // date beyond the 32-bit seconds is seen rather than wrapped.
  const int64_t nDateTime = run.GetDateTime();
  // With a target start of 1000000 (day 11), two days and a run at 200000 (27200 seconds into its
  // day), the result is 13 * 86400 + 27200 = 1150400. ExportRuns turns that back into 13 - 11 = 2.
  const int64_t nShifted = (static_cast<int64_t>(pTarget->GetStartDate()) / kSecondsPerDay + nDays) * kSecondsPerDay +
                           nDateTime % kSecondsPerDay;
  if (nShifted < 0 || nShifted > static_cast<int64_t>(UINT32_MAX)) {
    LogLine("the run's \"eventdatediff\" gives a date beyond the 32-bit seconds; it is ignored for that run");
    return;
  }
  run.SetDateTime(static_cast<uint32_t>(nShifted));
}

// pOwner is null in the first walk. In the second its containers must be held, that is, Enter has
// returned true.
void CDMEventXml::WalkCategories(bool bApply, const SOwner* pOwner) {
  if (!m_document.EnterElement()) return;
  while (m_document.FindElement("category")) {
    if (!bApply) {
      // A refused category is not entered, so its competitors are neither checked nor logged; the
      // second walk stops at the same element through IsSkipped.
      if (!CheckForm("category")) continue;
    } else if (IsSkipped()) {
      continue;
    }
    int32_t nCategoryId = -1;
    if (bApply) {
      auto pCategory = std::make_unique<CDMCategory>();
      pCategory->SerializeXml(m_document, true);
      // Read before the category is handed over, since the pointer is gone afterwards; looking
      // this id up then shows whether it was stored. No category already held is searched for:
      // each one in the text is added under a new id.
      nCategoryId = pOwner->pCategories->GetNextId();
      AddCategory(*pOwner, std::move(pCategory));
      // No id was left to give: the category was not stored, nor are its competitors.
      if (!pOwner->pCategories->Find(nCategoryId)) continue;
    }
    if (!m_document.EnterElement()) continue;
    while (m_document.FindElement("competitors")) WalkCompetitors(bApply, pOwner, nCategoryId);
    m_document.LeaveElement();
  }
  m_document.LeaveElement();
}

// Within one owner a competitor is known by its registration: one already held is changed in place
// and moved to this category, any other is added.
void CDMEventXml::WalkCompetitors(bool bApply, const SOwner* pOwner, int32_t nCategoryId) {
  if (!m_document.EnterElement()) return;
  while (m_document.FindElement("competitor")) {
    if (!bApply) {
      CheckForm("competitor");
      continue;
    }
    const std::string strRegistration = m_document.GetAttribute("registration");
    // Without a registration there is nothing to match by, so such a competitor is not imported.
    if (IsSkipped() || strRegistration.empty()) continue;
    CDMCompetitor* pHeld = FindByRegistration(strRegistration);
    if (pHeld) {
      // Copied before the form is read over the competitor; ModifyCompetitor is given the words it
      // had until then.
      const std::vector<uint32_t> former = pHeld->GetTransponderWords();
      pHeld->SerializeXml(m_document, true);
      // Set after SerializeXml so that the category the element stands under wins over whatever
      // the form has put there.
      pHeld->SetCategory(nCategoryId);
      // The form brings eight field values; the competitor keeps as many as there are fields.
      if (const CDMFieldList* pFields = m_owner.GetFieldList(CDMFieldList::kCompetitorFields)) pHeld->FitFields(*pFields);
      ModifyCompetitor(*pOwner, pHeld, former);
      // Read over the registration it was found by: the index follows.
      if (pHeld->GetRegistration() != strRegistration) {
        m_registrations.erase(strRegistration);
        // emplace does not replace: when another competitor already holds the new registration,
        // the index goes on pointing to that one.
        m_registrations.emplace(pHeld->GetRegistration(), pHeld);
      }
      continue;
    }
    auto pNew = std::make_unique<CDMCompetitor>();
    pNew->SerializeXml(m_document, true);
    pNew->SetCategory(nCategoryId);
    // Taken before the pointer is handed over, to find the stored competitor again. Once indexed,
    // it is updated rather than doubled when the same registration comes later in this
    // "categories" element.
    const int32_t nId = pOwner->pCompetitors->GetNextId();
    AddCompetitor(*pOwner, std::move(pNew));
    // The container gives the next id; at the top of the id range it may have none to give.
    if (CDMCompetitor* pAdded = pOwner->pCompetitors->Find(nId))
      m_registrations.emplace(pAdded->GetRegistration(), pAdded);
  }
  m_document.LeaveElement();
}

// Decides by the number tables alone and names the first bad attribute. Any text other than
// "competitor" is judged as a category. False means the element is already logged and noted as
// skipped.
bool CDMEventXml::CheckForm(const char* pszWhat) {
  std::string strBad;
  if (std::strcmp(pszWhat, "competitor") == 0) {
    CDMCompetitor scratch;
    scratch.SerializeXml(m_document, true);
    strBad = FirstBadNumber(m_document, kCompetitorNumbers);
  } else {
    CDMCategory scratch;
    scratch.SerializeXml(m_document, true);
    strBad = FirstBadNumber(m_document, kCategoryNumbers);
  }
  if (strBad.empty()) return true;
  Skip(std::string("the ") + pszWhat + "'s \"" + strBad + "\" is not a number it can hold");
  return false;
}

// Holds for the element under the cursor, so it must be asked before that element is entered.
bool CDMEventXml::IsSkipped() const { return m_skipped.count(m_document.GetCurrentPosition()) != 0; }

void CDMEventXml::Skip(const std::string& strWhy) {
  m_skipped.insert(m_document.GetCurrentPosition());
  LogLine("<" + m_document.GetNodeName() + "> skipped: " + strWhy);
}

// Names the line of the element under the cursor. Only the short prefix goes through the fixed
// buffer; strText is joined as a string and may have any length.
void CDMEventXml::LogLine(const std::string& strText) {
  char sz[96];
  std::snprintf(sz, sizeof sz, "Import below the event 0x%08X, line %d: ", static_cast<unsigned>(m_nTargetEventId),
                LineOf(m_document.GetCurrentPosition()));
  m_owner.Log("eventxml", sz + strText, kEventXmlWarning, 0);
}

int CDMEventXml::LineOf(int32_t iPos) const {
  const XmlElementEntry* pEntry = m_document.GetElementEntry(iPos);
  if (!pEntry) return 0;
  const std::string& strText = m_document.GetDocumentText();
  // Held between 0 and the length of the text, so that the iterator below stays inside it.
  const size_t nEnd = std::min(strText.size(), static_cast<size_t>(std::max<int32_t>(pEntry->nStart, 0)));
  return 1 + static_cast<int>(std::count(strText.begin(), strText.begin() + static_cast<std::ptrdiff_t>(nEnd), '\n'));
}

// Registers the Data Manager as a client first and then asks for the containers. A false result
// leaves no client behind, so Leave belongs only after true. When owner has both a run and an
// event, the run counts. With bIndex the competitors can be found by registration until Leave; the
// export does without.
bool CDMEventXml::Enter(SOwner& owner, bool bIndex) {
  if (owner.pRun) {
    owner.pRun->AddContainerClient(OwnAddress());
    owner.pCompetitors = owner.pRun->GetCompetitors();
    owner.pCategories = owner.pRun->GetCategories();
  } else if (owner.pEvent) {
    owner.pEvent->AddClient(OwnAddress());
    owner.pCompetitors = owner.pEvent->GetCompetitors();
    owner.pCategories = owner.pEvent->GetCategories();
  } else {
    return false;
  }
  if (!owner.pCompetitors || !owner.pCategories) {
    Leave(owner);
    return false;
  }
  m_registrations.clear();
  if (!bIndex) return true;
  // One pass; the first in id order keeps a registration that several competitors share.
  m_registrations.reserve(static_cast<size_t>(owner.pCompetitors->GetCount()));
  for (const auto& entry : owner.pCompetitors->GetCompetitors())
    if (!entry.second->GetRegistration().empty())
      m_registrations.emplace(entry.second->GetRegistration(), static_cast<CDMCompetitor*>(entry.second));
  return true;
}

// Drops the index and the container pointers along with the client, as neither may be used once
// the containers are no longer followed. pRun and pEvent stay, so the same owner can be entered
// again for the next "categories" element.
void CDMEventXml::Leave(SOwner& owner) {
  m_registrations.clear();
  if (owner.pRun)
    owner.pRun->RemoveContainerClient(OwnAddress());
  else if (owner.pEvent)
    owner.pEvent->RemoveClient(OwnAddress());
  owner.pCompetitors = nullptr;
  owner.pCategories = nullptr;
}

// Tests the run before the event, as Enter does, so the category goes to the owner whose
// containers are held. Without a run, pEvent must be set.
void CDMEventXml::AddCategory(const SOwner& owner, std::unique_ptr<CDMCategory> pCategory) {
  if (owner.pRun)
    owner.pRun->AddCategory(std::move(pCategory));
  else
    owner.pEvent->AddCategory(std::move(pCategory));
}

void CDMEventXml::AddCompetitor(const SOwner& owner, std::unique_ptr<CDMCompetitor> pCompetitor) {
  if (owner.pRun)
    owner.pRun->AddCompetitor(std::move(pCompetitor));
  else
    owner.pEvent->AddCompetitor(std::move(pCompetitor));
}

// former is the list of transponder words from before the change; the competitor itself already
// carries the new ones.
void CDMEventXml::ModifyCompetitor(const SOwner& owner, CDMCompetitor* pCompetitor, const std::vector<uint32_t>& former) {
  if (owner.pRun)
    owner.pRun->ModifyCompetitor(pCompetitor, &former);
  else
    owner.pEvent->ModifyCompetitor(pCompetitor, &former);
}

// Finds something only between an Enter with bIndex and its Leave; at other times the index is
// empty and the answer is null.
CDMCompetitor* CDMEventXml::FindByRegistration(const std::string& strRegistration) const {
  const auto it = m_registrations.find(strRegistration);
  return it == m_registrations.end() ? nullptr : it->second;
}

// --- export ------------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMEventXml::Export(CMessage& message) {
  const uint32_t nTarget = message.GetUInt();
  if (message.IsFailed()) {
    m_owner.DropRequest(message, "the event id is missing");
    return nullptr;
  }
  CDMEventList* pEvents = m_owner.GetEventList();
  if (!pEvents || !pEvents->FindEvent(nTarget)) {
    m_owner.DropRequest(message, "no such event");
    return nullptr;
  }
  m_nTargetEventId = nTarget;
  // The document is shared with the import, so it is started afresh before the elements are
  // inserted.
  m_document.LoadString(std::string());
  m_document.InsertElement("groups");
  m_document.EnterElement();
  for (const auto& entry : pEvents->GetEvents()) {
    CDMEvent& event = *static_cast<CDMEvent*>(entry.second);
    // Takes direct sub-events only; those further down are not written. Parent ids are signed:
    // 0x80000001 is held as -2147483647, and the cast makes it equal to the target's id again.
    if (static_cast<uint32_t>(event.GetParentId()) != nTarget || event.IsDeleted()) continue;
    ExportEvent(event);
  }
  m_document.LeaveElement();
  auto pReply = std::make_unique<CMessage>(MSG_EVENT_GROUPS_EXPORT, message);
  pReply->WriteUInt(nTarget);
  pReply->WriteString(m_document.GetDocumentText());
  return pReply;
}

void CDMEventXml::ExportEvent(CDMEvent& event) {
  m_nGroupId = event.GetEventId();
  m_document.InsertElement("group");
  event.SerializeXml(m_document, false);
  m_document.EnterElement();
  // Inserted before Enter, so the element is there, though empty, when the containers cannot be
  // had.
  m_document.InsertElement("categories");
  SOwner owner;
  owner.pEvent = &event;
  if (Enter(owner, false)) {
    ExportCategories(owner);
    Leave(owner);
  }
  // ExportCategories leaves the cursor on "categories" again, so "runs" becomes its sibling inside
  // the group.
  ExportRuns(event.GetEventId());
  m_document.LeaveElement();
}

// Writes "runs" in any case. The early return comes before EnterElement, so the cursor is still on
// the level the caller expects.
void CDMEventXml::ExportRuns(uint32_t nGroupId) {
  m_document.InsertElement("runs");
  const CDMRunList* pRuns = dynamic_cast<const CDMRunList*>(m_owner.GetList(kRunList));
  const CDMEvent* pTarget = m_owner.GetEventList()->FindEvent(m_nTargetEventId);
  if (!pRuns || !pTarget) return;
  m_document.EnterElement();
  // Runs flagged deleted are listed too, unlike sub-events.
  for (const auto& entry : pRuns->GetRuns()) {
    CDMRun& run = *static_cast<CDMRun*>(entry.second);
    if (static_cast<uint32_t>(run.GetEventId()) != nGroupId) continue;
    m_nRunId = static_cast<uint32_t>(run.GetId());
    m_document.InsertElement("run");
    run.SerializeXml(m_document, false);
    // Each time is cut to its day number before subtracting, so calendar days are counted and not
    // spans of 24 hours: a target at 1000000 (day 11) and a run at 1036800 (day 12) give 1, though
    // they are 36800 seconds apart. A run before the target's day gives a negative number.
    const int64_t nDays = static_cast<int64_t>(run.GetDateTime()) / kSecondsPerDay -
                          static_cast<int64_t>(pTarget->GetStartDate()) / kSecondsPerDay;
    // Must come before EnterElement, while the cursor is still on the run element.
    m_document.SetAttribute("eventdatediff", std::to_string(nDays).c_str());
    m_document.EnterElement();
    m_document.InsertElement("categories");
    SOwner owner;
    owner.pRun = &run;
    if (Enter(owner, false)) {
      ExportCategories(owner);
      Leave(owner);
    }
    m_document.LeaveElement();
  }
  m_document.LeaveElement();
}

// Expects the cursor on the "categories" element and the containers held by Enter, and leaves the
// cursor where it was.
void CDMEventXml::ExportCategories(const SOwner& owner) {
  // The competitors of each category in the container's order, found in one pass.
  std::map<int32_t, std::vector<CBaseCompetitor*>> byCategory;
  // Grouped by category id once instead of searching all competitors for each category. A
  // competitor whose id matches none of the owner's categories is not written.
  for (const auto& entry : owner.pCompetitors->GetCompetitors()) byCategory[entry.second->GetCategory()].push_back(entry.second);
  m_document.EnterElement();
  for (const auto& entry : owner.pCategories->GetCategories()) {
    CBaseCategory& category = *entry.second;
    m_document.InsertElement("category");
    category.SerializeXml(m_document, false);
    m_document.EnterElement();
    m_document.InsertElement("competitors");
    m_document.EnterElement();
    const auto it = byCategory.find(category.GetId());
    // A category without competitors keeps an empty "competitors" element.
    if (it != byCategory.end()) {
      for (CBaseCompetitor* pCompetitor : it->second) {
        m_document.InsertElement("competitor");
        pCompetitor->SerializeXml(m_document, false);
      }
    }
    // The first step goes from the competitors up to the category, the second up to the level
    // where the next category is inserted.
    m_document.LeaveElement();
    m_document.LeaveElement();
  }
  m_document.LeaveElement();
}
