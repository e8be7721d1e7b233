/*
 * Keeps one map of text settings in step between the clients and the settings file. A request
 * changes the map and is answered with the key it names, and the changed flag it raises is handed
 * to the file object when the list is saved. Loading lowers that flag again and picks the reader
 * by the file's version word.
 */
#include "datamanager/DMSettingList.h"

#include "datamanager/DataManager.h"
#include "datamanager/MyParameters.h"
#include "foundation/Datablock.h"
#include "kernel/MessageIds.h"

CDMSettingList::CDMSettingList(CDataManager& owner) : m_owner(owner), m_file(owner.GetDataFiles(), FileSpec()) {}

CDMSettingList::~CDMSettingList() { Clear(); }

SDataFileSpec CDMSettingList::FileSpec() {
  SDataFileSpec spec;
  spec.strFileName = "Settings.data";
  spec.strName = "Settings";
  spec.strLoadError = "Setting data not loaded. ";
  spec.eKind = EDataFileKind::kBackupCopy;
  spec.bMissingIsNotFound = false;
  return spec;
}

std::unique_ptr<CMessage> CDMSettingList::OnMessage(CMessage& message) {
  if (message.m_nId < MSG_OPTION_ADDED || message.m_nId > MSG_OPTION_REMOVED) return nullptr;
  m_bChanged = true;
  std::string strKey, strValue;
  message.ReadString(strKey);
  if (message.m_nId != MSG_OPTION_REMOVED) message.ReadString(strValue);
  // One check after both reads and before the map is touched: a request that ends inside its value
  // cannot put a partial text under the key.
  if (message.IsFailed()) {
    m_owner.DropRequest(message, "the setting is cut short");
    return nullptr;
  }
  std::unique_ptr<CMessage> pAnswer = CDataManager::NewAnnouncement(message);
  pAnswer->WriteString(strKey);
  if (message.m_nId == MSG_OPTION_REMOVED) {
    m_settings.Remove(strKey);
  } else {
    m_settings.Set(strKey, strValue);
    pAnswer->WriteString(strValue);
  }
  return m_owner.AnnounceChange(message, std::move(pAnswer));
}

void CDMSettingList::WriteSnapshot(CZBBuffer& buffer) const { m_settings.WriteValues(buffer); }

void CDMSettingList::Clear() { m_settings.Clear(std::string()); }

void CDMSettingList::Load() {
  m_file.Load([this](CDatablock& image, uint32_t nVersion) { return ReadContent(image, nVersion); });
  m_bChanged = false;
}

std::string CDMSettingList::ReadContent(CZBBuffer& image, uint32_t nVersion) {
  // Read aside and taken only whole: a stopped load leaves the settings as they were.
  if (nVersion > kLastOlderLayout) {
    // Version 0x03030000 is the first above kLastOlderLayout and is read here; 0x0302FFFF still
    // goes to the older form. A returned text reports the failure, an empty one success.
    CParameters read{std::string()};
    if (!read.Serialize(image, true)) return "File is cut short";
    m_settings = read;
  } else {
    CMyParameters read;
    if (!read.ReadOlderForm(image)) return "File is cut short";
    m_settings = read;
  }
  // Both branches replace the whole map object, so its name is set anew after either.
  m_settings.SetName(std::string());
  return std::string();
}

void CDMSettingList::Save(bool bOnlyWhenChanged) {
  m_file.Save(m_bChanged, bOnlyWhenChanged,
              [this](CDatablock& image) { m_settings.Serialize(image, false); });
}
