#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// The part of a lap between an entry and an exit timeline. Its id is one byte in every form.
// The two index bytes are set by the track that files the section and are in no form: a
// section between two ordinary timelines gets its position among those in the ordinary index,
// any other its position among the others in the special index.
class CBaseSection : public CZBObject {
 public:
  using IdType = uint8_t;
  static constexpr uint32_t kMinBinarySize = 35;

  CBaseSection();
  CBaseSection(const CBaseSection& other);
  ~CBaseSection() override;
  // Copies every member of the forms; the two index bytes stay as they were.
  CBaseSection& operator=(const CBaseSection& other);

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Byte(m_nFlags);
    io.Text(m_strName);
    io.Text(m_strShortName);
    io.Double(m_dLength);
    io.UInt(m_nEntryTimelineId);
    io.UInt(m_nExitTimelineId);
    io.Byte(m_nOrder);
    io.Int64(m_nStopTimeout);
  }

  uint8_t GetId() const { return m_nId; }
  void SetId(uint8_t nId) { m_nId = nId; }
  uint8_t GetFlags() const { return m_nFlags; }
  void SetFlags(uint8_t nFlags) { m_nFlags = nFlags; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  std::string GetShortName() const { return m_strShortName; }
  void SetShortName(const std::string& s) { m_strShortName = s; }
  double GetLength() const { return m_dLength; }
  void SetLength(double d) { m_dLength = d; }
  uint32_t GetEntryTimelineId() const { return m_nEntryTimelineId; }
  uint32_t GetExitTimelineId() const { return m_nExitTimelineId; }
  void SetTimelines(uint32_t nEntry, uint32_t nExit) {
    m_nEntryTimelineId = nEntry;
    m_nExitTimelineId = nExit;
  }
  int64_t GetStopTimeout() const { return m_nStopTimeout; }
  void SetStopTimeout(int64_t n) { m_nStopTimeout = n; }
  uint8_t GetOrder() const { return m_nOrder; }
  void SetOrder(uint8_t nOrder) { m_nOrder = nOrder; }

  uint8_t GetOrdinaryIndex() const { return m_nOrdinaryIndex; }
  uint8_t GetSpecialIndex() const { return m_nSpecialIndex; }
  void SetIndexes(uint8_t nOrdinary, uint8_t nSpecial) {
    m_nOrdinaryIndex = nOrdinary;
    m_nSpecialIndex = nSpecial;
  }
  bool HasSpecialIndex() const { return m_nSpecialIndex != 255; }

  static bool OrderLess(const CBaseSection* a, const CBaseSection* b) { return a->m_nOrder < b->m_nOrder; }

 protected:
  uint8_t m_nId = 0;
  uint8_t m_nFlags = 1;
  std::string m_strName;
  std::string m_strShortName;
  double m_dLength = 0.0;
  uint32_t m_nEntryTimelineId = 255;
  uint32_t m_nExitTimelineId = 255;
  int64_t m_nStopTimeout = 0x7FFFFFFFFFFFFFFFll;
  uint8_t m_nOrder = 0;
  uint8_t m_nOrdinaryIndex = 255;
  uint8_t m_nSpecialIndex = 255;
};
