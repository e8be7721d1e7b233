#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMAnnouncement.h"
#include "datamanager/DMCategory.h"
#include "datamanager/DMCompetitor.h"
#include "datamanager/DMMergeRow.h"
#include "foundation/ObjectMap.h"

class CBaseMergeRow;
class CDMAnnouncementContainer;
class CDMCategoryContainer;
class CDMCompetitorContainer;
class CDMFieldList;
class CZBBuffer;

// The one codec of the blobs in which the Data Manager's key/value store keeps what an event,
// a run or a merge holds besides its own record. Every load and save of such a blob goes
// through it (the event, run and merge objects never lay out a blob themselves), and so does
// every rewrite of a stored blob, in every layout the store may hold.
//
// Keys: "event%X", "run%X", "merge%X" with the owner's id in upper-case hexadecimal without
// leading zeros (events carry 0x80000000, runs 0x40000000, merges 0x20000000).
//
// Layouts (little-endian), each part a u32 count and that many stored records:
//   "event%X"  u32 version word; competitors; categories
//   "run%X"    u32 version word; competitors; announcements; categories
//   "merge%X"  u32 version word; u32 number of rows, each row's record in row id order;
//              announcements; categories
// The version word written is kVersionWord; a reader picks each record's layout by the blob's
// word: categories have their full record from 0x04030000 on (DMCategory.h), announcements
// their 64-bit time above 0x0302028C (DMAnnouncement.h), merge cells their raw time from
// 0x04030000 on (DMMergeRow.h); competitors (DMCompetitor.h) and rows have one layout.
//
// The store keeps blobs in whole 4096-byte units, so zero filler may follow the content: it is
// never read and is no error. A blob is read whole into an SDMBlobImage before any container
// sees it: one whose version word is above kVersionWord (merges too) or that does not decode to
// the end of its content changes nothing. What the owner does with such a blob (it must never
// be overwritten) is the module's blob store (CDataManager::LoadContainerBlob).
enum class EDMBlobKind : uint8_t { kEvent, kRun, kMerge };

enum class EDMBlobRead : uint8_t {
  kEmpty,       // an empty (or missing) blob: nothing to load
  kDecoded,     // the image holds the whole content
  kNewer,       // written by a newer version: not read
  kUnreadable,  // does not decode (cut short, impossible counts)
};

// What one owner holds in its blob: its containers (null for those its kind has not) and, for
// a merge, its rows by row id (every row a CDMMergeRow). The codec reads them to write a blob
// and inserts into them what it read.
struct SDMBlobParts {
  CDMCompetitorContainer* pCompetitors = nullptr;      // events and runs
  CDMAnnouncementContainer* pAnnouncements = nullptr;  // runs and merges
  CDMCategoryContainer* pCategories = nullptr;         // all three
  const CObjectMap<uint32_t, CBaseMergeRow>* pRows = nullptr;  // merges
};

// A blob's content read whole, owned here until it is applied.
struct SDMBlobImage {
  uint32_t nVersion = 0;
  std::vector<std::unique_ptr<CDMCompetitor>> competitors;
  std::vector<std::unique_ptr<CDMAnnouncement>> announcements;
  std::vector<std::unique_ptr<CDMCategory>> categories;
  // Merges: the rows in stored order; the merge adds each (CDMMerge::AddRow).
  std::vector<std::unique_ptr<CDMMergeRow>> rows;
};

class CDMBlobCodec {
 public:
  // The version word of every blob written: the Data Manager's.
  static constexpr uint32_t kVersionWord = 0x04030000;

  static std::string MakeKey(EDMBlobKind eKind, uint32_t nOwnerId);
  // The kind of a key made by MakeKey and its owner id; false for any other text.
  static bool ParseKey(const std::string& strKey, EDMBlobKind& eKind, uint32_t& nOwnerId);

  // The blob of the parts of that kind. Every part the kind has must be given.
  static void Write(EDMBlobKind eKind, const SDMBlobParts& parts, CZBBuffer& buffer);
  // Reads a blob from the buffer's start into the image (emptied first). The competitors' and
  // rows' additional values are fitted to the field list when one is given. The image holds
  // something only for kDecoded.
  static EDMBlobRead Decode(EDMBlobKind eKind, CZBBuffer& buffer, const CDMFieldList* pFields, SDMBlobImage& image);
  // Inserts the image's competitors, announcements and categories into the parts' containers
  // (ids held twice: the later one wins), leaving the rows in the image for the merge.
  static void Apply(SDMBlobImage& image, const SDMBlobParts& parts);

  // A stored blob with the competitor field at the index removed from every competitor and row
  // (values behind it move up), written in the current layout into out. kDecoded when out holds
  // the new blob; any other result leaves out untouched and the blob must stay as it is.
  static EDMBlobRead RemoveFieldValue(EDMBlobKind eKind, CZBBuffer& in, int nIndex, CZBBuffer& out);
};
