#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// The values of one competitor in one source (run or merge) of a merged classification, or
// the row's aggregated values. The classification decides which result values go into the
// times, counts and values; the model stores, copies and serialises them.
//
// Unlike the other entities, the binary form carries the id in both directions.
class CBaseMergeCell : public CZBObject {
 public:
  static constexpr uint32_t kMinBinarySize = 84;

  CBaseMergeCell();
  CBaseMergeCell(const CBaseMergeCell&) = delete;
  ~CBaseMergeCell() override;
  // Every field but the raw time, which stays.
  CBaseMergeCell& operator=(const CBaseMergeCell& other);

  void SerializeFields(CParameters&, bool, uint64_t) override {}
  // Reading decodes the whole record before it changes anything.
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Int(m_nId);
    io.Int(m_nCompetitorId);
    io.UShort(m_nPosition);
    io.Int64(m_nTime1);
    io.UShort(m_nCount1);
    io.Double(m_dValue1);
    io.Int64(m_nTime2);
    io.UShort(m_nCount2);
    io.Double(m_dValue2);
    io.UShort(m_nLaps);
    io.Int64(m_nLapsTime);
    io.Double(m_dPoints);
    io.Double(m_dValue3);
    io.Text(m_strStatusText);
    io.Int64(m_nRawTime);
  }

  // The source id the cell stands for.
  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  int32_t GetCompetitorId() const { return m_nCompetitorId; }
  void SetCompetitorId(int32_t n) { m_nCompetitorId = n; }
  uint16_t GetPosition() const { return m_nPosition; }
  void SetPosition(uint16_t n) { m_nPosition = n; }
  int64_t GetTime1() const { return m_nTime1; }
  void SetTime1(int64_t n) { m_nTime1 = n; }
  uint16_t GetCount1() const { return m_nCount1; }
  void SetCount1(uint16_t n) { m_nCount1 = n; }
  int64_t GetTime2() const { return m_nTime2; }
  void SetTime2(int64_t n) { m_nTime2 = n; }
  double GetValue1() const { return m_dValue1; }
  void SetValue1(double d) { m_dValue1 = d; }
  uint16_t GetCount2() const { return m_nCount2; }
  void SetCount2(uint16_t n) { m_nCount2 = n; }
  double GetValue2() const { return m_dValue2; }
  void SetValue2(double d) { m_dValue2 = d; }
  uint16_t GetLaps() const { return m_nLaps; }
  void SetLaps(uint16_t n) { m_nLaps = n; }
  int64_t GetLapsTime() const { return m_nLapsTime; }
  void SetLapsTime(int64_t n) { m_nLapsTime = n; }
  int64_t GetRawTime() const { return m_nRawTime; }
  void SetRawTime(int64_t n) { m_nRawTime = n; }
  double GetValue3() const { return m_dValue3; }
  void SetValue3(double d) { m_dValue3 = d; }
  double GetPoints() const { return m_dPoints; }
  void SetPoints(double d) { m_dPoints = d; }
  std::string GetStatusText() const { return m_strStatusText; }
  void SetStatusText(const std::string& s) { m_strStatusText = s; }

 protected:
  int32_t m_nId = -1;
  int32_t m_nCompetitorId = -1;
  uint16_t m_nPosition = 0xFFFF;
  int64_t m_nTime1 = 0x7FFFFFFFFFFFFFFFll;
  uint16_t m_nCount1 = 0;
  int64_t m_nTime2 = 0x7FFFFFFFFFFFFFFFll;
  double m_dValue1 = 0.0;
  uint16_t m_nCount2 = 0;
  double m_dValue2 = 0.0;
  uint16_t m_nLaps = 0;
  int64_t m_nLapsTime = 0x7FFFFFFFFFFFFFFFll;
  int64_t m_nRawTime = 0x7FFFFFFFFFFFFFFFll;
  double m_dValue3 = 0.0;
  double m_dPoints = 0.0;
  std::string m_strStatusText;
};
