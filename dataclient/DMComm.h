#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "kernel/Message.h"
#include "model/BasePassing.h"
#include "model/DMCommClient.h"
#include "model/DMDecoder.h"
#include "model/DMDecoderList.h"
#include "model/DMPingBox.h"
#include "model/DMPort.h"
#include "model/DMPortList.h"
#include "model/QXAppliance.h"

class CBaseModule;

// A module's client of the decoder module (module 3: the Decoder Manager or the Virtual
// Decoder Manager). It finds the decoder module through the kernel's module announcements,
// subscribes to it, keeps a live copy of its ports, decoders, ping boxes, appliances, appliance
// connection and time-base settings, and tells its observers (CDMCommObserver) of every
// decoder-data message, after the copy was updated.
//
// Binding: a decoder module on the own computer is preferred to one on another computer;
// otherwise the first one announced stays bound. The client unbinds when the bound module's
// own process reports it stopped, when it unsubscribes the client, or when a decoder module on
// the own computer replaces a remote one.
//
// What the client takes in:
// - Only messages from the bound decoder module (module, process and computer) are read; a
//   module 3 that the client left or never bound, or one that refused it, cannot put passings
//   or ports into the copy.
// - A message that does not decode whole, or whose count claims more entries than its bytes
//   can hold, is dropped with a log item ("decodermessage") and changes nothing.
// - The appliance password of MSG_DEC_APPLIANCE_CONNECTION is never kept: observers get an
//   empty text and the client only remembers whether one was set.
//
// Requests leave through the owning module's KernelSendMessage and are sent only while a
// decoder module is bound; made while unbound they are dropped, and a commit while unbound
// discards the queued port and decoder changes.
//
// Records handed to observers belong to the client and live at least for the call; a passing
// list handed to OnPassings is deleted after the call. Everything runs on the owning module's
// thread, without locks. The owning module must outlive the client.
class CDMComm : public CDMCommClient {
 public:
  static constexpr uint16_t kDecoderModuleId = 3;
  static constexpr uint32_t kProtocolVersion = 0x01000005;
  // The address held while no decoder module is bound.
  static constexpr uint32_t kUnboundProcess = 0xFFFFFFFF;
  static constexpr int64_t kUnboundComputer = 0x7FFFFFFFFFFFFFFFll;
  // The time-base decoder id while none is set, and a decoder's port id while it has none.
  static constexpr uint32_t kNoDecoder = 0xFFFFFFFF;
  static constexpr int32_t kNoPort = -1;
  // Smallest wire sizes of one list entry, for checking counts against the bytes left: a
  // ping box (code length, record), a passing (id, binary form), an appliance (id, name
  // length, value).
  static constexpr uint32_t kMinPingBoxEntry = 4 + 41;
  static constexpr uint32_t kMinPassingEntry = CBasePassing::kBinarySize;
  static constexpr uint32_t kMinApplianceEntry = 8 + 4 + 4;

  CDMComm(CBaseModule* pModule, uint32_t nSubscribeFlag);
  // Frees the lists, ping boxes, appliances and passings it holds; observers still attached
  // are unlinked without a call.
  ~CDMComm() override;

  // Every module start and stop the kernel reports to the owner (nActive 0: stopped).
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive);
  // Every message whose source is module 3; the owner keeps the message.
  void OnMessage(CMessage& message);

  // CDMCommClient.
  std::unique_ptr<CMessage> NewRequest(uint16_t nMessageId) override;
  CDMDecoder* FindDecoder(uint32_t nDecoderId) override;

  // Requests, sent at once.
  void Refresh();
  void SyncNow();
  void RequestPingBox(uint32_t nDecoderId);
  void SwitchFirmware(uint32_t nDecoderId, uint32_t nValue);
  void SendDisplayRequest(uint32_t nDecoderId, uint32_t nSet, uint32_t nEnter);
  void SendTimebaseConfig(uint8_t nAutomatic, uint32_t nTimebaseDecoderId, int32_t nUtcOffset,
                          const std::string& strTimeZone);
  void SendTwoWay(uint32_t nDecoderId, uint32_t nTransponder, int64_t nValue, uint16_t nShortValue);
  void SendCommand47(uint32_t nDecoderId);
  // The password goes to the decoder module, which needs it to log in; it is not kept here.
  void ConnectAppliance(const std::string& strHostName, const std::string& strHostAddress,
                        const std::string& strUser, const std::string& strPassword);
  void DisconnectAppliance();

  // Port and decoder changes, through the lists; queued changes go with CommitChanges.
  CModifyPort* NewPort() { return m_ports.NewPort(); }
  CModifyPort* ModifyPort(uint32_t nPortId) { return m_ports.ModifyPort(nPortId); }
  void RemovePort(uint32_t nPortId);
  void SendPortValue(uint32_t nPortId, uint32_t nValue);
  CModifyDecoder* ModifyDecoder(uint32_t nDecoderId) { return m_decoders.ModifyDecoder(nDecoderId); }
  void PowerOffDecoder(uint32_t nDecoderId);
  void ClearDecoderPassings(uint32_t nDecoderId);
  void ResetDecoder(uint32_t nDecoderId);
  // The port list's changes, then the decoder list's, then the restore list (when it holds a
  // passing). The restore list stays until the next passing batch empties it.
  void CommitChanges();

  // Port shortcuts: each opens the new or copied port and commits.
  void AddUsbPort();
  // COM numbers above 255 do not fit the port record and add nothing.
  void AddSerialPort(uint32_t nComPort, uint32_t nP98Mode);
  // A port of the list with that host and TCP port is opened again; else a new one is added.
  void AddTcpPort(const std::string& strHost, uint32_t nTcpPort);
  // For a known decoder without a port: a TCP port to its address, on the default port of its
  // type (the decoder record carries no TCP port number).
  void ConnectDecoder(uint32_t nDecoderId);
  static uint32_t DefaultTcpPort(uint32_t nDecoderType);

  // Lookups; null when nothing matches.
  CDMDecoder* GetFirstDecoder() { return m_decoders.GetFirstDecoder(); }
  CDMDecoder* GetNextDecoder() { return m_decoders.GetNextDecoder(); }
  CDMPort* GetFirstPort() { return m_ports.GetFirstPort(); }
  CDMPort* GetNextPort() { return m_ports.GetNextPort(); }
  CDMPort* FindPort(uint32_t nPortId) const { return m_ports.GetPort(nPortId); }
  CDMPort* FindPortByHost(const std::string& strHost, uint32_t nTcpPort) const {
    return m_ports.FindPort(strHost, nTcpPort);
  }
  CDMPingBox* FindPingBox(const std::string& strKey) const { return m_pingBoxes.Lookup(strKey); }
  CQXAppliance* FindAppliance(int64_t nId) const { return m_appliances.Lookup(nId); }
  // The key of a ping box: its code followed by its decoder's id text ("02-4B-51-xx-xx-xx").
  static std::string PingBoxKey(const std::string& strCode, uint32_t nDecoderId);

  // Moves the first passing of the batch with that decoder passing id to the restore list;
  // false when the batch holds none.
  bool RestorePassing(uint32_t nDecoderPassingId);

  // Reached by no message of the decoder module; they pass the values on to the observers.
  void OnDecoderData(uint32_t nDecoderId, const std::vector<uint8_t>& block);
  void OnDecoderValue(uint32_t nDecoderId, uint32_t nValue);

  bool IsBound() const { return m_nServerProcess != kUnboundProcess || m_nServerComputer != kUnboundComputer; }
  // The subscription was accepted.
  bool IsConnected() const { return m_bConnected; }
  // The bound decoder module's address (module 3), the unbound value when none is bound.
  CModuleAddress GetServerAddress() const {
    return CModuleAddress(kDecoderModuleId, m_nServerProcess, m_nServerComputer);
  }
  // The host name the decoder module sent with its acceptance, "-" until then.
  const std::string& GetServerText() const { return m_strServerText; }
  uint32_t GetSubscribeFlag() const { return m_nSubscribeFlag; }
  // The decoder module's record-log switch, as its acceptance carried it.
  uint32_t GetRecordLogFlag() const { return m_nRecordLogFlag; }

  // Time-base settings.
  uint8_t GetAutomaticTimebase() const { return m_nAutomatic; }
  uint32_t GetTimebaseDecoderId() const { return m_nTimebaseDecoderId; }
  int32_t GetUtcOffset() const { return m_nUtcOffset; }
  const std::string& GetTimeZoneName() const { return m_strTimeZone; }

  // Appliance connection.
  const std::string& GetApplianceHostName() const { return m_strApplianceHostName; }
  const std::string& GetApplianceHostAddress() const { return m_strApplianceHostAddress; }
  const std::string& GetApplianceUser() const { return m_strApplianceUser; }
  bool IsAppliancePasswordSet() const { return m_bAppliancePasswordSet; }
  uint32_t GetApplianceConnected() const { return m_nApplianceConnected; }
  uint32_t GetApplianceState() const { return m_nApplianceState; }

  int GetPingBoxCount() const { return m_pingBoxes.GetCount(); }
  int GetApplianceCount() const { return m_appliances.GetCount(); }
  const CObjectMap<std::string, CDMPingBox>& GetPingBoxes() const { return m_pingBoxes; }
  const CObjectMap<int64_t, CQXAppliance>& GetAppliances() const { return m_appliances; }
  // The last passing batch, and the passings marked for restoring.
  const CObjectVector<CBasePassing>& GetPassingBatch() const { return m_batch; }
  const CObjectVector<CBasePassing>& GetRestoreList() const { return m_restore; }

  CDMPortList& GetPortList() { return m_ports; }
  CDMDecoderList& GetDecoderList() { return m_decoders; }

 private:
  bool IsFromBoundModule(const CMessage& message) const;
  // The own computer and process, as the owner's container knows them.
  int64_t OwnComputerId() const;

  void Bind(uint32_t nProcessId, int64_t nComputerId);
  void Subscribe();
  // Empties the copy and forgets the decoder module, tells every observer, and asks the
  // kernel for the module list when bAskForModules is set.
  void LoseServer(bool bAskForModules);
  void Reset();

  void OnSubscribeAccepted(CMessage& message);
  void OnDecoderList(CMessage& message);
  void OnTimebaseConfig(CMessage& message);
  void OnPingBoxList(CMessage& message);
  void OnPingBoxAdded(CMessage& message);
  void OnPingBoxChanged(CMessage& message);
  void OnPassings(CMessage& message);
  void OnDecoderStatus(CMessage& message);
  void OnPassingBatch(CMessage& message);
  void OnPassingProgress(CMessage& message);
  void OnDecoderRecord(CMessage& message);
  void OnSpecialStatus(CMessage& message);
  void OnDecoderFlag(CMessage& message);
  void OnDecoderTime(CMessage& message);
  void OnApplianceConnection(CMessage& message);
  void OnApplianceList(CMessage& message);
  void OnApplianceAdded(CMessage& message);
  void OnApplianceModified(CMessage& message);
  void OnApplianceRemoved(CMessage& message);
  void OnApplianceState(CMessage& message);

  // Reads the time-base settings into the members, or nothing when they do not decode.
  bool ReadTimebase(CMessage& message);
  // One ping-box entry (code, record) into the box held under its key, or into a new one.
  CDMPingBox* StorePingBox(CMessage& message);
  // One appliance entry (id, record) into the appliance held under its id, or a new one.
  CQXAppliance* StoreAppliance(CMessage& message);
  // Reads a u32 count and that many passings; false (nothing kept) when the count is more
  // than the bytes left can hold or a passing does not decode.
  bool ReadPassings(CMessage& message, std::vector<std::unique_ptr<CBasePassing>>& passings);
  // Reads a u32 count that must leave at least nMinEntry bytes per entry; false when not.
  static bool ReadCount(CMessage& message, uint32_t nMinEntry, uint32_t& nCount);
  void Drop(const CMessage& message, const char* pszWhy);

  void Send(std::unique_ptr<CMessage> pMessage);
  void SendEmpty(uint16_t nMessageId);
  void SendWithDecoderId(uint16_t nMessageId, uint32_t nDecoderId);
  void SendRestoreList();
  void DeletePassings();

  CBaseModule* m_pModule;
  uint32_t m_nSubscribeFlag;
  uint32_t m_nServerProcess = kUnboundProcess;
  int64_t m_nServerComputer = kUnboundComputer;
  std::string m_strServerText = "-";
  bool m_bConnected = false;
  uint32_t m_nRecordLogFlag = 0;

  uint8_t m_nAutomatic = 0;
  uint32_t m_nTimebaseDecoderId = kNoDecoder;
  int32_t m_nUtcOffset = 0;
  std::string m_strTimeZone;

  CDMPortList m_ports;
  CDMDecoderList m_decoders;
  CObjectMap<std::string, CDMPingBox> m_pingBoxes;
  CObjectMap<int64_t, CQXAppliance> m_appliances;

  std::string m_strApplianceHostName;
  std::string m_strApplianceHostAddress;
  std::string m_strApplianceUser;
  bool m_bAppliancePasswordSet = false;
  uint32_t m_nApplianceConnected = 0;
  uint32_t m_nApplianceState = 0;

  // Both own their passings.
  CObjectVector<CBasePassing> m_batch;
  CObjectVector<CBasePassing> m_restore;
};

// The translated label of a timeline type code into the buffer (cut to fit); an empty text
// for a code without a label.
void TimelineTypeLabel(char* pszBuffer, size_t nSize, uint32_t nTypeCode);
