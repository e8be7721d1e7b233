/*
 * Joins a view generator and the data adapter it reads into one service object that passes its
 * calls on to the generator. The factory builds that object and can let a caller prepare the
 * generator before the service is handed out.
 */
#include "views/DataViewService.h"

#include "dataclient/Data.h"
#include "views/DataClientViewData.h"
#include "views/ViewGenerator.h"

namespace {

// The generator with the data it reads, which lives exactly as long.
class CDataViewService : public CViewService {
 public:
  CDataViewService(CBaseModule* pManager, CData* pData, CPracticeTable* pPracticeTable)
      : m_data(pData), m_generator(pManager, &m_data, pPracticeTable) {}

  std::unique_ptr<CMessage> OnMessage(CMessage& request) override { return m_generator.OnMessage(request); }
  void CloseClientViews(const CModuleAddress& module, int64_t nHandle) override {
    m_generator.CloseClientViews(module, nHandle);
  }
  void DeleteAllViews() override { m_generator.DeleteAllViews(); }
  void RebuildAllViews() override { m_generator.RebuildAllViews(); }
  void OnTick() override { m_generator.OnTick(); }
  CViewGenerator& GetGenerator() { return m_generator; }

 private:
  // Must stay declared before m_generator, which keeps its address: members are destroyed in
  // reverse order, so the generator goes first.
  CDataClientViewData m_data;
  CViewGenerator m_generator;
};

}  // namespace

std::unique_ptr<CViewService> CreateDataViewService(CBaseModule* pManager, CData* pData,
                                                    CPracticeTable* pPracticeTable) {
  return CreateDataViewService(pManager, pData, pPracticeTable, nullptr);
}

std::unique_ptr<CViewService> CreateDataViewService(CBaseModule* pManager, CData* pData, CPracticeTable* pPracticeTable,
                                                    const std::function<void(CViewGenerator&)>& prepare) {
  // Without a manager or data client there is no service, and prepare is not called;
  // pPracticeTable is passed on unchecked.
  if (!pManager || !pData) return nullptr;
  auto pService = std::make_unique<CDataViewService>(pManager, pData, pPracticeTable);
  if (prepare) prepare(pService->GetGenerator());
  return pService;
}
