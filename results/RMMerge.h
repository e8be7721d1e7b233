#pragma once
#include <cstdint>
#include <memory>

#include "dataclient/Mirrors.h"
#include "kernel/ClientList.h"

class CBaseModule;
class CData;
class CMessage;

// The Result Manager's live merge, the base of its merged classification. Its own changes
// are relayed to all of the module's clients; a merge flagged for calculation (0x02) when it
// arrives, or whose flag becomes set, is rebuilt. Its rows and containers are followed while
// a client subscribed to it through the module, and their changes go to those clients.
class CRMMerge : public CMerge {
 public:
  static constexpr uint8_t kFlagCalculate = 0x02;

  CRMMerge(CBaseModule* pModule, CData* pData);
  ~CRMMerge() override;

  void OnAdded(int64_t nTag) override;
  void OnBeforeChange() override;
  void OnChanged(int64_t nTag) override;
  // Rows, announcements and categories, to the merge's own subscribers while it has any: the
  // rows of a message as one relay, announcements and categories one relay each.
  void OnRowsAdded(int64_t nTag) override;
  void OnRowsModified(int64_t nTag) override;
  void OnRowsRemoved(int64_t nTag) override;
  void OnAnnouncementListAdded(int64_t nTag) override;
  void OnAnnouncementListModified(int64_t nTag) override;
  void OnAnnouncementListRemoved(int64_t nTag) override;
  void OnCategoryListAdded(int64_t nTag) override;
  void OnCategoryListModified(int64_t nTag) override;
  void OnCategoryListRemoved(int64_t nTag) override;

  // The merged classification is computed again; the merge table does it. Here it is counted.
  virtual void Rebuild() { ++m_nRebuilds; }
  uint32_t GetRebuildCount() const { return m_nRebuilds; }
  // A step of the merged classification that the module posted to itself (the cursor after
  // the merge id); the merge table overrides it.
  virtual void OnRefresh(CMessage& /*message*/) {}
  virtual void OnTick();

  // MSG_MERGE_SUBSCRIBE from a client: it joins the merge's list; the reply holds the merge
  // id, the rows, the announcements and the categories.
  std::unique_ptr<CMessage> Subscribe(CMessage& request);
  void Unsubscribe(const CMessage& request);
  // The client leaves the merge's list; the last one gone releases the containers.
  void RemoveClient(const CModuleAddress& address);
  // Loads the rows and containers by a waited request while an observer or a subscribed
  // console needs them, and releases them with the last; a load that timed out is dropped,
  // released and tried again at the next tick.
  void UpdateSubscription() override;
  CClientList* GetClientList() const { return m_pClients.get(); }

 private:
  void RelayMerge(uint16_t nMessageId, int64_t nTag);

  uint32_t m_bSavedCalculate = 0;
  std::unique_ptr<CClientList> m_pClients;
  uint32_t m_nRebuilds = 0;
  bool m_bLoadPending = false;
};
