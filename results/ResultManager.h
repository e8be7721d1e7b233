#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "dataclient/DataCallback.h"
#include "dataclient/DataComm.h"
#include "kernel/BaseModule.h"
#include "kernel/ClientList.h"
#include "kernel/ModuleDescriptor.h"
#include "model/DMCommObserver.h"
#include "model/Subjects.h"
#include "results/RMEvent.h"
#include "results/RMMerge.h"
#include "results/RMRun.h"
#include "results/RMTrack.h"
#include "results/ResultTable.h"
#include "results/ViewService.h"

class CDMComm;
class CPracticeTable;
class CTheMatrix;

// The live objects the Result Manager's data client makes: the result table and the merged
// classification take the places of CRMRun and CRMMerge here.
using CRMDataComm = CDataComm<CRMTrack, CRMEvent, CResultTable, CRMMerge>;

struct SResultManagerSetup {
  // The data folder (the result-calculation file lives below it) and the host name the
  // module answers subscriptions with; the product record's when made by the program.
  std::string strDataFolder;
  std::string strHostName;
  // Makes the view service; none: the module serves no views.
  CViewServiceFactory viewFactory = nullptr;

  static SResultManagerSetup FromPackage(CViewServiceFactory viewFactory);
};

// Module 5, "Result Manager": a live copy of the Data Manager's data and of the decoder
// module's passings, served to the module's own clients as a second data server, and the home
// of the result tables, merged classifications and views.
//
// Clients subscribe with protocol 0x01010000 into the full list (a non-zero first value) or
// the basic one; basic clients hear only what goes to all clients and read a snapshot
// without ranges, translations and championships. Only a listed client is served: any other
// sender's request but MSG_SUBSCRIBE is dropped and logged. A client's change requests (the
// data protocol's change ids) are forwarded unchanged to the bound Data Manager, whose
// broadcast comes back through the live copy and is relayed to every client; anything else a
// client sends that the module does not handle is dropped and logged. MSG_UNSUBSCRIBE takes
// the client out of everything, as its departure does, and is never forwarded: at the Data
// Manager it would unsubscribe the module itself.
//
// Everything runs on the module's thread; only container loads wait (for the Data Manager).
class CResultManager : public CBaseModule,
                       public CDataCallback,
                       public CDMCommObserver,
                       public CTxTranslationsObserver,
                       public CChampionshipsObserver,
                       public CSettingObserver {
 public:
  static constexpr uint16_t kModuleId = 5;
  static constexpr const char* kModuleName = "Result Manager";
  static constexpr uint32_t kProtocolVersion = 0x01010000;
  static constexpr uint32_t kTickMs = 200;
  // SendToClients values: all clients, full clients only.
  static constexpr uint32_t kAllClients = 0;
  static constexpr uint32_t kFullClients = 1;
  static constexpr const char* kRequestLabel = "resultrequest";
  // Result-setting defaults that replace a missing or out-of-range value.
  static constexpr int32_t kDefaultBunchFinishMilli = 1120;

  explicit CResultManager(SResultManagerSetup setup);
  ~CResultManager() override;

  static CModuleDescriptor GetDescriptor(CViewServiceFactory viewFactory);

  // Module interface.
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override;
  void SendToClients(const CMessage& message, uint32_t nValue) override;
  void OnStart() override;
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override;
  void OnTimer() override;

  // CDataCallback.
  void OnAllDataLoaded() override;
  void OnDisconnected() override;
  void OnRunAdded(CRun* pRun) override;
  void OnFieldAdded(uint32_t nKind, CBaseField* pField) override;
  void OnFieldModified(uint32_t nKind, CBaseField* pField) override;
  void OnFieldRemoved(uint32_t nKind, uint32_t nIndex) override;
  void OnBackupDone() override;
  void OnXmlImported(uint32_t nEventId) override;
  void OnXmlExported(uint32_t nEventId, std::string strXml) override;

  // The data client's translations, championships and settings, relayed to full clients.
  void OnNotify(int32_t nKind, CBaseTxTranslation* pTranslation, int64_t nTag) override;
  void OnNotify(int32_t nKind, CBaseChampionship* pChampionship, int64_t nTag) override;
  void OnNotify(int32_t nKind, std::string strKey, int64_t nTag) override;

  // The client record of the message's sender, in the full list first; null when unlisted.
  CClient* FindClient(const CMessage& message);
  // MSG_UNSUBSCRIBE to every client, both lists emptied, every view deleted.
  void ResetClients();
  // Reads the six result settings; every run recalculates when one of them changed.
  void ReadResultSettings();
  // The client leaves both lists (told with MSG_UNSUBSCRIBE when bTell), every view and every
  // result, run, event and merge subscription.
  void RemoveClientEverywhere(const CModuleAddress& address, bool bTell);

  // Whether the module's last KernelSendMessageAndWait gave up waiting (rather than being
  // answered, or told that no answer comes).
  static bool DidWaitTimeOut(const CBaseModule* pModule);
  // A container load sent to the Data Manager and waited for. Each load carries an inner id
  // of its own, so that the answer to a load given up is never taken for a later one. Null
  // without an answer; bTimedOut tells a wait given up from a "no answer".
  static std::unique_ptr<CMessage> LoadAndWait(CBaseModule* pModule, std::unique_ptr<CMessage> pRequest,
                                               bool& bTimedOut);

  // Whether a client's message with this id is a change request the Data Manager applies.
  static bool IsForwardedChange(uint16_t nMessageId);

  CData* GetData() { return m_pDataComm ? &m_pDataComm->GetData() : nullptr; }
  CRMDataComm* GetDataComm() const { return m_pDataComm.get(); }
  CDMComm* GetDMComm() const { return m_pDMComm.get(); }
  CTheMatrix* GetMatrix() const { return m_pMatrix.get(); }
  CPracticeTable* GetPracticeTable() const { return m_pPracticeTable.get(); }
  CViewService* GetViewService() const { return m_pViewGenerator.get(); }
  CClientList* GetFullClients() const { return m_pFullClients.get(); }
  CClientList* GetBasicClients() const { return m_pBasicClients.get(); }
  bool IsDataReady() const { return m_bDataReady != 0; }

 private:
  std::unique_ptr<CMessage> OnClientMessage(CMessage& message);
  std::unique_ptr<CMessage> OnSubscribe(CMessage& message);
  std::unique_ptr<CMessage> SendAllData(CMessage& request);
  void ForwardToDataManager(CMessage& message);
  void OnMergeRefresh(CMessage& message);
  bool IsOwnAddress(const CModuleAddress& address) const;
  void Drop(const CMessage& message, const char* pszWhy);
  void SendTo(CClientList* pList, uint16_t nMessageId);

  SResultManagerSetup m_setup;
  std::unique_ptr<CRMDataComm> m_pDataComm;
  std::unique_ptr<CDMComm> m_pDMComm;
  std::unique_ptr<CViewService> m_pViewGenerator;
  std::unique_ptr<CPracticeTable> m_pPracticeTable;
  std::unique_ptr<CTheMatrix> m_pMatrix;
  uint32_t m_bDataReady = 0;
  std::unique_ptr<CClientList> m_pFullClients;
  std::unique_ptr<CClientList> m_pBasicClients;
};

// The program's record of the module; the view service comes from the views library.
CModuleDescriptor GetResultManagerDescriptor(CViewServiceFactory viewFactory);
CBaseModule* CreateResultManager(CViewServiceFactory viewFactory);
