#include "foundation/Languages.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/BoundedFormat.h"
#include "foundation/ZBBuffer.h"
#include "platform/ConfinedFile.h"

namespace {

// Appends one letter per value a format takes: 'i' int (and everything promoted to it),
// '8' a 64-bit integer, 'd' double, 'D' long double, 's' a text, 'p' a pointer, and 'w' an int
// taken as a width or precision ('*'), which a translation may use only where the English
// text does, or any count it is given would become a width. False for
// anything that must never reach printf from a file: %n, positional values, wide texts,
// unknown conversions, a lone '%' at the end, and a width or precision wider than any result
// can be (printf still pads or computes every digit of "%999999999d" into the bounded buffer,
// seconds and megabytes per call).
bool ParseFormat(const char* psz, std::string* pSignature) {
  constexpr unsigned kMaxField = CLanguages::kMaxText - 1;
  // Skips a decimal field width or precision; false when it exceeds kMaxField.
  const auto skipField = [](const char*& p) {
    unsigned n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      n = n * 10 + static_cast<unsigned>(*p - '0');
      if (n > kMaxField) return false;
    }
    return true;
  };
  if (!psz) return true;
  for (const char* p = psz; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && std::strchr("-+ #0'", *p)) ++p;
    if (*p == '*') {
      if (pSignature) *pSignature += 'w';
      ++p;
    } else if (!skipField(p)) {
      return false;
    }
    if (*p == '$') return false;
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        if (pSignature) *pSignature += 'w';
        ++p;
      } else if (!skipField(p)) {
        return false;
      }
    }
    if (*p == '$') return false;
    // Length modifier.
    char cLength = 0;  // 0 none, 'h' short or char, 'l' long, 'q' 64-bit, 'L' long double
    if (*p == 'h') {
      cLength = 'h';
      ++p;
      if (*p == 'h') ++p;
    } else if (*p == 'l') {
      cLength = 'l';
      ++p;
      if (*p == 'l') {
        cLength = 'q';
        ++p;
      }
    } else if (*p == 'j' || *p == 'z' || *p == 't' || *p == 'q') {
      cLength = 'q';
      ++p;
    } else if (*p == 'L') {
      cLength = 'L';
      ++p;
    }
    char cKind = 0;
    switch (*p) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
        if (cLength == 'L') return false;
        cKind = (cLength == 'l' || cLength == 'q') ? '8' : 'i';
        break;
      case 'c':
        if (cLength != 0) return false;
        cKind = 'i';
        break;
      case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
        if (cLength == 'h' || cLength == 'q') return false;
        cKind = cLength == 'L' ? 'D' : 'd';
        break;
      case 's':
        if (cLength != 0) return false;
        cKind = 's';
        break;
      case 'p':
        if (cLength != 0) return false;
        cKind = 'p';
        break;
      default:  // 'n', wide forms, unknown letters, the end of the text
        return false;
    }
    if (pSignature) *pSignature += cKind;
  }
  return true;
}

// The name of the file directly inside strFolder that strPath names, or empty when it names
// none: a path elsewhere, one through "..", or one with a NUL (which would be cut at the NUL
// when opened) is refused. A bare name stands for the file of that name in the folder.
std::string NameInFolder(const std::string& strFolder, const std::string& strPath) {
  namespace fs = std::filesystem;
  if (strFolder.empty() || strPath.find('\0') != std::string::npos) return std::string();
  const fs::path path(strPath);
  if (path.has_parent_path() && path.parent_path() != fs::path(strFolder)) return std::string();
  return path.filename().string();
}

// Reads a counted string of a language file; false for a short read or one longer than the
// limit (the cursor then stands after it, so the next pair can still be read).
bool ReadFileString(CZBBuffer& buffer, std::string& s, size_t nMax) {
  buffer.ReadString(s);
  if (buffer.IsFailed()) return false;
  return s.size() <= nMax;
}

void FillBuffer(CZBBuffer& buffer, const std::vector<uint8_t>& data) {
  if (!data.empty()) buffer.WriteBytes(data.data(), static_cast<uint32_t>(data.size()));
  buffer.Rewind();
}

std::atomic<CLanguages*> g_pInstance{nullptr};

}  // namespace

bool IsSafeFormat(const char* pszFormat) { return ParseFormat(pszFormat, nullptr); }

bool FormatConversionsMatch(const char* pszReference, const char* pszCandidate) {
  std::string reference, candidate;
  if (!ParseFormat(pszReference, &reference) || !ParseFormat(pszCandidate, &candidate)) return false;
  return reference == candidate;
}

CLanguages::CLanguages() : m_pTables(std::make_shared<const STables>()) { m_strTypeName.clear(); }

CLanguages::~CLanguages() {
  CLanguages* pSelf = this;
  g_pInstance.compare_exchange_strong(pSelf, nullptr);
  m_Languages.DeleteAll();
}

std::shared_ptr<const CLanguages::STables> CLanguages::Snapshot() const {
  return std::atomic_load_explicit(&m_pTables, std::memory_order_acquire);
}

void CLanguages::Publish(std::shared_ptr<const STables> pTables) {
  std::atomic_store_explicit(&m_pTables, std::move(pTables), std::memory_order_release);
}

void CLanguages::FilterSelected(CTextTable& selected, const CTextTable& defaults) {
  for (auto it = selected.begin(); it != selected.end();) {
    const auto english = defaults.find(it->first);
    const bool bUsable = english != defaults.end()
                             ? FormatConversionsMatch(english->second.c_str(), it->second.c_str())
                             : FormatConversionsMatch("", it->second.c_str());
    it = bUsable ? std::next(it) : selected.erase(it);
  }
}

void CLanguages::FilterDefaults(CTextTable& loaded, const CTextTable& current) {
  static const CTextTable* const pBuiltIn = [] {
    auto* pTable = new CTextTable;  // read-only after this, for the whole program
    for (size_t i = 0; i < kEnglishTextCount; ++i) (*pTable)[kEnglishTexts[i].pszKey] = kEnglishTexts[i].pszText;
    return pTable;
  }();
  for (auto it = loaded.begin(); it != loaded.end();) {
    auto trusted = current.find(it->first);
    if (trusted == current.end()) {
      trusted = pBuiltIn->find(it->first);
      if (trusted == pBuiltIn->end()) {
        it = FormatConversionsMatch("", it->second.c_str()) ? std::next(it) : loaded.erase(it);
        continue;
      }
    }
    if (!FormatConversionsMatch(trusted->second.c_str(), it->second.c_str())) it->second = trusted->second;
    ++it;
  }
}

void CLanguages::Load(const SLanguagePair* pPairs, size_t nCount, const std::string& strProgramFolder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Languages.DeleteAll();
  m_Languages.Add(new CLanguage(kEnglish, 0, "English", std::string()));

  auto pTables = std::make_shared<STables>();
  for (size_t i = 0; pPairs && i < nCount; ++i) {
    if (!pPairs[i].pszKey || !pPairs[i].pszText) continue;
    pTables->defaults[pPairs[i].pszKey] = pPairs[i].pszText;
  }
  pTables->selected = Snapshot()->selected;
  FilterSelected(pTables->selected, pTables->defaults);
  Publish(std::move(pTables));

  namespace fs = std::filesystem;
  m_strFolder = strProgramFolder.empty() ? std::string() : (fs::path(strProgramFolder) / "Languages").string();
  if (m_strFolder.empty()) return;
  std::error_code ec;
  const fs::path folder(m_strFolder);
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ecType;
    if (it->path().extension() == ".lang" && it->is_regular_file(ecType)) files.push_back(it->path());
  }
  // The listing order of the file system is arbitrary; name order makes "the first file of
  // an id wins" the same on every machine.
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::vector<uint8_t> data;
    if (!platform::ReadFileInFolder(m_strFolder, file.filename().string(), kMaxFileSize, data) || data.empty())
      continue;
    CZBBuffer buffer(static_cast<uint32_t>(data.size()));
    FillBuffer(buffer, data);
    const uint32_t nHeader = buffer.GetUInt();
    const uint32_t nId = buffer.GetUInt();
    std::string strName;
    buffer.ReadString(strName);
    if (buffer.IsFailed()) continue;
    if (strName.size() > kMaxFileString) strName.resize(kMaxFileString);
    bool bListed = false;
    for (const CLanguage* p : m_Languages) bListed = bListed || p->GetId() == nId;
    if (bListed) continue;
    m_Languages.Add(new CLanguage(nId, nHeader, strName, file.string()));
  }
}

bool CLanguages::SelectLanguage(int32_t nId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (nId == GetCurrentLanguage()) return false;
  const CLanguage* pLanguage = nullptr;
  for (const CLanguage* p : m_Languages)
    if (static_cast<int32_t>(p->GetId()) == nId) {
      pLanguage = p;
      break;
    }
  if (!pLanguage) return false;

  auto pTables = std::make_shared<STables>();
  pTables->defaults = Snapshot()->defaults;
  if (!pLanguage->GetPath().empty()) {
    std::vector<uint8_t> data;
    // The path may come from a binary form, that is from outside: only a regular file directly
    // in the folder the languages were listed from is ever opened.
    const std::string strFile = NameInFolder(m_strFolder, pLanguage->GetPath());
    if (strFile.empty() || !platform::ReadFileInFolder(m_strFolder, strFile, kMaxFileSize, data) || data.empty())
      return false;
    CZBBuffer buffer(static_cast<uint32_t>(data.size()));
    FillBuffer(buffer, data);
    buffer.GetUInt();  // header word
    buffer.GetUInt();  // language id
    std::string strName, strKey, strText;
    buffer.ReadString(strName);
    const uint32_t nCount = buffer.GetUInt();
    for (uint32_t i = 0; i < nCount && !buffer.IsFailed(); ++i) {
      const bool bKey = ReadFileString(buffer, strKey, kMaxFileString);
      const bool bText = ReadFileString(buffer, strText, kMaxFileString);
      if (bKey && bText && !strText.empty()) pTables->selected[strKey] = strText;
    }
    // A file cut short is a damaged file: keep the language that works now.
    if (buffer.IsFailed()) return false;
    FilterSelected(pTables->selected, pTables->defaults);
  }
  Publish(std::move(pTables));
  m_nCurrentLanguage.store(nId, std::memory_order_release);
  return true;
}

const std::string* CLanguages::Find(const STables& tables, const char* pszKey) {
  const std::string_view key(pszKey);
  if (!tables.selected.empty()) {
    const auto it = tables.selected.find(key);
    if (it != tables.selected.end()) return &it->second;
  }
  const auto it = tables.defaults.find(key);
  return it != tables.defaults.end() ? &it->second : nullptr;
}

const char* CLanguages::TranslateIntoV(char* pszBuffer, size_t nSize, const char* pszKey,
                                       va_list args) const {
  if (!pszBuffer || nSize == 0) return pszBuffer;
  pszBuffer[0] = '\0';
  if (!pszKey) return pszBuffer;
  // The snapshot keeps the tables alive while the text is formatted, even when another
  // thread publishes new ones meanwhile.
  const std::shared_ptr<const STables> pTables = Snapshot();
  const std::string* pText = Find(*pTables, pszKey);
  if (!pText) {
    const size_t n = std::min(std::strlen(pszKey), nSize - 1);
    std::memcpy(pszBuffer, pszKey, n);
    pszBuffer[n] = '\0';
    return pszBuffer;
  }
  FormatBoundedV(pszBuffer, nSize, EOverflow::kCut, 0, pText->c_str(), args);
  return pszBuffer;
}

const char* CLanguages::TranslateInto(char* pszBuffer, size_t nSize, const char* pszKey, ...) const {
  va_list args;
  va_start(args, pszKey);
  TranslateIntoV(pszBuffer, nSize, pszKey, args);
  va_end(args);
  return pszBuffer;
}

std::string CLanguages::TranslateV(const char* pszKey, va_list args) const {
  char szText[kMaxText];
  return TranslateIntoV(szText, sizeof szText, pszKey, args);
}

std::string CLanguages::TranslateUnformatted(const char* pszKey) const {
  if (!pszKey) return std::string();
  const std::shared_ptr<const STables> pTables = Snapshot();
  const std::string* pText = Find(*pTables, pszKey);
  return pText ? *pText : std::string(pszKey);
}

std::string CLanguages::Translate(const char* pszKey, ...) const {
  va_list args;
  va_start(args, pszKey);
  std::string text = TranslateV(pszKey, args);
  va_end(args);
  return text;
}

void CLanguages::Alias(const char* pszTarget, const char* pszSource) {
  if (!pszTarget || !pszSource) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto pOld = Snapshot();
  const auto source = pOld->defaults.find(std::string_view(pszSource));
  if (source == pOld->defaults.end()) return;
  auto pTables = std::make_shared<STables>(*pOld);
  pTables->defaults[pszTarget] = source->second;
  FilterSelected(pTables->selected, pTables->defaults);
  Publish(std::move(pTables));
}

void CLanguages::AddLanguage(uint32_t nId, uint32_t nHeader, const std::string& strName,
                             const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_Languages.Add(new CLanguage(nId, nHeader, strName, strPath));
}

int CLanguages::GetLanguageCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_Languages.GetCount();
}

bool CLanguages::GetLanguage(int nIndex, CLanguage& language) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const CLanguage* p = m_Languages.ElementAt(nIndex);
  if (!p) return false;
  language = *p;
  return true;
}

void CLanguages::SerializeFields(CParameters&, bool, uint64_t) {}

void CLanguages::Serialize(CZBBuffer& buffer, bool bLoad) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!bLoad) {
    const auto pTables = Snapshot();
    buffer.WriteInt(GetCurrentLanguage());
    buffer.WriteUInt(static_cast<uint32_t>(m_Languages.GetCount()));
    for (const CLanguage* p : m_Languages) {
      buffer.WriteUInt(p->GetHeader());
      buffer.WriteUInt(p->GetId());
      buffer.WriteString(p->GetName());
      buffer.WriteString(p->GetPath());
    }
    for (const CTextTable* pTable : {&pTables->defaults, &pTables->selected}) {
      buffer.WriteUInt(static_cast<uint32_t>(pTable->size()));
      for (const auto& pair : *pTable) {
        buffer.WriteString(pair.first);
        buffer.WriteString(pair.second);
      }
    }
    return;
  }

  // Everything is read into new objects first; a stream that fails part-way leaves the
  // tables and the list as they were.
  const int32_t nCurrent = buffer.GetInt();
  std::vector<CLanguage> languages;
  const uint32_t nLanguages = buffer.GetUInt();
  for (uint32_t i = 0; i < nLanguages && !buffer.IsFailed(); ++i) {
    const uint32_t nHeader = buffer.GetUInt();
    const uint32_t nId = buffer.GetUInt();
    std::string strName = buffer.GetString();
    std::string strPath = buffer.GetString();
    languages.emplace_back(nId, nHeader, std::move(strName), std::move(strPath));
  }
  auto pTables = std::make_shared<STables>();
  for (CTextTable* pTable : {&pTables->defaults, &pTables->selected}) {
    const uint32_t nPairs = buffer.GetUInt();
    for (uint32_t i = 0; i < nPairs && !buffer.IsFailed(); ++i) {
      std::string strKey = buffer.GetString();
      std::string strText = buffer.GetString();
      if (!buffer.IsFailed()) (*pTable)[std::move(strKey)] = std::move(strText);
    }
  }
  if (buffer.IsFailed()) return;
  FilterDefaults(pTables->defaults, Snapshot()->defaults);
  FilterSelected(pTables->selected, pTables->defaults);
  m_Languages.DeleteAll();
  for (CLanguage& language : languages) m_Languages.Add(new CLanguage(std::move(language)));
  Publish(std::move(pTables));
  m_nCurrentLanguage.store(nCurrent, std::memory_order_release);
}

CLanguages& CLanguages::GetInstance() {
  if (CLanguages* p = g_pInstance.load(std::memory_order_acquire)) return *p;
  static CLanguages* const pBuiltIn = [] {
    auto* p = new CLanguages;  // lives for the whole program, like the installed tables
    p->Load(kEnglishTexts, kEnglishTextCount, std::string());
    return p;
  }();
  return *pBuiltIn;
}

void CLanguages::SetInstance(CLanguages* pLanguages) {
  g_pInstance.store(pLanguages, std::memory_order_release);
}
