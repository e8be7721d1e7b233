#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "datamanager/DMPassing.h"
#include "kernel/Message.h"
#include "model/BaseRun.h"

class CDataManager;

// The Data Manager's run. While a client follows its passings (112, until the last 115) it
// keeps them in memory by id and takes in every new passing of the current run that it is
// offered; while nobody follows them it takes none (those passings still belong to it through
// its open range in the passing file).
//
// Everything runs on the Data Manager's thread; the owner outlives the run.
class CDMRun : public CBaseRun {
 public:
  explicit CDMRun(CDataManager& owner);
  ~CDMRun() override;

  // The passing intake. OfferPassing: true when the run took the passing, which then carries
  // what the run set in it (timeline, competitor, driver, calculated bits).
  bool OfferPassing(CDMPassing& passing);
  // A stored passing that a client rewrote (114).
  void UpdatePassing(const CDMPassing& passing);
  // Puts the passing into the run's map (a passing under the same id is replaced); false when
  // the run refuses it.
  bool AcceptPassing(std::unique_ptr<CDMPassing> pPassing, bool bAllowNewCompetitor);

  // Who follows the run's passings.
  void AddPassingClient(const CModuleAddress& address);
  void RemovePassingClient(const CModuleAddress& address);
  bool HasPassingClients() const { return !m_passingClients.empty(); }
  void ClearPassings();
  bool ArePassingsLoaded() const { return m_bPassingsLoaded; }
  const std::map<uint32_t, std::unique_ptr<CDMPassing>>& GetPassingMap() const { return m_passings; }

 private:
  CDataManager& m_owner;
  std::vector<CModuleAddress> m_passingClients;
  bool m_bPassingsLoaded = false;
  std::map<uint32_t, std::unique_ptr<CDMPassing>> m_passings;
};
