#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// A championship: an id and three texts, the second of which is its name. The other two are
// carried, copied and serialised unread.
class CBaseChampionship : public CZBObject {
 public:
  using IdType = int32_t;
  static constexpr uint32_t kMinBinarySize = 16;

  CBaseChampionship();
  CBaseChampionship(const CBaseChampionship& other);
  ~CBaseChampionship() override;
  CBaseChampionship& operator=(const CBaseChampionship& other);

  // No named form.
  void SerializeFields(CParameters&, bool, uint64_t) override {}
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Text(m_strFirstText);
    io.Text(m_strName);
    io.Text(m_strThirdText);
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  std::string GetFirstText() const { return m_strFirstText; }
  std::string GetName() const { return m_strName; }
  std::string GetThirdText() const { return m_strThirdText; }
  void SetTexts(const std::string& strFirst, const std::string& strName, const std::string& strThird) {
    m_strFirstText = strFirst;
    m_strName = strName;
    m_strThirdText = strThird;
  }

 protected:
  int32_t m_nId = -1;
  std::string m_strFirstText;
  std::string m_strName;
  std::string m_strThirdText;
};
