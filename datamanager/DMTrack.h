#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model/BaseTrack.h"

class CBaseModule;
class CDMFieldList;
class CMessage;
class CZBBuffer;

// A timeline and a section as the Data Manager holds them; they add nothing to the model's.
class CDMTimeline : public CBaseTimeline {
 public:
  ~CDMTimeline() override = default;
};

class CDMSection : public CBaseSection {
 public:
  ~CDMSection() override = default;
};

// One track of the Data Manager with its timelines and sections. It applies the timeline and
// section requests 35 to 40, keeps the order numbers and the two special timelines current
// through every change and every load, and announces each change to every client.
//
// Requests (read after the track id; every announcement is a new message with inner id 0 to
// every client through the module's SendToClients, led by the u32 track id):
//   35  timeline (u32 id first): added under the id the client chose; one held under that id
//       is replaced and freed. An order above the number of timelines held becomes that number.
//   36  timeline: read over the one held          37  u32 timeline id: removed
//   38  section (u8 id first, ignored): added under the lowest section id that is free, from
//       the next one on (255 is never given: one-byte references use it for none)
//   39  section: read over the one held           40  u8 section id: removed
// Each change is announced under its id with the track id and the object (or the id); then
// the sections are numbered again and every section whose order changed is announced as 39.
// A request that does not decode whole, names an object not held, or finds no free section id
// changes nothing and announces nothing (false; the caller reports it).
//
// Order numbers: timelines without flag 0x04 come before those with it, then by order, then by
// id; sections with flag 0x04 first, then one without its entry timeline, then by the entry
// timeline's order, then one without its exit timeline, then by the exit timeline's order, then
// by id. Both orders are total, so numbering again what is numbered changes nothing.
//
// The module receives the announcements and must outlive the track. Everything runs on the
// Data Manager's thread.
class CDMTrack : public CBaseTrack {
 public:
  // The name of the track that every load ends with.
  static constexpr const char* kDefaultName = "Def@ult Track Properties";
  // The ids of the default timelines: the start/finish line and the pit start/finish line.
  static constexpr uint32_t kStartFinishId = 257;
  static constexpr uint32_t kPitStartFinishId = 1025;

  explicit CDMTrack(CBaseModule* pModule);
  ~CDMTrack() override;

  // 35 to 40 positioned after the track id; other ids: nothing, true.
  bool OnMessage(CMessage& message);

  // Stores the timeline (taken over) under its id, freeing one held there, and files it in the
  // special slots.
  void InsertTimeline(std::unique_ptr<CDMTimeline> pTimeline);
  // Stores the section (taken over) under its id, freeing one held there.
  void InsertSection(std::unique_ptr<CDMSection> pSection);
  void ClearTimelines();
  void ClearSections();
  uint8_t GetNextSectionId() const { return m_nNextSectionId; }

  CBaseSection* FindSection(uint8_t nId) const { return m_sections.Lookup(nId); }
  // Delete what is held under the id without any announcement and without numbering the rest
  // again (the clients' copies keep the orders they know). A timeline that a section still
  // names as its entry or exit is kept (false): the section would otherwise lead to nothing.
  // False, nothing changed, for an id not held.
  bool EraseTimeline(uint32_t nId);
  bool EraseSection(uint8_t nId);
  // The start/finish line (timeline 257 "S/F", special, order 0) and the pit start/finish line
  // (1025 "S/F Pit", special in the second slot, order 1), each added and announced as a
  // client's 35 would be, then the sections numbered again. One held under either id is
  // replaced.
  void AddDefaultTimelines();

  // Order numbers 0, 1, 2 ... as above; sections whose order changed are announced (bAnnounce).
  void RenumberTimelines();
  void RenumberSections(bool bAnnounce);

  // u32 count, then each binary form in ascending id (the snapshot's parts).
  void WriteTimelines(CZBBuffer& buffer) const;
  void WriteSections(CZBBuffer& buffer) const;

  // The additional values follow the track fields (appended empty, or the one at the index
  // removed, later ones moving up).
  void FitFields(const CDMFieldList& fields);
  void AddAdditional(const std::string& strText);
  void RemoveAdditional(int nIndex);

  // The record in "Tracks.data": id, flags, texts, the photocell values, the additional
  // values, the timelines and the sections (each in ascending id).
  void WriteRecord(CZBBuffer& buffer) const;
  // Reads a record of a file of that version word: up to 0x0301FFFF sections name their
  // timelines in one byte each, up to 0x0302028A they have no stop time-out, below 0x03000000
  // the photocell values are in tenths. The units text "Miles" sets the miles flag. False (the
  // stream failed) when the record does not decode whole; the track is then partly read.
  bool ReadRecord(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields);

  std::string GetListingLine() const;

 private:
  bool AddTimeline(CMessage& message);
  // Stores the new timeline as 35 does (an order beyond the timelines held is cut), announces
  // it and numbers the sections again.
  void AddTimeline(std::unique_ptr<CDMTimeline> pTimeline);
  bool ModifyTimeline(CMessage& message);
  bool RemoveTimeline(CMessage& message);
  bool AddSection(CMessage& message);
  bool ModifySection(CMessage& message);
  bool RemoveSection(CMessage& message);
  // The lowest free section id from the next one on, then from 0; false when none is left.
  bool FreeSectionId(uint8_t& nId) const;
  void Announce(uint16_t nId, const std::function<void(CMessage&)>& write);

  CBaseModule* m_pModule;
  uint8_t m_nNextSectionId = 0;
};
