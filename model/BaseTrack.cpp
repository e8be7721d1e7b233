/*
 * Holds a track's settings and keeps its links in step with the timelines and sections it owns.
 * The two maps own the objects; the lists and the two special slots only point at them, so links
 * have to go before their targets do. Both serialized forms read straight into the members, past
 * the minimums of the photocell setters; ValidateLimits brings such values into range when it is
 * called.
 */
#include "model/BaseTrack.h"

#include <algorithm>

#include "model/AdditionalTexts.h"
#include "model/BinaryFields.h"
#include "model/NamedFields.h"

namespace {

// The links are copied out before the list is emptied and refilled; RemoveAll must only unlink,
// since the same pointers go back in.
template <class T, class Less>
void StableSortLinks(CObjectVector<T>& list, Less less) {
  std::vector<T*> items(list.begin(), list.end());
  std::stable_sort(items.begin(), items.end(), less);
  list.RemoveAll();
  for (T* p : items) list.Add(p);
}

}  // namespace

CBaseTrack::CBaseTrack() { m_strTypeName = "track"; }

CBaseTrack::~CBaseTrack() {
  m_timelineList.RemoveAll();
  for (auto& list : m_sectionLists) list.RemoveAll();
  m_timelines.DeleteAll();
  m_sections.DeleteAll();
}

CBaseTrack& CBaseTrack::operator=(const CBaseTrack& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nFlags = other.m_nFlags;
  m_strName = other.m_strName;
  m_strVenue = other.m_strVenue;
  m_dLength = other.m_dLength;
  m_dRemoteStartLength = other.m_dRemoteStartLength;
  m_nPhotocellTimeout = other.m_nPhotocellTimeout;
  m_nPhotocellSeparation = other.m_nPhotocellSeparation;
  m_nDecimals = other.m_nDecimals;
  m_strFirstFurtherText = other.m_strFirstFurtherText;
  m_strSecondFurtherText = other.m_strSecondFurtherText;
  m_additional = other.m_additional;
  return *this;
}

void CBaseTrack::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  CNamedFields f(params, bLoad, nMask);
  if (!bLoad) f.Unsigned("id", 0x1, m_nId);
  f.Text("name", 0x2, m_strName);
  f.Text("venue", 0x4, m_strVenue);
  f.Double("length", 0x8, m_dLength);
  // For the units the mask counts only when writing; a read settles the miles flag whatever nMask
  // holds.
  if (bLoad) {
    std::string strUnits;
    if (params.Get("units", strUnits) && strUnits == "m")
      m_nFlags |= kFlagMiles;
    else
      m_nFlags &= static_cast<uint8_t>(~kFlagMiles);
  } else if (f.Wants(0x10)) {
    params.Set("units", GetUnits());
  }
  f.Double("remotestartlength", 0x20, m_dRemoteStartLength);
  f.Unsigned("photocellseparation", 0x40, m_nPhotocellSeparation);
  f.Unsigned("photocelltimeout", 0x80, m_nPhotocellTimeout);
  f.Decimal("decimals", 0x100, m_nDecimals);
}

void CBaseTrack::Serialize(CZBBuffer& buffer, bool bLoad) {
  SerializeEntity(*this, buffer, bLoad, m_nId);
}

void CBaseTrack::SetPhotocellSeparation(uint32_t nValue) { m_nPhotocellSeparation = std::max<uint32_t>(nValue, 20); }

// Compares with the separation stored at this moment, so set the separation first. With separation
// 600, a value of 100 becomes 400 and then 600.
void CBaseTrack::SetPhotocellTimeout(uint32_t nValue) {
  if (nValue != 0) {
    nValue = std::max<uint32_t>(nValue, 400);
    nValue = std::max(nValue, m_nPhotocellSeparation);
  }
  m_nPhotocellTimeout = nValue;
}

std::string CBaseTrack::GetAdditional(int nIndex) const { return GetAdditionalText(m_additional, nIndex); }

bool CBaseTrack::SetAdditional(int nIndex, const std::string& strText) {
  return SetAdditionalText(m_additional, nIndex, strText);
}

// Searches the first list only: a section that is in the map but not filed there is not found.
CBaseSection* CBaseTrack::FindSectionByTimelines(uint32_t nEntryTimelineId, uint32_t nExitTimelineId) const {
  for (CBaseSection* p : m_sectionLists[0])
    if (p->GetEntryTimelineId() == nEntryTimelineId && p->GetExitTimelineId() == nExitTimelineId) return p;
  return nullptr;
}

void CBaseTrack::UpdateSpecialTimeline(CBaseTimeline* pTimeline) {
  if (!pTimeline) return;
  // Taken out of both slots first, or a timeline whose flags moved it from slot 0 to slot 1 would
  // sit in both. Flags 0x06 choose slot 1, 0x02 slot 0.
  DropSpecialTimeline(pTimeline);
  if (pTimeline->GetFlags() & kTimelineSpecial) m_pSpecial[(pTimeline->GetFlags() & kTimelineSecondSlot) ? 1 : 0] = pTimeline;
}

void CBaseTrack::DropSpecialTimeline(const CBaseTimeline* pTimeline) {
  for (CBaseTimeline*& p : m_pSpecial)
    if (p == pTimeline) p = nullptr;
}

void CBaseTrack::ValidateLimits() {
  // The time-out is held against the separation before the separation is brought into range.
  if (m_nPhotocellTimeout != 0) {
    if (m_nPhotocellTimeout < 400 || m_nPhotocellTimeout > 10000) m_nPhotocellTimeout = 400;
    if (m_nPhotocellTimeout < m_nPhotocellSeparation) m_nPhotocellTimeout = m_nPhotocellSeparation;
  }
  // A time-out of 500 with separation 2500 has become 2500 by now and keeps that while the
  // separation drops to 20.
  if (m_nPhotocellSeparation < 20 || m_nPhotocellSeparation > 2000) m_nPhotocellSeparation = 20;
}

void CBaseTrack::SortTimelineList() { StableSortLinks(m_timelineList, CBaseTimeline::OrderLess); }

void CBaseTrack::SortSectionList() { StableSortLinks(m_sectionLists[0], CBaseSection::OrderLess); }
