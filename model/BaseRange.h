#pragma once
#include <cstdint>

#include "foundation/ZBObject.h"

// A slice of the passing file that belongs to a run: the first and last record number
// (-1 when not set) and a third number carried with them. A range has no id and no named
// form; a run knows it by its position in its list.
class CBaseRange : public CZBObject {
 public:
  static constexpr uint32_t kMinBinarySize = 12;

  CBaseRange();
  CBaseRange(const CBaseRange& other);
  ~CBaseRange() override;
  CBaseRange& operator=(const CBaseRange& other);

  void SerializeFields(CParameters&, bool, uint64_t) override {}
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Int(m_nFrom);
    io.Int(m_nTo);
    io.Int(m_nValue);
  }

  // from <= x <= to, compared unsigned: an unset bound of -1 is the largest number.
  bool Contains(uint32_t x) const { return static_cast<uint32_t>(m_nFrom) <= x && x <= static_cast<uint32_t>(m_nTo); }

  int32_t GetFrom() const { return m_nFrom; }
  int32_t GetTo() const { return m_nTo; }
  void SetBounds(int32_t nFrom, int32_t nTo) {
    m_nFrom = nFrom;
    m_nTo = nTo;
  }
  int32_t GetValue() const { return m_nValue; }
  void SetValue(int32_t n) { m_nValue = n; }

 protected:
  int32_t m_nFrom = -1;
  int32_t m_nTo = -1;
  int32_t m_nValue = 0;
};
