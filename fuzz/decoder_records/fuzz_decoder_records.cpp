// Arbitrary bytes as the decoder module's records and messages. The first byte picks a mode:
// - a record reader: the bytes are read into a record that already holds data; the read
//   either applies whole (and the record writes back exactly the bytes it consumed) or leaves
//   the record as it was;
// - a message script for the port and decoder lists: a sequence of (id selector, u16 length,
//   payload) messages and client actions, after each of which the lists must be consistent.
//   The observer reads every record it is handed, so a record freed too early is caught.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/ZBBuffer.h"
#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/DMCommClient.h"
#include "model/DMCommObserver.h"
#include "model/DMDecoder.h"
#include "model/DMDecoderList.h"
#include "model/DMPingBox.h"
#include "model/DMPort.h"
#include "model/DMPortList.h"
#include "model/DecoderExtended.h"
#include "model/QXAppliance.h"

namespace {

// The n == 0 test comes before memcmp because the data pointer of an empty buffer may be null,
// which memcmp must not be given even for a zero length.
bool SameBytes(const CZBBuffer& a, const uint8_t* p, size_t n) {
  return a.GetLength() == n && (n == 0 || std::memcmp(a.GetData(), p, n) == 0);
}

// Reads into a held record; pfnRead reads the record (after any key), pfnWrite writes what the
// read covers.
template <class T, class Read, class Write>
void CheckRecord(T& held, const uint8_t* data, size_t size, Read read, Write write) {
  // Snapshot of the held record before the read. A refused read is judged against these bytes, so
  // write has to cover every field that read can change.
  CZBBuffer before;
  write(held, before);
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  const bool bRead = read(held, in);
  CZBBuffer after;
  write(held, after);
  if (!bRead) {
    // Returning false is not enough: the buffer must be marked failed too, and the record must
    // still write the bytes of the snapshot.
    if (!in.IsFailed() || !SameBytes(after, before.GetData(), before.GetLength())) std::abort();
    return;
  }
  // Only the consumed prefix is compared, so trailing input is allowed. If a read takes 12 bytes
  // of a 40-byte input, the record must write back exactly those first 12.
  if (in.IsFailed() || !SameBytes(after, data, in.GetPosition())) std::abort();
}

// The caller passes only first bytes below 0x80, so each of the eight kinds is reached by 16
// values; 0x0B, for example, gives 11 % 8 = 3, the ping box.
void CheckRecords(uint8_t nKind, const uint8_t* p, size_t n) {
  switch (nKind % 8) {
    case 0: {
      CDMDecoder d;
      d.SetName("held");
      d.SetConnected(1);
      d.AddStatus(CDMStatus());
      CheckRecord(d, p, n, [](CDMDecoder& x, CZBBuffer& b) { return x.Read(b); },
                  [](CDMDecoder& x, CZBBuffer& b) {
                    CZBBuffer full;
                    x.WriteRecord(full);
                    // WriteRecord puts four bytes in front that Read does not take, so they are
                    // dropped before the comparison.
                    b.WriteBytes(full.GetData() + 4, full.GetLength() - 4);
                  });
      // Checked after taken and refused reads alike: a connected decoder has exactly one status in
      // its history, and one that is not connected has some other count. The setup above starts
      // from the connected case.
      if (d.IsConnected() != (d.GetStatusHistory().GetCount() == 1)) std::abort();
      break;
    }
    case 1: {
      CDMDecoder d;
      // A value set beforehand, so that a refused read which had already overwritten the state
      // would differ from the snapshot.
      d.GetState().m_nState = 7;
      CheckRecord(d, p, n, [](CDMDecoder& x, CZBBuffer& b) { return x.ReadState(b); },
                  [](CDMDecoder& x, CZBBuffer& b) { x.WriteState(b); });
      break;
    }
    case 2: {
      CDMStatus s;
      s.m_nNoise = 9;
      CheckRecord(s, p, n, [](CDMStatus& x, CZBBuffer& b) { return x.Read(b); },
                  [](CDMStatus& x, CZBBuffer& b) { x.Write(b); });
      break;
    }
    case 3: {
      CDMPingBox box("");
      box.SetStrength(3);
      CheckRecord(box, p, n, [](CDMPingBox& x, CZBBuffer& b) { return x.Read(b); },
                  [](CDMPingBox& x, CZBBuffer& b) {
                    CZBBuffer full;
                    x.Write(full);
                    b.WriteBytes(full.GetData() + 4, full.GetLength() - 4);  // the empty code
                  });
      // The result is dropped; the call is there to build the text from whatever values the read
      // left in the box.
      box.GetStatusText();
      break;
    }
    case 4: {
      CDecoderExtendedInfo info(1, 2);
      info.m_nField2 = 5;
      CheckRecord(info, p, n, [](CDecoderExtendedInfo& x, CZBBuffer& b) { return x.Read(b); },
                  [](CDecoderExtendedInfo& x, CZBBuffer& b) { x.Write(b); });
      break;
    }
    case 5: {
      CDecoderExtendedStatus s(1);
      s.m_nField14 = 5;
      CheckRecord(s, p, n, [](CDecoderExtendedStatus& x, CZBBuffer& b) { return x.Read(b); },
                  [](CDecoderExtendedStatus& x, CZBBuffer& b) { x.Write(b); });
      break;
    }
    case 6: {
      CQXAppliance a(4);
      a.SetName("held");
      CheckRecord(a, p, n, [](CQXAppliance& x, CZBBuffer& b) { return x.Read(b); },
                  [](CQXAppliance& x, CZBBuffer& b) {
                    CZBBuffer full;
                    x.Write(full);
                    // Here eight leading bytes are not part of what Read takes, against four for
                    // the decoder, ping box and port.
                    b.WriteBytes(full.GetData() + 8, full.GetLength() - 8);
                  });
      break;
    }
    case 7: {
      CDMPort port;
      port.SetHost("held");
      CheckRecord(port, p, n, [](CDMPort& x, CZBBuffer& b) { return x.Read(b); },
                  [](CDMPort& x, CZBBuffer& b) {
                    CZBBuffer full;
                    x.Write(full);
                    b.WriteBytes(full.GetData() + 4, full.GetLength() - 4);
                  });
      port.GetDescription(false);
      port.GetDescription(true);
      break;
    }
  }
}

// A module that drops what the lists send and log.
class CSinkModule : public CBaseModule {
 public:
  // The message arrives as a raw pointer and ownership comes with it, so dropping it means
  // deleting it.
  void KernelSendMessage(CMessage* pMessage) override { delete pMessage; }
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
};

class CComm : public CDMCommClient {
 public:
  // Members are built in declaration order, so m_decoders does not exist yet while m_ports is
  // constructed with this; that constructor must not call back into FindDecoder.
  explicit CComm(CBaseModule* pModule) : m_ports(pModule, this), m_decoders(pModule, this) {}
  std::unique_ptr<CMessage> NewRequest(uint16_t nMessageId) override {
    return std::make_unique<CMessage>(nMessageId, CModuleAddress(3, 0, 0));
  }
  CDMDecoder* FindDecoder(uint32_t nDecoderId) override { return m_decoders.FindDecoder(nDecoderId); }
  CDMPortList m_ports;
  CDMDecoderList m_decoders;
};

// Touches every record it is handed.
class CReadingObserver : public CDMCommObserver {
 public:
  void OnPortAdded(CDMPort* p) override { Touch(p); }
  void OnPortModified(CDMPort* p) override { Touch(p); }
  // The record must still be alive here, so a list may free it only after this call has returned.
  void OnPortRemoved(CDMPort* p) override { Touch(p); }
  void OnDecoderAdded(CDMDecoder* p) override { Touch(p); }
  void OnDecoderModified(CDMDecoder* p) override { Touch(p); }
  void OnDecoderValueChanged(CDMDecoder* p, uint32_t) override { Touch(p); }
  void OnDecoderReferenceChanged(CDMDecoder* p, uint32_t) override { Touch(p); }
  void OnDecoderState(CDMDecoder* p) override { Touch(p); }
  size_t m_nSum = 0;

 private:
  void Touch(CDMPort* p) { m_nSum += p->GetHost().size() + p->GetDescription(false).size(); }
  void Touch(CDMDecoder* p) { m_nSum += p->GetName().size() + p->GetStatusHistory().GetCount(); }
};

// Looking up each record by its id must give the same pointer, so two records sharing an id abort.
// GetNextPort takes no position, which means the list keeps the place of the walk; the lookup
// inside the loop must not move it.
void CheckLists(CComm& comm) {
  int nCount = 0;
  for (CDMPort* p = comm.m_ports.GetFirstPort(); p; p = comm.m_ports.GetNextPort()) {
    if (comm.m_ports.GetPort(static_cast<uint32_t>(p->GetId())) != p) std::abort();
    ++nCount;
  }
  if (nCount != comm.m_ports.GetPortCount()) std::abort();
  for (CDMDecoder* p : comm.m_decoders.GetDecoders())
    if (comm.m_decoders.FindDecoder(p->GetId()) != p) std::abort();
}

void RunScript(const uint8_t* p, size_t n) {
  static const uint16_t kIds[] = {MSG_DEC_PORT_LIST,      MSG_DEC_PORT_ADDED,       MSG_DEC_PORT_MODIFIED,
                                  MSG_DEC_PORT_REMOVED,   MSG_DEC_PORT_VALUE,       MSG_DEC_DECODER_LIST,
                                  MSG_DEC_DECODER_ADDED,  MSG_DEC_DECODER_MODIFIED, MSG_DEC_DECODER_STATE,
                                  MSG_DEC_DECODER_STATUS, MSG_DEC_POWER_OFF,        MSG_DEC_PINGBOX_LIST};
  constexpr size_t kIdCount = sizeof kIds / sizeof kIds[0];
  // Declared before comm so that it outlives the lists, which are given its address.
  CSinkModule module;
  CComm comm(&module);
  CReadingObserver observer;
  observer.Attach(&comm);
  size_t i = 0;
  while (i + 3 <= n) {
    const uint8_t nSelector = p[i];
    // The length is little-endian and cut to what is left: a stated length of 16 with 4 bytes
    // remaining gives 4. The loop condition keeps n - i - 3 from wrapping.
    const size_t nLength = std::min<size_t>(p[i + 1] | (p[i + 2] << 8), n - i - 3);
    const uint8_t* pPayload = p + i + 3;
    // Advanced before the branches, so the continue below also makes progress, by at least three
    // bytes a step.
    i += 3 + nLength;
    if (nSelector >= 0xF0) {
      // Client actions on whatever the lists hold.
      CDMPort* pPort = comm.m_ports.GetFirstPort();
      // Both records are fetched anew in each step, since an earlier removal or clear may have
      // freed them; either is null when its list is empty.
      CDMDecoder* pDecoder = comm.m_decoders.GetFirstDecoder();
      // The low two bits pick the action and the payload is skipped: 0xF6 gives 2, a change to the
      // first decoder.
      switch (nSelector & 3) {
        case 0:
          if (pPort) comm.m_ports.ModifyPort(static_cast<uint32_t>(pPort->GetId()));
          // Added before the commit, so a single CommitChanges meets a changed port and a new one
          // together.
          comm.m_ports.NewPort();
          comm.m_ports.CommitChanges();
          break;
        case 1:
          if (pPort) comm.m_ports.RemovePort(static_cast<uint32_t>(pPort->GetId()));
          break;
        case 2:
          if (pDecoder) comm.m_decoders.ModifyDecoder(pDecoder->GetId());
          comm.m_decoders.CommitChanges();
          break;
        case 3: comm.m_ports.Clear(); comm.m_decoders.Clear(); break;
      }
      CheckLists(comm);
      continue;
    }
    // Selectors 0 to 239 spread evenly over the twelve ids, 20 each; 13 gives index 1,
    // MSG_DEC_PORT_ADDED.
    CMessage message(kIds[nSelector % kIdCount], 5, 0, 0);
    message.WriteBytes(pPayload, static_cast<uint32_t>(nLength));
    message.Rewind();
    // Tested ahead of the range check because the list takes a parsed status here, not the
    // message. A payload that does not read is dropped, and the lists are still checked.
    if (message.m_nId == MSG_DEC_DECODER_STATUS) {
      CDMStatus status;
      if (status.Read(message)) comm.m_decoders.OnDecoderStatus(status);
    } else if (message.m_nId <= MSG_DEC_PORT_VALUE) {
      // Routing goes by the number of the id, not its place in kIds, so an id added to the table
      // reaches the port list only if it is not above MSG_DEC_PORT_VALUE.
      comm.m_ports.OnMessage(message);
    } else {
      comm.m_decoders.OnMessage(message);
    }
    CheckLists(comm);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The lower bound protects the read of data[0]; the upper one, 1 MiB, also keeps the later casts
  // to uint32_t from losing bits.
  if (size < 1 || size > (1u << 20)) return 0;
  if (data[0] < 0x80)
    CheckRecords(data[0], data + 1, size - 1);
  else
    RunScript(data + 1, size - 1);
  return 0;
}
