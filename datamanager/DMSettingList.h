#pragma once
#include <memory>
#include <string>

#include "datamanager/DMList.h"
#include "datamanager/DataFile.h"
#include "foundation/Parameters.h"

// The settings that every client shares (slot kSettingList): one map of key to text, named "".
//
// Requests, each answered as the reply to the sender with a copy to every other client, all
// with the request's inner id, and each marking the list changed whatever its outcome:
//   273, 274  string key, string value: the key is added or its text replaced; answered with
//             the key and the value
//   275       string key: the key is removed (also when it was not there); answered with the key
// A request that does not decode is dropped with a "datarequest" item and no answer.
//
// Snapshot part: the map's values (u32 count, then key and value strings in key order).
//
// File "Settings.data" (DataFile.h, with a copy into the backup folder when the data folder
// cannot be written): the version word, then from 0x03030000 on the map's binary form, before
// that a u32 count and the key and value strings (a key read twice keeps the later text). A load
// that stops leaves the settings empty and the list unchanged: nothing is written until a
// setting changes. "Setting data not loaded. " begins the load's error line.
//
// Everything runs on the Data Manager's thread; the owner outlives the list.
class CDMSettingList : public CDMList {
 public:
  // The last version word of the older layout.
  static constexpr uint32_t kLastOlderLayout = 0x0302FFFF;

  explicit CDMSettingList(CDataManager& owner);
  ~CDMSettingList() override;

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override;
  void WriteSnapshot(CZBBuffer& buffer) const override;
  void Clear() override;
  void Load() override;
  void Save(bool bOnlyWhenChanged) override;

  const CParameters& GetSettings() const { return m_settings; }
  bool IsChanged() const { return m_bChanged; }

  static SDataFileSpec FileSpec();

 private:
  std::string ReadContent(CZBBuffer& image, uint32_t nVersion);

  CDataManager& m_owner;
  CDataFile m_file;
  bool m_bChanged = false;
  CParameters m_settings{std::string()};
};
