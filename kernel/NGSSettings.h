#pragma once
#include <string>

#include "foundation/XMLDocument.h"

// A module's settings document: the root element "settings" with one element per key, whose
// text is the value; a key with "/" names nested elements ("QX/Hostname"). Used on the
// module's thread only.
class CNGSSettings {
 public:
  // The longest path ("/settings/" and the key) that a key may make.
  static constexpr size_t kMaxPath = 511;

  CNGSSettings();
  virtual ~CNGSSettings();
  CNGSSettings(const CNGSSettings&) = delete;
  CNGSSettings& operator=(const CNGSSettings&) = delete;

  // Reads the file; a file that is missing or cannot be read gives a new, empty document
  // (declaration and root). Clears the modified flag. False when neither worked.
  bool Load(const std::string& strPath);
  // Writes the file (atomically, creating its folder) only when something was set since
  // loading, and then clears the flag. False when nothing was written, or the write failed,
  // in which case the flag stays set.
  bool Save(const std::string& strPath);

  // The key's element text and true; else the default and false.
  bool Get(const std::string& strKey, std::string& strValue, const std::string& strDefault) const;
  // Creates the key's elements as needed and replaces its text. False for a key that cannot
  // name elements (empty segments, names with blanks or markup, too long a path).
  bool Set(const std::string& strKey, const std::string& strValue);

  bool IsModified() const { return m_bModified; }
  const CXMLDocument& GetDocument() const { return m_Doc; }

 private:
  std::string MakePath(const std::string& strKey) const;
  bool MakeNew();

  CXMLDocument m_Doc;
  bool m_bModified = false;
  const std::string m_strRoot = "settings";
};
