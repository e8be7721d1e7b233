/*
 * Copies a run, converts it to and from its named and binary forms, and manages the ranges it
 * owns. Start method and counting options are held as bits of m_nFlags, so the named form
 * translates them to and from texts and small numbers. The binary form carries the flag word as it
 * is and leaves the ranges out; they travel separately through WriteRanges and ReadRanges.
 */
#include "model/BaseRun.h"

#include <memory>

#include "model/AdditionalTexts.h"
#include "model/BinaryFields.h"
#include "model/EntityList.h"
#include "model/ModifyRecords.h"
#include "model/NamedFields.h"

CBaseRun::CBaseRun() { m_strTypeName = "run"; }

CBaseRun::~CBaseRun() { DeleteRanges(); }

CBaseRun& CBaseRun::operator=(const CBaseRun& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  CopySettings(other);
  // Must follow CopySettings, which strips the current and passings bits; a full assignment keeps
  // them.
  m_nFlags = other.m_nFlags;
  m_parameters = other.m_parameters;
  // Appending, not replacing: assignment only ever fills a fresh record.
  for (const CBaseRange* pRange : other.m_ranges) m_ranges.Add(new CBaseRange(*pRange));
  return *this;
}

void CBaseRun::CopySettings(const CBaseRun& other) {
  if (this == &other) return;
  // The whole word is replaced, so the target loses its own current and passings bits as well: a
  // source of 0x0036 arrives as 0x0030.
  m_nFlags = static_cast<uint16_t>(other.m_nFlags & ~(kFlagCurrent | kFlagPassings));
  m_nEventId = other.m_nEventId;
  m_strName = other.m_strName;
  m_nDateTime = other.m_nDateTime;
  m_nMinimumLapTime = other.m_nMinimumLapTime;
  m_nType = other.m_nType;
  m_strPreamble = other.m_strPreamble;
  m_nQualificationType = other.m_nQualificationType;
  m_dQualificationValue = other.m_dQualificationValue;
  m_nOptionByte = other.m_nOptionByte;
  m_additional = other.m_additional;
}

namespace {

// A flag set or cleared by a condition.
void Put(uint16_t& nFlags, uint16_t nBit, bool bSet) {
  nFlags = static_cast<uint16_t>(bSet ? (nFlags | nBit) : (nFlags & ~nBit));
}

}  // namespace

void CBaseRun::SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) {
  CNamedFields f(params, bLoad, nMask);
  f.Unsigned("id", 0x1, m_nId);
  f.Unsigned("eventid", 0x4, m_nEventId);
  // Read after "eventid", so it wins when both are present.
  f.Unsigned("parentid", 0x8, m_nEventId);
  f.Text("name", 0x2, m_strName);
  f.Text("preamble", 0x10, m_strPreamble);
  f.Unsigned("datetime", 0x20, m_nDateTime);
  f.Decimal("type", 0x800, m_nType);

  if (bLoad) {
    // The start method is taken from the text alone; a missing one means a flag start.
    std::string strMethod;
    params.Get("startmethod", strMethod);
    // With "p" both conditions are false and both bits are cleared, the state IsStartMethodP tests
    // for. Any text other than "p" and "s" counts as a flag start.
    const bool bStaggered = strMethod == "s", bFlag = strMethod != "p" && strMethod != "s";
    Put(m_nFlags, kFlagStartStaggered, bStaggered);
    Put(m_nFlags, kFlagStartFlag, bFlag);
  } else if (f.Wants(0x100)) {
    params.Set("startmethod", (m_nFlags & kFlagStartStaggered) ? "s" : (m_nFlags & kFlagStartFlag) ? "f" : "p");
  }

  f.Int64("minimumlaptime", 0x400, m_nMinimumLapTime);

  int32_t n = 0;
  if (bLoad) {
    // An absent key leaves both bits as they were. A present one rewrites both: 2 sets only the
    // first-lap bit, 3 only the from-green bit, and 1 or any other number clears the two.
    if (params.Get("countfirst", n)) {
      Put(m_nFlags, kFlagCountFirstLap, n == 2);
      Put(m_nFlags, kFlagCountFromGreen, n == 3);
    }
    if (params.Get("countlapsred", n)) Put(m_nFlags, kFlagCountLapsRed, n == 1);
    if (params.Get("counttimered", n)) Put(m_nFlags, kFlagCountTimeRed, n == 1);
    // The sense is inverted: 0 sets the bit, any other number clears it.
    if (params.Get("copyfromgroup", n)) Put(m_nFlags, kFlagNoCopyFromGroup, n == 0);
  } else {
    // "countfirst" shares its mask bit with "minimumlaptime".
    if (f.Wants(0x400))
      params.Set("countfirst", static_cast<int32_t>((m_nFlags & kFlagCountFromGreen) ? 3 : (m_nFlags & kFlagCountFirstLap) ? 2 : 1));
    if (f.Wants(0x2000)) params.Set("countlapsred", static_cast<int32_t>((m_nFlags & kFlagCountLapsRed) ? 1 : 0));
    if (f.Wants(0x4000)) params.Set("counttimered", static_cast<int32_t>((m_nFlags & kFlagCountTimeRed) ? 1 : 0));
    if (f.Wants(0x8000)) params.Set("copyfromgroup", static_cast<int32_t>((m_nFlags & kFlagNoCopyFromGroup) ? 0 : 1));
  }

  f.Decimal("qualificationtype", 0x10000, m_nQualificationType);
  f.Double("qualificationvalue", 0x20000, m_dQualificationValue);
}

void CBaseRun::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    SerializeEntity(*this, buffer, false, m_nId);
    return;
  }
  // The record's flag word overwrites the one set at construction, so the bit has to be put back
  // once the read has succeeded.
  if (ReadBinaryWhole(*this, buffer)) m_nFlags |= kFlagAlways;
}

std::string CBaseRun::GetParameter(const std::string& strKey) const {
  std::string strValue;
  m_parameters.Get(strKey, strValue);
  return strValue;
}

void CBaseRun::WriteRanges(CZBBuffer& buffer) const { WriteEntityList(buffer, m_ranges); }

bool CBaseRun::ReadRanges(CZBBuffer& buffer) {
  // The unique_ptrs own the decoded ranges until release() hands them to the list, so a failed
  // read frees whatever was decoded. After a successful one, range pointers obtained earlier are
  // dangling.
  std::vector<std::unique_ptr<CBaseRange>> read;
  if (!ReadEntityList(buffer, read)) return false;
  DeleteRanges();
  for (auto& p : read) m_ranges.Add(p.release());
  return true;
}

void CBaseRun::DeleteRanges() { m_ranges.DeleteAll(); }

// Ranges may overlap; the first hit decides. A range left at -1 to -1 holds only 0xFFFFFFFF, while
// one from 10 to -1 holds every number from 10 up.
bool CBaseRun::IsInRanges(uint32_t nValue) const {
  for (const CBaseRange* pRange : m_ranges)
    if (pRange->Contains(nValue)) return true;
  return false;
}

CModifyRange* CBaseRun::AddNewRange() {
  // Ownership is released only after the list has taken the pointer, so an exception thrown while
  // adding does not leak the range.
  auto pRange = std::make_unique<CModifyRange>();
  m_ranges.Add(pRange.get());
  return pRange.release();
}

void CBaseRun::RemoveRange(CBaseRange* pRange) {
  if (m_ranges.Remove(pRange)) delete pRange;
}

// Compares addresses, not bounds: two ranges with equal numbers keep separate positions.
int CBaseRun::FindRangePosition(const CBaseRange* pRange) const {
  for (int i = 0; i < m_ranges.GetCount(); ++i)
    if (m_ranges.ElementAt(i) == pRange) return i;
  return -1;
}

void CBaseRun::SetPassingsFlag(bool bSet) { Put(m_nFlags, kFlagPassings, bSet); }

std::string CBaseRun::GetAdditional(int nIndex) const { return GetAdditionalText(m_additional, nIndex); }

bool CBaseRun::SetAdditional(int nIndex, const std::string& strText) {
  return SetAdditionalText(m_additional, nIndex, strText);
}
