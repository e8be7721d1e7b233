#pragma once
#include <cstdint>
#include <string>

#include "model/BaseField.h"

// One definition of a user field of tracks, events, runs or competitors: the field as the
// messages carry it (CBaseField's binary form) plus its stored record in the field file.
class CDMField : public CBaseField {
 public:
  // Bytes of a stored record with empty texts and no choices, in the current layout.
  static constexpr uint32_t kMinRecordSize = 27;

  // Empty caption and key, width 50, settings 30 and 0, column option 0.
  CDMField() = default;
  // A definition with these values (the last setting byte 0, no choices).
  CDMField(const std::string& strCaption, const std::string& strKey, uint32_t nWidth, uint8_t nFirst,
           uint8_t nSecond, uint32_t nColumnOption);
  CDMField(const CDMField&) = default;
  CDMField& operator=(const CDMField&) = default;
  ~CDMField() override = default;

  void AddChoice(const std::string& strText) { m_choices.push_back(strText); }
  // Replaces the choice at the position; an index outside the list changes nothing (false).
  bool SetChoice(int nIndex, const std::string& strText);

  // Stored record: u32 0; caption; key; u32 width; u8; u8; u32 column option; u8; u32 n and
  // n choice texts (strings as u32 length and bytes).
  void WriteRecord(CZBBuffer& buffer) const;
  // Reads a record written under the file's version word: files up to 0x00FFFFFF hold no key
  // and no width, files up to 0x03000192 no last setting byte. The choices read are appended.
  // Only a whole record is applied (false, the stream failed, otherwise).
  bool ReadRecord(CZBBuffer& buffer, uint32_t nFileVersion);
};
