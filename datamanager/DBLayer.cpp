/*
 * Builds a connected SQLite layer from a type name and passes a layer's log items on to an owner,
 * dropping them when that owner is null.
 */
#include "datamanager/DBLayer.h"

#include "datamanager/SQLiteLayer.h"
#include "kernel/ZBLogWriter.h"

CDBLayer::CDBLayer(CZBLogWriter* pOwner) : m_pOwner(pOwner) {}

void CDBLayer::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) const {
  if (m_pOwner) m_pOwner->Log(strLabel, strText, nPriority, 0);
}

std::unique_ptr<CDBLayer> CreateDBLayer(const std::string& strType, const std::string& strDatabase,
                                        const std::string& strUser, const std::string& strPassword,
                                        const std::string& strHost, int nPort, CZBLogWriter* pOwner) {
  if (strType != "sqlite" && strType != "sqlite3") return nullptr;
  auto pLayer = std::make_unique<CSQLiteLayer>(pOwner);
  // The failed layer is destroyed on this return, so the caller never holds an unconnected one.
  if (!pLayer->Connect(strDatabase, strUser, strPassword, strHost, nPort)) return nullptr;
  return pLayer;
}
