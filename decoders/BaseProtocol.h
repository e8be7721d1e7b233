#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CMessage;
class CProtocolOwner;

// The base of the decoder protocol objects (P3, P98). A protocol object sits between the
// bytes of one connection and the Decoder Manager: it turns what the decoders send into
// records of the decoder channel (DecoderChannel.h), posted to its owner's queue, and turns
// the channel's commands back into bytes.
//
// One thread makes and uses a protocol object (a port thread, a server connection, or the
// Decoder Manager's own thread for datagrams); it posts through CProtocolOwner, which may be
// called from any thread. The owner must outlive the object; a null owner drops every post.
//
// The debug flag is the owner's record-logging switch at construction: an object made while
// the switch is off never writes debug lines, whatever becomes of the switch later.
class CBaseProtocol {
 public:
  // The longest protocol log line, its closing CR LF included.
  static constexpr size_t kMaxLogLine = 4096;

  CBaseProtocol(int32_t nPortNumber, CProtocolOwner* pOwner);
  virtual ~CBaseProtocol();
  CBaseProtocol(const CBaseProtocol&) = delete;
  CBaseProtocol& operator=(const CBaseProtocol&) = delete;

  // Takes received bytes; the base ignores them.
  virtual void Feed(const uint8_t* pBytes, size_t nCount);
  // The wire bytes of a command of the channel (read from the start of its payload); false
  // when the protocol sends nothing for it. The base stores the program time in nTime and
  // returns false.
  virtual bool Encode(CMessage& command, std::vector<uint8_t>& bytes, int64_t& nTime);
  // Lets a port thread notice a decoder that speaks the other protocol.
  virtual bool IsP3() const { return false; }

  // Posts MSG_DEC_PROTOCOL_LOG with the line "<program time> - <decoder id> : <text>\r\n",
  // at most kMaxLogLine bytes (the text is cut). Returns 1 when a line was posted; 0 for a
  // missing or empty text, or while the debug flag is clear.
  int LogLine(uint32_t nDecoderId, const char* pszText, uint8_t nKind);
  // "02-4B-51-%02X-%02X-%02X" of the id's three low bytes.
  static std::string FormatDecoderId(uint32_t nDecoderId);

  int32_t GetPortNumber() const { return m_nPortNumber; }
  // The serial port's COM number, set by its port thread; 0 for network connections.
  uint32_t GetComPort() const { return m_nComPort; }
  void SetComPort(uint32_t nComPort) { m_nComPort = nComPort; }
  bool IsDebug() const { return m_bDebug; }
  CProtocolOwner* GetOwner() const { return m_pOwner; }

 protected:
  // Hands the message to the owner's queue.
  void Post(std::unique_ptr<CMessage> pMessage);
  // LogLine of a printf text, formatted in the C locale and cut at kMaxLogLine. Decoder texts
  // among the arguments go through QuoteText first.
  __attribute__((format(printf, 4, 5))) void LogFormat(uint32_t nDecoderId, uint8_t nKind, const char* pszFormat, ...);
  // A text from a decoder as a log line may quote it: control characters and the backslash
  // escaped, so that a decoder can neither break nor forge lines of the record log.
  static std::string QuoteText(const std::string& strText);
  // A time as the log lines show it: compact, with the package's default decimals.
  struct STimeText {
    char sz[48];
  };
  static STimeText TimeText(int64_t nTime);

  CProtocolOwner* const m_pOwner;
  const int32_t m_nPortNumber;
  uint32_t m_nComPort = 0;
  const bool m_bDebug;
};
