#pragma once
// Fakes for the port and decoder lists: a decoder-module client with both lists, a module that
// keeps what the lists send and log, and an observer that writes what it hears. Everything
// goes into one call log, so a test sees sends, log items and observer calls in order.
#include <memory>
#include <string>
#include <vector>

#include "kernel/BaseModule.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "model/DMCommClient.h"
#include "model/DMCommObserver.h"
#include "model/DMDecoder.h"
#include "model/DMDecoderList.h"
#include "model/DMPort.h"
#include "model/DMPortList.h"
#include "RunTestSupport.h"

namespace dmtest {

using runtest::CallLog;
using runtest::Str;

// The address the fake client is bound to.
inline const CModuleAddress& DecoderModule() {
  static const CModuleAddress address(3, 88, 0x4321);
  return address;
}

// Keeps what is sent, and log items as "log:<label>".
class CModule : public runtest::CCaptureModule {
 public:
  explicit CModule(CallLog* pLog) : CCaptureModule(pLog) {}
  void Log(const std::string& strLabel, const std::string& strText, uint8_t, uint32_t) override {
    if (m_pLog) m_pLog->push_back("log:" + strLabel);
    m_logTexts.push_back(strText);
  }
  std::vector<std::string> m_logTexts;
};

// A decoder-module client as far as the lists need one: it owns both lists, addresses
// requests to the decoder module and finds decoders in its decoder list.
class CFakeDMComm : public CDMCommClient {
 public:
  CFakeDMComm(CBaseModule* pModule, CallLog& log) : m_log(log), m_ports(pModule, this), m_decoders(pModule, this) {}

  std::unique_ptr<CMessage> NewRequest(uint16_t nMessageId) override {
    return std::make_unique<CMessage>(nMessageId, DecoderModule());
  }
  CDMDecoder* FindDecoder(uint32_t nDecoderId) override {
    m_log.push_back("comm:finddecoder:" + Str(nDecoderId));
    return m_decoders.FindDecoder(nDecoderId);
  }

  CallLog& m_log;
  CDMPortList m_ports;
  CDMDecoderList m_decoders;
};

// Writes "<name>:<operation>[:<details>]" for every operation the lists call. The details are
// read from the record during the call, so a record freed too early shows under ASan.
class CProbeObserver : public CDMCommObserver {
 public:
  CProbeObserver(std::string strName, CallLog& log) : m_strName(std::move(strName)), m_log(log) {}

  void OnPortsLoaded() override { Note("portsloaded"); }
  void OnPortAdded(CDMPort* p) override { Note("portadded", PortText(p)); }
  void OnPortModified(CDMPort* p) override { Note("portmodified", PortText(p)); }
  void OnPortRemoved(CDMPort* p) override { Note("portremoved", PortText(p)); }
  void OnDecodersLoaded() override { Note("decodersloaded"); }
  void OnDecoderAdded(CDMDecoder* p) override { Note("decoderadded", DecoderText(p)); }
  void OnDecoderModified(CDMDecoder* p) override { Note("decodermodified", DecoderText(p)); }
  void OnDecoderValueChanged(CDMDecoder* p, uint32_t n) override {
    Note("valuechanged", DecoderText(p) + ":was" + Str(static_cast<int32_t>(n)));
  }
  void OnDecoderReferenceChanged(CDMDecoder* p, uint32_t n) override {
    Note("referencechanged", DecoderText(p) + ":was" + Str(static_cast<int32_t>(n)));
  }
  void OnDecoderState(CDMDecoder* p) override {
    Note("decoderstate", DecoderText(p) + ":" + Str(p->GetState().m_nState));
  }

  static std::string PortText(CDMPort* p) { return Str(p->GetId()) + ":" + p->GetHost(); }
  static std::string DecoderText(CDMDecoder* p) {
    return Str(p->GetId()) + ":" + p->GetName() + ":gate" + Str(p->GetGateTime());
  }

 protected:
  void Note(const char* pszWhat, const std::string& strMore = std::string()) {
    m_log.push_back(m_strName + ":" + pszWhat + (strMore.empty() ? "" : ":" + strMore));
  }
  std::string m_strName;
  CallLog& m_log;
};

// Payloads as the decoder module sends them.
inline std::unique_ptr<CMessage> FromDecoderModule(uint16_t nId) {
  auto p = std::make_unique<CMessage>(nId, 5, 0, 0);
  p->SetSource(DecoderModule());
  return p;
}

inline CDMPort Port(int32_t nId, const std::string& strHost, uint32_t nTcpPort = 5403) {
  CDMPort port;
  port.SetId(nId);
  port.SetType(CDMPort::kTcpIp);
  port.SetHost(strHost);
  port.SetTcpPort(nTcpPort);
  return port;
}

struct SDecoder {
  uint32_t nId;
  std::string strName;
  int32_t nGate = 240;
  int32_t nPort = 1;
  int32_t nTimeline = 1;
  int32_t nWord8 = 0;
  uint32_t nConnected = 1;
  uint8_t nState = 1;
};

inline void WriteDecoder(CZBBuffer& buffer, const SDecoder& s, bool bWithState) {
  CDMDecoder d;
  d.SetId(s.nId);
  d.SetName(s.strName);
  d.SetGateTime(s.nGate);
  d.SetPortId(s.nPort);
  d.SetAssignedTimeline(s.nTimeline);
  d.SetWord8(s.nWord8);
  d.SetConnected(s.nConnected);
  d.GetState().m_nState = s.nState;
  d.WriteRecord(buffer);
  if (bWithState) d.WriteState(buffer);
}

inline std::unique_ptr<CMessage> PortList(const std::vector<CDMPort>& ports) {
  auto p = FromDecoderModule(MSG_DEC_PORT_LIST);
  p->WriteInt(static_cast<int32_t>(ports.size()));
  for (const CDMPort& port : ports) port.Write(*p);
  p->Rewind();
  return p;
}

inline std::unique_ptr<CMessage> PortMessage(uint16_t nId, const CDMPort& port) {
  auto p = FromDecoderModule(nId);
  port.Write(*p);
  p->Rewind();
  return p;
}

// A decoder list followed by the time-base settings the client reads after it.
inline std::unique_ptr<CMessage> DecoderList(const std::vector<SDecoder>& decoders) {
  auto p = FromDecoderModule(MSG_DEC_DECODER_LIST);
  p->WriteInt(static_cast<int32_t>(decoders.size()));
  for (const SDecoder& s : decoders) WriteDecoder(*p, s, true);
  p->WriteByte(1);
  p->WriteUInt(0xABCDEF);
  p->WriteUInt(3600);
  p->WriteString("Europe/Brussels");
  p->Rewind();
  return p;
}

inline std::unique_ptr<CMessage> DecoderMessage(uint16_t nId, const SDecoder& s) {
  auto p = FromDecoderModule(nId);
  WriteDecoder(*p, s, false);
  p->Rewind();
  return p;
}

inline std::unique_ptr<CMessage> StateMessage(uint32_t nDecoderId, uint8_t nState) {
  auto p = FromDecoderModule(MSG_DEC_DECODER_STATE);
  p->WriteUInt(nDecoderId);
  CDMDecoder d;
  d.GetState().m_nState = nState;
  d.WriteState(*p);
  p->Rewind();
  return p;
}

}  // namespace dmtest
