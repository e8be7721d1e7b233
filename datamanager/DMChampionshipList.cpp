#include "datamanager/DMChampionshipList.h"

#include <cstdio>

#include "kernel/MessageIds.h"

CDMChampionshipList::CDMChampionshipList(CDataManager& owner)
    : CDMKeyedList(owner, FileSpec(), {"championship", "championships", MSG_CHAMPIONSHIP_ADDED, "There are no Championships."}) {}

SDataFileSpec CDMChampionshipList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Championships.data";
  spec.strName = "Championships";
  // A write that fails names the list as the warning box always has.
  spec.strWriteName = "Transponder Championships";
  spec.strLoadError = "Championship data not or partially loaded. ";
  spec.eKind = EDataFileKind::kBackupCopy;
  spec.bMissingIsNotFound = false;
  return spec;
}

std::unique_ptr<CMessage> CDMChampionshipList::Add(CMessage& message) {
  message.GetInt();  // the client's placeholder
  std::unique_ptr<CDMChampionship> pNew = ReadNew(message);
  if (!pNew) return nullptr;
  pNew->SetId(m_nNextId);
  return Announce(message, *Insert(std::move(pNew)));
}

void CDMChampionshipList::OnRemoving(const CDMChampionship& championship) {
  char sz[32];
  std::snprintf(sz, sizeof sz, "' [0x%08X] is deleted", static_cast<unsigned>(championship.GetId()));
  m_owner.Log("championshipdelete", "The championship '" + championship.GetName() + sz, kInformation, 0);
}

CDMChampionship* CDMChampionshipList::Insert(std::unique_ptr<CDMChampionship> pChampionship) {
  const int32_t nId = pChampionship->GetId();
  // Unsigned, so that an id of 0x7FFFFFFF moves the next id on without overflow.
  if (nId >= m_nNextId) m_nNextId = static_cast<int32_t>(static_cast<uint32_t>(nId) + 1u);
  return CDMKeyedList::Insert(std::move(pChampionship));
}

void CDMChampionshipList::Clear() {
  CDMKeyedList::Clear();
  m_nNextId = 0;
}

bool CDMChampionshipList::ReadRecord(CZBBuffer& image, CDMChampionship& item) {
  image.GetByte();  // ignored
  return !image.IsFailed() && ReadBinaryWhole(item, image);
}

void CDMChampionshipList::WriteRecord(CDatablock& image, const CDMChampionship& item) const {
  image.WriteByte(0);
  image.WriteString(item.GetFirstText()).WriteString(item.GetName()).WriteString(item.GetThirdText());
}

void CDMChampionshipList::Load() {
  const SDataFileLoad result = m_file.Load([this](CDatablock& image, uint32_t) { return ReadContent(image); });
  // What a stopped load read stays; its file is moved aside, so only a save keeps it for the
  // next start.
  m_bChanged = !result.IsLoaded() && GetCount() > 0;
}
