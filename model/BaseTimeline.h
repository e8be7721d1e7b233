#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// One timing line of a track (a loop or photocell) with its position on the lap.
// Flags: bits 2-4 (mask 0x1C) the timeline's kind, all clear for an ordinary timing line;
// bits 1 and 2 mark the track's special timelines. The model only carries them.
class CBaseTimeline : public CZBObject {
 public:
  using IdType = int32_t;
  // Bytes of the binary form with empty texts, id included.
  static constexpr uint32_t kMinBinarySize = 38;

  CBaseTimeline();
  CBaseTimeline(const CBaseTimeline& other);
  ~CBaseTimeline() override;
  // Copies every member but the type name.
  CBaseTimeline& operator=(const CBaseTimeline& other);

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  // The members of the binary form after the id, in order.
  template <class IO>
  void TransferBinary(IO& io) {
    io.Byte(m_nFlags);
    io.Text(m_strName);
    io.Text(m_strShortName);
    io.Byte(m_nOrder);
    io.Double(m_dDistanceFromSF);
    io.Double(m_dXPos);
    io.Double(m_dYPos);
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  uint8_t GetFlags() const { return m_nFlags; }
  void SetFlags(uint8_t nFlags) { m_nFlags = nFlags; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  std::string GetShortName() const { return m_strShortName; }
  void SetShortName(const std::string& s) { m_strShortName = s; }
  uint8_t GetOrder() const { return m_nOrder; }
  void SetOrder(uint8_t nOrder) { m_nOrder = nOrder; }
  double GetDistanceFromSF() const { return m_dDistanceFromSF; }
  void SetDistanceFromSF(double d) { m_dDistanceFromSF = d; }
  double GetXPos() const { return m_dXPos; }
  double GetYPos() const { return m_dYPos; }
  void SetPosition(double dX, double dY) {
    m_dXPos = dX;
    m_dYPos = dY;
  }

  // The name; with the id, five blanks and the id in parentheses follow it.
  std::string GetDisplayName(bool bWithId) const;

  // Order of the track's timeline list (used with a stable sort).
  static bool OrderLess(const CBaseTimeline* a, const CBaseTimeline* b) { return a->m_nOrder < b->m_nOrder; }

 protected:
  int32_t m_nId = 0;
  uint8_t m_nFlags = 1;
  std::string m_strName;
  std::string m_strShortName;
  uint8_t m_nOrder = 0;
  double m_dDistanceFromSF = 0.0;
  double m_dXPos = 0.0;
  double m_dYPos = 0.0;
};
