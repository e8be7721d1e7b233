/*
 * Reads and writes a ping box and builds its translated, tab-separated status text.
 */
#include "model/DMPingBox.h"

#include "foundation/Languages.h"
#include "model/BinaryFields.h"
#include "model/DecoderTexts.h"

bool CDMPingBox::Read(CZBBuffer& buffer) { return ReadBinaryWhole(*this, buffer); }

void CDMPingBox::Write(CZBBuffer& buffer) const {
  // The code must stay ahead of the transferred fields, which follow it in the buffer.
  buffer.WriteString(m_strCode);
  CDMPingBox copy(*this);
  CBinaryWriter writer(buffer);
  copy.TransferBinary(writer);
}

std::string CDMPingBox::GetStatusText() const {
  const CLanguages& languages = CLanguages::GetInstance();
  char szText[kMaxStatusText + 1];
  // The temperature is divided by ten and its fraction dropped, so 235 is shown as 23.
  FormatCut(szText, sizeof szText, "%s: %s\t%s: %d\t%s: %d", languages.Translate("lgLabel_LoopTrigger").c_str(),
            m_strCode.c_str(), languages.Translate("lgLabel_Strength").c_str(), static_cast<int>(m_nStrength),
            languages.Translate("lgLabel_Temperature").c_str(), static_cast<int>(m_nTemperature / 10));
  return szText;
}
