/*
 * Holds the timelines and sections of one track in maps by id, applies the clients' requests to
 * them, and writes and reads the track's file record. A request is decoded, changes a map and is
 * announced; then the sections are numbered again, because their order is derived from the orders
 * of the timelines they start and end at. The maps own the objects, while the special slots only
 * point at timelines, so a timeline leaves its slot before it is deleted. Reading a record follows
 * the same dependency: timelines are read and numbered before the sections.
 */
#include "datamanager/DMTrack.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "datamanager/DMFieldList.h"
#include "datamanager/DMList.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

constexpr uint8_t kTimelineGrouped = 0x04;  // ordered after the others
constexpr uint8_t kTimelineKindBits = 0x08 | 0x10;  // kinds that count as grouped when read
constexpr uint8_t kSectionFirst = 0x04;
// One-byte references use it for "none": never a section id.
constexpr uint8_t kNoSection = 255;
// Bytes of the smallest timeline and section records, to bound counts read from a file.
constexpr uint32_t kMinTimelineRecord = 4 + 1 + 4 + 4 + 1 + 24;
// Adds up to 21 bytes: id, flags, two empty texts of 4 bytes each, the length, both timeline
// references at their older one-byte width, and the order. The stop timeout is not counted because
// older records lack it, so the bound holds for each layout that ReadRecord takes.
constexpr uint32_t kMinSectionRecord = 1 + 1 + 4 + 4 + 8 + 1 + 1 + 1;

std::string ReadText(CZBBuffer& buffer) { return buffer.GetString(); }

}  // namespace

CDMTrack::CDMTrack(CBaseModule* pModule) : m_pModule(pModule) {}

CDMTrack::~CDMTrack() {
  ClearSections();
  ClearTimelines();
}

// --- requests ----------------------------------------------------------------------------------

bool CDMTrack::OnMessage(CMessage& message) {
  // False means that the handler could not carry out the request. An id that none of the handlers
  // takes gives true.
  switch (message.m_nId) {
    case MSG_TIMELINE_ADDED: return AddTimeline(message);
    case MSG_TIMELINE_MODIFIED: return ModifyTimeline(message);
    case MSG_TIMELINE_REMOVED: return RemoveTimeline(message);
    case MSG_SECTION_ADDED: return AddSection(message);
    case MSG_SECTION_MODIFIED: return ModifySection(message);
    case MSG_SECTION_REMOVED: return RemoveSection(message);
    default: return true;
  }
}

bool CDMTrack::AddTimeline(CMessage& message) {
  auto pTimeline = std::make_unique<CDMTimeline>();
  pTimeline->SetId(message.GetInt());
  // The form is read into a new object, so a request that does not decode leaves the track as it
  // was.
  if (message.IsFailed() || !ReadBinaryWhole(*pTimeline, message)) return false;
  AddTimeline(std::move(pTimeline));
  return true;
}

// A timeline already held under the same id is about to be replaced, so it is not counted among
// the others.
void CDMTrack::AddTimeline(std::unique_ptr<CDMTimeline> pTimeline) {
  // The text takes one less than the count, which gives the first timeline 255 and a later one
  // an order already taken: the count itself is the place behind the others.
  const uint32_t nHeld = static_cast<uint32_t>(m_timelines.GetCount() - (FindTimeline(pTimeline->GetId()) ? 1 : 0));
  // With two others held, an order of 255 becomes 2, while 0, 1 or 2 is kept as sent.
  if (pTimeline->GetOrder() > nHeld) pTimeline->SetOrder(static_cast<uint8_t>(std::min<uint32_t>(nHeld, 255)));
  CDMTimeline* p = pTimeline.get();
  InsertTimeline(std::move(pTimeline));
  Announce(MSG_TIMELINE_ADDED, [p](CMessage& m) { p->Serialize(m, false); });
  // A section may name a timeline id that the track did not hold until now; its sort key changes
  // once the timeline exists.
  RenumberSections(true);
}

void CDMTrack::AddDefaultTimelines() {
  // The pit line takes the second special slot: in the first it would displace the finish
  // line, and passings that name no timeline of the track would be placed at the pit line.
  const struct {
    uint32_t nId;
    const char* pszName;
    uint8_t nFlags;
    uint8_t nOrder;
  } kDefaults[] = {
      {kStartFinishId, "S/F", kTimelineSpecial, 0},
      {kPitStartFinishId, "S/F Pit", kTimelineSpecial | kTimelineSecondSlot, 1},
  };
  // The table's sequence matters on an empty track: the pit line's order 1 is kept because one
  // timeline is held by then. Added first, it would be cut to 0 and share that order with the
  // finish line.
  for (const auto& d : kDefaults) {
    auto pTimeline = std::make_unique<CDMTimeline>();
    pTimeline->SetId(static_cast<int32_t>(d.nId));
    pTimeline->SetName(d.pszName);
    pTimeline->SetFlags(d.nFlags);
    pTimeline->SetOrder(d.nOrder);
    AddTimeline(std::move(pTimeline));
  }
}

// Unlike the removal request, this sends nothing, renumbers nothing, and refuses while a section
// still has the timeline as its entry or exit.
bool CDMTrack::EraseTimeline(uint32_t nId) {
  CBaseTimeline* p = FindTimeline(nId);
  if (!p) return false;
  for (const auto& entry : m_sections)
    if (entry.second->GetEntryTimelineId() == nId || entry.second->GetExitTimelineId() == nId) return false;
  DropSpecialTimeline(p);
  // Repeated until the list reports nothing removed, so that no entry is left pointing at the
  // object deleted below.
  while (m_timelineList.Remove(p)) {
  }
  m_timelines.Remove(nId);
  delete p;
  return true;
}

// Takes the section out of the lists and the map without an announcement. The orders of the
// remaining sections keep their gap until the next RenumberSections.
bool CDMTrack::EraseSection(uint8_t nId) {
  CBaseSection* p = FindSection(nId);
  if (!p) return false;
  for (auto& list : m_sectionLists)
    while (list.Remove(p)) {
    }
  m_sections.Remove(nId);
  delete p;
  return true;
}

bool CDMTrack::ModifyTimeline(CMessage& message) {
  CBaseTimeline* p = FindTimeline(static_cast<uint32_t>(message.GetInt()));
  if (message.IsFailed() || !p || !ReadBinaryWhole(*p, message)) return false;
  // The flags just read may differ from the old ones, and the special slots depend on them.
  UpdateSpecialTimeline(p);
  Announce(MSG_TIMELINE_MODIFIED, [p](CMessage& m) { p->Serialize(m, false); });
  // The timeline keeps the order the client sent; only the sections are numbered anew from it.
  RenumberSections(true);
  return true;
}

bool CDMTrack::RemoveTimeline(CMessage& message) {
  const uint32_t nId = message.GetUInt();
  CBaseTimeline* p = FindTimeline(nId);
  if (message.IsFailed() || !p) return false;
  DropSpecialTimeline(p);
  m_timelines.Remove(nId);
  delete p;
  // The orders of the remaining timelines before renumbering, to find those that move. With orders
  // 0, 1 and 2, removing the middle one turns 2 into 1, and only that timeline is announced as
  // modified.
  std::map<uint32_t, uint8_t> orders;
  for (const auto& entry : m_timelines) orders[entry.first] = entry.second->GetOrder();
  RenumberTimelines();
  Announce(MSG_TIMELINE_REMOVED, [nId](CMessage& m) { m.WriteUInt(nId); });
  // The clients' copies learn the new orders too: without them a client would keep the old
  // ones, and only one that reads the track afresh would see the track's real order.
  for (const auto& entry : m_timelines) {
    CBaseTimeline* pTimeline = entry.second;
    if (orders[entry.first] != pTimeline->GetOrder())
      Announce(MSG_TIMELINE_MODIFIED, [pTimeline](CMessage& m) { pTimeline->Serialize(m, false); });
  }
  // Sections that name the removed timeline stay in the track. They now sort as having no timeline
  // at that end, which can move them forward.
  RenumberSections(true);
  return true;
}

bool CDMTrack::AddSection(CMessage& message) {
  message.GetByte();  // the client's id: the track numbers its sections
  auto pSection = std::make_unique<CDMSection>();
  if (message.IsFailed() || !ReadBinaryWhole(*pSection, message)) return false;
  uint8_t nId = 0;
  // Fails when the ids 0 to 254 are all taken, before anything in the track has changed.
  if (!FreeSectionId(nId)) return false;
  pSection->SetId(nId);
  CDMSection* p = pSection.get();
  InsertSection(std::move(pSection));
  Announce(MSG_SECTION_ADDED, [p](CMessage& m) { p->Serialize(m, false); });
  // The clients have just received the section with the order it came with; a modification follows
  // for each section, this one included, whose place turns out different.
  RenumberSections(true);
  return true;
}

bool CDMTrack::ModifySection(CMessage& message) {
  CBaseSection* p = m_sections.Lookup(message.GetByte());
  if (message.IsFailed() || !p || !ReadBinaryWhole(*p, message)) return false;
  Announce(MSG_SECTION_MODIFIED, [p](CMessage& m) { p->Serialize(m, false); });
  // New flags or other timelines can move this section and shift its neighbours, so each one that
  // moved is sent as well.
  RenumberSections(true);
  return true;
}

bool CDMTrack::RemoveSection(CMessage& message) {
  const uint8_t nId = message.GetByte();
  CBaseSection* p = m_sections.Lookup(nId);
  if (message.IsFailed() || !p) return false;
  // m_nNextSectionId is not lowered, so FreeSectionId gives this id out again only when no id from
  // that mark up to 254 is free.
  m_sections.Remove(nId);
  delete p;
  Announce(MSG_SECTION_REMOVED, [nId](CMessage& m) { m.WriteByte(nId); });
  RenumberSections(true);
  return true;
}

bool CDMTrack::FreeSectionId(uint8_t& nId) const {
  // Searches upward from the mark first, then the gaps below it. With sections 0, 1 and 254 held
  // the mark is 255, the first loop does not run, and the second one finds 2.
  for (uint32_t n = m_nNextSectionId; n < kNoSection; ++n)
    if (!m_sections.Lookup(static_cast<uint8_t>(n))) {
      nId = static_cast<uint8_t>(n);
      return true;
    }
  for (uint32_t n = 0; n < m_nNextSectionId && n < kNoSection; ++n)
    if (!m_sections.Lookup(static_cast<uint8_t>(n))) {
      nId = static_cast<uint8_t>(n);
      return true;
    }
  return false;
}

void CDMTrack::Announce(uint16_t nId, const std::function<void(CMessage&)>& write) {
  // Without a module the change still takes effect in the track, only nothing is sent. Each
  // announcement begins with the track's id, and the callback adds the rest.
  if (!m_pModule) return;
  CMessage announcement(nId, CModuleAddress());
  announcement.WriteUInt(static_cast<uint32_t>(m_nId));
  write(announcement);
  m_pModule->SendToClients(announcement, 0);
}

// --- the maps ----------------------------------------------------------------------------------

void CDMTrack::InsertTimeline(std::unique_ptr<CDMTimeline> pTimeline) {
  // The id becomes the map key, so it must be set before the call. A timeline held under the same
  // id is replaced.
  const uint32_t nId = static_cast<uint32_t>(pTimeline->GetId());
  if (CBaseTimeline* pOld = m_timelines.Lookup(nId)) {
    // Out of the special slots before it goes, so that no slot points at freed memory.
    DropSpecialTimeline(pOld);
    m_timelines.Remove(nId);
    delete pOld;
  }
  CDMTimeline* p = pTimeline.release();
  m_timelines.SetAt(nId, p);
  UpdateSpecialTimeline(p);
}

void CDMTrack::InsertSection(std::unique_ptr<CDMSection> pSection) {
  const uint8_t nId = pSection->GetId();
  // Deletes the section being replaced; for a new id the lookup gives null and the delete does
  // nothing.
  delete m_sections.Lookup(nId);
  m_sections.SetAt(nId, pSection.release());
  // Keeps the mark one past the highest id inserted: id 7 lifts a mark of 3 to 8, a lower id
  // leaves it alone. It stops at 255, which is never handed out.
  if (nId >= m_nNextSectionId) m_nNextSectionId = static_cast<uint8_t>(std::min<uint32_t>(nId + 1u, kNoSection));
}

void CDMTrack::ClearTimelines() {
  // The slots and the list are emptied first because they point at the objects that DeleteAll
  // frees.
  ClearSpecialTimelines();
  m_timelineList.RemoveAll();
  m_timelines.DeleteAll();
}

void CDMTrack::ClearSections() {
  for (auto& list : m_sectionLists) list.RemoveAll();
  m_sections.DeleteAll();
  // With no section left, numbering starts again at 0; InsertSection raises the mark as sections
  // come in.
  m_nNextSectionId = 0;
}

// --- numbering ---------------------------------------------------------------------------------

void CDMTrack::RenumberTimelines() {
  std::vector<CBaseTimeline*> timelines;
  for (const auto& entry : m_timelines) timelines.push_back(entry.second);
  // Grouped timelines go behind the others whatever their order, since false sorts before true;
  // then the present order counts, and the id settles ties. A grouped one at 0 and two others both
  // at 1 become 2, 0 and 1.
  auto key = [](const CBaseTimeline* p) {
    return std::make_tuple((p->GetFlags() & kTimelineGrouped) != 0, p->GetOrder(), p->GetId());
  };
  std::sort(timelines.begin(), timelines.end(),
            [&](const CBaseTimeline* a, const CBaseTimeline* b) { return key(a) < key(b); });
  for (size_t i = 0; i < timelines.size(); ++i) timelines[i]->SetOrder(static_cast<uint8_t>(i));
}

// The request handlers pass true so that clients learn of each section that moved; ReadRecord
// passes false.
void CDMTrack::RenumberSections(bool bAnnounce) {
  std::vector<CBaseSection*> sections;
  for (const auto& entry : m_sections) sections.push_back(entry.second);
  // A missing timeline sorts first; two missing ones tie and the next key decides.
  auto key = [this](const CBaseSection* p) {
    const CBaseTimeline* pEntry = FindTimeline(p->GetEntryTimelineId());
    const CBaseTimeline* pExit = FindTimeline(p->GetExitTimelineId());
    // The flag test is inverted so that sections carrying kSectionFirst come first. After that the
    // entry timeline's order decides, then the exit timeline's. The id comes last, so no two
    // sections compare equal and the result does not depend on how std::sort treats ties.
    return std::make_tuple((p->GetFlags() & kSectionFirst) == 0, pEntry != nullptr, pEntry ? pEntry->GetOrder() : 0,
                           pExit != nullptr, pExit ? pExit->GetOrder() : 0, p->GetId());
  };
  std::sort(sections.begin(), sections.end(),
            [&](const CBaseSection* a, const CBaseSection* b) { return key(a) < key(b); });
  for (size_t i = 0; i < sections.size(); ++i) {
    CBaseSection* p = sections[i];
    // A section already in its place is skipped, so a request that moves nothing sends no further
    // messages.
    if (p->GetOrder() == static_cast<uint8_t>(i)) continue;
    p->SetOrder(static_cast<uint8_t>(i));
    if (bAnnounce) Announce(MSG_SECTION_MODIFIED, [p](CMessage& m) { p->Serialize(m, false); });
  }
}

// --- forms -------------------------------------------------------------------------------------

void CDMTrack::WriteTimelines(CZBBuffer& buffer) const {
  // Elements are written in their own Serialize form, as in the announcements, not in the file
  // layout of WriteRecord.
  buffer.WriteUInt(static_cast<uint32_t>(m_timelines.GetCount()));
  for (const auto& entry : m_timelines) entry.second->Serialize(buffer, false);
}

void CDMTrack::WriteSections(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_sections.GetCount()));
  for (const auto& entry : m_sections) entry.second->Serialize(buffer, false);
}

void CDMTrack::FitFields(const CDMFieldList& fields) { fields.FitValues(m_additional); }

void CDMTrack::AddAdditional(const std::string& strText) { m_additional.push_back(strText); }

void CDMTrack::RemoveAdditional(int nIndex) {
  // An index outside the values, negative ones included, changes nothing. Otherwise the later
  // values move down one place.
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_additional.size()) return;
  m_additional.erase(m_additional.begin() + nIndex);
}

std::string CDMTrack::GetListingLine() const { return ListingLine(static_cast<uint32_t>(m_nId), m_strName); }

void CDMTrack::WriteRecord(CZBBuffer& buffer) const {
  // Field order and widths must match ReadRecord step by step. The zeros here and further down
  // fill places that the reader reads and drops; leaving one out would shift everything behind it.
  buffer.WriteUInt(static_cast<uint32_t>(m_nId)).WriteUInt(0).WriteByte(m_nFlags);
  buffer.WriteString(m_strName).WriteString(m_strVenue);
  buffer.WriteDouble(m_dLength).WriteDouble(m_dRemoteStartLength);
  buffer.WriteUInt(m_nPhotocellSeparation).WriteUInt(m_nPhotocellTimeout);
  buffer.WriteUShort(0).WriteUShort(0).WriteByte(m_nDecimals);
  // The units text is written empty: the flag carries the units.
  buffer.WriteString(std::string()).WriteString(m_strSecondFurtherText).WriteString(m_strFirstFurtherText);
  buffer.WriteUInt(0);
  buffer.WriteUInt(static_cast<uint32_t>(m_additional.size()));
  for (const std::string& s : m_additional) buffer.WriteString(s);

  buffer.WriteUInt(static_cast<uint32_t>(m_timelines.GetCount()));
  for (const auto& entry : m_timelines) {
    const CBaseTimeline& t = *entry.second;
    buffer.WriteInt(t.GetId()).WriteByte(t.GetFlags()).WriteString(t.GetName()).WriteString(t.GetShortName());
    buffer.WriteByte(t.GetOrder()).WriteDouble(t.GetDistanceFromSF()).WriteDouble(t.GetXPos()).WriteDouble(t.GetYPos());
  }
  buffer.WriteUInt(static_cast<uint32_t>(m_sections.GetCount()));
  for (const auto& entry : m_sections) {
    const CBaseSection& s = *entry.second;
    buffer.WriteByte(s.GetId()).WriteByte(s.GetFlags()).WriteString(s.GetName()).WriteString(s.GetShortName());
    buffer.WriteDouble(s.GetLength());
    // References are written in four bytes and the stop timeout is always included, so the record
    // reads back correctly only under a version word above 0x0302028A.
    buffer.WriteInt(static_cast<int32_t>(s.GetEntryTimelineId())).WriteInt(static_cast<int32_t>(s.GetExitTimelineId()));
    buffer.WriteByte(s.GetOrder()).WriteInt64(s.GetStopTimeout());
  }
}

// A false result leaves in the track whatever was read up to that point. Without a field list the
// additional values stay as the record gives them.
bool CDMTrack::ReadRecord(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields) {
  m_nId = static_cast<int32_t>(buffer.GetUInt());
  buffer.GetUInt();
  m_nFlags = buffer.GetByte();
  m_strName = ReadText(buffer);
  m_strVenue = ReadText(buffer);
  m_dLength = buffer.GetDouble();
  m_dRemoteStartLength = buffer.GetDouble();
  m_nPhotocellSeparation = buffer.GetUInt();
  m_nPhotocellTimeout = buffer.GetUInt();
  buffer.GetUShort();
  buffer.GetUShort();
  m_nDecimals = buffer.GetByte();
  const std::string strUnits = ReadText(buffer);
  // Records with a units text get the miles flag from it. Any other text, such as the empty one
  // WriteRecord stores, leaves the flag as read above.
  if (strUnits == "Miles") m_nFlags |= kFlagMiles;
  m_strSecondFurtherText = ReadText(buffer);
  m_strFirstFurtherText = ReadText(buffer);
  buffer.GetUInt();

  const uint32_t nValues = buffer.GetUInt();
  // Each text needs at least its 4 length bytes, so 40 remaining bytes can hold no more than 10
  // values. A damaged count is caught here, before the loop runs on it.
  if (buffer.IsFailed() || nValues > buffer.GetRemaining() / 4 || nValues > static_cast<uint32_t>(CDMFieldList::kMaxFields)) {
    buffer.SetFailed();
    return false;
  }
  m_additional.clear();
  for (uint32_t i = 0; i < nValues; ++i) m_additional.push_back(ReadText(buffer));
  if (pFields) FitFields(*pFields);

  ClearTimelines();
  const uint32_t nTimelines = buffer.GetUInt();
  if (buffer.IsFailed() || nTimelines > buffer.GetRemaining() / kMinTimelineRecord) {
    buffer.SetFailed();
    return false;
  }
  for (uint32_t i = 0; i < nTimelines; ++i) {
    auto p = std::make_unique<CDMTimeline>();
    p->SetId(buffer.GetInt());
    uint8_t nFlags = buffer.GetByte();
    // A timeline with either kind bit also gets the grouped bit, for instance 0x08 becomes 0x0C,
    // so RenumberTimelines places it behind the others.
    if (nFlags & kTimelineKindBits) nFlags |= kTimelineGrouped;
    p->SetFlags(nFlags);
    p->SetName(ReadText(buffer));
    p->SetShortName(ReadText(buffer));
    p->SetOrder(buffer.GetByte());
    p->SetDistanceFromSF(buffer.GetDouble());
    // X is read in a statement of its own: C++ does not fix the order in which arguments are
    // evaluated, so two reads inside one call could swap X and Y.
    const double dX = buffer.GetDouble();
    p->SetPosition(dX, buffer.GetDouble());
    if (buffer.IsFailed()) return false;
    InsertTimeline(std::move(p));
  }
  // Must come before the sections are numbered below, as their sort key uses these orders.
  RenumberTimelines();

  ClearSections();
  const uint32_t nSections = buffer.GetUInt();
  if (buffer.IsFailed() || nSections > buffer.GetRemaining() / kMinSectionRecord) {
    buffer.SetFailed();
    return false;
  }
  // The two limits are independent. Version 0x03020000, for example, has four-byte timeline
  // references but no stop timeout; the timeout starts at 0x0302028B.
  const bool bByteTimelines = nVersion <= 0x0301FFFF;
  const bool bStopTimeout = nVersion > 0x0302028A;
  for (uint32_t i = 0; i < nSections; ++i) {
    auto p = std::make_unique<CDMSection>();
    p->SetId(buffer.GetByte());
    p->SetFlags(buffer.GetByte());
    p->SetName(ReadText(buffer));
    p->SetShortName(ReadText(buffer));
    p->SetLength(buffer.GetDouble());
    const uint32_t nEntry = bByteTimelines ? buffer.GetByte() : buffer.GetUInt();
    const uint32_t nExit = bByteTimelines ? buffer.GetByte() : buffer.GetUInt();
    p->SetTimelines(nEntry, nExit);
    p->SetOrder(buffer.GetByte());
    if (bStopTimeout) p->SetStopTimeout(buffer.GetInt64());
    if (buffer.IsFailed()) return false;
    // The id from the record is kept, and the insert lifts the mark for new ids past it.
    InsertSection(std::move(p));
  }
  RenumberSections(false);

  // Records older than 0x03000000 hold these two values ten times as large as the track keeps
  // them. The division is in whole numbers, so 125 becomes 12.
  if (nVersion < 0x03000000) {
    m_nPhotocellSeparation /= 10;
    m_nPhotocellTimeout /= 10;
  }
  return !buffer.IsFailed();
}
