/*
 * Keeps a statement's result as rows of texts with typed access on top, next to the named
 * parameters for a statement. A result is built in order: Init sets the column count, AddColumn
 * describes columns up to it, AddRow appends a row and SetValue fills it. The typed getters and
 * setters work on the current row through CurrentValue, which checks row and column, and the
 * getters also check the column's type code. ToXml walks all rows and leaves the current row
 * alone.
 */
#include "datamanager/DBTable.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "foundation/NumberFormat.h"
#include "foundation/NumberText.h"
#include "foundation/XmlEscape.h"
#include "foundation/ZBBuffer.h"
#include "foundation/ZBObject.h"

namespace {

// Indexed by type code, so the order must follow the kType constants; text and blob have no fixed
// size and count as 0.
constexpr uint32_t kValueSizes[] = {1, 2, 4, 8, 8, 0, 0};

// Relies on the integer codes being the lowest ones, 0 to 3; GetDouble relies on the same order
// with 4 next.
bool IsIntegerType(uint8_t nType) { return nType <= CDBTable::kTypeInt64; }

std::string Lower(std::string strText) {
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a UTF-8
  // byte can be.
  for (char& c : strText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return strText;
}

// A name as an XML name: letters, digits, '_', '-' and '.', not beginning with a digit, '-' or
// '.'; every other character becomes '_'.
std::string XmlName(const std::string& strName) {
  // An empty name becomes "_", so strOut[0] below is a real character. Example: "2nd col" turns
  // into "2nd_col" and then "_2nd_col".
  std::string strOut = strName.empty() ? std::string("_") : strName;
  for (char& c : strOut) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '_' && c != '-' && c != '.') c = '_';
  }
  if (std::isdigit(static_cast<unsigned char>(strOut[0])) || strOut[0] == '-' || strOut[0] == '.')
    strOut.insert(0, "_");
  return strOut;
}

// An attribute value: escaped; tab, CR and LF as references (an attribute's line ends would
// otherwise read back as blanks); the other control characters, which XML cannot carry, as '?'.
std::string XmlValue(const std::string& strValue) {
  std::string strOut;
  // Escaping comes first; were the references added before it, their own '&' would be escaped
  // again.
  for (char c : XmlEscape(strValue)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') strOut += "&#9;";
    else if (c == '\r') strOut += "&#13;";
    else if (c == '\n') strOut += "&#10;";
    else if (u < 0x20 || u == 0x7F) strOut += '?';
    else strOut += c;
  }
  return strOut;
}

std::string Hex(const std::string& strBytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string strOut;
  strOut.reserve(strBytes.size() * 2);
  for (char c : strBytes) {
    const unsigned char u = static_cast<unsigned char>(c);
    // High half first: the byte 0x3F gives "3" and then "F".
    strOut += kDigits[u >> 4];
    strOut += kDigits[u & 15];
  }
  return strOut;
}

}  // namespace

// The parameters are left out because Init starts with this call, and values set before a
// statement runs must survive it.
void CDBTable::Clear() {
  m_strStatement.clear();
  m_strTable.clear();
  m_strError.clear();
  m_nColumns = 0;
  m_columns.clear();
  m_nRowWidth = 0;
  m_nRowSize = 0;
  m_rows.clear();
  m_nCurrent = -1;
}

void CDBTable::Init(uint32_t nColumns, const std::string& strStatement, const std::string& strTable,
                    const std::string& strError) {
  // This empties the texts first, so the arguments must not refer to this table's own statement,
  // table or error text.
  Clear();
  m_nColumns = nColumns;
  m_strStatement = strStatement;
  m_strTable = strTable;
  m_strError = strError;
}

void CDBTable::AddColumn(const std::string& strName, uint32_t nWidth, uint8_t nType) {
  // A column beyond Init's count is dropped silently; before any Init the count is 0 and every
  // column is.
  if (m_columns.size() >= m_nColumns) return;
  SColumn column;
  column.strName = strName;
  column.nType = nType;
  column.nSize = nType < sizeof kValueSizes / sizeof kValueSizes[0] ? kValueSizes[nType] : 0;
  // Example: an integer column given width 3 is stored with 7, one given 18 keeps 18, and a text
  // column has 1 whatever was given.
  column.nWidth = nType == kTypeText || nType == kTypeBlob ? 1 : std::max<uint32_t>(nWidth, 7);
  m_nRowWidth += column.nWidth;
  m_nRowSize += column.nSize;
  m_columns.push_back(std::move(column));
}

void CDBTable::AddRow() {
  // The row is sized by Init's count, not by the columns defined so far, and its cells start as
  // empty texts.
  m_rows.emplace_back(m_nColumns);
  m_nCurrent = static_cast<int64_t>(m_rows.size()) - 1;
}

void CDBTable::SetValue(uint32_t nColumn, const std::string& strValue) {
  // Goes to the last row even when SelectRow has made another one current; the typed setters use
  // the current row instead.
  if (!m_rows.empty() && nColumn < m_rows.back().size()) m_rows.back()[nColumn] = strValue;
}

bool CDBTable::SelectRow(size_t nRow) {
  if (nRow >= m_rows.size()) return false;
  m_nCurrent = static_cast<int64_t>(nRow);
  return true;
}

int CDBTable::FindColumn(const std::string& strName) const {
  // The comparison is exact, unlike that of parameter names, and the first of several equal names
  // wins.
  for (size_t i = 0; i < m_columns.size(); ++i)
    if (m_columns[i].strName == strName) return static_cast<int>(i);
  return -1;
}

const std::string* CDBTable::CurrentValue(int nColumn) const {
  // A current index of 0 or more always names an existing row, since only Clear removes rows and
  // it resets the index. The column is checked against m_columns so that callers given a value may
  // index m_columns with the same number.
  if (m_nCurrent < 0 || nColumn < 0 || static_cast<size_t>(nColumn) >= m_columns.size()) return nullptr;
  const std::vector<std::string>& row = m_rows[static_cast<size_t>(m_nCurrent)];
  return static_cast<size_t>(nColumn) < row.size() ? &row[static_cast<size_t>(nColumn)] : nullptr;
}

std::string* CDBTable::CurrentValue(int nColumn) {
  return const_cast<std::string*>(static_cast<const CDBTable*>(this)->CurrentValue(nColumn));
}

bool CDBTable::ReadInteger(int nColumn, int64_t& nValue) const {
  const std::string* pValue = CurrentValue(nColumn);
  if (!pValue || !IsIntegerType(m_columns[static_cast<size_t>(nColumn)].nType) || pValue->empty()) return false;
  const char* psz = pValue->c_str();
  char* pEnd = nullptr;
  // The conversions set errno only on failure, so an older error must be cleared before the test
  // at the end.
  errno = 0;
  // The sign picks the conversion: "18446744073709551615" would overflow strtoll, but strtoull
  // reads it and the cast makes it -1, which GetUInt returns as 4294967295.
  if (*psz == '-') {
    nValue = std::strtoll(psz, &pEnd, 10);
  } else {
    // An unsigned 64-bit text keeps its bits.
    nValue = static_cast<int64_t>(std::strtoull(psz, &pEnd, 10));
  }
  // The whole text must be a number in range: "12a" stops at the 'a' and is refused.
  return errno == 0 && pEnd && *pEnd == '\0';
}

uint8_t CDBTable::GetByte(int nColumn) const {
  int64_t n = 0;
  // Example: a stored 300 reads as 44, its low eight bits.
  return ReadInteger(nColumn, n) ? static_cast<uint8_t>(n) : 0;
}

int16_t CDBTable::GetShort(int nColumn) const {
  int64_t n = 0;
  return ReadInteger(nColumn, n) ? static_cast<int16_t>(n) : 0;
}

int32_t CDBTable::GetInt(int nColumn) const {
  int64_t n = 0;
  return ReadInteger(nColumn, n) ? static_cast<int32_t>(n) : 0;
}

uint32_t CDBTable::GetUInt(int nColumn) const {
  int64_t n = 0;
  return ReadInteger(nColumn, n) ? static_cast<uint32_t>(n) : 0;
}

int64_t CDBTable::GetInt64(int nColumn) const {
  int64_t n = 0;
  return ReadInteger(nColumn, n) ? n : 0;
}

double CDBTable::GetDouble(int nColumn) const {
  const std::string* pValue = CurrentValue(nColumn);
  if (!pValue || m_columns[static_cast<size_t>(nColumn)].nType > kTypeDouble) return 0.0;
  return ParseNumber(pValue->c_str());
}

std::string CDBTable::GetText(int nColumn) const {
  const std::string* pValue = CurrentValue(nColumn);
  // The type is checked before the text is handed out, so a number column yields an empty text
  // here although its value is kept as text.
  if (!pValue || m_columns[static_cast<size_t>(nColumn)].nType != kTypeText || *pValue == CParameters::kNull)
    return std::string();
  return *pValue;
}

// The column's type is not checked: a number set in a text column is stored and reported as true,
// yet GetInt on that column still returns 0.
bool CDBTable::SetText(int nColumn, const std::string& strValue) {
  std::string* pValue = CurrentValue(nColumn);
  if (!pValue) return false;
  *pValue = strValue;
  return true;
}

// to_string takes the byte as an int, so 200 is stored as the digits "200", not as one character.
bool CDBTable::SetByte(int nColumn, uint8_t nValue) { return SetText(nColumn, std::to_string(nValue)); }
bool CDBTable::SetShort(int nColumn, int16_t nValue) { return SetText(nColumn, std::to_string(nValue)); }
bool CDBTable::SetInt(int nColumn, int32_t nValue) { return SetText(nColumn, std::to_string(nValue)); }
bool CDBTable::SetUInt(int nColumn, uint32_t nValue) { return SetText(nColumn, std::to_string(nValue)); }
bool CDBTable::SetInt64(int nColumn, int64_t nValue) { return SetText(nColumn, std::to_string(nValue)); }
bool CDBTable::SetDouble(int nColumn, double dValue) { return SetText(nColumn, FormatFixed(dValue, 6)); }

bool CDBTable::CopyBlob(int nColumn, CZBBuffer& buffer) const {
  const std::string* pValue = CurrentValue(nColumn);
  if (!pValue || m_columns[static_cast<size_t>(nColumn)].nType != kTypeBlob) return false;
  // An empty blob appends nothing and still counts as copied unless the buffer is in its failed
  // state.
  if (!pValue->empty()) buffer.WriteBytes(pValue->data(), static_cast<uint32_t>(pValue->size()));
  return !buffer.IsFailed();
}

void CDBTable::SetParameter(const std::string& strName, const std::string& strValue) {
  // Every overload lowers the name first, so "Id" and "ID" set the same parameter.
  m_parameters.Set(Lower(strName), strValue);
}
void CDBTable::SetParameter(const std::string& strName, int32_t nValue) { m_parameters.Set(Lower(strName), nValue); }
void CDBTable::SetParameter(const std::string& strName, uint32_t nValue) { m_parameters.Set(Lower(strName), nValue); }
void CDBTable::SetParameter(const std::string& strName, int64_t nValue) { m_parameters.Set(Lower(strName), nValue); }
void CDBTable::SetParameter(const std::string& strName, double dValue) { m_parameters.Set(Lower(strName), dValue); }
void CDBTable::SetParameter(const std::string& strName, const std::vector<uint8_t>& blob) {
  m_parameters.Set(Lower(strName), blob);
}

void CDBTable::FillParameters(CZBObject& object) {
  CParameters named;
  object.SerializeFields(named, false, ~uint64_t{0});
  // The walk ends at the first empty key. Each value passes through its text form, so it is set as
  // a text parameter whatever kind the object wrote.
  for (std::string strKey = named.GetFirstKey(); !strKey.empty(); strKey = named.GetNextKey())
    SetParameter(strKey, named.GetString(strKey));
}

std::string CDBTable::ToXml(bool bRowsOnly) const {
  std::string strXml;
  if (!bRowsOnly) {
    strXml += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    strXml += "<dbresult query=\"" + XmlValue(m_strStatement) + "\"";
    if (!m_strError.empty()) strXml += " error=\"" + XmlValue(m_strError) + "\"";
    strXml += ">\r\n";
  }
  const std::string strElement = XmlName(m_strTable);
  // An element takes each attribute once: a name used before gets a number ("key_2").
  std::vector<std::string> names;
  for (const SColumn& column : m_columns) {
    // Uniqueness is tested on the cleaned names, since "a b" and "a_b" both become "a_b". The loop
    // also tests each numbered name: columns "key", "key" and "key_2" come out as "key", "key_2"
    // and "key_2_2".
    const std::string strBase = XmlName(column.strName);
    std::string strName = strBase;
    for (int n = 2; std::find(names.begin(), names.end(), strName) != names.end(); ++n)
      strName = strBase + "_" + std::to_string(n);
    names.push_back(strName);
  }
  for (const std::vector<std::string>& row : m_rows) {
    strXml += "<" + strElement;
    // Both bounds are needed: a row can have more cells than columns were defined, and a cell
    // without a column has no name or type to write.
    for (size_t i = 0; i < m_columns.size() && i < row.size(); ++i) {
      const std::string& strValue = row[i];
      strXml += " " + names[i] + "=\"" +
                (m_columns[i].nType == kTypeBlob ? Hex(strValue) : XmlValue(strValue)) + "\"";
    }
    strXml += "/>\r\n";
  }
  if (!bRowsOnly) strXml += "</dbresult>\r\n";
  return strXml;
}
