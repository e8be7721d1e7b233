#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "foundation/P3Record.h"

// The P3 stream codec: cuts received bytes into frames, checks and decodes each into a
// CP3Record, and builds frames from records. Readers derive from it and take the records in
// OnRecord.
//
// Framing: a frame runs from 0x8E to the next 0x8F. Escaping never leaves a raw 0x8E inside
// a frame, so a 0x8E met before the 0x8F starts a new frame and the unfinished one is
// dropped: a frame cut short costs only itself. Bytes outside frames are dropped. A frame
// that does not decode (too short, length or CRC wrong, fields that do not end exactly at
// the closing byte, an escape that takes the closing byte) is dropped; the stream goes on
// with the next frame.
//
// Every dropped frame and every run of bytes outside frames is counted and handed to
// OnDropped with its reason and size, so a reader can report what it lost.
//
// Bytes of an unfinished frame wait for the next Feed, up to the largest escaped frame;
// beyond that they are dropped and the stream resynchronises at the next 0x8E. Every byte
// is looked at once, whatever the sizes of the pieces it arrives in.
//
// A parser belongs to the thread that feeds it. OnRecord may pop records and build records
// (BeginRecord/EndRecord) but must not feed the same parser.
class CP3Parser {
 public:
  // The longest frame on the wire: a maximal frame whose every inner byte is escaped.
  static constexpr size_t kMaxPending = 2 * 65535 + 2;

  enum class EDrop {
    kOutsideFrame,  // bytes before a 0x8E
    kCutShort,      // a 0x8E came before the frame's 0x8F
    kOverlong,      // an unfinished frame grew past kMaxPending
    kBadEscape,     // the escape byte stood right before the closing 0x8F
    kTooShort,      // fewer than 11 bytes
    kBadLength,     // length field differs from the frame's size
    kBadCrc,
    kBadFields,     // a field runs past the frame or the list does not end at 0x8F
  };

  CP3Parser();
  virtual ~CP3Parser();
  CP3Parser(const CP3Parser&) = delete;
  CP3Parser& operator=(const CP3Parser&) = delete;

  // Frames, checks and queues every complete record in what has arrived so far; after each
  // queued record OnRecord is called with arg.
  void Feed(const uint8_t* pBytes, size_t nCount, uint64_t arg);
  // Forgets an unfinished frame (not counted as dropped): the next Feed starts afresh.
  void ClearInput();
  size_t GetPendingSize() const { return m_Pending.size(); }

  // The oldest queued record, or null when the queue is empty.
  std::unique_ptr<CP3Record> PopRecord();
  size_t GetQueuedCount() const { return m_Queue.size(); }

  // Starts the one record under construction (version 0) and returns it, so that the caller
  // adds its fields; null, changing nothing, while another record is under construction.
  CP3Record* BeginRecord(uint16_t nTOR, uint16_t nFlags);
  // The escaped wire bytes of the record under construction, which is deleted. Empty when
  // there is none, or when the frame cannot carry it (a value over 255 bytes with one-byte
  // lengths, a frame over 65,535 bytes): no frame with a wrong length is ever made.
  std::vector<uint8_t> EndRecord();

  const uint16_t* GetCrcTable() const { return m_CrcTable; }
  uint64_t GetRecordCount() const { return m_nRecords; }
  uint64_t GetDroppedFrames() const { return m_nDroppedFrames; }
  uint64_t GetDroppedBytes() const { return m_nDroppedBytes; }

 protected:
  // After each good record is queued.
  virtual void OnRecord(uint64_t arg) = 0;
  // After bytes were dropped; the counts are already updated.
  virtual void OnDropped(EDrop reason, size_t nBytes, uint64_t arg);

 private:
  // Frames the bytes; returns where an unfinished frame begins (nCount when none does).
  size_t Frame(const uint8_t* p, size_t nCount, uint64_t arg);
  // One escaped frame from 0x8E through 0x8F.
  void TakeFrame(const uint8_t* p, size_t nSize, uint64_t arg);
  void Drop(EDrop reason, size_t nBytes, uint64_t arg, bool bFrame);

  uint16_t m_CrcTable[256];
  // An unfinished frame: a 0x8E and bytes that hold neither 0x8E nor 0x8F.
  std::vector<uint8_t> m_Pending;
  std::deque<std::unique_ptr<CP3Record>> m_Queue;
  std::unique_ptr<CP3Record> m_pBuilding;
  uint64_t m_nRecords = 0;
  uint64_t m_nDroppedFrames = 0;
  uint64_t m_nDroppedBytes = 0;
};
