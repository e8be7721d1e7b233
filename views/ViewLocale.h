#pragma once
#include <ctime>
#include <locale.h>
#include <string>

// The user's locale for the date and time texts of the views, as one locale object. The
// process locale is never changed: every thread keeps formatting numbers with a point. The
// object is built once, from the environment (LC_ALL, LC_TIME, LANG); when that names no
// installed locale it is the C locale.
class CViewLocale {
 public:
  // A locale by name; "" takes it from the environment. The C locale when none can be made.
  explicit CViewLocale(const char* pszName);
  ~CViewLocale();
  CViewLocale(const CViewLocale&) = delete;
  CViewLocale& operator=(const CViewLocale&) = delete;

  // False when the name gave no locale and the C locale stands in.
  bool IsLoaded() const { return m_bLoaded; }
  // Whether the locale writes times of day with a 12-hour clock.
  bool Is12Hour() const { return m_b12Hour; }
  // strftime of the broken-down time in this locale; empty when the text exceeds 255 bytes.
  std::string Format(const char* pszFormat, const struct tm& broken) const;

  // The program's locale object, built from the environment at its first use. Tests may put
  // another in its place (null restores the program's); install before other threads use it.
  static const CViewLocale& GetInstance();
  static void SetInstance(const CViewLocale* pLocale);

 private:
  locale_t m_locale = nullptr;
  bool m_bLoaded = false;
  bool m_b12Hour = false;
};
