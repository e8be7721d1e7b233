/*
 * Starts the settings with the default envelope key and parses setting texts, writing a result out
 * only once the whole text has passed.
 */
#include "decoders/p3/P3Settings.h"

#include <cstring>

const uint8_t SP3Settings::kDefaultEnvelopeKey[16] = {0x7c, 0x19, 0xe4, 0xb0, 0x5f, 0x83, 0xa2, 0xd6,
                                                      0xc4, 0xe8, 0x17, 0xb9, 0x5a, 0x0f, 0x3d, 0x62};

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SP3Settings::SP3Settings() { std::memcpy(envelopeKey, kDefaultEnvelopeKey, sizeof envelopeKey); }

bool SP3Settings::ParseEnvelopeKey(const std::string& strText, uint8_t key[16]) {
  if (strText.size() != 32) return false;
  uint8_t bytes[16];
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(strText[2 * i]), lo = HexDigit(strText[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "a5" gives 10 << 4 | 5 = 0xa5.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  std::memcpy(key, bytes, sizeof bytes);
  return true;
}

bool SP3Settings::ParseValue64(const std::string& strText, uint64_t& nValue) {
  // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and fails at the x.
  const bool bHex = strText.size() > 2 && strText[0] == '0' && (strText[1] == 'x' || strText[1] == 'X');
  const unsigned nBase = bHex ? 16 : 10;
  const size_t nStart = bHex ? 2 : 0;
  if (strText.size() <= nStart) return false;
  uint64_t v = 0;
  for (size_t i = nStart; i < strText.size(); ++i) {
    const int d = HexDigit(strText[i]);
    if (d < 0 || static_cast<unsigned>(d) >= nBase) return false;
    // Tested before multiplying, because the product could wrap: in decimal, after
    // 1844674407370955161 a 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / nBase) return false;
    v = v * nBase + static_cast<uint64_t>(d);
  }
  nValue = v;
  return true;
}
