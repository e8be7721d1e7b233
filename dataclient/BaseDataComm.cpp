/*
 * Finds a translation by its short number, hands out and writes the field definitions, and empties
 * the containers at the end. The field-list methods reach their list through GetFieldListOfKind,
 * the one place that checks the kind. The touched lists only point at objects held elsewhere, so
 * they are emptied without deleting what they point at.
 */
#include "dataclient/BaseDataComm.h"

#include "foundation/ZBBuffer.h"

CBaseDataComm::CBaseDataComm() = default;

CBaseDataComm::~CBaseDataComm() {
  // Normally empty by now (the client clears itself); whatever is left goes here.
  m_touchedTracks.RemoveAll();
  m_touchedEvents.RemoveAll();
  m_touchedRuns.RemoveAll();
  m_touchedMerges.RemoveAll();
  m_touchedTranslations.RemoveAll();
  m_removedTranslations.DeleteAll();
  m_touchedChampionships.RemoveAll();
  m_translations.DeleteAll();
  m_championships.DeleteAll();
  for (CObjectVector<CBaseField>& list : m_fieldLists) list.DeleteAll();
}

CBaseTxTranslation* CBaseDataComm::FindTxTranslation(const std::string& strShortNr) const {
  // The map is keyed by transponder number, so finding a short number means walking the entries;
  // the first match wins.
  for (const auto& entry : m_translations)
    if (entry.second->GetShortNr() == strShortNr) return entry.second;
  return nullptr;
}

CObjectVector<CBaseField>* CBaseDataComm::GetFieldListOfKind(uint32_t nKind) {
  return nKind < kFieldListCount ? &m_fieldLists[nKind] : nullptr;
}

int CBaseDataComm::GetFieldCount(uint32_t nKind) {
  const CObjectVector<CBaseField>* pList = GetFieldListOfKind(nKind);
  return pList ? pList->GetCount() : 0;
}

CBaseField* CBaseDataComm::GetFieldDef(uint32_t nKind, int nIndex) {
  CObjectVector<CBaseField>* pList = GetFieldListOfKind(nKind);
  // Only a negative position is turned away here; one past the end is left to ElementAt.
  return pList && nIndex >= 0 ? pList->ElementAt(nIndex) : nullptr;
}

void CBaseDataComm::WriteFieldLists(CZBBuffer& buffer) {
  for (uint32_t nKind = 0; nKind < kFieldListCount; ++nKind) WriteFieldList(nKind, buffer);
}

void CBaseDataComm::WriteFieldList(uint32_t nKind, CZBBuffer& buffer) {
  CObjectVector<CBaseField>* pList = GetFieldListOfKind(nKind);
  if (!pList) return;
  // The count goes first, so a reader knows how many definitions follow.
  buffer.WriteUInt(static_cast<uint32_t>(pList->GetCount()));
  for (CBaseField* pField : *pList) pField->Serialize(buffer, false);
}

void CBaseDataComm::ClearTouched() {
  m_touchedTracks.RemoveAll();
  m_touchedEvents.RemoveAll();
  m_touchedRuns.RemoveAll();
  m_touchedMerges.RemoveAll();
  m_touchedTranslations.RemoveAll();
  m_removedTranslations.RemoveAll();
  m_touchedChampionships.RemoveAll();
}
