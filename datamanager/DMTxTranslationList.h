#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "datamanager/DMKeyedMap.h"
#include "model/BaseTxTranslation.h"

// A transponder translation of the Data Manager.
class CDMTxTranslation : public CBaseTxTranslation {};

// The transponder translations (slot kTxTranslationList): an id chosen by the client (the
// transponder number) with the short number shown for it. The list hands out no ids.
//
// Requests (the shared body of CDMKeyedList):
//   128  i32 id, the text: stored under that id; answered with the translation (id first)
//   129  i32 id, the text: read over the one held; answered with the translation
//   130  i32 id: deleted (no log item); answered with the id
// A 128 for an id held already is dropped as well.
//
// Snapshot part: i32 count, then each translation's binary form, in id order. The console
// listing (GetListing) gives each id (the transponder number) with its short number, "There
// are no TxTranslations." when empty.
//
// File "TxTranslations.data" (DataFile.h, with a copy into the backup folder when the data
// folder cannot be written): the version word, i32 count, then per record i32 id and the text.
// The older "TxTranslationSetup.dat" has the same layout; while it exists it is read in place
// of the data file ("txtranslationsconvert" names its version) and removed only once
// "TxTranslations.data" holding its records is saved. Every load marks the list changed, so the
// file is written in the current form once after each start.
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMTxTranslationList : public CDMKeyedList<CDMTxTranslation> {
 public:
  explicit CDMTxTranslationList(CDataManager& owner);

  void Load() override;

  static SDataFileSpec FileSpec();

 private:
  std::unique_ptr<CMessage> Add(CMessage& message) override;
  bool ReadRecord(CZBBuffer& image, CDMTxTranslation& item) override;
  void WriteRecord(CDatablock& image, const CDMTxTranslation& item) const override;
  // A translation is listed by its short number.
  std::string ListingName(const CDMTxTranslation& item) const override { return item.GetShortNr(); }
};
