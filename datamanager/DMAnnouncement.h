#pragma once
#include <cstdint>

#include "model/BaseAnnouncement.h"

// An announcement as the Data Manager stores it in the blob of its run or merge. The stored
// record is its binary form: i32 id, i64 timestamp (microseconds), u8 flags, string text.
// Blobs up to version word 0x0302028C hold the older record: i32 id, u32 time in whole
// seconds, u8 (not used), string text; it reads as that many seconds with flag 0x01 set.
class CDMAnnouncement : public CBaseAnnouncement {
 public:
  // The last version word whose blobs hold the older record.
  static constexpr uint32_t kLastSecondsVersion = 0x0302028C;
  // Bytes of a record with an empty text (the older record is smaller still).
  static constexpr uint32_t kMinOlderRecordSize = 13;

  void WriteRecord(CZBBuffer& buffer) const;
  // Only a whole record is applied (false, the stream failed, otherwise).
  bool ReadRecord(CZBBuffer& buffer, uint32_t nVersion);
};
