#pragma once
#include <cstdint>
#include <string>

// The two constants of the P3 protocol that belong to the installation rather than to the
// code: the TEA key of the enciphered envelope and the 64-bit value that the ENABLE SPECIAL
// command carries. Both are module settings of the Decoder Manager (see CProtocolOwner).
struct SP3Settings {
  // The decoders' envelope key, used when the setting is absent or unreadable.
  static const uint8_t kDefaultEnvelopeKey[16];

  SP3Settings();

  // The key as TEA takes it: 16 bytes, read as four little-endian words.
  uint8_t envelopeKey[16];
  // No built-in value is known: while it is unset, ENABLE SPECIAL is never sent.
  bool bHasEnableSpecial = false;
  uint64_t nEnableSpecial = 0;

  // 32 hexadecimal digits, the key's bytes in order; false (key unchanged) otherwise.
  static bool ParseEnvelopeKey(const std::string& strText, uint8_t key[16]);
  // A decimal number, or hexadecimal after "0x"; false unless the whole text is one that
  // fits 64 bits.
  static bool ParseValue64(const std::string& strText, uint64_t& nValue);
};
