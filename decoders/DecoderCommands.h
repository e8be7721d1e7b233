#pragma once
// Commands of the decoder channel: what the Decoder Manager asks of a decoder. A command is
// posted to the port thread (or server) its port number names, which hands it to its
// protocol's Encode. Commands that carry nothing but port and decoder id use SDecHeader
// (DecoderLayout.h) under their own id; the beep command shares SDecBeep with the record.
//
// A command with an optional tail is a request for the decoder's current values when the
// tail is absent, and sets the values when it is present.
#include <cstdint>
#include <string>
#include <vector>

#include "decoders/DecoderLayout.h"
#include "decoders/DecoderRecords.h"
#include "kernel/MessageIds.h"

// 0x1004: resend the passings first..last; without them, ask which passings the decoder has.
struct SDecResendCommand {
  static constexpr uint16_t kId = MSG_DEC_RESEND;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  bool bHasRange = false;
  uint32_t nFirstId = 0;
  uint32_t nLastId = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    if (io.Optional(bHasRange)) {
      io.UInt(nFirstId);
      io.UInt(nLastId);
    }
  }
};

// 0x1011 and 0x1016 (MSG_DEC_NETWORK_CONFIG, MSG_DEC_NETWORK_CONFIG_EX): read or set the
// network settings; addresses in host order.
struct SDecNetworkCommand {
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  bool bHasValues = false;
  SDecNetworkValues values;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    if (io.Optional(bHasValues)) values.Transfer(io);
  }
};

// 0x1012: read or set the timing settings.
struct SDecTimingCommand {
  static constexpr uint16_t kId = MSG_DEC_TIMING_CONFIG;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  bool bHasValues = false;
  SDecTimingValues values;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    if (io.Optional(bHasValues)) values.Transfer(io);
  }
};

// 0x1015: ask for the passings info, giving the decoder the session key SK (the Decoder
// Manager's session id); with a session count SID, set the decoder's count to it.
struct SDecPassingsInfoCommand {
  static constexpr uint16_t kId = MSG_DEC_PASSINGS_INFO;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  uint32_t nSessionKey = 0;
  bool bHasSessionCount = false;
  uint32_t nSessionCount = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nSessionKey);
    if (io.Optional(bHasSessionCount)) io.UInt(nSessionCount);
  }
};

// 0x1033: a text for the decoder's display.
struct SDecDisplayTextCommand {
  static constexpr uint16_t kId = MSG_DEC_DISPLAY_TEXT;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  std::string strText;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.Text(strText);
  }
};

// 0x1034: the display's set and enter keys; both 0 asks for the display.
struct SDecDisplayCommand {
  static constexpr uint16_t kId = MSG_DEC_DISPLAY;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  uint32_t nSet = 0;
  uint32_t nEnter = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nSet);
    io.UInt(nEnter);
  }
};

// 0x1035: read or set the timeline settings.
struct SDecTimelineCommand {
  static constexpr uint16_t kId = MSG_DEC_TIMELINE_CONFIG;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  bool bHasValues = false;
  uint32_t nTimelineId = 0;
  std::string strName;
  uint16_t nSquelch = 0;
  uint32_t nGateTime = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    if (io.Optional(bHasValues)) {
      io.UInt(nTimelineId);
      io.Text(strName);
      io.UShort(nSquelch);
      io.UInt(nGateTime);
    }
  }
};

// 0x1039: flash with this value; 0 asks for the flash state.
struct SDecFlashCommand {
  static constexpr uint16_t kId = MSG_DEC_FLASH;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  uint32_t nValue = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nValue);
  }
};

// 0x1041: a two-way message to a transponder.
struct SDecTwoWayCommand {
  static constexpr uint16_t kId = MSG_DEC_TWO_WAY_RECORD;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  uint32_t nTransponder = 0;
  uint32_t nMessageId = 0;
  uint16_t nValue1 = 0;
  std::vector<uint8_t> block;
  uint8_t nValue4 = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nTransponder);
    io.UInt(nMessageId);
    io.UShort(nValue1);
    io.Blob(block);
    io.Byte(nValue4);
  }
};

// 0x1042: the short two-way send; the 64-bit value is carried but not sent to the decoder.
struct SDecTwoWaySend {
  static constexpr uint16_t kId = MSG_DEC_TWO_WAY_SEND;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  uint32_t nTransponder = 0;
  int64_t nValue64 = 0;
  uint16_t nValue = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nTransponder);
    io.Int64(nValue64);
    io.UShort(nValue);
  }
};

// 0x1100: switch a P98 decoder's protocol mode.
struct SDecProtocolModeCommand {
  static constexpr uint16_t kId = MSG_DEC_SET_PROTOCOL_MODE;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  uint32_t nMode = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nMode);
  }
};

// 0x1101: a transponder with user flags.
struct SDecCommand1101 {
  static constexpr uint16_t kId = MSG_DEC_COMMAND_1101;
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;
  uint32_t nTransponder = 0;
  uint32_t nUserFlags = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
    io.UInt(nTransponder);
    io.UInt(nUserFlags);
  }
};
