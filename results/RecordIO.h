#pragma once
#include <cstdint>
#include <cstring>

// Writer and reader of fixed-size records at a byte address whose room the caller has made
// sure of (CZBBuffer::WriteSpace, ReadSpace): each value is copied in the stream's
// little-endian order and the address moves on. They offer the operations of the entity
// writers and readers (model/BinaryFields.h), so a record's one layout routine serves both.
class CRecordWriter {
 public:
  explicit CRecordWriter(uint8_t* p) : m_p(p) {}
  void Byte(uint8_t& v) { Put(v); }
  void UShort(uint16_t& v) { Put(v); }
  void Int(int32_t& v) { Put(v); }
  void UInt(uint32_t& v) { Put(v); }
  void Int64(int64_t& v) { Put(v); }
  void Double(double& v) { Put(v); }

 private:
  template <class T>
  void Put(const T& v) {
    std::memcpy(m_p, &v, sizeof v);
    m_p += sizeof v;
  }
  uint8_t* m_p;
};

class CRecordReader {
 public:
  explicit CRecordReader(const uint8_t* p) : m_p(p) {}
  void Byte(uint8_t& v) { Get(v); }
  void UShort(uint16_t& v) { Get(v); }
  void Int(int32_t& v) { Get(v); }
  void UInt(uint32_t& v) { Get(v); }
  void Int64(int64_t& v) { Get(v); }
  void Double(double& v) { Get(v); }

 private:
  template <class T>
  void Get(T& v) {
    std::memcpy(&v, m_p, sizeof v);
    m_p += sizeof v;
  }
  const uint8_t* m_p;
};
