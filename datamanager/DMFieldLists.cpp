/*
 * Holds the four field definition lists, fills them with defaults and moves them to and from the
 * field file. The content starts with the shared competitor list, followed by a checksummed
 * extension block with the track, event and run lists. ReadContent sets the defaults before it
 * reads, so whatever the file does not supply is still filled: a cut shared list fails the read,
 * whereas an absent or damaged extension only leaves its three lists at their defaults.
 */
#include "datamanager/DMFieldLists.h"

#include <cstdio>

#include "foundation/Checksums.h"
#include "foundation/Languages.h"
#include "foundation/ZBBuffer.h"

namespace {

// The order of the lists in the extension block, for writing and reading alike. The block carries
// no kind words, so a changed order would load one kind's definitions into another's list.
constexpr uint32_t kExtensionKinds[] = {CDMFieldList::kTrackFields, CDMFieldList::kEventFields,
                                        CDMFieldList::kRunFields};

std::string KeyOf(const char* pszBase, int i) {
  char sz[256];
  std::snprintf(sz, sizeof sz, "%s%d", pszBase, i);
  return sz;
}

}  // namespace

CDMFieldLists::CDMFieldLists(CBaseModule* pOwner) : m_pOwner(pOwner) {
  for (uint32_t nKind = 0; nKind < CDMFieldList::kKindCount; ++nKind)
    m_lists[nKind] = std::make_unique<CDMFieldList>(nKind, pOwner);
  GetShared().SetMaxCount(kMaxSharedFields);
}

void CDMFieldLists::SetDefaults() {
  const CLanguages& languages = CLanguages::GetInstance();
  Get(CDMFieldList::kTrackFields).Clear();

  CDMFieldList& events = Get(CDMFieldList::kEventFields);
  events.Clear();
  static const char* const kEventCaptions[] = {"lgHeader_Chief", "lgHeader_Race_Director", "lgHeader_Other",
                                               "lgHeader_Sport", "lgHeader_Sponsor"};
  for (int i = 0; i < 5; ++i)
    events.AddField(languages.Translate(kEventCaptions[i]), KeyOf("lgHeader_EventAdditional", i), 80, 30, 0, 0);

  CDMFieldList& runs = Get(CDMFieldList::kRunFields);
  runs.Clear();
  if (CDMField* pWeather = runs.AddField("Weather", "lgHeader_Weather", 60, 20, 1, 0))
    for (const char* psz : {"None", "Sunny", "Cloudy", "Rainy", "Windy", "Foggy", "Snowy"}) pWeather->AddChoice(psz);

  CDMFieldList& shared = GetShared();
  shared.Clear();
  static const char* const kSharedCaptions[] = {"lgcycleHeader_LicenseCategory", "lgHeader_Hometown",
                                                "lgcycleHeader_Sex",             "lgHeader_License_No",
                                                "lgHeader_Club",                 "lgHeader_Sponsor",
                                                "lgHeader_NatState",             "lgHeader_Email"};
  for (int i = 0; i < 8; ++i)
    shared.AddField(languages.Translate(kSharedCaptions[i]), KeyOf("lgHeader_CarAdditional", i), 50, 100, 0, 0);
}

void CDMFieldLists::TrimShared() {
  CDMFieldList& shared = GetShared();
  while (shared.GetCount() > kMaxSharedFields) shared.RemoveAt(shared.GetCount() - 1);
}

void CDMFieldLists::WriteContent(CZBBuffer& buffer, int nSkipShared) const {
  GetShared().Save(buffer, nSkipShared);
  CZBBuffer extension;
  for (uint32_t nKind : kExtensionKinds) Get(nKind).Save(extension);
  buffer.WriteUInt(kExtensionMarker);
  buffer.WriteUInt(extension.GetLength());
  buffer.WriteUInt(Crc32(0, extension.GetData(), extension.GetLength()));
  buffer.WriteBytes(extension.GetData(), extension.GetLength());
}

std::string CDMFieldLists::ReadContent(CZBBuffer& buffer, uint32_t nVersion) {
  SetDefaults();
  if (nVersion <= kLastUnknownVersion) return "Unknown Version";
  CDMFieldList& shared = GetShared();
  // Load appends, so the defaults have to go first; if it fails, the list is left empty and the
  // defaults are set again.
  shared.Clear();
  if (!shared.Load(buffer, nVersion)) {
    SetDefaults();
    return "File is cut short";
  }
  TrimShared();
  ReadExtension(buffer, nVersion);
  return std::string();
}

bool CDMFieldLists::ReadExtension(CZBBuffer& buffer, uint32_t nVersion) {
  if (buffer.GetRemaining() < 12) return false;
  if (buffer.GetUInt() != kExtensionMarker) return false;
  const uint32_t nLength = buffer.GetUInt();
  const uint32_t nCheck = buffer.GetUInt();
  // The length is checked before the checksum runs over the bytes, which could otherwise read past
  // the buffer's end.
  if (nLength > buffer.GetRemaining()) return false;
  const uint8_t* pBytes = buffer.GetData() + buffer.GetPosition();
  if (Crc32(0, pBytes, nLength) != nCheck) return false;

  CZBBuffer extension(nLength);
  extension.WriteBytes(pBytes, nLength);
  extension.Rewind();
  // Read aside: only three whole lists replace the defaults.
  std::array<std::unique_ptr<CDMFieldList>, 3> read;
  for (size_t i = 0; i < read.size(); ++i) {
    read[i] = std::make_unique<CDMFieldList>(kExtensionKinds[i], m_pOwner);
    if (!read[i]->Load(extension, nVersion)) return false;
  }
  // After the swap the scratch lists hold the former definitions and free them on return.
  for (size_t i = 0; i < read.size(); ++i) Get(kExtensionKinds[i]).Swap(*read[i]);
  // The block was read from a copy, so the buffer itself still stands at the block's start and is
  // moved past it here.
  buffer.Seek(buffer.GetPosition() + nLength);
  return true;
}

// The lists go out in kind order, 0 to 3, each in message form with its own count; no kind word is
// written.
void CDMFieldLists::WriteDefinitions(CZBBuffer& buffer) const {
  for (const auto& p : m_lists) p->Write(buffer);
}
