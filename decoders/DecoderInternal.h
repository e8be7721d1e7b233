#pragma once
// Internal messages of the Decoder Manager's queue, posted by its own timer, the port
// threads, the UDP server and the protocol objects. Unlike records and commands they do not
// begin with a port number and decoder id.
#include <cstdint>
#include <string>
#include <vector>

#include "decoders/DecoderLayout.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"

// 0x2001 (poll the ports) and 0x2002 (UDP time synchronisation): the target that the port
// list routes to the UDP decoder-command server alone.
struct SDecServerTarget {
  int32_t nTarget = kNoPort;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nTarget);
  }
};

// 0x2003: the UDP server broadcast a time request at this server time, at that moment of the
// monotonic clock (kNoTime: not known).
struct SDecSyncPulse {
  static constexpr uint16_t kId = MSG_DEC_SYNC_PULSE;
  int64_t nSyncTime = 0;
  int64_t nSentAt = kNoTime;

  template <class IO>
  void Transfer(IO& io) {
    io.Int64(nSyncTime);
    io.Int64(nSentAt);
  }
};

// 0x2005: a message of a port thread for the Decoder Manager's clients: its id, then its
// payload as it is to be sent.
struct SDecPortNotice {
  static constexpr uint16_t kId = MSG_DEC_PORT_NOTICE;
  uint16_t nInnerId = 0;
  std::vector<uint8_t> payload;

  template <class IO>
  void Transfer(IO& io) {
    io.UShort(nInnerId);
    io.Rest(payload);
  }
};

// 0x2006: the connection of this port was lost.
struct SDecConnectionLost {
  static constexpr uint16_t kId = MSG_DEC_CONNECTION_LOST;
  int32_t nPort = kNoPort;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
  }
};

// Kinds of a protocol log line, which decide whether the record log takes it.
constexpr uint8_t kLogKindPassing = 'T';  // passings, passings info, two-way; resend requests
constexpr uint8_t kLogKindStatus = 'S';   // status and time records, time requests
constexpr uint8_t kLogKindGeneral = 'G';  // everything else

// 0x2009: one line for the decoder record log, ending with CR LF.
struct SDecProtocolLog {
  static constexpr uint16_t kId = MSG_DEC_PROTOCOL_LOG;
  uint32_t nDecoderId = 0;
  uint8_t nKind = kLogKindGeneral;
  std::string strLine;

  template <class IO>
  void Transfer(IO& io) {
    io.UInt(nDecoderId);
    io.Byte(nKind);
    io.Text(strLine);
  }
};

// 0x200A: a datagram the UDP server received, with the microseconds since the receiving
// socket's last time request, where it came from (so that a record is believed only from the
// decoder's own address) and when it was received on the local microsecond counter (so that a
// TIME answer's lag is measured to its receipt, not to when the queue got to it).
struct SDecUdpData {
  static constexpr uint16_t kId = MSG_DEC_UDP_DATA;
  int64_t nElapsed = 0;
  std::vector<uint8_t> datagram;
  uint32_t nSourceAddress = 0;  // IPv4, host order
  uint16_t nSourcePort = 0;
  int64_t nReceiptTime = 0;

  template <class IO>
  void Transfer(IO& io) {
    io.Int64(nElapsed);
    io.Blob(datagram);
    io.UInt(nSourceAddress);
    io.UShort(nSourcePort);
    io.Int64(nReceiptTime);
  }
};
