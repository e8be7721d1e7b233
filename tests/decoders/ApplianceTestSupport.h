#pragma once
// The appliance connector on the stand-in library, driven on the test's thread: a fake owner
// that keeps what the connector broadcasts, logs and stores in its settings, and a harness that
// pumps the library until nothing waits. Broadcast payloads are decoded with the readers a
// client uses.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoders/appliance/QXConnector.h"
#include "decoders/appliance/QXConnectorOwner.h"
#include "decoders/appliance/QXStandIn.h"
#include "kernel/KernelTestSupport.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BasePassing.h"
#include "model/DMDecoder.h"
#include "model/DMPort.h"

namespace appliancetest {

constexpr const char* kHost = "10.20.0.5";
constexpr int64_t kDay = 86400000000LL;
// An appliance clock that stands still, for exact times.
constexpr int64_t kApplianceNow = 1717000000000000LL;  // 2024-05-29 16:26:40 UTC

// IPv4 text to the address as the records hold it (first number first in memory).
inline uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}

struct SLogged {
  std::string strLabel;
  std::string strText;
  uint8_t nPriority;
};

struct SBroadcast {
  uint16_t nId;
  std::vector<uint8_t> payload;
  // The payload as a message to read, cursor at the start.
  std::unique_ptr<CMessage> Read() const {
    auto p = std::make_unique<CMessage>(nId, 0, 0, 0);
    p->WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
    p->Rewind();
    return p;
  }
};

class CFakeOwner : public CQXConnectorOwner {
 public:
  void PostPump() override { ++m_nPumps; }
  bool GetSetting(const std::string& strKey, std::string& strValue, const std::string& strDefault) override {
    auto it = m_settings.find(strKey);
    strValue = it == m_settings.end() ? strDefault : it->second;
    return it != m_settings.end();
  }
  bool SetSetting(const std::string& strKey, const std::string& strValue) override {
    m_settings[strKey] = strValue;
    return true;
  }
  bool RemoveSetting(const std::string& strKey) override { return m_settings.erase(strKey) != 0; }
  void LogItem(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t) override {
    m_log.push_back({strLabel, strText, nPriority});
  }
  void Broadcast(const CMessage& message) override {
    m_sent.push_back({message.m_nId, std::vector<uint8_t>(message.GetData(), message.GetData() + message.GetLength())});
  }

  std::vector<uint16_t> Ids() const {
    std::vector<uint16_t> ids;
    for (const SBroadcast& b : m_sent) ids.push_back(b.nId);
    return ids;
  }
  std::vector<const SBroadcast*> WithId(uint16_t nId) const {
    std::vector<const SBroadcast*> out;
    for (const SBroadcast& b : m_sent)
      if (b.nId == nId) out.push_back(&b);
    return out;
  }
  std::vector<std::string> Labels() const {
    std::vector<std::string> labels;
    for (const SLogged& l : m_log) labels.push_back(l.strLabel);
    return labels;
  }
  std::vector<std::string> TextsOf(const std::string& strLabel) const {
    std::vector<std::string> texts;
    for (const SLogged& l : m_log)
      if (l.strLabel == strLabel) texts.push_back(l.strText);
    return texts;
  }
  void Clear() {
    m_sent.clear();
    m_log.clear();
  }

  std::atomic<int> m_nPumps{0};
  std::map<std::string, std::string> m_settings;
  std::vector<SLogged> m_log;
  std::vector<SBroadcast> m_sent;
};

// A decoder record of a broadcast (65, 66).
struct SDecoderSeen {
  uint32_t nId = 0;
  int32_t nPort = 0;
  uint32_t nConnected = 0;
  uint32_t nSeen = 0;
  int32_t nFirstTimeline = 0;
  std::string strName;
  std::string strTimelineName;
  uint32_t nType = 0;
  int32_t nGate = 0, nPhotocell1 = 0, nPhotocell2 = 0, nSync = 0;
  int32_t nWord8 = 0;
};

inline SDecoderSeen ReadDecoder(CMessage& m) {
  CDMDecoder decoder;
  SDecoderSeen s;
  s.nId = m.GetUInt();
  EXPECT_TRUE(decoder.Read(m));
  s.nPort = decoder.GetPortId();
  s.nConnected = decoder.GetConnected();
  s.nSeen = decoder.GetWord10();
  s.nFirstTimeline = decoder.GetAssignedTimeline();
  s.strName = decoder.GetName();
  s.strTimelineName = decoder.GetTimelineName();
  s.nType = decoder.GetType();
  s.nGate = decoder.GetGateTime();
  s.nPhotocell1 = decoder.GetPhase1();
  s.nPhotocell2 = decoder.GetPhase2();
  s.nSync = decoder.GetSync();
  s.nWord8 = decoder.GetWord8();
  return s;
}

inline SDecoderSeen DecoderOf(const SBroadcast& b) {
  auto m = b.Read();
  return ReadDecoder(*m);
}

inline CDMPort PortOf(const SBroadcast& b) {
  auto m = b.Read();
  CDMPort port;
  port.SetId(m->GetInt());
  EXPECT_TRUE(port.Read(*m));
  return port;
}

// A passing as it travels: id, then the binary form.
struct SPassingSeen {
  int32_t nDecoderPassingId;
  uint32_t nTransponder;
  uint8_t nBits;
  uint8_t nPassingBits;
  uint8_t nCalculatedBits;
  int32_t nDecoderId;
  int32_t nTimelineId;
  int64_t nUtc;
  int64_t nUtcOffset;
  uint16_t nStrength;
  uint16_t nHits;
};

inline std::vector<SPassingSeen> ReadPassingList(CMessage& m) {
  std::vector<SPassingSeen> out;
  const uint32_t nCount = m.GetUInt();
  for (uint32_t i = 0; i < nCount && !m.IsFailed(); ++i) {
    CBasePassing p(m.GetInt());
    p.Serialize(m, true);
    out.push_back({p.GetDecoderPassingId(), static_cast<uint32_t>(p.GetTransponder()), p.GetBits(), p.GetPassingBits(),
                   p.GetCalculatedBits(), p.GetDecoderId(), p.GetTimelineId(), p.GetUtcTime(), p.GetUtcOffsetTime(),
                   p.GetStrength(), p.GetHits()});
  }
  EXPECT_FALSE(m.IsFailed());
  EXPECT_EQ(m.GetRemaining(), 0u);
  return out;
}

// MSG_DEC_PASSINGS (after its first word) or MSG_DEC_PASSING_BATCH.
inline std::vector<SPassingSeen> PassingsOf(const SBroadcast& b) {
  auto m = b.Read();
  if (b.nId == MSG_DEC_PASSINGS) {
    EXPECT_EQ(m->GetUInt(), 0xFFFFFFFFu);
  }
  return ReadPassingList(*m);
}

inline std::vector<int32_t> IdsOf(const std::vector<SPassingSeen>& passings) {
  std::vector<int32_t> ids;
  for (const SPassingSeen& p : passings) ids.push_back(p.nDecoderPassingId);
  return ids;
}

// One appliance decoder with one loop each: library ids 9001.., keys and loops 11, 12, ...
inline SQXDecoderInfo Decoder(uint32_t nKey, const std::string& strName, uint32_t nPortValue = 3100) {
  SQXDecoderInfo d;
  d.nLibraryId = 9000 + nKey;
  d.nKey = nKey;
  d.nType = 0;
  d.nAddress = Address(10, 20, 0, static_cast<uint8_t>(nKey));
  d.nSubnetMask = Address(255, 255, 255, 0);
  d.nPortValue = nPortValue;
  d.strName = strName;
  return d;
}

inline SQXLoopInfo Loop(uint32_t nId, const std::string& strName, bool bActive = true) {
  SQXLoopInfo l;
  l.nId = nId;
  l.nFlags = bActive ? 1 : 0;
  l.strName = strName;
  return l;
}

// The fake appliance of the kernel tests, on a stand-in library set back to its start: a clock
// standing at kApplianceNow, the user "timer" with that password, decoders 11 ("North") and 12
// ("South", port value 3200) with a loop each. Loop 11's decoder was set up on an earlier day:
// the module's settings in the data folder give it timeline 7, photocell 1 on input 1 and the
// start pulse on input 2.
inline void ScriptTwoLoops(CQXFakeAppliance& fake, const std::string& strPassword,
                           const std::filesystem::path& dataFolder) {
  qxstandin::Reset();
  fake.SetUtcClock([] { return kApplianceNow; });
  fake.SetCredentials("timer", strPassword);
  fake.SetDecoders({Decoder(11, "North"), Decoder(12, "South", 3200)});
  fake.SetLoops({Loop(11, "Finish"), Loop(12, "Split")});
  std::filesystem::create_directories(dataFolder / "Config");
  std::ofstream(dataFolder / "Config" / "Module0003.xml")
      << "<?xml version=\"1.0\"?>\r\n<settings>\r\n<QX>\r\n<Decoders>\r\n<Count>1</Count>\r\n<Decoder0>\r\n"
         "<DecoderID>11</DecoderID>\r\n<TimelineID>7</TimelineID>\r\n<Photocell1Input>1</Photocell1Input>\r\n"
         "<Photocell2Input>0</Photocell2Input>\r\n<StartPulseInput>2</StartPulseInput>\r\n</Decoder0>\r\n"
         "</Decoders>\r\n</QX>\r\n</settings>\r\n";
}

// A transponder passing on the fake appliance's loop; its id.
inline uint32_t AddPassing(CQXFakeAppliance& fake, int64_t nTime, uint32_t nLoop, uint32_t nTransponder) {
  SQXPassingInfo p;
  p.nTime = nTime;
  p.nDecoderId = nLoop;
  p.nTransponder = nTransponder;
  return fake.AddPassing(p);
}

// The connector of a module, on the stand-in, with its password file in a folder of its own.
class CConnectorHarness {
 public:
  explicit CConnectorHarness(CPackage* pPackage = nullptr, int64_t (*pfnCounter)() = nullptr)
      : m_fake(kHost) {
    qxstandin::Reset();
    m_fake.SetUtcClock([] { return kApplianceNow; });
    CQXConnector::SClock clock;
    clock.pPackage = pPackage;
    clock.pfnCounter = pfnCounter;
    m_pConnector = std::make_unique<CQXConnector>(m_owner, GetQuorixStandIn(), PasswordFile(), clock);
  }
  ~CConnectorHarness() { m_pConnector.reset(); }

  std::string PasswordFile() const { return (m_folder.Path() / "Config" / "QXPassword").string(); }

  // Set-up and settings, as the module's start does them.
  void Start() {
    m_pConnector->Setup();
    m_pConnector->LoadSettings();
  }
  // Runs every waiting callback, and those they cause, as the module's pumps would.
  void Pump() {
    for (int i = 0; i < 50 && qxstandin::CountWaiting() > 0; ++i) m_pConnector->ProcessQueue();
  }
  // A connect request from a client, with those texts.
  void RequestConnect(const std::string& strHostIp, const std::string& strUser, const std::string& strPassword) {
    CMessage request(MSG_DEC_APPLIANCE_CONNECT, 3, 0, 0);
    request.SetSource(CModuleAddress(5, 77, 0x1234));
    request.WriteString("timing-box");
    request.WriteString(strHostIp);
    request.WriteString(strUser);
    request.WriteString(strPassword);
    request.Rewind();
    m_pConnector->Connect(request);
    Pump();
  }
  void Connect() { RequestConnect(kHost, "qxadmin", "qxadmin"); }
  // The loops' decoder configured through a client's settings record, first timeline id given.
  void Configure(uint32_t nLoopId, int32_t nFirstTimeline) {
    CMessage request(MSG_DEC_DECODER_MODIFIED, 3, 0, 0);
    request.SetSource(CModuleAddress(5, 77, 0x1234));
    CDMDecoder settings;
    settings.SetId(nLoopId);
    settings.SetAssignedTimeline(nFirstTimeline);
    settings.Write(request);
    request.Rewind();
    m_pConnector->OnDecoderModified(request);
  }

  CQXConnector& Connector() { return *m_pConnector; }

  kerneltest::CTempFolder m_folder;
  CFakeOwner m_owner;
  CQXFakeAppliance m_fake;
  std::unique_ptr<CQXConnector> m_pConnector;
};

}  // namespace appliancetest
