#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The one binary stream of the system: every message payload, view row, P3 field value and
// data-file image is written and read through it. Little-endian, unaligned, no type tags.
//
// A single cursor serves reading and writing; the length marks the end of the valid data.
// While auto-grow is set (from construction until SetLength), every write makes room for
// itself and extends the length. Growth jumps to a step of 32 KB and doubles the step each
// time, so large payloads are reallocated only a few times.
//
// Failure contract: a read that would pass the length yields zeros (an empty text, an
// untouched vector), leaves the cursor at the length and sets a sticky failure flag; a write
// that would pass the capacity while auto-grow is clear (or that cannot be allocated) writes
// nothing and sets the same flag. Handlers of outside input test IsFailed() before they act.
class CZBBuffer {
 public:
  explicit CZBBuffer(uint32_t nInitialSize = 1024);
  virtual ~CZBBuffer();

  CZBBuffer(const CZBBuffer&) = delete;
  CZBBuffer& operator=(const CZBBuffer&) = delete;

  uint8_t* GetData() { return m_pData; }
  const uint8_t* GetData() const { return m_pData; }
  uint32_t GetLength() const { return m_nLength; }
  uint32_t GetCapacity() const { return m_nCapacity; }
  uint32_t GetGrowthStep() const { return m_nGrowthStep; }
  void SetGrowthStep(uint32_t nStep) { m_nGrowthStep = nStep ? nStep : 1; }
  bool IsAutoGrow() const { return m_bAutoGrow; }

  // Offset of the cursor from the start.
  uint32_t GetPosition() const { return m_nCursor; }
  // Bytes between the cursor and the length (0 when the cursor stands at or past it).
  uint32_t GetRemaining() const { return m_nCursor < m_nLength ? m_nLength - m_nCursor : 0; }

  // Moves the cursor and returns the previous offset; checks nothing and keeps the length.
  uint32_t Seek(uint32_t nOffset);
  void Rewind() { m_nCursor = 0; }
  // Exactly n valid bytes, allocated once; switches auto-grow off for good.
  void SetLength(uint32_t n);
  // Room for nBytes in all, so that a writer who knows its size up front (a reply of many
  // records) allocates once; length, cursor and content stay. False (and the failure flag)
  // when it cannot be had.
  bool Reserve(uint32_t nBytes);
  // The same for a caller that writes all n bytes before anything reads them (a payload
  // coming off a socket): the bytes are not cleared first. Null (and the failure flag) when
  // they cannot be allocated.
  uint8_t* SetLengthToFill(uint32_t n);

  // Length and cursor 0, failure flag clear; the storage and the growth rule stay, so a buffer
  // refilled again and again allocates only when it outgrows what it had.
  void Empty() { m_nLength = m_nCursor = 0; m_bFailed = false; }

  bool IsFailed() const { return m_bFailed; }
  void ClearFailed() { m_bFailed = false; }
  // Lets a reader that found a bad layout mark the stream like a short read does.
  void SetFailed() { m_bFailed = true; }

  CZBBuffer& WriteByte(uint8_t v) { return WriteRaw(&v, 1); }
  CZBBuffer& WriteChar(int8_t v) { return WriteRaw(&v, 1); }
  CZBBuffer& WriteShort(int16_t v) { return WriteRaw(&v, 2); }
  CZBBuffer& WriteUShort(uint16_t v) { return WriteRaw(&v, 2); }
  CZBBuffer& WriteInt(int32_t v) { return WriteRaw(&v, 4); }
  CZBBuffer& WriteUInt(uint32_t v) { return WriteRaw(&v, 4); }
  CZBBuffer& WriteInt64(int64_t v) { return WriteRaw(&v, 8); }
  CZBBuffer& WriteDouble(double v) { return WriteRaw(&v, 8); }
  CZBBuffer& WriteString(const std::string& s);
  CZBBuffer& WriteCString(const char* psz);
  CZBBuffer& WriteBlob(const std::vector<uint8_t>& v);
  CZBBuffer& WriteBlobData(const std::vector<uint8_t>& v);
  CZBBuffer& WriteBytes(const void* p, uint32_t n) { return WriteRaw(p, n); }
  // Room for n bytes at the cursor, as a write of them would make, for the caller to fill at
  // once (a record of fixed size); the cursor moves past them. Null, and the failure flag,
  // when a write of n bytes would fail.
  uint8_t* WriteSpace(uint32_t n);

  CZBBuffer& ReadByte(uint8_t& v) { return ReadRaw(&v, 1); }
  CZBBuffer& ReadChar(int8_t& v) { return ReadRaw(&v, 1); }
  CZBBuffer& ReadShort(int16_t& v) { return ReadRaw(&v, 2); }
  CZBBuffer& ReadUShort(uint16_t& v) { return ReadRaw(&v, 2); }
  CZBBuffer& ReadInt(int32_t& v) { return ReadRaw(&v, 4); }
  CZBBuffer& ReadUInt(uint32_t& v) { return ReadRaw(&v, 4); }
  CZBBuffer& ReadInt64(int64_t& v) { return ReadRaw(&v, 8); }
  CZBBuffer& ReadDouble(double& v) { return ReadRaw(&v, 8); }
  CZBBuffer& ReadString(std::string& s);
  // Copies at most nSize-1 characters and always terminates; the cursor moves past the whole
  // counted text. Returns the number of characters copied.
  uint32_t ReadCString(char* pszDest, uint32_t nSize);
  // A count of 0 leaves the vector exactly as it was.
  CZBBuffer& ReadBlob(std::vector<uint8_t>& v);
  // Copies everything from the cursor to the length into the vector.
  void ReadAllData(std::vector<uint8_t>& v);
  CZBBuffer& ReadBytes(void* p, uint32_t n) { return ReadRaw(p, n); }
  // The n bytes at the cursor, which moves past them; null as a short read fails.
  const uint8_t* ReadSpace(uint32_t n);

  // Value-returning forms for readers that check IsFailed() once at the end.
  uint8_t GetByte() { uint8_t v = 0; ReadByte(v); return v; }
  uint16_t GetUShort() { uint16_t v = 0; ReadUShort(v); return v; }
  int32_t GetInt() { int32_t v = 0; ReadInt(v); return v; }
  uint32_t GetUInt() { uint32_t v = 0; ReadUInt(v); return v; }
  int64_t GetInt64() { int64_t v = 0; ReadInt64(v); return v; }
  double GetDouble() { double v = 0; ReadDouble(v); return v; }
  std::string GetString() { std::string s; ReadString(s); return s; }

 protected:
  CZBBuffer& WriteRaw(const void* p, uint32_t n);
  CZBBuffer& ReadRaw(void* p, uint32_t n);
  // Makes room for n bytes at the cursor; false (and the failure flag) when it cannot.
  bool Grow(uint32_t n);
  // Checks that n bytes can be read at the cursor; on failure moves the cursor to the end.
  bool CanRead(uint64_t n);
  // Replaces the contents with a copy of n bytes: length and capacity n, cursor at the start,
  // failure flag clear, auto-grow on, so a later write grows the buffer as usual.
  void ReplaceWith(const void* p, uint32_t n);

 private:
  uint8_t* m_pData = nullptr;
  uint32_t m_nCursor = 0;
  uint32_t m_nCapacity = 0;
  uint32_t m_nGrowthStep = 0;
  uint32_t m_nLength = 0;
  bool m_bAutoGrow = true;
  bool m_bFailed = false;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the binary forms are little-endian");
