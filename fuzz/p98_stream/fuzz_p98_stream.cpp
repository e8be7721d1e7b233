// Feeds arbitrary bytes to the P98 protocol object, once whole and once in pieces whose size
// the first byte picks: both must post the same messages, and every posted payload must read
// back whole by the layout of its id. With the first byte's top bit set, the input is taken
// as line texts (split at LF) that are framed with a valid checksum first, so that the fuzzer
// reaches the line parser without having to find CRCs.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decoders/p98/P98Protocol.h"
#include "foundation/TextEnvironment.h"
#include "decoders/DecoderTestSupport.h"
#include "decoders/RecordLayoutCheck.h"

namespace {

using Posted = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

// Log lines carry the program time: a fixed one lets the two runs be compared.
int64_t FixedNow() { return 1'700'000'000'000'000; }

Posted Run(const std::string& strInput, size_t nChunk, size_t& nSent) {
  dectest::CCollectingOwner owner;
  owner.SetRecordLogging(true);
  Posted posted;
  {
    CP98Protocol protocol(4, &owner);
    protocol.SetPortSender([&](const std::vector<uint8_t>&) { ++nSent; });
    const auto* p = reinterpret_cast<const uint8_t*>(strInput.data());
    for (size_t i = 0; i < strInput.size(); i += nChunk) {
      protocol.Feed(p + i, std::min(nChunk, strInput.size() - i));
      if (protocol.GetBufferedBytes() > CP98Protocol::kBufferSize) std::abort();
      if (protocol.GetHeldPassings() > CP98Protocol::kMaxHeldPassings) std::abort();
    }
  }
  for (size_t i = 0; i < owner.posted.size(); ++i) {
    if (!dectest::ReadsWholeAsPosted(*owner.posted[i])) std::abort();
    posted.emplace_back(owner.posted[i]->m_nId, owner.Payload(i));
  }
  return posted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const bool bClock = [] {
    STextEnvironment env;
    env.pfnServerTime = &FixedNow;
    SetTextEnvironment(&env);
    return true;
  }();
  (void)bClock;
  const bool bFrame = data[0] & 0x80;
  const size_t nChunk = 1 + data[0] % 64;
  std::string strInput(reinterpret_cast<const char*>(data + 1), size - 1);
  if (bFrame) {
    const CP98Protocol framer(0, nullptr);
    std::string strFramed;
    for (size_t nStart = 0; nStart <= strInput.size();) {
      size_t nEnd = strInput.find('\n', nStart);
      if (nEnd == std::string::npos) nEnd = strInput.size();
      strFramed += framer.FrameLine(strInput.substr(nStart, nEnd - nStart));
      nStart = nEnd + 1;
    }
    strInput.swap(strFramed);
  }
  size_t nSentWhole = 0, nSentPieces = 0;
  const Posted whole = Run(strInput, strInput.size() + 1, nSentWhole);
  const Posted pieces = Run(strInput, nChunk, nSentPieces);
  if (whole != pieces || nSentWhole != nSentPieces) std::abort();
  return 0;
}
