// The Data Manager's stored blobs and field file from arbitrary bytes. The first byte picks
// what is read: an event, run or merge blob (kinds 0 to 2; the version word is the blob's own
// first word, so every layout is reached) or the field file's content (kind 3, under the
// version word of the next four bytes).
//
// A blob either decodes whole or leaves the image empty. A decoded blob, put into containers
// and written, decodes again and writes the same bytes (the first write settles what a load
// changes: ids held twice, transponder 0, category -1). The rewrite without a competitor field
// decodes too. The field file's content, read and written, reads back to the same bytes, and
// never leaves more than eight competitor fields.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMFieldLists.h"
#include "foundation/ZBBuffer.h"

namespace {

std::vector<uint8_t> Bytes(const CZBBuffer& b) { return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength()); }

void Check(bool b) {
  if (!b) std::abort();
}

// Decodes the blob, puts it into fresh containers and writes it; empty when it does not decode.
std::vector<uint8_t> RoundTrip(EDMBlobKind eKind, CZBBuffer& in, const CDMFieldList* pFields) {
  SDMBlobImage image;
  const EDMBlobRead eRead = CDMBlobCodec::Decode(eKind, in, pFields, image);
  if (eRead != EDMBlobRead::kDecoded) {
    Check(image.competitors.empty() && image.categories.empty() && image.announcements.empty() && image.rows.empty());
    return {};
  }
  CDMCompetitorContainer competitors(0x40000001, nullptr, pFields, eKind == EDMBlobKind::kRun);
  CDMAnnouncementContainer announcements(nullptr);
  CDMCategoryContainer categories(nullptr);
  CObjectMap<uint32_t, CBaseMergeRow> rows;
  SDMBlobParts parts;
  parts.pCompetitors = eKind == EDMBlobKind::kMerge ? nullptr : &competitors;
  parts.pAnnouncements = eKind == EDMBlobKind::kEvent ? nullptr : &announcements;
  parts.pCategories = &categories;
  parts.pRows = &rows;
  CDMBlobCodec::Apply(image, parts);
  for (auto& p : image.rows) {
    const uint32_t nKey = static_cast<uint32_t>(p->GetRowId());
    delete rows.Lookup(nKey);
    rows.SetAt(nKey, p.release());
  }
  // Every transponder the index names is carried by the competitor it names.
  for (const auto& entry : competitors.GetCompetitors())
    for (uint32_t nWord : entry.second->GetTransponderWords()) {
      const CBaseCompetitor* p = competitors.FindByTransponder(nWord & CBaseCompetitor::kNumberMask);
      if (p) Check(competitors.Find(p->GetId()) == p);
    }
  CZBBuffer out;
  CDMBlobCodec::Write(eKind, parts, out);
  rows.DeleteAll();
  return Bytes(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  if (nSize < 1) return 0;
  const uint8_t nKind = pData[0] % 4;
  CZBBuffer in;
  in.WriteBytes(pData + 1, static_cast<uint32_t>(nSize - 1));
  in.Rewind();

  if (nKind < 3) {
    const EDMBlobKind eKind = static_cast<EDMBlobKind>(nKind);
    CDMFieldList fields(CDMFieldList::kCompetitorFields, nullptr);
    for (int i = 0; i < static_cast<int>(nSize % 5); ++i) fields.AddField("f", "k", 50, 100, 0, 0);
    const std::vector<uint8_t> first = RoundTrip(eKind, in, &fields);
    if (first.empty()) return 0;
    CZBBuffer again;
    again.WriteBytes(first.data(), static_cast<uint32_t>(first.size()));
    const std::vector<uint8_t> second = RoundTrip(eKind, again, &fields);
    Check(second == first);
    CZBBuffer rewritten;
    Check(CDMBlobCodec::RemoveFieldValue(eKind, again, 0, rewritten) == EDMBlobRead::kDecoded);
    SDMBlobImage image;
    Check(CDMBlobCodec::Decode(eKind, rewritten, nullptr, image) == EDMBlobRead::kDecoded);
    return 0;
  }

  const uint32_t nVersion = in.GetUInt();
  if (in.IsFailed()) return 0;
  CDMFieldLists lists(nullptr);
  const std::string strStop = lists.ReadContent(in, nVersion);
  Check(lists.GetShared().GetCount() <= CDMFieldLists::kMaxSharedFields);
  if (!strStop.empty()) return 0;
  CZBBuffer written;
  lists.WriteContent(written);
  written.Rewind();
  CDMFieldLists again(nullptr);
  Check(again.ReadContent(written, CDMBlobCodec::kVersionWord).empty());
  CZBBuffer second;
  again.WriteContent(second);
  Check(Bytes(second) == Bytes(written));
  return 0;
}
