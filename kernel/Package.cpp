#include "kernel/Package.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/Languages.h"
#include "foundation/TextEnvironment.h"
#include "platform/Clock.h"
#include "platform/TimeZone.h"

namespace fs = std::filesystem;

namespace {

std::atomic<CPackage*> g_pInstance{nullptr};

constexpr int64_t kRefreshInterval = 10000000;  // ten seconds
constexpr int kClockWaitMs = 100;

static_assert(sizeof(CPackage::SClockRecord) == 16, "the shared clock record is 16 bytes");
using SClockRecord = CPackage::SClockRecord;

// A folder text: the path with exactly one trailing '/'.
std::string FolderText(const fs::path& path) {
  std::string s = path.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s + "/";
}

void CopyText(char* pszDest, const char* pszSource) {
  std::snprintf(pszDest, 128, "%s", pszSource);
}

}  // namespace

CPackageEnvironment CPackageEnvironment::FromProcess() {
  CPackageEnvironment env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) env.strProgramFile = exe.string();

  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  size_t nStart = 0;
  bool bFirst = true;
  while (nStart < all.size()) {
    size_t nEnd = all.find('\0', nStart);
    if (nEnd == std::string::npos) nEnd = all.size();
    if (!bFirst) env.arguments.push_back(all.substr(nStart, nEnd - nStart));
    bFirst = false;
    nStart = nEnd + 1;
  }

  if (const char* psz = std::getenv("VELION_DATA")) env.strDataVariable = psz;
  if (const char* psz = std::getenv("HOME"); psz && *psz) {
    env.strHome = psz;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    env.strHome = pw->pw_dir;
  }
  return env;
}

CPackage::CPackage() : CPackage(CPackageEnvironment::FromProcess()) {}

CPackage::CPackage(const CPackageEnvironment& env) {
  // The local zone's shift is the cached shift until the first refresh.
  m_nLocalShift = platform::TimeZoneShiftMicros(platform::WallMicros());
  m_nCachedShift.store(m_nLocalShift);
  m_nAddress = htonl(0x7F000001);
  m_nBroadcast = 0xFFFFFFFF;
  // The main thread is not pinned to one processor: every thread started after it would
  // inherit the pin, and the modules would all share that processor.
  m_nProcessId = static_cast<uint32_t>(getpid());

  // The program folder serves for every kind until a better one is found.
  std::string strProgram = "./";
  if (!env.strProgramFile.empty()) strProgram = FolderText(fs::path(env.strProgramFile).parent_path());
  m_folders[kFolderProgram] = m_folders[kFolderData] = m_folders[kFolderDocuments] = strProgram;

  std::error_code ec;
  if (!env.strHome.empty() && fs::is_directory(fs::path(env.strHome) / "Documents", ec)) {
    m_folders[kFolderDocuments] = FolderText(fs::path(env.strHome) / "Documents");
  }

  // Data folder: --data DIR (or --data=DIR), else VELION_DATA, else a folder in the home.
  std::string strData;
  for (size_t i = 0; i < env.arguments.size(); ++i) {
    const std::string& arg = env.arguments[i];
    if (arg == "--data" && i + 1 < env.arguments.size()) {
      strData = env.arguments[++i];
    } else if (arg.rfind("--data=", 0) == 0) {
      strData = arg.substr(7);
    }
  }
  if (strData.empty()) strData = env.strDataVariable;
  if (strData.empty() && !env.strHome.empty()) strData = (fs::path(env.strHome) / "VelionCycling").string();
  if (!strData.empty()) {
    // Absolute, so that a later change of the working folder cannot move it. Only named here:
    // the server makes it when it starts, and a control command that finds no server must
    // leave no folder behind.
    fs::path data = fs::absolute(strData, ec);
    if (ec) data = strData;
    m_folders[kFolderData] = FolderText(data);
  }
}

CPackage::~CPackage() {
  if (GetInstance() == this) SetInstance(nullptr);
}

namespace {
// The time texts of the foundation read the program's clock and decimals through these.
int64_t ServerTimeOfRecord() {
  CPackage* p = CPackage::GetInstance();
  return p ? p->GetServerTime() : platform::WallMicros() - DefaultClockShift();
}
int64_t ClockShiftOfRecord() {
  CPackage* p = CPackage::GetInstance();
  return p ? p->GetClockShift() : DefaultClockShift();
}
uint8_t TimeDecimalsOfRecord(int nIndex) {
  CPackage* p = CPackage::GetInstance();
  return p ? p->GetTimeDecimals(nIndex < 0 ? 4 : static_cast<uint32_t>(nIndex)) : DefaultTimeDecimals(nIndex);
}
}  // namespace

CPackage* CPackage::GetInstance() { return g_pInstance.load(std::memory_order_acquire); }

void CPackage::SetInstance(CPackage* pPackage) {
  g_pInstance.store(pPackage, std::memory_order_release);
  if (pPackage) {
    STextEnvironment env;
    env.pfnServerTime = &ServerTimeOfRecord;
    env.pfnClockShift = &ClockShiftOfRecord;
    env.pfnTimeDecimals = &TimeDecimalsOfRecord;
    SetTextEnvironment(&env);
  } else {
    SetTextEnvironment(nullptr);
  }
}

int CPackage::Init() { return InitSharedClock(GetClockMemoryName()); }

int CPackage::InitSharedClock(const std::string& strName) {
  m_bOwnClock.store(false, std::memory_order_release);
  if (!m_sharedClock.Open(strName, sizeof(SClockRecord))) return 0;
  // Take the record at the next reading.
  m_nLastRefresh.store(kNeverRefreshed);
  return 1;
}

bool CPackage::TakeSharedClock() {
  if (!m_sharedClock.IsOpen() || m_sharedClock.TakeWriter()) return true;
  TakeRefreshRole(true);
  SClockRecord record{0, 0};
  if (m_sharedClock.Lock(kClockWaitMs)) {
    record = *static_cast<const SClockRecord*>(m_sharedClock.GetData());
    m_sharedClock.Unlock();
  }
  m_PrivateRecord = record;
  // Open still, to take it over when the other goes.
  m_bOwnClock.store(true, std::memory_order_release);
  m_nLastRefresh.store(kNeverRefreshed);
  LeaveRefreshRole();
  return false;
}

bool CPackage::IsClockSetNear(int64_t nTime, int64_t nWithin) {
  RefreshIfDue(GetLocalCounter());
  int64_t nOffset = 0, nShift = 0;
  ReadCache(nOffset, nShift);
  if (nOffset == 0) return false;
  const int64_t nClock = nOffset + GetLocalCounter();
  return nClock - nTime <= nWithin && nTime - nClock <= nWithin;
}

std::string CPackage::GetPath(uint32_t nKind) const {
  auto it = m_folders.find(static_cast<uint8_t>(nKind & 0xFF));
  return it == m_folders.end() ? std::string() : it->second;
}

std::string CPackage::GetSemaphoreName(uint32_t nRole) const {
  return "VLN_" + std::string(m_szFamilyName) + "_PROGRAM" + std::to_string(static_cast<int32_t>(nRole));
}

std::string CPackage::GetMutexName() const { return "VLN_" + std::string(m_szFamilyName) + "_MUTEX"; }

std::string CPackage::GetServerFileName() const { return std::string(m_szFamilyName) + m_szSport + "Server"; }

std::string CPackage::GetConsoleFileName() const { return std::string(m_szFamilyName) + m_szSport + "Console"; }

std::string CPackage::GetClockMemoryName() const {
  char sz[32];
  std::snprintf(sz, sizeof sz, "VLNTimeMemory%X", m_nProductId);
  return sz;
}

uint32_t CPackage::GetConnectionPort(uint32_t nRole, uint8_t nProductId) const {
  const uint32_t nProduct = nProductId == 255 ? m_nProductId : nProductId;
  return 51650 + nRole + 4 * nProduct;
}

uint32_t CPackage::GetTimePort() const { return 52650 + m_nProductId; }

int64_t CPackage::GetLocalCounter() { return platform::MonotonicMicros(); }

void CPackage::ReadCache(int64_t& nOffset, int64_t& nShift) const {
  for (;;) {
    const uint32_t nBefore = m_nCacheSequence.load(std::memory_order_acquire);
    if (nBefore & 1) continue;
    nOffset = m_nCachedOffset.load(std::memory_order_relaxed);
    nShift = m_nCachedShift.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (m_nCacheSequence.load(std::memory_order_relaxed) == nBefore) return;
  }
}

void CPackage::WriteCache(int64_t nOffset, int64_t nShift) {
  const uint32_t n = m_nCacheSequence.load(std::memory_order_relaxed);
  m_nCacheSequence.store(n + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  m_nCachedOffset.store(nOffset, std::memory_order_relaxed);
  m_nCachedShift.store(nShift, std::memory_order_relaxed);
  m_nCacheSequence.store(n + 2, std::memory_order_release);
}

bool CPackage::TakeRefreshRole(bool bWait) {
  while (m_bRefreshing.exchange(true, std::memory_order_acquire)) {
    if (!bWait) return false;
    // A refresh holds the role for at most the clock mutex's wait.
    std::this_thread::yield();
  }
  return true;
}

void CPackage::LeaveRefreshRole() { m_bRefreshing.store(false, std::memory_order_release); }

void CPackage::RefreshIfDue(int64_t nCounter) {
  auto due = [&] {
    const int64_t nLast = m_nLastRefresh.load(std::memory_order_acquire);
    return nLast == kNeverRefreshed || nCounter - nLast > kRefreshInterval;
  };
  if (!due()) return;
  if (!TakeRefreshRole(false)) return;  // another thread does it
  if (due()) {
    const int64_t nLocalShift = platform::TimeZoneShiftMicros(platform::WallMicros());
    // The server that held the shared clock is gone: it is this one's from where it stands.
    if (m_bOwnClock.load(std::memory_order_acquire) && m_sharedClock.TakeWriter()) {
      m_bOwnClock.store(false, std::memory_order_release);
      m_bTookOver.store(true, std::memory_order_release);
    }
    const bool bShared = m_sharedClock.IsOpen() && !m_bOwnClock.load(std::memory_order_acquire);
    if (!bShared || m_sharedClock.Lock(kClockWaitMs)) {
      auto* pRecord = bShared ? static_cast<SClockRecord*>(m_sharedClock.GetData()) : &m_PrivateRecord;
      int64_t nOffset = 0, nShift = 0;
      // A record that follows this computer's zone follows it through daylight saving, unless
      // the shift is held; a shift taken from a peer or a decoder in another zone stays as it
      // was set.
      if (pRecord->nOffset == 0 && pRecord->nShift == 0) {
        // Nobody has set the clock yet: the local zone's shift stays, so that the kernel
        // does not take a shift of 0 from a new record and write it back.
        nShift = nLocalShift;
      } else {
        if (pRecord->nShift == m_nLocalShift && nLocalShift != m_nLocalShift && !IsClockShiftHeld())
          pRecord->nShift = nLocalShift;
        nOffset = pRecord->nOffset;
        nShift = pRecord->nShift;
      }
      if (bShared) m_sharedClock.Unlock();
      WriteCache(nOffset, nShift);
      // Only a refresh that saw the record may move the zone's remembered shift: after a
      // wait that timed out, the next refresh must still carry a zone change into it.
      m_nLocalShift = nLocalShift;
    }
    // Also after a wait that timed out: the next attempt comes ten seconds later.
    m_nLastRefresh.store(nCounter, std::memory_order_release);
  }
  LeaveRefreshRole();
}

int64_t CPackage::GetClock(bool bWithCounter) {
  const int64_t nCounter = GetLocalCounter();
  RefreshIfDue(nCounter);
  int64_t nOffset = 0, nShift = 0;
  ReadCache(nOffset, nShift);
  return bWithCounter ? nOffset + nCounter : nOffset;
}

int64_t CPackage::GetClockShift() {
  RefreshIfDue(GetLocalCounter());
  int64_t nOffset = 0, nShift = 0;
  ReadCache(nOffset, nShift);
  return nShift;
}

int64_t CPackage::GetServerTime() {
  const int64_t nCounter = GetLocalCounter();
  RefreshIfDue(nCounter);
  int64_t nOffset = 0, nShift = 0;
  ReadCache(nOffset, nShift);
  return nOffset + nCounter - nShift;
}

int64_t CPackage::GetServerTimeNoWait() const {
  // The caller may have interrupted this very thread half way through a refresh, which would
  // then never finish: a few tries, then the values as they are.
  int64_t nOffset = 0, nShift = 0;
  for (int nTry = 0; nTry < 1000; ++nTry) {
    const uint32_t nBefore = m_nCacheSequence.load(std::memory_order_acquire);
    nOffset = m_nCachedOffset.load(std::memory_order_relaxed);
    nShift = m_nCachedShift.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (!(nBefore & 1) && m_nCacheSequence.load(std::memory_order_relaxed) == nBefore) break;
  }
  return nOffset + GetLocalCounter() - nShift;
}

void CPackage::SetClockOffset(int64_t nOffset, int64_t nShift) {
  // The writer sees its own write at once. It holds the refresh role across the write and
  // the cache update, so that a refresh that read the record before the write cannot put the
  // old values back into the cache after it.
  TakeRefreshRole(true);
  const bool bShared = m_sharedClock.IsOpen() && !m_bOwnClock.load(std::memory_order_acquire);
  if (!bShared || m_sharedClock.Lock(kClockWaitMs)) {
    // Without the shared record the process keeps the values for itself.
    auto* pRecord = bShared ? static_cast<SClockRecord*>(m_sharedClock.GetData()) : &m_PrivateRecord;
    pRecord->nOffset = nOffset;
    pRecord->nShift = nShift;
    if (bShared) m_sharedClock.Unlock();
    WriteCache(nOffset, nShift);
    m_nLastRefresh.store(GetLocalCounter(), std::memory_order_release);
  }
  LeaveRefreshRole();
}

uint8_t CPackage::GetTimeDecimals(uint32_t nIndex) const {
  return nIndex < 4 ? m_timeDecimals[nIndex] : m_timeDecimals[1];
}

uint32_t MakeVersionWord(uint32_t nMajor, uint32_t nMinor, uint32_t nBuild) {
  return (nMajor << 24) | ((nMinor << 16) & 0xFF0000) | (nBuild & 0xFFFF);
}

// ---------------------------------------------------------------------------------------------

#ifndef VELION_BUILD_NUMBER
#define VELION_BUILD_NUMBER 1
#endif

CProductPackage::CProductPackage() : CPackage() { FillProduct(); }

CProductPackage::CProductPackage(const CPackageEnvironment& environment) : CPackage(environment) { FillProduct(); }

CProductPackage::~CProductPackage() = default;

void CProductPackage::FillProduct() {
  m_nProductId = 23;
  m_nProductVersion = 0x01010003;
  m_nBuildNumber = VELION_BUILD_NUMBER;
  m_nPlatformVersion = 0x04010000;
  CopyText(m_szFamilyName, "Velion");
  CopyText(m_szSport, "Cycling");
  CopyText(m_szProductName, (std::string(m_szFamilyName) + " " + m_szSport).c_str());
  CopyText(m_szVersionText, "1.1.3");
  CopyText(m_szCodename, "Zevizur Ozuz");
}

int CProductPackage::Init() {
  // The texts do not depend on the clock: a program without the shared clock runs on and
  // still shows its own words.
  const int nClock = CPackage::Init();
  // The generic vehicle texts of the views take this product's bicycle texts.
  static const char* const kAliases[][2] = {
      {"lgHeader_Car", "lgHeader_CarBike"},
      {"lgHeader_Car_RegNumber", "lgcycleHeader_Bike_RegNumber"},
      {"lgHeader_Car_Transponders", "lgHeader_CarBike_Transponders"},
      {"lgLabel_Car", "lgLabel_CarBike"},
      {"lgLabel_Extra_Flag", "lgcycleLabel_Stop_Timing"},
      {"lgLabel_Select_a_Car", "lgLabel_Select_a_CarBike"},
  };
  CLanguages& languages = CLanguages::GetInstance();
  for (const auto& alias : kAliases) languages.Alias(alias[0], alias[1]);
  return nClock;
}
