/*
 * Checks the functions that turn transponder, decoder, network and version numbers into text, and
 * the parsers that read the first two back. The tests share no state: each hands a local buffer or
 * a literal to a function and compares the result. Most formatters return the text they wrote, so
 * some checks nest a format call inside a parse call to prove the round trip.
 */
#include "foundation/IdText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Numbers below 0x6000000 (100663296) print as plain decimals. From there on, offset / 100000
// gives the letters in base 15 and offset % 100000 the five digits. Index 226 is 1*225 + 0*15 + 1,
// which with C as 0 and F as 1 reads FCF.
TEST(TransponderTest, FormatTable) {
  const struct {
    uint32_t nNumber;
    const char* pszExpected;
  } kCases[] = {
      {0, "0"},
      {100663295, "100663295"},
      {0x6000000 + 12345, "CC-12345"},                 // index 0: the first zero letter dropped
      {0x6000000 + 16 * 100000 + 1, "FF-00001"},
      {0x6000000 + 224 * 100000 + 99999, "ZZ-99999"},
      {0x6000000 + 225 * 100000 + 1, "FCC-00001"},
      {0x6000000 + 226 * 100000 + 1, "FCF-00001"},
      {0x6000000 + 3374 * 100000 + 5, "ZZZ-00005"},
      {0x20000000u | 123u, "123"},                      // only the low 29 bits count
      {0xE0000000u | (0x6000000 + 16 * 100000 + 1), "FF-00001"},
      {0x1FFFFFFF, "KLW-07615"},                        // index 4362 keeps its three lowest letters
  };
  for (const auto& c : kCases) {
    char sz[32];
    EXPECT_STREQ(c.pszExpected, FormatTransponder(sz, sizeof sz, c.nNumber)) << c.nNumber;
  }
  char szSmall[8];
  EXPECT_STREQ("", FormatTransponder(szSmall, sizeof szSmall, 0x6000000 + 12345));  // needs 9
}

TEST(TransponderTest, ParseTable) {
  const struct {
    const char* pszText;
    uint32_t nExpected;
  } kCases[] = {
      {"FF-00001", 0x6000000 + 16 * 100000 + 1},
      {"ff00001", 0x6000000 + 16 * 100000 + 1},
      {"FCF-00001", 0x6000000 + 226 * 100000 + 1},
      {"fcf00001", 0x6000000 + 226 * 100000 + 1},
      {"CC-12345", 0x6000000 + 12345},
      {"123", 123},
      {"1234567", 1234567},   // digits fail the letter lookup and read as a number
      {"100663295", 100663295},
      {"", 0},
      {"12a", 12},
      {"AB-12345", 0},        // A is no transponder letter: read as a number, which it is not
  };
  for (const auto& c : kCases) EXPECT_EQ(c.nExpected, ParseTransponder(c.pszText)) << c.pszText;
  EXPECT_EQ(0u, ParseTransponder(nullptr));
}

TEST(TransponderTest, EveryLetterCodeReadsBack) {
  // The indexes sit on both sides of each change in the text: 14 to 15 carries into the second
  // letter, 224 to 225 adds a third, and 3374 is 15*15*15 - 1, the last index that three letters
  // can hold. Higher ones lose a letter and could not read back.
  for (uint32_t nIndex : {0u, 1u, 14u, 15u, 16u, 224u, 225u, 226u, 1000u, 3374u})
    for (uint32_t nDigits : {0u, 1u, 54321u, 99999u}) {
      const uint32_t nNumber = 0x6000000 + nIndex * 100000 + nDigits;
      char sz[32];
      FormatTransponder(sz, sizeof sz, nNumber);
      EXPECT_EQ(nNumber, ParseTransponder(sz)) << sz;
    }
  for (uint32_t nNumber : {1u, 99999u, 100663295u}) {
    char sz[32];
    EXPECT_EQ(nNumber, ParseTransponder(FormatTransponder(sz, sizeof sz, nNumber)));
  }
  EXPECT_EQ(0, TransponderLetterIndex('C'));
  EXPECT_EQ(14, TransponderLetterIndex('Z'));
  EXPECT_EQ(-1, TransponderLetterIndex('A'));
  EXPECT_EQ(-1, TransponderLetterIndex('\0'));
}

TEST(DecoderIdTest, FormatAndParse) {
  char sz[32];
  EXPECT_STREQ("02-4B-51-AB-CD-EF", FormatDecoderId(sz, sizeof sz, 0x00ABCDEF, true));
  EXPECT_STREQ("024B51ABCDEF", FormatDecoderId(sz, sizeof sz, 0x00ABCDEF, false));
  EXPECT_STREQ("02-4B-51-01-02-03", FormatDecoderId(sz, sizeof sz, 0xFF010203, true));  // top byte ignored
  EXPECT_EQ(0xABCDEFu, ParseDecoderId("024B51ABCDEF"));
  EXPECT_EQ(0x010203u, ParseDecoderId(FormatDecoderId(sz, sizeof sz, 0x010203, false)));
  // Hyphenated or shortened text gives 0, the same result as a null pointer, so callers cannot
  // tell these cases apart.
  EXPECT_EQ(0u, ParseDecoderId("02-4B-51-AB-CD-EF"));
  EXPECT_EQ(0u, ParseDecoderId("024B51AB"));
  EXPECT_EQ(0u, ParseDecoderId(nullptr));
}

TEST(AddressTextTest, HardwareAndIpAddresses) {
  char sz[32];
  const uint64_t nComputerId = 0x00000D0C0B0A0400ull;  // hardware address 00-04-0A-0B-0C-0D
  // Each word is read from its lowest byte, low word first: 0x0B0A0400 gives 00-04-0A-0B, then
  // 0x0D0C gives 0C-0D.
  EXPECT_STREQ("00-04-0A-0B-0C-0D", FormatMACAddress(sz, sizeof sz, uint32_t(nComputerId),
                                                     uint32_t(nComputerId >> 32), true));
  EXPECT_STREQ("00040A0B0C0D", FormatMACAddress(sz, sizeof sz, uint32_t(nComputerId),
                                                uint32_t(nComputerId >> 32), false));
  const unsigned char kAddress[4] = {192, 168, 1, 10};  // network byte order
  uint32_t nAddress;
  std::memcpy(&nAddress, kAddress, 4);
  EXPECT_STREQ("192.168.1.10", FormatIPAddress(sz, sizeof sz, nAddress));
  EXPECT_STREQ("0.0.0.0", FormatIPAddress(sz, sizeof sz, 0));
}

TEST(VersionTextTest, Table) {
  EXPECT_EQ("1.2.10", FormatVersion(0x0102000A));
  EXPECT_EQ("1.2.10 build 1f", FormatVersion(0x0102000A, 0x1F));
  // -1 stands for no build, while 0xFFFFFFFF further down is a build to print, so the parameter
  // must keep apart two values that are equal in 32 bits.
  EXPECT_EQ("1.1.3", FormatVersion(0x01010003, -1));
  EXPECT_EQ("4.2.0", FormatVersion(0x04020000));
  EXPECT_EQ("255.255.65535 build ffffffff", FormatVersion(0xFFFFFFFF, 0xFFFFFFFF));
}

}  // namespace
