#include "kernel/NGSSettings.h"

#include <filesystem>
#include <system_error>

CNGSSettings::CNGSSettings() = default;

CNGSSettings::~CNGSSettings() = default;

bool CNGSSettings::MakeNew() {
  m_Doc.LoadText("");
  if (!m_Doc.InsertMarkupNode(kXmlNodeProcessingInstruction, "xml version=\"1.0\"")) return false;
  if (!m_Doc.InsertElement(m_strRoot.c_str())) return false;
  return m_Doc.EnterElement();
}

bool CNGSSettings::Load(const std::string& strPath) {
  m_bModified = false;
  if (m_Doc.LoadFile(strPath)) return m_Doc.IsValidDocument();
  return MakeNew();
}

bool CNGSSettings::Save(const std::string& strPath) {
  if (!m_bModified) return false;
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(strPath).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (!m_Doc.SaveFile(strPath)) return false;
  m_bModified = false;
  return true;
}

std::string CNGSSettings::MakePath(const std::string& strKey) const {
  return "/" + m_strRoot + "/" + strKey;
}

bool CNGSSettings::Get(const std::string& strKey, std::string& strValue, const std::string& strDefault) const {
  const std::string strPath = MakePath(strKey);
  const int32_t iPos = strPath.size() <= kMaxPath ? m_Doc.SearchElement(0, 0, strPath.c_str()) : 0;
  if (!iPos) {
    strValue = strDefault;
    return false;
  }
  strValue = m_Doc.GetContent(iPos);
  return true;
}

bool CNGSSettings::Set(const std::string& strKey, const std::string& strValue) {
  const std::string strPath = MakePath(strKey);
  if (strKey.empty() || strPath.size() > kMaxPath) return false;
  if (!m_Doc.SetContentByPath(strPath.c_str(), strValue.c_str(), 0)) return false;
  m_bModified = true;
  return true;
}
