// Arbitrary decoder-data messages and announcements for the decoder-module client. The input is
// a script of steps, each led by one byte:
// - 0: a decoder module announced: address selector, active byte;
// - 1: a client action: action byte, u32 argument;
// - otherwise a message: id selector (below 0xF0 a known id, else a raw u16 id follows), source
//   selector, u16 length and that many payload bytes.
// After every step the copy must be consistent: empty while unbound, every ping box under its
// own key, every appliance under its own id, no passing held twice. The observer reads every
// record it is handed, so a record freed too early is caught.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dataclient/DMComm.h"
#include "foundation/DebugPrint.h"
#include "fuzz/FuzzScript.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "model/DMCommObserver.h"
#include "model/DecoderExtended.h"

namespace {

// The client module's own process and computer: CSinkModule's record carries this pair, and so
// does the first entry of kAddresses.
constexpr int64_t kOwnComputer = 0x0000AABBCCDD0101;
constexpr uint32_t kOwnProcess = 4242;

// All four are module 3 and differ only in where it runs: in the client's own process, in another
// process on the same computer, and on two other computers. A script can announce one and send
// messages from another.
const CModuleAddress kAddresses[] = {
    {3, kOwnProcess, kOwnComputer}, {3, 4343, kOwnComputer}, {3, 77, 0x2222}, {3, 78, 0x3333}};

// Picked by selector modulo the table's length: with 29 entries, selector 30 gives entry 1,
// MSG_DEC_UNSUBSCRIBE. Inserting or reordering entries changes what stored inputs mean.
const uint16_t kKnownIds[] = {
    MSG_DEC_SUBSCRIBE,          MSG_DEC_UNSUBSCRIBE,        MSG_DEC_VERSION_REFUSED,    MSG_DEC_PORT_LIST,
    MSG_DEC_PORT_ADDED,         MSG_DEC_PORT_MODIFIED,      MSG_DEC_PORT_REMOVED,       MSG_DEC_DECODER_LIST,
    MSG_DEC_DECODER_ADDED,      MSG_DEC_DECODER_MODIFIED,   MSG_DEC_DECODER_STATE,      MSG_DEC_PINGBOX_LIST,
    MSG_DEC_PINGBOX_ADDED,      MSG_DEC_PINGBOX_CHANGED,    MSG_DEC_PASSINGS,           MSG_DEC_DECODER_STATUS,
    MSG_DEC_PASSING_BATCH,      MSG_DEC_PASSING_PROGRESS,   MSG_DEC_DECODER_RECORD,     MSG_DEC_SPECIAL_STATUS,
    MSG_DEC_TIMEBASE_CONFIG,    MSG_DEC_DECODER_FLAG,       MSG_DEC_DECODER_TIME,       MSG_DEC_APPLIANCE_CONNECTION,
    MSG_DEC_APPLIANCE_LIST,     MSG_DEC_APPLIANCE_ADDED,    MSG_DEC_APPLIANCE_MODIFIED, MSG_DEC_APPLIANCE_REMOVED,
    MSG_DEC_APPLIANCE_STATE};

class CSinkModule : public CBaseModule {
 public:
  // Points the base at a record held by this object, so the module has an address (module 5)
  // without being loaded into a container.
  CSinkModule() : m_record(5, kOwnProcess, kOwnComputer, nullptr, nullptr) { m_pContainer = &m_record; }
  // m_record is destroyed before the base destructor runs, so the pointer is cleared first and the
  // base never sees it dangling.
  ~CSinkModule() override { m_pContainer = nullptr; }
  using CBaseModule::KernelSendMessage;
  // The message arrives owned by this call; nothing delivers it, so it is deleted here or every
  // send would leak.
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}

 private:
  CModuleContainer m_record;
};

// Touches what it is handed; the sum only keeps the reads from being optimised away.
class CReader : public CDMCommObserver {
 public:
  void OnPortAdded(CDMPort* p) override { m_n += p->GetHost().size(); }
  void OnPortModified(CDMPort* p) override { m_n += p->GetHost().size(); }
  // The port is read during its removal notice too, so it must stay alive until the observers have
  // been told.
  void OnPortRemoved(CDMPort* p) override { m_n += p->GetHost().size(); }
  void OnDecoderAdded(CDMDecoder* p) override { m_n += p->GetName().size(); }
  void OnDecoderModified(CDMDecoder* p) override { m_n += p->GetName().size(); }
  void OnDecoderState(CDMDecoder* p) override { m_n += p->GetState().m_nState; }
  void OnPingBoxAdded(CDMPingBox* p) override { m_n += p->GetCode().size(); }
  void OnPingBoxChanged(CDMPingBox* p) override { m_n += p->GetCode().size(); }
  void OnPassings(CObjectVector<CBasePassing>* p) override {
    for (CBasePassing* pPassing : *p) m_n += pPassing->GetHits();
  }
  void OnDecoderRecord(CDecoderExtendedInfo* p) override { m_n += p->m_nField3; }
  void OnSpecialStatus(CDecoderExtendedStatus* p) override { m_n += p->m_nField1; }
  void OnDecoderStatus(CDMStatus* p) override { m_n += p->m_nNoise; }
  void OnApplianceConnection(std::string a, std::string b, std::string c, std::string strPassword,
                             uint32_t) override {
    // Whatever the payload held, the password must reach observers empty.
    if (!strPassword.empty()) std::abort();
    m_n += a.size() + b.size() + c.size();
  }
  void OnApplianceAdded(CQXAppliance* p) override { m_n += p->GetName().size(); }
  void OnApplianceModified(CQXAppliance* p) override { m_n += p->GetName().size(); }
  void OnApplianceRemoved(CQXAppliance* p) override { m_n += p->GetName().size(); }

  size_t m_n = 0;
};

// The action is taken modulo 8, so the default branch is exactly 7: action 15 powers off a
// decoder. nArg goes in unchecked as the id, so unknown ids are exercised as well.
void Act(CDMComm& comm, uint8_t nAction, uint32_t nArg) {
  switch (nAction % 8) {
    case 0: comm.RestorePassing(nArg); break;
    case 1: comm.CommitChanges(); break;
    case 2: comm.ConnectDecoder(nArg); break;
    // The modulo leaves four possible hosts, so a longer script soon adds one it has added before.
    case 3: comm.AddTcpPort("10.0.0." + std::to_string(nArg % 4), 5403); break;
    case 4:
      // The edit is not committed here. CommitChanges is an action of its own, so messages and
      // announcements can fall between the two.
      if (CModifyDecoder* p = comm.ModifyDecoder(nArg)) p->SetGateTime(static_cast<int32_t>(nArg));
      break;
    case 5:
      if (CModifyPort* p = comm.ModifyPort(nArg)) p->SetOpened(true);
      break;
    case 6: comm.RemovePort(nArg); break;
    default: comm.PowerOffDecoder(nArg); break;
  }
}

void Check(CDMComm& comm) {
  if (!comm.IsBound() &&
      (comm.IsConnected() || comm.GetFirstPort() || comm.GetFirstDecoder() || comm.GetPingBoxCount() ||
       comm.GetApplianceCount() || comm.GetPassingBatch().GetCount() || comm.GetRestoreList().GetCount()))
    std::abort();
  // The key is rebuilt from the box's present code and decoder id, so a change to either without
  // moving the entry aborts.
  for (const auto& [strKey, pBox] : comm.GetPingBoxes())
    if (strKey != CDMComm::PingBoxKey(pBox->GetCode(), pBox->GetDecoderId())) std::abort();
  for (const auto& [nId, pAppliance] : comm.GetAppliances())
    if (nId != pAppliance->GetId()) std::abort();
  // One set serves both lists, so a passing held in the batch and the restore list at once aborts
  // too. Pointers are compared, not contents: two records with equal values are allowed.
  std::set<const CBasePassing*> held;
  for (const CBasePassing* p : comm.GetPassingBatch())
    if (!held.insert(p).second) std::abort();
  for (const CBasePassing* p : comm.GetRestoreList())
    if (!held.insert(p).second) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetDebugOutputEnabled(false);
  CSinkModule module;
  // Declared after the module and before the reader: destruction runs backwards, so the client
  // goes while the module it points to still exists.
  CDMComm comm(&module, 0);
  CReader reader;
  reader.Attach(&comm);
  CFuzzScript script(data, size);
  while (!script.AtEnd()) {
    const uint8_t nOp = script.Byte();
    if (nOp == 0) {
      const CModuleAddress& a = kAddresses[script.Byte() % 4];
      comm.OnModuleAnnounced(a.nModuleId, a.nProcessId, a.nComputerId, script.Byte() & 1);
    } else if (nOp == 1) {
      // Read into a variable first: C++ leaves the evaluation order of arguments open, and two
      // reads inside one call could swap their bytes between compilers.
      const uint8_t nAction = script.Byte();
      Act(comm, nAction, script.UInt());
    } else {
      // Selectors 0xF0 to 0xFF take the id from the next two script bytes, which also reaches ids
      // outside the table.
      const uint8_t nSelector = script.Byte();
      const uint16_t nId = nSelector < 0xF0 ? kKnownIds[nSelector % (sizeof kKnownIds / sizeof kKnownIds[0])]
                                            : script.UShort();
      const CModuleAddress& from = kAddresses[script.Byte() % 4];
      const std::vector<uint8_t> payload = script.Bytes(script.UShort());
      CMessage message(nId, 5, kOwnProcess, kOwnComputer);
      message.SetSource(from);
      message.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size()));
      // Writing leaves the position at the end of the payload; OnMessage has to read from its
      // start.
      message.Rewind();
      comm.OnMessage(message);
    }
    // Checked after each step rather than once at the end, so an abort points at the step that
    // broke the copy.
    Check(comm);
  }
  return 0;
}
