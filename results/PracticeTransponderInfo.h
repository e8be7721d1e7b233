#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

class CXMLDocument;

// What is known of one transponder seen at practice: the texts the practice views show for
// it, kept across restarts in "Data/TransponderInfo.data", and when it is due for a refresh.
//
// Binary form: the u32 number, then number text, class text, nickname, first name, last name,
// picture URL and colour, each a u32 byte count and the bytes. A reader is called after the
// caller has read the number and made the record. The next refresh is not stored.
class CPracticeTransponderInfo : public CZBObject {
 public:
  explicit CPracticeTransponderInfo(uint32_t nNumber);
  ~CPracticeTransponderInfo() override;

  // The record has no named form.
  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  // Due for a refresh: now lies after the next refresh.
  bool IsDue(int64_t nNow) const { return nNow > m_nNextRefresh; }
  std::string GetNickname() const { return m_strNickname; }
  // The attributes "nickname", "firstname", "lastname", "pictureurl" and "color" of the
  // document's current element; a missing one gives the empty text.
  void ReadFields(const CXMLDocument& element);
  // Takes the texts of another record of the same number (a number met twice in a file).
  void CopyTexts(const CPracticeTransponderInfo& other);

  uint32_t GetNumber() const { return m_nNumber; }
  int64_t GetNextRefresh() const { return m_nNextRefresh; }
  void SetNextRefresh(int64_t nTime) { m_nNextRefresh = nTime; }

  uint32_t m_nNumber;
  int64_t m_nNextRefresh = 0;
  std::string m_strNumberText;
  std::string m_strClassText;
  std::string m_strFirstName;
  std::string m_strLastName;
  std::string m_strNickname;
  std::string m_strPictureUrl;
  std::string m_strColour;
};
