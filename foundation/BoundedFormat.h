#pragma once
#include <cstdarg>
#include <cstddef>

// Every printf-style text of the foundation is formatted through here, into a caller buffer
// and always in the C locale (a point as decimal separator, whatever the process locale).
//
// A text that does not fit is handled by the policy: kEmpty gives the empty text (the cell
// or label shows nothing rather than a misleading fragment), kCut keeps what fits. Either
// way the buffer is terminated whenever its size is at least 1.
enum class EOverflow { kEmpty, kCut };

// True when the whole text fitted. nOffset appends at that position of the buffer (the part
// before it is kept, and kept on overflow too only with kCut; kEmpty empties the buffer).
bool FormatBoundedV(char* pszBuffer, size_t nSize, EOverflow eOverflow, size_t nOffset,
                    const char* pszFormat, va_list args);

__attribute__((format(printf, 3, 4)))
bool FormatBounded(char* pszBuffer, size_t nSize, const char* pszFormat, ...);

// Appends at the current end of the text in the buffer; on overflow the whole buffer becomes
// empty.
__attribute__((format(printf, 3, 4)))
bool AppendBounded(char* pszBuffer, size_t nSize, const char* pszFormat, ...);
