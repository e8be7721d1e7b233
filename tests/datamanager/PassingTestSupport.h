#pragma once
// What the passing file's tests share: passings with every field set, passing files written
// byte by byte, the payloads of 112 to 114 decoded, and the Data Manager on the test's thread
// with its own passing list and a current run the test chooses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMPassing.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMRun.h"
#include "foundation/DebugPrint.h"
#include "model/BinaryFields.h"

namespace passingtest {

using datatest::CDirectDataManager;
using datatest::SSeen;

// A passing with every field set from n, so that any field lost on the way shows.
inline std::unique_ptr<CDMPassing> MakePassing(uint32_t n, uint8_t nBits = 0) {
  auto p = std::make_unique<CDMPassing>(-1);
  p->SetBits(nBits);
  p->SetDecoderPassingId(static_cast<int32_t>(700000 + n));
  p->SetDecoderId(0x00ABCDEF);
  p->SetTimelineId(static_cast<int32_t>(n % 7));
  p->SetTransponder(static_cast<int32_t>(1000 + n));
  p->SetRtcTime(3600000000ll + n * 1000003ll);
  p->SetUtcTime(1700000000000000ll + n * 1000003ll);
  p->SetOffsetTime(-250000 - static_cast<int64_t>(n));
  p->SetUtcOffsetTime(7200000000ll);
  p->SetTimeCorrection(0x01020304u + n);
  p->SetHits(static_cast<uint16_t>(20 + n % 50));
  p->SetStrength(static_cast<uint16_t>(120 + n % 40));
  p->SetPassingBits(static_cast<uint8_t>(n & 1));
  p->SetNoise(static_cast<uint8_t>(30 + n % 20));
  p->SetDriver(255);
  p->SetPrimeCategoryId(static_cast<int32_t>(0x10000001 + n % 3));
  p->SetPrimeId(static_cast<uint8_t>(n % 5));
  return p;
}

// The process may write files up to that size while it lives (a full disk, as the file sees
// it); SIGXFSZ is ignored meanwhile, so that a write beyond it fails instead of ending the
// process.
class CFileSizeLimit {
 public:
  explicit CFileSizeLimit(size_t nBytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &m_previous);
    getrlimit(RLIMIT_FSIZE, &m_saved);
    struct rlimit limited = m_saved;
    limited.rlim_cur = static_cast<rlim_t>(nBytes);
    m_bSet = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~CFileSizeLimit() { Lift(); }
  CFileSizeLimit(const CFileSizeLimit&) = delete;
  CFileSizeLimit& operator=(const CFileSizeLimit&) = delete;
  bool IsSet() const { return m_bSet; }
  void Lift() {
    if (!m_bSet) return;
    setrlimit(RLIMIT_FSIZE, &m_saved);
    sigaction(SIGXFSZ, &m_previous, nullptr);
    m_bSet = false;
  }

 private:
  struct rlimit m_saved {};
  struct sigaction m_previous {};
  bool m_bSet = false;
};

// Every field the file keeps, with the id.
inline std::string StoredFields(const CBasePassing& p) {
  char sz[320];
  std::snprintf(sz, sizeof sz, "%d b%u dp%d d%d tl%d tx%d rtc%lld utc%lld off%lld uo%lld tc%u h%u s%u pb%u n%u dr%u pc%d pi%u",
                p.GetId(), p.GetBits(), p.GetDecoderPassingId(), p.GetDecoderId(), p.GetTimelineId(), p.GetTransponder(),
                static_cast<long long>(p.GetRtcTime()), static_cast<long long>(p.GetUtcTime()),
                static_cast<long long>(p.GetOffsetTime()), static_cast<long long>(p.GetUtcOffsetTime()),
                p.GetTimeCorrection(), p.GetHits(), p.GetStrength(), p.GetPassingBits(), p.GetNoise(), p.GetDriver(),
                p.GetPrimeCategoryId(), p.GetPrimeId());
  return sz;
}

inline std::string StoredFieldsWithId(const CBasePassing& p, int32_t nId) {
  CDMPassing copy(nId);
  copy.CopyAll(p);
  copy.SetId(nId);
  return StoredFields(copy);
}

inline std::vector<uint8_t> ReadBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& strPath, const std::vector<uint8_t>& bytes) {
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void PutWord(std::vector<uint8_t>& bytes, uint32_t n) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(n >> (8 * i)));
}

// A passing file: the version word, nRecords records of MakePassing(i) with id i, nTail stray
// bytes.
inline std::vector<uint8_t> FileImage(uint32_t nVersion, uint32_t nRecords, uint32_t nTail = 0) {
  std::vector<uint8_t> bytes;
  PutWord(bytes, nVersion);
  bytes.resize(4 + static_cast<size_t>(nRecords) * CDMPassing::kRecordSize + nTail, 0xEE);
  for (uint32_t i = 0; i < nRecords; ++i) {
    std::unique_ptr<CDMPassing> p = MakePassing(i);
    p->SetId(static_cast<int32_t>(i));
    p->WriteRecord(bytes.data() + 4 + static_cast<size_t>(i) * CDMPassing::kRecordSize);
  }
  return bytes;
}

// The passings of a 112, 113 or 114 payload: i32 head, u32 count, passings id first.
struct SPassingPayload {
  int32_t nHead = 0;
  uint32_t nCount = 0;
  std::vector<std::unique_ptr<CDMPassing>> passings;
  bool bWhole = false;
};

inline SPassingPayload DecodePassings(const std::vector<uint8_t>& bytes) {
  SPassingPayload out;
  CZBBuffer buffer;
  buffer.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  buffer.Rewind();
  out.nHead = buffer.GetInt();
  out.nCount = buffer.GetUInt();
  for (uint32_t i = 0; i < out.nCount && !buffer.IsFailed(); ++i) {
    auto p = std::make_unique<CDMPassing>(buffer.GetInt());
    p->Serialize(buffer, true);
    out.passings.push_back(std::move(p));
  }
  out.bWhole = !buffer.IsFailed() && buffer.GetRemaining() == 0;
  return out;
}

inline std::vector<int32_t> Ids(const SPassingPayload& payload) {
  std::vector<int32_t> ids;
  for (const auto& p : payload.passings) ids.push_back(p->GetId());
  return ids;
}

// The items of 113 (i32 owner, i32 count, (i32 id, passing after its id)...) and 114 (i32 echo,
// u32 count, (i32 index, passing after its id)...) share a layout.
inline std::function<void(CMessage&)> PassingItems(int32_t nHead, std::vector<std::pair<int32_t, const CBasePassing*>> items) {
  return [nHead, items](CMessage& m) {
    m.WriteInt(nHead).WriteInt(static_cast<int32_t>(items.size()));
    for (const auto& item : items) {
      m.WriteInt(item.first);
      SerializeEntity(*const_cast<CBasePassing*>(item.second), m, false);
    }
  };
}

// The Data Manager with the system's own lists (the passing list only, so far), a current run
// of the test's choosing and the runs it holds (m_runs) found by id.
class CPassingDataManager : public CDirectDataManager {
 public:
  using CDirectDataManager::CDirectDataManager;
  CDMRun* GetCurrentRun() override { return m_pCurrentRun; }
  CDMRun* FindRun(uint32_t nId) override {
    for (CDMRun* pRun : m_runs)
      if (static_cast<uint32_t>(pRun->GetId()) == nId) return pRun;
    return nullptr;
  }
  void CollectRunsWithPassing(uint32_t nIndex, std::vector<CDMRun*>& runs) override {
    for (CDMRun* pRun : m_runs)
      if (pRun->IsInRanges(nIndex)) runs.push_back(pRun);
  }
  CDMRun* m_pCurrentRun = nullptr;
  std::vector<CDMRun*> m_runs;
};

class PassingFileTest : public testing::Test {
 protected:
  void SetUp() override { SetDebugOutputEnabled(false); }
  void TearDown() override {
    m_pModule.reset();
    SetDebugOutputEnabled(true);
  }
  std::string DataFolder() const { return m_folder.DataFolder() + "Data/"; }
  std::string FilePath() const { return DataFolder() + CDMPassingList::kFileName; }
  // Files to lay down before the start, by name in "Data/".
  void Prepare(const std::string& strName, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(DataFolder());
    WriteBytes(DataFolder() + strName, bytes);
  }
  CPassingDataManager& Start() {
    SDataManagerSetup setup;
    setup.strDataFolder = m_folder.DataFolder();
    setup.strHostName = datatest::kHostName;
    setup.isFatFileSystem = [](const std::string&) { return false; };
    m_pModule = std::make_unique<CPassingDataManager>(setup);
    m_pModule->OnStart();
    m_pModule->Hello(kClient);
    return *m_pModule;
  }
  CDMPassingList& List() { return *m_pModule->GetPassingList(); }
  // Stores passings as the decoder module's would arrive.
  void Add(std::vector<std::unique_ptr<CDMPassing>> passings) {
    CObjectVector<CBasePassing> list;
    for (auto& p : passings) list.Add(p.get());
    m_pModule->OnPassings(&list);
  }
  void AddOne(uint32_t n, uint8_t nBits = 0) {
    std::vector<std::unique_ptr<CDMPassing>> v;
    v.push_back(MakePassing(n, nBits));
    Add(std::move(v));
  }
  std::vector<SSeen> Sent(uint16_t nId) const {
    std::vector<SSeen> out;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nId == nId) out.push_back(s);
    return out;
  }
  std::unique_ptr<CMessage> RawRange(uint32_t nFirst, uint32_t nLast) {
    return m_pModule->Receive(kClient, MSG_RUN_PASSINGS,
                              [=](CMessage& m) { m.WriteInt(-1).WriteUInt(nFirst).WriteUInt(nLast); });
  }
  static std::vector<uint8_t> Payload(const CMessage& m) {
    return std::vector<uint8_t>(m.GetData(), m.GetData() + m.GetLength());
  }

  const CModuleAddress kClient = datatest::ClientAddress(0x21);
  kerneltest::CTempFolder m_folder;
  std::unique_ptr<CPassingDataManager> m_pModule;
};

}  // namespace passingtest
