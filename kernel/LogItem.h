#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// One log item: a short lower-case label, a text, a priority (lower is more important: 1 a
// crash report, 10 shutdown, 50 errors, 100 information, 200 log-file header rows; 255 when
// not given), the reporting module and a user value, stamped with the server time at which
// it was made.
//
// Binary form: i32 id (always 0; written on save, already read by the caller on load), u16
// module id, i64 time stamp, label, message, byte priority, u32 user field. A load that runs
// out of bytes leaves the item as it was and the stream failed.
// Named form: "moduleid" (written only with bit 0 of the mask), "timeofday", "label",
// "message", "priority", "userfield".
class CLogItem : public CZBObject {
 public:
  CLogItem();
  CLogItem(const std::string& strLabel, const std::string& strMessage, uint8_t nPriority = 255,
           uint32_t nUserField = 0);

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  // The item's line of the daily log file (see FormatLogLine): never longer than the buffer
  // and kLogLineSize - 1.
  char* FormatLine(char* pszBuffer, size_t nSize) const;

  void SetModuleId(uint16_t nModuleId) { m_nModuleId = nModuleId; }
  uint16_t GetModuleId() const { return m_nModuleId; }
  int64_t GetTime() const { return m_nTime; }
  void SetTime(int64_t nTime) { m_nTime = nTime; }
  const std::string& GetLabel() const { return m_strLabel; }
  const std::string& GetMessage() const { return m_strMessage; }
  uint8_t GetPriority() const { return m_nPriority; }
  uint32_t GetUserField() const { return m_nUserField; }

 protected:
  int32_t m_nId = 0;
  uint16_t m_nModuleId = 0;
  int64_t m_nTime = 0;
  std::string m_strLabel;
  std::string m_strMessage;
  uint8_t m_nPriority = 255;
  uint32_t m_nUserField = 0;
};

// An item as the logging service handles it: it can also be read back from a log line.
class CKernelLogItem : public CLogItem {
 public:
  using CLogItem::CLogItem;

  // Reads one line (with or without its line end): six fields split at tabs, the label and
  // message unescaped. The time stamp is the time of day the line shows (no time for the
  // line of an item without one). False, with the item unchanged, when the line does not
  // have that form.
  bool ParseLine(const std::string& strLine);
};
