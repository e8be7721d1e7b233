/*
 * Turns records of tagged fields into framed, checksummed, byte-stuffed wire bytes and back. A
 * field owns no bytes: it is an offset and a length into its record's single store, which decoding
 * fills with the whole frame and writing extends at the end. Fields sit in slots in order of
 * creation, while m_Order lists the slot numbers by tag, and lookup, walk and encoding all go
 * through that list. Encode gathers the values into a fresh frame, so bytes that a moved value
 * left behind in the store are not sent. Decoding expects its input already unescaped.
 */
#include "foundation/P3Record.h"

#include <cstring>

#include "foundation/Checksums.h"

namespace {

constexpr uint8_t kFrameStart = 0x8E;
constexpr uint8_t kFrameEnd = 0x8F;
constexpr uint8_t kEscape = 0x8D;
// Shifted bytes land on 0xAD to 0xAF, outside the reserved range: 0x8E inside a frame goes out as
// 0x8D 0xAE.
constexpr uint8_t kEscapeShift = 0x20;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t LoadLittle32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Worked out on each call, because an append to any field of the record can reallocate the store;
// a pointer kept across a write goes stale.
const uint8_t* CP3Field::GetData() const { return m_pRecord->m_Bytes.data() + m_nOffset; }

CP3Field& CP3Field::ReadRaw(void* p, uint32_t n) {
  // A short read uses up what was left: with 3 bytes remaining, a 4-byte read gives zeros and
  // moves to the end. Rewind does not reset the failure flag, only ClearFailed does.
  if (n > GetRemaining()) {
    std::memset(p, 0, n);
    m_nCursor = m_nLength;
    m_bFailed = true;
    return *this;
  }
  std::memcpy(p, GetData() + m_nCursor, n);
  m_nCursor += n;
  return *this;
}

CP3Field& CP3Field::ReadString(std::string& s) {
  s.clear();
  uint32_t n = 0;
  ReadUInt(n);
  // The flag is sticky, so a failure left by an earlier read also ends here with an empty text,
  // even when the count itself was readable.
  if (m_bFailed) return *this;
  if (n > GetRemaining()) {
    m_nCursor = m_nLength;
    m_bFailed = true;
    return *this;
  }
  s.assign(reinterpret_cast<const char*>(GetData() + m_nCursor), n);
  m_nCursor += n;
  return *this;
}

CP3Field& CP3Field::WriteRaw(const void* p, uint32_t n) {
  if (!m_pRecord->AppendTo(*this, p, n)) m_bFailed = true;
  return *this;
}

CP3Field& CP3Field::WriteString(const std::string& s) {
  // The longest text is 65,531 bytes, which with its four-byte count fills a value. The test comes
  // before the casts, which would cut a larger size.
  if (s.size() > kMaxValue - 4) {
    m_bFailed = true;
    return *this;
  }
  WriteUInt(static_cast<uint32_t>(s.size()));
  return WriteRaw(s.data(), static_cast<uint32_t>(s.size()));
}

CP3Field& CP3Field::WriteCString(const char* psz) { return WriteString(psz ? std::string(psz) : std::string()); }

CP3Record::CP3Record() = default;

CP3Record::CP3Record(uint16_t nTOR, uint16_t nFlags) : m_nFlags(nFlags), m_nTOR(nTOR) {}

CP3Record::~CP3Record() = default;

CP3Field& CP3Record::Slot(int nSlot) {
  // Slot 16 is m_pMoreFields[0]; that block exists only once InsertField has needed it.
  return nSlot < kInlineFields ? m_InlineFields[nSlot] : m_pMoreFields[nSlot - kInlineFields];
}

const CP3Field& CP3Record::Slot(int nSlot) const {
  return nSlot < kInlineFields ? m_InlineFields[nSlot] : m_pMoreFields[nSlot - kInlineFields];
}

// Returns m_nFields when every tag is lower, so callers test the index before using it. With tags
// 3, 7 and 9, asking for 8 gives 2 and asking for 10 gives 3.
int CP3Record::LowerBound(uint8_t nTag) {
  int lo = 0, hi = m_nFields;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (Slot(m_Order[mid]).m_nTag < nTag)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

CP3Field* CP3Record::InsertField(uint8_t nTag, uint32_t nOffset, uint32_t nLength) {
  const int nAt = LowerBound(nTag);
  CP3Field* pField;
  if (nAt < m_nFields && Slot(m_Order[nAt]).m_nTag == nTag) {
    // A tag already present keeps its slot and its place in the order; only its view is replaced,
    // which is how a later duplicate wins in decoding.
    pField = &Slot(m_Order[nAt]);
  } else {
    // At most 256 tags, so a new tag always finds a slot.
    const int nSlot = m_nFields;
    // The block is made once, at the 17th field, with all 240 remaining slots, because growing it
    // later would change the addresses of fields already handed out.
    if (nSlot >= kInlineFields && !m_pMoreFields) m_pMoreFields.reset(new CP3Field[kMaxFields - kInlineFields]);
    // Only slot numbers shift, never fields: with tags 3 and 9 in slots 0 and 1, adding tag 5
    // turns the order 0, 1 into 0, 2, 1.
    std::memmove(m_Order + nAt + 1, m_Order + nAt, static_cast<size_t>(m_nFields - nAt));
    m_Order[nAt] = static_cast<uint8_t>(nSlot);
    ++m_nFields;
    pField = &Slot(nSlot);
    pField->m_pRecord = this;
    pField->m_nTag = nTag;
  }
  pField->m_nOffset = nOffset;
  pField->m_nLength = nLength;
  pField->m_nCursor = 0;
  pField->m_bFailed = false;
  return pField;
}

// Slots, overflow block and byte store stay as they are; DecodeStore relies on this, since the
// store already holds the frame it is about to parse.
void CP3Record::ClearFields() {
  m_nFields = 0;
  m_nWalk = 0;
}

CP3Field* CP3Record::AddField(uint8_t nTag) {
  const int nAt = LowerBound(nTag);
  // An existing field comes back with its value and cursor untouched, so further writes extend it.
  if (nAt < m_nFields && Slot(m_Order[nAt]).m_nTag == nTag) return &Slot(m_Order[nAt]);
  return InsertField(nTag, static_cast<uint32_t>(m_Bytes.size()), 0);
}

CP3Field* CP3Record::GetField(uint8_t nTag) {
  const int nAt = LowerBound(nTag);
  if (nAt >= m_nFields || Slot(m_Order[nAt]).m_nTag != nTag) return nullptr;
  CP3Field* pField = &Slot(m_Order[nAt]);
  pField->Rewind();
  return pField;
}

CP3Field* CP3Record::GetFirstField() {
  m_nWalk = 0;
  return GetNextField();
}

// The position is an index into m_Order kept in the record, so only one walk can run at a time.
// Adding a lower tag during a walk shifts the order and the last field comes up again.
CP3Field* CP3Record::GetNextField() {
  if (m_nWalk >= m_nFields) return nullptr;
  CP3Field* pField = &Slot(m_Order[m_nWalk++]);
  pField->Rewind();
  return pField;
}

bool CP3Record::AppendTo(CP3Field& field, const void* p, uint32_t n) {
  if (n == 0) return true;
  // No value is ever longer than kMaxValue, whether appended or decoded, so the subtraction cannot
  // wrap.
  if (n > CP3Field::kMaxValue - field.m_nLength) return false;
  const uint8_t* pSource = static_cast<const uint8_t*>(p);
  std::vector<uint8_t> copy;
  if (!m_Bytes.empty() && pSource >= m_Bytes.data() && pSource < m_Bytes.data() + m_Bytes.size()) {
    // The source lies in the store that is about to grow.
    copy.assign(pSource, pSource + n);
    pSource = copy.data();
  }
  // In a decoded record the closing byte follows the last value, so even that field moves on its
  // first append.
  if (field.m_nOffset + field.m_nLength != m_Bytes.size()) {
    // Another value follows this one: the value moves to the end, its old bytes stay unused.
    const size_t nOld = field.m_nOffset;
    // Room for both the moved value and the new bytes is made first; growth during the insert
    // would invalidate the iterators into this same vector.
    m_Bytes.reserve(m_Bytes.size() + field.m_nLength + n);
    field.m_nOffset = static_cast<uint32_t>(m_Bytes.size());
    m_Bytes.insert(m_Bytes.end(), m_Bytes.begin() + static_cast<std::ptrdiff_t>(nOld),
                   m_Bytes.begin() + static_cast<std::ptrdiff_t>(nOld + field.m_nLength));
  }
  m_Bytes.insert(m_Bytes.end(), pSource, pSource + n);
  field.m_nLength += n;
  field.m_nCursor = field.m_nLength;
  return true;
}

CP3Record::EDecode CP3Record::Decode(const uint8_t* pFrame, size_t nSize, const uint16_t crcTable[256]) {
  m_Bytes.assign(pFrame, pFrame + nSize);
  return DecodeStore(crcTable);
}

CP3Record::EDecode CP3Record::DecodeStore(const uint16_t crcTable[256]) {
  ClearFields();
  const size_t nSize = m_Bytes.size();
  if (nSize < kMinFrame) return EDecode::kTooShort;
  uint8_t* b = m_Bytes.data();
  // Taken before the checks, so a frame refused below still leaves its header values in the
  // record.
  m_nVersion = b[1];
  m_nLength = Load16(b + 2);
  m_nFlags = Load16(b + 6);
  m_nTOR = Load16(b + 8);
  if (m_nLength != nSize) return EDecode::kBadLength;
  const uint16_t nCrc = Load16(b + 4);
  // The sender computed the CRC with these two bytes as 0. The received value is put back before
  // the comparison, so the store keeps the frame as it came.
  b[4] = b[5] = 0;
  const uint16_t nComputed = Crc16(crcTable, b, nSize);
  Store16(b + 4, nCrc);
  if (nComputed != nCrc) return EDecode::kBadCrc;

  // Every field must lie inside the frame and the last one must end at the closing byte, so
  // that nothing is read past it and no field is taken from the frame's tail.
  const size_t nEnd = nSize - 1;
  const size_t nLengthWidth = (m_nFlags & kFlagLongLengths) ? 4 : 1;
  size_t nPos = kHeaderSize;
  // An 11-byte frame has nEnd equal to kHeaderSize and is good with no fields. With short lengths,
  // 07 02 AA BB 8F from position 10 gives tag 7 a two-byte value at offset 12.
  while (nPos < nEnd) {
    const uint8_t nTag = b[nPos++];
    if (nEnd - nPos < nLengthWidth) {
      ClearFields();
      return EDecode::kBadFields;
    }
    const size_t nLength = nLengthWidth == 4 ? LoadLittle32(b + nPos) : b[nPos];
    nPos += nLengthWidth;
    // Compared with the bytes left, not by adding to nPos, so a huge four-byte length cannot
    // overflow the sum.
    if (nLength > nEnd - nPos) {
      ClearFields();
      return EDecode::kBadFields;
    }
    InsertField(nTag, static_cast<uint32_t>(nPos), static_cast<uint32_t>(nLength));
    nPos += nLength;
  }
  return EDecode::kGood;
}

bool CP3Record::Encode(const uint16_t crcTable[256], std::vector<uint8_t>& wire) const {
  const bool bLong = (m_nFlags & kFlagLongLengths) != 0;
  const size_t nLengthWidth = bLong ? 4 : 1;
  size_t nSize = kMinFrame;
  // The size is settled before anything is written, so a refusal leaves wire untouched and nSize
  // fits the 16-bit length.
  for (int i = 0; i < m_nFields; ++i) {
    const CP3Field& field = Slot(m_Order[i]);
    if (!bLong && field.m_nLength > 0xFF) return false;
    nSize += 1 + nLengthWidth + field.m_nLength;
    if (nSize > kMaxFrame) return false;
  }

  std::vector<uint8_t> frame(nSize);
  uint8_t* b = frame.data();
  b[0] = kFrameStart;
  b[1] = m_nVersion;
  Store16(b + 2, static_cast<uint16_t>(nSize));
  Store16(b + 6, m_nFlags);
  Store16(b + 8, m_nTOR);
  size_t nPos = kHeaderSize;
  for (int i = 0; i < m_nFields; ++i) {
    const CP3Field& field = Slot(m_Order[i]);
    b[nPos++] = field.m_nTag;
    const uint32_t nLength = field.m_nLength;
    for (size_t k = 0; k < nLengthWidth; ++k) b[nPos++] = static_cast<uint8_t>(nLength >> (8 * k));
    if (nLength) std::memcpy(b + nPos, m_Bytes.data() + field.m_nOffset, nLength);
    nPos += nLength;
  }
  b[nPos] = kFrameEnd;
  // Comes after every other byte is in place; bytes 4 and 5 are still 0 from the vector's
  // initialization, as the decoder's check expects. Escaping follows last, since length and CRC
  // describe the unescaped frame.
  Store16(b + 4, Crc16(crcTable, b, nSize));
  Escape(b, nSize, wire);
  return true;
}

void CP3Record::Escape(const uint8_t* pFrame, size_t nSize, std::vector<uint8_t>& wire) {
  wire.reserve(wire.size() + nSize * 2);
  for (size_t i = 0; i < nSize; ++i) {
    const uint8_t c = pFrame[i];
    if (i > 0 && i + 1 < nSize && c >= kEscape && c <= kFrameEnd) {
      wire.push_back(kEscape);
      wire.push_back(static_cast<uint8_t>(c + kEscapeShift));
    } else {
      wire.push_back(c);
    }
  }
}
