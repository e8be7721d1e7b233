#pragma once
#include <cstddef>
#include <cstdint>

// CRC-16 of the decoder protocols: polynomial 0x1021, start 0xFFFF, no reflection, no final
// XOR, and the input value XORed in after the table look-up:
//   crc = (crc << 8) ^ table[crc >> 8] ^ x
// Each protocol object owns its table and fills it once.
uint16_t* Crc16Table(uint16_t table[256]);
// P3 frames: each byte taken as 0..255.
uint16_t Crc16(const uint16_t table[256], const uint8_t* pData, size_t nLength);
// P98 lines: each character widened with its sign, as the decoders compute it.
uint16_t Crc16String(const uint16_t table[256], const char* psz);

// TEA, 32 rounds, on one 8-byte block in place (two little-endian words); key is 16 bytes.
uint32_t TeaEncipher(uint8_t block[8], const uint8_t key[16]);
void TeaDecipher(uint8_t block[8], const uint8_t key[16]);

// Whole-block gzip over zlib. *pDestLen is the destination size on entry and the bytes used
// on return; the result is a zlib code (Z_OK on success).
int GzipCompress(uint8_t* pDest, size_t* pDestLen, const uint8_t* pSource, size_t nSourceLen);
int GzipDecompress(uint8_t* pDest, size_t* pDestLen, const uint8_t* pSource, size_t nSourceLen);
uint32_t Crc32(uint32_t nStart, const uint8_t* pData, size_t nLength);
