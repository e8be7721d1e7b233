#pragma once
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/ObjectVector.h"
#include "foundation/ZBObject.h"

class CZBBuffer;

// One key/text pair of a compiled-in translation table.
struct SLanguagePair {
  const char* pszKey;
  const char* pszText;
};

// The built-in English table (EnglishTexts.cpp).
extern const SLanguagePair kEnglishTexts[];
extern const size_t kEnglishTextCount;

// One language that can be selected: the built-in English (no path) or a language file.
class CLanguage {
 public:
  CLanguage() = default;
  CLanguage(uint32_t nId, uint32_t nHeader, std::string strName, std::string strPath)
      : m_nId(nId), m_nHeader(nHeader), m_strName(std::move(strName)), m_strPath(std::move(strPath)) {}

  uint32_t GetId() const { return m_nId; }
  // The first word of the language file, kept as it was read.
  uint32_t GetHeader() const { return m_nHeader; }
  const std::string& GetName() const { return m_strName; }
  const std::string& GetPath() const { return m_strPath; }

 private:
  uint32_t m_nId = 0;
  uint32_t m_nHeader = 0;
  std::string m_strName;
  std::string m_strPath;
};

// The translation tables: the built-in English texts, the languages found as files
// "Languages/*.lang" in the program folder, and the table of the selected language.
// A lookup tries the selected language, then English, then gives the key itself.
//
// Threads: Translate may run on any number of threads at once, without a lock, while
// SelectLanguage, Alias or a binary load replace the tables: the tables are immutable once
// published, and a replacement is published whole, so a lookup sees either the old or the
// new tables, never a half-built one. The writers serialise among themselves.
//
// A language file is outside input: a translation whose printf conversions differ from the
// English text's (or that has conversions where no English text exists) is never used as a
// format; the English text serves instead.
class CLanguages : public CZBObject {
 public:
  static constexpr int32_t kEnglish = 9;
  // Results of a lookup are at most this long including the terminator.
  static constexpr size_t kMaxText = 512;
  // Names, keys and texts of a language file longer than this are not taken.
  static constexpr size_t kMaxFileString = 1023;
  // A language file larger than this is passed over.
  static constexpr size_t kMaxFileSize = 16u << 20;

  CLanguages();
  ~CLanguages() override;
  CLanguages(const CLanguages&) = delete;
  CLanguages& operator=(const CLanguages&) = delete;

  // Start-up filling: the list becomes English plus one language per id found in
  // strProgramFolder/Languages/*.lang (regular files only, read in name order; the first file
  // of an id wins, and none can replace English); the default table gets the given pairs. The
  // current language and the selected table stay as they are.
  void Load(const SLanguagePair* pPairs, size_t nCount, const std::string& strProgramFolder);

  // Makes a listed language current and loads its table. False, changing nothing, when the
  // id is already current, not listed, or its file cannot be read whole. Only a regular file
  // directly in the "Languages" folder of the last Load is read (no "..", symbolic link, FIFO
  // or device; none at all before a Load with a program folder), whatever path the language
  // lists. A language without a path (English, 9) has no file: selecting it empties the
  // selected table.
  bool SelectLanguage(int32_t nId);

  // The key's text in the selected language, else in English, filled with the values (at
  // most kMaxText - 1 bytes, cut beyond); the key itself, unformatted, when no table has it.
  std::string Translate(const char* pszKey, ...) const;
  std::string TranslateV(const char* pszKey, va_list args) const;
  // The same into a caller buffer (cut to it); returns the buffer. No allocation.
  const char* TranslateInto(char* pszBuffer, size_t nSize, const char* pszKey, ...) const;
  const char* TranslateIntoV(char* pszBuffer, size_t nSize, const char* pszKey, va_list args) const;
  // The key's text as the table holds it, never used as a format (for keys that come from
  // outside, such as the column keys a client reads); the key itself when no table has it.
  std::string TranslateUnformatted(const char* pszKey) const;

  // In the default table the target key takes the source key's text (nothing when the
  // source has none).
  void Alias(const char* pszTarget, const char* pszSource);
  void AddLanguage(uint32_t nId, uint32_t nHeader, const std::string& strName, const std::string& strPath);

  int32_t GetCurrentLanguage() const { return m_nCurrentLanguage.load(std::memory_order_acquire); }
  int GetLanguageCount() const;
  // A copy of the language at the index; false when there is none.
  bool GetLanguage(int nIndex, CLanguage& language) const;

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  // Binary form: i32 current id; u32 count and per language u32 header, u32 id, name, path;
  // u32 count and the default pairs in key order; u32 count and the selected pairs. A load
  // that fails part-way changes nothing. Loaded texts pass the same format checks as a
  // language file's. Loaded paths are kept as read, but serve only as SelectLanguage allows.
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  // The program's tables, installed by start-up; before that (and in tests that install
  // none) a table holding only the built-in English texts.
  static CLanguages& GetInstance();
  static void SetInstance(CLanguages* pLanguages);

 private:
  using CTextTable = std::map<std::string, std::string, std::less<>>;
  struct STables {
    CTextTable selected;
    CTextTable defaults;
  };

  std::shared_ptr<const STables> Snapshot() const;
  void Publish(std::shared_ptr<const STables> pTables);
  // The text to use as the format for the key, or null.
  static const std::string* Find(const STables& tables, const char* pszKey);
  // Drops from the selected table every text that may not be used with these defaults.
  static void FilterSelected(CTextTable& selected, const CTextTable& defaults);
  // The default texts of a binary form are outside input too: a text whose conversions differ
  // from the trusted text of its key (the table held now, else the built-in English) gives way
  // to the trusted text; one without a trusted text must take no values.
  static void FilterDefaults(CTextTable& loaded, const CTextTable& current);

  CObjectVector<CLanguage> m_Languages;  // owned
  std::string m_strFolder;  // the "Languages" folder of the last Load; guarded by m_mutex
  std::shared_ptr<const STables> m_pTables;  // read and replaced only with atomic_load/store
  std::atomic<int32_t> m_nCurrentLanguage{kEnglish};
  mutable std::mutex m_mutex;  // serialises the writers and guards m_Languages
};

// Whether pszCandidate may be used as a printf format with the values meant for
// pszReference: both parse as formats (no %n, no positional or unknown conversions, no width
// or precision above kMaxText - 1) and their conversions take the same kinds of values in the
// same order.
bool FormatConversionsMatch(const char* pszReference, const char* pszCandidate);
// Whether the text parses as a format without %n, positional or unknown conversions, or a
// width or precision above kMaxText - 1.
bool IsSafeFormat(const char* pszFormat);
