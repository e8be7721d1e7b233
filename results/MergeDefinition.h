#pragma once
#include <cstdint>
#include <string>

class CXMLDocument;

// The merge definition: the XML text a console stores under the merge's parameter "XML".
//
//   <MERGE>
//     <RESULTS id="40000001"> <FILTER name="pos" min="1" max="20"/> </RESULTS>
//     <RESULTS id="20000003"/>
//     <COLLECTOR duplicate="registration" method="sum" bestx="3" dropmax="0" descending="0"
//                tiesolvertype="0"> <FILTER .../> </COLLECTOR>
//   </MERGE>
//
// Every value is text written by an operator: numbers are read from their leading digits
// (blanks and a sign first; no digits give 0) and held inside their type instead of wrapping.

namespace mergedef {

constexpr const char* kRootElement = "MERGE";
constexpr const char* kSourceElement = "RESULTS";
constexpr const char* kCollectorElement = "COLLECTOR";
constexpr const char* kFilterElement = "FILTER";
constexpr const char* kXmlKey = "XML";
constexpr const char* kNotQualifiedKey = "NotQualifiedDescription";

// Source ids with this bit name merges; any other id is taken as a run.
constexpr uint32_t kMergeIdBit = 0x20000000;

// Merge kinds.
enum : uint8_t { kKindPractice = 1, kKindRace = 2, kKindPoints = 3 };
// Combining methods.
enum : uint8_t { kMethodBest = 0, kMethodMax = 1, kMethodAverage = 2, kMethodSum = 3 };
// Tie solvers of points merges; any other value is the countback.
enum : int32_t { kTieSolverPractice = 1, kTieSolverRace = 2 };

// The leading decimal number of the text, held inside the type's range.
int32_t ReadInt(const std::string& strText);
uint16_t ReadUInt16(const std::string& strText);
// The leading number as atof reads it in the C locale; 0.0 when there is none.
double ReadDouble(const std::string& strText);
// A source id in hexadecimal digits (blanks, a sign and "0x" allowed first, as "%X" reads it);
// 0 without digits; an id too large for 32 bits is held at 0xFFFFFFFF.
uint32_t ReadSourceId(const std::string& strText);

// A double held inside int64 (toward zero); NaN gives 0.
int64_t ClampToInt64(double d);
int32_t ClampToInt32(double d);

// Whether the text names a competitor field that makes rows of one competitor: the known keys
// of CBaseMergeRow::GetColumnValue ("additionalN" with N from 1). Any other key combines
// nothing.
bool IsDuplicateKey(const std::string& strKey);

// The settings of the "COLLECTOR" element.
struct SCollectorSettings {
  std::string strDuplicate;
  uint8_t nMethod = kMethodBest;
  // How many results of a competitor count; 0 in the text means all (0xFFFF).
  uint16_t nBestX = 0xFFFF;
  bool bDropMax = false;
  bool bDescending = false;
  int32_t nTieSolver = 0;

  // From the attributes of the document's current element.
  static SCollectorSettings Read(const CXMLDocument& document);
};

}  // namespace mergedef
