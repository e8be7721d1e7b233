#pragma once
// Records of the decoder channel: what a decoder reported, as a protocol object posts it to
// the Decoder Manager's queue. Each begins with the protocol's port number and the decoder
// id. Times are i64 microseconds; kNoTime (0x7FFFFFFFFFFFFFFF) is "no time". Values a
// decoder did not send carry the default shown beside them.
#include <cstdint>
#include <string>
#include <vector>

#include "decoders/DecoderLayout.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"

// 0x1001: a passing (P3 PASS, P98 passing).
struct SDecPassRecord {
  static constexpr uint16_t kId = MSG_DEC_PASS_RECORD;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint32_t nExtra = 0xFFFFFFFF;  // P3 field 19
  uint32_t nPassingId = 0;       // the decoder's own numbering
  uint8_t nLoopId = 1;
  uint32_t nTransponder = 0;
  int64_t nRtcTime = 0;
  int64_t nUtcTime = 0;
  uint16_t nHits = 0;
  uint16_t nStrength = 0;
  uint16_t nFlags = 0;
  uint32_t nUserFlags = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nExtra);
    io.UInt(nPassingId);
    io.Byte(nLoopId);
    io.UInt(nTransponder);
    io.Int64(nRtcTime);
    io.Int64(nUtcTime);
    io.UShort(nHits);
    io.UShort(nStrength);
    io.UShort(nFlags);
    io.UInt(nUserFlags);
  }
};

// 0x1002: a status report (P3 STATUS, P98 status). P98 reports have no extra value and send
// 0xFFFFFFFF for it.
struct SDecStatusRecord {
  static constexpr uint16_t kId = MSG_DEC_STATUS_RECORD;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint16_t nNoise = 0;
  uint8_t nGps = 0;
  uint8_t nTemperature = 20;
  uint8_t nAC = 0;
  uint8_t nVoltage = 0;
  uint8_t nSatellites = 0;
  uint8_t nLoopPing = 0;
  uint32_t nExtra = 0xFFFFFFFF;  // P3 field 15

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UShort(nNoise);
    io.Byte(nGps);
    io.Byte(nTemperature);
    io.Byte(nAC);
    io.Byte(nVoltage);
    io.Byte(nSatellites);
    io.Byte(nLoopPing);
    io.UInt(nExtra);
  }
};

// 0x1003: the decoder's version (P3 VERSION, P98 version reply).
struct SDecVersionRecord {
  static constexpr uint16_t kId = MSG_DEC_VERSION;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint32_t nType = 0;
  std::string strName;
  std::string strVersion;
  uint32_t nValue = 0;    // P3 field 4
  int64_t nValue64 = 0;   // P3 field 8
  uint16_t nBuild = 0;
  uint32_t nFlags = 0;    // option bits
  uint32_t nComPort = 0;  // the protocol object's COM port number
  uint32_t nReportedId = 0xFFFFFFFF;  // P3 field 0x83

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nType);
    io.Text(strName);
    io.Text(strVersion);
    io.UInt(nValue);
    io.Int64(nValue64);
    io.UShort(nBuild);
    io.UInt(nFlags);
    io.UInt(nComPort);
    io.UInt(nReportedId);
  }
};

// 0x1004: the decoder has sent the passings asked for again (P3 RESEND).
struct SDecResendRecord {
  static constexpr uint16_t kId = MSG_DEC_RESEND;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint32_t nFirstId = 0xFFFFFFFF;
  uint32_t nLastId = 0xFFFFFFFF;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nFirstId);
    io.UInt(nLastId);
  }
};

// 0x1006: the short passing (P3 record 6); the three zero values keep the place of the full
// passing's UTC time, flags and user flags.
struct SDecPassRecordShort {
  static constexpr uint16_t kId = MSG_DEC_PASS_RECORD_SHORT;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint32_t nExtra = 0xFFFFFFFF;  // field 19
  uint32_t nPassingId = 0;
  uint32_t nTransponder = 0;
  int64_t nRtcTime = 0;
  int64_t nZero64 = 0;
  uint16_t nHits = 0;
  uint16_t nStrength = 0;
  uint16_t nValue5 = 0;  // field 5
  uint16_t nValue6 = 0;  // field 6
  uint16_t nZero16 = 0;
  uint32_t nZero32 = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nExtra);
    io.UInt(nPassingId);
    io.UInt(nTransponder);
    io.Int64(nRtcTime);
    io.Int64(nZero64);
    io.UShort(nHits);
    io.UShort(nStrength);
    io.UShort(nValue5);
    io.UShort(nValue6);
    io.UShort(nZero16);
    io.UInt(nZero32);
  }
};

// The network settings of a decoder; addresses in host order.
struct SDecNetworkValues {
  uint8_t nPortSetting = 0;
  uint32_t nAddress = 0;
  uint32_t nSubnetMask = 0;
  uint32_t nGateway = 0;
  uint32_t nDnsServer = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Byte(nPortSetting);
    io.UInt(nAddress);
    io.UInt(nSubnetMask);
    io.UInt(nGateway);
    io.UInt(nDnsServer);
  }
};

// 0x1011: network settings (P3 NETWORK of type 0x11, P98 network reply).
struct SDecNetworkRecord {
  static constexpr uint16_t kId = MSG_DEC_NETWORK_CONFIG;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  SDecNetworkValues values;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    values.Transfer(io);
  }
};

// 0x1016: extended network settings (P3 NETWORK of type 0x16).
struct SDecNetworkRecordEx {
  static constexpr uint16_t kId = MSG_DEC_NETWORK_CONFIG_EX;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  SDecNetworkValues values;
  uint8_t nFlag = 1;      // field 7
  uint32_t nExtra = 0;    // field 13

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    values.Transfer(io);
    io.Byte(nFlag);
    io.UInt(nExtra);
  }
};

// The timing settings of a decoder: squelch 0xFFFF and times 0xFFFFFFFF mean "not given".
struct SDecTimingValues {
  uint16_t nSquelch = 0xFFFF;
  uint32_t nGateTime = 0xFFFFFFFF;
  uint32_t nPhotocell1 = 0xFFFFFFFF;
  uint32_t nPhotocell2 = 0xFFFFFFFF;
  uint32_t nSyncTime = 0xFFFFFFFF;

  template <class IO>
  void Transfer(IO& io) {
    io.UShort(nSquelch);
    io.UInt(nGateTime);
    io.UInt(nPhotocell1);
    io.UInt(nPhotocell2);
    io.UInt(nSyncTime);
  }
};

// 0x1012: timing settings (P3 TIMING).
struct SDecTimingRecord {
  static constexpr uint16_t kId = MSG_DEC_TIMING_CONFIG;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  SDecTimingValues values;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    values.Transfer(io);
  }
};

// 0x1015: the decoder's session and the passing ids it holds (P3 PASINFO, P98 answer). The
// session key is the one the Decoder Manager gave the decoder (its own session id); the count
// is 0 after the decoder was powered up, until the manager sets it.
struct SDecPassingsInfoRecord {
  static constexpr uint16_t kId = MSG_DEC_PASSINGS_INFO;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint32_t nSessionKey = 0;    // SK
  uint32_t nSessionCount = 0;  // SID
  uint32_t nFirstId = 0;       // FID
  uint32_t nLastId = 0;        // TID

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nSessionKey);
    io.UInt(nSessionCount);
    io.UInt(nFirstId);
    io.UInt(nLastId);
  }
};

// 0x1022: P3 record 0x1003. Field 1 appears twice; it is kNoTime when absent.
struct SDecSpecialRecord {
  static constexpr uint16_t kId = MSG_DEC_SPECIAL_RECORD;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint16_t nValue3 = 0;
  int64_t nTime1 = 0x7FFFFFFFFFFFFFFFLL;
  int64_t nTime1Copy = 0x7FFFFFFFFFFFFFFFLL;
  uint16_t nValue2 = 0;
  int64_t nValue6 = 0;
  uint32_t nValue5 = 0;
  uint32_t nValue11 = 0;
  uint32_t nValue4 = 0;
  uint32_t nValue9 = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UShort(nValue3);
    io.Int64(nTime1);
    io.Int64(nTime1Copy);
    io.UShort(nValue2);
    io.Int64(nValue6);
    io.UInt(nValue5);
    io.UInt(nValue11);
    io.UInt(nValue4);
    io.UInt(nValue9);
  }
};

// 0x1023: P3 record 0x1002; the values are named by their P3 field.
struct SDecSpecialStatusRecord {
  static constexpr uint16_t kId = MSG_DEC_SPECIAL_STATUS_RECORD;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint32_t nValue7 = 0;
  uint16_t nValue1 = 0;
  uint8_t nValue8 = 0;
  uint16_t nZero = 0;
  uint32_t nValue2 = 0;
  uint32_t nValue3 = 0;
  uint32_t nValue4 = 0;
  uint32_t nValue11 = 0;
  uint32_t nValue12 = 0;
  uint32_t nValue13 = 0;
  int64_t nValue9 = 0;
  int64_t nValue10 = 0;
  uint16_t nValue14 = 0;
  int64_t nValue15 = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nValue7);
    io.UShort(nValue1);
    io.Byte(nValue8);
    io.UShort(nZero);
    io.UInt(nValue2);
    io.UInt(nValue3);
    io.UInt(nValue4);
    io.UInt(nValue11);
    io.UInt(nValue12);
    io.UInt(nValue13);
    io.Int64(nValue9);
    io.Int64(nValue10);
    io.UShort(nValue14);
    io.Int64(nValue15);
  }
};

// 0x1024: the decoder's answer to a time request (P3 TIME, P98 time reply). The request id is
// the server time at which the request was encoded; the P98 reply carries the sync marker
// kSyncMarkerRequestId instead, which the decoder list replaces by the network sync time.
constexpr int64_t kSyncMarkerRequestId = 0xCAFECAFE;

struct SDecTimeRecord {
  static constexpr uint16_t kId = MSG_DEC_TIME;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  int64_t nRequestId = 0;
  uint32_t nSyncNumber = 0xFFFFFFFF;  // P3 field 6; 0 is sent as 0xFFFFFFFF
  int64_t nRtcTime = 0;
  int64_t nUtcTime = 0;
  uint16_t nTimeFlags = 0;
  // The round trip on the monotonic clock, when the protocol object that decoded the answer sent
  // the request itself; kNoTime when it did not (the decoder list measures it from when the
  // request went out).
  int64_t nLag = 0;
  // When the answer's bytes came in, on the monotonic clock (kNoTime: not known).
  int64_t nReceivedAt = kNoTime;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.Int64(nRequestId);
    io.UInt(nSyncNumber);
    io.Int64(nRtcTime);
    io.Int64(nUtcTime);
    io.UShort(nTimeFlags);
    io.Int64(nLag);
    io.Int64(nReceivedAt);
  }
};

// 0x102D: a beep, both as the decoder's report (P3 BEEP, P98 beep reply) and as the command
// that plays one tone: frequency in hertz, duration and hold (pause) in milliseconds.
struct SDecBeep {
  static constexpr uint16_t kId = MSG_DEC_BEEP;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint16_t nFrequency = 0;
  uint16_t nDuration = 0;
  uint16_t nHold = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UShort(nFrequency);
    io.UShort(nDuration);
    io.UShort(nHold);
  }
};

// What a ping box reported, after its code; CPingBox reads this part.
struct SDecPingBoxValues {
  int64_t nRtcTime = 0;
  int64_t nUtcTime = 0;
  uint16_t nValue9 = 0;  // P3 field 9
  uint16_t nStrength = 0;
  uint16_t nTemperature = 0;  // tenths of a degree
  uint8_t nActivity = 0;      // P3 field 6 (ACT)
  uint32_t nCounter = 0;
  uint8_t nLoopId = 1;
  uint8_t nActive = 1;

  template <class IO>
  void Transfer(IO& io) {
    io.Int64(nRtcTime);
    io.Int64(nUtcTime);
    io.UShort(nValue9);
    io.UShort(nStrength);
    io.UShort(nTemperature);
    io.Byte(nActivity);
    io.UInt(nCounter);
    io.Byte(nLoopId);
    io.Byte(nActive);
  }
};

// 0x102F: a ping box heard by the decoder (P3 PINGBOX).
struct SDecPingBoxRecord {
  static constexpr uint16_t kId = MSG_DEC_PINGBOX;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  std::string strCode;
  SDecPingBoxValues values;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.Text(strCode);
    values.Transfer(io);
  }
};

// 0x1031: an error the decoder reported (P98 error reply), as its text.
struct SDecErrorRecord {
  static constexpr uint16_t kId = MSG_DEC_ERROR;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  std::string strText;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.Text(strText);
  }
};

// 0x1034: a display image (P3 IMAGE of type 0x33), and 0x1039: the flash image answer (P3
// IMAGE of type 0x32, always empty). Both carry one block.
struct SDecImageRecord {
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  std::vector<uint8_t> block;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.Blob(block);
  }
};

// 0x1035: the decoder's timeline settings (P3 GENERAL).
struct SDecTimelineRecord {
  static constexpr uint16_t kId = MSG_DEC_TIMELINE_CONFIG;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  std::string strName;
  uint32_t nTimelineId = 0;
  uint8_t nValue3 = 0;
  uint16_t nSquelch = 0xFFFF;        // not given
  uint32_t nGateTime = 0xFFFFFFFF;   // not given
  uint8_t nValue6 = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.Text(strName);
    io.UInt(nTimelineId);
    io.Byte(nValue3);
    io.UShort(nSquelch);
    io.UInt(nGateTime);
    io.Byte(nValue6);
  }
};

// 0x1036: a device's settings (P3 DEVICE SETTINGS). Unlike every other record, the second
// value is the id of the device the settings belong to (P3 field 5), which the Decoder
// Manager treats as the decoder id; the id of the decoder that reported it follows.
struct SDecDeviceRecord {
  static constexpr uint16_t kId = MSG_DEC_DEVICE_CONFIG;
  int32_t nPort = kNoPort;
  uint32_t nDeviceId = 0;
  uint32_t nDecoderId = 0;
  uint8_t nValue1 = 0;
  uint8_t nValue2 = 0;
  uint8_t nValue3 = 0;
  uint16_t nValue4 = 0;
  uint32_t nType = 0;
  uint8_t nValue7 = 0;
  uint32_t nFlags = 0;
  std::string strName;
  std::string strText;  // P3 field 10

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDeviceId);
    io.UInt(nDecoderId);
    io.Byte(nValue1);
    io.Byte(nValue2);
    io.Byte(nValue3);
    io.UShort(nValue4);
    io.UInt(nType);
    io.Byte(nValue7);
    io.UInt(nFlags);
    io.Text(strName);
    io.Text(strText);
  }
};

// 0x1037: a protocol object encoded a time request with this id (the server time then), at that
// moment of the monotonic clock (kNoTime: not known).
struct SDecTimeRequestSent {
  static constexpr uint16_t kId = MSG_DEC_TIME_REQUEST_SENT;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  int64_t nRequestId = 0;
  int64_t nSentAt = kNoTime;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.Int64(nRequestId);
    io.Int64(nSentAt);
  }
};

// 0x1038: P3 record 0x45 and its one value.
struct SDecRecord45 {
  static constexpr uint16_t kId = MSG_DEC_RECORD_45;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint32_t nValue = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nValue);
  }
};

// 0x1041: a two-way message from a transponder (P3 2WAY), stamped with the program time at
// which it was handled.
struct SDecTwoWayRecord {
  static constexpr uint16_t kId = MSG_DEC_TWO_WAY_RECORD;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint32_t nTransponder = 0xFFFFFFFF;
  uint32_t nMessageId = 0xFFFFFFFF;
  uint16_t nValue1 = 0;
  std::vector<uint8_t> block;        // field 6
  uint32_t nValue8 = 0xFFFFFFFF;
  int64_t nArrival = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nTransponder);
    io.UInt(nMessageId);
    io.UShort(nValue1);
    io.Blob(block);
    io.UInt(nValue8);
    io.Int64(nArrival);
  }
};

// 0x1044: P3 record 0x47.
struct SDecRecord47 {
  static constexpr uint16_t kId = MSG_DEC_RECORD_47;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = 0;
  uint8_t nValue2 = 0;
  uint32_t nValue = 0xFFFF;  // field 3; 0 when field 11 is 1

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.Byte(nValue2);
    io.UInt(nValue);
  }
};
