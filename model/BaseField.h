#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ZBObject.h"

// The definition of one user field of tracks, events, runs or merges: caption, language key
// and how its column is shown. The values are the additional texts of those entities. A
// definition has no id and no named form; it is known by its list kind and its position in
// that list, which only change records use and no form carries.
class CBaseField : public CZBObject {
 public:
  static constexpr uint32_t kMinBinarySize = 23;
  enum : uint32_t { kListTracks = 0, kListEvents = 1, kListRuns = 2, kListMerges = 3 };

  CBaseField();
  CBaseField(const CBaseField& other);
  ~CBaseField() override;
  // Copies the members of the binary form; the list kind and index stay as they were.
  CBaseField& operator=(const CBaseField& other);

  void SerializeFields(CParameters&, bool, uint64_t) override {}
  // Writes and reads every member; there is no id.
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.Text(m_strCaption);
    io.Text(m_strKey);
    io.UInt(m_nWidth);
    io.Byte(m_nFirstSetting);
    io.Byte(m_nSecondSetting);
    io.UInt(m_nColumnOption);
    io.Byte(m_nThirdSetting);
    io.TextList(m_choices);
  }

  std::string GetCaption() const { return m_strCaption; }
  void SetCaption(const std::string& s) { m_strCaption = s; }
  // The caption of the field's column: one blank when the caption is empty.
  std::string GetColumnCaption() const { return m_strCaption.empty() ? std::string(" ") : m_strCaption; }
  std::string GetKey() const { return m_strKey; }
  void SetKey(const std::string& s) { m_strKey = s; }
  uint32_t GetWidth() const { return m_nWidth; }
  void SetWidth(uint32_t n) { m_nWidth = n; }
  uint8_t GetFirstSettingByte() const { return m_nFirstSetting; }
  uint8_t GetSecondSettingByte() const { return m_nSecondSetting; }
  uint8_t GetThirdSettingByte() const { return m_nThirdSetting; }
  void SetSettingBytes(uint8_t nFirst, uint8_t nSecond, uint8_t nThird) {
    m_nFirstSetting = nFirst;
    m_nSecondSetting = nSecond;
    m_nThirdSetting = nThird;
  }
  uint32_t GetColumnOption() const { return m_nColumnOption; }
  void SetColumnOption(uint32_t n) { m_nColumnOption = n; }
  const std::vector<std::string>& GetChoices() const { return m_choices; }
  void SetChoices(const std::vector<std::string>& choices) { m_choices = choices; }

  uint32_t GetListKind() const { return m_nListKind; }
  void SetListKind(uint32_t n) { m_nListKind = n; }
  int32_t GetIndex() const { return m_nIndex; }
  void SetIndex(int32_t n) { m_nIndex = n; }

 protected:
  std::string m_strCaption;
  std::string m_strKey;
  uint32_t m_nWidth = 50;
  uint8_t m_nFirstSetting = 30;
  uint8_t m_nSecondSetting = 0;
  uint32_t m_nColumnOption = 0;
  uint8_t m_nThirdSetting = 0;
  std::vector<std::string> m_choices;
  uint32_t m_nListKind = 0;
  int32_t m_nIndex = -1;
};
