#pragma once
// What the tests of the settings, championship and transponder translation lists share: the
// module with the system's own lists on a temporary folder, two subscribed clients, payload
// builders and a runner for a table of requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "foundation/DebugPrint.h"

namespace sharedlists {

using namespace datatest;

inline const CModuleAddress kClientA = ClientAddress(0x21);
inline const CModuleAddress kClientB = ClientAddress(0x22);

// Little-endian payload bytes, written in order.
class CBytes {
 public:
  CBytes& I32(int32_t n) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i)));
    return *this;
  }
  CBytes& U8(uint8_t n) {
    m_bytes.push_back(n);
    return *this;
  }
  CBytes& Str(const std::string& s) {
    I32(static_cast<int32_t>(s.size()));
    m_bytes.insert(m_bytes.end(), s.begin(), s.end());
    return *this;
  }
  CBytes& Raw(const std::vector<uint8_t>& bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  const std::vector<uint8_t>& Get() const { return m_bytes; }
  operator std::vector<uint8_t>() const { return m_bytes; }

 private:
  std::vector<uint8_t> m_bytes;
};

inline std::string ReadFileBytes(const std::string& strPath) {
  std::ifstream f(strPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& strPath, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(strPath).parent_path());
  std::ofstream f(strPath, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One request of a table, sent by client A, and what must come of it: when answered, the reply
// to A and one copy to B carry that payload and the request's inner id; else nothing is sent.
struct SRequestStep {
  const char* pszName;
  uint16_t nId;
  std::vector<uint8_t> request;
  bool bAnswered;
  std::vector<uint8_t> answer;
};

class SharedListTest : public CDirectModuleTest {
 protected:
  CDirectDataManager& Start() { return StartFor({kClientA, kClientB}); }
  CDirectDataManager& Restart() {
    m_pModule.reset();
    return Start();
  }
  std::string DataFile(const std::string& strName) const { return m_folder.DataFolder() + "Data/" + strName; }
  std::string BackupFile(const std::string& strName) const { return m_folder.DataFolder() + "Data/Backup/" + strName; }
  bool Logged(const std::string& strText) const {
    for (const std::string& s : m_pModule->m_logs)
      if (s.find(strText) != std::string::npos) return true;
    return false;
  }
  std::string Logs() const {
    std::string s;
    for (const std::string& line : m_pModule->m_logs) s += line + "\n";
    return s;
  }
  // The names in the data folder that begin with the text.
  std::vector<std::string> DataNames(const std::string& strStart) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder.DataFolder() + "Data"))
      if (entry.path().filename().string().rfind(strStart, 0) == 0) names.push_back(entry.path().filename().string());
    return names;
  }

  // Runs the table on the list of the slot; every step, answered or not, must write the list's
  // file before the request is done (the file is removed before each).
  template <class TList>
  void RunSteps(EDMList eSlot, const std::vector<SRequestStep>& steps) {
    CDirectDataManager& dm = *m_pModule;
    TList& list = *dynamic_cast<TList*>(dm.GetList(eSlot));
    int64_t nInner = 0x7000;
    for (const SRequestStep& step : steps) {
      SCOPED_TRACE(step.pszName);
      dm.OnTimer();
      ASSERT_FALSE(list.IsChanged()) << Logs();
      std::filesystem::remove(DataFile(TList::FileSpec().strFileName));
      dm.m_sent.clear();
      ++nInner;
      std::unique_ptr<CMessage> pReply = dm.Receive(
          kClientA, step.nId,
          [&](CMessage& m) { m.WriteBytes(step.request.data(), static_cast<uint32_t>(step.request.size())); }, nInner);
      EXPECT_FALSE(list.IsChanged());
      EXPECT_TRUE(std::filesystem::exists(DataFile(TList::FileSpec().strFileName)));
      if (!step.bAnswered) {
        EXPECT_EQ(pReply, nullptr);
        EXPECT_TRUE(dm.m_sent.empty());
        continue;
      }
      ASSERT_NE(pReply, nullptr);
      EXPECT_EQ(pReply->m_nId, step.nId);
      EXPECT_EQ(pReply->m_nInnerId, nInner);
      EXPECT_EQ(pReply->m_To, kClientA);
      EXPECT_EQ(Bytes(*pReply), step.answer);
      ASSERT_EQ(dm.m_sent.size(), 1u);
      EXPECT_EQ(dm.m_sent[0].nId, step.nId);
      EXPECT_EQ(dm.m_sent[0].to, kClientB);
      EXPECT_EQ(dm.m_sent[0].nInnerId, nInner);
      EXPECT_EQ(dm.m_sent[0].payload, step.answer);
    }
  }
  // The list's part of the snapshot.
  std::vector<uint8_t> Part(EDMList eList) const {
    CZBBuffer b;
    m_pModule->WriteListPart(eList, b);
    return Bytes(b);
  }

};

}  // namespace sharedlists
