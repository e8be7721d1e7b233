#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ZBObject.h"
#include "model/ContainerCallbacks.h"
#include "model/OverridableSubjects.h"
#include "model/Subjects.h"

class CBaseCompetitorContainer;
class CBaseCategoryContainer;
class CXMLDocument;

// A meeting: a named competition on a track over a span of days, holding the competitors and
// categories shared by its runs. Events nest through the parent id; the event at the top of a
// chain (parent -1) carries the track. The id has bit 31 set. Flags: bit 0 marks a deleted
// event; the data manager uses the others.
//
// The two container pointers are created and freed by derived classes and are never copied.
class CBaseEvent : public CZBObject,
                   public CCompetitorContainerCallback,
                   public CCompetitorsSubject,
                   public CCategoryContainerCallback,
                   public CCategoriesSubject {
 public:
  using IdType = int32_t;
  static constexpr uint32_t kMinBinarySize = 37;

  // Both dates start as the wall clock's current second.
  CBaseEvent();
  CBaseEvent(const CBaseEvent&) = delete;
  ~CBaseEvent() override;
  // Copies every member but the type name and the container pointers.
  CBaseEvent& operator=(const CBaseEvent& other);

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  // Attributes of the document's current element: "name", and "description" only when it is
  // not empty. Reading takes "name" (empty when missing) and "description" only when the
  // element has it; every other member stays as it was.
  virtual void SerializeXml(CXMLDocument& document, bool bLoad);

  template <class IO>
  void TransferBinary(IO& io) {
    io.Byte(m_nFlags);
    io.Int(m_nTrackId);
    io.Int(m_nParentId);
    io.Text(m_strName);
    io.Text(m_strShortName);
    io.Text(m_strDescription);
    io.UInt(m_nStartDate);
    io.UInt(m_nEndDate);
    io.TextList(m_additional);
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  uint8_t GetFlags() const { return m_nFlags; }
  void SetFlags(uint8_t nFlags) { m_nFlags = nFlags; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  std::string GetShortName() const { return m_strShortName; }
  void SetShortName(const std::string& s) { m_strShortName = s; }
  std::string GetDescription() const { return m_strDescription; }
  void SetDescription(const std::string& s) { m_strDescription = s; }
  // Seconds since 1970.
  uint32_t GetStartDate() const { return m_nStartDate; }
  uint32_t GetEndDate() const { return m_nEndDate; }
  void SetDates(uint32_t nStart, uint32_t nEnd) {
    m_nStartDate = nStart;
    m_nEndDate = nEnd;
  }
  int32_t GetTrackId() const { return m_nTrackId; }
  void SetTrackId(int32_t nId) { m_nTrackId = nId; }
  int32_t GetParentId() const { return m_nParentId; }
  void SetParentId(int32_t nId) { m_nParentId = nId; }

  std::string GetAdditional(int nIndex) const;
  int GetAdditionalCount() const { return static_cast<int>(m_additional.size()); }
  // Refuses (false) a negative index or one of kMaxAdditionalTexts and more.
  bool SetAdditional(int nIndex, const std::string& strText);
  // The additional text at index 3 read as a leading decimal number; 6 when that text is
  // empty or missing.
  int GetExtraValue() const;

  CBaseCompetitorContainer* GetCompetitorContainer() const { return m_pCompetitors; }
  CBaseCategoryContainer* GetCategoryContainer() const { return m_pCategories; }

 protected:
  int32_t m_nId = 0;
  uint8_t m_nFlags = 0;
  std::string m_strName;
  std::string m_strShortName;
  std::string m_strDescription;
  uint32_t m_nStartDate = 0;
  uint32_t m_nEndDate = 0;
  int32_t m_nTrackId = -1;
  int32_t m_nParentId = -1;
  std::vector<std::string> m_additional;
  CBaseCompetitorContainer* m_pCompetitors = nullptr;
  CBaseCategoryContainer* m_pCategories = nullptr;
};
