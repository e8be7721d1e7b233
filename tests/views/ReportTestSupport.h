#pragma once
// What the tests of the information, print and schedule views share: data with tracks, runs that
// hold categories, the timer and collection subjects; a console's copy of one view opened on it;
// a fixed program clock; the time zone and two user locales built for a test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Languages.h"
#include "foundation/TextEnvironment.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseTrack.h"
#include "model/Subjects.h"
#include "views/ReportStandIns.h"
#include "views/ViewLocale.h"
#include "views/ViewTestSupport.h"

namespace reporttest {

using viewtest::CViewReader;
using viewtest::CViewTestModule;

inline std::string Tr(const char* pszKey) { return CLanguages::GetInstance().Translate(pszKey); }

// A view opened on the data with the parameters, with one console subscribed: the console has
// the definition and all rows; later messages reach it through Deliver.
template <class TView>
struct SOpenView {
  SOpenView(CReportData& data, const std::map<std::string, std::string>& options, const std::string& strName)
      : view(&module, &data) {
    CParameters params;
    for (const auto& [k, v] : options) params.Set(k, v);
    view.Open(params, strName);
    CClient* pClient = view.AddClient(CModuleAddress(0x30, 7, 9), 21);
    view.SendDefinition(*pClient);
    view.SendAll(*pClient);
    Deliver();
  }
  // Hands what the view sent since to the console; the number of messages.
  size_t Deliver() {
    auto sent = module.Take();
    for (auto& p : sent) reader.Apply(*p);
    return sent.size();
  }
  const viewtest::SRow& Row(uint32_t nKey) {
    static const viewtest::SRow none;
    auto it = reader.Rows().find(nKey);
    EXPECT_NE(it, reader.Rows().end()) << "no row " << nKey;
    return it == reader.Rows().end() ? none : it->second;
  }
  // The texts of a row's cells.
  std::vector<std::string> Texts(uint32_t nKey) {
    std::vector<std::string> out;
    for (const viewtest::SCell& c : Row(nKey).cells) out.push_back(c.strText);
    return out;
  }

  CViewTestModule module;
  TView view;
  CViewReader reader;
};

// The program clock at a fixed moment while the object lives.
class CFixedClock {
 public:
  explicit CFixedClock(int64_t nNow) {
    s_nNow = nNow;
    STextEnvironment env;
    env.pfnServerTime = [] { return s_nNow; };
    SetTextEnvironment(&env);
  }
  ~CFixedClock() {
    STextEnvironment env;
    env.pfnServerTime = nullptr;
    SetTextEnvironment(&env);
  }
  void Set(int64_t nNow) { s_nNow = nNow; }

 private:
  static inline int64_t s_nNow = 0;
};

// The TZ setting while the object lives.
class CTimeZone {
 public:
  explicit CTimeZone(const char* pszZone) {
    const char* p = std::getenv("TZ");
    m_bHad = p != nullptr;
    if (p) m_strOld = p;
    setenv("TZ", pszZone, 1);
    tzset();
  }
  ~CTimeZone() {
    if (m_bHad)
      setenv("TZ", m_strOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool m_bHad = false;
  std::string m_strOld;
};

// The C locale as the user's while the object lives.
class CCLocale {
 public:
  CCLocale() { CViewLocale::SetInstance(&m_locale); }
  ~CCLocale() { CViewLocale::SetInstance(nullptr); }

 private:
  CViewLocale m_locale{"C"};
};

// Locales built from the system's sources into a folder, found through LOCPATH while the
// object lives; Ready is false when the tools or sources are missing.
class CTestLocales {
 public:
  explicit CTestLocales(const std::filesystem::path& folder) : m_folder(folder) {
    m_bReady = Make("en_US", "en_US.UTF-8") && Make("de_DE", "de_DE.UTF-8");
    if (m_bReady) setenv("LOCPATH", folder.c_str(), 1);
  }
  ~CTestLocales() {
    CViewLocale::SetInstance(nullptr);
    unsetenv("LOCPATH");
  }
  bool Ready() const { return m_bReady; }

 private:
  bool Make(const char* pszSource, const char* pszName) {
    const std::string strCommand = std::string("localedef -i ") + pszSource + " -f UTF-8 '" +
                                   (m_folder / pszName).string() + "' >/dev/null 2>&1";
    return std::system(strCommand.c_str()) == 0 && std::filesystem::exists(m_folder / pszName);
  }
  std::filesystem::path m_folder;
  bool m_bReady = false;
};

}  // namespace reporttest
