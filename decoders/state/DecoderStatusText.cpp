// The texts that show one decoder to a person: its label and its row of a status table.
#include "decoders/state/Decoder.h"
#include "decoders/state/StateText.h"
#include "foundation/XmlEscape.h"

std::string CDecoder::GetLabel() const { return StateText("%s (%s): ", m_strName.c_str(), GetIdText().c_str()); }

std::string CDecoder::GetStatusRow() const {
  const std::string strConnection = m_bConnected ? StateText("connected on port %d", m_nPort) : "disconnected";
  std::string strVersion;
  std::string strHints;
  if (m_bVersionKnown) {
    strVersion = XmlEscape("v" + m_strVersion) + StateText(" build %u", static_cast<unsigned>(m_nBuild));
    if (m_nBuild < kFirstGoodBuild) strHints = "Update decoder firmware";
    if (m_nType == kTypeNotGiven) strHints += std::string(strHints.empty() ? "" : "<br>") + "Update software";
  }
  return "<tr><td>" + XmlEscape(m_strName) + "</td><td>" + GetIdText() + "</td><td>" + strConnection + "</td><td>" +
         strVersion + "</td><td>" + strHints + "</td></tr>";
}
