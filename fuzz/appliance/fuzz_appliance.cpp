// The appliance connector, set up and connected on the stand-in library to a fake appliance
// with two loops (one configured), fed arbitrary client requests (33, 35, 66, 83, 294) and
// arbitrary library records and counts through its notices. Whatever comes, a record read
// never passes its array, every message it sends reads back as its layout, and the password
// never leaves it.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decoders/appliance/QXConnector.h"
#include "decoders/appliance/QXConnectorOwner.h"
#include "decoders/appliance/QXStandIn.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/BasePassing.h"

namespace {

constexpr const char* kHost = "10.20.0.5";
// This text is a marker that the checks below search for in settings, log lines and messages. It
// has to stay distinctive, since a short or common text would turn up by chance and abort without
// a leak.
constexpr const char* kPassword = "Fuzz-Secret-77";

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the abort as a crash with its input.
void Check(bool bCondition) {
  if (!bCondition) std::abort();
}

// An input that holds the password's bytes may name it as a host or user, which are shown.
bool g_bInputNamesIt = false;

// The caller passes the result of its own search. The waiver covers the whole input, so one that
// carries the password's bytes still runs but can't fail this check.
void CheckNotShown(bool bHidden) { Check(bHidden || g_bInputNamesIt); }

// std::search returns the end of the range when nothing matches, and an empty range gives false.
// Searching by length rather than as a C string means a zero byte doesn't hide what follows it.
bool Holds(const uint8_t* p, size_t n, const std::string& strText) {
  return std::search(p, p + n, strText.begin(), strText.end()) != p + n;
}

// Stands in for the connector's surroundings and keeps the settings in memory. What the connector
// stores, logs or broadcasts passes through here, so this is where the password check sits.
class COwner : public CQXConnectorOwner {
 public:
  // Left empty because waiting work is run by Pump on the fuzzer's thread, at points the script
  // picks.
  void PostPump() override {}
  bool GetSetting(const std::string& strKey, std::string& strValue, const std::string& strDefault) override {
    auto it = m_settings.find(strKey);
    strValue = it == m_settings.end() ? strDefault : it->second;
    return it != m_settings.end();
  }
  bool SetSetting(const std::string& strKey, const std::string& strValue) override {
    CheckNotShown(strValue.find(kPassword) == std::string::npos);
    m_settings[strKey] = strValue;
    return true;
  }
  bool RemoveSetting(const std::string& strKey) override { return m_settings.erase(strKey) != 0; }
  void LogItem(const std::string&, const std::string& strText, uint8_t, uint32_t) override {
    CheckNotShown(strText.find(kPassword) == std::string::npos);
  }
  // Passing messages must read back whole: count, then that many passings, nothing after.
  void Broadcast(const CMessage& message) override {
    // The search comes before the id filter below, so messages of other kinds are checked for the
    // password too.
    CheckNotShown(!Holds(message.GetData(), message.GetLength(), kPassword));
    if (message.m_nId != MSG_DEC_PASSINGS && message.m_nId != MSG_DEC_PASSING_BATCH) return;
    // Reading moves a message's position and this one is const, so its bytes go into a copy that
    // is rewound and read instead.
    CMessage copy(message.m_nId, 0, 0, 0);
    copy.WriteBytes(message.GetData(), message.GetLength());
    copy.Rewind();
    // MSG_DEC_PASSINGS carries a word of all ones before the count, while a batch starts with the
    // count at once.
    if (message.m_nId == MSG_DEC_PASSINGS) Check(copy.GetUInt() == 0xFFFFFFFFu);
    const uint32_t nCount = copy.GetUInt();
    // Stopping at the first failed read keeps a wrong count, which could be up to 4294967295, from
    // looping on; the check after the loop then reports it.
    for (uint32_t i = 0; i < nCount && !copy.IsFailed(); ++i) {
      CBasePassing passing(copy.GetInt());
      passing.Serialize(copy, true);
    }
    Check(!copy.IsFailed() && copy.GetRemaining() == 0);
  }

  std::map<std::string, std::string> m_settings;
};

CQXFakeAppliance& Fake() {
  // Built at the first call and then shared by all inputs. It is held by pointer and not deleted,
  // so no destructor runs at exit.
  static CQXFakeAppliance* s_pFake = [] {
    auto* p = new CQXFakeAppliance(kHost);
    // A fixed clock makes an input replay the same way whenever it is run.
    p->SetUtcClock([] { return 1717000000000000LL; });
    p->SetCredentials("timer", kPassword);
    SQXDecoderInfo d1{9011, 11, 0, 0x0B00140A, 0x00FFFFFF, 3100, "North"};
    SQXDecoderInfo d2{9012, 12, 6, 0x0C00140A, 0x00FFFFFF, 3200, "South"};
    p->SetDecoders({d1, d2});
    p->SetLoops({{11, 1, "Finish"}, {12, 1, "Split"}});
    p->SetDriverInfo({{0, 1717000000000000LL, 4711, 21}});
    return p;
  }();
  return *s_pFake;
}

// Input bytes taken in order; zeros once they run out.
class CInput {
 public:
  CInput(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
  bool Empty() const { return m_n == 0; }
  uint8_t Byte() { return m_n ? (--m_n, *m_p++) : 0; }
  uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | static_cast<uint32_t>(Byte()) << 24; }
  // Clamped to what is left: asking for 10 bytes with 3 remaining returns 3, so callers must use
  // the size of the result and not the size they asked for.
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min(n, m_n);
    std::vector<uint8_t> out(m_p, m_p + n);
    m_p += n;
    m_n -= n;
    return out;
  }

 private:
  const uint8_t* m_p;
  size_t m_n;
};

// The limit of 20 rounds keeps work that queues more work from hanging the run.
void Pump(CQXConnector& connector) {
  for (int i = 0; i < 20 && qxstandin::CountWaiting() > 0; ++i) connector.ProcessQueue();
}

void Request(CQXConnector& connector, uint16_t nId, const std::vector<uint8_t>& payload) {
  CMessage request(nId, 3, 0, 0);
  request.SetSource(CModuleAddress(5, 1, 2));
  if (!payload.empty()) request.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
  request.Rewind();
  switch (nId) {
    case MSG_DEC_PORT_ADDED: connector.OnPortAdded(request); break;
    case MSG_DEC_PORT_REMOVED: connector.OnPortRemoved(request); break;
    case MSG_DEC_DECODER_MODIFIED: connector.OnDecoderModified(request); break;
    case MSG_DEC_RESTORE_PASSINGS: connector.RestorePassings(request); break;
    default: connector.Connect(request); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Called for its effect: the fake must exist before the connector below connects to it.
  Fake();
  // Set anew for each input, so a waiver from an earlier one doesn't carry over.
  g_bInputNamesIt = Holds(data, size, kPassword);
  COwner owner;
  owner.m_settings = {{"QX/HostIP", kHost},
                      {"QX/Username", "timer"},
                      {"QX/Decoders/Count", "1"},
                      {"QX/Decoders/Decoder0/DecoderID", "11"},
                      {"QX/Decoders/Decoder0/TimelineID", "7"},
                      {"QX/Decoders/Decoder0/Photocell1Input", "1"},
                      {"QX/Decoders/Decoder0/Photocell2Input", "0"},
                      {"QX/Decoders/Decoder0/StartPulseInput", "2"}};
  {
    CQXConnector connector(owner, GetQuorixStandIn(), std::string(), CQXConnector::SClock());
    connector.Setup();
    connector.LoadSettings();
    connector.Connect("timing-box", kHost, "timer", kPassword, "fuzz");
    Pump(connector);

    CInput in(data, size);
    // At most 64 steps bound the time of one input. Each takes at least an operation and a kind
    // byte, and a step cut short reads zeros.
    for (int nStep = 0; nStep < 64 && !in.Empty(); ++nStep) {
      const uint8_t nOp = in.Byte();
      const uint32_t nKind = in.Byte() % 6;
      switch (nOp % 12) {
        case 0: Request(connector, MSG_DEC_PORT_ADDED, in.Bytes(in.Byte() * 2u)); break;
        case 1: Request(connector, MSG_DEC_PORT_REMOVED, in.Bytes(in.Byte() % 8)); break;
        case 2: Request(connector, MSG_DEC_DECODER_MODIFIED, in.Bytes(in.Byte() * 2u)); break;
        case 3: Request(connector, MSG_DEC_RESTORE_PASSINGS, in.Bytes(in.Byte() * 2u)); break;
        case 4: Request(connector, MSG_DEC_APPLIANCE_CONNECT, in.Bytes(in.Byte())); break;
        case 5:
        case 6:
        case 7:
        case 8: {
          // An array as a library hands it: never more records than the bytes hold.
          const uint32_t nRecordSize = in.Byte();
          const uint32_t nWanted = in.Byte();
          const std::vector<uint8_t> bytes = in.Bytes(std::min<size_t>(nRecordSize * nWanted, 4096));
          // Size 20 with 10 wanted asks for 200 bytes; if 50 are left the count is 2 and the last
          // 10 bytes belong to no record. Size 0 passes a null array with the wanted count
          // unchanged.
          const uint32_t nCount = nRecordSize ? static_cast<uint32_t>(bytes.size() / nRecordSize) : nWanted;
          const uint8_t* p = bytes.empty() ? nullptr : bytes.data();
          if (nOp % 12 == 5) CQXConnector::OnPassingNotice(1, nKind, p, nRecordSize, nCount, &connector);
          if (nOp % 12 == 6) CQXConnector::OnAuxNotice(1, nKind, p, nRecordSize, nCount, &connector);
          if (nOp % 12 == 7) CQXConnector::OnDecoderNotice(1, nKind, p, nRecordSize, nCount, &connector);
          if (nOp % 12 == 8) CQXConnector::OnLoopNotice(1, nKind, p, nRecordSize, nCount, &connector);
          break;
        }
        case 9: {
          const std::vector<uint8_t> bytes = in.Bytes(in.Byte());
          const qx::SRecord record{bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size())};
          // The low bit picks the notice and the rest is its kind, 0 to 2: an nKind of 5 sends a
          // status notice with 2.
          if (nKind & 1)
            CQXConnector::OnStatusNotice(1, nKind >> 1, record, &connector);
          else
            CQXConnector::OnApplianceNotice(1, nKind >> 1, record, &connector);
          break;
        }
        case 10: CQXConnector::OnStateNotice(1, in.Byte() % 10, &connector); break;
        default:
          // The only step that pumps, so what several requests and notices leave waiting can pile
          // up first.
          connector.OnTimer();
          Pump(connector);
          break;
      }
    }
    // Saving last sends what the steps changed through SetSetting, and so through its password
    // check.
    connector.SaveSettings();
  }
  return 0;
}
