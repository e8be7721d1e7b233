#pragma once
// What the tests of the Data Manager's competitors, categories, announcements, merge rows, field
// lists and blobs share:
// - CBytes: a little-endian byte builder, so that fixtures are written out by hand, apart from
//   the code under test;
// - CRecordingModule: a module run on the test's thread that keeps every broadcast and log item;
// - request builders and readers of the competitor broadcasts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "datamanager/DMCompetitor.h"
#include "foundation/ZBBuffer.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"

namespace dmtest {

class CBytes {
 public:
  CBytes& U8(uint8_t v) { return Raw(&v, 1); }
  CBytes& U16(uint16_t v) { return Raw(&v, 2); }
  CBytes& U32(uint32_t v) { return Raw(&v, 4); }
  CBytes& I32(int32_t v) { return Raw(&v, 4); }
  CBytes& I64(int64_t v) { return Raw(&v, 8); }
  CBytes& F64(double v) { return Raw(&v, 8); }
  CBytes& Str(const std::string& s) {
    U32(static_cast<uint32_t>(s.size()));
    return Raw(s.data(), s.size());
  }
  CBytes& Append(const std::vector<uint8_t>& bytes) {
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  CBytes& Zeros(size_t n) {
    m_bytes.insert(m_bytes.end(), n, 0);
    return *this;
  }
  const std::vector<uint8_t>& Get() const { return m_bytes; }
  size_t Size() const { return m_bytes.size(); }
  // A buffer holding the bytes, cursor at the start.
  std::unique_ptr<CZBBuffer> Buffer() const {
    auto p = std::make_unique<CZBBuffer>();
    p->WriteBytes(m_bytes.data(), static_cast<uint32_t>(m_bytes.size()));
    p->Rewind();
    return p;
  }

 private:
  CBytes& Raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    m_bytes.insert(m_bytes.end(), b, b + n);
    return *this;
  }
  std::vector<uint8_t> m_bytes;
};

inline std::vector<uint8_t> Bytes(const CZBBuffer& buffer) {
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

struct SBroadcast {
  uint16_t nId = 0;
  int64_t nInnerId = 0;
  std::vector<uint8_t> payload;
};

struct SLogLine {
  std::string strLabel;
  std::string strText;
  uint8_t nPriority = 0;
};

// The module the containers report to, driven on the test's thread: SendToClients keeps a copy
// of every broadcast, Log every item (the level admits everything).
class CRecordingModule : public CBaseModule {
 public:
  CRecordingModule() { SetLogLevel(255); }
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage& message, uint32_t) override {
    sent.push_back({message.m_nId, message.m_nInnerId, Bytes(message)});
  }
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t) override {
    logged.push_back({strLabel, strText, nPriority});
  }
  std::vector<uint16_t> SentIds() const {
    std::vector<uint16_t> ids;
    for (const SBroadcast& b : sent) ids.push_back(b.nId);
    return ids;
  }
  // The texts logged under the label that begin with the start.
  std::vector<std::string> Lines(const std::string& strLabel, const std::string& strStart = "") const {
    std::vector<std::string> lines;
    for (const SLogLine& l : logged)
      if (l.strLabel == strLabel && l.strText.compare(0, strStart.size(), strStart) == 0) lines.push_back(l.strText);
    return lines;
  }
  void Clear() {
    sent.clear();
    logged.clear();
  }

  std::vector<SBroadcast> sent;
  std::vector<SLogLine> logged;
};

// A request as the owner hands it to a container: the payload after the owner id.
inline std::unique_ptr<CMessage> Request(uint16_t nId, int32_t nOwnerId, const std::vector<uint8_t>& afterOwner,
                                         int64_t nInnerId = 0) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(4, 0, 0));
  p->m_From = CModuleAddress(0x21, 7, 0x1234);
  p->m_nInnerId = nInnerId;
  p->WriteInt(nOwnerId);
  p->WriteBytes(afterOwner.data(), static_cast<uint32_t>(afterOwner.size()));
  p->Seek(4);
  return p;
}

// A competitor for requests and fixtures.
inline std::unique_ptr<CDMCompetitor> Rider(int32_t nId, const std::string& strRegistration,
                                            const std::vector<uint32_t>& words, const std::string& strLast = "") {
  auto p = std::make_unique<CDMCompetitor>(nId);
  p->SetFlags(0);
  p->SetRegistration(strRegistration);
  p->SetLastName(strLast);
  for (uint32_t w : words) p->AddTransponder(w);
  return p;
}

// The items of a 98 or 99 request: per competitor its id and binary form after the id.
inline std::vector<uint8_t> CompetitorItems(const std::vector<const CBaseCompetitor*>& competitors) {
  CZBBuffer buffer;
  buffer.WriteUInt(static_cast<uint32_t>(competitors.size()));
  for (const CBaseCompetitor* p : competitors) const_cast<CBaseCompetitor*>(p)->Serialize(buffer, false);
  return Bytes(buffer);
}

inline std::vector<uint8_t> IdItems(const std::vector<int32_t>& ids) {
  CZBBuffer buffer;
  buffer.WriteUInt(static_cast<uint32_t>(ids.size()));
  for (int32_t n : ids) buffer.WriteInt(n);
  return Bytes(buffer);
}

// What a competitor broadcast says: its owner id and the ids it names (100) or carries (98, 99),
// with the competitors of 98 and 99 read back.
struct SCompetitorBroadcast {
  int32_t nOwnerId = 0;
  std::vector<int32_t> ids;
  std::vector<std::shared_ptr<CBaseCompetitor>> competitors;
};

inline SCompetitorBroadcast ReadCompetitorBroadcast(const SBroadcast& b) {
  SCompetitorBroadcast out;
  CZBBuffer buffer;
  buffer.WriteBytes(b.payload.data(), static_cast<uint32_t>(b.payload.size()));
  buffer.Rewind();
  out.nOwnerId = buffer.GetInt();
  const uint32_t nCount = buffer.GetUInt();
  for (uint32_t i = 0; i < nCount && !buffer.IsFailed(); ++i) {
    const int32_t nId = buffer.GetInt();
    out.ids.push_back(nId);
    if (b.nId == 100) continue;
    auto p = std::make_shared<CBaseCompetitor>();
    p->SetId(nId);
    p->Serialize(buffer, true);
    out.competitors.push_back(p);
  }
  EXPECT_FALSE(buffer.IsFailed());
  EXPECT_EQ(buffer.GetRemaining(), 0u);
  return out;
}

}  // namespace dmtest
