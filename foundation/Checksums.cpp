/*
 * Checks, enciphers and packs blocks of bytes, keeping no state between calls. Both CRC-16 loops
 * need a table that Crc16Table has filled first; they differ in how they widen an input byte and
 * how they find the end. The TEA pair undo each other under the same key. The gzip pair and Crc32
 * leave the work to zlib and keep within the unsigned int lengths it takes.
 */
#include "foundation/Checksums.h"

#include <climits>
#include <cstring>
#include <zlib.h>

uint16_t* Crc16Table(uint16_t table[256]) {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    // Bits shifted above bit 15 stay in the wider variable but no longer affect the 0x8000 test,
    // and the cast below drops them. For i = 1, seven shifts give 0x8000 and the eighth gives
    // 0x11021, stored as 0x1021.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

uint16_t Crc16(const uint16_t table[256], const uint8_t* pData, size_t nLength) {
  unsigned crc = 0xFFFF;
  // The 16-bit mask keeps crc >> 8 within the table's 256 entries. Without input the result is the
  // start value, 0xFFFF.
  for (size_t i = 0; i < nLength; ++i) crc = (((crc << 8) & 0xFFFF) ^ table[crc >> 8] ^ pData[i]) & 0xFFFF;
  return static_cast<uint16_t>(crc);
}

uint16_t Crc16String(const uint16_t table[256], const char* psz) {
  unsigned crc = 0xFFFF;
  if (!psz) return static_cast<uint16_t>(crc);
  for (const char* p = psz; *p; ++p) {
    // Character 0xE9 becomes 0xFFE9, so from 0x80 up the high half of the crc is flipped too, and
    // the result can differ from Crc16 over the same bytes.
    const auto x = static_cast<uint16_t>(static_cast<int16_t>(static_cast<signed char>(*p)));
    crc = (((crc << 8) & 0xFFFF) ^ table[crc >> 8] ^ x) & 0xFFFF;
  }
  return static_cast<uint16_t>(crc);
}

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

uint32_t TeaEncipher(uint8_t block[8], const uint8_t key[16]) {
  uint32_t y = Load32(block), z = Load32(block + 4), sum = 0;
  const uint32_t k0 = Load32(key), k1 = Load32(key + 4), k2 = Load32(key + 8), k3 = Load32(key + 12);
  for (int i = 0; i < 32; ++i) {
    sum += kDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  Store32(block, y);
  Store32(block + 4, z);
  return y;
}

void TeaDecipher(uint8_t block[8], const uint8_t key[16]) {
  // This is 32 * kDelta modulo 2^32, the sum TeaEncipher ends with. The rounds run backwards from
  // it, z before y, because z was changed last.
  uint32_t y = Load32(block), z = Load32(block + 4), sum = 0xC6EF3720u;
  const uint32_t k0 = Load32(key), k1 = Load32(key + 4), k2 = Load32(key + 8), k3 = Load32(key + 12);
  for (int i = 0; i < 32; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kDelta;
  }
  Store32(block, y);
  Store32(block + 4, z);
}

int GzipCompress(uint8_t* pDest, size_t* pDestLen, const uint8_t* pSource, size_t nSourceLen) {
  if (!pDestLen || *pDestLen > UINT_MAX || nSourceLen > UINT_MAX) return Z_BUF_ERROR;
  z_stream s;
  std::memset(&s, 0, sizeof s);
  // 31 is zlib's largest window, 15 bits, plus 16 to select the gzip header and trailer.
  int rc = deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return rc;
  s.next_in = const_cast<Bytef*>(pSource);
  s.avail_in = static_cast<uInt>(nSourceLen);
  s.next_out = pDest;
  s.avail_out = static_cast<uInt>(*pDestLen);
  rc = deflate(&s, Z_FINISH);
  // The single call must finish the stream. Z_OK here means the destination filled up first; it is
  // returned as Z_BUF_ERROR and *pDestLen keeps its entry value.
  if (rc != Z_STREAM_END) {
    deflateEnd(&s);
    return rc == Z_OK ? Z_BUF_ERROR : rc;
  }
  *pDestLen = s.total_out;
  return deflateEnd(&s);
}

int GzipDecompress(uint8_t* pDest, size_t* pDestLen, const uint8_t* pSource, size_t nSourceLen) {
  if (!pDestLen || *pDestLen > UINT_MAX || nSourceLen > UINT_MAX) return Z_BUF_ERROR;
  z_stream s;
  std::memset(&s, 0, sizeof s);
  int rc = inflateInit2(&s, 31);
  if (rc != Z_OK) return rc;
  s.next_in = const_cast<Bytef*>(pSource);
  s.avail_in = static_cast<uInt>(nSourceLen);
  s.next_out = pDest;
  s.avail_out = static_cast<uInt>(*pDestLen);
  rc = inflate(&s, Z_FINISH);
  if (rc != Z_STREAM_END) {
    const bool bInputLeft = s.avail_in > 0;
    inflateEnd(&s);
    if (rc == Z_NEED_DICT || (rc == Z_BUF_ERROR && bInputLeft)) return Z_DATA_ERROR;
    // Output full with nothing decoded to the end is still a failure, never success.
    return rc == Z_OK ? Z_BUF_ERROR : rc;
  }
  *pDestLen = s.total_out;
  return inflateEnd(&s);
}

uint32_t Crc32(uint32_t nStart, const uint8_t* pData, size_t nLength) {
  uLong crc = nStart;
  while (nLength > 0) {
    // Data longer than a uInt can count goes in pieces, each continuing from the crc before it;
    // with no data nStart comes back.
    const uInt n = nLength > UINT_MAX ? UINT_MAX : static_cast<uInt>(nLength);
    crc = crc32(crc, pData, n);
    pData += n;
    nLength -= n;
  }
  return static_cast<uint32_t>(crc);
}
