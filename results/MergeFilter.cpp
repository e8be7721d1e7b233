/*
 * Applies one filter element to a list of merge rows. The element's name selects a rule, the rule
 * turns its attributes into bounds, and a shared routine deletes or marks the rows that fail them.
 * The position and qualification rules can also return a description text. Attributes are read
 * from the document's current element, so the document must not move during a call. The
 * qualification rule measures against the rows at the head of the list, so its result depends on
 * the order the caller has given the rows.
 */
#include "results/MergeFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "dataclient/Data.h"
#include "foundation/BoundedFormat.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "foundation/XMLDocument.h"
#include "model/Run.h"
#include "results/MergeDefinition.h"
#include "results/ResultTime.h"

namespace {

constexpr int kMaxFieldValues = 32;

// A row that fails is deleted, or with bKeep stays with qualified flag 0.
void Disqualify(MergeRowList& rows, bool bKeep, const std::function<bool(const CModifyMergeRow&)>& fails) {
  // Compacts the list in place: out trails the row being read, and survivors move forward in their
  // old order. Until a row is dropped both name the same element, and a unique_ptr moved onto
  // itself keeps its row.
  auto out = rows.begin();
  for (auto& pRow : rows) {
    if (fails(*pRow)) {
      if (!bKeep) {
        pRow.reset();
        continue;
      }
      // Rows that pass are not touched, so a mark of 0 set by an earlier filter stays.
      pRow->SetFilterMark(0);
    }
    *out++ = std::move(pRow);
  }
  rows.erase(out, rows.end());
}

std::string Tr(const char* pszKey) { return CLanguages::GetInstance().TranslateUnformatted(pszKey); }

std::string TimeText(int64_t nTime) {
  char szTime[32];
  FormatTime(szTime, sizeof(szTime), nTime, true, -1, false, 0, 0);
  return szTime;
}

}  // namespace

CMergeFilter::CMergeFilter(CXMLDocument* pDocument, CData* pData) : m_pDocument(pDocument), m_pData(pData) {}

CMergeFilter::~CMergeFilter() = default;

std::string CMergeFilter::Attribute(const char* pszName) const { return m_pDocument->GetAttribute(pszName); }

std::string CMergeFilter::Apply(MergeRowList& rows) {
  const std::string strName = Attribute("name");
  if (strName == "pos") return ApplyPosition(rows);
  if (strName == "points") return ApplyPoints(rows);
  if (strName == "qualified") return ApplyQualified(rows);
  if (strName == "field") return ApplyField(rows);
  // An unknown name filters nothing and gives no description.
  return std::string();
}

std::set<std::string> CMergeFilter::GetCategoryNames() const {
  if (Attribute("name") != "field" || Attribute("field") != "category") return {};
  return ReadValues();
}

std::set<std::string> CMergeFilter::ReadValues() const {
  std::set<std::string> values;
  for (int i = 0; i < kMaxFieldValues; ++i) {
    char szName[16];
    std::snprintf(szName, sizeof(szName), "value%d", i);
    std::string strValue = Attribute(szName);
    if (strValue.empty()) break;
    values.insert(std::move(strValue));
  }
  return values;
}

std::string CMergeFilter::ClassifiedText(bool bTranslate) const {
  std::string strText;
  if (m_pData) {
    if (const CRun* pRun = m_pData->FindRun(kClassifiedRunId)) strText = pRun->GetParameter("ClassifiedText");
  }
  if (strText.empty()) return Tr("lgLabel_NotClassified");
  // The operator's text may be a language key; it is never used as a format.
  return bTranslate ? CLanguages::GetInstance().TranslateUnformatted(strText.c_str()) : strText;
}

std::string CMergeFilter::ApplyPosition(MergeRowList& rows) {
  uint16_t nMin = mergedef::ReadUInt16(Attribute("min"));
  // An absent or zero "min" becomes 1, so a row whose position is still 0 fails.
  if (nMin == 0) nMin = 1;
  // Without "max" there is no upper bound; read as 0 it would disqualify every row.
  const std::string strMax = Attribute("max");
  const bool bHasMax = !strMax.empty();
  const uint16_t nMax = mergedef::ReadUInt16(strMax);
  const bool bKeep = mergedef::ReadInt(Attribute("keep_not_qualified")) != 0;
  // Both bounds are inclusive: min 3 and max 5 keep positions 3, 4 and 5.
  Disqualify(rows, bKeep, [&](const CModifyMergeRow& row) {
    return row.GetPosition() < nMin || (bHasMax && row.GetPosition() > nMax);
  });
  // The text names the upper bound, so without one there is nothing to describe.
  if (!bHasMax) return std::string();
  char szText[kDescriptionSize];
  FormatBounded(szText, sizeof(szText), "%s (%s %d)", ClassifiedText(false).c_str(), Tr("lgLabel_From_Pos").c_str(),
                static_cast<int>(nMax));
  return szText;
}

std::string CMergeFilter::ApplyPoints(MergeRowList& rows) {
  const double dMin = mergedef::ReadDouble(Attribute("min"));
  // As for positions: no "max", no upper bound.
  const std::string strMax = Attribute("max");
  const bool bHasMax = !strMax.empty();
  const double dMax = mergedef::ReadDouble(strMax);
  // Inclusive bounds again. Without "min" the lower bound is 0.0, so rows with negative points are
  // deleted.
  Disqualify(rows, false, [&](const CModifyMergeRow& row) {
    const double d = row.GetTotalChangeCell().GetPoints();
    return d < dMin || (bHasMax && d > dMax);
  });
  return std::string();
}

std::string CMergeFilter::ApplyQualified(MergeRowList& rows) {
  // The rules below read the first row, which an empty list does not have.
  if (rows.empty()) return std::string();
  const double p = mergedef::ReadDouble(Attribute("percentage"));
  const std::string strType = Attribute("type");
  const bool bKeep = mergedef::ReadInt(Attribute("keep_not_qualified")) != 0;
  // This refers into a row that the filtering may delete, so everything needed from it is read
  // before Disqualify runs.
  const CModifyMergeCell& first = rows.front()->GetTotalChangeCell();
  const double dLeaderLaps = first.GetLaps();
  char szText[kDescriptionSize];
  szText[0] = '\0';

  bool bLapRule = false;
  int32_t nMinLaps = 0;
  bool bTimeRule = false;
  int64_t nMaxTime = 0;
  if (strType == "laps" || strType == "lapsdown") {
    // Laps times percentage first: 7 laps at 100 % must give 7, which 7 / 100.0 * 100 misses.
    const double dLaps = dLeaderLaps * p / 100.0;
    // "laps" rounds up and "lapsdown" rounds toward zero: a leader with 25 laps at 75 % gives
    // 18.75, so 19 laps are needed for the first and 18 for the second.
    nMinLaps = mergedef::ClampToInt32(strType == "laps" ? std::ceil(dLaps) : std::trunc(dLaps));
    bLapRule = true;
    FormatBounded(szText, sizeof(szText), "%s (%0.0f%% = %d %s)", ClassifiedText(true).c_str(), p, nMinLaps,
                  Tr("lgHeader_Laps").c_str());
  } else if (strType == "minlaps") {
    nMinLaps = mergedef::ReadInt(Attribute("minlaps"));
    bLapRule = true;
    FormatBounded(szText, sizeof(szText), "%s (%d %s)", ClassifiedText(true).c_str(), nMinLaps,
                  Tr("lgHeader_Laps").c_str());
  } else if (strType == "bestlaptime") {
    const int64_t nBest = HasTime(first.GetTime1()) ? first.GetTime1() : 0;
    // The integer division comes first and drops the remainder below 100: a best time of 905050 at
    // 107 % gives 9050 * 107 = 968350. A leader without a time gives 0, which switches the rule
    // off below.
    nMaxTime = mergedef::ClampToInt64(static_cast<double>(nBest / 100) * p);
    bTimeRule = true;
    if (nMaxTime > 0)
      FormatBounded(szText, sizeof(szText), "%s (%0.0f%% = %s)", ClassifiedText(true).c_str(), p,
                    TimeText(nMaxTime).c_str());
  } else if (strType == "bestlaptime_topx") {
    const int32_t nRows = static_cast<int32_t>(std::min<size_t>(rows.size(), 0x7FFFFFFF));
    // Held between 1 and the number of rows, so an absent or negative "topx" uses the first row
    // alone.
    const int32_t nTop = std::max(1, std::min(mergedef::ReadInt(Attribute("topx")), nRows));
    int32_t nTimed = 0;
    // Summed in 128 bits, because a sum of many int64 times could overflow 64.
    __int128 nSum = 0;
    for (int32_t i = 0; i < nTop; ++i) {
      const int64_t nTime = rows[static_cast<size_t>(i)]->GetTotalChangeCell().GetTime1();
      // Rows without a time neither add nor count: times 900, none and 1100 average to 1000 over
      // 2, and the description shows that 2 instead of "topx".
      if (!HasTime(nTime)) continue;
      ++nTimed;
      nSum += nTime;
    }
    if (nTimed > 0) nSum /= nTimed;
    const int64_t nAverage = static_cast<int64_t>(nSum);  // an average of int64 values fits
    nMaxTime = mergedef::ClampToInt64(static_cast<double>(nAverage / 100) * p);
    bTimeRule = true;
    if (nMaxTime > 0)
      FormatBounded(szText, sizeof(szText), "%s (%0.0f%% %s %d = %s)", ClassifiedText(true).c_str(), p,
                    Tr("lgLabel_Top_X").c_str(), nTimed, TimeText(nMaxTime).c_str());
  } else if (strType == "minbestlaptime") {
    nMaxTime = mergedef::ReadInt(Attribute("time"));
    bTimeRule = true;
    if (nMaxTime > 0)
      FormatBounded(szText, sizeof(szText), "%s (%s)", ClassifiedText(true).c_str(), TimeText(nMaxTime).c_str());
  }

  // The lap rule applies even with a minimum of 0. The time rule needs a threshold above 0;
  // otherwise there is no reference time, no row is filtered and the description stays empty.
  if (bLapRule) {
    Disqualify(rows, bKeep, [&](const CModifyMergeRow& row) {
      return static_cast<int32_t>(row.GetTotalChangeCell().GetLaps()) < nMinLaps;
    });
  } else if (bTimeRule && nMaxTime > 0) {
    // A row without a best lap is above every threshold.
    Disqualify(rows, bKeep, [&](const CModifyMergeRow& row) { return row.GetTotalChangeCell().GetTime1() > nMaxTime; });
  }
  return szText;
}

std::string CMergeFilter::ApplyField(MergeRowList& rows) {
  const std::string strField = Attribute("field");
  if (strField != "category" && strField != "firstname" && strField != "lastname" &&
      strField.find("additional") == std::string::npos)
    return std::string();
  const std::set<std::string> values = ReadValues();
  // An empty set would match no row and delete the whole list, so a filter without values does
  // nothing.
  if (values.empty()) return std::string();
  // The row's text must equal one of the values exactly, upper and lower case included.
  Disqualify(rows, false, [&](const CModifyMergeRow& row) { return values.count(row.GetColumnValue(strField)) == 0; });
  return std::string();
}
