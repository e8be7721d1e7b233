#pragma once
#include <cstdint>
#include <memory>

#include "foundation/Parameters.h"
#include "kernel/ClientList.h"
#include "model/BasePassing.h"
#include "model/Run.h"

class CBaseModule;
class CData;
class CMessage;
class CTheMatrix;

// The Result Manager's live run, the base of its result table. Every change the Data Manager
// broadcasts is relayed to the module's clients with the broadcast's tag: the run to all
// clients, its ranges to the full ones, its containers to the clients that subscribed to the
// run through the module. A change of what results depend on makes the run recalculate.
//
// The containers are loaded while anybody needs them, by a request the module's thread waits
// for. A load that gets no answer in time drops the containers and releases them at the Data
// Manager; its late answer is never taken (the module drops it), and the load is tried again
// at the next tick while the run is still followed.
class CRMRun : public CRun {
 public:
  // The options that results depend on: started, the count-first, yellow, start-method,
  // counted-red choices, and 0x0080, which the lap rows read for the finish.
  static constexpr uint16_t kWatchedOptions = 0x1DFE;
  // Bytes of one submitted passing: its id and binary form.
  static constexpr uint32_t kSubmittedPassingSize = CBasePassing::kBinarySize;

  CRMRun(CBaseModule* pModule, CData* pData);
  ~CRMRun() override;

  // Hooks of the live run.
  void RunAdded(int64_t nTag) override;
  void RunChanging() override;
  void RunChanged(int64_t nTag) override;
  void RangeAdded(CBaseRange* pRange, int64_t nTag) override;
  void RangeModified(CBaseRange* pRange, int64_t nTag) override;
  void RangeRemoved(CBaseRange* pRange, int64_t nTag) override;
  void UpdateContainers() override;
  // Container batches, relayed to the run's own subscribers while it has any.
  void CompetitorsAdded(int64_t nTag) override;
  void CompetitorsModified(int64_t nTag) override;
  void CompetitorsRemoved(int64_t nTag) override;
  void AnnouncementsAdded(int64_t nTag) override;
  void AnnouncementsModified(int64_t nTag) override;
  void AnnouncementsRemoved(int64_t nTag) override;
  void CategoriesAdded(int64_t nTag) override;
  void CategoriesModified(int64_t nTag) override;
  void CategoriesRemoved(int64_t nTag) override;

  // The results must be computed again; the result table schedules it. Here it is counted.
  void Recalculate() override { ++m_nRecalculations; }
  uint32_t GetRecalculationCount() const { return m_nRecalculations; }

  // The result table's share of the module's work, which it overrides: a request of the
  // results channel (MSG_RUN_PASSINGS, MSG_PASSINGS_ADDED, MSG_RUN_PASSINGS_RELEASE,
  // MSG_RESULT_ROWS, MSG_RESULT_LAP, MSG_RESULT_ROWS_MODIFIED, MSG_RESULT_UNSUBSCRIBE) with the
  // cursor after the run id, returning the reply or null (here: passings a console submits go
  // to the Data Manager, the rest is ignored); a tick; a departing client of its results.
  virtual std::unique_ptr<CMessage> OnResultRequest(CMessage& request);
  virtual void OnTick();
  virtual void RemoveResultClient(const CModuleAddress& /*address*/) {}

  // MSG_RUN_SUBSCRIBE from a client: it joins the run's list; the reply holds the run id,
  // the competitors, the announcements and the categories.
  std::unique_ptr<CMessage> Subscribe(CMessage& request);
  // MSG_RUN_RELEASE from a client.
  void Unsubscribe(const CMessage& request);
  // The client leaves the run's list; the last one gone releases the containers.
  void RemoveClient(const CModuleAddress& address);
  CClientList* GetClientList() const { return m_pClients.get(); }

  // The passings of a client's MSG_PASSINGS_ADDED after the run id: u32 count, then per
  // passing its id and binary form. The whole request is read before anything is recorded; a
  // request that is cut, claims more than it holds, or carries a flag passing whose flag state
  // is above 4 or special flag above 3, records nothing. False then, with a log item.
  // Otherwise every passing becomes a pending passing of the run and one commit sends them.
  bool SubmitPassings(CMessage& message);

  void SetMatrix(CTheMatrix* pMatrix) { m_pMatrix = pMatrix; }
  CTheMatrix* GetMatrix() const { return m_pMatrix; }
  // Whether a container load timed out and waits for the next tick.
  bool IsLoadPending() const { return m_bLoadPending; }

 protected:
  bool NeedsContainers() const { return HasContainerObservers() || m_pClients != nullptr; }
  // Creates the containers, asks for them and waits; false (nothing kept) without an answer.
  bool LoadContainers();
  void RelayToAll(uint16_t nMessageId, int64_t nTag);
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority);

  CData* m_pDataClient;
  CTheMatrix* m_pMatrix = nullptr;
  uint16_t m_nSavedOptions = 0;
  uint16_t m_nWatchedOptionMask = kWatchedOptions;
  int64_t m_nSavedMinimumLapTime = 0;
  uint8_t m_nSavedType = 0;
  CParameters m_savedParameters;
  std::unique_ptr<CClientList> m_pClients;
  bool m_bLoadPending = false;
  uint32_t m_nRecalculations = 0;
};
