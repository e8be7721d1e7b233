#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// A timed text message attached to a run or a merge. The timestamp is in microseconds; the
// kind byte is carried in the binary form only.
class CBaseAnnouncement : public CZBObject {
 public:
  using IdType = int32_t;
  static constexpr uint32_t kMinBinarySize = 17;

  CBaseAnnouncement();
  CBaseAnnouncement(const CBaseAnnouncement& other);
  ~CBaseAnnouncement() override;
  CBaseAnnouncement& operator=(const CBaseAnnouncement& other);

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Int64(m_nTimestamp);
    io.Byte(m_nKind);
    io.Text(m_strText);
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  int64_t GetTimestamp() const { return m_nTimestamp; }
  void SetTimestamp(int64_t n) { m_nTimestamp = n; }
  uint8_t GetKind() const { return m_nKind; }
  void SetKind(uint8_t n) { m_nKind = n; }
  std::string GetText() const { return m_strText; }
  void SetText(const std::string& s) { m_strText = s; }

 protected:
  int32_t m_nId = 0;
  int64_t m_nTimestamp = 0;
  uint8_t m_nKind = 0;
  std::string m_strText;
};
