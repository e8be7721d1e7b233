#pragma once
// A protocol owner that keeps what protocol objects post, command makers for tables of cases,
// P3 frames built by hand, and a check that a posted record reads whole by its layout.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "decoders/DecoderChannel.h"
#include "decoders/ProtocolOwner.h"
#include "foundation/Checksums.h"
#include "foundation/P3Record.h"
#include "kernel/Message.h"

namespace dectest {

struct SLogged {
  std::string strLabel;
  std::string strText;
  uint8_t nPriority = 0;
  uint32_t nUserValue = 0;
};

// Keeps every posted message, in order, on the posting thread: for tests that feed and look
// on one thread. (The kernel seam tests use a real container instead.)
class CCollectingOwner : public CProtocolOwner {
 public:
  std::vector<std::unique_ptr<CMessage>> posted;
  std::vector<SLogged> logged;

  std::unique_ptr<CMessage> HandleMessage(CMessage&) override { return nullptr; }
  void SendToClients(const CMessage&, uint32_t) override {}
  void Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority, uint32_t nUserValue) override {
    logged.push_back({strLabel, strText, nPriority, nUserValue});
  }
  void PostDecoderMessage(std::unique_ptr<CMessage> pMessage) override { posted.push_back(std::move(pMessage)); }

  std::vector<CMessage*> WithId(uint16_t nId) const {
    std::vector<CMessage*> out;
    for (const auto& p : posted)
      if (p->m_nId == nId) out.push_back(p.get());
    return out;
  }
  // Reads the only message of the layout's id; false unless there is exactly one and it
  // reads whole.
  template <class T>
  bool Only(T& layout, uint16_t nId = T::kId) const {
    const std::vector<CMessage*> found = WithId(nId);
    return found.size() == 1 && ReadsWhole(*found[0], layout);
  }
  std::vector<uint8_t> Payload(size_t i) const {
    return std::vector<uint8_t>(posted[i]->GetData(), posted[i]->GetData() + posted[i]->GetLength());
  }
};

// A maker of the command message of a layout, for tables of command cases.
template <class T>
std::function<std::unique_ptr<CMessage>()> Make(uint16_t nId, T layout) {
  return [=]() mutable { return MakeDecMessage(nId, layout); };
}

// The header of a command for one decoder (or kAllDecoders) of a port.
inline SDecHeader Header(int32_t nPort, uint32_t nDecoderId) {
  SDecHeader h;
  h.nPort = nPort;
  h.nDecoderId = nDecoderId;
  return h;
}

// One field of a hand-built frame.
struct SField {
  uint8_t nTag;
  std::vector<uint8_t> value;
};

inline std::vector<uint8_t> U8(uint8_t v) { return {v}; }
inline std::vector<uint8_t> LE(uint64_t v, size_t nBytes) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < nBytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}
inline std::vector<uint8_t> U16(uint16_t v) { return LE(v, 2); }
inline std::vector<uint8_t> U32(uint32_t v) { return LE(v, 4); }
inline std::vector<uint8_t> U64(uint64_t v) { return LE(v, 8); }
inline std::vector<uint8_t> Chars(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// The escaped wire bytes of a frame with these fields in the given order; flags bit 0 gives
// four-byte field lengths.
inline std::vector<uint8_t> Frame(uint16_t nTOR, const std::vector<SField>& fields, uint8_t nVersion = 2,
                                  uint16_t nFlags = 0) {
  std::vector<uint8_t> f = {0x8E, nVersion, 0, 0, 0, 0, static_cast<uint8_t>(nFlags), static_cast<uint8_t>(nFlags >> 8),
                            static_cast<uint8_t>(nTOR), static_cast<uint8_t>(nTOR >> 8)};
  for (const SField& field : fields) {
    f.push_back(field.nTag);
    const std::vector<uint8_t> length = LE(field.value.size(), (nFlags & 1) ? 4 : 1);
    f.insert(f.end(), length.begin(), length.end());
    f.insert(f.end(), field.value.begin(), field.value.end());
  }
  f.push_back(0x8F);
  f[2] = static_cast<uint8_t>(f.size());
  f[3] = static_cast<uint8_t>(f.size() >> 8);
  uint16_t table[256];
  const uint16_t crc = Crc16(Crc16Table(table), f.data(), f.size());
  f[4] = static_cast<uint8_t>(crc);
  f[5] = static_cast<uint8_t>(crc >> 8);
  std::vector<uint8_t> wire;
  CP3Record::Escape(f.data(), f.size(), wire);
  return wire;
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace dectest
