#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBBuffer.h"

// A timing appliance as the appliance library reports it. The appliance connector keeps its
// own appliances as records of this class, and a client of the decoder module keeps them by
// id; the id travels ahead of the record and is given at construction.
class CQXAppliance {
 public:
  explicit CQXAppliance(int64_t nId = 0) : m_nId(nId) {}
  virtual ~CQXAppliance() = default;

  // The name and the value; whole or not at all.
  bool Read(CZBBuffer& buffer);
  // The id, the name and the value.
  void Write(CZBBuffer& buffer) const;

  int64_t GetId() const { return m_nId; }
  const std::string& GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  // A value the appliance library reports with the appliance.
  uint32_t GetValue() const { return m_nValue; }
  void SetValue(uint32_t n) { m_nValue = n; }

 private:
  int64_t m_nId;
  std::string m_strName;
  uint32_t m_nValue = 0;
};
