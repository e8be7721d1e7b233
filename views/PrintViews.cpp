/*
 * Builds the text rows printed above and below a report. The bits of the UniqueID parameter tell
 * whether the report is about a run, a merge or an event; that object leads to its event, and from
 * there to the root event, which supplies the track and the additional texts. Each row has three
 * text cells and a fixed number, and a text that cannot be found leaves its cell empty instead of
 * moving the rows after it. For a run, RunDescription composes the fourth header row from the
 * report's parameters.
 */
#include "views/PrintViews.h"

#include <ctime>

#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "kernel/Package.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BaseRun.h"
#include "model/BaseTrack.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"
#include "views/ViewLocale.h"

namespace {

// Kind bits inside an ID. The header tests run, then merge, then event, and the first bit found
// decides.
constexpr uint32_t kRunBit = 0x40000000;
constexpr uint32_t kMergeBit = 0x20000000;
constexpr uint32_t kEventBit = 0x80000000;
// Default for the category and prime parameters, meaning none was chosen. Cast to int32_t it
// becomes -1.
constexpr uint32_t kNone = 0xFFFFFFFF;
// Attribute of the texts that carry the report's content.
constexpr uint8_t kContent = 12;

std::string Translate(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// A text of at most nMax characters; longer ones come out empty.
template <size_t nMax, class... Args>
std::string Bounded(const char* pszFormat, Args... args) {
  // The extra byte holds the terminating zero, so Bounded<254> still returns a text of exactly 254
  // characters. Arguments go to a printf-style format, so a std::string must be passed through
  // c_str().
  char sz[nMax + 1];
  FormatBounded(sz, sizeof sz, pszFormat, args...);
  return sz;
}

// Drops an overlong text whole instead of cutting it: 127 bytes are kept, 128 give an empty
// string.
std::string Capped127(const std::string& str) { return str.size() <= 127 ? str : std::string(); }

// Event IDs have the top bit set and so are negative as int32_t. The cast restores the unsigned
// form that FindEvent takes.
CBaseEvent* EventOf(CViewData* pData, int32_t nEventId) { return pData->FindEvent(static_cast<uint32_t>(nEventId)); }

// The date follows the locale, and five past three in the afternoon reads 03:05 with the day half,
// or 15:05 on a 24-hour clock. A time that cannot be converted gives an empty text.
std::string RunDateText(uint32_t nSeconds) {
  struct tm broken;
  if (!SecondsToLocal(nSeconds, broken)) return std::string();
  const CViewLocale& locale = CViewLocale::GetInstance();
  return Capped127(locale.Format(locale.Is12Hour() ? "%x %I:%M %p" : "%x %H:%M", broken));
}

}  // namespace

// Replaces whatever the row held and returns the row, so that making, filling and adding it fit in
// one expression.
CPrintViewRow* CPrintViewRow::Cells(const std::string& str1, uint8_t n1, const std::string& str2, uint8_t n2,
                                    const std::string& str3, uint8_t n3) {
  Clear();
  AddStringCell(str1, n1);
  AddStringCell(str2, n2);
  AddStringCell(str3, n3);
  return this;
}

void CPrintHeaderView::Generate() {
  if (!m_Parameters.Get("UniqueID", m_nUniqueID)) m_nUniqueID = 0;
  AddColumn(kCellText, "lgHeader_Value1", 150, 0, false, false);
  AddColumn(kCellText, "lgHeader_Value2", 150, 0, false, false);
  AddColumn(kCellText, "lgHeader_Value3", 150, 1, false, false);

  CBaseRun* pRun = nullptr;
  CBaseMerge* pMerge = nullptr;
  CBaseEvent* pEvent = nullptr;
  // A failed lookup leaves its pointer null and the rows are still added, with empty texts. Only
  // an ID without a kind bit, such as the 0 used when the parameter is absent, ends with columns
  // and no rows.
  if (m_nUniqueID & kRunBit) {
    pRun = m_pData->FindRun(m_nUniqueID);
    if (pRun) pEvent = EventOf(m_pData, pRun->GetEventId());
  } else if (m_nUniqueID & kMergeBit) {
    pMerge = m_pData->FindMerge(m_nUniqueID);
    if (pMerge) pEvent = EventOf(m_pData, pMerge->GetEventId());
  } else if (m_nUniqueID & kEventBit) {
    pEvent = m_pData->FindEvent(m_nUniqueID);
  } else {
    return;
  }
  // Title and track come from the root event, while the second row names the event the run or
  // merge belongs to directly.
  CBaseEvent* pRoot = m_pData->FindRootEvent(pEvent);
  CBaseTrack* pTrack = pRoot ? m_pData->FindTrack(static_cast<uint32_t>(pRoot->GetTrackId())) : nullptr;

  std::string strRoot;
  if (pRoot)
    strRoot = static_cast<uint32_t>(pRoot->GetId()) == kEventBit ? Translate("lgLabel_Competitor_Database")
                                                                   : pRoot->GetName();
  AddRow((new CPrintHeaderViewRow(0))->Cells(strRoot, kContent, "", 0, "", 0));

  std::string strTrack;
  if (pTrack)
    strTrack = pTrack->GetName() + " " + CBaseViewRow::DoubleText(pTrack->GetLength()) + " " +
               Translate((pTrack->GetFlags() & CBaseTrack::kFlagMiles) ? "lgCombo_Miles" : "lgCombo_Km");
  AddRow((new CPrintHeaderViewRow(1))->Cells("", 0, pEvent ? pEvent->GetName() : "", kContent, strTrack, kContent));

  if (m_nUniqueID & kRunBit) {
    AddRow((new CPrintHeaderViewRow(2))
               ->Cells("", 0, pRun ? pRun->GetName() : "", kContent, pRun ? RunDateText(pRun->GetDateTime()) : "",
                       kContent));
    AddRow((new CPrintHeaderViewRow(3))->Cells("", 0, RunDescription(pRun), kContent, "", 0));
  } else if (m_nUniqueID & kMergeBit) {
    AddRow((new CPrintHeaderViewRow(2))->Cells("", 0, pMerge ? pMerge->GetName() : "", kContent, "", 0));
    // Stays kNone when no category was asked for, which leaves the fourth row empty. A category is
    // looked up only if the merge itself was found.
    uint32_t nFilter = kNone;
    m_Parameters.Get("CategoryFilter", nFilter);
    std::string strCategory;
    if (nFilter != kNone) {
      CBaseCategory* pCategory = pMerge ? m_pData->FindCategory(m_nUniqueID, static_cast<int32_t>(nFilter)) : nullptr;
      if (pCategory) strCategory = Capped127(pCategory->GetName());
    }
    AddRow((new CPrintHeaderViewRow(3))->Cells("", 0, strCategory, kContent, "", 0));
  } else {
    // Keeps the header at four rows for an event too, as for a run or a merge.
    AddRow((new CPrintHeaderViewRow(2))->Cells("", 0, "", 0, "", 0));
    AddRow((new CPrintHeaderViewRow(3))->Cells("", 0, "", 0, "", 0));
  }
}

// Picks the first description that applies: a result at a given lap or prime, then the report's
// own title, then the run's type with its distance. Each branch adds the category name when there
// is one.
std::string CPrintHeaderView::RunDescription(const CBaseRun* pRun) const {
  if (!pRun) return std::string();
  int32_t nLeadLap = 0;
  std::string strReport;
  uint32_t nFilter = kNone;
  uint32_t nPrime = kNone;
  m_Parameters.Get("LeadLap", nLeadLap);
  m_Parameters.Get("Report", strReport);
  m_Parameters.Get("CategoryFilter", nFilter);
  m_Parameters.Get("PrimeIndex", nPrime);

  const CBaseCategoryContainer* pCategories = pRun->GetCategoryContainer();
  const CBaseCategory* pCategory =
      pCategories && nFilter != kNone ? pCategories->Find(static_cast<int32_t>(nFilter)) : nullptr;
  const std::string strCategory = pCategory ? pCategory->GetName() : std::string();
  // Primes belong to a category, so without a category filter the prime parameter has no effect.
  const CBasePrime* pPrime =
      pCategory && nPrime != kNone ? pCategory->FindPrime(static_cast<int32_t>(nPrime)) : nullptr;
  const std::string strPrime = pPrime ? pPrime->GetName() : std::string();

  if (nLeadLap >= 1) {
    // A named prime takes precedence over the lap number. Without one, lap 5 and a category Pro
    // give the translated label followed by ": 5 (Pro)".
    if (!strPrime.empty())
      return Bounded<254>("%s: %s (%s)", Translate("lgcycleLabel_Prime").c_str(), strPrime.c_str(),
                          strCategory.c_str());
    const std::string strLap = Translate("lgLabel_Result_Of_Lap");
    if (!strCategory.empty()) return Bounded<254>("%s: %d (%s)", strLap.c_str(), nLeadLap, strCategory.c_str());
    return Bounded<254>("%s: %d", strLap.c_str(), nLeadLap);
  }
  if (!strReport.empty()) {
    if (!strCategory.empty()) return Bounded<254>("%s (%s)", strReport.c_str(), strCategory.c_str());
    // The title is passed as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    return Bounded<254>("%s", strReport.c_str());
  }

  static const char* const kTypeKeys[] = {"lgLabel_Practice", "lgLabel_Qualify", "lgLabel_Race"};
  std::string strText =
      Capped127(Translate(pRun->GetType() < 3 ? kTypeKeys[pRun->GetType()] : "lgLabel_Unknown"));
  const bool bOneCategory = pCategories && pCategories->GetCategories().GetCount() == 1;
  // With several categories and no filter there is no single distance to state, so the type alone
  // is returned.
  if (nFilter == kNone && !bOneCategory) return strText;

  // Each addition is bounded by itself: one that is too long is left out and the text before it
  // stays.
  if (!strCategory.empty()) strText += Bounded<127>(" - %s", strCategory.c_str());
  // A filter of none reads the run's first category, here its only one.
  const int32_t nCategoryId = static_cast<int32_t>(nFilter);
  const uint16_t nDistance = pRun->GetRaceDistance(nCategoryId);
  const int64_t nRaceTime = pRun->GetRaceTime(nCategoryId);
  char szTime[64];
  FormatTime(szTime, sizeof szTime, nRaceTime, true, 0, false, 0, 0);
  const std::string strLaps = Translate(nDistance == 1 ? "lgLabel_Lap" : "lgLabel_Laps");
  // Time and laps are each optional. Twenty laps without a time give "(20" and the word for laps,
  // both limits are joined by the word for "and" or "or", and with neither limit nothing is added.
  if (nDistance == CBaseCategory::kNoDistance) {
    if (nRaceTime != kNoTime) strText += Bounded<127>(" (%s %s)", szTime, Translate("lgLabel_Time").c_str());
  } else if (nRaceTime == kNoTime) {
    strText += Bounded<127>(" (%d %s)", nDistance, strLaps.c_str());
  } else {
    // Finish method 3 joins the two limits with "and"; the others use "or".
    const char* pszJoin = pRun->GetFinishMethod(nCategoryId) == 3 ? "lgLabel_And" : "lgLabel_Or";
    strText += Bounded<127>(" (%s %s %d %s)", szTime, Translate(pszJoin).c_str(), nDistance, strLaps.c_str());
  }
  return strText;
}

// Unlike the header, this goes on when the ID has no kind bit: the five rows are added with
// whatever texts can still be filled in.
void CPrintFooterView::Generate() {
  if (!m_Parameters.Get("UniqueID", m_nUniqueID)) m_nUniqueID = 0;
  CBaseEvent* pEvent = nullptr;
  if (m_nUniqueID & kRunBit) {
    CBaseRun* pRun = m_pData->FindRun(m_nUniqueID);
    if (pRun) pEvent = EventOf(m_pData, pRun->GetEventId());
  } else if (m_nUniqueID & kEventBit) {
    pEvent = m_pData->FindEvent(m_nUniqueID);
  } else if (m_nUniqueID & kMergeBit) {
    CBaseMerge* pMerge = m_pData->FindMerge(m_nUniqueID);
    if (pMerge) pEvent = EventOf(m_pData, pMerge->GetEventId());
  }
  CBaseEvent* pRoot = m_pData->FindRootEvent(pEvent);

  AddColumn(kCellText, "lgFooter_Value1", 150, 0, false, false);
  AddColumn(kCellText, "lgFooter_Value2", 150, 0, false, false);
  AddColumn(kCellText, "lgFooter_Value3", 150, 1, false, false);

  // Gives an empty text without a root event, so the rows below need no test of their own.
  auto additional = [pRoot](int n) { return pRoot ? pRoot->GetAdditional(n) : std::string(); };
  const CPackage* pPackage = CPackage::GetInstance();
  AddRow((new CPrintFooterViewRow(0))
             ->Cells("", 0, additional(0), kContent, pPackage ? Capped127(pPackage->GetProductName()) : "", 0));
  AddRow((new CPrintFooterViewRow(1))->Cells("", 0, additional(1), kContent, "", 0));
  AddRow((new CPrintFooterViewRow(2))->Cells("", 0, additional(2), kContent, "", 0));
  // Entry 3 of the list holds the event's extra value, which a report does not show.
  AddRow((new CPrintFooterViewRow(3))->Cells("", 0, additional(4), kContent, "", kContent));

  // The program clock holds local time already: formatted as UTC it shows the local moment.
  std::string strNow;
  struct tm broken;
  // If the conversion fails, strNow stays empty and the last row prints its label without a
  // moment.
  if (SecondsToUtc(GetNowSeconds(), broken)) strNow = CViewLocale::GetInstance().Format("%c", broken);
  AddRow((new CPrintFooterViewRow(4))
             ->Cells(Bounded<127>("%s %s", Translate("lgLabel_Printed").c_str(), strNow.c_str()), kContent, "", 0,
                     "", 0));
}
