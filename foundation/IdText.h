#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/PassingIdSet.h"

// Texts of the system's identifiers. Formatters write into the caller's buffer and return
// it; a text that does not fit comes out empty.

// Transponder numbers: the low 29 bits count. Below 0x6000000 they show as decimal numbers;
// from there on as a letter code: k = number - 0x6000000, letter index k / 100000 written in
// base 15 with the letters of kTransponderLetters (a leading 'C', the zero letter, dropped),
// a dash and the five digits of k % 100000: "FF-00001", "FCF-00001". Indexes above 3374
// keep their three lowest letters.
constexpr const char* kTransponderLetters = "CFGHKLNPRSTVWXZ";
constexpr uint32_t kFirstLetterTransponder = 0x6000000;
char* FormatTransponder(char* pszBuffer, size_t nSize, uint32_t nNumber);
// Digits, or letters and digits with or without the dash, in either case.
uint32_t ParseTransponder(const char* pszText);
// The index of a transponder letter, -1 when it is none.
int TransponderLetterIndex(char c);

// Decoder ids: the low three bytes of the decoder's hardware address, shown behind the
// maker's fixed prefix: "02-4B-51-%02X-%02X-%02X", without dashes "024B51%02X%02X%02X".
char* FormatDecoderId(char* pszBuffer, size_t nSize, uint32_t nDecoderId, bool bDashes);
// Reads the form without dashes; 0 when the text is not one.
uint32_t ParseDecoderId(const char* pszText);
// Passing ids of decoders as a report shows them: "02-4B-51-00-0A-01: 12 - 40, 45; ..." in
// decoder order.
std::string FormatDecoderRanges(const std::map<uint32_t, CPassingIdSet>& decoders);

// A 64-bit hardware address or computer id given as its low and high 32 bits: the six bytes
// from the lowest up, "%02X" each, with or without dashes.
char* FormatMACAddress(char* pszBuffer, size_t nSize, uint32_t nLow, uint32_t nHigh, bool bDashes);
// Dotted text of an IPv4 address held in network byte order.
char* FormatIPAddress(char* pszBuffer, size_t nSize, uint32_t nAddress);

// "major.minor.revision" of a version word (bits 24-31, 16-23, 0-15), with " build %x" when a
// build number other than -1 is given.
std::string FormatVersion(uint32_t nVersion, int64_t nBuild = -1);
