/*
 * Keeps a growable byte block in which one cursor serves reads and writes. Writes pass WriteRaw or
 * WriteSpace, which ask Grow for room while auto-grow is set and otherwise stop at the capacity;
 * reads by cursor pass CanRead, which measures against the length. Counted texts and blobs put a
 * 32-bit count in front. Failed reads and writes set one flag, so a chain of calls can be tested
 * once at its end.
 */
#include "foundation/ZBBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr uint64_t kMaxSize = 0xFFFFFFFFull;
}

// Zero becomes 1, so neither the block nor the growth step starts out empty.
CZBBuffer::CZBBuffer(uint32_t nInitialSize) {
  if (nInitialSize == 0) nInitialSize = 1;
  m_pData = static_cast<uint8_t*>(std::malloc(nInitialSize));
  if (!m_pData) throw std::bad_alloc();
  m_nCapacity = m_nGrowthStep = nInitialSize;
}

CZBBuffer::~CZBBuffer() { std::free(m_pData); }

uint32_t CZBBuffer::Seek(uint32_t nOffset) {
  uint32_t nOld = m_nCursor;
  m_nCursor = nOffset;
  return nOld;
}

bool CZBBuffer::Grow(uint32_t n) {
  // Summed in 64 bits, since a cursor near the top plus n would wrap in 32 and pass for a small
  // need.
  const uint64_t need = static_cast<uint64_t>(m_nCursor) + n;
  if (need > kMaxSize) {
    m_bFailed = true;
    return false;
  }
  if (need > m_nCapacity) {
    // From a 1024-byte start, a need of 1025 takes step 32768 and capacity 32768; a need of 32769
    // then takes step 65536 and capacity 65536.
    uint64_t step = m_nGrowthStep < 0x8000 ? 0x8000 : static_cast<uint64_t>(m_nGrowthStep) * 2;
    if (step > 0x80000000ull) step = 0x80000000ull;
    uint64_t cap = step * (need / step + 1);
    if (cap > kMaxSize) cap = kMaxSize;
    auto* p = static_cast<uint8_t*>(std::realloc(m_pData, cap));
    if (!p) {
      m_bFailed = true;
      return false;
    }
    m_pData = p;
    m_nGrowthStep = static_cast<uint32_t>(step);
    m_nCapacity = static_cast<uint32_t>(cap);
  }
  if (need > m_nLength) {
    // A seek past the end leaves a gap; it reads back as zeros, never as stale heap.
    if (m_nCursor > m_nLength) std::memset(m_pData + m_nLength, 0, m_nCursor - m_nLength);
    m_nLength = static_cast<uint32_t>(need);
  }
  return true;
}

void CZBBuffer::SetLength(uint32_t n) {
  const uint64_t step = m_nGrowthStep ? m_nGrowthStep : 1;
  // Rounds up past n: with a step of 1024, n = 1024 gives 2048. The tail is zeroed below, and
  // later writes are bound by this capacity.
  uint64_t cap = step * (n / step + 1);
  if (cap > kMaxSize) cap = std::max<uint64_t>(n, 1);
  auto* p = static_cast<uint8_t*>(std::malloc(cap));
  if (!p) {
    m_bFailed = true;
    return;
  }
  const uint32_t nKeep = std::min(m_nLength, n);
  std::memcpy(p, m_pData, nKeep);
  std::memset(p + nKeep, 0, cap - nKeep);
  std::free(m_pData);
  m_pData = p;
  m_nCapacity = static_cast<uint32_t>(cap);
  m_nLength = n;
  m_bAutoGrow = false;
}

bool CZBBuffer::Reserve(uint32_t nBytes) {
  if (nBytes <= m_nCapacity) return true;
  auto* p = static_cast<uint8_t*>(std::realloc(m_pData, nBytes));
  if (!p) {
    m_bFailed = true;
    return false;
  }
  m_pData = p;
  m_nCapacity = nBytes;
  return true;
}

uint8_t* CZBBuffer::SetLengthToFill(uint32_t n) {
  auto* p = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!p) {
    m_bFailed = true;
    return nullptr;
  }
  std::free(m_pData);
  m_pData = p;
  m_nCapacity = m_nLength = n;
  m_nCursor = 0;
  m_bAutoGrow = false;
  return p;
}

void CZBBuffer::ReplaceWith(const void* p, uint32_t n) {
  // One byte at least, so that an empty copy still owns a block that realloc can grow.
  auto* pData = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!pData) throw std::bad_alloc();
  if (n) std::memcpy(pData, p, n);
  // Freed only after the copy, so p may lie in the old block, and a failed allocation leaves the
  // buffer unchanged.
  std::free(m_pData);
  m_pData = pData;
  m_nCapacity = m_nLength = n;
  m_nCursor = 0;
  m_bAutoGrow = true;
  m_bFailed = false;
}

// The pointer lies in the buffer's own block, so it holds only until a call that reallocates or
// replaces that block.
uint8_t* CZBBuffer::WriteSpace(uint32_t n) {
  if (m_bAutoGrow) {
    if (!Grow(n)) return nullptr;
  } else if (static_cast<uint64_t>(m_nCursor) + n > m_nCapacity) {
    m_bFailed = true;
    return nullptr;
  }
  uint8_t* p = m_pData + m_nCursor;
  m_nCursor += n;
  return p;
}

CZBBuffer& CZBBuffer::WriteRaw(const void* p, uint32_t n) {
  if (m_bAutoGrow) {
    if (!Grow(n)) return *this;
  } else if (static_cast<uint64_t>(m_nCursor) + n > m_nCapacity) {
    m_bFailed = true;
    return *this;
  }
  // A null text arrives here as a null p with n = 0, which memcpy must not be given.
  if (n) std::memcpy(m_pData + m_nCursor, p, n);
  m_nCursor += n;
  return *this;
}

bool CZBBuffer::CanRead(uint64_t n) {
  // The cursor test guards the subtraction, which would wrap after a seek past the end. With
  // length 10 and cursor 8, four bytes fail and the cursor goes to 10.
  if (m_nCursor <= m_nLength && n <= static_cast<uint64_t>(m_nLength - m_nCursor)) return true;
  m_nCursor = m_nLength;
  m_bFailed = true;
  return false;
}

const uint8_t* CZBBuffer::ReadSpace(uint32_t n) {
  if (!CanRead(n)) return nullptr;
  const uint8_t* p = m_pData + m_nCursor;
  m_nCursor += n;
  return p;
}

CZBBuffer& CZBBuffer::ReadRaw(void* p, uint32_t n) {
  if (!CanRead(n)) {
    std::memset(p, 0, n);
    return *this;
  }
  std::memcpy(p, m_pData + m_nCursor, n);
  m_nCursor += n;
  return *this;
}

CZBBuffer& CZBBuffer::WriteString(const std::string& s) {
  if (s.size() > kMaxSize - 4) {
    m_bFailed = true;
    return *this;
  }
  const auto n = static_cast<uint32_t>(s.size());
  // Room for count and text at once, as one write would take it.
  if (m_bAutoGrow && !Grow(4 + n)) return *this;
  WriteUInt(n);
  return WriteRaw(s.data(), n);
}

CZBBuffer& CZBBuffer::WriteCString(const char* psz) {
  const size_t n = psz ? std::strlen(psz) : 0;
  if (n > kMaxSize - 4) {
    m_bFailed = true;
    return *this;
  }
  if (m_bAutoGrow && !Grow(4 + static_cast<uint32_t>(n))) return *this;
  WriteUInt(static_cast<uint32_t>(n));
  return WriteRaw(psz, static_cast<uint32_t>(n));
}

CZBBuffer& CZBBuffer::WriteBlob(const std::vector<uint8_t>& v) {
  if (v.size() > kMaxSize - 4) {
    m_bFailed = true;
    return *this;
  }
  const auto n = static_cast<uint32_t>(v.size());
  if (m_bAutoGrow && !Grow(4 + n)) return *this;
  WriteUInt(n);
  if (n) WriteRaw(v.data(), n);
  return *this;
}

CZBBuffer& CZBBuffer::WriteBlobData(const std::vector<uint8_t>& v) {
  if (v.size() > kMaxSize) {
    m_bFailed = true;
    return *this;
  }
  return WriteRaw(v.data(), static_cast<uint32_t>(v.size()));
}

CZBBuffer& CZBBuffer::ReadString(std::string& s) {
  uint32_t n = 0;
  ReadUInt(n);
  // A count that could not be read is 0 and passes here, giving an empty text with the flag
  // already set; one beyond the remaining bytes is refused before any text is allocated.
  if (!CanRead(n)) {
    s.clear();
    return *this;
  }
  s.assign(reinterpret_cast<const char*>(m_pData + m_nCursor), n);
  m_nCursor += n;
  return *this;
}

uint32_t CZBBuffer::ReadCString(char* pszDest, uint32_t nSize) {
  uint32_t n = 0;
  ReadUInt(n);
  if (!pszDest || nSize == 0) {
    if (CanRead(n)) m_nCursor += n;
    return 0;
  }
  pszDest[0] = '\0';
  if (!CanRead(n)) return 0;
  // With nSize 4 and a count of 10, three characters and the terminator are stored while the
  // cursor still moves 10.
  const uint32_t nCopy = std::min(n, nSize - 1);
  std::memcpy(pszDest, m_pData + m_nCursor, nCopy);
  pszDest[nCopy] = '\0';
  m_nCursor += n;
  return nCopy;
}

CZBBuffer& CZBBuffer::ReadBlob(std::vector<uint8_t>& v) {
  uint32_t n = 0;
  ReadUInt(n);
  if (n == 0 || !CanRead(n)) return *this;
  v.assign(m_pData + m_nCursor, m_pData + m_nCursor + n);
  m_nCursor += n;
  return *this;
}

void CZBBuffer::ReadAllData(std::vector<uint8_t>& v) {
  const uint32_t n = GetRemaining();
  // Both ends are clamped: with the cursor past the length, n is 0 and the vector is emptied,
  // while the cursor stays where it was.
  v.assign(m_pData + std::min(m_nCursor, m_nLength), m_pData + std::min(m_nCursor, m_nLength) + n);
  m_nCursor = std::max(m_nCursor, m_nLength);
}
