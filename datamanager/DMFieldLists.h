#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "datamanager/DMFieldList.h"

class CBaseModule;
class CZBBuffer;

// The Data Manager's four field lists (DMFieldList.h), kinds 0 to 3, and the content of the
// field file "FieldInfo.data" that keeps them.
//
// Field file, behind the u32 version word that every data file begins with:
//   u32 count, the competitor fields' stored records (DMField.h);
//   u32 marker kExtensionMarker, u32 length n, u32 CRC-32 of the n bytes that follow;
//   n bytes: for the track, event and run fields in turn, u32 count and the stored records.
// A reader of older versions stops after the competitor fields and never reaches the rest,
// and older files end there (or hold stale bytes behind, which the marker and the check keep
// from being read): without a matching extension the track, event and run lists keep their
// defaults. So definitions added with 16, and the values objects hold for them, outlive a
// restart; only the competitor list was kept before.
//
// Lists are read in the layout of the file's version word: 0x02020000 to 0x04030000 are read
// (older words stop with "Unknown Version"); a competitor list of more than kMaxSharedFields
// is cut to its first ones.
//
// Everything runs on the owner's thread.
class CDMFieldLists {
 public:
  // The most competitor fields: what every reader of the field file keeps.
  static constexpr int kMaxSharedFields = 8;
  // "FLDX" in the file.
  static constexpr uint32_t kExtensionMarker = 0x58444C46;
  // Field files up to this version word are not read.
  static constexpr uint32_t kLastUnknownVersion = 0x0201FFFF;

  // pOwner receives the lists' log items and announcements and must outlive them.
  explicit CDMFieldLists(CBaseModule* pOwner);
  CDMFieldLists(const CDMFieldLists&) = delete;
  CDMFieldLists& operator=(const CDMFieldLists&) = delete;

  // The list of a kind 0 to 3; null above.
  CDMFieldList* Find(uint32_t nKind) const { return nKind < CDMFieldList::kKindCount ? m_lists[nKind].get() : nullptr; }
  CDMFieldList& Get(uint32_t nKind) const { return *m_lists[nKind]; }
  CDMFieldList& GetShared() const { return *m_lists[CDMFieldList::kCompetitorFields]; }

  // The default definitions: no track fields; five event fields; the run field "Weather" with
  // its seven choices; eight competitor fields. Captions are translated.
  void SetDefaults();
  // Removes competitor fields from the end until at most kMaxSharedFields are left.
  void TrimShared();

  // The field file's content after its version word; nSkipShared: without the competitor
  // field at that index.
  void WriteContent(CZBBuffer& buffer, int nSkipShared = -1) const;
  // Reads the content of a field file of that version word (the buffer behind the word): the
  // defaults first, then what the file holds. An empty text when read, else the stop text
  // ("Unknown Version"; "File is cut short" when the competitor fields run past the end).
  std::string ReadContent(CZBBuffer& buffer, uint32_t nVersion);

  // The four lists in the snapshot's order (kinds 0 to 3), each u32 count and binary forms.
  void WriteDefinitions(CZBBuffer& buffer) const;

 private:
  // The track, event and run lists of the extension; false (lists untouched) unless it is
  // there whole and checks out.
  bool ReadExtension(CZBBuffer& buffer, uint32_t nVersion);

  CBaseModule* m_pOwner;
  std::array<std::unique_ptr<CDMFieldList>, CDMFieldList::kKindCount> m_lists;
};
