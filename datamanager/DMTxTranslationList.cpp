/*
 * Gives the shared keyed list what is particular to transponder translations: the file names, an
 * add under the client's own id, the record text and a load that logs a conversion. An add never
 * overwrites, so changing a held translation takes a modify request.
 */
#include "datamanager/DMTxTranslationList.h"

#include "foundation/IdText.h"
#include "kernel/MessageIds.h"

CDMTxTranslationList::CDMTxTranslationList(CDataManager& owner)
    : CDMKeyedList(owner, FileSpec(), {"translation", "tx translations", MSG_TX_TRANSLATION_ADDED, "There are no TxTranslations."}) {}

SDataFileSpec CDMTxTranslationList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "TxTranslations.data";
  spec.strName = "Transponder Translations";
  spec.strLoadError = "Error loading tx translation data. ";
  spec.eKind = EDataFileKind::kBackupCopy;
  spec.strLegacyName = "TxTranslationSetup.dat";
  // A missing file is therefore reported as having length zero instead of as not found; CDataFile
  // moves nothing aside in either case.
  spec.bMissingIsNotFound = false;
  return spec;
}

std::unique_ptr<CMessage> CDMTxTranslationList::Add(CMessage& message) {
  // The client chooses the id: the transponder number.
  const int32_t nId = message.GetInt();
  std::unique_ptr<CDMTxTranslation> pNew = ReadNew(message);
  if (!pNew) return nullptr;
  // Checked after the text is decoded but before Insert, so the translation already held keeps its
  // text.
  if (Find(nId)) {
    m_owner.DropRequest(message, "a translation with that id is held already");
    return nullptr;
  }
  pNew->SetId(nId);
  return Announce(message, *Insert(std::move(pNew)));
}

bool CDMTxTranslationList::ReadRecord(CZBBuffer& image, CDMTxTranslation& item) { return ReadBinaryWhole(item, image); }

void CDMTxTranslationList::WriteRecord(CDatablock& image, const CDMTxTranslation& item) const {
  image.WriteString(item.GetShortNr());
}

void CDMTxTranslationList::Load() {
  const SDataFileLoad result =
      m_file.Load([this](CDatablock& image, uint32_t) { return ReadContent(image); }, [this] { Clear(); });
  // Set only when the older file loaded whole; nVersion is then that file's version word.
  if (result.bLegacy)
    m_owner.Log("txtranslationsconvert",
                FileSpec().strLegacyName + " file converted from version: " + FormatVersion(result.nVersion),
                kInformation, 0);
  // Written once after every load: after a conversion, that save is what moves the records over.
  m_bChanged = true;
}
