#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CP3Record;

// One tagged field of a P3 record: its tag and its value bytes, read and written with the
// binary stream's little-endian operations and the same failure contract: a read past the
// value yields zeros, leaves the cursor at the end and sets a sticky failure flag.
//
// A field is a view into its record's byte store (decoded fields point into the received
// frame), so a record of any number of fields costs no allocation per field. A field belongs
// to its record and lives as long as it; its address never changes.
//
// Writes append to the value and leave the cursor at its end; a value that would pass the
// largest frame (65,535 bytes) is refused whole and sets the failure flag.
class CP3Field {
 public:
  static constexpr uint32_t kMaxValue = 0xFFFF;

  uint8_t GetTag() const { return m_nTag; }
  // The value's length: the buffer's used length.
  uint32_t GetLength() const { return m_nLength; }
  const uint8_t* GetData() const;

  uint32_t GetPosition() const { return m_nCursor; }
  uint32_t GetRemaining() const { return m_nCursor < m_nLength ? m_nLength - m_nCursor : 0; }
  void Rewind() { m_nCursor = 0; }
  bool IsFailed() const { return m_bFailed; }
  void ClearFailed() { m_bFailed = false; }

  CP3Field& ReadByte(uint8_t& v) { return ReadRaw(&v, 1); }
  CP3Field& ReadChar(int8_t& v) { return ReadRaw(&v, 1); }
  CP3Field& ReadShort(int16_t& v) { return ReadRaw(&v, 2); }
  CP3Field& ReadUShort(uint16_t& v) { return ReadRaw(&v, 2); }
  CP3Field& ReadInt(int32_t& v) { return ReadRaw(&v, 4); }
  CP3Field& ReadUInt(uint32_t& v) { return ReadRaw(&v, 4); }
  CP3Field& ReadInt64(int64_t& v) { return ReadRaw(&v, 8); }
  CP3Field& ReadDouble(double& v) { return ReadRaw(&v, 8); }
  CP3Field& ReadBytes(void* p, uint32_t n) { return ReadRaw(p, n); }
  // u32 byte count, then the bytes; a count past the value fails and yields an empty text.
  CP3Field& ReadString(std::string& s);

  uint8_t GetByte() { uint8_t v = 0; ReadByte(v); return v; }
  uint16_t GetUShort() { uint16_t v = 0; ReadUShort(v); return v; }
  int32_t GetInt() { int32_t v = 0; ReadInt(v); return v; }
  uint32_t GetUInt() { uint32_t v = 0; ReadUInt(v); return v; }
  int64_t GetInt64() { int64_t v = 0; ReadInt64(v); return v; }
  double GetDouble() { double v = 0; ReadDouble(v); return v; }
  std::string GetString() { std::string s; ReadString(s); return s; }

  CP3Field& WriteByte(uint8_t v) { return WriteRaw(&v, 1); }
  CP3Field& WriteChar(int8_t v) { return WriteRaw(&v, 1); }
  CP3Field& WriteShort(int16_t v) { return WriteRaw(&v, 2); }
  CP3Field& WriteUShort(uint16_t v) { return WriteRaw(&v, 2); }
  CP3Field& WriteInt(int32_t v) { return WriteRaw(&v, 4); }
  CP3Field& WriteUInt(uint32_t v) { return WriteRaw(&v, 4); }
  CP3Field& WriteInt64(int64_t v) { return WriteRaw(&v, 8); }
  CP3Field& WriteDouble(double v) { return WriteRaw(&v, 8); }
  CP3Field& WriteBytes(const void* p, uint32_t n) { return WriteRaw(p, n); }
  CP3Field& WriteString(const std::string& s);
  // A NUL-terminated text in the string form, without the NUL; null writes an empty text.
  CP3Field& WriteCString(const char* psz);

 private:
  friend class CP3Record;

  CP3Field& ReadRaw(void* p, uint32_t n);
  CP3Field& WriteRaw(const void* p, uint32_t n);

  CP3Record* m_pRecord = nullptr;
  uint32_t m_nOffset = 0;  // of the value in the record's byte store
  uint32_t m_nLength = 0;
  uint32_t m_nCursor = 0;
  uint8_t m_nTag = 255;
  bool m_bFailed = false;
};

// One P3 record: version, frame length, flags, type (TOR) and at most one field per tag, kept
// in ascending tag order.
//
// Frame (little-endian, offsets in the unescaped frame): 0x8E, version, u16 length of the
// whole frame, u16 CRC-16 over the frame with these two bytes as 0, u16 flags, u16 TOR, then
// each field as tag, length (one byte, or four when flags bit 0 is set) and value, then 0x8F.
//
// A record that the parser hands out belongs to whoever pops it. Fields handed out by
// AddField, GetField and the walk stay valid as long as the record; the walk hands each field
// out with its cursor rewound.
class CP3Record {
 public:
  static constexpr size_t kHeaderSize = 10;
  static constexpr size_t kMinFrame = kHeaderSize + 1;
  static constexpr size_t kMaxFrame = 0xFFFF;
  static constexpr uint16_t kFlagLongLengths = 0x0001;

  // Why a frame was not taken as a record.
  enum class EDecode { kGood, kTooShort, kBadLength, kBadCrc, kBadFields };

  CP3Record();
  CP3Record(uint16_t nTOR, uint16_t nFlags);
  virtual ~CP3Record();
  CP3Record(const CP3Record&) = delete;
  CP3Record& operator=(const CP3Record&) = delete;

  uint8_t GetVersion() const { return m_nVersion; }
  // The frame's length as received; 0 for a record built here.
  uint16_t GetLength() const { return m_nLength; }
  uint16_t GetFlags() const { return m_nFlags; }
  uint16_t GetTOR() const { return m_nTOR; }
  int GetFieldCount() const { return m_nFields; }

  // The field of that tag, created empty when the record has none.
  CP3Field* AddField(uint8_t nTag);
  CP3Field* GetField(uint8_t nTag);
  // Ascending tag order; null when there are no fields or the walk is at its end.
  CP3Field* GetFirstField();
  CP3Field* GetNextField();

  // Takes an unescaped frame (0x8E through 0x8F) as this record's content, replacing what it
  // held. The field list must end exactly at the closing byte; a later field with a tag
  // already present replaces the earlier one. On failure the record holds no fields.
  EDecode Decode(const uint8_t* pFrame, size_t nSize, const uint16_t crcTable[256]);
  // The same on the frame already in the byte store.
  EDecode DecodeStore(const uint16_t crcTable[256]);
  // The escaped wire bytes of this record (appended to wire). False, with nothing appended,
  // when the frame cannot carry it: a value over 255 bytes without flags bit 0, or a frame
  // over 65,535 bytes.
  bool Encode(const uint16_t crcTable[256], std::vector<uint8_t>& wire) const;

  // Byte stuffing of a whole frame: every byte but the first and the last that is 0x8D, 0x8E
  // or 0x8F goes out as 0x8D and the byte plus 0x20.
  static void Escape(const uint8_t* pFrame, size_t nSize, std::vector<uint8_t>& wire);

 private:
  friend class CP3Field;
  friend class CP3Parser;  // unescapes received frames straight into the byte store

  static constexpr int kInlineFields = 16;
  static constexpr int kMaxFields = 256;

  CP3Field& Slot(int nSlot);
  const CP3Field& Slot(int nSlot) const;
  // Index in m_Order of the first field whose tag is not below nTag.
  int LowerBound(uint8_t nTag);
  CP3Field* InsertField(uint8_t nTag, uint32_t nOffset, uint32_t nLength);
  void ClearFields();
  // Appends n bytes to the field's value, moving the value to the end of the store first when
  // another value follows it there.
  bool AppendTo(CP3Field& field, const void* p, uint32_t n);

  uint8_t m_nVersion = 0;
  uint16_t m_nLength = 0;
  uint16_t m_nFlags = 0;
  uint16_t m_nTOR = 0;

  // The received frame, or the values of a record built here; fields point into it.
  std::vector<uint8_t> m_Bytes;
  // Fields in slots that never move: the first ones inline, the rest in one block made when
  // a record has more fields than that.
  CP3Field m_InlineFields[kInlineFields];
  std::unique_ptr<CP3Field[]> m_pMoreFields;
  // Slot numbers in ascending tag order.
  uint8_t m_Order[kMaxFields];
  int m_nFields = 0;
  int m_nWalk = 0;
};
