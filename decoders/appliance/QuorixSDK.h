#pragma once
// The timing appliance's library (QuorixSDK) as this system uses it: its handles, the notices
// it calls back, the byte images of its records and the table of its functions. The Virtual
// Decoder Manager reaches the appliance only through one such table, and only CQXConnector
// calls it; the in-process stand-in (QXStandIn.h) fills one.
//
// Contract the connector relies on:
// - Every notice except the queue notice runs inside wqz_sdk_messagequeue_process, on the
//   thread that calls it. The queue notice may run on any thread, whenever callbacks wait.
// - A record handed to a notice lives for the call; a record returned by a function lives until
//   the next call of the library on that handle.
// - Records are little-endian byte images; a field lies at its fixed offset (qx::rec). A record
//   may be shorter than the fields this system reads: a reader never passes its end.
#include <cstdint>

namespace qx {

// 0: no handle.
using Handle = uint64_t;

// A record: nSize bytes at pData; pData null means no record (the end of a list).
struct SRecord {
  const uint8_t* pData = nullptr;
  uint32_t nSize = 0;
  explicit operator bool() const { return pData != nullptr; }
};

// Notices. The first argument is the library value the notice belongs to (library, appliance
// or event-data handle), the last the user pointer given when that handle was made.
using QueueNotice = void (*)(Handle hLibrary, void* pUser);
using ApplianceNotice = void (*)(Handle hLibrary, uint32_t nKind, SRecord record, void* pUser);
using ConnectNotice = void (*)(Handle hAppliance, uint32_t nConnected, void* pUser);
using StateNotice = void (*)(Handle hAppliance, uint32_t nState, void* pUser);
// nCount records of nRecordSize bytes each, back to back.
using ArrayNotice = void (*)(Handle hSource, uint32_t nKind, const uint8_t* pRecords, uint32_t nRecordSize,
                             uint32_t nCount, void* pUser);
using SetupNotice = void (*)(Handle hAppliance, uint32_t nKind, uint32_t nValue1, uint32_t nValue2, void* pUser);
using StatusNotice = void (*)(Handle hEventData, uint32_t nKind, SRecord record, void* pUser);

// Kinds of a delivery: the full or initial one, a live one, and "the data was cleared". The
// appliance notice also uses 1, 2 and 3 for added, modified and removed.
constexpr uint32_t kKindFull = 0;
constexpr uint32_t kKindLive = 1;
constexpr uint32_t kKindModified = 2;
constexpr uint32_t kKindRemoved = 3;
constexpr uint32_t kKindCleared = 4;

// Object data (qx_objectdata_subscribe, qx_objectdata_is_available).
constexpr uint32_t kObjectDecoders = 0;
constexpr uint32_t kObjectLoops = 2;

// Event data (qx_eventdata_subscribe).
constexpr uint32_t kEventPassings = 0;
constexpr uint32_t kEventStatus = 2;
constexpr uint32_t kEventAuxiliary = 4;
constexpr uint32_t kEventDriverInfo = 12;

// Connection states (qx_get_connectionstate and the state notice).
constexpr uint32_t kStateConnectFailed = 2;
constexpr uint32_t kStateAuthenticationFailed = 4;
constexpr uint32_t kStateStreaming = 5;
constexpr uint32_t kStateLost = 7;
constexpr uint32_t kStateDisconnected = 8;

// Time synchronisation sources (qx_time_get_utcsyncsource).
constexpr uint32_t kSyncRtc = 0;
constexpr uint32_t kSyncGps = 1;
constexpr uint32_t kSyncNtp = 2;
constexpr uint32_t kSyncExtSync = 3;

// Field offsets of the records, and the sizes the library gives them. Texts are NUL-terminated
// within the record.
namespace rec {
// Appliance found on the network.
constexpr uint32_t kApplianceId = 0;         // i64
constexpr uint32_t kApplianceValue = 8;      // u32
constexpr uint32_t kApplianceFlags = 20;     // u32, bit 0: listed
constexpr uint32_t kApplianceName = 90;      // text
constexpr uint32_t kApplianceSize = 160;
// System setup in use.
constexpr uint32_t kSetupName = 31;          // text
constexpr uint32_t kSetupTimeZone = 159;     // text
constexpr uint32_t kSetupSize = 288;
// Decoder of the appliance.
constexpr uint32_t kDecoderLibraryId = 0;    // i64
constexpr uint32_t kDecoderKey = 12;         // u32, the id its loops refer to
constexpr uint32_t kDecoderType = 20;        // u32, 0: use 48
constexpr uint32_t kDecoderAddress = 28;     // u32, IPv4, first number first in memory
constexpr uint32_t kDecoderSubnetMask = 36;  // u32
constexpr uint32_t kDecoderPortValue = 60;   // u32
constexpr uint32_t kDecoderName = 93;        // text
constexpr uint32_t kDecoderSize = 160;
// Timing loop.
constexpr uint32_t kLoopId = 0;              // u32, also the key of its decoder
constexpr uint32_t kLoopFlags = 20;          // u32, bit 0: active
constexpr uint32_t kLoopName = 49;           // text
constexpr uint32_t kLoopSize = 120;
// Passing.
constexpr uint32_t kPassingTime = 0;         // i64, UTC microseconds
constexpr uint32_t kPassingLocalTime = 8;    // i64
constexpr uint32_t kPassingId = 16;          // u32
constexpr uint32_t kPassingDecoderId = 24;   // u32, the loop the passing was seen on
constexpr uint32_t kPassingTransponder = 28; // u32
constexpr uint32_t kPassingFlags = 36;       // u32, bit 10: resent
constexpr uint32_t kPassingKind = 39;        // u8, low 4 bits: kind (6: transponder passing)
constexpr uint32_t kPassingStrength = 44;    // i16, hundredths
constexpr uint32_t kPassingHits = 46;        // u16
constexpr uint32_t kPassingSize = 48;
// Auxiliary event (photocells, start pulse).
constexpr uint32_t kAuxDecoderId = 0;        // i64, the library decoder id
constexpr uint32_t kAuxTime = 8;             // i64, UTC
constexpr uint32_t kAuxLocalTime = 16;       // i64
constexpr uint32_t kAuxId = 24;              // u32
constexpr uint32_t kAuxFlags = 36;           // u32, bit 10: resent; low byte + 1: input number
constexpr uint32_t kAuxSize = 40;
// Decoder status.
constexpr uint32_t kStatusLoopId = 32;       // u32
constexpr uint32_t kStatusGps = 43;          // u8, bit 1: GPS fix; bits 2-7: a count
constexpr uint32_t kStatusVoltage = 44;      // u8, tenths
constexpr uint32_t kStatusNoise = 46;        // u8, half units
constexpr uint32_t kStatusSize = 48;
// Driver information.
constexpr uint32_t kDriverFrom = 0;          // i64, UTC
constexpr uint32_t kDriverUntil = 8;         // i64, UTC
constexpr uint32_t kDriverTransponder = 28;  // u32
constexpr uint32_t kDriverNumber = 32;       // u32, replaces the transponder
constexpr uint32_t kDriverSize = 40;

constexpr uint32_t kFlagResent = 1u << 10;
constexpr uint8_t kPassingKindTransponder = 6;
}  // namespace rec

}  // namespace qx

// The library's functions, as the connector calls them. A function that needs a handle does
// nothing (or returns 0, a null record) for a handle it does not know.
struct CQuorixSDK {
  // Set-up and teardown.
  qx::Handle (*wqz_sdk_alloc)(const char* pszClient, void* pUser);
  void (*wqz_sdk_notify_messagequeue)(qx::Handle hLibrary, qx::QueueNotice pfnNotice);
  void (*wqz_sdk_notify_appliance)(qx::Handle hLibrary, qx::ApplianceNotice pfnNotice);
  qx::Handle (*qx_handle_alloc)(qx::Handle hLibrary, void* pUser);
  void (*qx_notify_connect)(qx::Handle hAppliance, qx::ConnectNotice pfnNotice);
  void (*qx_notify_connectionstate)(qx::Handle hAppliance, qx::StateNotice pfnNotice);
  void (*qx_notify_decoder)(qx::Handle hAppliance, qx::ArrayNotice pfnNotice);
  void (*qx_notify_loop)(qx::Handle hAppliance, qx::ArrayNotice pfnNotice);
  void (*qx_notify_systemsetup)(qx::Handle hAppliance, qx::SetupNotice pfnNotice);
  void (*qx_objectdata_subscribe)(qx::Handle hAppliance, uint32_t nKind);
  void (*qx_handle_dealloc)(qx::Handle hLibrary, qx::Handle hAppliance);
  // Stops the library's own threads first: no notice of any kind runs after it returns.
  void (*wqz_sdk_dealloc)(qx::Handle hLibrary);

  // Runs every waiting callback now, on the calling thread.
  void (*wqz_sdk_messagequeue_process)(qx::Handle hLibrary, uint32_t, uint32_t, uint32_t);

  // Connection.
  void (*qx_connect)(qx::Handle hAppliance, const char* pszHostIp, const char* pszUser, const char* pszPassword,
                     uint32_t nFlag);
  void (*qx_disconnect)(qx::Handle hAppliance);
  uint32_t (*qx_get_connectionstate)(qx::Handle hAppliance);

  // Event data.
  qx::Handle (*qx_eventdata_handle_alloc_live_with_resend)(qx::Handle hAppliance, int64_t nStartUtc, void* pUser);
  void (*qx_notify_decoderstatus)(qx::Handle hEventData, qx::StatusNotice pfnNotice);
  void (*qx_notify_auxevent)(qx::Handle hEventData, qx::ArrayNotice pfnNotice);
  void (*qx_notify_passing)(qx::Handle hEventData, qx::ArrayNotice pfnNotice);
  void (*qx_eventdata_subscribe)(qx::Handle hEventData, uint32_t nKind, uint32_t nInterval, uint32_t nFlag);
  void (*qx_eventdata_handle_dealloc)(qx::Handle hAppliance, qx::Handle hEventData);

  // Lists: a null record at the end.
  qx::SRecord (*wqz_sdk_appliance_get_head)(qx::Handle hLibrary);
  qx::SRecord (*wqz_sdk_appliance_get_next)(qx::Handle hLibrary);
  qx::SRecord (*qx_decoder_get_head)(qx::Handle hAppliance);
  qx::SRecord (*qx_decoder_get_next)(qx::Handle hAppliance);
  qx::SRecord (*qx_loop_get_head)(qx::Handle hAppliance);
  qx::SRecord (*qx_loop_get_next)(qx::Handle hAppliance);
  uint32_t (*qx_objectdata_is_available)(qx::Handle hAppliance, uint32_t nKind);
  qx::SRecord (*qx_driverinfo_get_head)(qx::Handle hEventData);
  qx::SRecord (*qx_driverinfo_get_next)(qx::Handle hEventData);
  qx::SRecord (*qx_driverinfo_current_find)(qx::Handle hEventData, uint32_t nTransponder);
  qx::SRecord (*qx_systemsetup_in_use)(qx::Handle hAppliance);

  // Time.
  int64_t (*qx_time_get_utc)(qx::Handle hAppliance);
  uint32_t (*qx_time_get_utcsyncsource)(qx::Handle hAppliance);
  uint32_t (*qx_time_is_synced)(qx::Handle hAppliance);
  int64_t (*qx_time_get_local)(qx::Handle hAppliance, int64_t nUtc);

  // IPv4 address of a host text, first number first in memory; 0 when it is none.
  uint32_t (*wqz_string_to_ipaddress)(const char* pszHost);
};
