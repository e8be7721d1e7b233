#pragma once
#include <cstdint>
#include <string>

#include "foundation/XMLDocument.h"

class CLanguages;
class CPackage;

// The kernel's configuration file: root element "Kernel", one child element per key whose
// text is the value. "Server.xml" for the data server (role 0), "SecondServer.xml" for the
// result server (role 1), "Console.xml" otherwise; it lives in "Config/" below the data folder.
//
// Keys of the kernel: "Language" (the translation table's id), "Remote" (kept by the kernel as
// its parameter "root") and "QXConnection" (exactly "enabled" switches the appliance mode on
// from the next start).
//
// A missing file gives a new document with the defaults and no report. A file that exists
// but cannot be read or is not a kernel configuration is moved aside under a name of its own
// (never overwritten with defaults) and the load report tells so; the kernel logs the report
// once its logging runs. Save writes atomically and reports a failure with its reason.
//
// Used by one thread at a time: the host's thread at construction and destruction of the
// kernel, the kernel thread in between.
class CKernelConfig {
 public:
  static constexpr const char* kRoot = "Kernel";
  static constexpr const char* kKeyLanguage = "Language";
  static constexpr const char* kKeyRemote = "Remote";
  static constexpr const char* kKeyApplianceMode = "QXConnection";
  static constexpr const char* kApplianceEnabled = "enabled";
  static constexpr const char* kApplianceDisabled = "disabled";

  CKernelConfig();

  // "Server.xml", "SecondServer.xml" or "Console.xml".
  static std::string GetFileName(uint32_t nRole);

  // Creates "Config/" below the data folder (a text ending with '/') when it is missing and
  // loads the role's file from it. True when an existing file was read.
  bool Open(const std::string& strDataFolder, uint32_t nRole);
  // Loads the given file; see the class comment for what a missing or bad file gives.
  bool Load(const std::string& strPath);
  // The file's problem at the last load, empty when there was none.
  const std::string& GetLoadReport() const { return m_strLoadReport; }
  const std::string& GetPath() const { return m_strPath; }

  // The key's text and true; the default and false when the key is missing. Creates nothing.
  bool GetValue(const std::string& strKey, std::string& strValue, const std::string& strDefault) const;
  // Sets the key's text, creating its element and any missing one above it. False only when
  // the key cannot name elements.
  bool SetValue(const std::string& strKey, const std::string& strValue);

  // Applies the file to the program at the kernel's start: selects the configured language
  // (leading decimal digits of "Language", 0 when there are none, the user's default language
  // when the key is missing) and, except in the console role, returns "Remote" in strRemote
  // and sets the appliance mode of the product record (when there is one) from "QXConnection".
  void ReadConfig(uint32_t nRole, CLanguages& languages, CPackage* pPackage, std::string& strRemote) const;
  // Takes the values that the kernel keeps at its end: the selected language and "Remote".
  void WriteConfig(int32_t nLanguageId, const std::string& strRemote);
  // "QXConnection" becomes "enabled" or "disabled"; the running system does not change.
  void SetApplianceMode(bool bEnabled);

  // Writes the document to the file it was loaded from. False with the reason in strError.
  bool Save(std::string& strError);

  const CXMLDocument& GetDocument() const { return m_Doc; }

  // The user's language as a translation-table id, from the locale of the environment
  // (LC_ALL, LC_MESSAGES, LANG): 9 (English) when it names none that has an id.
  static int32_t GetDefaultLanguageId();
  // The id of a locale name such as "de_DE.UTF-8"; 0 when the language has none.
  static int32_t LanguageIdFromLocale(const std::string& strLocale);
  // Leading decimal digits as a number; 0 when there are none or they overflow.
  static int32_t ParseLeadingNumber(const std::string& strText);

 private:
  bool MakeNew();
  bool IsKernelDocument() const;
  // Renames the unreadable file beside itself; the report says where it went or why not.
  void MoveAside(const std::string& strProblem);

  CXMLDocument m_Doc;
  std::string m_strPath;
  std::string m_strLoadReport;
  // Set when a bad file could not be moved aside: saving would destroy it.
  bool m_bKeepFile = false;
};
