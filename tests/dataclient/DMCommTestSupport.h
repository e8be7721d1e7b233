#pragma once
// Fakes for the decoder-module client: a module with the own process and computer that keeps
// what it sends and logs, an observer that writes every operation it hears into the shared
// call log, and the decoder module's payloads.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/DMComm.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "model/BasePassing.h"
#include "model/DMPingBox.h"
#include "model/DecoderExtended.h"
#include "model/DecoderListsTestSupport.h"
#include "model/ModelKernelTestSupport.h"
#include "model/QXAppliance.h"

namespace dmcommtest {

using dmtest::CallLog;
using dmtest::Str;

using modeltest::kClient;
using modeltest::kOwnComputer;
using modeltest::kOwnProcess;
constexpr int64_t kFarComputer = 0x0000000000002222;
constexpr int64_t kOtherFarComputer = 0x0000000000003333;

// Decoder modules the tests announce: in the client's own process, in another process of the
// own computer, and on two other computers.
inline const CModuleAddress kLocal(3, kOwnProcess, kOwnComputer);
inline const CModuleAddress kLocalOther(3, 4343, kOwnComputer);
inline const CModuleAddress kFar(3, 77, kFarComputer);
inline const CModuleAddress kOtherFar(3, 78, kOtherFarComputer);
inline const CModuleAddress kKernel(0, 0, 0);

// A module of the own process and computer: its container record tells the client where it
// runs. Sends and log items go into the call log ("sent:<id>", "log:<label>").
class CCommModule : public dmtest::CModule {
 public:
  explicit CCommModule(CallLog* pLog) : CModule(pLog), m_record(kClient, kOwnProcess, kOwnComputer, nullptr, nullptr) {
    m_pContainer = &m_record;
  }
  ~CCommModule() override { m_pContainer = nullptr; }

 private:
  CModuleContainer m_record;
};

// Every operation of the observer as "<name>:<operation>[:<details>]". Details are read from
// the record during the call, so a record freed too early shows under ASan. A test may hook
// the passings call to act during a walk.
class CWatcher : public dmtest::CProbeObserver {
 public:
  using CProbeObserver::CProbeObserver;

  void OnRefused() override { Note("refused"); }
  void OnReady() override { Note("ready"); }
  void OnNotReady() override { Note("notready"); }
  void OnPingBoxesLoaded() override { Note("pingboxesloaded"); }
  void OnPingBoxAdded(CDMPingBox* p) override { Note("pingboxadded", BoxText(p)); }
  void OnPingBoxChanged(CDMPingBox* p) override { Note("pingboxchanged", BoxText(p)); }
  void OnDecoderBlock(uint32_t nId, const std::vector<uint8_t>& block) override {
    Note("block", Str(nId) + ":" + Str(static_cast<int64_t>(block.size())));
  }
  void OnDecoderNumber(uint32_t nId, uint32_t nValue) override { Note("number", Str(nId) + ":" + Str(nValue)); }
  void OnPassings(CObjectVector<CBasePassing>* p) override {
    std::string strText = Str(p->GetCount());
    for (CBasePassing* pPassing : *p) strText += ":" + PassingText(pPassing);
    Note("passings", strText);
    if (m_onPassings) m_onPassings();
  }
  void OnDecoderRecord(CDecoderExtendedInfo* p) override {
    Note("decoderrecord", Str(p->m_nDecoderId) + ":" + Str(p->m_nStateWord) + ":" + Str(p->m_nField3));
  }
  void OnSpecialStatus(CDecoderExtendedStatus* p) override {
    Note("specialstatus", Str(p->m_nDecoderId) + ":" + Str(p->m_nField7));
  }
  void OnDecoderStatus(CDMStatus* p) override { Note("status", Str(p->m_nDecoderId) + ":" + Str(p->m_nNoise)); }
  void OnPassingBatch() override { Note("passingbatch"); }
  void OnPassingProgress(uint32_t a, uint32_t b, uint32_t c) override {
    Note("progress", Str(a) + ":" + Str(b) + ":" + Str(c));
  }
  void OnDecoderFlag(uint8_t nValue, uint32_t nSecond) override { Note("flag", Str(nValue) + ":" + Str(nSecond)); }
  void OnDecoderTime(uint32_t nTicks, int64_t nTime) override { Note("time", Str(nTicks) + ":" + Str(nTime)); }
  void OnApplianceState(uint32_t n) override { Note("appliancestate", Str(n)); }
  void OnApplianceConnection(std::string strHost, std::string strAddress, std::string strUser,
                             std::string strPassword, uint32_t nState) override {
    Note("applianceconnection", strHost + ":" + strAddress + ":" + strUser + ":[" + strPassword + "]:" + Str(nState));
  }
  void OnAppliancesLoaded() override { Note("appliancesloaded"); }
  void OnApplianceAdded(CQXAppliance* p) override { Note("applianceadded", ApplianceText(p)); }
  void OnApplianceModified(CQXAppliance* p) override { Note("appliancemodified", ApplianceText(p)); }
  void OnApplianceRemoved(CQXAppliance* p) override { Note("applianceremoved", ApplianceText(p)); }

  static std::string BoxText(CDMPingBox* p) { return p->GetCode() + ":" + Str(p->GetStrength()); }
  static std::string ApplianceText(CQXAppliance* p) { return Str(p->GetId()) + ":" + p->GetName(); }
  // Transponder number and time of day in milliseconds.
  static std::string PassingText(CBasePassing* p) {
    return Str(p->GetTransponderNumber()) + "@" + Str(p->GetTimeOfDay() / 1000);
  }

  std::function<void()> m_onPassings;
};

// A message from the decoder module at that address to the client, its payload written by
// the function and the cursor at the start.
inline std::unique_ptr<CMessage> From(const CModuleAddress& from, uint16_t nId,
                                      const std::function<void(CMessage&)>& write = nullptr) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(kClient, kOwnProcess, kOwnComputer));
  p->SetSource(from);
  if (write) write(*p);
  p->Rewind();
  return p;
}

struct SPassing {
  int32_t nTransponder;
  int32_t nDecoderPassingId = 1;
  int64_t nUtcTime = 0;
  int64_t nRtcTime = 0;
  int64_t nUtcOffset = 0;
};

// A passing as the decoder module sends it: id 0, then the binary form.
inline void WritePassing(CZBBuffer& buffer, const SPassing& s) {
  CBasePassing passing(0);
  passing.SetTransponder(s.nTransponder);
  passing.SetDecoderPassingId(s.nDecoderPassingId);
  passing.SetDecoderId(0x123456);
  passing.SetUtcTime(s.nUtcTime);
  passing.SetRtcTime(s.nRtcTime);
  passing.SetUtcOffsetTime(s.nUtcOffset);
  passing.SetHits(12);
  passing.Serialize(buffer, false);
}

// MSG_DEC_PASSING_BATCH: the count and the passings.
inline std::function<void(CMessage&)> Batch(const std::vector<SPassing>& passings) {
  return [passings](CMessage& m) {
    m.WriteUInt(static_cast<uint32_t>(passings.size()));
    for (const SPassing& s : passings) WritePassing(m, s);
  };
}

// MSG_DEC_PASSINGS: a word the client passes over, then as a batch.
inline std::function<void(CMessage&)> Passings(const std::vector<SPassing>& passings) {
  return [passings](CMessage& m) {
    m.WriteUInt(0xFFFFFFFF);
    Batch(passings)(m);
  };
}

inline CDMPingBox PingBox(const std::string& strCode, uint32_t nDecoderId, uint16_t nStrength) {
  CDMPingBox box(strCode);
  box.SetDecoderId(nDecoderId);
  box.SetStrength(nStrength);
  return box;
}

inline std::function<void(CMessage&)> PingBoxes(const std::vector<CDMPingBox>& boxes) {
  return [boxes](CMessage& m) {
    m.WriteUInt(static_cast<uint32_t>(boxes.size()));
    for (const CDMPingBox& box : boxes) box.Write(m);
  };
}

inline CQXAppliance Appliance(int64_t nId, const std::string& strName) {
  CQXAppliance appliance(nId);
  appliance.SetName(strName);
  return appliance;
}

inline std::function<void(CMessage&)> Appliances(const std::vector<CQXAppliance>& appliances) {
  return [appliances](CMessage& m) {
    m.WriteUInt(static_cast<uint32_t>(appliances.size()));
    for (const CQXAppliance& appliance : appliances) appliance.Write(m);
  };
}

// The decoder module's acceptance: the record-log switch and its host name.
inline std::function<void(CMessage&)> Accepted(uint32_t nRecordLog, const std::string& strHost) {
  return [=](CMessage& m) {
    m.WriteUInt(nRecordLog);
    m.WriteString(strHost);
  };
}

}  // namespace dmcommtest
