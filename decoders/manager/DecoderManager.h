#pragma once
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decoders/DecoderInternal.h"
#include "decoders/manager/RepeatedLines.h"
#include "decoders/ports/PortOwner.h"
#include "decoders/state/DecoderClock.h"
#include "decoders/state/DecoderHost.h"
#include "kernel/ModuleDescriptor.h"
#include "platform/Clock.h"

class CClientList;
class CDecoderList;
class CDecoderTones;
class CThreadList;

// What the Decoder Manager takes from its surroundings; the defaults come from the product
// record and the platform.
struct SDecoderManagerSetup {
  // The data folder (ending with '/'): "Data/Devices.dat" and "Log/RecordLog.txt" below it.
  std::string strDataFolder;
  // The program folder, whose "Config/DecoderTones.dat" is the decoders' tune.
  std::string strProgramFolder;
  // Sent to every accepted subscriber.
  std::string strHostName;
  // The program clock the time base steers; null: the product record's (CPackageDecoderClock).
  std::shared_ptr<CDecoderClock> pClock;
  // Microseconds on a clock that never steps, for the module's duties; null: the platform's
  // monotonic clock.
  std::function<int64_t()> monotonicMicros;
  // Whole seconds of the program clock at creation, the first session id; null: GetNowSeconds.
  std::function<uint32_t()> nowSeconds;
  // Writes a file whole, atomically; null: platform::WriteFileAtomically.
  std::function<bool(const std::string&, const std::vector<uint8_t>&, std::string*)> writeFile;
  // What tells this boot of the computer from another; null: platform::BootId.
  std::function<std::string()> bootId;
  // How the counter the clocks are measured against stands against the computer's boot-time and
  // wall clocks (a sleep of the computer stops it); null: platform::ReadCounterGaps.
  std::function<platform::SCounterGaps()> counterGaps;

  static SDecoderManagerSetup FromPackage();
};

// Module 3, "Decoder Manager": the decoder module when the server talks to decoders itself.
// It owns the decoder list (CDecoderList), the port list with its port threads and servers
// (CThreadList), the decoder tones, two client lists, the record log and Devices.dat, answers
// the decoder-data protocol of its clients and handles the decoder channel on its thread.
//
// Who may say what:
//  - the decoder channel (ids from 0x1000) is taken only from the module's own queue (its own
//    address), where its port threads, servers and protocol objects post; a module elsewhere
//    cannot put records in;
//  - MSG_DEC_RUN_FLAG and MSG_DEC_PASSINGS_STORED (the passing file's account, which the
//    decoder list's recovery goes by) only from the Data Manager of the own process and
//    computer; an account counts only once that Data Manager is a subscriber (until then it
//    waits, at most kMaxWaitingAccounts of them), so that no decoder is ready, and no passing
//    goes out, before the passing file's keeper hears it;
//  - client requests from any module: 16 and 17 always; every other request only from a
//    subscriber whose last 16 carried kProtocolVersion. A refused subscriber stays in the
//    client lists and still receives every broadcast; its other requests are dropped with a
//    "decoderrequest" log item.
//
// Datagrams (MSG_DEC_UDP_DATA) are decoded one by one, each by a P3 object of its own, so the
// partial frame of one sender never joins the bytes of the next; every record goes to the
// decoder list with the datagram's source.
//
// Duties (every second): the list's and the port list's ticks; every 20 s the poll and the
// save; every 60 s (setting "Timebase/SyncInterval", seconds) a time synchronisation; 2 s after
// a UDP time request the check of who did not answer. They run on a clock that never steps:
// the time base moves the program clock, which would otherwise halt the duties or run them
// back to back. A tick that finds the clock several periods ahead does one period's work; the
// next ticks catch up.
//
// Decoder churn: the time broadcast goes out at most once a second (kMinSyncGap), however many
// decoders connect and call for one; a sync asked for sooner goes with the tick after the gap,
// and the check follows the first broadcast of such a run. Of the log lines about a peer (a
// listen connection, or a decoder by the peer it connected through: LogFrom), those of one kind
// beyond a few a minute are counted and their count written once the minute is over
// (CRepeatedLines).
//
// Devices.dat ("Data/Devices.dat"): saved whole and atomically at the start (so that the session
// id the decoders are given survives a crash), when the decoder list sees the first passing of
// a decoder it keeps no last id of (that decoder's passings wait for it: the write comes at once
// within the bound on such writes, kDevicesWriteBurst at once and one each kDevicesWriteGap,
// else with the first message or tick the bound lets through, and carries every decoder seen
// meanwhile, however many), every 20 s and at the end;
// a save that fails is logged ("devicessave") and tried again by the next duty. A decoder's last
// passing id in it never passes a passing that the passing file may lack
// (CDecoder::GetSavedLastPassingId). A file that does not load, or is newer than
// kDevicesVersion, is moved aside and reported ("devicesload", a line on standard error); when
// it cannot be moved, the module never saves over it.
//
// DecoderClocks.dat ("Data/DecoderClocks.dat", devicesfile::WriteClocks): the measures of the
// decoders' clocks, the time base's scale and where the program clock stands on it, so that a
// restart goes on with every passing time where it was. Saved whole and atomically when what a
// restart goes on with changed (CDecoderList::TakeClocksDue: at the next tick once it would
// put a passing or the program clock more than half a millisecond off, else at most once a
// minute) and at the end; taken back
// once at the start, after Devices.dat, only when it was written on this boot of the computer
// and the counter counted the whole gap since (no sleep of the computer, no set wall clock);
// else the clocks are measured anew, logged. One that does not load (checksum, bounds, bytes
// after its end) is moved aside and reported as Devices.dat is.
//
// Record log ("Log/RecordLog.txt", emptied by its first line of a run): module settings
// "RecordLog/Enabled" (0), "RecordLog/KnownDecodersOnly" (0), "RecordLog/Passings" (0, 'T'
// lines), "RecordLog/Status" (0, 'S' lines), "RecordLog/General" (1, 'G' lines), read at
// start, before any protocol object copies the switch.
//
// Everything runs on the module's container thread; the port threads and servers reach it
// only by posting to its queue.
class CDecoderManager : public CPortOwner, public CDecoderHost {
 public:
  static constexpr uint16_t kModuleId = 3;
  static constexpr uint16_t kDataManagerId = 4;
  static constexpr const char* kModuleName = "Decoder Manager";
  static constexpr uint32_t kProtocolVersion = 0x01000005;
  static constexpr uint32_t kDevicesVersion = 0x01000004;
  // Devices.dat beyond this is not read (a decoder's block is a few hundred bytes).
  static constexpr size_t kMaxDevicesFile = 16u << 20;
  static constexpr uint32_t kTimerMs = 1000;
  static constexpr int64_t kPollPeriod = 20'000'000;
  // The time synchronisation's period; setting "Timebase/SyncInterval" (whole seconds).
  static constexpr int64_t kSyncPeriod = 60'000'000;
  static constexpr int64_t kUdpCheckDelay = 2'000'000;
  // The time broadcast goes out at most once in this many microseconds; a sync asked for
  // sooner goes with the next tick after it.
  static constexpr int64_t kMinSyncGap = 1'000'000;
  // A datagram received within this many microseconds of the socket's time request carries
  // its elapsed time as the network lag of a TIME answer.
  static constexpr int64_t kMaxDatagramLag = 99'999;
  static constexpr int64_t kNoCheck = INT64_MIN;
  // Devices.dat writes for decoders new to the server: this many at once, then one each gap
  // (eight a second). A flood of new decoders must not become a flood of whole-file writes, and
  // one write carries all that are due.
  static constexpr uint32_t kDevicesWriteBurst = 8;
  static constexpr int64_t kDevicesWriteGap = 125'000;
  // The own Data Manager's accounts that may wait for it to subscribe (the oldest go first).
  static constexpr size_t kMaxWaitingAccounts = 64;

  static constexpr const char* kRecordLogSetting = "RecordLog/Enabled";
  static constexpr const char* kKnownOnlySetting = "RecordLog/KnownDecodersOnly";
  static constexpr const char* kPassingLinesSetting = "RecordLog/Passings";
  static constexpr const char* kStatusLinesSetting = "RecordLog/Status";
  static constexpr const char* kGeneralLinesSetting = "RecordLog/General";

  CDecoderManager();
  explicit CDecoderManager(SDecoderManagerSetup setup);
  // Saves Devices.dat, reports the passings held for decoders that were not ready (a log item
  // and a line on standard error), then stops the ports and frees everything.
  ~CDecoderManager() override;

  // Fills the descriptor (module 3, "Decoder Manager", own thread, CreateDecoderManager).
  static CModuleDescriptor& GetModuleInfo(CModuleDescriptor& descriptor);

  // Module interface.
  std::unique_ptr<CMessage> HandleMessage(CMessage& message) override;
  void OnStart() override;
  void OnModuleAnnounced(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId, uint32_t nActive) override;
  void OnTimer() override;
  // A copy to every client of the first list; the caller keeps the message.
  void SendToClients(const CMessage& message, uint32_t nValue) override;
  void SendToSecondClients(const CMessage& message);

  // Records decoded from a datagram are handed back on the module's thread; everything else
  // goes to the module's queue, and is counted until the module takes it: datagrams apart from
  // the rest, so that each server's bound is its own.
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override;
  size_t GetQueuedDecoderMessages() const override { return m_nQueuedDecoderMessages.load(); }
  size_t GetQueuedDatagrams() const override { return m_nQueuedDatagrams.load(); }

  // CDecoderHost.
  void SendToClients(const CMessage& message) override { SendToClients(message, 0); }
  void RouteCommand(std::unique_ptr<CMessage> pCommand) override;
  void ClosePort(int32_t nPort) override;
  void ReconnectPort(int32_t nPort) override;
  void ConnectHost(const std::string& strHost, uint32_t nTcpPort) override;
  uint32_t GetPortPeerAddress(int32_t nPort) override;
  bool IsTcpPort(int32_t nPort) override;
  bool SyncNow() override;
  uint32_t GetSessionId() override { return m_nSessionId; }
  // At once when the bound on writes for new decoders lets it; else due, and
  // FinishDevicesWrites makes it.
  bool SaveDevicesFile() override;
  CDecoderTones* GetTones() override { return m_pTones.get(); }
  bool HasEnableSpecial() override;
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t nUserValue) override;
  // Any thread: a peer's repeated lines of one kind are counted (CRepeatedLines).
  void LogFrom(uint32_t nAddress, const std::string& strLabel, const std::string& strText, uint8_t nPriority,
               uint32_t nUserValue) override;
  bool GetSetting(const std::string& strKey, std::string& strValue) override;
  void SetSetting(const std::string& strKey, const std::string& strValue) override;
  CDecoderClock& GetClock() override { return *m_setup.pClock; }
  int64_t GetMonotonicMicros() override { return Now(); }
  size_t GetWaitingRecords() override { return m_nQueuedDecoderMessages.load(); }

  // Duties; virtual so that tests can count them.
  virtual void PollPorts();
  virtual void SaveDevices();
  void LoadDevices();
  void CheckUdpSync();

  // The records of one datagram, decoded by a P3 object of its own: a TIME answer carries
  // the elapsed time as its lag when it is within kMaxDatagramLag.
  std::vector<std::unique_ptr<CMessage>> DecodeDatagram(const SDecUdpData& datagram);

  void SetRecordLogging(CMessage& message);
  uint8_t GetPortType(int32_t nPort) const;

  CDecoderList* GetDecoderList() const { return m_pList.get(); }
  CThreadList* GetThreadList() const { return m_pPorts.get(); }
  CClientList* GetClientList() const { return m_pClients.get(); }
  CClientList* GetSecondClientList() const { return m_pSecondClients.get(); }
  bool IsAcceptedClient(const CModuleAddress& address) const;
  const std::string& GetDevicesPath() const { return m_strDevicesPath; }
  const std::string& GetClocksPath() const { return m_strClocksPath; }
  const std::string& GetRecordLogPath() const { return m_strRecordLogPath; }
  int64_t GetNextPollTime() const { return m_nNext20; }
  int64_t GetNextSyncTime() const { return m_nNext60; }
  int64_t GetUdpCheckTime() const { return m_nUdpCheck; }

 private:
  bool IsOwnQueue(const CMessage& message) const;
  bool IsOwnDataManager(const CMessage& message) const;
  bool IsOwnProcess(uint32_t nProcessId, int64_t nComputerId) const;
  std::unique_ptr<CMessage> OnDataManagerMessage(CMessage& message);
  std::unique_ptr<CMessage> Dispatch(CMessage& message);
  std::unique_ptr<CMessage> OnClientRequest(CMessage& message);
  std::unique_ptr<CMessage> OnSubscribe(CMessage& message);
  void OnDecoderChannel(CMessage& message);
  void OnPortNotice(CMessage& message);
  void OnConnectionLost(CMessage& message);
  void OnDatagram(CMessage& message);
  void OnRecordLog(CMessage& message);
  void DropRequest(const CMessage& message, const std::string& strWhy);
  void ReportProblem(const std::string& strLabel, const std::string& strText);
  // Devices.dat alone; false when it was not written.
  bool WriteDevicesFile();
  // DecoderClocks.dat: taken back at the start, written when a restart needs it.
  void LoadClocks();
  void WriteClocksFile();
  // After every message and tick: a write that is due is made once the bound lets it, and the
  // decoder list hears of a write made since it last heard (CDecoderList::OnDevicesWritten).
  void FinishDevicesWrites();
  bool MayWriteForNewDecoders() const;
  void WriteForNewDecoders();
  void ReadRecordLogSettings();
  void BroadcastSync();
  // Writes the counts of the peers' lines that were not written, once their minute is over.
  void WriteRepeatCounts();
  int64_t Now() const { return m_setup.monotonicMicros(); }

  SDecoderManagerSetup m_setup;
  std::string m_strDevicesPath;
  std::string m_strClocksPath;
  bool m_bClocksSaveFailing = false;
  std::string m_strRecordLogPath;

  std::unique_ptr<CClientList> m_pClients;
  std::unique_ptr<CClientList> m_pSecondClients;
  std::vector<CModuleAddress> m_accepted;
  std::unique_ptr<CDecoderList> m_pList;
  std::unique_ptr<CThreadList> m_pPorts;
  std::unique_ptr<CDecoderTones> m_pTones;

  uint32_t m_nSessionId = 0;
  bool m_bFirstLoad = true;
  // The own Data Manager has run: its stop ends the wait for the passing file's account.
  bool m_bDataManagerSeen = false;
  bool m_bStarted = false;
  // Devices.dat could not be moved aside after a failed load: it is never saved over.
  bool m_bDevicesBlocked = false;
  bool m_bSaveFailing = false;
  bool m_bDevicesWriteDue = false;
  bool m_bDevicesWritten = false;  // the list has not heard of it yet
  // The bound's clock: each write for new decoders moves it on by the gap, from now at least.
  int64_t m_nDevicesWriteClock = 0;
  int64_t m_nNext20 = 0;
  int64_t m_nNext60 = 0;
  int64_t m_nSyncPeriod = kSyncPeriod;
  int64_t m_nUdpCheck = kNoCheck;
  int64_t m_nLastSync = kNoCheck;
  bool m_bSyncDue = false;

  std::mutex m_repeatsMutex;
  CRepeatedLines m_repeats;  // under m_repeatsMutex

  // The own Data Manager's accounts that came before it subscribed, in order.
  std::vector<std::unique_ptr<CMessage>> m_waitingAccounts;

  std::atomic<size_t> m_nQueuedDecoderMessages{0};
  std::atomic<size_t> m_nQueuedDatagrams{0};

  bool m_bKnownOnly = false;
  bool m_bPassingLines = false;
  bool m_bStatusLines = false;
  bool m_bGeneralLines = true;
  std::ofstream m_recordLog;
  bool m_bRecordLogOpened = false;
};

// The module's descriptor and factory, for the program's module list.
CModuleDescriptor& GetDecoderManagerDescriptor(CModuleDescriptor& descriptor);
CBaseModule* CreateDecoderManager();
