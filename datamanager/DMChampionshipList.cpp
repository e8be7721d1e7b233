#include "datamanager/DMChampionshipList.h"

#include <cstdio>

#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "kernel/MessageIds.h"
#include "model/BinaryFields.h"

namespace {

constexpr uint8_t kInformation = 100;

std::string CountText(const char* pszFormat, uint32_t n) {
  char sz[64];
  std::snprintf(sz, sizeof sz, pszFormat, static_cast<unsigned>(n));
  return sz;
}

}  // namespace

CDMChampionshipList::CDMChampionshipList(CDataManager& owner)
    : m_owner(owner), m_file(owner.GetDataFiles(), FileSpec()) {}

CDMChampionshipList::~CDMChampionshipList() { Clear(); }

SDataFileSpec CDMChampionshipList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Championships.data";
  spec.strName = "Championships";
  spec.strLoadError = "Championship data not or partially loaded. ";
  spec.eKind = EDataFileKind::kBackupCopy;
  spec.bMissingIsNotFound = false;
  return spec;
}

// --- requests ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMChampionshipList::OnMessage(CMessage& message) {
  if (message.m_nId < MSG_CHAMPIONSHIP_ADDED || message.m_nId > MSG_CHAMPIONSHIP_REMOVED) return nullptr;
  // Applied or not: the next save writes the file.
  m_bChanged = true;
  switch (message.m_nId) {
    case MSG_CHAMPIONSHIP_ADDED: return Add(message);
    case MSG_CHAMPIONSHIP_MODIFIED: return Modify(message);
    default: return Delete(message);
  }
}

std::unique_ptr<CMessage> CDMChampionshipList::Add(CMessage& message) {
  message.GetInt();  // the client's placeholder
  auto pNew = std::make_unique<CDMChampionship>();
  if (message.IsFailed() || !ReadBinaryWhole(*pNew, message)) {
    m_owner.DropRequest(message, "the championship is cut short");
    return nullptr;
  }
  pNew->SetId(m_nNextId);
  CDMChampionship* p = Insert(std::move(pNew));
  std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(message);
  p->Serialize(*pAnswer, false);
  return m_owner.AnnounceChange(message, std::move(pAnswer));
}

std::unique_ptr<CMessage> CDMChampionshipList::Modify(CMessage& message) {
  const int32_t nId = message.GetInt();
  CDMChampionship* p = Find(nId);
  if (message.IsFailed() || !p) {
    m_owner.DropRequest(message, "no such championship");
    return nullptr;
  }
  if (!ReadBinaryWhole(*p, message)) {
    m_owner.DropRequest(message, "the championship is cut short");
    return nullptr;
  }
  std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(message);
  p->Serialize(*pAnswer, false);
  return m_owner.AnnounceChange(message, std::move(pAnswer));
}

std::unique_ptr<CMessage> CDMChampionshipList::Delete(CMessage& message) {
  const int32_t nId = message.GetInt();
  CDMChampionship* p = Find(nId);
  if (message.IsFailed() || !p) {
    m_owner.DropRequest(message, "no such championship");
    return nullptr;
  }
  char sz[32];
  std::snprintf(sz, sizeof sz, "' [0x%08X] is deleted", static_cast<unsigned>(nId));
  m_owner.Log("championshipdelete", "The championship '" + p->GetName() + sz, kInformation, 0);
  Remove(nId);
  std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(message);
  pAnswer->WriteInt(nId);
  return m_owner.AnnounceChange(message, std::move(pAnswer));
}

// --- the list ----------------------------------------------------------------------------------

CDMChampionship* CDMChampionshipList::Insert(std::unique_ptr<CDMChampionship> pChampionship) {
  const int32_t nId = pChampionship->GetId();
  // Unsigned, so that an id of 0x7FFFFFFF moves the next id on without overflow.
  if (nId >= m_nNextId) m_nNextId = static_cast<int32_t>(static_cast<uint32_t>(nId) + 1u);
  return m_championships.Insert(std::move(pChampionship));
}

void CDMChampionshipList::Clear() {
  m_championships.Clear();
  m_nNextId = 0;
}

void CDMChampionshipList::WriteSnapshot(CZBBuffer& buffer) const { m_championships.WriteAll(buffer); }

// --- the file ----------------------------------------------------------------------------------

void CDMChampionshipList::Load() {
  const SDataFileLoad result = m_file.Load([this](CDatablock& image, uint32_t) { return ReadContent(image); });
  // What a stopped load read stays; its file is moved aside, so only a save keeps it for the
  // next start.
  m_bChanged = !result.IsLoaded() && GetCount() > 0;
}

std::string CDMChampionshipList::ReadContent(CZBBuffer& image) {
  const int32_t nCount = image.GetInt();
  if (image.IsFailed() || nCount < 0) return "File is cut short";
  uint32_t nRead = 0;
  for (; nRead < static_cast<uint32_t>(nCount); ++nRead) {
    auto p = std::make_unique<CDMChampionship>();
    p->SetId(image.GetInt());
    image.GetByte();
    if (image.IsFailed() || !ReadBinaryWhole(*p, image)) break;
    Insert(std::move(p));
  }
  m_owner.Log("datamanager", CountText("%u championships loaded", nRead), kInformation, 0);
  return nRead == static_cast<uint32_t>(nCount) ? std::string() : std::string("File is cut short");
}

void CDMChampionshipList::Save(bool bOnlyWhenChanged) {
  uint32_t nWritten = 0;
  const EDataFileSave eSave = m_file.Save(m_bChanged, bOnlyWhenChanged, [this, &nWritten](CDatablock& image) {
    image.WriteInt(m_championships.GetCount());
    for (const auto& entry : m_championships.Items()) {
      CDMChampionship& c = *entry.second;
      image.WriteInt(c.GetId()).WriteByte(0);
      image.WriteString(c.GetFirstText()).WriteString(c.GetName()).WriteString(c.GetThirdText());
      ++nWritten;
    }
  });
  if (eSave == EDataFileSave::kSaved) m_owner.Log("datamanager", CountText("%u championships saved", nWritten), kInformation, 0);
}
