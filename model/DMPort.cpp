/*
 * Converts a port record to bytes and back, and describes a port in one line of text. Both byte
 * directions run through TransferBinary, so they agree on field order and widths. Write puts the
 * id first, while Read starts after it: the caller must take the id off the buffer beforehand.
 */
#include "model/DMPort.h"

#include <iterator>

#include "model/BinaryFields.h"
#include "model/DecoderTexts.h"

namespace {

constexpr size_t kDescriptionSize = 128;

// The name of a value, or the value itself as text when the table has none.
std::string NameOf(const char* const* ppszNames, size_t nNames, uint8_t nValue) {
  // Of the five parities, value 4 gives "Space" while value 5 gives "5".
  if (nValue < nNames) return ppszNames[nValue];
  return std::to_string(nValue);
}

}  // namespace

void CDMPort::Write(CZBBuffer& buffer) const {
  buffer.WriteInt(m_nId);
  // TransferBinary also serves reading and is not const, so a const port writes through a copy.
  CDMPort copy(*this);
  CBinaryWriter writer(buffer);
  copy.TransferBinary(writer);
}

bool CDMPort::Read(CZBBuffer& buffer) { return ReadBinaryWhole(*this, buffer); }

std::string CDMPort::GetDescription(bool bShort) const {
  static const char* const kParities[] = {"None", "Odd", "Even", "Mark", "Space"};
  static const char* const kStopBits[] = {"1", "1.5", "2"};
  char szText[kDescriptionSize];
  szText[0] = '\0';
  switch (m_nType) {
    case kSerial:
      if (bShort)
        FormatCut(szText, sizeof szText, "COM %d", m_nComPort);
      else
        FormatCut(szText, sizeof szText, "COM %d (%u, %d, %s, %s)", m_nComPort, m_nBaudRate, m_nDataBits,
                  NameOf(kParities, std::size(kParities), m_nParity).c_str(),
                  NameOf(kStopBits, std::size(kStopBits), m_nStopBits).c_str());
      break;
    case kTcpIp:
      if (bShort)
        FormatCut(szText, sizeof szText, "%s", m_strHost.c_str());
      else
        FormatCut(szText, sizeof szText, "TCP/IP Host (%s, %u)", m_strHost.c_str(), m_nTcpPort);
      break;
    case kUsb: FormatCut(szText, sizeof szText, "USB"); break;
    default: break;
  }
  return szText;
}
