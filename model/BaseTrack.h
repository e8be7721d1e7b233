#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/ZBObject.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/Subjects.h"

// The venue on which the runs of an event are timed. The track owns the timelines and
// sections in its two maps; the timeline list and the four section lists hold links to the
// same objects, in the orders and groupings that the module-side track keeps. The binary form
// carries neither: timelines and sections travel in their own records.
class CBaseTrack : public CZBObject, public CTimelinesSubject, public CSectionsSubject {
 public:
  using IdType = int32_t;
  static constexpr uint32_t kMinBinarySize = 50;
  // Flag bit: lengths are in miles (units "m"); clear, kilometres (units "k").
  static constexpr uint8_t kFlagMiles = 0x02;
  // Timeline flags: a special timeline, and which of the two special slots it takes.
  static constexpr uint8_t kTimelineSpecial = 0x02;
  static constexpr uint8_t kTimelineSecondSlot = 0x04;
  static constexpr int kSectionListCount = 4;

  CBaseTrack();
  CBaseTrack(const CBaseTrack&) = delete;
  ~CBaseTrack() override;
  // Copies the track's own data; timelines, sections and their lists stay as they were.
  CBaseTrack& operator=(const CBaseTrack& other);

  // Reading never takes "id"; "units" sets the miles flag only for exactly "m" and clears it
  // otherwise, also when the key is absent.
  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  // Note the order of the two further texts: the second comes first.
  template <class IO>
  void TransferBinary(IO& io) {
    io.Byte(m_nFlags);
    io.Text(m_strName);
    io.Text(m_strVenue);
    io.Double(m_dLength);
    io.Double(m_dRemoteStartLength);
    io.UInt(m_nPhotocellSeparation);
    io.UInt(m_nPhotocellTimeout);
    io.Byte(m_nDecimals);
    io.Text(m_strSecondFurtherText);
    io.Text(m_strFirstFurtherText);
    io.TextList(m_additional);
  }

  int32_t GetId() const { return m_nId; }
  void SetId(int32_t nId) { m_nId = nId; }
  uint8_t GetFlags() const { return m_nFlags; }
  void SetFlags(uint8_t nFlags) { m_nFlags = nFlags; }
  std::string GetName() const { return m_strName; }
  void SetName(const std::string& s) { m_strName = s; }
  std::string GetVenue() const { return m_strVenue; }
  void SetVenue(const std::string& s) { m_strVenue = s; }
  double GetLength() const { return m_dLength; }
  void SetLength(double d) { m_dLength = d; }
  double GetRemoteStartLength() const { return m_dRemoteStartLength; }
  void SetRemoteStartLength(double d) { m_dRemoteStartLength = d; }
  std::string GetUnits() const { return (m_nFlags & kFlagMiles) ? "m" : "k"; }
  uint32_t GetPhotocellSeparation() const { return m_nPhotocellSeparation; }
  uint32_t GetPhotocellTimeout() const { return m_nPhotocellTimeout; }
  uint8_t GetDecimals() const { return m_nDecimals; }
  std::string GetFirstFurtherText() const { return m_strFirstFurtherText; }
  std::string GetSecondFurtherText() const { return m_strSecondFurtherText; }
  void SetFurtherTexts(const std::string& strFirst, const std::string& strSecond) {
    m_strFirstFurtherText = strFirst;
    m_strSecondFurtherText = strSecond;
  }

  // Stores the value, raised to 20 when smaller.
  void SetPhotocellSeparation(uint32_t nValue);
  // 0 stays 0; any other value is raised to 400 and then to the separation when smaller.
  void SetPhotocellTimeout(uint32_t nValue);
  void SetDecimals(uint8_t nDecimals) { m_nDecimals = nDecimals; }

  // The additional text at an index counted from 0; empty outside the list.
  std::string GetAdditional(int nIndex) const;
  int GetAdditionalCount() const { return static_cast<int>(m_additional.size()); }
  // Appends empty texts until the index exists, then sets it.
  // Refuses (false) a negative index or one of kMaxAdditionalTexts and more.
  bool SetAdditional(int nIndex, const std::string& strText);

  CObjectMap<uint32_t, CBaseTimeline>& GetTimelines() { return m_timelines; }
  CObjectMap<uint32_t, CBaseSection>& GetSections() { return m_sections; }
  CObjectVector<CBaseTimeline>& GetTimelineList() { return m_timelineList; }
  // nList 0 is the list kept in section order; 1 to 3 are groupings of the module-side track.
  CObjectVector<CBaseSection>& GetSectionList(int nList) { return m_sectionLists[nList]; }

  CBaseTimeline* FindTimeline(uint32_t nId) const { return m_timelines.Lookup(nId); }
  // The first section, in the order of the first section list, between these two timelines.
  CBaseSection* FindSectionByTimelines(uint32_t nEntryTimelineId, uint32_t nExitTimelineId) const;

  // The special timelines (flag kTimelineSpecial): slot 1 holds the one that also has
  // kTimelineSecondSlot, slot 0 the other; null when none. They point into the timeline map:
  // whoever removes or frees a timeline drops it from the slots first.
  CBaseTimeline* GetSpecialTimeline(int nSlot) const { return nSlot == 0 || nSlot == 1 ? m_pSpecial[nSlot] : nullptr; }
  // Files the timeline in the slot its flags name and takes it out of the other; a timeline
  // without kTimelineSpecial leaves whichever slot holds it.
  void UpdateSpecialTimeline(CBaseTimeline* pTimeline);
  void DropSpecialTimeline(const CBaseTimeline* pTimeline);
  void ClearSpecialTimelines() { m_pSpecial[0] = m_pSpecial[1] = nullptr; }

  // Brings the photocell values into their ranges, in this order: a time-out other than 0
  // below 400 or above 10000 becomes 400, then one below the separation becomes the
  // separation; a separation below 20 or above 2000 becomes 20.
  void ValidateLimits();

  // Restore the order of the timeline list and the first section list after an insertion:
  // ascending order byte, equal orders in insertion order.
  void SortTimelineList();
  void SortSectionList();

 protected:
  int32_t m_nId = 0;
  uint8_t m_nFlags = 0;
  std::string m_strName;
  std::string m_strVenue;
  double m_dLength = 0.0;
  double m_dRemoteStartLength = 0.0;
  uint32_t m_nPhotocellSeparation = 20;
  uint32_t m_nPhotocellTimeout = 0;
  uint8_t m_nDecimals = 3;
  std::string m_strFirstFurtherText;
  std::string m_strSecondFurtherText;
  std::vector<std::string> m_additional;
  CObjectMap<uint32_t, CBaseTimeline> m_timelines;
  CObjectMap<uint32_t, CBaseSection> m_sections;
  CObjectVector<CBaseTimeline> m_timelineList;
  CObjectVector<CBaseSection> m_sectionLists[kSectionListCount];
  CBaseTimeline* m_pSpecial[2] = {nullptr, nullptr};
};
