#pragma once
// A fuzz target's input read as a script from the front: bytes, little-endian numbers and runs
// of bytes. Past its end every byte is 0 and every run is empty, so a script of any length
// plays to its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

class CFuzzScript {
 public:
  CFuzzScript(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool AtEnd() const { return m_i >= m_n; }
  uint8_t Byte() { return m_i < m_n ? m_p[m_i++] : 0; }
  uint16_t UShort() {
    const uint8_t nLow = Byte();
    return static_cast<uint16_t>(nLow | Byte() << 8);
  }
  uint32_t UInt() {
    const uint16_t nLow = UShort();
    return nLow | static_cast<uint32_t>(UShort()) << 16;
  }
  // Up to n bytes.
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, m_n - m_i);
    std::vector<uint8_t> out(m_p + m_i, m_p + m_i + n);
    m_i += n;
    return out;
  }

 private:
  const uint8_t* m_p;
  size_t m_n;
  size_t m_i = 0;
};
