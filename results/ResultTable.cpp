#include "results/ResultTable.h"

#include "dataclient/Data.h"
#include "kernel/Message.h"

CResultTable::CResultTable(CBaseModule* pModule, CData* pData)
    : CRMRun(pModule, pData), m_pPlaceholderLap(std::make_unique<CLapRow>()) {
  m_pCurrentFlagLap = m_pPlaceholderLap.get();
  m_pLatestFlagLap = m_pPlaceholderLap.get();
}

CResultTable::~CResultTable() = default;

std::unique_ptr<CMessage> CResultTable::OnResultRequest(CMessage& request) { return CRMRun::OnResultRequest(request); }
void CResultTable::OnTick() { CRMRun::OnTick(); }
void CResultTable::RemoveResultClient(const CModuleAddress&) {}
void CResultTable::ScheduleRecalculation() {}
void CResultTable::RunChanged(int64_t nTag) { CRMRun::RunChanged(nTag); }
void CResultTable::CompetitorsAdded(int64_t nTag) { CRMRun::CompetitorsAdded(nTag); }
void CResultTable::CompetitorsModified(int64_t nTag) { CRMRun::CompetitorsModified(nTag); }
void CResultTable::CompetitorsRemoved(int64_t nTag) { CRMRun::CompetitorsRemoved(nTag); }
void CResultTable::CategoriesModified(int64_t nTag) { CRMRun::CategoriesModified(nTag); }
void CResultTable::AddObserver(CResultsObserver* pObserver) { CResultsSubject::AddObserver(pObserver); }
int CResultTable::RemoveObserver(CResultsObserver* pObserver) { return CResultsSubject::RemoveObserver(pObserver); }
void CResultTable::Notify(int32_t nKind, CObjectVector<CBasePassing>* pPassings, int64_t nTag) {
  CPassingsSubject::Notify(nKind, pPassings, nTag);
}
