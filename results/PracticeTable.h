#pragma once
#include <cstdint>
#include <string>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "foundation/TimeText.h"
#include "model/DMCommObserver.h"
#include "model/OverridableSubjects.h"
#include "results/PracticeRow.h"
#include "results/PracticeRowIndex.h"
#include "results/PracticeTransponderInfo.h"

class CBaseDataComm;
class CBaseModule;
class CZBBuffer;
class CDMCommClient;

// The practice table: while no run is started, every transponder from 10000 on that passes a
// timeline whose id has 1 or 4 in its second byte gets a row with its laps (a passing without
// transponder or without a time is passed over); a row that has not passed for the timeout
// is dropped. The fastest lap of the practice and its holder's
// name are kept. Every change is told to the observers (the practice views), in the order
// removed (3), modified (2), added (1); during the call the change lists say which rows.
//
// The table also keeps an information record per transponder ever seen (rows come and go,
// records stay) in "Data/TransponderInfo.data" below the data folder, and the three practice
// settings in its module's settings:
//   "practice/minimumlaptime" (15), "practice/timeout" (3600), "practice/cachetimeout" (14400),
// whole seconds, held in microseconds.
//
// The file: Load reads it with read access only and creates nothing. A file of a newer
// version, or one cut short, is moved aside and reported (the records read before the cut
// stay); one that cannot even be moved aside is never saved over. A number met twice updates
// the record held. Save replaces the file atomically; a failed save is reported, and the next
// save tick tries again. Records that came since the last save are saved when the module stops.
//
// Nothing is downloaded: the refresh only decides which records are due, takes them 100 at a
// time and logs that it does, naming the user's Internet proxy (the environment's http_proxy,
// else HTTP_PROXY) without any user name or password it holds.
//
// The module, the decoder client and the data client must outlive the table. Everything runs
// on the module's thread.
class CPracticeTable : public CDMCommObserver, public CPracticeSubject {
 public:
  static constexpr uint32_t kFileVersion = 0x01000000;
  static constexpr const char* kFolderName = "Data";
  static constexpr const char* kFileName = "TransponderInfo.data";
  static constexpr const char* kLogLabel = "practicetable";
  static constexpr const char* kMinimumLapTimeKey = "practice/minimumlaptime";
  static constexpr const char* kTimeoutKey = "practice/timeout";
  static constexpr const char* kCacheTimeoutKey = "practice/cachetimeout";
  // A file larger than this is not read (a record is a few dozen bytes).
  static constexpr uint64_t kMaxFileSize = 64u << 20;
  // Transponders below this number are test and service transponders, never practised with.
  static constexpr uint32_t kFirstTransponder = 10000;
  // The number of a passing without transponder.
  static constexpr uint32_t kNoTransponder = 0xFFFFFFFF;
  // Ticks of 200 ms between expiries (121), saves (1201) and refreshes (61).
  static constexpr int32_t kExpiryTicks = 120;
  static constexpr int32_t kSaveTicks = 1200;
  static constexpr int32_t kRefreshTicks = 61;
  static constexpr int kRequestBatch = 100;
  // Change kinds told to the observers.
  enum : int32_t { kRowsAdded = 1, kRowsModified = 2, kRowsRemoved = 3 };

  // Makes "Data/" below the data folder (ending with '/'; empty: no file) when missing, attaches to the
  // decoder client (may be null), and loads the file and the settings. pDataComm (may be
  // null: never a run) tells whether a run is started.
  CPracticeTable(CBaseModule* pModule, CDMCommClient* pDecoderClient, CBaseDataComm* pDataComm,
                 const std::string& strDataFolder);
  // Detaches and deletes every row and record; nothing is saved (see SaveIfChanged).
  ~CPracticeTable() override;
  CPracticeTable(const CPracticeTable&) = delete;
  CPracticeTable& operator=(const CPracticeTable&) = delete;

  // CDMCommObserver: the decoder module's passings, taken one by one while no run is started.
  void OnPassings(CObjectVector<CBasePassing>* pPassings) override;
  // Every 200 ms: expiry, save and refresh by their counters, which stand still while a run is
  // started.
  void OnTick();

  void AddPassing(const CBasePassing& passing);
  // The row of the transponder, which joins the modified rows; null when there is none.
  CPracticeRow* FindRow(uint32_t nTransponder);
  CPracticeRow* NewRow(uint32_t nTransponder);
  void ExpireRows();
  void RecomputeBest();
  void NotifyChanges();

  // The file, then the settings (read whatever the file does).
  void Load();
  // The file, then the settings; false when the file could not be written.
  bool Save();
  // Save, only when records came or changed since the last save (the module's stop).
  bool SaveIfChanged();
  // The file's image into the records (a number met twice updates the record held): the
  // reason it stopped early, empty when it was read whole. What was read before stays.
  std::string ReadImage(CZBBuffer& image);
  void WriteImage(CZBBuffer& image);
  void ReadProxySetting();
  void RefreshTransponderInfo();
  // An information text (an element "competitors" with one child element per transponder,
  // "transponder" naming it) applied to the records held; the rows shown are told as modified.
  void ApplyTransponderInfo(const std::string& strXml);

  // The proxy text as the log shows it: the "http=" entry of a per-protocol list, without
  // user name and password, at most 200 bytes; empty when the proxy is not enabled.
  static std::string ProxyText(bool bEnabled, const std::string& strServer);

  bool IsRunStarted() const;
  std::string GetFilePath() const { return m_strFolder + kFileName; }
  const std::string& GetProxyText() const { return m_strProxyText; }
  // The request list of the last refresh that had due records: quoted numbers, ", " apart.
  const std::string& GetLastRequest() const { return m_strLastRequest; }
  bool HasUnsavedRecords() const { return m_bRecordsChanged; }

  CPracticeRow* GetRow(uint32_t nTransponder) const { return m_rowIndex.Find(nTransponder); }
  CPracticeTransponderInfo* GetInfo(uint32_t nNumber) const { return m_infoByNumber.Lookup(nNumber); }
  const CObjectVector<CPracticeRow>& GetRows() const { return m_rows; }
  const CObjectVector<CPracticeRow>& GetAddedRows() const { return m_addedRows; }
  const CObjectVector<CPracticeRow>& GetModifiedRows() const { return m_modifiedRows; }
  const CObjectVector<CPracticeRow>& GetLappedRows() const { return m_lappedRows; }
  const CObjectVector<CPracticeRow>& GetRemovedRows() const { return m_removedRows; }
  const CObjectVector<CPracticeTransponderInfo>& GetInfoList() const { return m_infoList; }
  const CObjectVector<CPracticeTransponderInfo>& GetPendingInfo() const { return m_pendingInfo; }
  int GetInfoCount() const { return m_infoByNumber.GetCount(); }

  CDMCommClient* m_pDecoderClient;
  CBaseDataComm* m_pDataComm;
  CBaseModule* m_pModule;
  int32_t m_nExpiryTicks = 0;
  int32_t m_nSaveTicks = 0;
  int32_t m_nRefreshTicks = 0;
  int64_t m_nLastPassingTime = 0;
  int64_t m_nBestLap = kNoTime;
  std::string m_strBestName;
  int64_t m_nMinimumLapTime = 15 * kOneSecond;
  int64_t m_nTimeout = kOneHour;
  int64_t m_nCacheTimeout = 4 * kOneHour;

 private:
  void Log(const std::string& strText, uint8_t nPriority);
  // The file whole into the records; a bad file is moved aside.
  void LoadFile();
  void ReadSettings();
  void WriteSettings();
  void MoveFileAside(const std::string& strWhy);
  // A record read from the file (or its texts into the one held under its number).
  void TakeRecord(CPracticeTransponderInfo* pRead);

  std::string m_strFolder;  // "<data folder>Data/"
  std::string m_strProxyText;
  std::string m_strLastRequest;
  // Records were made or changed since the last save.
  bool m_bRecordsChanged = false;
  // A bad file stayed where it was: a save would destroy what it holds.
  bool m_bKeepFile = false;
  CObjectMap<uint32_t, CPracticeRow> m_rowsByTransponder;
  // The same rows for the lookup of every passing.
  CPracticeRowIndex m_rowIndex;
  CObjectVector<CPracticeRow> m_addedRows;
  CObjectVector<CPracticeRow> m_modifiedRows;
  CObjectVector<CPracticeRow> m_lappedRows;
  CObjectVector<CPracticeRow> m_removedRows;
  CObjectVector<CPracticeRow> m_rows;
  CObjectMap<uint32_t, CPracticeTransponderInfo> m_infoByNumber;
  CObjectVector<CPracticeTransponderInfo> m_infoList;
  CObjectVector<CPracticeTransponderInfo> m_pendingInfo;
};
