#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// A transponder translation: the id is the transponder number, and the short number is what
// is shown for it.
class CBaseTxTranslation : public CZBObject {
 public:
  using IdType = int32_t;
  static constexpr uint32_t kMinBinarySize = 8;

  CBaseTxTranslation();
  CBaseTxTranslation(const CBaseTxTranslation& other);
  ~CBaseTxTranslation() override;
  CBaseTxTranslation& operator=(const CBaseTxTranslation& other);

  // No named form.
  void SerializeFields(CParameters&, bool, uint64_t) override {}
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Text(m_strShortNr);
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  std::string GetShortNr() const { return m_strShortNr; }
  void SetShortNr(const std::string& s) { m_strShortNr = s; }

 protected:
  int32_t m_nId = -1;
  std::string m_strShortNr;
};
