#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoders/BaseProtocol.h"
#include "decoders/p3/P3Settings.h"
#include "foundation/P3Parser.h"

// The P3 protocol object of one connection: received bytes go through the P3 codec, and
// every good record that the protocol knows becomes one record message of the decoder
// channel, posted to the owner; the channel's commands become P3 records. With the envelope
// flag every record it sends is enciphered inside an envelope record (TOR 0x4C); envelopes
// it receives are opened whatever the flag.
//
// Field values are read at fixed widths: a field's first min(length, width) bytes are the
// value's low bytes, so a longer field keeps its low bytes and a shorter one is zero-extended;
// an absent field gives the record type's default. Texts are cut at kMaxText bytes.
//
// What is dropped, and counted:
//  - records the protocol ignores (no fields, no decoder id, a type it does not know, a
//    required field missing, a TIME record that claims the P98 sync marker as request id):
//    GetIgnoredRecords;
//  - envelopes whose content is not whole 8-byte blocks, that come inside an envelope, or
//    that hold no good record: GetDroppedEnvelopes;
//  - frames the codec drops: CP3Parser's counts.
// An envelope's content is framed by a parser of its own, never by this object's stream,
// so it neither mixes with a frame cut short here nor recurses.
//
// Commands without any effect in P3 (0x1102, 0x1103, ids the protocol does not know, a
// payload shorter than its layout, a record too long for a frame) encode to nothing.
// ENABLE SPECIAL needs the installation's constant (SP3Settings); without it the command is
// refused and logged once ("enablespecialunset").
class CP3Protocol : public CBaseProtocol, public CP3Parser {
 public:
  static constexpr size_t kMaxText = 255;
  static constexpr uint16_t kTorEnvelope = 0x4C;

  // The settings are the owner's (CProtocolOwner::GetP3Settings) when the object is made.
  CP3Protocol(int32_t nPortNumber, CProtocolOwner* pOwner, bool bEnvelope);
  ~CP3Protocol() override;

  // Bytes that came in now: a TIME record's network lag is the time since this object sent its
  // request, or not known (kNoTime) for a request it did not send; the record carries when it
  // came in, so that the decoder list measures that one from when its request went out.
  void Feed(const uint8_t* pBytes, size_t nCount) override;
  // Bytes of a datagram that arrived nLag microseconds after its socket's last time
  // request: a TIME record among them carries nLag as its network lag.
  void FeedWithLag(const uint8_t* pBytes, size_t nCount, int64_t nLag);
  // Bytes of a datagram that came in at that moment of the monotonic clock.
  void FeedReceivedAt(const uint8_t* pBytes, size_t nCount, int64_t nReceivedAt);
  bool Encode(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime) override;
  bool IsP3() const override { return true; }
  // Seals wire bytes (whole frames) in an envelope record under the envelope key, as every
  // command is sent with the envelope flag; false, bytes unchanged, when they do not fit one.
  bool Envelop(std::vector<uint8_t>& bytes);

  // On: records must carry this object's id (field 0x85); off (as made): no filter.
  void SetIdFilter(bool bOn);
  int64_t GetLastTimeRequestId() const { return m_nLastTimeRequestId; }
  bool IsEnvelope() const { return m_bEnvelope; }
  uint64_t GetIgnoredRecords() const { return m_nIgnoredRecords; }
  uint64_t GetDroppedEnvelopes() const { return m_nDroppedEnvelopes; }

 protected:
  void OnRecord(uint64_t arg) override;

 private:
  class CEnvelopeParser;
  class CFields;

  // False when the record was ignored.
  bool HandleRecord(CP3Record& record, bool bInEnvelope);
  void OpenEnvelope(CP3Record& record, bool bInEnvelope);
  bool OnPass(CFields& f, uint32_t nDecoderId);
  bool OnStatus(CFields& f, uint32_t nDecoderId);
  bool OnVersion(CFields& f, uint32_t nDecoderId);
  bool OnResend(CFields& f, uint32_t nDecoderId);
  bool OnPassShort(CFields& f, uint32_t nDecoderId);
  bool OnNetwork(CFields& f, uint32_t nDecoderId);
  bool OnNetworkEx(CFields& f, uint32_t nDecoderId);
  bool OnTiming(CFields& f, uint32_t nDecoderId);
  bool OnPassingsInfo(CFields& f, uint32_t nDecoderId);
  bool OnTime(CFields& f, uint32_t nDecoderId, uint8_t nVersion);
  // The round trip of the answer to that request, now.
  int64_t RoundTrip(int64_t nRequestId) const;
  bool OnBeep(CFields& f, uint32_t nDecoderId);
  bool OnPingBox(CFields& f, uint32_t nDecoderId);
  bool OnImage(CFields& f, uint32_t nDecoderId, bool bDisplay);
  bool OnDeviceSettings(CFields& f, uint32_t nDecoderId);
  bool OnTwoWay(CFields& f, uint32_t nDecoderId);
  bool OnRecord45(CFields& f, uint32_t nDecoderId);
  bool OnRecord47(CFields& f, uint32_t nDecoderId);
  bool OnGeneral(CFields& f, uint32_t nDecoderId);
  bool OnEnableSpecial(uint32_t nDecoderId);
  bool OnSpecialStatus(CFields& f, uint32_t nDecoderId);
  bool OnSpecial(CFields& f, uint32_t nDecoderId);

  // Builds the command's record and hands out its wire bytes (enveloped when asked); one
  // routine per command layout, each false when the payload does not read whole.
  bool EncodeCommand(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime);
  bool EncodePlain(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeTimeRequest(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime);
  bool EncodeEnableSpecial(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeResend(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeNetwork(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeTiming(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodePassingsInfo(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeBeep(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeDisplayText(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeDisplay(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeTimeline(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeFlash(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeTwoWay(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeTwoWaySend(CMessage& command, std::vector<uint8_t>& bytes);
  bool EncodeCommand1101(CMessage& command, std::vector<uint8_t>& bytes);
  // Field 0x81 unless the command is for every decoder; field 0x85 while a filter is set.
  static void AddDecoderId(CP3Record& record, uint32_t nDecoderId);
  void AddFilter(CP3Record& record) const;
  // Ends the record under construction into bytes; false when it cannot be sent.
  bool Finish(std::vector<uint8_t>& bytes);

  const bool m_bEnvelope;
  const SP3Settings m_Settings;
  int64_t m_nStampedLag;
  int64_t m_nReceivedAt;  // kAbsent: the bytes came in as they are fed
  int64_t m_nLastTimeRequestId;
  // The last time requests made, with when they went out on the monotonic clock: an answer's
  // round trip is measured there, so that a step of the program clock between a request and its
  // answer is no part of it.
  struct SSentTime {
    int64_t nRequestId;
    int64_t nSentAt;
  };
  static constexpr size_t kSentTimes = 4;
  std::vector<SSentTime> m_sentTimes;
  int64_t m_nIdFilter;
  bool m_bSpecialRefusedLogged = false;
  uint64_t m_nIgnoredRecords = 0;
  uint64_t m_nDroppedEnvelopes = 0;
  std::unique_ptr<CEnvelopeParser> m_pEnvelopeParser;
};
