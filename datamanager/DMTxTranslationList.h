#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "datamanager/DMKeyedMap.h"
#include "datamanager/DMList.h"
#include "datamanager/DataFile.h"
#include "model/BaseTxTranslation.h"

// A transponder translation of the Data Manager.
class CDMTxTranslation : public CBaseTxTranslation {};

// The transponder translations (slot kTxTranslationList): an id chosen by the client (the
// transponder number) with the short number shown for it. The list hands out no ids.
//
// Requests, each answered as the reply to the sender with a copy to every other client, all
// with the request's inner id, and each marking the list changed whatever its outcome:
//   128  i32 id, the text: stored under that id; answered with the translation (id first)
//   129  i32 id, the text: read over the one held; answered with the translation
//   130  i32 id: deleted (no log item); answered with the id
// A request that does not decode, a 128 for an id held already, or a 129 or 130 for an id not
// held is dropped with a "datarequest" item and answered with nothing.
//
// Snapshot part: i32 count, then each translation's binary form, in id order.
//
// File "TxTranslations.data" (DataFile.h, with a copy into the backup folder when the data
// folder cannot be written): the version word, i32 count, then per record i32 id and the text.
// The older "TxTranslationSetup.dat" has the same layout; while it exists it is read in place
// of the data file ("txtranslationsconvert" names its version) and removed only once
// "TxTranslations.data" holding its records is saved. Every load marks the list changed, so the
// file is written in the current form once after each start.
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMTxTranslationList : public CDMList {
 public:
  explicit CDMTxTranslationList(CDataManager& owner);
  ~CDMTxTranslationList() override;

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override;
  void WriteSnapshot(CZBBuffer& buffer) const override;
  void Clear() override;
  void Load() override;
  void Save(bool bOnlyWhenChanged) override;

  // Stores the translation under its id, freeing one held there.
  CDMTxTranslation* Insert(std::unique_ptr<CDMTxTranslation> pTranslation);
  CDMTxTranslation* Find(int32_t nId) const { return m_translations.Find(nId); }
  void Remove(int32_t nId) { m_translations.Remove(nId); }
  int GetCount() const { return m_translations.GetCount(); }
  bool IsChanged() const { return m_bChanged; }

  static SDataFileSpec FileSpec();

 private:
  std::unique_ptr<CMessage> Add(CMessage& message);
  std::unique_ptr<CMessage> Modify(CMessage& message);
  std::unique_ptr<CMessage> Delete(CMessage& message);
  std::string ReadContent(CZBBuffer& image);

  CDataManager& m_owner;
  CDataFile m_file;
  bool m_bChanged = false;
  CDMKeyedMap<CDMTxTranslation> m_translations;
};
