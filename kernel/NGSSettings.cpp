/*
 * Maps keys to paths below the root element of an XML document held in memory. Load comes first,
 * since it reads or creates that root; Get, Set and Remove then work on the document alone, and
 * Save writes it out. Set and Remove raise the modified flag that Save checks, and Load may raise
 * a second flag that blocks saving.
 */
#include "kernel/NGSSettings.h"

#include <filesystem>
#include <system_error>

#include "platform/AtomicFile.h"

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
  m_bKeepFile = false;
  m_strLoadReport.clear();
  std::error_code ec;
  // An error while checking counts as existing, so a file that merely cannot be examined goes
  // through the load and move-aside path instead of being taken for missing.
  const bool bExists = !strPath.empty() && (std::filesystem::exists(strPath, ec) || ec);
  if (!bExists) return MakeNew();
  if (m_Doc.LoadFile(strPath) && m_Doc.IsValidDocument() && m_Doc.SearchElement(0, 0, ("/" + m_strRoot).c_str()))
    return true;

  // Saving defaults over it would lose every setting the file still holds for good.
  const std::string strProblem =
      m_Doc.GetResultText().empty() ? std::string("not a settings document") : m_Doc.GetResultText();
  std::string strAside, strError;
  if (platform::MoveFileAside(strPath, &strAside, &strError)) {
    m_strLoadReport = "Settings '" + strPath + "' could not be read (" + strProblem + "); moved to '" + strAside +
                      "', defaults are used";
  } else {
    m_bKeepFile = true;
    m_strLoadReport = "Settings '" + strPath + "' could not be read (" + strProblem + ") nor moved aside (" +
                      strError + "); defaults are used and it is not saved";
  }
  // Replaces whatever the failed load left in the document. The modified flag stays clear, so the
  // defaults reach the disk only after a Set or Remove.
  MakeNew();
  return false;
}

bool CNGSSettings::Save(const std::string& strPath, std::string* pError) {
  if (!m_bModified) return false;
  if (m_bKeepFile) {
    if (pError) *pError = "'" + strPath + "' is kept: it could not be read nor moved aside";
    return false;
  }
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(strPath).parent_path();
  // A failure here is not reported by itself; the result of SaveFile decides.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (!m_Doc.SaveFile(strPath)) {
    if (pError) *pError = "'" + strPath + "': " + m_Doc.GetResultText();
    return false;
  }
  m_bModified = false;
  return true;
}

std::string CNGSSettings::MakePath(const std::string& strKey) const {
  return "/" + m_strRoot + "/" + strKey;
}

bool CNGSSettings::Get(const std::string& strKey, std::string& strValue, const std::string& strDefault) const {
  const std::string strPath = MakePath(strKey);
  // "/settings/" takes 10 characters, so a key of up to 501 fits; a longer one is treated as
  // missing and yields the default.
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
  // An empty key would give the path "/settings/", which names no element below the root.
  if (strKey.empty() || strPath.size() > kMaxPath) return false;
  if (!m_Doc.SetContentByPath(strPath.c_str(), strValue.c_str(), 0)) return false;
  m_bModified = true;
  return true;
}

bool CNGSSettings::Remove(const std::string& strKey) {
  const std::string strPath = MakePath(strKey);
  if (strKey.empty() || strPath.size() > kMaxPath) return false;
  const int32_t iPos = m_Doc.SearchElement(0, 0, strPath.c_str());
  // The element must become the current one before it can be removed.
  if (!iPos || !m_Doc.FindElement(strPath.c_str()) || m_Doc.GetCurrentPosition() != iPos) return false;
  if (!m_Doc.RemoveElement()) return false;
  m_bModified = true;
  return true;
}
