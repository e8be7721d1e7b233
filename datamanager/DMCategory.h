#pragma once
#include <cstdint>

#include "model/BaseCategory.h"

// A category as the Data Manager stores it in the blob of its event, run or merge.
//
// Stored record (little-endian, strings as u32 length and bytes), written in the current
// layout (version word 0x04030000 on), which is the category's binary form with its id first
// and its primes behind it:
//   i32 id; i32 parent id; u8 flags; string name; string description; u8 image;
//   the rules (u8 finish method, u16 race distance, i64 race time) of the current setting,
//   of practice and of race; i32 start-time offset; i32 competitor interval; i32 first
//   competitor number; the rules of time trial and of handicap;
//   i32 number of primes; each prime's binary form, id first, in prime id order.
// Blobs up to version word 0x0402FFFF hold the older record without the start values and the
// time-trial and handicap rules; those keep the defaults of a new category.
class CDMCategory : public CBaseCategory {
 public:
  // The first version word whose blobs hold the full record.
  static constexpr uint32_t kFullRecordFrom = 0x04030000;
  // Bytes of an older record with empty texts and no primes.
  static constexpr uint32_t kMinOlderRecordSize = 55;

  CDMCategory() = default;
  CDMCategory(const CDMCategory&) = delete;
  ~CDMCategory() override = default;
  // Every field, and copies of the other's primes in place of its own (a run taking over an
  // event's category).
  CDMCategory& operator=(const CBaseCategory& other);
  CDMCategory& operator=(const CDMCategory& other) { return *this = static_cast<const CBaseCategory&>(other); }

  void WriteRecord(CZBBuffer& buffer) const;
  // Reads the record of a blob of that version word. Only a whole record is applied (false, the
  // stream failed, otherwise). A prime listed twice keeps the values read last.
  bool ReadRecord(CZBBuffer& buffer, uint32_t nVersion);

 private:
  // The members of the older record after the id.
  template <class IO>
  void TransferOlder(IO& io) {
    io.Int(m_nParentId);
    io.Byte(m_nFlags);
    io.Text(m_strName);
    io.Text(m_strDescription);
    io.Byte(m_nImage);
    m_current.Transfer(io);
    m_rules[kPractice].Transfer(io);
    m_rules[kRace].Transfer(io);
  }
};
