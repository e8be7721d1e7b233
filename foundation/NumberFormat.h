#pragma once
#include <cstddef>

// Short number texts of views and XML files, independent of the process locale.

// "%g" above 0.0001, "-" and "%g" of the magnitude below -0.0001, "0" for exactly 0, and "--"
// for anything else (magnitudes up to 0.0001, not a number).
char* FormatNumber(char* pszBuffer, size_t nSize, double dValue);
// As FormatNumber, but every value from -0.0001 to 0.0001 gives "0".
char* FormatShortDouble(char (&szBuffer)[16], double dValue);

// The leading number of the text, as atof reads it in the C locale; 0 when there is none.
double ParseDouble(const char* pszText);
// White space, an optional sign, digits, an optional '.' and digits, an optional exponent;
// reading stops at the first character that does not fit; 0 when there is no number.
double ParseNumber(const char* pszText);

// bEmpty for a missing or empty text; in strict mode false as soon as a character is neither
// a digit nor '.' nor ','; otherwise true.
bool IsNumericText(const char* pszText, size_t nLength, bool bEmpty, bool bStrict);
