// Feeds arbitrary bytes to a P3 protocol object, once whole and once in pieces whose sizes the
// first byte picks, with the record log on. Every message it posts must read back whole by
// the layout of its id, and both feeds must post the same messages.
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "decoders/ProtocolOwner.h"
#include "decoders/RecordLayoutCheck.h"
#include "decoders/p3/P3Protocol.h"
#include "foundation/TextEnvironment.h"

namespace {

int64_t FixedNow() { return 1'700'000'000'000'000; }

class CCheckingOwner : public CProtocolOwner {
 public:
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> posted;

  CCheckingOwner() { SetRecordLogging(true); }
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override {
    if (!dectest::ReadsWholeAsPosted(*pMessage)) std::abort();
    posted.emplace_back(pMessage->m_nId,
                        std::vector<uint8_t>(pMessage->GetData(), pMessage->GetData() + pMessage->GetLength()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool s_bClock = [] {
    STextEnvironment env;
    env.pfnServerTime = &FixedNow;
    SetTextEnvironment(&env);
    return true;
  }();
  (void)s_bClock;
  if (size == 0) return 0;
  const size_t nChunk = 1 + data[0] % 64;
  const bool bLag = data[0] & 0x80;
  ++data;
  --size;

  CCheckingOwner whole, pieces;
  CP3Protocol a(7, &whole, false), b(7, &pieces, false);
  if (bLag)
    a.FeedWithLag(data, size, 1234);
  else
    a.Feed(data, size);
  for (size_t i = 0; i < size; i += nChunk) {
    const size_t n = std::min(nChunk, size - i);
    if (bLag)
      b.FeedWithLag(data + i, n, 1234);
    else
      b.Feed(data + i, n);
  }
  if (whole.posted != pieces.posted) std::abort();
  return 0;
}
