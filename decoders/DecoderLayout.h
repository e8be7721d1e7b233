#pragma once
// How a payload of the decoder channel is stated once for both directions (see
// DecoderChannel.h): the reader and writer that a layout's Transfer member takes, and the
// helpers that make a message from a layout and read one back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/Message.h"

// The decoder id that addresses every decoder of a port.
constexpr uint32_t kAllDecoders = 0xFFFFFFFF;
// The port number of the Decoder Manager's own protocol object and of the UDP encoders.
constexpr int32_t kNoPort = -1;

// Writes a layout's values. Fixed-width values are gathered and reach the buffer in one
// write when a text or block comes, or when the writer goes; a layout is written through
// WriteDecPayload, which ends the writer before anyone looks at the buffer.
class CChannelWriter {
 public:
  explicit CChannelWriter(CZBBuffer& buffer) : m_buffer(buffer) {}
  ~CChannelWriter() { Flush(); }
  CChannelWriter(const CChannelWriter&) = delete;
  CChannelWriter& operator=(const CChannelWriter&) = delete;

  void Byte(uint8_t& v) { Stage(&v, 1); }
  void UShort(uint16_t& v) { Stage(&v, 2); }
  void Int(int32_t& v) { Stage(&v, 4); }
  void UInt(uint32_t& v) { Stage(&v, 4); }
  void Int64(int64_t& v) { Stage(&v, 8); }
  void Text(std::string& s) {
    Flush();
    m_buffer.WriteString(s);
  }
  void Blob(std::vector<uint8_t>& v) {
    uint32_t n = static_cast<uint32_t>(v.size());
    UInt(n);
    Rest(v);
  }
  // Raw bytes up to the end of the payload, without a count.
  void Rest(std::vector<uint8_t>& v) {
    Flush();
    if (!v.empty()) m_buffer.WriteBytes(v.data(), static_cast<uint32_t>(v.size()));
  }
  // An optional tail is written when it is present.
  bool Optional(bool& bPresent) { return bPresent; }

  void Flush() {
    if (m_nStaged) m_buffer.WriteBytes(m_staged, static_cast<uint32_t>(m_nStaged));
    m_nStaged = 0;
  }

 private:
  // Little-endian like the buffer's own writes (the build insists on a little-endian host).
  void Stage(const void* p, size_t n) {
    if (m_nStaged + n > sizeof m_staged) Flush();
    std::memcpy(m_staged + m_nStaged, p, n);
    m_nStaged += n;
  }

  CZBBuffer& m_buffer;
  uint8_t m_staged[128];
  size_t m_nStaged = 0;
};

// Reads a layout's values with the stream's failure contract: a short payload or a count
// larger than the bytes left sets the stream's failure flag and yields zeros.
class CChannelReader {
 public:
  explicit CChannelReader(CZBBuffer& buffer) : m_buffer(buffer) {}

  void Byte(uint8_t& v) { v = m_buffer.GetByte(); }
  void UShort(uint16_t& v) { v = m_buffer.GetUShort(); }
  void Int(int32_t& v) { v = m_buffer.GetInt(); }
  void UInt(uint32_t& v) { v = m_buffer.GetUInt(); }
  void Int64(int64_t& v) { v = m_buffer.GetInt64(); }
  void Text(std::string& s) { m_buffer.ReadString(s); }
  void Blob(std::vector<uint8_t>& v) {
    v.clear();
    const uint32_t n = m_buffer.GetUInt();
    if (n == 0 || m_buffer.IsFailed()) return;
    if (n > m_buffer.GetRemaining()) {
      m_buffer.Seek(m_buffer.GetLength());
      m_buffer.SetFailed();
      return;
    }
    v.resize(n);
    m_buffer.ReadBytes(v.data(), n);
  }
  void Rest(std::vector<uint8_t>& v) { m_buffer.ReadAllData(v); }
  // An optional tail is present when any byte follows.
  bool Optional(bool& bPresent) {
    bPresent = m_buffer.GetRemaining() > 0;
    return bPresent;
  }

 private:
  CZBBuffer& m_buffer;
};

// The layout's values appended at the buffer's cursor.
template <class T>
void WriteDecPayload(CZBBuffer& buffer, T& layout) {
  CChannelWriter writer(buffer);
  layout.Transfer(writer);
  writer.Flush();
}

// Reads a layout from the buffer's cursor: the whole layout or nothing. On failure (payload
// too short, or a count past its end) the layout keeps its values and the stream is failed.
// Bytes after the layout are left unread; ReadsWhole also wants none.
template <class T>
bool ReadDecPayload(CZBBuffer& buffer, T& layout) {
  if (buffer.IsFailed()) return false;
  T read;
  CChannelReader reader(buffer);
  read.Transfer(reader);
  if (buffer.IsFailed()) return false;
  layout = std::move(read);
  return true;
}

// A new message of the channel, addressed to no one (a module's own queue or a port thread
// delivers it), with the layout as its payload.
template <class T>
std::unique_ptr<CMessage> MakeDecMessage(uint16_t nId, T& layout) {
  auto pMessage = std::make_unique<CMessage>(nId, 0, 0, 0);
  WriteDecPayload(*pMessage, layout);
  return pMessage;
}

template <class T>
std::unique_ptr<CMessage> MakeDecMessage(T& layout) {
  return MakeDecMessage(T::kId, layout);
}

// Reads the layout from the start of the message's payload.
template <class T>
bool ReadDecMessage(CMessage& message, T& layout) {
  message.Rewind();
  message.ClearFailed();
  return ReadDecPayload(message, layout);
}

// As ReadDecMessage, and the layout must take the payload to its last byte.
template <class T>
bool ReadsWhole(CMessage& message, T& layout) {
  return ReadDecMessage(message, layout) && message.GetRemaining() == 0;
}

// The two values that begin every record and command: which port, which decoder. Also the
// whole payload of the commands that carry nothing else (reset, version, ping, time and
// ping-box requests, clear passings, power off, device settings, enable special, 0x1043,
// 0x1102, 0x1103) and of the enable-special record.
struct SDecHeader {
  int32_t nPort = kNoPort;
  uint32_t nDecoderId = kAllDecoders;

  template <class IO>
  void Transfer(IO& io) {
    io.Int(nPort);
    io.UInt(nDecoderId);
  }
};
