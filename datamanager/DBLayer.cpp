#include "datamanager/DBLayer.h"

#include "datamanager/SQLiteLayer.h"
#include "kernel/ZBLogWriter.h"

void CDBTable::Clear() {
  m_strStatement.clear();
  m_strTable.clear();
  m_strError.clear();
  m_nColumns = 0;
  m_columns.clear();
  m_rows.clear();
}

void CDBTable::Init(uint32_t nColumns, const std::string& strStatement, const std::string& strTable,
                    const std::string& strError) {
  Clear();
  m_nColumns = nColumns;
  m_strStatement = strStatement;
  m_strTable = strTable;
  m_strError = strError;
}

void CDBTable::AddColumn(const std::string& strName) {
  if (m_columns.size() < m_nColumns) m_columns.push_back(strName);
}

void CDBTable::AddRow() { m_rows.emplace_back(m_nColumns); }

void CDBTable::SetValue(uint32_t nColumn, const std::string& strValue) {
  if (!m_rows.empty() && nColumn < m_rows.back().size()) m_rows.back()[nColumn] = strValue;
}

CDBLayer::CDBLayer(CZBLogWriter* pOwner) : m_pOwner(pOwner) {}

void CDBLayer::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const {
  if (m_pOwner) m_pOwner->Log(strLabel, strText, nPriority, 0);
}

std::unique_ptr<CDBLayer> CreateDBLayer(const std::string& strType, const std::string& strDatabase,
                                        const std::string& strUser, const std::string& strPassword,
                                        const std::string& strHost, int nPort, CZBLogWriter* pOwner) {
  if (strType != "sqlite" && strType != "sqlite3") return nullptr;
  auto pLayer = std::make_unique<CSQLiteLayer>(pOwner);
  if (!pLayer->Connect(strDatabase, strUser, strPassword, strHost, nPort)) return nullptr;
  return pLayer;
}
