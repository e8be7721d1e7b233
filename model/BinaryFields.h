#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/ObjectVector.h"
#include "foundation/Parameters.h"
#include "foundation/ZBBuffer.h"

// An entity states the members of its binary form once, in order, in a template member that
// takes either of these two, so writing and reading can never disagree on the layout.

class CBinaryWriter {
 public:
  explicit CBinaryWriter(CZBBuffer& buffer) : m_buffer(buffer) {}

  void Byte(uint8_t& v) { m_buffer.WriteByte(v); }
  void UShort(uint16_t& v) { m_buffer.WriteUShort(v); }
  void Short(int16_t& v) { m_buffer.WriteShort(v); }
  void Int(int32_t& v) { m_buffer.WriteInt(v); }
  void UInt(uint32_t& v) { m_buffer.WriteUInt(v); }
  void Int64(int64_t& v) { m_buffer.WriteInt64(v); }
  void Double(double& v) { m_buffer.WriteDouble(v); }
  void Text(std::string& s) { m_buffer.WriteString(s); }
  void TextList(std::vector<std::string>& list) {
    m_buffer.WriteUInt(static_cast<uint32_t>(list.size()));
    for (const std::string& s : list) m_buffer.WriteString(s);
  }
  void Params(CParameters& params) { params.Serialize(m_buffer, false); }
  // A 32-bit count, then the values.
  template <class T>
  void List(std::vector<T>& list) {
    m_buffer.WriteUInt(static_cast<uint32_t>(list.size()));
    for (T& v : list) Value(v);
  }
  // An object written by its own member list, in place.
  template <class T>
  void Object(T& object) {
    object.TransferBinary(*this);
  }
  // A 32-bit count, then each object by its member list.
  template <class T>
  void Objects(CObjectVector<T>& list) {
    m_buffer.WriteUInt(static_cast<uint32_t>(list.GetCount()));
    for (T* p : list) p->TransferBinary(*this);
  }

 private:
  void Value(uint32_t& v) { UInt(v); }
  void Value(int32_t& v) { Int(v); }
  void Value(int64_t& v) { Int64(v); }
  void Value(double& v) { Double(v); }

  CZBBuffer& m_buffer;
};

// Reads the members; with bApply false it only walks the bytes, so a caller can check that a
// whole record decodes before it changes anything. A list count larger than the bytes left
// could hold (four per text) fails the stream without reading on.
class CBinaryReader {
 public:
  CBinaryReader(CZBBuffer& buffer, bool bApply) : m_buffer(buffer), m_bApply(bApply) {}

  void Byte(uint8_t& v) { Take(v, m_buffer.GetByte()); }
  void UShort(uint16_t& v) { Take(v, m_buffer.GetUShort()); }
  void Short(int16_t& v) { Take(v, static_cast<int16_t>(m_buffer.GetUShort())); }
  void Int(int32_t& v) { Take(v, m_buffer.GetInt()); }
  void UInt(uint32_t& v) { Take(v, m_buffer.GetUInt()); }
  void Int64(int64_t& v) { Take(v, m_buffer.GetInt64()); }
  void Double(double& v) { Take(v, m_buffer.GetDouble()); }
  void Text(std::string& s) {
    if (!m_bApply) {
      // A probe needs only the text's bytes to be there, not a copy of them.
      m_buffer.ReadCString(nullptr, 0);
      return;
    }
    std::string t;
    m_buffer.ReadString(t);
    s.swap(t);
  }
  void TextList(std::vector<std::string>& list) {
    const uint32_t nCount = m_buffer.GetUInt();
    if (m_buffer.IsFailed()) return;
    if (nCount > m_buffer.GetRemaining() / 4) {
      Fail();
      return;
    }
    std::vector<std::string> texts(nCount);
    for (std::string& s : texts) m_buffer.ReadString(s);
    if (m_bApply) list.swap(texts);
  }
  // The binary form carries no name: a read set has an empty one.
  void Params(CParameters& params) {
    CParameters read;
    read.Serialize(m_buffer, true);
    if (m_bApply && !m_buffer.IsFailed()) params = read;
  }
  // The list is replaced whole by the values read.
  template <class T>
  void List(std::vector<T>& list) {
    static_assert(std::is_arithmetic_v<T>, "lists of numbers");
    const uint32_t nCount = m_buffer.GetUInt();
    if (m_buffer.IsFailed()) return;
    if (nCount > m_buffer.GetRemaining() / sizeof(T)) {
      Fail();
      return;
    }
    std::vector<T> values(nCount);
    for (T& v : values) m_buffer.ReadBytes(&v, sizeof(T));
    if (m_bApply) list.swap(values);
  }
  // Reads into the object in place (only walks it while probing).
  template <class T>
  void Object(T& object) {
    object.TransferBinary(*this);
  }
  // Replaces the owned objects of the list by new ones read from the stream; the objects held
  // before are deleted. T::kMinBinarySize bounds the count by the bytes left.
  template <class T>
  void Objects(CObjectVector<T>& list) {
    const uint32_t nCount = m_buffer.GetUInt();
    if (m_buffer.IsFailed()) return;
    if (nCount > m_buffer.GetRemaining() / T::kMinBinarySize) {
      Fail();
      return;
    }
    std::vector<std::unique_ptr<T>> read(nCount);
    for (auto& p : read) {
      p = std::make_unique<T>();
      p->TransferBinary(*this);
      if (m_buffer.IsFailed()) return;
    }
    if (!m_bApply) return;
    list.DeleteAll();
    for (auto& p : read) list.Add(p.release());
  }

 private:
  template <class T>
  void Take(T& target, T value) {
    if (m_bApply) target = value;
  }
  void Fail() {
    m_buffer.Seek(m_buffer.GetLength());
    m_buffer.SetFailed();
  }

  CZBBuffer& m_buffer;
  bool m_bApply;
};

// Whether a whole record decodes from the cursor; the cursor is left where it was and nothing
// is applied. A record that does not decode fails the stream, as the read would.
template <class T>
bool ProbeBinaryWhole(T& object, CZBBuffer& buffer) {
  if (buffer.IsFailed()) return false;
  const uint32_t nStart = buffer.GetPosition();
  CBinaryReader probe(buffer, false);
  object.TransferBinary(probe);
  if (buffer.IsFailed()) return false;
  buffer.Seek(nStart);
  return true;
}

// Reads a record's members into the object only when the whole record decodes: a stream that
// is already failed, runs short or holds an impossible count leaves the object untouched and
// the stream failed. T::TransferBinary(IO&) states the members after the id.
template <class T>
bool ReadBinaryWhole(T& object, CZBBuffer& buffer) {
  if (!ProbeBinaryWhole(object, buffer)) return false;
  CBinaryReader reader(buffer, true);
  object.TransferBinary(reader);
  return true;
}

// Both directions of an entity's binary form. The writer puts the id first, in the id's own
// width; the reader starts after it (the holder has read the id to find the object).
template <class T>
void SerializeEntity(T& object, CZBBuffer& buffer, bool bLoad) {
  if (bLoad) {
    ReadBinaryWhole(object, buffer);
    return;
  }
  CBinaryWriter writer(buffer);
  object.TransferBinary(writer);
}

template <class T, class Id>
void SerializeEntity(T& object, CZBBuffer& buffer, bool bLoad, Id nId) {
  static_assert(sizeof(Id) == 1 || sizeof(Id) == 4, "ids are one byte or 32 bits");
  if (!bLoad) {
    if constexpr (sizeof(Id) == 1)
      buffer.WriteByte(static_cast<uint8_t>(nId));
    else
      buffer.WriteUInt(static_cast<uint32_t>(nId));
  }
  SerializeEntity(object, buffer, bLoad);
}
