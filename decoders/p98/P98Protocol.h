#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decoders/BaseProtocol.h"
#include "decoders/DecoderRecords.h"
#include "decoders/p98/P98Settings.h"

// The P98 protocol object of one connection: checksummed text lines. A line is SOH, fields
// separated by ';' (',' and TAB too on input), a checksum field 'x' and hex digits, CR LF.
// Status ('#'), passing ('@') and reply ('$') lines become record messages of the decoder
// channel, posted to the owner; the channel's commands become command lines.
//
// A decoder is known by the number it gives in every line; its id is learnt only from its
// version reply (command 33): field 11, or the number itself when that field is 0, missing or
// 0xFFFFFFFF (which means every decoder). The pair stays in this object's number map for as
// long as the port is open; an id that another port of the same owner registered first is
// logged once ("p98duplicatedecoder"), and the decoder list sees one decoder. Until then:
//  - its status lines go out with decoder id 0xFFFFFFFF (the decoder list then asks every
//    decoder for its version);
//  - its passings are held, in arrival order, and posted right after the version record
//    that maps their number: P98 has no resend, so a passing dropped here is lost for good.
//    The first passing held for a number sends a version request for all decoders on the
//    port at once (through the port sender). At most kMaxHeldPassings are held; passings
//    beyond that are dropped, counted and logged ("p98passingsdropped"), as are passings
//    still held when the object goes;
//  - its other replies are dropped.
//
// What is dropped, and counted:
//  - bytes before a line's SOH, a line that lost its LF being abandoned at the next SOH
//    (GetNoiseBytes), and the bytes of a line that outgrows the 4096-byte buffer before its
//    LF arrives (GetOverflowBytes);
//  - lines whose checksum field is not 'x' and 1 to 6 hex digits after the last separator,
//    whose CRC does not match, or that hold a NUL (GetRejectedLines);
//  - lines of an unknown kind, replies the object does not take (GetIgnoredLines);
//  - passings beyond the hold's cap, or of a number that can never be mapped
//    (GetDroppedPassings).
// A numeric field that is missing or does not parse reads 0, except a missing temperature
// (20) and a missing decoder type (-1); an empty field counts as missing. Decoder numbers are
// 0..254: 255 is the map's "no number", and a larger number never maps.
//
// Time: a time request is stamped with the server time as its request id, as the P3 encoder
// does, and posted as MSG_DEC_TIME_REQUEST_SENT for its decoder; the reply to it carries that
// id and the time since it was asked as its lag. A P98 reply names no request, so a reply is
// taken for the number's request only while exactly one is waiting, for at most
// kTimeReplyWindow: when a second request went out before the first was answered, the next
// reply may answer either and is dropped, as is a reply that answers no request (both counted
// as ignored lines). A decoder's clock that counts the time of day (readings below 24 hours)
// starts again at midnight: its passing and time readings are counted on across midnight, on
// the day that puts each nearest to where the previous reading and the time since then say
// the clock stands.
//
// Commands: the decoder number comes from the map; a command for an id that maps to no number
// gives no line, unless it has an all-decoders form and the id is 0xFFFFFFFF. The passings-info
// command is answered here (P98 decoders cannot resend). The protocol-mode command needs the
// installation's guard (SP98Settings); without it the command is refused and logged once per
// owner ("protocolmodeunset"). Network settings are never sent (no settled command text for
// them); such a command is refused with a log item ("networkconfignotsent").
class CP98Protocol : public CBaseProtocol {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kMaxHeldPassings = 4096;
  static constexpr uint8_t kNoNumber = 255;
  static constexpr uint32_t kUnknownId = 0xFFFFFFFF;
  // How long a time request waits for its reply (microseconds).
  static constexpr int64_t kTimeReplyWindow = 10'000'000;
  static constexpr int64_t kDay = 86'400'000'000;

  // The settings are the owner's (CProtocolOwner::GetP98Settings) when the object is made.
  CP98Protocol(int32_t nPortNumber, CProtocolOwner* pOwner);
  ~CP98Protocol() override;

  void Feed(const uint8_t* pBytes, size_t nCount) override;
  // A time request gives its request id in nTime.
  bool Encode(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime) override;

  // Where the object sends bytes of its own on its port (the version request when a passing
  // is held). The port thread that makes the object sets it; without it nothing is sent and
  // the decoder list's request, made on the decoder's next status line, has to do.
  using PortSender = std::function<void(const std::vector<uint8_t>&)>;
  void SetPortSender(PortSender sender) { m_fnPortSender = std::move(sender); }

  // SOH, the text, 'x', the CRC-16 of the text as four upper-case hex digits, CR LF.
  std::string FrameLine(const std::string& strText) const;
  // 0xFFFFFFFF when the number is not mapped.
  uint32_t FindDecoderId(uint8_t nNumber) const;
  // The lowest number mapped to the id; kNoNumber when none.
  uint8_t FindDecoderNumber(uint32_t nDecoderId) const;
  // The address of the last reply 67 (host order), 0 when none since the last query.
  uint32_t GetRememberedAddress() const { return m_nRememberedAddress; }

  uint64_t GetNoiseBytes() const { return m_nNoiseBytes; }
  uint64_t GetOverflowBytes() const { return m_nOverflowBytes; }
  uint64_t GetRejectedLines() const { return m_nRejectedLines; }
  uint64_t GetIgnoredLines() const { return m_nIgnoredLines; }
  uint64_t GetDroppedPassings() const { return m_nDroppedPassings; }
  size_t GetHeldPassings() const { return m_held.size(); }
  size_t GetBufferedBytes() const { return m_nHeld; }

 protected:
  // The text of a line as taken (SOH through LF) with its checksum field cut off, the
  // separator before it kept; false when the line is rejected.
  bool CheckCrc(const char* pLine, size_t nLength, std::string& strText) const;
  // Handles one line; false when it was ignored.
  bool ProcessLine(const std::string& strText);

 private:
  using Fields = std::vector<std::string>;
  struct SHeld {
    uint8_t nNumber;
    SDecPassRecord record;
  };
  // The time request of a decoder number that waits for its reply.
  struct STimeRequest {
    int64_t nRequestId = 0;
    int64_t nSentAt = 0;        // monotonic microseconds
    uint32_t nUnanswered = 0;   // requests sent while an earlier one still waited
  };
  // The last reading of a decoder number's clock, counted on across midnight.
  struct SDayCount {
    int64_t nReading = 0;
    int64_t nReadAt = 0;  // monotonic microseconds
  };

  void TakeLine(const char* pLine, size_t nLength);
  bool OnStatus(const Fields& f);
  bool OnPassing(const Fields& f);
  bool OnReply(const Fields& f);
  bool OnVersion(const Fields& f, uint8_t nNumber);
  bool OnAddress(const Fields& f, uint32_t nDecoderId, bool bNetmask);
  void PostPassing(SDecPassRecord& record);
  void HoldPassing(uint8_t nNumber, const SDecPassRecord& record);
  void RegisterDecoder(uint8_t nNumber, uint32_t nDecoderId);
  // A reading of the number's clock, on the day it falls on.
  int64_t CountDays(uint8_t nNumber, int64_t nReading);
  void SendTimeRequest(uint8_t nNumber, uint32_t nDecoderId, int64_t nRequestId);
  bool OnTimeReply(const Fields& fields, uint8_t nNumber, uint32_t nDecoderId);

  bool EncodeCommand(CMessage& command, std::string& strLines, int64_t& nTime);

  uint16_t m_crcTable[256];
  const SP98Settings m_Settings;
  PortSender m_fnPortSender;

  // The receive buffer: the first m_nHeld bytes are input not yet taken.
  char m_buffer[kBufferSize];
  size_t m_nHeld = 0;

  std::map<uint8_t, uint32_t> m_numbers;  // decoder number -> decoder id
  std::set<uint32_t> m_claimedIds;        // ids this object registered first with the owner
  std::set<uint32_t> m_reportedIds;       // ids another port holds, logged once each
  uint32_t m_nRememberedAddress = 0;

  std::map<uint8_t, STimeRequest> m_timeRequests;
  std::map<uint8_t, SDayCount> m_days;

  std::deque<SHeld> m_held;
  std::array<uint32_t, kNoNumber> m_heldPerNumber{};  // how many of m_held are of each number
  bool m_bDropLogged = false;

  uint64_t m_nNoiseBytes = 0;
  uint64_t m_nOverflowBytes = 0;
  uint64_t m_nRejectedLines = 0;
  uint64_t m_nIgnoredLines = 0;
  uint64_t m_nDroppedPassings = 0;
};
