#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ObjectVector.h"
#include "foundation/Parameters.h"
#include "foundation/ZBObject.h"
#include "model/BaseRange.h"
#include "model/ContainerCallbacks.h"
#include "model/OverridableSubjects.h"
#include "model/Subjects.h"

class CBaseCompetitorContainer;
class CBaseAnnouncementContainer;
class CBaseCategory;
class CBaseCategoryContainer;
class CBaseEvent;
class CBasePassing;
class CBaseTrack;
class CModifyRange;
class CXMLDocument;

// One timed part of an event (practice, qualification, race, time trial, handicap) with its
// start, counting options, qualification rule, free parameters and the ranges of the passing
// file that belong to it. The id has bit 30 set.
//
// The competitor-container callback is the first base, so the run's own virtual operations
// (SerializeXml, the passing walk) follow its three callbacks; the named and binary forms
// belong to the CZBObject part. The passings subject carries the run id and a flag that the
// module-side run keeps equal to kFlagUtcPassings.
//
// The run owns its ranges. The track and event links and the three container pointers belong
// to the derived classes (module-side run, data manager's run): the base neither sets nor
// frees them.
class CBaseRun : public CCompetitorContainerCallback,
                 public CZBObject,
                 public CAnnouncementContainerCallback,
                 public CRangesSubject,
                 public CCompetitorsSubject,
                 public CAnnouncementsSubject,
                 public CPassingsSubject,
                 public CResultsSubject,
                 public CCategoryContainerCallback,
                 public CCategoriesSubject {
 public:
  using IdType = int32_t;
  // Bytes of the binary form with empty texts, lists and parameters, id included.
  static constexpr uint32_t kMinBinarySize = 53;

  // Option flags.
  static constexpr uint16_t kFlagDeleted = 0x0001;
  // The data client's current run.
  static constexpr uint16_t kFlagCurrent = 0x0002;
  // Clearing it through an update discards the module-side run's passings.
  static constexpr uint16_t kFlagPassings = 0x0004;
  static constexpr uint16_t kFlagCountFirstLap = 0x0008;
  // Set by the constructor and after every binary read.
  static constexpr uint16_t kFlagAlways = 0x0010;
  static constexpr uint16_t kFlagStartFlag = 0x0020;
  // Staggered start; wins over kFlagStartFlag.
  static constexpr uint16_t kFlagStartStaggered = 0x0040;
  static constexpr uint16_t kFlagCountTimeRed = 0x0100;
  // Copied into the run's passings subject (the time of day of its passings comes from UTC).
  static constexpr uint16_t kFlagUtcPassings = 0x0200;
  static constexpr uint16_t kFlagCountLapsRed = 0x0400;
  // Count first "laptimefromgreen"; read before kFlagCountFirstLap wherever both are set.
  static constexpr uint16_t kFlagCountFromGreen = 0x1000;
  // Set when "copyfromgroup" is 0.
  static constexpr uint16_t kFlagNoCopyFromGroup = 0x2000;

  enum : uint8_t { kTypePractice = 0, kTypeQualify = 1, kTypeRace = 2, kTypeTimeTrial = 3, kTypeHandicap = 4 };
  enum : uint8_t {
    kQualifyNone = 0,
    kQualifyMaxPosition = 1,
    kQualifyMaxBestLapTime = 2,
    kQualifyMaxAvgBestLapTime = 3,
    kQualifyMinLapTime = 4,
    kQualifyMinLeaderLapsUp = 5,
    kQualifyMinLeaderLapsDown = 6,
    kQualifyMinLaps = 7
  };

  CBaseRun();
  CBaseRun(const CBaseRun&) = delete;
  ~CBaseRun() override;
  // Copies the run's settings, texts and parameters, and appends a copy of each of the
  // other's ranges to this run's own (the ranges held stay). Links and containers are not
  // copied. Assigning a run to itself changes nothing.
  CBaseRun& operator=(const CBaseRun& other);
  // The settings of another run, without its id, parameters and ranges; the copy never takes
  // the current and passings flags.
  void CopySettings(const CBaseRun& other);

  // Attributes of the document's current element, converting between the run's UTC start and
  // the local date and time in force on that date. Reading returns false when the "date"
  // attribute is missing or is not a date, or the "time" is no time of day ("h:mm" or
  // "h:mm:ss" within a day; none is midnight): the start then stays as it was, and every other
  // attribute is still read.
  virtual bool SerializeXml(CXMLDocument& document, bool bLoad);
  // The run's passings; the base holds none.
  virtual CBasePassing* GetFirstPassing() { return nullptr; }
  virtual CBasePassing* GetNextPassing() { return nullptr; }
  virtual CBasePassing* FindPassing(int32_t) { return nullptr; }
  virtual int GetPassingCount() { return 0; }

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  // Reading decodes the whole record before it changes anything and sets kFlagAlways.
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  template <class IO>
  void TransferBinary(IO& io) {
    io.UShort(m_nFlags);
    io.Int(m_nEventId);
    io.Text(m_strName);
    io.UInt(m_nDateTime);
    io.Int64(m_nMinimumLapTime);
    io.Byte(m_nType);
    io.Text(m_strPreamble);
    io.Byte(m_nQualificationType);
    io.Double(m_dQualificationValue);
    io.Byte(m_nOptionByte);
    io.TextList(m_additional);
    io.Params(m_parameters);
  }

  bool IsRace() const { return m_nType == kTypeRace || m_nType == kTypeTimeTrial || m_nType == kTypeHandicap; }
  // Whether a competitor of the run's competitor container has a start position; false
  // without the container.
  bool HasStartPositions() const;
  // The category of that id in the run's category container; -1 gives the category with the
  // lowest id. Null without the container or such a category.
  CBaseCategory* FindCategory(int32_t nCategoryId) const;
  // The category's current finish rule: 0xFFFF, no time and 0 when it is not found.
  uint16_t GetRaceDistance(int32_t nCategoryId) const;
  int64_t GetRaceTime(int32_t nCategoryId) const;
  uint8_t GetFinishMethod(int32_t nCategoryId) const;
  bool IsStartMethodP() const { return (m_nFlags & (kFlagStartFlag | kFlagStartStaggered)) == 0; }

  // The text of a run parameter; empty when absent or "(NULL)".
  std::string GetParameter(const std::string& strKey) const;
  CParameters& GetParameters() { return m_parameters; }
  const CParameters& GetParameters() const { return m_parameters; }

  // Ranges, owned by the run and known by their position in the list.
  // u32 count, then each range's binary form.
  void WriteRanges(CZBBuffer& buffer) const;
  // Replaces the ranges with the u32 count and ranges that follow. The whole list decodes
  // before anything changes: a count the bytes cannot hold or a short record leaves the
  // ranges as they were, fails the stream and returns false.
  bool ReadRanges(CZBBuffer& buffer);
  void DeleteRanges();
  // Whether any range holds the passing-file record number.
  bool IsInRanges(uint32_t nValue) const;
  // A new range record (from -1, to -1, value 0) appended to the ranges; the run owns it.
  CModifyRange* AddNewRange();
  // Takes the range out of the list and deletes it; a range not in the list is left alone.
  void RemoveRange(CBaseRange* pRange);
  const CObjectVector<CBaseRange>& GetRanges() const { return m_ranges; }
  int GetRangeCount() const { return m_ranges.GetCount(); }
  CBaseRange* GetRangeAt(int nPosition) const { return m_ranges.ElementAt(nPosition); }
  // The range's position in the list; -1 when it is not there.
  int FindRangePosition(const CBaseRange* pRange) const;

  // Sets kFlagPassings when true, clears it when false.
  void SetPassingsFlag(bool bSet);

  std::string GetAdditional(int nIndex) const;
  int GetAdditionalCount() const { return static_cast<int>(m_additional.size()); }
  // Appends empty texts until the index exists, then sets it; refuses (false) a negative
  // index or one of kMaxAdditionalTexts and more.
  bool SetAdditional(int nIndex, const std::string& strText);

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  uint16_t GetFlags() const { return m_nFlags; }
  void SetFlags(uint16_t nFlags) { m_nFlags = nFlags; }
  int32_t GetEventId() const { return m_nEventId; }
  void SetEventId(int32_t nId) { m_nEventId = nId; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  // Start of the run, whole seconds since 1970 (UTC).
  uint32_t GetDateTime() const { return m_nDateTime; }
  void SetDateTime(uint32_t n) { m_nDateTime = n; }
  int64_t GetMinimumLapTime() const { return m_nMinimumLapTime; }
  void SetMinimumLapTime(int64_t n) { m_nMinimumLapTime = n; }
  uint8_t GetType() const { return m_nType; }
  void SetType(uint8_t n) { m_nType = n; }
  std::string GetPreamble() const { return m_strPreamble; }
  void SetPreamble(const std::string& s) { m_strPreamble = s; }
  uint8_t GetQualificationType() const { return m_nQualificationType; }
  double GetQualificationValue() const { return m_dQualificationValue; }
  void SetQualification(uint8_t nType, double dValue) {
    m_nQualificationType = nType;
    m_dQualificationValue = dValue;
  }
  uint8_t GetOptionByte() const { return m_nOptionByte; }
  void SetOptionByte(uint8_t n) { m_nOptionByte = n; }

  CBaseTrack* GetTrack() const { return m_pTrack; }
  CBaseEvent* GetEvent() const { return m_pEvent; }
  CBaseCompetitorContainer* GetCompetitorContainer() const { return m_pCompetitors; }
  CBaseAnnouncementContainer* GetAnnouncementContainer() const { return m_pAnnouncements; }
  CBaseCategoryContainer* GetCategoryContainer() const { return m_pCategories; }

 protected:
  int32_t m_nId = -1;
  uint16_t m_nFlags = kFlagAlways | kFlagStartFlag;
  int32_t m_nEventId = -1;
  std::string m_strName = "New Run";
  uint32_t m_nDateTime = 0;
  int64_t m_nMinimumLapTime = 0x7FFFFFFFFFFFFFFFll;
  uint8_t m_nType = kTypePractice;
  std::string m_strPreamble;
  uint8_t m_nQualificationType = kQualifyNone;
  double m_dQualificationValue = 0.0;
  uint8_t m_nOptionByte = 0;
  std::vector<std::string> m_additional;
  CParameters m_parameters;
  // Links the holder keeps current; not owned.
  CBaseTrack* m_pTrack = nullptr;
  CBaseEvent* m_pEvent = nullptr;
  CObjectVector<CBaseRange> m_ranges;
  // Set and freed by the derived class that creates the containers.
  CBaseCompetitorContainer* m_pCompetitors = nullptr;
  CBaseAnnouncementContainer* m_pAnnouncements = nullptr;
  CBaseCategoryContainer* m_pCategories = nullptr;
};
