#include "datamanager/DMTxTranslationList.h"

#include <cstdio>

#include "datamanager/DataManager.h"
#include "foundation/Datablock.h"
#include "foundation/IdText.h"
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

CDMTxTranslationList::CDMTxTranslationList(CDataManager& owner)
    : m_owner(owner), m_file(owner.GetDataFiles(), FileSpec()) {}

CDMTxTranslationList::~CDMTxTranslationList() { Clear(); }

SDataFileSpec CDMTxTranslationList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "TxTranslations.data";
  spec.strName = "Transponder Translations";
  spec.strLoadError = "Error loading tx translation data. ";
  spec.eKind = EDataFileKind::kBackupCopy;
  spec.strLegacyName = "TxTranslationSetup.dat";
  spec.bMissingIsNotFound = false;
  return spec;
}

// --- requests ----------------------------------------------------------------------------------

std::unique_ptr<CMessage> CDMTxTranslationList::OnMessage(CMessage& message) {
  if (message.m_nId < MSG_TX_TRANSLATION_ADDED || message.m_nId > MSG_TX_TRANSLATION_REMOVED) return nullptr;
  // Applied or not: the next save writes the file.
  m_bChanged = true;
  switch (message.m_nId) {
    case MSG_TX_TRANSLATION_ADDED: return Add(message);
    case MSG_TX_TRANSLATION_MODIFIED: return Modify(message);
    default: return Delete(message);
  }
}

std::unique_ptr<CMessage> CDMTxTranslationList::Add(CMessage& message) {
  const int32_t nId = message.GetInt();
  auto pNew = std::make_unique<CDMTxTranslation>();
  if (message.IsFailed() || !ReadBinaryWhole(*pNew, message)) {
    m_owner.DropRequest(message, "the translation is cut short");
    return nullptr;
  }
  if (Find(nId)) {
    m_owner.DropRequest(message, "a translation with that id is held already");
    return nullptr;
  }
  pNew->SetId(nId);
  CDMTxTranslation* p = Insert(std::move(pNew));
  std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(message);
  p->Serialize(*pAnswer, false);
  return m_owner.AnnounceChange(message, std::move(pAnswer));
}

std::unique_ptr<CMessage> CDMTxTranslationList::Modify(CMessage& message) {
  const int32_t nId = message.GetInt();
  CDMTxTranslation* p = Find(nId);
  if (message.IsFailed() || !p) {
    m_owner.DropRequest(message, "no such translation");
    return nullptr;
  }
  if (!ReadBinaryWhole(*p, message)) {
    m_owner.DropRequest(message, "the translation is cut short");
    return nullptr;
  }
  std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(message);
  p->Serialize(*pAnswer, false);
  return m_owner.AnnounceChange(message, std::move(pAnswer));
}

std::unique_ptr<CMessage> CDMTxTranslationList::Delete(CMessage& message) {
  const int32_t nId = message.GetInt();
  if (message.IsFailed() || !Find(nId)) {
    m_owner.DropRequest(message, "no such translation");
    return nullptr;
  }
  Remove(nId);
  std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(message);
  pAnswer->WriteInt(nId);
  return m_owner.AnnounceChange(message, std::move(pAnswer));
}

// --- the list ----------------------------------------------------------------------------------

CDMTxTranslation* CDMTxTranslationList::Insert(std::unique_ptr<CDMTxTranslation> pTranslation) {
  return m_translations.Insert(std::move(pTranslation));
}

void CDMTxTranslationList::Clear() { m_translations.Clear(); }

void CDMTxTranslationList::WriteSnapshot(CZBBuffer& buffer) const { m_translations.WriteAll(buffer); }

// --- the file ----------------------------------------------------------------------------------

void CDMTxTranslationList::Load() {
  const SDataFileLoad result =
      m_file.Load([this](CDatablock& image, uint32_t) { return ReadContent(image); }, [this] { Clear(); });
  if (result.bLegacy)
    m_owner.Log("txtranslationsconvert",
                FileSpec().strLegacyName + " file converted from version: " + FormatVersion(result.nVersion),
                kInformation, 0);
  // Written once after every load: after a conversion, that save is what moves the records over.
  m_bChanged = true;
}

std::string CDMTxTranslationList::ReadContent(CZBBuffer& image) {
  const int32_t nCount = image.GetInt();
  if (image.IsFailed() || nCount < 0) return "File is cut short";
  uint32_t nRead = 0;
  for (; nRead < static_cast<uint32_t>(nCount); ++nRead) {
    auto p = std::make_unique<CDMTxTranslation>();
    p->SetId(image.GetInt());
    if (image.IsFailed() || !ReadBinaryWhole(*p, image)) break;
    Insert(std::move(p));
  }
  m_owner.Log("datamanager", CountText("%u tx translations loaded", nRead), kInformation, 0);
  return nRead == static_cast<uint32_t>(nCount) ? std::string() : std::string("File is cut short");
}

void CDMTxTranslationList::Save(bool bOnlyWhenChanged) {
  uint32_t nWritten = 0;
  const EDataFileSave eSave = m_file.Save(m_bChanged, bOnlyWhenChanged, [this, &nWritten](CDatablock& image) {
    image.WriteInt(m_translations.GetCount());
    for (const auto& entry : m_translations.Items()) {
      image.WriteInt(entry.second->GetId()).WriteString(entry.second->GetShortNr());
      ++nWritten;
    }
  });
  if (eSave == EDataFileSave::kSaved) m_owner.Log("datamanager", CountText("%u tx translations saved", nWritten), kInformation, 0);
}
