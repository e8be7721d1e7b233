// The decoder requests of clients and the lists the Decoder Manager answers with.
#include "decoders/state/DecoderHost.h"
#include "decoders/state/DecoderList.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

// Turns a client message into a call on one decoder, and appends the decoder and ping box lists to
// a buffer the caller owns. The time-base request is handled first because it names no decoder;
// any other starts with a decoder id, looked up before the message id picks the action. A request
// whose fields run short ends in Drop with a reason.
void CDecoderList::OnClientRequest(CMessage& request) {
  // An earlier reader may have left the message part-read or marked failed; both are undone so the
  // checks below judge only the reads made here.
  request.Rewind();
  request.ClearFailed();
  if (request.m_nId == MSG_DEC_TIMEBASE_CONFIG) {
    // The values are read, but the time base follows the computer's own zone.
    request.GetByte();
    request.GetUInt();
    request.GetInt();
    std::string strZone;
    request.ReadString(strZone);
    if (request.IsFailed()) return Drop(request, "the time-base settings do not read whole");
    // Also turns automatic time base choice on and broadcasts the result, whatever the client
    // sent.
    return UseComputerTimeZone();
  }
  const uint32_t nDecoderId = request.GetUInt();
  if (request.IsFailed()) return Drop(request, "the request has no decoder id");
  CDecoder* pDecoder = FindDecoder(nDecoderId);
  // An id not in the list is ignored without a Drop, unlike a message too short to hold one.
  if (!pDecoder) return;
  switch (request.m_nId) {
    case MSG_DEC_DECODER_MODIFIED: {
      uint32_t nChanged = 0;
      if (!pDecoder->ApplyClientSettings(request, nChanged))
        return Drop(request, "the decoder settings do not read whole");
      if (nChanged & CDecoder::kChangedNetwork) pDecoder->SendNetworkSettings();
      // Changed timing resends the timeline too, so the else keeps it from going out twice: timing
      // and timeline both set give one of each, timeline alone gives just the timeline.
      if (nChanged & CDecoder::kChangedTiming) {
        pDecoder->SendTimingSettings();
        pDecoder->SendTimelineSettings();
      } else if (nChanged & CDecoder::kChangedTimeline) {
        pDecoder->SendTimelineSettings();
      }
      // Goes out even when nChanged stayed 0.
      pDecoder->SendRecord(MSG_DEC_DECODER_MODIFIED);
      break;
    }
    case MSG_DEC_POWER_OFF: pDecoder->PowerOff(); break;
    case MSG_DEC_RESET_DECODER: pDecoder->Reset(); break;
    case MSG_DEC_CLEAR_DECODER: pDecoder->ClearPassings(); break;
    case MSG_DEC_REQUEST_PINGBOX: pDecoder->RequestPingBox(); break;
    case MSG_DEC_SWITCH_FIRMWARE: {
      const uint32_t nValue = request.GetUInt();
      if (request.IsFailed()) return Drop(request, "the firmware switch has no value");
      pDecoder->SwitchFirmware(nValue);
      break;
    }
    case MSG_DEC_DISPLAY_REQUEST: {
      const uint32_t nSet = request.GetUInt();
      const uint32_t nEnter = request.GetUInt();
      if (request.IsFailed()) return Drop(request, "the display request does not read whole");
      pDecoder->SendDisplay(nSet, nEnter);
      break;
    }
    case MSG_DEC_DECODER_COMMAND: pDecoder->OnDecoderCommand(); break;
    case MSG_DEC_TWO_WAY: {
      const uint32_t nTransponder = request.GetUInt();
      const int64_t nValue = request.GetInt64();
      const uint16_t nShort = request.GetUShort();
      if (request.IsFailed()) return Drop(request, "the two-way request does not read whole");
      pDecoder->SendTwoWay(nTransponder, nValue, nShort);
      break;
    }
    case MSG_DEC_COMMAND_47: pDecoder->SendCommand47(); break;
    default: break;
  }
}

void CDecoderList::WriteDecoderList(CZBBuffer& buffer) const {
  // The count comes first; with no decoders it is 0 and the time-base fields still follow.
  buffer.WriteUInt(static_cast<uint32_t>(m_order.size()));
  for (const CDecoder* p : m_order) {
    p->WriteRecord(buffer);
    p->WriteTimeState(buffer);
  }
  // Same four fields, in the same order, as BroadcastTimeBase sends.
  buffer.WriteByte(m_bAuto ? 1 : 0);
  buffer.WriteUInt(m_nTimeBaseId);
  buffer.WriteInt(m_nUtcOffset);
  buffer.WriteString(m_strTimeZoneName);
}

void CDecoderList::WritePingBoxList(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_pingBoxes.size()));
  for (const auto& [strKey, pBox] : m_pingBoxes) pBox->Write(buffer);
}
