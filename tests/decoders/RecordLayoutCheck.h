/*
 * Turns a message id into the record type its payload has to follow and lets ReadsWhole judge the
 * message against that type. ReadsWholeAsPosted makes the choice at run time with a switch, and
 * its cases name instantiations of WholeAs, which supplies the record to read into. An id without
 * a case counts as a failed check, so a newly posted message needs a case here before its check
 * can succeed.
 */
#pragma once
// Whether a message that a protocol object posted reads back whole by the layout of its id:
// every value present and no byte left over. Used by the tests and the protocol fuzz target.
#include "decoders/DecoderChannel.h"
#include "kernel/MessageIds.h"

namespace dectest {

template <class T>
bool WholeAs(CMessage& message) {
  // A new record for each call, dropped on return, so only the verdict gets out.
  T layout;
  return ReadsWhole(message, layout);
}

inline bool ReadsWholeAsPosted(CMessage& message) {
  switch (message.m_nId) {
    case MSG_DEC_PASS_RECORD: return WholeAs<SDecPassRecord>(message);
    case MSG_DEC_STATUS_RECORD: return WholeAs<SDecStatusRecord>(message);
    case MSG_DEC_VERSION: return WholeAs<SDecVersionRecord>(message);
    case MSG_DEC_RESEND: return WholeAs<SDecResendRecord>(message);
    case MSG_DEC_PASS_RECORD_SHORT: return WholeAs<SDecPassRecordShort>(message);
    case MSG_DEC_NETWORK_CONFIG: return WholeAs<SDecNetworkRecord>(message);
    case MSG_DEC_TIMING_CONFIG: return WholeAs<SDecTimingRecord>(message);
    case MSG_DEC_PASSINGS_INFO: return WholeAs<SDecPassingsInfoRecord>(message);
    case MSG_DEC_NETWORK_CONFIG_EX: return WholeAs<SDecNetworkRecordEx>(message);
    case MSG_DEC_SPECIAL_RECORD: return WholeAs<SDecSpecialRecord>(message);
    case MSG_DEC_SPECIAL_STATUS_RECORD: return WholeAs<SDecSpecialStatusRecord>(message);
    case MSG_DEC_TIME: return WholeAs<SDecTimeRecord>(message);
    case MSG_DEC_BEEP: return WholeAs<SDecBeep>(message);
    case MSG_DEC_PINGBOX: return WholeAs<SDecPingBoxRecord>(message);
    case MSG_DEC_ERROR: return WholeAs<SDecErrorRecord>(message);
    // Both ids share one layout, so this check cannot tell one from the other.
    case MSG_DEC_DISPLAY:
    case MSG_DEC_FLASH: return WholeAs<SDecImageRecord>(message);
    case MSG_DEC_TIMELINE_CONFIG: return WholeAs<SDecTimelineRecord>(message);
    case MSG_DEC_DEVICE_CONFIG: return WholeAs<SDecDeviceRecord>(message);
    case MSG_DEC_TIME_REQUEST_SENT: return WholeAs<SDecTimeRequestSent>(message);
    case MSG_DEC_RECORD_45: return WholeAs<SDecRecord45>(message);
    // Checked against the header type alone, so further values behind it make the check fail.
    case MSG_DEC_ENABLE_SPECIAL: return WholeAs<SDecHeader>(message);
    case MSG_DEC_TWO_WAY_RECORD: return WholeAs<SDecTwoWayRecord>(message);
    case MSG_DEC_RECORD_47: return WholeAs<SDecRecord47>(message);
    case MSG_DEC_PROTOCOL_LOG: return WholeAs<SDecProtocolLog>(message);
    default: return false;
  }
}

}  // namespace dectest
