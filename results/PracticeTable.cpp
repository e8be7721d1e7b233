/*
 * Turns decoder passings into practice rows and tells the observers what changed. A passing goes
 * from OnPassings to AddPassing, which finds or makes the row, hands it the passing, compares its
 * best lap with the table's and ends in NotifyChanges. Changed rows gather in the change lists
 * until NotifyChanges reports them and empties the lists. OnTick drives expiry, saving and refresh
 * from three separate counters. Rows and records belong to the two maps, while the vectors and the
 * index point at the same objects; an expired row leaves the map and is deleted once the observers
 * have been told.
 */
#include "results/PracticeTable.h"

#include <filesystem>
#include <system_error>

#include "dataclient/BaseDataComm.h"
#include "kernel/BaseModule.h"
#include "model/BasePassing.h"
#include "model/DMCommClient.h"

CPracticeTable::CPracticeTable(CBaseModule* pModule, CDMCommClient* pDecoderClient, CBaseDataComm* pDataComm,
                               const std::string& strDataFolder)
    : m_pDecoderClient(pDecoderClient),
      m_pDataComm(pDataComm),
      m_pModule(pModule),
      m_strFolder(strDataFolder.empty() ? std::string() : strDataFolder + kFolderName + "/") {
  std::error_code ec;
  // create_directories also returns false when the folder already exists, so the error code
  // decides whether there is anything to report.
  if (!m_strFolder.empty() && !std::filesystem::create_directories(m_strFolder, ec) && ec)
    Log("Folder '" + m_strFolder + "' could not be made (" + ec.message() + ")", 10);
  Attach(m_pDecoderClient);
  Load();
}

CPracticeTable::~CPracticeTable() {
  Detach(m_pDecoderClient);
  m_infoByNumber.DeleteAll();
  m_rowsByTransponder.DeleteAll();
  m_rowIndex.Clear();
  // Rows still in a change list (a notification that never ended) are among the map's.
  m_rows.RemoveAll();
  m_addedRows.RemoveAll();
  m_modifiedRows.RemoveAll();
  m_lappedRows.RemoveAll();
  m_removedRows.RemoveAll();
  m_infoList.RemoveAll();
  m_pendingInfo.RemoveAll();
}

bool CPracticeTable::IsRunStarted() const { return m_pDataComm && m_pDataComm->GetCurrentRun(); }

void CPracticeTable::Log(const std::string& strText, uint8_t nPriority) {
  if (m_pModule) m_pModule->Log(kLogLabel, strText, nPriority, 0);
}

// --- passings ------------------------------------------------------------------------------

void CPracticeTable::OnPassings(CObjectVector<CBasePassing>* pPassings) {
  if (!pPassings || IsRunStarted()) return;
  for (CBasePassing* pPassing : *pPassings)
    if (pPassing) AddPassing(*pPassing);
}

void CPracticeTable::AddPassing(const CBasePassing& passing) {
  const uint32_t nTransponder = passing.GetTransponderNumber();
  // A passing without transponder (a photocell) has nobody to make a row for.
  if (nTransponder < kFirstTransponder || nTransponder == kNoTransponder) return;
  // The second byte of the id picks the timeline: 0x0402 gives 4 and counts, 0x0201 gives 2 and is
  // passed over.
  const uint32_t nLine = static_cast<uint32_t>(passing.GetTimelineId()) >> 8 & 0xFF;
  if (nLine != 1 && nLine != 4) return;
  // A passing without a time would start every lap from nowhere.
  if (passing.GetTimeOfDay() == kNoTime) return;
  CPracticeRow* pRow = FindRow(nTransponder);
  if (!pRow) pRow = NewRow(nTransponder);
  pRow->AddPassing(passing);
  m_nLastPassingTime = passing.GetTimeOfDay();
  if (m_nBestLap == kNoTime || pRow->m_nBestLap < m_nBestLap) {
    m_nBestLap = pRow->m_nBestLap;
    m_strBestName = pRow->GetDisplayName();
  }
  m_lappedRows.Add(pRow);
  NotifyChanges();
}

CPracticeRow* CPracticeTable::FindRow(uint32_t nTransponder) {
  CPracticeRow* pRow = GetRow(nTransponder);
  if (pRow) m_modifiedRows.Add(pRow, true);
  return pRow;
}

// The caller must have found no row for this number: a second one would take the first one's place
// in the index while both stayed in m_rows.
CPracticeRow* CPracticeTable::NewRow(uint32_t nTransponder) {
  CPracticeTransponderInfo* pInfo = m_infoByNumber.Lookup(nTransponder);
  if (!pInfo) {
    pInfo = new CPracticeTransponderInfo(nTransponder);
    m_infoByNumber.SetAt(nTransponder, pInfo);
    m_infoList.Add(pInfo);
    m_bRecordsChanged = true;
  }
  m_pendingInfo.Add(pInfo, true);
  auto* pRow = new CPracticeRow(nTransponder, pInfo, m_nMinimumLapTime, m_nTimeout);
  m_rows.Add(pRow);
  m_rowsByTransponder.SetAt(nTransponder, pRow);
  m_rowIndex.Set(nTransponder, pRow);
  m_addedRows.Add(pRow);
  return pRow;
}

// --- expiry and notifications --------------------------------------------------------------

void CPracticeTable::ExpireRows() {
  const int64_t nNow = GetNow();
  // Survivors are gathered apart, so that m_rows does not change while the loop walks it; they
  // keep their order.
  CObjectVector<CPracticeRow> kept;
  for (CPracticeRow* pRow : m_rows) {
    if (pRow->IsExpired(nNow)) {
      m_rowsByTransponder.Remove(pRow->m_nTransponder);
      m_rowIndex.Erase(pRow->m_nTransponder);
      m_removedRows.Add(pRow);
    } else {
      kept.Add(pRow);
    }
  }
  if (m_removedRows.GetCount() > 0) m_rows = kept;
  RecomputeBest();
  NotifyChanges();
}

void CPracticeTable::RecomputeBest() {
  m_nBestLap = kNoTime;
  m_strBestName.clear();
  for (CPracticeRow* pRow : m_rows) {
    // A row whose best is still kNoTime cannot win, and on a tie the earlier row keeps the title:
    // with 18.2, 17.9 and 17.9 seconds the second row's name stays.
    if (pRow->m_nBestLap < m_nBestLap) {
      m_nBestLap = pRow->m_nBestLap;
      m_strBestName = pRow->GetDisplayName();
    }
  }
}

void CPracticeTable::NotifyChanges() {
  if (m_removedRows.GetCount() > 0) {
    Notify(kRowsRemoved, 0);
    // The observers read these rows during the call above; now the rows themselves are deleted.
    // ExpireRows has already taken them out of the map, the index and m_rows.
    m_removedRows.DeleteAll();
  }
  if (m_modifiedRows.GetCount() > 0) {
    Notify(kRowsModified, 0);
    m_modifiedRows.RemoveAll();
  }
  if (m_addedRows.GetCount() > 0) {
    Notify(kRowsAdded, 0);
    m_addedRows.RemoveAll();
  }
  // The lapped rows have no notification of their own: observers can read them only during the
  // calls above.
  m_lappedRows.RemoveAll();
}

// --- timer ---------------------------------------------------------------------------------

void CPracticeTable::OnTick() {
  if (IsRunStarted()) return;
  if (++m_nExpiryTicks > kExpiryTicks) {
    m_nExpiryTicks = 0;
    ExpireRows();
  }
  if (++m_nSaveTicks > kSaveTicks) {
    m_nSaveTicks = 0;
    Save();
  }
  if (++m_nRefreshTicks >= kRefreshTicks) {
    m_nRefreshTicks = 0;
    ReadProxySetting();
    RefreshTransponderInfo();
  }
}
