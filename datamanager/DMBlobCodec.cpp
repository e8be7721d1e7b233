/*
 * Turns what an event, run or merge holds into one blob and back, and makes and parses the blob's
 * key. Write and Decode walk the parts in the same order, with HasCompetitors and HasAnnouncements
 * choosing which exist, so a change to one needs the matching change in the other. Decode touches
 * no container; Apply moves its image into them, except for the rows, which the caller takes.
 * RemoveFieldValue chains all of these over temporary containers.
 */
#include "datamanager/DMBlobCodec.h"

#include <cstdio>
#include <cstdlib>

#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "foundation/ZBBuffer.h"

namespace {

struct SKeyPrefix {
  EDMBlobKind eKind;
  const char* pszPrefix;
};
// None of these prefixes begins another, so ParseKey can settle on the first one that matches.
constexpr SKeyPrefix kPrefixes[] = {
    {EDMBlobKind::kEvent, "event"}, {EDMBlobKind::kRun, "run"}, {EDMBlobKind::kMerge, "merge"}};

bool HasCompetitors(EDMBlobKind eKind) { return eKind != EDMBlobKind::kMerge; }
bool HasAnnouncements(EDMBlobKind eKind) { return eKind != EDMBlobKind::kEvent; }

bool DecodeRows(CZBBuffer& buffer, uint32_t nVersion, const CDMFieldList* pFields,
                std::vector<std::unique_ptr<CDMMergeRow>>& rows) {
  const uint32_t nCount = buffer.GetUInt();
  if (buffer.IsFailed()) return false;
  // An impossible count fails here, before reserve asks for memory; the division avoids the
  // overflow that multiplying nCount could cause.
  if (nCount > buffer.GetRemaining() / CDMMergeRow::kMinRecordSize) {
    buffer.Seek(buffer.GetLength());
    buffer.SetFailed();
    return false;
  }
  rows.reserve(nCount);
  for (uint32_t i = 0; i < nCount; ++i) {
    auto p = std::make_unique<CDMMergeRow>(0);
    if (!p->ReadRecord(buffer, nVersion, pFields)) return false;
    rows.push_back(std::move(p));
  }
  return true;
}

}  // namespace

std::string CDMBlobCodec::MakeKey(EDMBlobKind eKind, uint32_t nOwnerId) {
  for (const SKeyPrefix& p : kPrefixes) {
    if (p.eKind != eKind) continue;
    char sz[32];
    // The longest key has 5 letters, 8 digits and the terminator, 14 bytes in all. Run 0x40000001
    // gives "run40000001".
    std::snprintf(sz, sizeof sz, "%s%X", p.pszPrefix, static_cast<unsigned>(nOwnerId));
    return sz;
  }
  return std::string();
}

bool CDMBlobCodec::ParseKey(const std::string& strKey, EDMBlobKind& eKind, uint32_t& nOwnerId) {
  for (const SKeyPrefix& p : kPrefixes) {
    const std::string strPrefix = p.pszPrefix;
    if (strKey.compare(0, strPrefix.size(), strPrefix) != 0) continue;
    const std::string strDigits = strKey.substr(strPrefix.size());
    // Exactly what MakeKey writes: 1 to 8 upper-case digits, no leading zero but a lone "0".
    if (strDigits.empty() || strDigits.size() > 8 || (strDigits.size() > 1 && strDigits[0] == '0')) return false;
    // Checked by hand because strtoul would also take signs, blanks and lower-case digits, giving
    // one owner several spellings.
    for (char c : strDigits)
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    eKind = p.eKind;
    // Eight hexadecimal digits at most, so the value fits 32 bits.
    nOwnerId = static_cast<uint32_t>(std::strtoul(strDigits.c_str(), nullptr, 16));
    return true;
  }
  return false;
}

void CDMBlobCodec::Write(EDMBlobKind eKind, const SDMBlobParts& parts, CZBBuffer& buffer) {
  buffer.WriteUInt(kVersionWord);
  if (eKind == EDMBlobKind::kMerge) {
    buffer.WriteUInt(parts.pRows ? static_cast<uint32_t>(parts.pRows->GetCount()) : 0u);
    if (parts.pRows)
      for (const auto& entry : *parts.pRows) static_cast<const CDMMergeRow*>(entry.second)->WriteRecord(buffer);
  }
  // A part that is not given still needs its count, since Decode expects one for each part of the
  // kind.
  auto writeCount0 = [&buffer] { buffer.WriteUInt(0); };
  if (HasCompetitors(eKind)) {
    if (parts.pCompetitors)
      parts.pCompetitors->Save(buffer);
    else
      writeCount0();
  }
  if (HasAnnouncements(eKind)) {
    if (parts.pAnnouncements)
      parts.pAnnouncements->Save(buffer);
    else
      writeCount0();
  }
  if (parts.pCategories)
    parts.pCategories->Save(buffer);
  else
    writeCount0();
}

EDMBlobRead CDMBlobCodec::Decode(EDMBlobKind eKind, CZBBuffer& buffer, const CDMFieldList* pFields,
                                 SDMBlobImage& image) {
  // Emptied before the first check, so a reused image keeps nothing from an earlier blob whatever
  // the result.
  image = SDMBlobImage();
  buffer.Rewind();
  buffer.ClearFailed();
  if (buffer.GetLength() == 0) return EDMBlobRead::kEmpty;
  const uint32_t nVersion = buffer.GetUInt();
  if (buffer.IsFailed()) return EDMBlobRead::kUnreadable;
  // Must come before any part is read, as the layouts behind a higher version word are not known
  // here.
  if (nVersion > kVersionWord) return EDMBlobRead::kNewer;

  // Filled locally and moved out only at the end, so a failure halfway leaves the caller's image
  // empty.
  SDMBlobImage read;
  read.nVersion = nVersion;
  bool bWhole = true;
  if (eKind == EDMBlobKind::kMerge) bWhole = DecodeRows(buffer, nVersion, pFields, read.rows);
  // Once a part has failed, the start of the next one is unknown, so the remaining parts are
  // skipped.
  if (bWhole && HasCompetitors(eKind))
    bWhole = CDMCompetitorContainer::Decode(buffer, nVersion, pFields, read.competitors);
  if (bWhole && HasAnnouncements(eKind))
    bWhole = CDMAnnouncementContainer::Decode(buffer, nVersion, read.announcements);
  if (bWhole) bWhole = CDMCategoryContainer::Decode(buffer, nVersion, read.categories);
  if (!bWhole || buffer.IsFailed()) return EDMBlobRead::kUnreadable;
  image = std::move(read);
  return EDMBlobRead::kDecoded;
}

// InsertAll takes the objects out of the image, so an image can be applied only once.
void CDMBlobCodec::Apply(SDMBlobImage& image, const SDMBlobParts& parts) {
  if (parts.pCompetitors) parts.pCompetitors->InsertAll(image.competitors);
  if (parts.pAnnouncements) parts.pAnnouncements->InsertAll(image.announcements);
  if (parts.pCategories) parts.pCategories->InsertAll(image.categories);
}

EDMBlobRead CDMBlobCodec::RemoveFieldValue(EDMBlobKind eKind, CZBBuffer& in, int nIndex, CZBBuffer& out) {
  SDMBlobImage image;
  // Without a field list the values are not fitted, so nIndex counts positions as they are stored.
  const EDMBlobRead eRead = Decode(eKind, in, nullptr, image);
  if (eRead != EDMBlobRead::kDecoded) return eRead;
  // The image goes through containers of its own so that the blob is written exactly as an
  // owner writes it; they report to nobody.
  CDMCompetitorContainer competitors(0, nullptr, nullptr, false);
  CDMAnnouncementContainer announcements(nullptr);
  CDMCategoryContainer categories(nullptr);
  CObjectMap<uint32_t, CBaseMergeRow> rows;
  SDMBlobParts parts;
  parts.pCompetitors = HasCompetitors(eKind) ? &competitors : nullptr;
  parts.pAnnouncements = HasAnnouncements(eKind) ? &announcements : nullptr;
  parts.pCategories = &categories;
  parts.pRows = &rows;
  Apply(image, parts);
  // Has to follow Apply, which is what puts the competitors into this container.
  competitors.RemoveFieldValue(nIndex);
  for (auto& p : image.rows) {
    p->RemoveFieldValue(nIndex);
    const uint32_t nKey = static_cast<uint32_t>(p->GetRowId());
    // For a row id stored twice the later row wins; without an earlier one this deletes null,
    // which does nothing.
    delete rows.Lookup(nKey);
    rows.SetAt(nKey, p.release());
  }
  Write(eKind, parts, out);
  // The map holds plain pointers released above, so the rows are deleted here, after Write has
  // read them.
  rows.DeleteAll();
  return EDMBlobRead::kDecoded;
}
