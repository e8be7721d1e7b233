#pragma once
// The in-process stand-in of the appliance library: the function table of QuorixSDK.h over
// fake appliances that a script drives. The program uses it as its library; with no fake
// appliance on its network every connect fails (state 2), so the server runs, serves its
// clients and reports the appliance unreachable.
//
// Like the library, the stand-in runs callbacks only inside wqz_sdk_messagequeue_process, on
// the thread that calls it; its own thread (one per library handle) only calls the queue
// notice when callbacks wait, and wqz_sdk_dealloc stops that thread before it returns.
// Script calls may come from any thread: they queue what the appliance reports, and it reaches
// the notices at the next pump. What a callback reads through the library (lists, object-data
// availability, connection state) is brought up to date when that callback runs.
//
// Handles are numbers the stand-in looks up: a handle it does not know (freed, never made)
// does nothing and reads as empty.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoders/appliance/QuorixSDK.h"

// The library table of the stand-in.
const CQuorixSDK& GetQuorixStandIn();

// What a script states, in the fields the records carry. Each has its record image.
struct SQXApplianceInfo {
  int64_t nId = 0;
  uint32_t nValue = 0;
  uint32_t nFlags = 1;  // bit 0: listed
  std::string strName;
};
struct SQXDecoderInfo {
  int64_t nLibraryId = 0;
  uint32_t nKey = 0;  // the loop ids that belong to it
  uint32_t nType = 0;
  uint32_t nAddress = 0;  // first number first in memory
  uint32_t nSubnetMask = 0;
  uint32_t nPortValue = 0;
  std::string strName;
};
struct SQXLoopInfo {
  uint32_t nId = 0;
  uint32_t nFlags = 1;  // bit 0: active
  std::string strName;
};
struct SQXPassingInfo {
  int64_t nTime = 0;       // UTC microseconds
  int64_t nLocalTime = 0;  // 0: UTC plus the appliance's zone offset
  uint32_t nId = 0;        // 0: the next of the appliance's sequence
  uint32_t nDecoderId = 0; // the loop
  uint32_t nTransponder = 0;
  uint32_t nFlags = 0;
  uint8_t nKind = qx::rec::kPassingKindTransponder;
  int16_t nStrength = 0;
  uint16_t nHits = 0;
};
struct SQXAuxInfo {
  int64_t nLibraryDecoderId = 0;
  int64_t nTime = 0;
  int64_t nLocalTime = 0;  // 0: UTC plus the appliance's zone offset
  uint32_t nId = 0;        // 0: the next of the appliance's sequence
  uint32_t nFlags = 0;     // low byte: input number - 1
};
struct SQXStatusInfo {
  uint32_t nLoopId = 0;
  uint8_t nGps = 0;
  uint8_t nVoltage = 0;
  uint8_t nNoise = 0;
};
struct SQXDriverInfo {
  int64_t nFrom = 0;
  int64_t nUntil = 0;
  uint32_t nTransponder = 0;
  uint32_t nNumber = 0;
};

std::vector<uint8_t> QXRecordImage(const SQXApplianceInfo& info);
std::vector<uint8_t> QXRecordImage(const SQXDecoderInfo& info);
std::vector<uint8_t> QXRecordImage(const SQXLoopInfo& info);
std::vector<uint8_t> QXRecordImage(const SQXPassingInfo& info);
std::vector<uint8_t> QXRecordImage(const SQXAuxInfo& info);
std::vector<uint8_t> QXRecordImage(const SQXStatusInfo& info);
std::vector<uint8_t> QXRecordImage(const SQXDriverInfo& info);
std::vector<uint8_t> QXSetupImage(const std::string& strName, const std::string& strTimeZone);

// The stand-in's own state, shared by every library handle of the process.
namespace qxstandin {
// The calls that change what the library holds, one line each in call order ("wqz_sdk_alloc
// <client>", "qx_connect <host> <user> <flag>" (never the password), "qx_eventdata_subscribe
// <kind> <interval> <flag>", ...); readers and the pump are not logged. Taking empties it.
std::vector<std::string> TakeCallLog();
// The next wqz_sdk_alloc, or the next qx_handle_alloc, gives 0.
void FailNextLibraryAlloc();
void FailNextApplianceAlloc();
// The appliances found on the network: a full list (notice kind 0), or one added, modified or
// removed (kinds 1, 2, 3), to every library handle with an appliance notice.
void SetAppliances(const std::vector<SQXApplianceInfo>& appliances);
void ChangeAppliance(uint32_t nKind, const SQXApplianceInfo& appliance);
// Library handles alive, and callbacks waiting in them (for tests that pump until idle).
size_t CountLibraries();
size_t CountWaiting();
// Forgets everything above (fake appliances stay).
void Reset();
}  // namespace qxstandin

// A fake appliance, reachable at its host IP while the object lives. A script sets what it
// holds and what it reports; every setter may be called at any time from any thread.
class CQXFakeAppliance {
 public:
  explicit CQXFakeAppliance(const std::string& strHostIp);
  ~CQXFakeAppliance();
  CQXFakeAppliance(const CQXFakeAppliance&) = delete;
  CQXFakeAppliance& operator=(const CQXFakeAppliance&) = delete;

  // Log-in: a connect with another user or password is refused (state 4).
  void SetCredentials(const std::string& strUser, const std::string& strPassword);
  // UTC in microseconds (the wall clock unless set) and local time = UTC + the zone offset.
  void SetUtcClock(std::function<int64_t()> clock);
  void SetZoneOffset(int64_t nOffset);
  void SetSyncSource(uint32_t nSource);
  void SetSynced(bool bSynced);
  // Reported to connected handles with the system-setup notice (kind 1; clearing: kind 4).
  void SetSystemSetup(const std::string& strName, const std::string& strTimeZone);
  void ClearSystemSetup();
  // Passings and events of one delivery array at most this many (100 unless set).
  void SetArraySize(uint32_t nCount);

  // Object data: what a connect delivers (kind 0). Setting a whole list while connected
  // delivers it again (kind 0); a change delivers the changed records (kind 1), merged into the
  // list by library id or loop id; clearing reports kind 4 (no longer available).
  void SetDecoders(const std::vector<SQXDecoderInfo>& decoders);
  void SetLoops(const std::vector<SQXLoopInfo>& loops);
  void ChangeDecoders(const std::vector<SQXDecoderInfo>& changed);
  void ChangeLoops(const std::vector<SQXLoopInfo>& changed);
  void ClearObjectData(uint32_t nObjectKind);
  void SetDriverInfo(const std::vector<SQXDriverInfo>& infos);

  // Event data. The appliance keeps every passing and auxiliary event (numbered in one
  // sequence) and delivers those from the asked start when event data is subscribed (kind 0,
  // in arrays); while connected a new one is delivered live (kind 1). Returns the id.
  uint32_t AddPassing(SQXPassingInfo passing);
  uint32_t AddAuxEvent(SQXAuxInfo event);
  // Delivers a kept passing or event again, live, with the resent bit.
  void ResendPassing(uint32_t nId);
  void ResendAuxEvent(uint32_t nId);
  void SendStatus(const SQXStatusInfo& status);
  // Event data of that kind cleared (kind 4).
  void ClearEventData(uint32_t nEventKind);
  // Any records, as they are: an array to the passing, auxiliary-event, decoder or loop notice
  // (by event kind 0 or 4, object kind 0 or 2 with bObject), or one record to the status notice.
  void DeliverRaw(bool bObject, uint32_t nDataKind, uint32_t nKind, const std::vector<uint8_t>& records,
                  uint32_t nRecordSize, uint32_t nCount);

  // A connection state to the connected handles (7 and 8 also end the connection).
  void SendState(uint32_t nState);
  bool IsConnected() const;

  struct SState;

 private:
  std::shared_ptr<SState> m_pState;
};
