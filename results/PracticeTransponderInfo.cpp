/*
 * Moves one transponder's texts between the record, the binary file image and an XML element, with
 * failed reads left in the buffer's state for the caller to check.
 */
#include "results/PracticeTransponderInfo.h"

#include "foundation/XMLDocument.h"
#include "foundation/ZBBuffer.h"

CPracticeTransponderInfo::CPracticeTransponderInfo(uint32_t nNumber) : m_nNumber(nNumber) {}

CPracticeTransponderInfo::~CPracticeTransponderInfo() = default;

void CPracticeTransponderInfo::SerializeFields(CParameters&, bool, uint64_t) {}

// One array serves both directions, so writing and reading cannot drift apart; moving or adding an
// entry changes the file format.
void CPracticeTransponderInfo::Serialize(CZBBuffer& buffer, bool bLoad) {
  // The file's order, which is not the order of the members.
  std::string* texts[] = {&m_strNumberText, &m_strClassText, &m_strNickname, &m_strFirstName,
                          &m_strLastName,   &m_strPictureUrl, &m_strColour};
  if (!bLoad) {
    buffer.WriteUInt(m_nNumber);
    for (std::string* p : texts) buffer.WriteString(*p);
    return;
  }
  for (std::string* p : texts) buffer.ReadString(*p);
}

// Number text and class text are not among the attributes and keep what the file gave them.
void CPracticeTransponderInfo::ReadFields(const CXMLDocument& element) {
  m_strNickname = element.GetAttribute("nickname");
  m_strFirstName = element.GetAttribute("firstname");
  m_strLastName = element.GetAttribute("lastname");
  m_strPictureUrl = element.GetAttribute("pictureurl");
  m_strColour = element.GetAttribute("color");
}

// The next refresh time is not copied, so the receiving record keeps its own schedule.
void CPracticeTransponderInfo::CopyTexts(const CPracticeTransponderInfo& other) {
  m_strNumberText = other.m_strNumberText;
  m_strClassText = other.m_strClassText;
  m_strFirstName = other.m_strFirstName;
  m_strLastName = other.m_strLastName;
  m_strNickname = other.m_strNickname;
  m_strPictureUrl = other.m_strPictureUrl;
  m_strColour = other.m_strColour;
}
