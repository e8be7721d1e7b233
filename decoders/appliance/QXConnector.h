#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <set>

#include "decoders/appliance/QuorixSDK.h"
#include "decoders/appliance/SDKDecoder.h"
#include "decoders/appliance/SDKPassing.h"
#include "foundation/ObjectMap.h"
#include "model/DMPort.h"

class CMessage;
class CPackage;
class CQXConnectorOwner;
class CQXRecord;
class CZBBuffer;

// The bridge between the Virtual Decoder Manager and the timing appliance, reached through the
// appliance library (QuorixSDK.h). It sets the library up, connects with the configured host
// and credentials, follows the appliance's loops as decoders with ports, turns its passings,
// auxiliary events and decoder status into decoder-data messages for the module's clients,
// reports the appliances and the connection, and steers the shared clock to the appliance's
// UTC time.
//
// Threads: every operation, and every library notice but the queue notice, runs on the owning
// module's thread; the library calls its notices only from ProcessQueue. The queue notice
// (any thread) posts the pump message, at most one at a time.
//
// The appliance password is a secret: it is never logged and never sent to a client (they get
// an empty text when none is kept, else kPasswordPlaceholder), and it lives in a file of its
// own (mode 0600, saved atomically), never in the settings file. A connect request without a
// password, or with the placeholder, reuses the kept one only for the kept host address and
// user, so no client can send it to a host of its choosing.
//
// Passings the appliance resends (its day, and single resent ones) are kept until a client
// restores them; they reach the clients as one whole batch at most once per timer tick, and a
// client may ask for the batch. A passing the clients already got live or restored is not
// kept again when the appliance resends it.
class CQXConnector {
 public:
  // Event data starts this long before the appliance's time: one day.
  static constexpr int64_t kResendSpan = 86400000000LL;
  // The clock is reported out of step beyond this offset (microseconds).
  static constexpr int64_t kClockTolerance = 1000000;
  // What a client sees in place of a kept password.
  static constexpr const char* kPasswordPlaceholder = "********";
  static constexpr const char* kDefaultHost = "localhost";
  static constexpr const char* kDefaultCredential = "qxadmin";
  // Passings already delivered are remembered for this long after the newest one, longer than
  // the appliance resends.
  static constexpr int64_t kDeliveredSpan = 2 * kResendSpan;

  // The shared clock the connector steers: the package's offset plus the local counter. Null
  // package: the clock is never stepped.
  struct SClock {
    CPackage* pPackage = nullptr;
    int64_t (*pfnCounter)() = nullptr;
  };

  // The owner and the library outlive the connector. strPasswordFile: the password's own file.
  CQXConnector(CQXConnectorOwner& owner, const CQuorixSDK& library, std::string strPasswordFile, SClock clock);
  // Teardown: every stored passing, decoder and port is deleted; the event-data, appliance and
  // library handles are freed in that order.
  ~CQXConnector();
  CQXConnector(const CQXConnector&) = delete;
  CQXConnector& operator=(const CQXConnector&) = delete;

  // Module start: the library set-up (a handle that cannot be made leaves the connector without
  // appliance, silently), then the settings.
  void Setup();
  void LoadSettings();
  // The configured decoders into the settings (also after every change of them).
  void SaveSettings();
  // The pump: every waiting library callback runs now.
  void ProcessQueue();
  // Every timer tick: the clock check, then the stored passings when they changed.
  void OnTimer();
  void CheckClock();

  // Client requests (the message positioned at its payload's start); the sender's address is
  // the message's source.
  void Connect(CMessage& request);
  // Replaces the texts that are not empty, then connects; the password rule above holds.
  bool Connect(const std::string& strHostName, const std::string& strHostIp, const std::string& strUser,
               const std::string& strPassword, const std::string& strRequester);
  void Disconnect(CMessage& request);
  void OnPortAdded(CMessage& request);
  void OnPortRemoved(CMessage& request);
  void OnDecoderModified(CMessage& request);
  void RestorePassings(CMessage& request);

  // Payloads of the module's replies and broadcasts.
  void WriteConnection(CZBBuffer& buffer) const;
  void WriteApplianceList(CZBBuffer& buffer);
  void WriteDecoderList(CZBBuffer& buffer);
  void WriteStoredPassings(CZBBuffer& buffer);
  uint32_t GetConnectionState();

  // State, for the module and its tests.
  bool HasAppliance() const { return m_hAppliance != 0; }
  bool IsConnected() const { return m_bConnected; }
  bool IsInitialLoaded() const { return m_bInitialLoaded; }
  bool IsBatchChanged() const { return m_bBatchChanged; }
  const std::string& GetHostName() const { return m_strHostName; }
  const std::string& GetHostIp() const { return m_strHostIp; }
  const std::string& GetUser() const { return m_strUser; }
  const CObjectMap<uint32_t, CSDKDecoder>& GetConfiguredDecoders() const { return m_configured; }
  const CObjectMap<uint32_t, CSDKDecoder>& GetApplianceDecoders() const { return m_decoders; }
  const CObjectMap<uint32_t, CDMPort>& GetPorts() const { return m_ports; }
  const CObjectMap<uint32_t, CSDKPassing>& GetStoredPassings() const { return m_passings; }
  const CObjectMap<uint32_t, CSDKPassing>& GetStoredAuxPassings() const { return m_auxPassings; }

  // The signal levels the appliance gives, on the decoders' scale: trunc(x * 20 / 7 + 284),
  // computed signed and kept within 0..0x7FFF.
  static uint16_t ScaledLevel(double dValue);

  // Library notices; pUser is the connector.
  static void OnQueueNotice(qx::Handle hLibrary, void* pUser);
  static void OnApplianceNotice(qx::Handle hLibrary, uint32_t nKind, qx::SRecord record, void* pUser);
  static void OnConnectNotice(qx::Handle hAppliance, uint32_t nConnected, void* pUser);
  static void OnStateNotice(qx::Handle hAppliance, uint32_t nState, void* pUser);
  static void OnDecoderNotice(qx::Handle hAppliance, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                              uint32_t nCount, void* pUser);
  static void OnLoopNotice(qx::Handle hAppliance, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                           uint32_t nCount, void* pUser);
  static void OnSetupNotice(qx::Handle hAppliance, uint32_t nKind, uint32_t nValue1, uint32_t nValue2, void* pUser);
  static void OnStatusNotice(qx::Handle hEventData, uint32_t nKind, qx::SRecord record, void* pUser);
  static void OnPassingNotice(qx::Handle hEventData, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                              uint32_t nCount, void* pUser);
  static void OnAuxNotice(qx::Handle hEventData, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                          uint32_t nCount, void* pUser);

 private:
  // Set-up, connection, clock, appliances (QXConnector.cpp).
  bool ConnectWith(const std::string& strHostName, const std::string& strHostIp, const std::string& strUser,
                   const std::string& strPassword, const std::string& strRequester);
  void OnConnected(bool bConnected);
  void OnState(uint32_t nState);
  void OnAppliance(uint32_t nKind, qx::SRecord record);
  void SaveConnection();
  void LoadPassword();
  bool SavePassword();
  void FreeEventData();
  void Send(CMessage& message);

  // Loops, decoders, ports and status (QXConnectorDecoders.cpp).
  void OnDecoders(uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nCount);
  void OnLoops(uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nCount);
  void OnStatus(uint32_t nKind, qx::SRecord record);
  // The appliance decoder of the loop, made when there is none; null for an inactive loop or
  // one whose library decoder is missing.
  CSDKDecoder* GetLoopDecoder(const CQXRecord& loop, bool* pMade = nullptr);
  bool FindLibraryDecoder(uint32_t nKey, CSDKDecoder& decoder);
  void AttachPort(CSDKDecoder& decoder);
  // The port of that host and TCP port; made from the template (or the defaults) with the next
  // id when there is none. A made port, a withdrawn one found again, or any found one with
  // bAnnounce, is announced (MSG_DEC_PORT_ADDED).
  CDMPort& FindOrMakePort(const std::string& strHost, uint32_t nTcpPort, const CDMPort* pTemplate, bool bAnnounce);
  void ScanDecoders();
  CSDKDecoder* FindDecoderAt(uint32_t nAddress, uint16_t nPortValue);
  void DropDecoders();
  void SendDecoder(uint16_t nMessageId, CSDKDecoder& decoder);
  void SendPort(uint16_t nMessageId, const CDMPort& port);
  // Makes or updates the configured decoder as a copy of the appliance decoder; true when new.
  bool Configure(const CSDKDecoder& decoder);
  void Unconfigure(uint32_t nConfiguredId);
  CSDKDecoder* FindConfiguredByLibraryId(int64_t nLibraryId);

  // Passings (QXConnectorPassings.cpp).
  void OnPassings(uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nCount);
  void OnAuxEvents(uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize, uint32_t nCount);
  void MakePassing(const CQXRecord& record, CSDKPassing& passing);
  // False for an event that maps to no input of its configured decoder.
  bool MakeAuxPassing(const CQXRecord& record, const CSDKDecoder& configured, CSDKPassing& passing);
  // Keeps the passing (a copy) under its id; false when the clients already had it.
  bool Store(CObjectMap<uint32_t, CSDKPassing>& map, uint32_t nKind, const CSDKPassing& passing);
  // Sends the passing as MSG_DEC_PASSINGS and remembers it as delivered.
  void SendLive(uint32_t nKind, CSDKPassing& passing);
  void SendStoredPassings();
  void DeletePassings();
  // The configured decoder's id and timeline into a passing of its library decoder id.
  void TakeConfiguration(CSDKPassing& passing);
  void RememberDelivered(uint32_t nKind, const CSDKPassing& passing);
  bool WasDelivered(uint32_t nKind, const CSDKPassing& passing) const;
  void ForgetOldDelivered();
  void Drop(const CMessage& request, const char* pszWhy);

  CQXConnectorOwner& m_owner;
  const CQuorixSDK& m_lib;
  const std::string m_strPasswordFile;
  SClock m_clock;

  qx::Handle m_hLibrary = 0;
  qx::Handle m_hAppliance = 0;
  qx::Handle m_hEventData = 0;
  std::atomic<bool> m_bPumpPending{false};

  std::string m_strHostName = kDefaultHost;
  std::string m_strHostIp = kDefaultHost;
  std::string m_strUser = kDefaultCredential;
  std::string m_strPassword = kDefaultCredential;
  // The credentials last saved (loaded at start, written after a successful connect): what a
  // request without a password may reuse.
  std::string m_strSavedHostIp = kDefaultHost;
  std::string m_strSavedUser = kDefaultCredential;
  std::string m_strSavedPassword = kDefaultCredential;

  bool m_bConnected = false;
  bool m_bFirstSync = false;
  bool m_bInitialLoaded = false;
  bool m_bBatchChanged = false;

  uint32_t m_nNextPortId = 0;
  CObjectMap<uint32_t, CSDKDecoder> m_configured;
  CObjectMap<uint32_t, CSDKDecoder> m_decoders;
  CObjectMap<uint32_t, CDMPort> m_ports;
  // Ports a client removed: kept (their ids stay), announced again when a decoder takes one.
  std::set<uint32_t> m_withdrawnPorts;
  CObjectMap<uint32_t, CSDKPassing> m_passings;
  CObjectMap<uint32_t, CSDKPassing> m_auxPassings;
  // (kind << 32 | id) of passings the clients got from this host, with the passing's time: an
  // appliance that numbers again from 1 gives other times.
  std::unordered_map<uint64_t, int64_t> m_delivered;
  std::string m_strDeliveredHost;
  int64_t m_nNewestDelivered = INT64_MIN;
};
