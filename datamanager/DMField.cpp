/*
 * Writes one field definition to the field file and reads it back under different file version
 * words. Writing has a single layout, the current one, while reading leaves out what older files
 * lack and keeps the object's own values there. Reading goes through local copies, so a record
 * that breaks off leaves the definition as it was.
 */
#include "datamanager/DMField.h"

#include <vector>

#include "foundation/ZBBuffer.h"

namespace {

// The first version words that carry the key and width, and the last setting byte.
constexpr uint32_t kKeyFrom = 0x01000000;
constexpr uint32_t kLastByteFrom = 0x03000193;

}  // namespace

CDMField::CDMField(const std::string& strCaption, const std::string& strKey, uint32_t nWidth, uint8_t nFirst,
                   uint8_t nSecond, uint32_t nColumnOption) {
  m_strCaption = strCaption;
  m_strKey = strKey;
  m_nWidth = nWidth;
  m_nFirstSetting = nFirst;
  m_nSecondSetting = nSecond;
  m_nColumnOption = nColumnOption;
}

bool CDMField::SetChoice(int nIndex, const std::string& strText) {
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_choices.size()) return false;
  m_choices[static_cast<size_t>(nIndex)] = strText;
  return true;
}

void CDMField::WriteRecord(CZBBuffer& buffer) const {
  buffer.WriteUInt(0);
  buffer.WriteString(m_strCaption);
  buffer.WriteString(m_strKey);
  buffer.WriteUInt(m_nWidth);
  buffer.WriteByte(m_nFirstSetting);
  buffer.WriteByte(m_nSecondSetting);
  buffer.WriteUInt(m_nColumnOption);
  buffer.WriteByte(m_nThirdSetting);
  buffer.WriteUInt(static_cast<uint32_t>(m_choices.size()));
  for (const std::string& s : m_choices) buffer.WriteString(s);
}

bool CDMField::ReadRecord(CZBBuffer& buffer, uint32_t nFileVersion) {
  if (buffer.IsFailed()) return false;
  buffer.GetUInt();  // always 0
  const std::string strCaption = buffer.GetString();
  // Key and width start from the values held, so a file below kKeyFrom leaves them as they are.
  std::string strKey = m_strKey;
  uint32_t nWidth = m_nWidth;
  if (nFileVersion >= kKeyFrom) {
    strKey = buffer.GetString();
    nWidth = buffer.GetUInt();
  }
  const uint8_t nFirst = buffer.GetByte();
  const uint8_t nSecond = buffer.GetByte();
  const uint32_t nColumnOption = buffer.GetUInt();
  const uint8_t nThird = nFileVersion >= kLastByteFrom ? buffer.GetByte() : m_nThirdSetting;
  const uint32_t nChoices = buffer.GetUInt();
  if (buffer.IsFailed()) return false;
  // Every choice takes at least its count word.
  if (nChoices > buffer.GetRemaining() / 4) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  // The count was checked before this allocation: with 40 bytes left at most 10 choices pass, so a
  // damaged count cannot ask for a huge vector.
  std::vector<std::string> choices(nChoices);
  for (std::string& s : choices) buffer.ReadString(s);
  if (buffer.IsFailed()) return false;

  // Every read has succeeded by now; assigning any earlier could leave a half-read definition
  // behind.
  m_strCaption = strCaption;
  m_strKey = strKey;
  m_nWidth = nWidth;
  m_nFirstSetting = nFirst;
  m_nSecondSetting = nSecond;
  m_nColumnOption = nColumnOption;
  m_nThirdSetting = nThird;
  m_choices.insert(m_choices.end(), choices.begin(), choices.end());
  return true;
}
