/*
 * Exercises CKernelConfig on real files below a temporary folder that is made afresh for each
 * test. Settings go in through WriteConfig or SetValue, reach the XML file with Save, and come
 * back through Open on a second object. ReadConfig then hands them on to the package and language
 * objects that the fixture holds, so tests preset those outputs to a value that differs from the
 * expected one. The static helpers for file names, language numbers and locales are checked
 * without a file.
 */
#include "kernel/KernelConfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/Languages.h"
#include "kernel/Package.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary so that the CR LF line ends can be compared byte for byte. A file that cannot be
// opened gives an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held, but does not create its folder. The stream closes on return, so a
// following Open sees the whole text.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

class KernelConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char sz[] = "/tmp/velion-kconfig-XXXXXX";
    m_root = fs::path(mkdtemp(sz));
    m_data = m_root.string() + "/";
    CPackageEnvironment env;
    env.strProgramFile = (m_root / "bin" / "VelionCyclingServer").string();
    env.strDataVariable = m_root.string();
    m_pPackage = std::make_unique<CPackage>(env);
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }

  fs::path ConfigPath() const { return m_root / "Config" / "Server.xml"; }

  fs::path m_root;
  std::string m_data;
  std::unique_ptr<CPackage> m_pPackage;
  CLanguages m_languages;
};

TEST_F(KernelConfigTest, FileNameFollowsTheRole) {
  EXPECT_EQ("Server.xml", CKernelConfig::GetFileName(0));
  EXPECT_EQ("SecondServer.xml", CKernelConfig::GetFileName(1));
  EXPECT_EQ("Console.xml", CKernelConfig::GetFileName(2));
  EXPECT_EQ("Console.xml", CKernelConfig::GetFileName(3));
}

TEST_F(KernelConfigTest, FirstRunUsesDefaultsAndWritesLanguageAndRemoteAtTheEnd) {
  CKernelConfig config;
  // False means that nothing was loaded. The empty report below sets a first run apart from an
  // unreadable file, which also gives false.
  EXPECT_FALSE(config.Open(m_data, kRoleDataServer));
  EXPECT_TRUE(fs::is_directory(m_root / "Config"));
  EXPECT_TRUE(config.GetLoadReport().empty());

  std::string strRemote = "unchanged";
  m_pPackage->SetApplianceMode(true);
  config.ReadConfig(kRoleDataServer, m_languages, m_pPackage.get(), strRemote);
  EXPECT_EQ("", strRemote);
  EXPECT_FALSE(m_pPackage->IsApplianceMode());
  std::string strValue;
  // ReadConfig settles on a language without storing it; the element appears only after
  // WriteConfig.
  EXPECT_FALSE(config.GetValue("Language", strValue, "dflt"));
  EXPECT_EQ("dflt", strValue);

  config.WriteConfig(m_languages.GetCurrentLanguage(), strRemote);
  std::string strError;
  ASSERT_TRUE(config.Save(strError)) << strError;
  // An empty remote is still written as an element.
  EXPECT_EQ("<?xml version=\"1.0\"?>\r\n<Kernel>\r\n<Language>9</Language>\r\n<Remote></Remote>\r\n</Kernel>\r\n",
            ReadFile(ConfigPath()));
}

TEST_F(KernelConfigTest, ValuesSurviveSaveAndLoad) {
  {
    CKernelConfig config;
    config.Open(m_data, kRoleDataServer);
    // The text holds characters that XML reserves, so it survives only if escaped on saving and
    // unescaped on loading.
    config.WriteConfig(7, "C:\\Races & <Co>");
    config.SetApplianceMode(true);
    ASSERT_TRUE(config.SetValue("Extra/Deep", "x"));
    std::string strError;
    ASSERT_TRUE(config.Save(strError)) << strError;
  }
  CKernelConfig config;
  EXPECT_TRUE(config.Open(m_data, kRoleDataServer));
  std::string strRemote;
  config.ReadConfig(kRoleDataServer, m_languages, m_pPackage.get(), strRemote);
  EXPECT_EQ("C:\\Races & <Co>", strRemote);
  EXPECT_TRUE(m_pPackage->IsApplianceMode());
  std::string strValue;
  EXPECT_TRUE(config.GetValue("Language", strValue, ""));
  EXPECT_EQ("7", strValue);
  EXPECT_TRUE(config.GetValue("Extra/Deep", strValue, ""));
  EXPECT_EQ("x", strValue);

  // The console reads only the language.
  std::string strConsoleRemote = "untouched";
  // The loaded settings still say "enabled", so a console read that touched the mode would turn it
  // back on.
  m_pPackage->SetApplianceMode(false);
  config.ReadConfig(kRoleConsole, m_languages, m_pPackage.get(), strConsoleRemote);
  EXPECT_EQ("untouched", strConsoleRemote);
  EXPECT_FALSE(m_pPackage->IsApplianceMode());
}

TEST_F(KernelConfigTest, ApplianceModeOnlyForExactlyEnabled) {
  struct Case {
    const char* pszValue;
    bool bOn;
  };
  for (const Case& c : {Case{"enabled", true}, Case{"Enabled", false}, Case{"enabled ", false},
                        Case{"disabled", false}, Case{"", false}, Case{"1", false}}) {
    SCOPED_TRACE(c.pszValue);
    CKernelConfig config;
    ASSERT_TRUE(config.SetValue("QXConnection", c.pszValue));
    std::string strRemote;
    // Starts from the opposite mode, so ReadConfig has to switch it both ways: "Enabled" must turn
    // a set mode off, not just leave it alone.
    m_pPackage->SetApplianceMode(!c.bOn);
    config.ReadConfig(kRoleDataServer, m_languages, m_pPackage.get(), strRemote);
    EXPECT_EQ(c.bOn, m_pPackage->IsApplianceMode());
  }
}

TEST_F(KernelConfigTest, LanguageTextAndLocaleGiveIds) {
  struct Number {
    const char* pszText;
    int32_t nId;
  };
  // Only digits at the very start count: "12abc" gives 12, while " 7" and "-7" give 0. 99999999999
  // does not fit in 32 bits and gives 0, not a wrapped number.
  for (const Number& n : {Number{"7", 7}, Number{"19", 19}, Number{"12abc", 12}, Number{"abc", 0}, Number{"", 0},
                          Number{" 7", 0}, Number{"-7", 0}, Number{"99999999999", 0}}) {
    EXPECT_EQ(n.nId, CKernelConfig::ParseLeadingNumber(n.pszText)) << n.pszText;
  }
  struct Locale {
    const char* pszLocale;
    int32_t nId;
  };
  // The language part decides, with or without a country: "nl_BE" gives 19 and "fr" gives 12. 0
  // means no language found.
  for (const Locale& l : {Locale{"de_DE.UTF-8", 7}, Locale{"nl_BE", 19}, Locale{"fr", 12}, Locale{"en_US.UTF-8", 9},
                          Locale{"C", 0}, Locale{"POSIX", 0}, Locale{"", 0}}) {
    EXPECT_EQ(l.nId, CKernelConfig::LanguageIdFromLocale(l.pszLocale)) << l.pszLocale;
  }
}

TEST_F(KernelConfigTest, MissingLanguageTakesTheUsersLocale) {
  const char* pszOld = getenv("LC_ALL");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string strOld = pszOld ? pszOld : "";
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(9, CKernelConfig::GetDefaultLanguageId());  // a locale without language: English
  setenv("LC_ALL", "de_AT.UTF-8", 1);
  EXPECT_EQ(7, CKernelConfig::GetDefaultLanguageId());
  // The environment belongs to the whole test process, so a variable that was unset is removed
  // again, not left empty.
  if (pszOld) setenv("LC_ALL", strOld.c_str(), 1); else unsetenv("LC_ALL");
}

TEST_F(KernelConfigTest, UnreadableFileIsMovedAsideNotOverwritten) {
  fs::create_directories(m_root / "Config");
  const std::string strBroken = "<Kernel><Language>7</Lang";
  // The first text is cut off inside a tag; the second is well formed but has the wrong root
  // element.
  for (const std::string& strText : {strBroken, std::string("<?xml version=\"1.0\"?>\r\n<Other/>\r\n")}) {
    SCOPED_TRACE(strText);
    WriteFile(ConfigPath(), strText);
    CKernelConfig config;
    EXPECT_FALSE(config.Open(m_data, kRoleDataServer));
    EXPECT_NE(std::string::npos, config.GetLoadReport().find("moved to")) << config.GetLoadReport();
    std::string strValue;
    // The 7 in the broken text is not salvaged.
    EXPECT_FALSE(config.GetValue("Language", strValue, ""));

    std::string strError;
    ASSERT_TRUE(config.Save(strError)) << strError;
    int nAside = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(m_root / "Config")) {
      // rfind from position 0 tests for a prefix. The new Server.xml lacks the suffix and is not
      // counted.
      if (entry.path().filename().string().rfind("Server.xml.unreadable-", 0) == 0) {
        ++nAside;
        EXPECT_EQ(strText, ReadFile(entry.path()));
        // Removed so that the next text again finds exactly one file set aside.
        fs::remove(entry.path());
      }
    }
    EXPECT_EQ(1, nAside);
  }
}

TEST_F(KernelConfigTest, FailedSaveIsReportedWithItsReason) {
  // "Config" is a file: the folder cannot be made and nothing can be written into it.
  WriteFile(m_root / "Config", "in the way");
  CKernelConfig config;
  config.Open(m_data, kRoleDataServer);
  config.WriteConfig(9, "");
  std::string strError;
  EXPECT_FALSE(config.Save(strError));
  EXPECT_NE(std::string::npos, strError.find("Server.xml")) << strError;
  EXPECT_EQ("in the way", ReadFile(m_root / "Config"));
}

TEST_F(KernelConfigTest, KeysThatCannotNameElementsAreRefused) {
  CKernelConfig config;
  // Each part between slashes must be a usable element name, so leading, trailing and doubled
  // slashes fail for their empty part.
  for (const char* pszKey : {"", "a b", "a//b", "/a", "a/", "<x>", "a&b"}) {
    EXPECT_FALSE(config.SetValue(pszKey, "v")) << pszKey;
  }
  std::string strValue;
  // A refused key still fills in the default, just as a missing one does.
  EXPECT_FALSE(config.GetValue("a b", strValue, "d"));
  EXPECT_EQ("d", strValue);
}

}  // namespace
