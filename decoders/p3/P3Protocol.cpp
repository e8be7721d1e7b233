/*
 * Translates between P3 records and decoder messages in both directions. Bytes enter through one
 * of the three feed methods, the base parser frames them, and HandleRecord filters each record and
 * passes it to the On method for its type, which fills a struct and posts it. The other way,
 * Encode picks a method by the command's id; that method builds one record and closes it with
 * Finish, which may seal it in an envelope. Time requests tie the two halves together: their ids
 * and sending times are kept so that OnTime can work out the lag of the answer.
 */
#include "decoders/p3/P3Protocol.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "decoders/DecoderChannel.h"
#include "decoders/ProtocolOwner.h"
#include "foundation/Checksums.h"
#include "foundation/IdText.h"
#include "foundation/TimeText.h"
#include "kernel/Message.h"
#include "kernel/Package.h"
#include "platform/Clock.h"

namespace {

// One marker for the 64-bit members that may be unset. It equals the kNoTime that RoundTrip
// returns, so an unknown round trip is posted in the same form.
constexpr int64_t kAbsent = kNoTime;
// The decoder id and request id keep these tags in all the record types that use them, while a low
// tag such as 1 means something different from type to type.
constexpr uint8_t kTagDecoderId = 0x81;
constexpr uint8_t kTagReportedId = 0x83;
constexpr uint8_t kTagRequestId = 0x85;

// Record types, used both to read and to build records. Clear passings, ping and power off are
// only sent: HandleRecord has no case for them, so one that comes in is counted as ignored.
constexpr uint16_t kTorPass = 0x01;
constexpr uint16_t kTorStatus = 0x02;
constexpr uint16_t kTorVersion = 0x03;
constexpr uint16_t kTorResend = 0x04;
constexpr uint16_t kTorClearPassings = 0x05;
constexpr uint16_t kTorPassShort = 0x06;
constexpr uint16_t kTorNetwork = 0x11;
constexpr uint16_t kTorTiming = 0x12;
constexpr uint16_t kTorPassingsInfo = 0x15;
constexpr uint16_t kTorNetworkEx = 0x16;
constexpr uint16_t kTorPing = 0x20;
constexpr uint16_t kTorTime = 0x24;
constexpr uint16_t kTorBeep = 0x2D;
constexpr uint16_t kTorPowerOff = 0x2E;
constexpr uint16_t kTorPingBox = 0x2F;
constexpr uint16_t kTorFlash = 0x32;
constexpr uint16_t kTorDisplay = 0x33;
constexpr uint16_t kTorDeviceSettings = 0x36;
constexpr uint16_t kTorTwoWay = 0x41;
constexpr uint16_t kTorRecord45 = 0x45;
constexpr uint16_t kTorRecord47 = 0x47;
constexpr uint16_t kTorGeneral = 0x4A;
constexpr uint16_t kTorEnableSpecial = 0x1000;
constexpr uint16_t kTorSpecialStatus = 0x1002;
constexpr uint16_t kTorSpecial = 0x1003;

}  // namespace

// The fields of one record, read at fixed widths (see the class comment).
class CP3Protocol::CFields {
 public:
  // Keeps a reference, so the record must outlive this object.
  explicit CFields(CP3Record& record) : m_record(record) {}

  // True for a field of length zero as well. The number readers then give 0 and not their default,
  // which is how an empty field differs from a missing one.
  bool Has(uint8_t nTag) { return m_record.GetField(nTag) != nullptr; }
  uint8_t U8(uint8_t nTag, uint8_t nDefault) { return static_cast<uint8_t>(Read(nTag, 1, nDefault)); }
  uint16_t U16(uint8_t nTag, uint16_t nDefault) { return static_cast<uint16_t>(Read(nTag, 2, nDefault)); }
  uint32_t U32(uint8_t nTag, uint32_t nDefault) { return static_cast<uint32_t>(Read(nTag, 4, nDefault)); }
  int64_t I64(uint8_t nTag, int64_t nDefault) {
    return static_cast<int64_t>(Read(nTag, 8, static_cast<uint64_t>(nDefault)));
  }
  // Addresses travel in network order.
  uint32_t Address(uint8_t nTag) { return __builtin_bswap32(U32(nTag, 0)); }
  // The length comes from the field and not from a terminator, and is cut at kMaxText. A missing
  // field and an empty one both give an empty string.
  std::string Text(uint8_t nTag) {
    const CP3Field* pField = m_record.GetField(nTag);
    if (!pField) return std::string();
    return std::string(reinterpret_cast<const char*>(pField->GetData()),
                       std::min<size_t>(pField->GetLength(), kMaxText));
  }
  // Unlike Text, the content is copied whole, whatever its length.
  std::vector<uint8_t> Bytes(uint8_t nTag) {
    const CP3Field* pField = m_record.GetField(nTag);
    if (!pField) return std::vector<uint8_t>();
    return std::vector<uint8_t>(pField->GetData(), pField->GetData() + pField->GetLength());
  }

 private:
  // Accepts a field of another length than asked for. A single byte 0x05 read as 32 bits gives 5,
  // as the rest of v stays zero; eight bytes read as 16 bits give their first two. Copying to the
  // start of v relies on a little-endian machine.
  uint64_t Read(uint8_t nTag, size_t nWidth, uint64_t nDefault) {
    const CP3Field* pField = m_record.GetField(nTag);
    if (!pField) return nDefault;
    uint64_t v = 0;
    std::memcpy(&v, pField->GetData(), std::min<size_t>(pField->GetLength(), nWidth));
    return v;
  }

  CP3Record& m_record;
};

// Frames the deciphered content of envelopes, apart from the protocol's own stream, and hands
// every record to the protocol as one from inside an envelope.
class CP3Protocol::CEnvelopeParser : public CP3Parser {
 public:
  // The protocol owns this parser, so the reference stays good for the parser's whole life.
  explicit CEnvelopeParser(CP3Protocol& protocol) : m_protocol(protocol) {}

 protected:
  // Passing true makes HandleRecord drop an envelope found inside an envelope. Refused records go
  // into the same counter as those of the outer stream.
  void OnRecord(uint64_t) override {
    while (std::unique_ptr<CP3Record> pRecord = PopRecord()) {
      if (!m_protocol.HandleRecord(*pRecord, true)) ++m_protocol.m_nIgnoredRecords;
    }
  }

 private:
  CP3Protocol& m_protocol;
};

// The settings, the envelope key among them, are fetched here once; without an owner the defaults
// of SP3Settings serve.
CP3Protocol::CP3Protocol(int32_t nPortNumber, CProtocolOwner* pOwner, bool bEnvelope)
    : CBaseProtocol(nPortNumber, pOwner),
      m_bEnvelope(bEnvelope),
      m_Settings(pOwner ? pOwner->GetP3Settings() : SP3Settings()),
      m_nStampedLag(kAbsent),
      m_nReceivedAt(kAbsent),
      m_nLastTimeRequestId(kAbsent),
      m_nIdFilter(kAbsent) {}

// Defined here because destroying the envelope parser needs its complete type, which only this
// file has.
CP3Protocol::~CP3Protocol() = default;

// With neither a lag nor an arrival time given, OnTime looks the lag up by request id and takes
// the current monotonic time as the arrival.
void CP3Protocol::Feed(const uint8_t* pBytes, size_t nCount) {
  m_nStampedLag = kAbsent;
  m_nReceivedAt = kAbsent;
  CP3Parser::Feed(pBytes, nCount, 0);
}

// The lag applies to each TIME record framed directly from these bytes, in place of the one
// RoundTrip would find. It stays set after the call, and the next feed, of whichever kind,
// overwrites it.
void CP3Protocol::FeedWithLag(const uint8_t* pBytes, size_t nCount, int64_t nLag) {
  m_nStampedLag = nLag;
  m_nReceivedAt = kAbsent;
  CP3Parser::Feed(pBytes, nCount, 0);
}

// For bytes that waited before being parsed: OnTime reports the given time and not the time of
// parsing. The time must be on the clock of platform::MonotonicMicros, which OnTime uses when none
// is given.
void CP3Protocol::FeedReceivedAt(const uint8_t* pBytes, size_t nCount, int64_t nReceivedAt) {
  m_nStampedLag = kAbsent;
  m_nReceivedAt = nReceivedAt;
  CP3Parser::Feed(pBytes, nCount, 0);
  m_nReceivedAt = kAbsent;
}

// The filter value has random bits in its upper half and this computer's address in its lower, or
// 0 there without a package: random 0x12 and address 0x34 give 0x0000001200000034. AddFilter sends
// it along and HandleRecord then wants it back. Each call with true makes a new value, so answers
// to requests made under the previous one no longer pass.
void CP3Protocol::SetIdFilter(bool bOn) {
  if (!bOn) {
    m_nIdFilter = kAbsent;
    return;
  }
  const CPackage* pPackage = CPackage::GetInstance();
  const uint32_t nAddress = pPackage ? pPackage->GetAddress() : 0;
  std::random_device random;
  // The cast comes before the shift because moving a 32-bit value by 32 places is undefined.
  m_nIdFilter = static_cast<int64_t>(static_cast<uint64_t>(random()) << 32 | nAddress);
}

// One call may find several records waiting, so the queue is drained. A refused record is only
// counted and does not stop those behind it.
void CP3Protocol::OnRecord(uint64_t) {
  while (std::unique_ptr<CP3Record> pRecord = PopRecord()) {
    if (!HandleRecord(*pRecord, false)) ++m_nIgnoredRecords;
  }
}

// Returns false for a record that leads to no message, and the caller counts it. The order
// matters: the filter applies to all types, the envelope is opened before a decoder id is
// demanded, and only then is the type looked up.
bool CP3Protocol::HandleRecord(CP3Record& record, bool bInEnvelope) {
  if (record.GetFieldCount() == 0) return false;
  CFields f(record);
  const uint16_t nTOR = record.GetTOR();
  // While a filter is set, a record without a request id is refused. A TIME record is compared
  // with the last time request's id, because EncodeTimeRequest puts its own id in that field where
  // other requests put the filter. An envelope is tested here too, and the record inside it once
  // more when it comes through.
  if (m_nIdFilter != kAbsent) {
    if (!f.Has(kTagRequestId)) return false;
    const int64_t nId = f.I64(kTagRequestId, 0);
    if (nId != (nTOR == kTorTime ? m_nLastTimeRequestId : m_nIdFilter)) return false;
  }
  // An envelope carries no decoder id of its own: the record inside it does.
  if (nTOR == kTorEnvelope) {
    // Counts as handled even when the envelope is dropped, since OpenEnvelope keeps its own count
    // of those.
    OpenEnvelope(record, bInEnvelope);
    return true;
  }
  // Without an id the message could not be assigned to a decoder.
  if (!f.Has(kTagDecoderId)) return false;
  const uint32_t nDecoderId = f.U32(kTagDecoderId, 0);
  switch (nTOR) {
    case kTorPass: return OnPass(f, nDecoderId);
    case kTorStatus: return OnStatus(f, nDecoderId);
    case kTorVersion: return OnVersion(f, nDecoderId);
    case kTorResend: return OnResend(f, nDecoderId);
    case kTorPassShort: return OnPassShort(f, nDecoderId);
    case kTorNetwork: return OnNetwork(f, nDecoderId);
    case kTorTiming: return OnTiming(f, nDecoderId);
    case kTorPassingsInfo: return OnPassingsInfo(f, nDecoderId);
    case kTorNetworkEx: return OnNetworkEx(f, nDecoderId);
    case kTorTime: return OnTime(f, nDecoderId, record.GetVersion());
    case kTorBeep: return OnBeep(f, nDecoderId);
    case kTorPingBox: return OnPingBox(f, nDecoderId);
    case kTorFlash: return OnImage(f, nDecoderId, false);
    case kTorDisplay: return OnImage(f, nDecoderId, true);
    case kTorDeviceSettings: return OnDeviceSettings(f, nDecoderId);
    case kTorTwoWay: return OnTwoWay(f, nDecoderId);
    case kTorRecord45: return OnRecord45(f, nDecoderId);
    case kTorRecord47: return OnRecord47(f, nDecoderId);
    case kTorGeneral: return OnGeneral(f, nDecoderId);
    case kTorEnableSpecial: return OnEnableSpecial(nDecoderId);
    case kTorSpecialStatus: return OnSpecialStatus(f, nDecoderId);
    case kTorSpecial: return OnSpecial(f, nDecoderId);
    default: return false;
  }
}

// Deciphers field 1 and feeds the result to a second parser, whose records return to HandleRecord.
// An envelope within an envelope is dropped, which keeps this to one level. The content must be a
// whole number of 8-byte blocks, so a length of 20 is dropped and 24 goes on.
void CP3Protocol::OpenEnvelope(CP3Record& record, bool bInEnvelope) {
  const CP3Field* pField = record.GetField(1);
  if (bInEnvelope || !pField || pField->GetLength() == 0 || pField->GetLength() % 8 != 0) {
    ++m_nDroppedEnvelopes;
    return;
  }
  std::vector<uint8_t> content(pField->GetData(), pField->GetData() + pField->GetLength());
  // Works on a copy and takes each block by itself under the same key: 24 bytes are three calls.
  for (size_t i = 0; i < content.size(); i += 8) TeaDecipher(&content[i], m_Settings.envelopeKey);

  // Made at the first usable envelope and kept for later ones. It is separate from the protocol's
  // own parser because that one may be in the middle of a feed right now.
  if (!m_pEnvelopeParser) m_pEnvelopeParser = std::make_unique<CEnvelopeParser>(*this);
  // The stamp belongs to the datagram, not to the record sealed inside it: an inner TIME
  // record takes its lag from its request id.
  const int64_t nStampedLag = m_nStampedLag;
  // m_nReceivedAt is left alone: the inner record arrived at the same moment as its envelope.
  m_nStampedLag = kAbsent;
  // Compared after the feed: if the count has not moved, the content held no whole record, as
  // after deciphering with a different key, and the envelope counts as dropped.
  const uint64_t nBefore = m_pEnvelopeParser->GetRecordCount();
  m_pEnvelopeParser->Feed(content.data(), content.size(), 0);
  // A frame left open inside one envelope never joins the content of the next.
  m_pEnvelopeParser->ClearInput();
  // Put back for records that follow the envelope in the same feed.
  m_nStampedLag = nStampedLag;
  if (m_pEnvelopeParser->GetRecordCount() == nBefore) ++m_nDroppedEnvelopes;
}

// Most fields go straight into the message; the transponder number and the UTC time are pieced
// together from several fields, and that has to be finished before Post.
bool CP3Protocol::OnPass(CFields& f, uint32_t nDecoderId) {
  SDecPassRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nPassingId = f.U32(1, 0);
  // A decoder that sends no loop id is taken to have the one loop, number 1.
  r.nLoopId = f.U8(2, 1);
  r.nTransponder = f.U32(3, 0);
  r.nRtcTime = f.I64(4, 0);
  r.nStrength = f.U16(5, 0);
  r.nHits = f.U16(6, 0);
  r.nFlags = f.U16(8, 0);
  const uint8_t nGpsFlags = f.U8(12, 0);
  r.nUserFlags = f.U32(14, 0);
  const uint8_t nTopBits = f.U8(15, 0);
  r.nUtcTime = f.I64(16, 0);
  // All ones stands for a missing field, so that a field holding 0 can still be told apart.
  r.nExtra = f.U32(19, 0xFFFFFFFF);
  std::string strText;
  // The text form is looked at only when the number is missing or 0; a number in field 3 wins.
  if (r.nTransponder == 0 && f.Has(10)) strText = f.Text(10);
  // Without a text, field 15 supplies the bits from 29 up: field 3 of 5 with field 15 of 1 gives
  // 0x20000005. Only its low three bits fit; the shift drops the others.
  if (!strText.empty())
    r.nTransponder = ParseTransponder(strText.c_str());
  else if (nTopBits != 0)
    r.nTransponder |= static_cast<uint32_t>(nTopBits) << 29;
  // Bit 0 says the decoder's own clock already runs on UTC, so its time replaces whatever field 16
  // held. Bit 1 is passed on as 0x10 in the passing's flags.
  if (nGpsFlags & 1) r.nUtcTime = r.nRtcTime;
  if (nGpsFlags & 2) r.nFlags |= 0x10;
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindPassing,
              "PASS.   -- PID:%u, LID:%d, Tx:%u, RTC:%s, UTC:%s, Hit:%d, Str:%d, Flg:0x%x, GPS:%d, UsF:0x%X",
              r.nPassingId, r.nLoopId, r.nTransponder, TimeText(r.nRtcTime).sz, TimeText(r.nUtcTime).sz, r.nHits,
              r.nStrength, r.nFlags, nGpsFlags, r.nUserFlags);
  return true;
}

// Nothing is required here: a status with only some of the fields is still posted, the others at
// their defaults.
bool CP3Protocol::OnStatus(CFields& f, uint32_t nDecoderId) {
  SDecStatusRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nNoise = f.U16(1, 0);
  r.nGps = f.U8(6, 0);
  // A missing temperature is reported as 20, while an empty field gives 0.
  r.nTemperature = f.U8(7, 20);
  r.nAC = f.U8(8, 0);
  r.nVoltage = f.U8(9, 0);
  r.nSatellites = f.U8(10, 0);
  r.nLoopPing = f.U8(11, 0);
  r.nExtra = f.U32(15, 0xFFFFFFFF);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindStatus, "STATUS  -- GPS:%d, Sat:%d, Ns:%d, Temp:%d, AC:%d, Volt:%d, Ping:%d", r.nGps,
              r.nSatellites, r.nNoise, r.nTemperature, r.nAC, r.nVoltage, r.nLoopPing);
  return true;
}

// Reads the tags that the version request in kPlainCommands names as empty fields (1, 2, 3, 4, 8,
// 10 and 12), so a tag added on one side belongs on the other too.
bool CP3Protocol::OnVersion(CFields& f, uint32_t nDecoderId) {
  SDecVersionRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nType = f.U8(1, 0);
  r.strName = f.Text(2);
  r.strVersion = f.Text(3);
  r.nValue = f.U32(4, 0);
  r.nValue64 = f.I64(8, 0);
  r.nBuild = f.U16(10, 0);
  r.nFlags = f.U32(12, 0);
  // Comes from the connection and not from the record.
  r.nComPort = m_nComPort;
  // All ones when the decoder reports no second id.
  r.nReportedId = f.U32(kTagReportedId, 0xFFFFFFFF);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindGeneral, "VERSION -- Type:%d, Name: %s, Vs:%s, Bld:%d, Fl:0x%X", r.nType,
              QuoteText(r.strName).c_str(), QuoteText(r.strVersion).c_str(), r.nBuild, r.nFlags);
  return true;
}

// A missing end of the range is posted as all ones, since 0 could be a real value.
bool CP3Protocol::OnResend(CFields& f, uint32_t nDecoderId) {
  SDecResendRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nFirstId = f.U32(1, 0xFFFFFFFF);
  r.nLastId = f.U32(2, 0xFFFFFFFF);
  Post(MakeDecMessage(r));
  if (m_bDebug) LogFormat(nDecoderId, kLogKindGeneral, "RESEND  -- From:%u, To:%u", r.nFirstId, r.nLastId);
  return true;
}

// The short form numbers its fields differently from OnPass: the transponder is in 2 and not 3,
// the time in 7 and not 4. A tag must therefore not be carried over from one method to the other.
bool CP3Protocol::OnPassShort(CFields& f, uint32_t nDecoderId) {
  SDecPassRecordShort r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nPassingId = f.U32(1, 0);
  r.nTransponder = f.U32(2, 0);
  r.nStrength = f.U16(3, 0);
  r.nHits = f.U16(4, 0);
  r.nValue5 = f.U16(5, 0);
  r.nValue6 = f.U16(6, 0);
  r.nRtcTime = f.I64(7, 0);
  r.nExtra = f.U32(19, 0xFFFFFFFF);
  Post(MakeDecMessage(r));
  // This form has neither a UTC time nor flags; blanks and zeros fill their places so that the
  // line reads like the one of OnPass.
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindPassing, "PASS.   -- PID:%u, Tx:%u, RTC:%s, UTC:%s, Hit:%d, Str:%d, Flg:0x%x, UsF:0x%X",
              r.nPassingId, r.nTransponder, TimeText(r.nRtcTime).sz, "", r.nHits, r.nStrength, 0u, 0u);
  return true;
}

bool CP3Protocol::OnNetwork(CFields& f, uint32_t nDecoderId) {
  SDecNetworkRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.values.nPortSetting = f.U8(1, 0);
  // Address swaps the bytes: 01 02 03 04 on the wire is read as 0x04030201 and becomes 0x01020304.
  // A missing field gives 0.
  r.values.nAddress = f.Address(2);
  r.values.nSubnetMask = f.Address(3);
  r.values.nGateway = f.Address(4);
  r.values.nDnsServer = f.Address(5);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindGeneral, "NETWORK -- Port:%d, IP:0x%X, Sub:%X, Gate:0x%X, DNS:0x%X",
              r.values.nPortSetting, r.values.nAddress, r.values.nSubnetMask, r.values.nGateway, r.values.nDnsServer);
  return true;
}

// The extended answer has its four addresses in fields 8 to 11, where OnNetwork finds them in 2 to
// 5; both fill the same values struct.
bool CP3Protocol::OnNetworkEx(CFields& f, uint32_t nDecoderId) {
  SDecNetworkRecordEx r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.values.nPortSetting = f.U8(1, 0);
  // Missing counts as 1 here, not as 0.
  r.nFlag = f.U8(7, 1);
  r.values.nAddress = f.Address(8);
  r.values.nSubnetMask = f.Address(9);
  r.values.nGateway = f.Address(10);
  r.values.nDnsServer = f.Address(11);
  r.nExtra = f.U32(13, 0);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindGeneral, "NETWORK -- Port:%d, IP:0x%X, Sub:%X, Gate:0x%X, DNS:0x%X",
              r.values.nPortSetting, r.values.nAddress, r.values.nSubnetMask, r.values.nGateway, r.values.nDnsServer);
  return true;
}

bool CP3Protocol::OnTiming(CFields& f, uint32_t nDecoderId) {
  // Field 1 is the one that makes it a timing answer. The other four may be missing and are then
  // posted as all ones.
  if (!f.Has(1)) return false;
  SDecTimingRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  SDecTimingValues& v = r.values;
  v.nSquelch = f.U16(1, 0xFFFF);
  v.nGateTime = f.U32(2, 0xFFFFFFFF);
  v.nPhotocell1 = f.U32(3, 0xFFFFFFFF);
  v.nPhotocell2 = f.U32(4, 0xFFFFFFFF);
  v.nSyncTime = f.U32(5, 0xFFFFFFFF);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindGeneral, "TIMING  -- SQ:%d, G:%u, Ph1:%u, Ph2:%u, SH:%u", v.nSquelch, v.nGateTime,
              v.nPhotocell1, v.nPhotocell2, v.nSyncTime);
  return true;
}

bool CP3Protocol::OnPassingsInfo(CFields& f, uint32_t nDecoderId) {
  // An answer must have all four values. One with a request id is refused: that is the form
  // EncodePassingsInfo gives a command that sets the session count.
  if (f.Has(kTagRequestId) || !f.Has(1) || !f.Has(2) || !f.Has(3) || !f.Has(4)) return false;
  SDecPassingsInfoRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nSessionCount = f.U32(1, 0);
  r.nSessionKey = f.U32(2, 0);
  r.nFirstId = f.U32(3, 0);
  r.nLastId = f.U32(4, 0);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindPassing, "PASINFO -- SK:%u, SID:%u, FID:%u, TID:%u", r.nSessionKey, r.nSessionCount,
              r.nFirstId, r.nLastId);
  return true;
}

// Searches the last few requests of this object, at most kSentTimes of them. A request sent at
// 1,000,000 and answered at 1,004,500 on the monotonic clock gives 4,500 microseconds.
int64_t CP3Protocol::RoundTrip(int64_t nRequestId) const {
  for (const SSentTime& sent : m_sentTimes)
    if (sent.nRequestId == nRequestId) return platform::MonotonicMicros() - sent.nSentAt;
  // Made elsewhere (a broadcast, or another connection's object): the decoder list knows when
  // it went out. Never by the program clock, which may have moved since.
  return kNoTime;
}

// Posts the decoder's time together with the two things a receiver needs to use it: how long the
// exchange took and when the answer arrived. A record without a request id is refused, as it could
// not be matched to a request.
bool CP3Protocol::OnTime(CFields& f, uint32_t nDecoderId, uint8_t nVersion) {
  if (!f.Has(kTagRequestId)) return false;
  SDecTimeRecord r;
  r.nRequestId = f.I64(kTagRequestId, 0);
  // Only the P98 time reply may stand for the network sync time; a P3 record claiming it
  // would be taken for the broadcast's answer.
  if (r.nRequestId == kSyncMarkerRequestId) return false;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nRtcTime = f.I64(1, 0);
  // Version 1 has no UTC field, only a flag byte: 3, for example, says both that the decoder's
  // time is UTC and that the time flag is set. With bit 0 clear, nUtcTime keeps the struct's
  // initial value. Later versions send flags and UTC time themselves.
  if (nVersion == 1) {
    const uint8_t nFlags = f.U8(2, 0);
    if (nFlags & 1) r.nUtcTime = r.nRtcTime;
    if (nFlags & 2) r.nTimeFlags = 1;
  } else {
    r.nTimeFlags = f.U16(4, 0);
    r.nUtcTime = f.I64(5, 0);
  }
  r.nSyncNumber = f.U32(6, 0xFFFFFFFF);
  // A sync number of 0 is treated like a missing one, so receivers have a single value to test
  // for.
  if (r.nSyncNumber == 0) r.nSyncNumber = 0xFFFFFFFF;
  // A lag given with the bytes comes first; otherwise the request id is looked up, which may yield
  // kNoTime.
  r.nLag = m_nStampedLag != kAbsent ? m_nStampedLag : RoundTrip(r.nRequestId);
  r.nReceivedAt = m_nReceivedAt != kAbsent ? m_nReceivedAt : platform::MonotonicMicros();
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindStatus, "TIME    -- RID:%lld, RTCTime:%s, UTCTime:%s, Flags:0x%X",
              static_cast<long long>(r.nRequestId), TimeText(r.nRtcTime).sz, TimeText(r.nUtcTime).sz, r.nTimeFlags);
  return true;
}

bool CP3Protocol::OnBeep(CFields& f, uint32_t nDecoderId) {
  // All three values are needed; the same struct and the same tags serve EncodeBeep in the other
  // direction.
  if (!f.Has(1) || !f.Has(2) || !f.Has(3)) return false;
  SDecBeep r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nFrequency = f.U16(1, 0);
  r.nDuration = f.U16(2, 0);
  r.nHold = f.U16(3, 0);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindGeneral, "BEEP    -- Fq:%d, Dur:%d, Hld:%d", r.nFrequency, r.nDuration, r.nHold);
  return true;
}

bool CP3Protocol::OnPingBox(CFields& f, uint32_t nDecoderId) {
  // These six fields must be there. The UTC time in field 8 and the value in field 9 may be
  // missing and are then 0.
  for (uint8_t nTag : {1, 2, 4, 5, 6, 7})
    if (!f.Has(nTag)) return false;
  SDecPingBoxRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.strCode = f.Text(1);
  SDecPingBoxValues& v = r.values;
  v.nRtcTime = f.I64(2, 0);
  v.nStrength = f.U16(4, 0);
  v.nTemperature = f.U16(5, 0);
  v.nActivity = f.U8(6, 0);
  v.nCounter = f.U32(7, 0);
  v.nUtcTime = f.I64(8, 0);
  v.nValue9 = f.U16(9, 0);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindGeneral,
              "PINGBOX -- Code:%s, RTC:%s, UTC:%s, STR:%d, TMP:%d, ACT:%d, C:%u, LID:%d, Act:%d",
              QuoteText(r.strCode).c_str(), TimeText(v.nRtcTime).sz, TimeText(v.nUtcTime).sz, v.nStrength,
              v.nTemperature, v.nActivity, v.nCounter, v.nLoopId, v.nActive);
  return true;
}

// Serves two record types, which differ in the message id and in the data: only a display record
// brings its block, a flash record is posted with an empty one.
bool CP3Protocol::OnImage(CFields& f, uint32_t nDecoderId, bool bDisplay) {
  SDecImageRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  if (bDisplay) r.block = f.Bytes(1);
  Post(MakeDecMessage(bDisplay ? MSG_DEC_DISPLAY : MSG_DEC_FLASH, r));
  LogLine(nDecoderId, "IMAGE", kLogKindGeneral);
  return true;
}

bool CP3Protocol::OnDeviceSettings(CFields& f, uint32_t nDecoderId) {
  SDecDeviceRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nValue1 = f.U8(1, 0);
  r.nValue2 = f.U8(2, 0);
  r.nValue3 = f.U8(3, 0);
  r.nValue4 = f.U16(4, 0);
  r.nDeviceId = f.U32(5, 0xFFFFFFFF);
  r.nType = f.U8(6, 0);
  r.nValue7 = f.U8(7, 0);
  r.nFlags = f.U32(8, 0);
  // Tested before the texts are read. Since an empty field reads as 0, a record in the shape of
  // our own request, with fields 2 and 5 empty, is refused here as well as one that lacks them.
  if (r.nValue2 == 0 || r.nDeviceId == 0 || r.nDeviceId == 0xFFFFFFFF) return false;
  r.strName = f.Text(9);
  r.strText = f.Text(10);
  Post(MakeDecMessage(r));
  if (m_bDebug)
    LogFormat(nDecoderId, kLogKindGeneral, "DEVICE SETTINGS -- Type:%d, Name: %s, Fl:0x%X", r.nType,
              QuoteText(r.strName).c_str(), r.nFlags);
  return true;
}

bool CP3Protocol::OnTwoWay(CFields& f, uint32_t nDecoderId) {
  SDecTwoWayRecord r;
  // Taken first, before the rest of the record is read, so it lies as close to the arrival as this
  // method can get. It is program time, not the monotonic clock used in OnTime.
  r.nArrival = GetNow();
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nValue1 = f.U16(1, 0);
  r.nMessageId = f.U32(2, 0xFFFFFFFF);
  r.nTransponder = f.U32(3, 0xFFFFFFFF);
  // Copied in full, whereas EncodeTwoWay sends no block longer than kMaxText.
  r.block = f.Bytes(6);
  r.nValue8 = f.U32(8, 0xFFFFFFFF);
  Post(MakeDecMessage(r));
  if (m_bDebug) LogFormat(nDecoderId, kLogKindPassing, "2WAY.   -- Tx:%u, MID:%u", r.nTransponder, r.nMessageId);
  return true;
}

bool CP3Protocol::OnRecord45(CFields& f, uint32_t nDecoderId) {
  // The record's one value; without it there is nothing to tell.
  if (!f.Has(1)) return false;
  SDecRecord45 r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nValue = f.U32(1, 0);
  Post(MakeDecMessage(r));
  return true;
}

bool CP3Protocol::OnRecord47(CFields& f, uint32_t nDecoderId) {
  SDecRecord47 r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nValue2 = f.U8(2, 0);
  r.nValue = f.U32(3, 0xFFFF);
  // Field 11 holding 1 overrides field 3 and forces the value to 0. The default of 0xFFFF only has
  // to differ from 1, so a missing field 11 changes nothing.
  if (f.U32(11, 0xFFFF) == 1) r.nValue = 0;
  Post(MakeDecMessage(r));
  return true;
}

// The counterpart of EncodeTimeline: name, timeline id, squelch and gate time have the same tags
// there. Squelch and gate time are all ones when missing, the other numbers 0.
bool CP3Protocol::OnGeneral(CFields& f, uint32_t nDecoderId) {
  SDecTimelineRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.strName = f.Text(1);
  r.nTimelineId = f.U32(2, 0);
  r.nValue3 = f.U8(3, 0);
  r.nSquelch = f.U16(4, 0xFFFF);
  r.nGateTime = f.U32(5, 0xFFFFFFFF);
  r.nValue6 = f.U8(6, 0);
  Post(MakeDecMessage(r));
  if (m_bDebug) LogFormat(nDecoderId, kLogKindGeneral, "GENERAL -- TimelineName:%s", QuoteText(r.strName).c_str());
  return true;
}

// The record has nothing to say beyond whom it concerns, so the message is a bare header.
bool CP3Protocol::OnEnableSpecial(uint32_t nDecoderId) {
  SDecHeader r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  Post(MakeDecMessage(MSG_DEC_ENABLE_SPECIAL, r));
  LogLine(nDecoderId, "ENABLE SPECIAL", kLogKindGeneral);
  return true;
}

// All fields are optional and default to 0, so a receiver cannot tell a missing field from a zero.
bool CP3Protocol::OnSpecialStatus(CFields& f, uint32_t nDecoderId) {
  SDecSpecialStatusRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  r.nValue1 = f.U16(1, 0);
  r.nValue2 = f.U32(2, 0);
  r.nValue3 = f.U32(3, 0);
  r.nValue4 = f.U32(4, 0);
  r.nValue7 = f.U32(7, 0);
  r.nValue8 = f.U8(8, 0);
  r.nValue9 = f.I64(9, 0);
  r.nValue10 = f.I64(10, 0);
  r.nValue11 = f.U32(11, 0);
  r.nValue12 = f.U32(12, 0);
  r.nValue13 = f.U32(13, 0);
  r.nValue14 = f.U16(14, 0);
  r.nValue15 = f.I64(15, 0);
  Post(MakeDecMessage(r));
  return true;
}

bool CP3Protocol::OnSpecial(CFields& f, uint32_t nDecoderId) {
  SDecSpecialRecord r;
  r.nPort = m_nPortNumber;
  r.nDecoderId = nDecoderId;
  // Both members start out equal; a missing time gives kAbsent in both and not 0, which would be a
  // time.
  r.nTime1 = r.nTime1Copy = f.I64(1, kAbsent);
  r.nValue2 = f.U16(2, 0);
  r.nValue3 = f.U16(3, 0);
  r.nValue4 = f.U32(4, 0);
  r.nValue5 = f.U32(5, 0);
  r.nValue6 = f.I64(6, 0);
  r.nValue9 = f.U32(9, 0);
  r.nValue11 = f.U32(11, 0);
  Post(MakeDecMessage(r));
  return true;
}

// Commands.

void CP3Protocol::AddDecoderId(CP3Record& record, uint32_t nDecoderId) {
  // Leaving the field out is how a command addresses every decoder.
  if (nDecoderId != kAllDecoders) record.AddField(kTagDecoderId)->WriteUInt(nDecoderId);
}

void CP3Protocol::AddFilter(CP3Record& record) const {
  // Belongs in requests whose answers have to pass the filter in HandleRecord; without a filter it
  // adds nothing.
  if (m_nIdFilter != kAbsent) record.AddField(kTagRequestId)->WriteInt64(m_nIdFilter);
}

namespace {

// An empty field names a value without giving one. The request forms below are built this way, and
// the setting forms fill the same tags.
void AddEmpty(CP3Record& record, std::initializer_list<uint8_t> tags) {
  for (uint8_t nTag : tags) record.AddField(nTag);
}

}  // namespace

// Clears the output, lets the command's own method build the record and cleans up if that fails.
// The bytes count only when this returns true, and nTime is set only by a time request.
bool CP3Protocol::Encode(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime) {
  bytes.clear();
  const bool bEncoded = EncodeCommand(command, bytes, nTime);
  // A record left under construction by a refused command must not block the next one.
  if (!bEncoded) EndRecord();
  return bEncoded;
}

// Must be the last step in building a record, after all its fields are added. An empty result from
// EndRecord means that no record came about. With envelopes on, the finished record is wrapped
// here, so the Encode methods need not know about it.
bool CP3Protocol::Finish(std::vector<uint8_t>& bytes) {
  bytes = EndRecord();
  if (bytes.empty()) return false;
  return !m_bEnvelope || Envelop(bytes);
}

// Does the reverse of OpenEnvelope: pads, enciphers block by block and puts the result in field 1
// of a new record. The caller's bytes are replaced only once the sealed record is complete.
bool CP3Protocol::Envelop(std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > 0xFFFF) return false;
  std::vector<uint8_t> content = bytes;
  // Rounds up to whole blocks with zeros: 21 bytes become 24, and 24 stay 24.
  content.resize((content.size() + 7) / 8 * 8, 0);
  for (size_t i = 0; i < content.size(); i += 8) TeaEncipher(&content[i], m_Settings.envelopeKey);
  // Possible only because Finish has already ended the inner record. No decoder id is added, as
  // the record inside has it where it is needed.
  CP3Record* pEnvelope = BeginRecord(kTorEnvelope, 0);
  if (!pEnvelope) return false;
  pEnvelope->AddField(1)->WriteBytes(content.data(), static_cast<uint32_t>(content.size()));
  // The envelope needs the id itself: a receiver that filters as HandleRecord does tests it before
  // opening.
  AddFilter(*pEnvelope);
  std::vector<uint8_t> sealed = EndRecord();
  if (sealed.empty()) return false;
  bytes.swap(sealed);
  return true;
}

// The ids grouped under EncodePlain must each have a row in kPlainCommands; one without a row is
// refused there. Two network ids share a method, which tells them apart by the id.
bool CP3Protocol::EncodeCommand(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime) {
  switch (command.m_nId) {
    case MSG_DEC_RESET:
    case MSG_DEC_VERSION:
    case MSG_DEC_CLEAR_PASSINGS:
    case MSG_DEC_PING:
    case MSG_DEC_POWER_OFF_CMD:
    case MSG_DEC_PINGBOX:
    case MSG_DEC_DEVICE_CONFIG:
    case MSG_DEC_COMMAND_47_SEND: return EncodePlain(command, bytes);
    case MSG_DEC_TIME: return EncodeTimeRequest(command, bytes, nTime);
    case MSG_DEC_ENABLE_SPECIAL: return EncodeEnableSpecial(command, bytes);
    case MSG_DEC_RESEND: return EncodeResend(command, bytes);
    case MSG_DEC_NETWORK_CONFIG:
    case MSG_DEC_NETWORK_CONFIG_EX: return EncodeNetwork(command, bytes);
    case MSG_DEC_TIMING_CONFIG: return EncodeTiming(command, bytes);
    case MSG_DEC_PASSINGS_INFO: return EncodePassingsInfo(command, bytes);
    case MSG_DEC_BEEP: return EncodeBeep(command, bytes);
    case MSG_DEC_DISPLAY_TEXT: return EncodeDisplayText(command, bytes);
    case MSG_DEC_DISPLAY: return EncodeDisplay(command, bytes);
    case MSG_DEC_TIMELINE_CONFIG: return EncodeTimeline(command, bytes);
    case MSG_DEC_FLASH: return EncodeFlash(command, bytes);
    case MSG_DEC_TWO_WAY_RECORD: return EncodeTwoWay(command, bytes);
    case MSG_DEC_TWO_WAY_SEND: return EncodeTwoWaySend(command, bytes);
    case MSG_DEC_COMMAND_1101: return EncodeCommand1101(command, bytes);
    default:
      // 0x1102 and 0x1103 have no P3 form; other ids are not P3 commands.
      return false;
  }
}

namespace {

// Commands that carry nothing but their target: the record's type and fixed fields.
struct SPlainCommand {
  uint16_t nId;
  uint16_t nTOR;
  bool bDecoderId;    // field 0x81 unless for every decoder
  bool bFilter;       // field 0x85 while a filter is set
  bool bMark;         // field 1 = 8-bit 1
  uint16_t nEmpty;    // bit n: an empty field n
  const char* pszLog;  // null: no log line
};

// Makes the bit set for nEmpty: tags 1, 2 and 3 give 2 + 4 + 8 = 0x0E. Tag 15 is the highest that
// fits in 16 bits.
constexpr uint16_t Tags(std::initializer_list<int> tags) {
  uint16_t n = 0;
  for (int t : tags) n = static_cast<uint16_t>(n | 1u << t);
  return n;
}

// Ping box, device settings and record 47 have bDecoderId off, so they go out without a target
// even if the command names a decoder. A row must not set bMark together with tag 1 in nEmpty, or
// field 1 would be added twice.
constexpr SPlainCommand kPlainCommands[] = {
    {MSG_DEC_RESET, 0, true, false, false, 0, "++SEND Reset Command ++"},
    {MSG_DEC_VERSION, kTorVersion, true, true, false, Tags({1, 2, 3, 4, 8, 10, 12}),
     "++SEND Version Command (REQUEST) ++"},
    {MSG_DEC_CLEAR_PASSINGS, kTorClearPassings, true, false, true, 0, "++SEND Clear passings Command ++"},
    {MSG_DEC_PING, kTorPing, true, false, false, 0, "++SEND Ping Command (REQUEST) ++"},
    {MSG_DEC_POWER_OFF_CMD, kTorPowerOff, true, false, true, 0, "++SEND Power off Command ++"},
    {MSG_DEC_PINGBOX, kTorPingBox, false, false, false, Tags({1, 2, 3, 4, 5, 6, 7, 8, 9}), nullptr},
    {MSG_DEC_DEVICE_CONFIG, kTorDeviceSettings, false, true, false, Tags({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
     "++SEND Device Settings Command (REQUEST) ++"},
    {MSG_DEC_COMMAND_47_SEND, kTorRecord47, false, false, true, Tags({2, 3}), nullptr},
};

}  // namespace

// Builds the record entirely from the table row, which must be found first. Of the command only
// the header is read, and its decoder id is used for the target and the log line.
bool CP3Protocol::EncodePlain(CMessage& command, std::vector<uint8_t>& bytes) {
  const SPlainCommand* pPlain = nullptr;
  for (const SPlainCommand& plain : kPlainCommands)
    if (plain.nId == command.m_nId) pPlain = &plain;
  SDecHeader c;
  if (!pPlain || !ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(pPlain->nTOR, 0);
  if (!p) return false;
  if (pPlain->bDecoderId) AddDecoderId(*p, c.nDecoderId);
  if (pPlain->bFilter) AddFilter(*p);
  if (pPlain->bMark) p->AddField(1)->WriteByte(1);
  // Goes through bits 1 to 15, so empty fields come out in rising order; bit 0 is not looked at.
  for (uint8_t nTag = 1; nTag < 16; ++nTag)
    if (pPlain->nEmpty & 1u << nTag) p->AddField(nTag);
  if (!Finish(bytes)) return false;
  if (pPlain->pszLog) LogLine(c.nDecoderId, pPlain->pszLog, kLogKindGeneral);
  return true;
}

// Besides building the record, this notes the request's id and sending time for the answer. The
// decoder id goes only into the log and the message to the owner; the record itself names no
// target.
bool CP3Protocol::EncodeTimeRequest(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime) {
  SDecHeader c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorTime, 0);
  if (!p) return false;
  // The request id is the server time now, so the answer tells how long it took.
  const int64_t nRequestId = GetNow();
  // This takes the tag that AddFilter would use, so the filter is not added here, and HandleRecord
  // compares TIME answers with this id instead.
  p->AddField(kTagRequestId)->WriteInt64(nRequestId);
  AddEmpty(*p, {1, 2, 3, 4, 5, 6});
  if (!Finish(bytes)) return false;
  // Noted only after the record is finished: a request that could not be built leaves the previous
  // one's id and times in force.
  m_nLastTimeRequestId = nRequestId;
  // The oldest entry makes room, so the list stays at kSentTimes at most; an answer to a request
  // already pushed out gets no lag from this object.
  if (m_sentTimes.size() >= kSentTimes) m_sentTimes.erase(m_sentTimes.begin());
  // Read after the record is built and sealed, so that this work does not count towards the round
  // trip.
  const int64_t nSentAt = platform::MonotonicMicros();
  m_sentTimes.push_back({nRequestId, nSentAt});
  nTime = nRequestId;
  // The UDP server (port -1) announces its broadcasts' ids itself.
  if (m_nPortNumber != kNoPort) {
    // Tells the owner's side the id and the sending time, with which it can judge an answer that
    // arrives through another object and is not in m_sentTimes.
    SDecTimeRequestSent sent;
    sent.nPort = m_nPortNumber;
    sent.nDecoderId = c.nDecoderId;
    sent.nRequestId = nRequestId;
    sent.nSentAt = nSentAt;
    Post(MakeDecMessage(sent));
  }
  if (m_bDebug)
    LogFormat(c.nDecoderId, kLogKindStatus, "++SEND Time Info Command (REQUEST) - RID:%lld ++",
              static_cast<long long>(nRequestId));
  return true;
}

bool CP3Protocol::EncodeEnableSpecial(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecHeader c;
  if (!ReadDecMessage(command, c)) return false;
  // The value to send comes from the settings and has no default: without it the command is
  // refused. The reason is logged once per protocol object, not at each attempt.
  if (!m_Settings.bHasEnableSpecial) {
    if (!m_bSpecialRefusedLogged && m_pOwner)
      m_pOwner->Log("enablespecialunset",
                    std::string("Enable special command not sent: the setting ") +
                        CProtocolOwner::kEnableSpecialSetting + " is not set.",
                    50, c.nDecoderId);
    m_bSpecialRefusedLogged = true;
    return false;
  }
  CP3Record* p = BeginRecord(kTorEnableSpecial, 0);
  if (!p) return false;
  p->AddField(1)->WriteByte(1);
  p->AddField(2)->WriteInt64(static_cast<int64_t>(m_Settings.nEnableSpecial));
  if (!Finish(bytes)) return false;
  LogLine(c.nDecoderId, "++SEND Enable Special Command ++", kLogKindGeneral);
  return true;
}

bool CP3Protocol::EncodeResend(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecResendCommand c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorResend, 0);
  if (!p) return false;
  AddDecoderId(*p, c.nDecoderId);
  // With a range, fields 1 and 2 hold its first and last id; without one they go out empty, which
  // is the request form.
  if (c.bHasRange) {
    p->AddField(1)->WriteUInt(c.nFirstId);
    p->AddField(2)->WriteUInt(c.nLastId);
  } else {
    AddEmpty(*p, {1, 2});
  }
  if (!Finish(bytes)) return false;
  if (c.bHasRange)
    LogFormat(c.nDecoderId, kLogKindPassing, "++SEND Resend Passings: FID:%u, TID:%u ++", c.nFirstId, c.nLastId);
  else
    LogLine(c.nDecoderId, "++SEND Resend Passings (REQUEST)++", kLogKindPassing);
  return true;
}

bool CP3Protocol::EncodeNetwork(CMessage& command, std::vector<uint8_t>& bytes) {
  // Both commands share one struct and differ only in the record type and in the extra empty
  // fields further down.
  const bool bEx = command.m_nId == MSG_DEC_NETWORK_CONFIG_EX;
  SDecNetworkCommand c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(bEx ? kTorNetworkEx : kTorNetwork, 0);
  if (!p) return false;
  AddDecoderId(*p, c.nDecoderId);
  const SDecNetworkValues& v = c.values;
  // Field 1 always has a byte: in the request form it is 0 and not empty, unlike the addresses.
  p->AddField(1)->WriteByte(c.bHasValues ? v.nPortSetting : 0);
  if (c.bHasValues) {
    // Addresses go out in network order, in fields 2-5 for both record types.
    p->AddField(2)->WriteUInt(__builtin_bswap32(v.nAddress));
    // The same swap as in CFields::Address, in the other direction: 0x01020304 becomes 0x04030201
    // before it is written.
    p->AddField(3)->WriteUInt(__builtin_bswap32(v.nSubnetMask));
    p->AddField(4)->WriteUInt(__builtin_bswap32(v.nGateway));
    p->AddField(5)->WriteUInt(__builtin_bswap32(v.nDnsServer));
  } else {
    AddEmpty(*p, {2, 3, 4, 5});
  }
  // Added in both forms of the extended command, whether or not the values above are filled in.
  if (bEx) AddEmpty(*p, {6, 7, 8, 9, 10});
  AddFilter(*p);
  if (!Finish(bytes)) return false;
  if (c.bHasValues)
    LogFormat(c.nDecoderId, kLogKindGeneral, "++SEND Net Settings Command: IP:0x%X, Sub:0x%X, Gate:0x%X, DNS:0x%X ++",
              v.nAddress, v.nSubnetMask, v.nGateway, v.nDnsServer);
  else
    LogLine(c.nDecoderId, "++SEND Net Settings Command (REQUEST) ++", kLogKindGeneral);
  return true;
}

bool CP3Protocol::EncodeTiming(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecTimingCommand c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorTiming, 0);
  if (!p) return false;
  AddDecoderId(*p, c.nDecoderId);
  const SDecTimingValues& v = c.values;
  // The same five tags in both forms: filled to set the values, empty to ask for them. OnTiming
  // reads them back under the same numbers.
  if (c.bHasValues) {
    p->AddField(1)->WriteUShort(v.nSquelch);
    p->AddField(2)->WriteUInt(v.nGateTime);
    p->AddField(3)->WriteUInt(v.nPhotocell1);
    p->AddField(4)->WriteUInt(v.nPhotocell2);
    p->AddField(5)->WriteUInt(v.nSyncTime);
  } else {
    AddEmpty(*p, {1, 2, 3, 4, 5});
  }
  AddFilter(*p);
  if (!Finish(bytes)) return false;
  if (c.bHasValues)
    LogFormat(c.nDecoderId, kLogKindGeneral, "++SEND Timing Command ++: SQ:%d, Gate:%u, Ph1:%u, Ph2:%u, Sync:%u",
              v.nSquelch, v.nGateTime, v.nPhotocell1, v.nPhotocell2, v.nSyncTime);
  else
    LogLine(c.nDecoderId, "++SEND Timing Command (REQUEST) ++", kLogKindGeneral);
  return true;
}

bool CP3Protocol::EncodePassingsInfo(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecPassingsInfoCommand c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorPassingsInfo, 0);
  if (!p) return false;
  AddDecoderId(*p, c.nDecoderId);
  if (c.bHasSessionCount) {
    // Only the form that gives a session count has this fixed request id of 1. OnPassingsInfo
    // refuses records with that tag, so a copy of this command coming back is not taken for an
    // answer.
    p->AddField(kTagRequestId)->WriteInt64(1);
    p->AddField(1)->WriteUInt(c.nSessionCount);
  } else {
    AddEmpty(*p, {1});
  }
  // The session key is filled in either form; fields 3 and 4, the first and last passing id in an
  // answer, stay empty.
  p->AddField(2)->WriteUInt(c.nSessionKey);
  AddEmpty(*p, {3, 4});
  if (!Finish(bytes)) return false;
  if (c.bHasSessionCount)
    LogFormat(c.nDecoderId, kLogKindPassing, "++SEND Passings Info Command: SK:%u, SID:%u ++", c.nSessionKey,
              c.nSessionCount);
  else
    LogFormat(c.nDecoderId, kLogKindPassing, "++SEND Passings Info Command (REQUEST) - SK:%u ++", c.nSessionKey);
  return true;
}

// The record has only the three values: the decoder id of the command is not sent.
bool CP3Protocol::EncodeBeep(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecBeep c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorBeep, 0);
  if (!p) return false;
  p->AddField(1)->WriteUShort(c.nFrequency);
  p->AddField(2)->WriteUShort(c.nDuration);
  p->AddField(3)->WriteUShort(c.nHold);
  return Finish(bytes);
}

bool CP3Protocol::EncodeDisplayText(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecDisplayTextCommand c;
  // A text that is too long is refused and not cut, so what is shown is either the whole text or
  // nothing new.
  if (!ReadDecMessage(command, c) || c.strText.size() > kMaxText) return false;
  CP3Record* p = BeginRecord(kTorDisplay, 0);
  if (!p) return false;
  // Field 4 sets this use of the display record apart from EncodeDisplay, which uses fields 1 to
  // 3.
  p->AddField(4)->WriteBytes(c.strText.data(), static_cast<uint32_t>(c.strText.size()));
  return Finish(bytes);
}

bool CP3Protocol::EncodeDisplay(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecDisplayCommand c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorDisplay, 0);
  if (!p) return false;
  p->AddField(1)->WriteByte(1);
  AddDecoderId(*p, c.nDecoderId);
  // Set and enter are sent only when not zero. With both zero just field 1 and the target remain,
  // which is the request form logged below.
  if (c.nSet != 0) p->AddField(2)->WriteByte(static_cast<uint8_t>(c.nSet));
  if (c.nEnter != 0) p->AddField(3)->WriteByte(static_cast<uint8_t>(c.nEnter));
  if (!Finish(bytes)) return false;
  if (c.nSet == 0 && c.nEnter == 0)
    LogLine(c.nDecoderId, "++SEND Display Command (REQUEST) ++", kLogKindGeneral);
  else
    LogFormat(c.nDecoderId, kLogKindGeneral, "++SEND Display Command: Set:%d, Enter:%d ++", static_cast<int>(c.nSet),
              static_cast<int>(c.nEnter));
  return true;
}

bool CP3Protocol::EncodeTimeline(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecTimelineCommand c;
  if (!ReadDecMessage(command, c) || c.strName.size() > kMaxText) return false;
  CP3Record* p = BeginRecord(kTorGeneral, 0);
  if (!p) return false;
  // The setting form leaves out fields 3 and 6, which the request form does list, so those two
  // values are asked for but not changed from here. No decoder id is written in either form.
  if (c.bHasValues) {
    p->AddField(1)->WriteBytes(c.strName.data(), static_cast<uint32_t>(c.strName.size()));
    p->AddField(2)->WriteUInt(c.nTimelineId);
    p->AddField(4)->WriteUShort(c.nSquelch);
    p->AddField(5)->WriteUInt(c.nGateTime);
  } else {
    AddEmpty(*p, {1, 2, 3, 4, 5, 6});
  }
  AddFilter(*p);
  if (!Finish(bytes)) return false;
  if (!m_bDebug) return true;
  if (c.bHasValues)
    LogFormat(c.nDecoderId, kLogKindGeneral, "++SEND Timeline Settings Command: TID=%u, TName=%s ++", c.nTimelineId,
              QuoteText(c.strName).c_str());
  else
    LogLine(c.nDecoderId, "++SEND Timeline Settings Command (REQUEST) ++", kLogKindGeneral);
  return true;
}

bool CP3Protocol::EncodeFlash(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecFlashCommand c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorFlash, 0);
  if (!p) return false;
  // A value of 0 makes it a request, as the log line shows. Just the low eight bits are sent.
  p->AddField(5)->WriteByte(static_cast<uint8_t>(c.nValue));
  if (!Finish(bytes)) return false;
  LogLine(c.nDecoderId, c.nValue == 0 ? "++SEND Flash Command (REQUEST) ++" : "++SEND Flash Command ++",
          kLogKindGeneral);
  return true;
}

bool CP3Protocol::EncodeTwoWay(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecTwoWayCommand c;
  if (!ReadDecMessage(command, c) || c.block.size() > kMaxText) return false;
  CP3Record* p = BeginRecord(kTorTwoWay, 0);
  if (!p) return false;
  p->AddField(1)->WriteUShort(c.nValue1);
  AddDecoderId(*p, c.nDecoderId);
  // A message id or transponder of 0 means none, and its field is left out; OnTwoWay reads such a
  // gap as all ones and not as 0.
  if (c.nMessageId != 0) p->AddField(2)->WriteUInt(c.nMessageId);
  if (c.nTransponder != 0) p->AddField(3)->WriteUInt(c.nTransponder);
  p->AddField(4)->WriteByte(c.nValue4);
  if (!c.block.empty()) p->AddField(6)->WriteBytes(c.block.data(), static_cast<uint32_t>(c.block.size()));
  if (!Finish(bytes)) return false;
  if (m_bDebug)
    LogFormat(c.nDecoderId, kLogKindGeneral, "++SEND 2way Command: Transponder:%u, MessageID:%u ++", c.nTransponder,
              c.nMessageId);
  return true;
}

// Goes out as a passing record: fields 3 and 6 are those that OnPass reads as the transponder and
// the hits. It carries neither a decoder id nor a filter.
bool CP3Protocol::EncodeTwoWaySend(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecTwoWaySend c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorPass, 0);
  if (!p) return false;
  p->AddField(3)->WriteUInt(c.nTransponder);
  p->AddField(6)->WriteUShort(c.nValue);
  return Finish(bytes);
}

// Also a passing record, with fields 1 and 4 empty; the transponder and the user flags go in 3 and
// 14, where OnPass looks for them. Unlike EncodeTwoWaySend it names its decoder.
bool CP3Protocol::EncodeCommand1101(CMessage& command, std::vector<uint8_t>& bytes) {
  SDecCommand1101 c;
  if (!ReadDecMessage(command, c)) return false;
  CP3Record* p = BeginRecord(kTorPass, 0);
  if (!p) return false;
  AddDecoderId(*p, c.nDecoderId);
  AddEmpty(*p, {1, 4});
  p->AddField(3)->WriteUInt(c.nTransponder);
  p->AddField(14)->WriteUInt(c.nUserFlags);
  return Finish(bytes);
}
