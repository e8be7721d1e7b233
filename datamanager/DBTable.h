#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Parameters.h"

class CZBBuffer;
class CZBObject;

// The result of a statement run by CDBLayer::Execute, and the named parameters bound to it.
//
// A result is a table name ("empty" when the statement named none, "response" for the answer
// of a change), the statement, an error text (empty when it ran), its columns and its rows.
// Each column has a name, a type code, a storage width and a value size; every value is kept
// as its text (a null value is an empty text), a blob column's value as its bytes. One row is
// the current row: the last one added, or the one selected.
//
// Type codes: 0 unsigned 8-bit, 1 signed 16-bit, 2 32-bit, 3 64-bit, 4 double, 5 text,
// 6 blob; their value sizes are 1, 2, 4, 8, 8, 0 and 0 bytes (0 for any other code too). A
// text or blob column's storage width is 1, any other column's its given width but at least 7.
//
// Named parameters: a statement's parameters written ":name", "@name" or "$name" take the
// values set here under that name (letters of either case are one name), bound as values,
// never written into the statement's text; Execute runs no statement with a parameter that
// has no value, and empties the parameters once they were used.
class CDBTable {
 public:
  static constexpr uint8_t kTypeByte = 0;
  static constexpr uint8_t kTypeShort = 1;
  static constexpr uint8_t kTypeInt = 2;
  static constexpr uint8_t kTypeInt64 = 3;
  static constexpr uint8_t kTypeDouble = 4;
  static constexpr uint8_t kTypeText = 5;
  static constexpr uint8_t kTypeBlob = 6;
  static constexpr uint32_t kQueryWidth = 18;

  CDBTable() = default;
  CDBTable(const CDBTable&) = delete;
  CDBTable& operator=(const CDBTable&) = delete;
  virtual ~CDBTable() { Clear(); }

  // Drops rows, columns and texts; the named parameters stay.
  void Clear();
  // Starts a result: the statement, its table and the error text, for that many columns.
  void Init(uint32_t nColumns, const std::string& strStatement, const std::string& strTable,
            const std::string& strError);
  // Defines the next column, up to the count given to Init.
  void AddColumn(const std::string& strName, uint32_t nWidth = kQueryWidth, uint8_t nType = kTypeText);
  // Adds an empty row, which becomes the current row.
  void AddRow();
  // The value of a column of the last row.
  void SetValue(uint32_t nColumn, const std::string& strValue);

  // The columns defined so far; a query defines its columns with its first row.
  size_t GetColumnCount() const { return m_columns.size(); }
  // The column count given to Init: a query's is the statement's, also when no row came.
  uint32_t GetResultColumnCount() const { return m_nColumns; }
  size_t GetRowCount() const { return m_rows.size(); }
  const std::string& GetColumnName(size_t nColumn) const { return m_columns.at(nColumn).strName; }
  uint8_t GetColumnType(size_t nColumn) const { return m_columns.at(nColumn).nType; }
  uint32_t GetColumnWidth(size_t nColumn) const { return m_columns.at(nColumn).nWidth; }
  uint32_t GetValueSize(size_t nColumn) const { return m_columns.at(nColumn).nSize; }
  // The sums over the columns of their storage widths and of their value sizes.
  uint32_t GetRowWidth() const { return m_nRowWidth; }
  uint32_t GetRowSize() const { return m_nRowSize; }
  const std::string& GetValue(size_t nRow, size_t nColumn) const { return m_rows.at(nRow).at(nColumn); }
  const std::string& GetStatement() const { return m_strStatement; }
  const std::string& GetTableName() const { return m_strTable; }
  const std::string& GetError() const { return m_strError; }

  // Makes the row current; false, the current row unchanged, when there is no such row.
  bool SelectRow(size_t nRow);
  // The current row's index; -1 when there is no row.
  int64_t GetCurrentRow() const { return m_nCurrent; }
  // The index of the column of that name (as the statement gave it); -1 when there is none.
  int FindColumn(const std::string& strName) const;

  // The current row's value as a number. 0 when there is no current row or no such column,
  // when the column is not a number column the getter reads (the integer getters read the
  // integer codes 0 to 3, the double getter those and 4) or its text is not such a number.
  // A narrow getter keeps the low bits of a wider number, as the parameter map's getters do.
  uint8_t GetByte(int nColumn) const;
  int16_t GetShort(int nColumn) const;
  int32_t GetInt(int nColumn) const;
  uint32_t GetUInt(int nColumn) const;
  int64_t GetInt64(int nColumn) const;
  double GetDouble(int nColumn) const;
  // The current row's text; empty when there is none, the column is not a text column, or
  // the value is "(NULL)".
  std::string GetText(int nColumn) const;
  uint8_t GetByte(const std::string& strColumn) const { return GetByte(FindColumn(strColumn)); }
  int16_t GetShort(const std::string& strColumn) const { return GetShort(FindColumn(strColumn)); }
  int32_t GetInt(const std::string& strColumn) const { return GetInt(FindColumn(strColumn)); }
  uint32_t GetUInt(const std::string& strColumn) const { return GetUInt(FindColumn(strColumn)); }
  int64_t GetInt64(const std::string& strColumn) const { return GetInt64(FindColumn(strColumn)); }
  double GetDouble(const std::string& strColumn) const { return GetDouble(FindColumn(strColumn)); }
  std::string GetText(const std::string& strColumn) const { return GetText(FindColumn(strColumn)); }

  // Stores a number as the current row's text of the column: unsigned kinds as "%u" and
  // 64-bit as a decimal, signed 16- and 32-bit as signed decimals (so that -1 reads back as
  // -1, not as 4294967295), a double with six decimals and a point whatever the locale. False
  // when there is no current row or no such column.
  bool SetByte(int nColumn, uint8_t nValue);
  bool SetShort(int nColumn, int16_t nValue);
  bool SetInt(int nColumn, int32_t nValue);
  bool SetUInt(int nColumn, uint32_t nValue);
  bool SetInt64(int nColumn, int64_t nValue);
  bool SetDouble(int nColumn, double dValue);

  // Appends the current row's value of a blob column at the buffer's cursor; false, the
  // buffer untouched, when there is no current row, no such column or it is not a blob column.
  bool CopyBlob(int nColumn, CZBBuffer& buffer) const;

  // Named parameters of the next statement run into this result.
  void SetParameter(const std::string& strName, const std::string& strValue);
  void SetParameter(const std::string& strName, const char* pszValue) { SetParameter(strName, std::string(pszValue)); }
  void SetParameter(const std::string& strName, int32_t nValue);
  void SetParameter(const std::string& strName, uint32_t nValue);
  void SetParameter(const std::string& strName, int64_t nValue);
  void SetParameter(const std::string& strName, double dValue);
  void SetParameter(const std::string& strName, const std::vector<uint8_t>& blob);
  // Every key of the object's named form becomes a parameter of that name.
  void FillParameters(CZBObject& object);
  // Adds the parameters to the map (a key already there takes the parameter's value).
  void CopyParameters(CParameters& target) const { target.Merge(m_parameters); }
  const CParameters& GetParameters() const { return m_parameters; }
  void ClearParameters() { m_parameters.Clear(); }

  // The result as XML text, lines ended by CR LF: unless bRowsOnly, a declaration and the
  // element "dbresult" (attributes "query", and "error" when there is one) around the rows;
  // each row one empty element named by the table, one attribute per column. Values are
  // escaped and a blob is written in hexadecimal; a character that XML cannot carry is
  // written "?", a table or column name that is no XML name has its other characters written
  // "_", and a column name met twice gets a number, so that the text always reads as XML.
  std::string ToXml(bool bRowsOnly = false) const;

 private:
  struct SColumn {
    std::string strName;
    uint8_t nType = kTypeText;
    uint32_t nWidth = 1;
    uint32_t nSize = 0;
  };
  // The current row's value of the column, when both exist.
  const std::string* CurrentValue(int nColumn) const;
  std::string* CurrentValue(int nColumn);
  // The current row's integer value of an integer column; false when there is none.
  bool ReadInteger(int nColumn, int64_t& nValue) const;
  bool SetText(int nColumn, const std::string& strValue);

  std::string m_strStatement;
  std::string m_strTable;
  std::string m_strError;
  uint32_t m_nColumns = 0;
  std::vector<SColumn> m_columns;
  uint32_t m_nRowWidth = 0;
  uint32_t m_nRowSize = 0;
  std::vector<std::vector<std::string>> m_rows;
  int64_t m_nCurrent = -1;
  CParameters m_parameters;
};
