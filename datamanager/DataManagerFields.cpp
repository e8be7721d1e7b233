// The Data Manager's field definitions: the requests 16 to 18 of every kind, with the lists
// whose objects carry the values sent again after an addition or a removal, and the field file.
#include <string>
#include <vector>

#include "datamanager/DataFile.h"
#include "datamanager/DataManager.h"
#include "datamanager/DataStore.h"
#include "foundation/Datablock.h"
#include "foundation/IdText.h"
#include "kernel/MessageIds.h"

namespace {

// The lists whose objects carry the values of a kind's fields, in the order they follow a
// change; the protocol id under which each is sent again whole.
struct SFieldOwner {
  EDMList eList;
  uint16_t nListId;
};

std::vector<SFieldOwner> OwnersOf(uint32_t nKind) {
  switch (nKind) {
    case CDMFieldList::kTrackFields: return {{kTrackList, MSG_TRACK_LIST}};
    case CDMFieldList::kEventFields: return {{kEventList, MSG_EVENT_LIST}};
    case CDMFieldList::kRunFields: return {{kRunList, MSG_RUN_LIST}};
    case CDMFieldList::kCompetitorFields:
      return {{kEventList, MSG_EVENT_LIST}, {kRunList, MSG_RUN_LIST}, {kMergeList, MSG_MERGE_LIST}};
    default: return {};
  }
}

}  // namespace

std::unique_ptr<CMessage> CDataManager::OnFieldDefinition(CMessage& message) {
  const uint32_t nKind = message.GetUInt();
  // Whatever follows, the definitions count as changed: even a request that changed nothing
  // makes the next save write the field file (a kind above 3 has no other effect).
  SetFieldsChanged();
  if (message.IsFailed()) {
    DropRequest(message, "no kind");
    return nullptr;
  }
  if (!GetFieldList(nKind)) {
    DropRequest(message, "kind " + std::to_string(nKind) + " has no field list");
    return nullptr;
  }
  if (ApplyFieldDefinition(message, nKind)) ResendListsOfKind(nKind);
  return nullptr;
}

bool CDataManager::ApplyFieldDefinition(CMessage& message, uint32_t nKind) {
  CDMFieldList& fields = *GetFieldList(nKind);
  switch (message.m_nId) {
    case MSG_FIELD_ADDED:
      if (fields.IsFull()) {
        // Every reader keeps only so many: a further field would be cut, with its values, at
        // the next start.
        DropRequest(message, "the list of kind " + std::to_string(nKind) + " holds its " +
                                 std::to_string(fields.GetMaxCount()) + " fields already");
        return false;
      }
      if (!fields.Add(message)) {
        DropRequest(message, "the definition is cut short");
        return false;
      }
      for (const SFieldOwner& owner : OwnersOf(nKind))
        if (CDMList* pList = GetList(owner.eList)) pList->AddFieldValue(nKind);
      return true;
    case MSG_FIELD_REMOVED: {
      if (nKind == CDMFieldList::kCompetitorFields && !StoreSharedFieldRemoval(message)) return false;
      const int nIndex = fields.Remove(message);
      if (nIndex < 0) {
        DropRequest(message, "no such field");
        return false;
      }
      for (const SFieldOwner& owner : OwnersOf(nKind))
        if (CDMList* pList = GetList(owner.eList)) pList->RemoveFieldValue(nKind, nIndex);
      return true;
    }
    case MSG_FIELD_MODIFIED:
      // The values stay where they are: nothing else is sent.
      if (!fields.Modify(message)) DropRequest(message, "no such field, or the definition is cut short");
      return false;
    default:
      return false;
  }
}

bool CDataManager::StoreSharedFieldRemoval(CMessage& message) {
  const uint32_t nPosition = message.GetPosition();
  const uint32_t nIndex = message.GetUInt();
  const bool bCut = message.IsFailed();
  message.Seek(nPosition);
  // What does not name a field is refused by the list itself, which changes nothing.
  if (bCut || nIndex >= static_cast<uint32_t>(GetFieldList(CDMFieldList::kCompetitorFields)->GetCount())) return true;
  const int nField = static_cast<int>(nIndex);
  // Without a transaction each blob would be final on its own: no removal at all then.
  bool bStored = m_pStore->Begin();
  for (EDMList eList : {kEventList, kRunList, kMergeList})
    if (CDMList* pList = GetList(eList); bStored && pList) bStored = pList->StoreWithoutFieldValue(nField);
  if (bStored) {
    CDatablock image;
    image.WriteUInt(kVersionWord);
    m_pFields->WriteContent(image, nField);
    bStored = SaveBlob(kFieldsKey, image);
  }
  if (!bStored || !m_pStore->Commit()) {
    m_pStore->Rollback();
    DropRequest(message, "the store did not take the values without the field; nothing is changed");
    return false;
  }
  m_bFieldsKeyStored = true;
  return true;
}

void CDataManager::ResendListsOfKind(uint32_t nKind) {
  // Only the lists that exist: an empty part would tell the clients that a list has no objects.
  for (const SFieldOwner& owner : OwnersOf(nKind)) {
    if (!GetList(owner.eList)) continue;
    CMessage list(owner.nListId, CModuleAddress());
    WriteListPart(owner.eList, list);
    AnnounceToAll(list, 0);
  }
}

// --- the field file ----------------------------------------------------------------------------

SDataFileSpec CDataManager::FieldFileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "FieldInfo.data";
  spec.strName = "Fields";
  spec.strLoadError = "Error loading field info data. ";
  spec.eKind = EDataFileKind::kBackupCopy;
  spec.strBackupName = "FieldsInfo.data";
  spec.strLegacyName = "Fields.data";
  // A missing file is no different from an empty one: the defaults, saved at the next save.
  spec.bMissingIsNotFound = false;
  return spec;
}

void CDataManager::LoadFields() {
  const SDataFileLoad load = m_pFieldFile->Load(
      [this](CDatablock& image, uint32_t nVersion) { return m_pFields->ReadContent(image, nVersion); },
      [this] { SetDefaultFieldHeaders(); });
  m_bFieldsChanged = false;
  m_bFieldsKeyStored = false;
  CZBBuffer stored;
  if (LoadBlob(kFieldsKey, stored) == EBlobRead::kFound) {
    // A removal's blobs were committed and the file may not have followed: the definitions that
    // the blobs follow are these. One that does not read leaves the file's, and goes with the
    // next save of the file.
    m_bFieldsKeyStored = true;
    stored.Rewind();
    const uint32_t nVersion = stored.GetUInt();
    CDMFieldLists fromStore(this);
    if (!stored.IsFailed() && nVersion <= kVersionWord && fromStore.ReadContent(stored, nVersion).empty()) {
      for (uint32_t nKind = 0; nKind < CDMFieldList::kKindCount; ++nKind) m_pFields->Get(nKind).Swap(fromStore.Get(nKind));
      Log("fieldsrestore", "The field definitions are read from the store, where a field's removal left them", 100, 0);
      m_bFieldsChanged = true;
      return;
    }
  }
  if (!load.IsLoaded()) {
    // What a stop left half read goes; the next save writes the defaults.
    SetDefaultFieldHeaders();
    m_bFieldsChanged = true;
    return;
  }
  if (load.bLegacy) {
    Log("fieldsconvert", "Fields.data file converted from version: " + FormatVersion(load.nVersion), 100, 0);
    // The periodic save writes the new file; the older one goes only after that.
    m_bFieldsChanged = true;
  }
}

void CDataManager::SaveFields(bool bOnlyWhenChanged) {
  const EDataFileSave eSave = m_pFieldFile->Save(m_bFieldsChanged, bOnlyWhenChanged,
                                                 [this](CDatablock& image) { m_pFields->WriteContent(image); });
  // A backup's copy of the file changes nothing in the store.
  if (!m_bFieldsKeyStored || m_pFiles->GetSink()) return;
  if (eSave == EDataFileSave::kSaved || eSave == EDataFileSave::kUnchanged) {
    // The file holds the definitions now.
    DeleteBlob(kFieldsKey, &m_bFieldsKeyStored);
  } else if (eSave == EDataFileSave::kFailed) {
    // Still in the store's hands: with the definitions as they are now.
    CDatablock image;
    image.WriteUInt(kVersionWord);
    m_pFields->WriteContent(image);
    SaveBlob(kFieldsKey, image);
  }
}
