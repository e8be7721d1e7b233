// Feeds arbitrary bytes to a P3 protocol object, once whole and once in pieces whose sizes the
// first byte picks, as a stream, as datagrams with a stamped lag or with a stamped receipt time,
// with the record log on. Every message it posts must read back whole by the layout of its id,
// and both feeds must post the same messages but for when a time answer's bytes came in, which
// the two feeds see at different moments of the monotonic clock.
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

  bool bRealReceipt;

  explicit CCheckingOwner(bool bReal) : bRealReceipt(bReal) { SetRecordLogging(true); }
  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void Log(const std::string&, const std::string&, uint8_t, uint32_t) override {}
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override {
    if (!dectest::ReadsWholeAsPosted(*pMessage)) std::abort();
    std::vector<uint8_t> bytes(pMessage->GetData(), pMessage->GetData() + pMessage->GetLength());
    if (pMessage->m_nId == SDecTimeRecord::kId && bRealReceipt) {
      SDecTimeRecord r;
      if (!ReadDecMessage(*pMessage, r)) std::abort();
      r.nReceivedAt = 0;
      const std::unique_ptr<CMessage> pBlank = MakeDecMessage(r);
      bytes.assign(pBlank->GetData(), pBlank->GetData() + pBlank->GetLength());
    }
    posted.emplace_back(pMessage->m_nId, std::move(bytes));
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
  const bool bStamped = !bLag && (data[0] & 0x40);
  ++data;
  --size;

  CCheckingOwner whole(!bStamped), pieces(!bStamped);
  CP3Protocol a(7, &whole, false), b(7, &pieces, false);
  const auto feed = [&](CP3Protocol& protocol, const uint8_t* p, size_t n) {
    if (bLag)
      protocol.FeedWithLag(p, n, 1234);
    else if (bStamped)
      protocol.FeedReceivedAt(p, n, 5678);
    else
      protocol.Feed(p, n);
  };
  feed(a, data, size);
  for (size_t i = 0; i < size; i += nChunk) feed(b, data + i, std::min(nChunk, size - i));
  if (whole.posted != pieces.posted) std::abort();
  return 0;
}
