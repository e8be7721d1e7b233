/*
 * Reads and writes the typed cells of a view row and produces their display text. Create makes the
 * cell for a column type, and its Serialize must then consume exactly the bytes of that type,
 * because nothing between cells marks where one ends. Reads report trouble through the buffer's
 * failed flag, not a result, so the caller has to check it afterwards. Most cells show the text
 * they received, while a running time works its text out from the clock.
 */
#include "views/client/ZBViewCell.h"

#include <cstring>

#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"

namespace {
// Characters a cell keeps of a received text, by type (the buffer sizes less the terminator).
constexpr uint32_t kDWordText = 64;
// The terminator is included, so 11 characters are kept, just enough for -2147483648.
constexpr uint32_t kIntegerText = 12;
constexpr uint32_t kDoubleText = 32;
constexpr uint32_t kTimeText = 25;
constexpr uint32_t kDiffText = 20;
constexpr uint32_t kDateText = 128;
constexpr uint32_t kTransponderText = 64;
}  // namespace

CZBViewCell::~CZBViewCell() = default;

// The numbers are the column types on the wire, so existing ones must keep their meaning. The
// caller owns the new cell, and an unknown type gives null; SerializeDefinition therefore refuses
// such a type before calling this.
CZBViewCell* CZBViewCell::Create(uint8_t nType) {
  switch (nType) {
    case 0: return new CZBDWordCell;
    case 1: return new CZBIntegerCell;
    case 2: return new CZBMDoubleCell;
    case 3: return new CZBStringCell;
    case 4: return new CZBNGSTimeCell;
    case 5: return new CZBRunningTimeCell;
    case 6: return new CZBNGSDiffCell;
    case 7: return new CZBDateCell;
    case 8: return new CZBDateTimeCell;
    case 9: return new CZBTransponderCell;
    default: return nullptr;
  }
}

// Takes a counted text, cuts it at the first zero byte and keeps at most nCapacity - 1 characters;
// a capacity of 0 means no limit. With capacity 12, a text of 20 characters is kept as its first
// 11, yet all 20 are consumed so that the next field lines up.
void CZBViewCell::ReadText(CZBBuffer& buffer, uint32_t nCapacity) {
  const uint32_t nCount = buffer.GetUInt();
  const uint8_t* p = buffer.ReadSpace(nCount);
  if (!p) {
    m_sText.clear();
    return;
  }
  size_t n = strnlen(reinterpret_cast<const char*>(p), nCount);
  if (nCapacity && n > nCapacity - 1) n = nCapacity - 1;
  m_sText.assign(reinterpret_cast<const char*>(p), n);
}

// Writes the text as kept, so one that was cut on reading goes out shorter than it came in.
void CZBViewCell::WriteText(CZBBuffer& buffer) const { buffer.WriteString(m_sText); }

void CZBDWordCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadUInt(m_nValue).ReadByte(m_nAttribute);
    ReadText(buffer, kDWordText);
  } else {
    buffer.WriteUInt(m_nValue).WriteByte(m_nAttribute);
    WriteText(buffer);
  }
}

void CZBIntegerCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadInt(m_nValue).ReadByte(m_nAttribute);
    ReadText(buffer, kIntegerText);
  } else {
    buffer.WriteInt(m_nValue).WriteByte(m_nAttribute);
    WriteText(buffer);
  }
}

void CZBMDoubleCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadDouble(m_dValue).ReadByte(m_nAttribute);
    ReadText(buffer, kDoubleText);
  } else {
    buffer.WriteDouble(m_dValue).WriteByte(m_nAttribute);
    WriteText(buffer);
  }
}

void CZBStringCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    // Here the text comes before the attribute, unlike in the other cells, and is not shortened.
    ReadText(buffer, 0);
    buffer.ReadByte(m_nAttribute);
  } else {
    WriteText(buffer);
    buffer.WriteByte(m_nAttribute);
  }
}

CZBNGSTimeCell::CZBNGSTimeCell() : m_nValue(kNoTime) {}

void CZBNGSTimeCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadInt64(m_nValue).ReadByte(m_nAttribute);
    ReadText(buffer, kTimeText);
  } else {
    buffer.WriteInt64(m_nValue).WriteByte(m_nAttribute);
    WriteText(buffer);
  }
}

CZBRunningTimeCell::CZBRunningTimeCell() : m_nValue(kNoTime), m_nReference(kNoTime) {}

void CZBRunningTimeCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadInt64(m_nValue).ReadInt64(m_nReference).ReadByte(m_nDirection).ReadByte(m_bFixedText);
    buffer.ReadByte(m_nDecimals).ReadByte(m_nAttribute);
    ReadText(buffer, kTimeText);
  } else {
    buffer.WriteInt64(m_nValue).WriteInt64(m_nReference).WriteByte(m_nDirection).WriteByte(m_bFixedText);
    buffer.WriteByte(m_nDecimals).WriteByte(m_nAttribute);
    WriteText(buffer);
  }
}

// A value alone is a standing time; it needs a reference as well to move with the clock.
bool CZBRunningTimeCell::IsRunning() const { return m_nValue != kNoTime && m_nReference != kNoTime; }

// Moves the value by the time passed since the reference, up if the direction is nonzero and down
// otherwise. With value 1000, reference 500 and now 800, the result is 1300 upwards or 700
// downwards.
int64_t CZBRunningTimeCell::GetInt64At(int64_t nNow) const {
  if (!IsRunning()) return m_nValue;
  // Saturating, so that a value or reference from outside cannot overflow; the result never
  // becomes "no time" by accident.
  int64_t nElapsed = 0;
  if (__builtin_sub_overflow(nNow, m_nReference, &nElapsed)) nElapsed = nNow < m_nReference ? INT64_MIN : INT64_MAX;
  int64_t nResult = 0;
  const bool bOverflow = m_nDirection ? __builtin_add_overflow(m_nValue, nElapsed, &nResult)
                                      : __builtin_sub_overflow(m_nValue, nElapsed, &nResult);
  // After an overflow nResult holds a wrapped number, so it is replaced by the limit on the side
  // it passed. Adding a positive or subtracting a negative elapsed time leaves at the top, the
  // other cases at the bottom.
  if (bOverflow) nResult = (m_nDirection ? nElapsed > 0 : nElapsed < 0) ? INT64_MAX - 1 : INT64_MIN;
  if (nResult == kNoTime) nResult = kNoTime - 1;
  return nResult;
}

int64_t CZBRunningTimeCell::GetInt64() const { return GetInt64At(GetNow()); }

std::string CZBRunningTimeCell::GetText() const {
  // A fixed or standing time shows the received text. Otherwise each call formats the current
  // moment, so two calls can give different texts.
  if (m_bFixedText || !IsRunning()) return m_sText;
  char sz[kTimeText];
  FormatTime(sz, sizeof sz, GetInt64(), true, m_nDecimals, false, 0, 0);
  return sz;
}

CZBNGSDiffCell::CZBNGSDiffCell() : m_nValue(kNoTime) {
  char sz[kDiffText];
  // A new cell already shows the text for no time, before anything is read. The assignment copies
  // it out of the local buffer.
  m_sText = FormatDiff(sz, sizeof sz, kNoTime, false, true, 3, 0, 0, 0);
}

void CZBNGSDiffCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadInt64(m_nValue).ReadByte(m_nAttribute);
    ReadText(buffer, kDiffText);
  } else {
    buffer.WriteInt64(m_nValue).WriteByte(m_nAttribute);
    WriteText(buffer);
  }
}

void CZBDateCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    buffer.ReadUInt(m_nValue).ReadByte(m_nAttribute);
    ReadText(buffer, kDateText);
  } else {
    buffer.WriteUInt(m_nValue).WriteByte(m_nAttribute);
    WriteText(buffer);
  }
}

void CZBTransponderCell::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    // The count comes before the attribute and the numbers after it, so the count has to be held
    // until both are reached.
    const uint32_t nCount = buffer.GetUInt();
    buffer.ReadByte(m_nAttribute);
    m_Transponders.clear();
    // Four bytes a number: a count beyond the bytes left fails the read before anything grows.
    if (nCount > buffer.GetRemaining() / 4) {
      buffer.SetFailed();
      m_sText.clear();
      return;
    }
    m_Transponders.reserve(nCount);
    for (uint32_t i = 0; i < nCount; ++i) m_Transponders.push_back(buffer.GetUInt());
    ReadText(buffer, kTransponderText);
  } else {
    buffer.WriteUInt(static_cast<uint32_t>(m_Transponders.size())).WriteByte(m_nAttribute);
    for (uint32_t n : m_Transponders) buffer.WriteUInt(n);
    WriteText(buffer);
  }
}
