#pragma once
#include <set>
#include <string>

#include "results/MergeRowList.h"

class CData;
class CXMLDocument;

// One "FILTER" element of a merge definition, applied to a list of merge rows: by position
// ("pos"), by points ("points"), by a qualification rule against the first row ("qualified")
// or by a competitor field ("field"). "pos" and "qualified" delete the rows that fail, or with
// "keep_not_qualified" keep them with qualified flag 0; "points" and "field" always delete.
//
// The filter reads the document at its current element, which must be the "FILTER" element;
// it owns neither the document nor the data client, and lives for one call.
class CMergeFilter {
 public:
  static constexpr size_t kDescriptionSize = 128;
  // The run whose parameter "ClassifiedText" names the classified; absent: "lgLabel_NotClassified".
  static constexpr int32_t kClassifiedRunId = 0x40000000;

  // The data client may be null: the classified text is then the translated default.
  CMergeFilter(CXMLDocument* pDocument, CData* pData);
  virtual ~CMergeFilter();

  // Filters the rows; returns the description for the clients ("" for most filters).
  std::string Apply(MergeRowList& rows);
  // The category values of a "field" filter on "category"; otherwise none.
  std::set<std::string> GetCategoryNames() const;

 private:
  std::string ApplyPosition(MergeRowList& rows);
  std::string ApplyPoints(MergeRowList& rows);
  std::string ApplyQualified(MergeRowList& rows);
  std::string ApplyField(MergeRowList& rows);
  std::string Attribute(const char* pszName) const;
  // "value0", "value1", ... up to the first absent or empty one, at most 32.
  std::set<std::string> ReadValues() const;
  std::string ClassifiedText(bool bTranslate) const;

  CXMLDocument* m_pDocument;
  CData* m_pData;
};
