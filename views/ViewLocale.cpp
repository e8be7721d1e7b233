/*
 * Builds a locale object by name, falling back to the C locale, and formats times through it.
 * GetInstance prefers an installed object over the one made from the environment.
 */
#include "views/ViewLocale.h"

#include <langinfo.h>

#include <atomic>
#include <cstring>

namespace {
std::atomic<const CViewLocale*> g_pInstalled{nullptr};
}

CViewLocale::CViewLocale(const char* pszName) {
  m_locale = newlocale(LC_ALL_MASK, pszName ? pszName : "", static_cast<locale_t>(nullptr));
  m_bLoaded = m_locale != nullptr;
  if (!m_locale) m_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (m_locale) {
    // A locale whose time format names an hour of 1 to 12 or a morning/afternoon mark.
    const char* pszTime = nl_langinfo_l(T_FMT, m_locale);
    // A time format of "%I:%M:%S %p" sets the flag; "%H:%M:%S" leaves it false.
    m_b12Hour = pszTime && (std::strstr(pszTime, "%I") || std::strstr(pszTime, "%l") ||
                            std::strstr(pszTime, "%r") || std::strstr(pszTime, "%p"));
  }
}

CViewLocale::~CViewLocale() {
  if (m_locale) freelocale(m_locale);
}

std::string CViewLocale::Format(const char* pszFormat, const struct tm& broken) const {
  char szText[256];
  if (!m_locale || !pszFormat) return std::string();
  // strftime_l returns 0 when the text and its terminator do not fit, so the buffer's unspecified
  // contents are never read.
  const size_t n = strftime_l(szText, sizeof szText, pszFormat, &broken, m_locale);
  return std::string(szText, n);
}

const CViewLocale& CViewLocale::GetInstance() {
  if (const CViewLocale* p = g_pInstalled.load(std::memory_order_acquire)) return *p;
  static const CViewLocale environment("");
  return environment;
}

// Only the pointer is kept, so the object must outlive its use.
void CViewLocale::SetInstance(const CViewLocale* pLocale) { g_pInstalled.store(pLocale, std::memory_order_release); }
