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

  // Reads the file; a missing file gives a new, empty document (declaration and root). A file
  // that exists but cannot be read, or is not a settings document, is moved aside
  // (platform::MoveFileAside), never overwritten by defaults: the document starts empty, the
  // load report says what happened, and the result is false. When it cannot be moved aside
  // either, Save refuses to write over it. Clears the modified flag.
  bool Load(const std::string& strPath);
  // The file's problem at the last load, empty when there was none.
  const std::string& GetLoadReport() const { return m_strLoadReport; }
  // Writes the file (atomically, creating its folder) only when something was set since
  // loading, and then clears the flag. False when nothing was written, or the write failed,
  // in which case the flag stays set and *pError (when given) says why.
  bool Save(const std::string& strPath, std::string* pError = nullptr);

  // The key's element text and true; else the default and false.
  bool Get(const std::string& strKey, std::string& strValue, const std::string& strDefault) const;
  // Creates the key's elements as needed and replaces its text. False for a key that cannot
  // name elements (empty segments, names with blanks or markup, too long a path).
  bool Set(const std::string& strKey, const std::string& strValue);
  // Removes the key's element with everything below it. False when there was none.
  bool Remove(const std::string& strKey);

  bool IsModified() const { return m_bModified; }
  const CXMLDocument& GetDocument() const { return m_Doc; }

 private:
  std::string MakePath(const std::string& strKey) const;
  bool MakeNew();

  CXMLDocument m_Doc;
  bool m_bModified = false;
  // Set when a bad file could not be moved aside: saving would destroy it.
  bool m_bKeepFile = false;
  std::string m_strLoadReport;
  const std::string m_strRoot = "settings";
};
