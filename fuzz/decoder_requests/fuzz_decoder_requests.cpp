// A run of client requests with arbitrary payloads (decoder settings 66, restores 83, time
// base 256 and the other decoder requests) to a decoder list with connected decoders and
// parked passings. Each parked passing leaves at most once and is counted out by the
// passings sent, every message to the clients reads whole, and the decoder list still reads
// as clients read it.
#include <cstdlib>
#include <set>
#include <utility>

#include "decoders/DecoderHostStub.h"
#include "decoders/state/DecoderList.h"
#include "model/BasePassing.h"
#include "model/DMDecoder.h"

namespace {

using namespace statetest;

constexpr uint32_t kA = 0x0A01, kB = 0x0B02;
const uint16_t kIds[] = {MSG_DEC_DECODER_MODIFIED, MSG_DEC_RESTORE_PASSINGS, MSG_DEC_TIMEBASE_CONFIG,
                         MSG_DEC_POWER_OFF,         MSG_DEC_RESET_DECODER,     MSG_DEC_CLEAR_DECODER,
                         MSG_DEC_REQUEST_PINGBOX,   MSG_DEC_SWITCH_FIRMWARE,   MSG_DEC_DISPLAY_REQUEST,
                         MSG_DEC_DECODER_COMMAND,   MSG_DEC_TWO_WAY,           MSG_DEC_COMMAND_47};

void Check(bool b) {
  if (!b) std::abort();
}

void Feed(CDecoderList& list, std::unique_ptr<CMessage> p) { list.Dispatch(*p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CFakeHost host;
  host.bEnableSpecial = true;
  CDecoderList list(host);
  list.UseComputerTimeZone();
  for (uint32_t d : {kA, kB}) {
    const int32_t nPort = static_cast<int32_t>(d & 0xF);
    Feed(list, Version(nPort, d));
    Feed(list, PassingsInfo(nPort, d, 0xFFFFFFFF, 0xFFFFFFFF));
    Feed(list, TimeRequestSent(nPort, d, 1000));
    Feed(list, Time(nPort, d, 1000, 10));
    for (uint32_t n = 10; n < 15; ++n) Feed(list, Passing(nPort, d, n, n == 12 ? 9996 : 100 + n, 20, CDecPassing::kFlagResent));
  }
  const size_t nParked = list.GetParkedCount();
  Check(nParked == 10);
  host.Clear();

  size_t i = 0;
  while (i + 2 <= size) {
    const uint16_t nId = kIds[data[i] % (sizeof kIds / sizeof kIds[0])];
    const size_t nLength = std::min<size_t>(data[i + 1], size - i - 2);
    auto pRequest = std::make_unique<CMessage>(nId, 0, 0, 0);
    // Most requests name a decoder: the first byte of the payload's own first byte picks it.
    if (nLength > 0 && nId != MSG_DEC_RESTORE_PASSINGS && nId != MSG_DEC_TIMEBASE_CONFIG) {
      pRequest->WriteUInt(data[i + 2] & 1 ? kA : kB);
      pRequest->WriteBytes(data + i + 3, static_cast<uint32_t>(nLength - 1));
    } else {
      pRequest->WriteBytes(data + i + 2, static_cast<uint32_t>(nLength));
    }
    i += 2 + nLength;
    if (nId == MSG_DEC_RESTORE_PASSINGS)
      list.RestorePassings(*pRequest);
    else
      list.OnClientRequest(*pRequest);
  }

  std::set<std::pair<int32_t, int32_t>> restored;
  for (const auto& p : host.sent) {
    CMessage& m = *p;
    m.Rewind();
    if (m.m_nId == MSG_DEC_PASSINGS) {
      Check(m.GetUInt() == 0xFFFFFFFF);
      const uint32_t n = m.GetUInt();
      for (uint32_t k = 0; k < n; ++k) {
        CBasePassing passing(m.GetInt());
        passing.Serialize(m, true);
        Check(restored.insert({passing.GetDecoderId(), passing.GetDecoderPassingId()}).second);
      }
    } else if (m.m_nId == MSG_DEC_DECODER_MODIFIED) {
      m.GetUInt();
      CDMDecoder decoder;
      Check(decoder.Read(m));
    } else if (m.m_nId == MSG_DEC_TIMEBASE_CONFIG) {
      m.GetByte();
      m.GetUInt();
      m.GetInt();
      m.GetString();
    } else {
      continue;
    }
    Check(!m.IsFailed() && m.GetRemaining() == 0);
  }
  Check(restored.size() + list.GetParkedCount() == nParked);

  CZBBuffer listed;
  list.WriteDecoderList(listed);
  listed.Rewind();
  const uint32_t nCount = listed.GetUInt();
  for (uint32_t k = 0; k < nCount; ++k) {
    listed.GetUInt();
    CDMDecoder decoder;
    Check(decoder.Read(listed) && decoder.ReadState(listed));
  }
  return 0;
}
