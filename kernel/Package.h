#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/SharedMemory.h"

namespace platform {
class CInterfaceProvider;
}

// Folder kinds of CPackage::GetPath.
constexpr uint8_t kFolderProgram = 0;
constexpr uint8_t kFolderData = 1;
constexpr uint8_t kFolderDocuments = 2;

// Roles of the kernel.
constexpr uint32_t kRoleDataServer = 0;
constexpr uint32_t kRoleResultServer = 1;
constexpr uint32_t kRoleConsole = 3;

// The record's constructor reads where it runs from this description; the program takes it
// from the process (FromProcess), tests give their own.
struct CPackageEnvironment {
  std::string strProgramFile;          // full path of the program file
  std::vector<std::string> arguments;  // command line after the program name
  std::string strDataVariable;         // VELION_DATA, empty when not set
  std::string strHome;                 // the user's home folder

  static CPackageEnvironment FromProcess();
};

// The program-wide record of what this product is and where it runs: product constants and
// texts, folders, network identity, port rules, default decimals of time texts and the
// shared microsecond clock.
//
// One instance exists (GetInstance), built on the main thread before any other thread. Its
// fields are written only during start-up (constructor, Init, StartSocketLayer, SetRole,
// SetApplianceMode) and read by every thread afterwards without a lock. The clock operations
// may be called from any thread at any time.
//
// The shared clock: a 16-byte record (signed offset, signed shift, microseconds) in named
// shared memory that every process of the product on this computer reads. The local counter
// plus the offset is the common clock (UTC when the kernel has set it); the common clock
// minus the shift is the server time, local wall time in microseconds since 1970. Each
// process caches the record and refreshes the cache at most every ten seconds, so GetClock's
// usual path reads only the monotonic counter and two cached values.
class CPackage {
 public:
  CPackage();
  explicit CPackage(const CPackageEnvironment& environment);
  virtual ~CPackage();
  CPackage(const CPackage&) = delete;
  CPackage& operator=(const CPackage&) = delete;

  // Creates or opens the shared clock of this product; 1 on success, 0 when it is not
  // available (the clock then runs on the local counter alone).
  virtual int Init();
  // The same on a clock of the given name: lets tests run side by side on clocks of their own.
  int InitSharedClock(const std::string& strName);
  // A server steers the computer's program clock to its decoders' time base; two servers side by
  // side (on data folders of their own) would steer it each to its own. The first takes it; one
  // that finds it taken keeps a clock of its own from where the shared one stands, and false.
  // Such a one takes the shared clock over where it stands once the server that held it is gone
  // (looked at with each refresh of the cache, every ten seconds): consoles, which read the
  // shared clock, go on without a jump, and TakeSharedClockTakenOver says so once.
  bool TakeSharedClock();
  bool TakeSharedClockTakenOver() { return m_bTookOver.exchange(false); }
  bool IsOwnClock() const { return m_bOwnClock.load(std::memory_order_acquire); }
  // Whether the clock this process reads has been set on this boot of the computer (its record
  // is not the zero-filled one of a new segment) and reads within nWithin of nTime: a server
  // that starts again goes on from where it stands instead of stepping it to the wall clock.
  bool IsClockSetNear(int64_t nTime, int64_t nWithin);

  // The program's record; null before one is made the program's.
  static CPackage* GetInstance();
  static void SetInstance(CPackage* pPackage);

  // Folders end with '/'. A kind without a folder gives an empty text; only the low 8 bits
  // of the kind count. The data folder is only named: the server makes it when it starts.
  std::string GetPath(uint32_t nKind) const;
  std::string GetHostName() const { return m_strHostName; }

  // Names of the program and of its single-instance objects.
  std::string GetSemaphoreName(uint32_t nRole) const;
  std::string GetMutexName() const;
  std::string GetServerFileName() const;
  std::string GetConsoleFileName() const;
  std::string GetClockMemoryName() const;

  // Port 255 means this record's own product id.
  uint32_t GetConnectionPort(uint32_t nRole, uint8_t nProductId) const;
  uint32_t GetTimePort() const;

  // The local microsecond counter: monotonic, 64 bits, the same for every process of this
  // computer.
  static int64_t GetLocalCounter();
  // The common clock (bWithCounter) or the cached offset alone.
  int64_t GetClock(bool bWithCounter);
  int64_t GetClockShift();
  // Writes the shared record. This process sees the values at once, every other one at its
  // next refresh. Without the shared clock the values hold for this process alone. A write
  // whose wait for the clock mutex times out is dropped, here as everywhere.
  void SetClockOffset(int64_t nOffset, int64_t nShift);
  // From now on a change of the computer's time zone no longer moves the shift: the server
  // time goes on without the zone's jump. The decoder module holds it once decoder times rest
  // on the server time, so that passing times of a race stay on one scale across a change to
  // or from daylight saving. A shift written with SetClockOffset is still taken.
  void HoldClockShift() { m_bShiftHeld.store(true, std::memory_order_release); }
  bool IsClockShiftHeld() const { return m_bShiftHeld.load(std::memory_order_acquire); }
  // The program's "now": local wall time in microseconds since 1970.
  int64_t GetServerTime();
  // Server time from the cached values alone, never waiting: for the crash report.
  int64_t GetServerTimeNoWait() const;

  uint8_t GetTimeDecimals(uint32_t nIndex) const;

  uint32_t GetRole() const { return m_nRole; }
  void SetRole(uint32_t nRole) { m_nRole = nRole; }
  bool IsApplianceMode() const { return m_bApplianceMode; }
  void SetApplianceMode(bool b) { m_bApplianceMode = b; }

  uint8_t GetProductId() const { return m_nProductId; }
  uint32_t GetProductVersion() const { return m_nProductVersion; }
  uint32_t GetBuildNumber() const { return m_nBuildNumber; }
  uint32_t GetPlatformVersion() const { return m_nPlatformVersion; }
  const char* GetFamilyName() const { return m_szFamilyName; }
  const char* GetSport() const { return m_szSport; }
  const char* GetProductName() const { return m_szProductName; }
  const char* GetVersionText() const { return m_szVersionText; }
  const char* GetCodename() const { return m_szCodename; }
  uint32_t GetProcessId() const { return m_nProcessId; }
  uint32_t GetConsoleMode() const { return m_nConsoleMode; }

  // Socket layer: fills the host name, the address, netmask, broadcast address and flags of
  // the interface that carries the host's address, and the computer id. False when the host
  // name does not resolve to an IPv4 address or the interfaces cannot be listed.
  bool StartSocketLayer();
  bool StartSocketLayer(platform::CInterfaceProvider& provider);
  std::string GetAddressText() const;
  std::string GetNetmaskText() const;
  std::string GetBroadcastText() const;
  bool IsInterfaceUp() const { return (m_nInterfaceFlags & 1) != 0; }
  bool IsInSubnet(uint32_t nAddress) const;
  bool IsSubnetBroadcast(uint32_t nAddress) const;
  uint32_t GetAddress() const { return m_nAddress; }
  uint32_t GetNetmask() const { return m_nNetmask; }
  uint32_t GetBroadcast() const { return m_nBroadcast; }
  uint32_t GetInterfaceFlags() const { return m_nInterfaceFlags; }
  uint64_t GetComputerId() const { return m_nComputerId; }

  // The record as it lies in shared memory: 16 bytes, little-endian.
  struct SClockRecord {
    int64_t nOffset;
    int64_t nShift;
  };

 protected:
  static constexpr size_t kTextSize = 128;

  uint8_t m_nProductId = 0;
  uint32_t m_nProductVersion = 0;
  uint32_t m_nBuildNumber = 0;
  uint32_t m_nPlatformVersion = 0;
  char m_szFamilyName[kTextSize] = {};
  char m_szSport[kTextSize] = {};
  char m_szProductName[kTextSize] = {};
  char m_szVersionText[kTextSize] = {};
  char m_szCodename[kTextSize] = {};

 private:
  void RefreshIfDue(int64_t nCounter);
  // The refresh role: whoever holds it alone writes the cache and the private record.
  bool TakeRefreshRole(bool bWait);
  void LeaveRefreshRole();
  void ReadCache(int64_t& nOffset, int64_t& nShift) const;
  void WriteCache(int64_t nOffset, int64_t nShift);

  std::map<uint8_t, std::string> m_folders;
  uint8_t m_timeDecimals[4] = {3, 3, 1, 3};
  uint32_t m_nRole = kRoleConsole;
  bool m_bApplianceMode = false;
  uint32_t m_nProcessId = static_cast<uint32_t>(-1);
  uint32_t m_nConsoleMode = 0;

  std::string m_strHostName;
  uint32_t m_nAddress = 0;
  uint32_t m_nNetmask = 0;
  uint32_t m_nBroadcast = 0;
  uint32_t m_nInterfaceFlags = 0;
  uint64_t m_nComputerId = 0;

  platform::CSharedMemory m_sharedClock;

  // The clock cache. Offset and shift are published under a sequence counter (odd while a
  // refresh writes them), so that readers on any thread take a consistent pair without a
  // lock; only the thread that holds m_bRefreshing writes.
  static constexpr int64_t kNeverRefreshed = INT64_MIN;
  std::atomic<int64_t> m_nLastRefresh{kNeverRefreshed};
  std::atomic<bool> m_bRefreshing{false};
  std::atomic<uint32_t> m_nCacheSequence{0};
  std::atomic<int64_t> m_nCachedOffset{0};
  std::atomic<int64_t> m_nCachedShift{0};
  // The local zone's shift at the last refresh; used only by the refreshing thread.
  int64_t m_nLocalShift = 0;
  std::atomic<bool> m_bShiftHeld{false};
  // The shared clock is held by another server: this process keeps its own in the private
  // record, and watches for the other to go.
  std::atomic<bool> m_bOwnClock{false};
  std::atomic<bool> m_bTookOver{false};
  // Stands in for the shared record when there is none; used only by the refreshing thread.
  SClockRecord m_PrivateRecord{0, 0};
};

// This product: Velion Cycling.
class CProductPackage : public CPackage {
 public:
  CProductPackage();
  explicit CProductPackage(const CPackageEnvironment& environment);
  ~CProductPackage() override;
  int Init() override;

 private:
  void FillProduct();
};

// (major << 24) | (minor << 16) | build, the inverse of the version text.
uint32_t MakeVersionWord(uint32_t nMajor, uint32_t nMinor, uint32_t nBuild);
