/*
 * Holds the kernel's settings as an XML document in memory, addressed by slash-separated keys
 * below one root element. Loading leaves a usable document whatever happens: the file's content,
 * or a new one with only the root. A file that cannot be used is moved aside, and if that fails
 * too, saving is blocked so that the file is not overwritten. Setters change only the document;
 * nothing reaches the disk before Save.
 */
#include "kernel/KernelConfig.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "foundation/Languages.h"
#include "kernel/Package.h"
#include "platform/AtomicFile.h"

namespace {

// Keys name elements: no empty steps, no white space or markup characters.
bool IsValidKey(const std::string& strKey) {
  if (strKey.empty() || strKey.size() > 255) return false;
  // Tracks whether the current step still lacks a character: "A/B" passes, while "/A", "A//B" and
  // "A/" fail.
  bool bStepEmpty = true;
  for (char c : strKey) {
    if (c == '/') {
      if (bStepEmpty) return false;
      bStepEmpty = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c)) || std::strchr("<>=\\?!\"';&[]*", c) || c == '\0')
      return false;
    bStepEmpty = false;
  }
  return !bStepEmpty;
}

struct SLocaleLanguage {
  const char* pszCode;
  int32_t nId;
};

// ISO 639-1 codes to the primary language ids that the language files carry.
constexpr SLocaleLanguage kLocaleLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E},
    {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"nn", 0x14},
    {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B},
    {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F}, {"id", 0x21}, {"uk", 0x22}, {"sl", 0x24},
    {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27},
};

}  // namespace

// The document has its root from the start, so values can be read and set before a file is loaded;
// Save refuses until there is a path.
CKernelConfig::CKernelConfig() { MakeNew(); }

std::string CKernelConfig::GetFileName(uint32_t nRole) {
  // Any role other than the two servers, known or not, gets the console's file.
  switch (nRole) {
    case kRoleDataServer: return "Server.xml";
    case kRoleResultServer: return "SecondServer.xml";
    default: return "Console.xml";
  }
}

bool CKernelConfig::Open(const std::string& strDataFolder, uint32_t nRole) {
  // The data folder has to end with '/', because the name is appended directly.
  const std::string strFolder = strDataFolder + "Config/";
  std::error_code ec;
  // A folder that cannot be made shows up as a failed save at the end.
  std::filesystem::create_directories(strFolder, ec);
  return Load(strFolder + GetFileName(nRole));
}

bool CKernelConfig::MakeNew() {
  // Loading the empty text discards the old content. Entering the root at the end leaves the
  // position inside it.
  m_Doc.LoadText("");
  if (!m_Doc.InsertMarkupNode(kXmlNodeProcessingInstruction, "xml version=\"1.0\"")) return false;
  if (!m_Doc.InsertElement(kRoot)) return false;
  return m_Doc.EnterElement();
}

bool CKernelConfig::IsKernelDocument() const {
  // Well-formed XML with another root is not accepted, so a foreign file is handled like an
  // unreadable one.
  return m_Doc.IsValidDocument() && m_Doc.SearchElement(0, 0, "/Kernel") != 0;
}

// False covers both a missing file and an unusable one; only the second leaves a text in
// m_strLoadReport.
bool CKernelConfig::Load(const std::string& strPath) {
  m_strPath = strPath;
  m_strLoadReport.clear();
  m_bKeepFile = false;
  std::error_code ec;
  // Only a certain absence counts as a missing file. If the check itself fails, loading is tried,
  // so that a file which may exist is not taken for absent and later overwritten.
  if (!std::filesystem::exists(strPath, ec) && !ec) {
    MakeNew();
    return false;
  }
  if (m_Doc.LoadFile(strPath) && IsKernelDocument()) return true;
  // The reason is fetched before MakeNew reuses the document. An empty result text means that the
  // file parsed but had the wrong root.
  const std::string strProblem =
      m_Doc.GetResultText().empty() ? std::string("not a kernel configuration") : m_Doc.GetResultText();
  MakeNew();
  MoveAside(strProblem);
  return false;
}

void CKernelConfig::MoveAside(const std::string& strProblem) {
  std::string strAside, strError;
  if (!platform::MoveFileAside(m_strPath, &strAside, &strError)) {
    // From here until the next Load, Save refuses to write, which keeps the user's file as it is.
    m_bKeepFile = true;
    m_strLoadReport = "Configuration '" + m_strPath + "' could not be read (" + strProblem +
                      ") nor moved aside (" + strError + "); defaults are used and it is not saved";
  } else {
    m_strLoadReport = "Configuration '" + m_strPath + "' could not be read (" + strProblem + "); moved to '" +
                      strAside + "', defaults are used";
  }
}

bool CKernelConfig::GetValue(const std::string& strKey, std::string& strValue, const std::string& strDefault) const {
  // A malformed key is treated like a missing one, since position 0 means not found. An element
  // that exists but is empty counts as found: the result is true with its empty content, not the
  // default.
  const int32_t iPos = IsValidKey(strKey) ? m_Doc.SearchElement(0, 0, ("/" + std::string(kRoot) + "/" + strKey).c_str()) : 0;
  if (!iPos) {
    strValue = strDefault;
    return false;
  }
  strValue = m_Doc.GetContent(iPos);
  return true;
}

bool CKernelConfig::SetValue(const std::string& strKey, const std::string& strValue) {
  if (!IsValidKey(strKey)) return false;
  const std::string strPath = "/" + std::string(kRoot) + "/" + strKey;
  return m_Doc.SetContentByPath(strPath.c_str(), strValue.c_str(), 0);
}

// Reads digits up to the first other character: "12abc" gives 12, while "abc" and "-5" give 0. The
// limit is tested after each digit, so the 64-bit sum cannot overflow; "2147483648" gives 0.
int32_t CKernelConfig::ParseLeadingNumber(const std::string& strText) {
  int64_t nValue = 0;
  for (char c : strText) {
    if (c < '0' || c > '9') break;
    nValue = nValue * 10 + (c - '0');
    if (nValue > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(nValue);
}

// Takes the letters before the first other character, in lower case: "de_DE.UTF-8" becomes "de"
// and gives 0x07. "C" and "POSIX" match no entry and give 0.
int32_t CKernelConfig::LanguageIdFromLocale(const std::string& strLocale) {
  std::string strCode;
  for (char c : strLocale) {
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    strCode += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (const SLocaleLanguage& entry : kLocaleLanguages) {
    if (strCode == entry.pszCode) return entry.nId;
  }
  return 0;
}

int32_t CKernelConfig::GetDefaultLanguageId() {
  const char* pszLocale = nullptr;
  // The first variable that is set and not empty decides, even if its language is unknown: LC_ALL
  // "C" with LANG "de_DE" ends in English. If none qualifies, the pointer is null or points to an
  // empty text, and both lead to English.
  for (const char* pszName : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    pszLocale = std::getenv(pszName);
    if (pszLocale && *pszLocale) break;
  }
  const int32_t nId = pszLocale ? (LanguageIdFromLocale(pszLocale) & 0xFF) : 0;
  return nId ? nId : CLanguages::kEnglish;
}

void CKernelConfig::ReadConfig(uint32_t nRole, CLanguages& languages, CPackage* pPackage,
                               std::string& strRemote) const {
  // The run-time locale is left alone: numbers are written with a point throughout.
  std::string strLanguage;
  // The default goes in as text, so a stored value and the fallback pass through the same parsing.
  GetValue(kKeyLanguage, strLanguage, std::to_string(GetDefaultLanguageId()));
  languages.SelectLanguage(ParseLeadingNumber(strLanguage));
  // The console stops here: strRemote and the package's appliance mode stay as the caller had
  // them.
  if (nRole == kRoleConsole) return;
  GetValue(kKeyRemote, strRemote, std::string());
  std::string strAppliance;
  GetValue(kKeyApplianceMode, strAppliance, kApplianceDisabled);
  // Only the exact enabled text switches the mode on; any other value in the file counts as
  // disabled.
  if (pPackage) pPackage->SetApplianceMode(strAppliance == kApplianceEnabled);
}

void CKernelConfig::WriteConfig(int32_t nLanguageId, const std::string& strRemote) {
  SetValue(kKeyLanguage, std::to_string(nLanguageId));
  SetValue(kKeyRemote, strRemote);
}

void CKernelConfig::SetApplianceMode(bool bEnabled) {
  SetValue(kKeyApplianceMode, bEnabled ? kApplianceEnabled : kApplianceDisabled);
}

// Each refusal and each failed write leaves its reason in strError, which is empty on success.
bool CKernelConfig::Save(std::string& strError) {
  strError.clear();
  if (m_strPath.empty()) {
    strError = "no configuration file was opened";
    return false;
  }
  if (m_bKeepFile) {
    strError = "'" + m_strPath + "' is kept: it could not be read nor moved aside";
    return false;
  }
  if (!m_Doc.SaveFile(m_strPath)) {
    strError = "'" + m_strPath + "': " + m_Doc.GetResultText();
    return false;
  }
  return true;
}
