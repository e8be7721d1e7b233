/*
 * Turns the owner's text settings into typed values and writes port records back as text. Numbers
 * pass through ReadNumber, which parses them, checks the range and falls back to a default;
 * ReadAddress does the like for dotted addresses. Load and Save share the keys below a port's
 * prefix, so what one writes the other reads. SPortListSettings::Load takes the values already in
 * its fields as defaults, so a freshly built object falls back to its declared ones.
 */
#include "decoders/ports/PortSettings.h"

#include <limits>

#include "decoders/ports/PortOwner.h"
#include "foundation/NumberText.h"

namespace portsettings {

namespace {

void LogUnreadable(CPortOwner& owner, const std::string& strKey, const std::string& strWhy) {
  owner.Log("portsettings", "The setting " + strKey + " " + strWhy + "; its default is used.", 50, 0);
}

// The field's present value is the default, so callers must preset it. The upper limit is that of
// T: for a uint8_t the text "256" is refused and logged, not cut to 0 by the cast.
template <class T>
void ReadField(CPortOwner& owner, const std::string& strKey, T& field) {
  int64_t nValue = 0;
  if (ReadNumber(owner, strKey, 0, std::numeric_limits<T>::max(), field, nValue)) field = static_cast<T>(nValue);
}

// The result of ReadNumber can be ignored because nValue holds the default whenever it returns
// false. Any other accepted number but 0 means true, so "2" is true, while "-1" is out of range
// and gives the default.
bool ReadFlag(CPortOwner& owner, const std::string& strKey, bool bDefault) {
  int64_t nValue = 0;
  ReadNumber(owner, strKey, 0, std::numeric_limits<uint32_t>::max(), bDefault ? 1 : 0, nValue);
  return nValue != 0;
}

// Unlike a number, a text that is present but empty is kept; only an absent key gives the default.
void ReadText(CPortOwner& owner, const std::string& strKey, const std::string& strDefault, std::string& strValue) {
  if (!owner.GetPortSetting(strKey, strValue)) strValue = strDefault;
}

void WriteNumber(CPortOwner& owner, const std::string& strKey, uint64_t nValue) {
  owner.SetPortSetting(strKey, FormatUInt64(nValue));
}

}  // namespace

bool ReadNumber(CPortOwner& owner, const std::string& strKey, int64_t nMin, int64_t nMax, int64_t nDefault,
                int64_t& nValue) {
  // Set before any check, so each false return leaves the default behind. As nDefault is a copy, a
  // caller may pass one variable as both default and result.
  nValue = nDefault;
  std::string strText;
  if (!owner.GetPortSetting(strKey, strText) || strText.empty()) return false;
  int64_t n = 0;
  if (!ParseInt64(strText, n)) {
    LogUnreadable(owner, strKey, "is not a number");
    return false;
  }
  if (n < nMin || n > nMax) {
    LogUnreadable(owner, strKey,
                  "is not from " + FormatInt64(nMin) + " to " + FormatInt64(nMax));
    return false;
  }
  nValue = n;
  return true;
}

uint32_t ReadAddress(CPortOwner& owner, const std::string& strKey, uint32_t nDefault) {
  std::string strText;
  if (!owner.GetPortSetting(strKey, strText) || strText.empty()) return nDefault;
  uint32_t nAddress = 0;
  if (!platform::CAddressFilter::ParseAddress(strText, nAddress)) {
    LogUnreadable(owner, strKey, "is not a dotted IPv4 address");
    return nDefault;
  }
  return nAddress;
}

bool Load(CPortOwner& owner, const std::string& strPrefix, CDMPort& port) {
  // 255 serves as the mark for "no port": an absent, unreadable or out-of-range type ends up as
  // 255 too, so "/Type" = "300" is logged and then gives false.
  int64_t nType = 255;
  ReadNumber(owner, strPrefix + "/Type", 0, 255, 255, nType);
  if (nType == 255) return false;
  // Filled as a copy of the caller's record, so that values whose keys are not read for this type
  // survive the assignment at the end.
  CDMPort read(port);
  read.SetType(static_cast<CDMPort::EPortType>(nType));
  if (nType == CDMPort::kSerial) {
    uint8_t n8 = 1;
    ReadField(owner, strPrefix + "/RS232Port", n8);
    read.SetComPort(n8);
    uint32_t n32 = 9600;
    ReadField(owner, strPrefix + "/Baudrate", n32);
    read.SetBaudRate(n32);
    // The variable is reused, so it needs its default again before each read: without this a
    // missing "/Databits" would take over the COM number read above.
    n8 = 8;
    ReadField(owner, strPrefix + "/Databits", n8);
    read.SetDataBits(n8);
    n8 = 0;
    ReadField(owner, strPrefix + "/Parity", n8);
    read.SetParity(n8);
    n8 = 0;
    ReadField(owner, strPrefix + "/Stopbits", n8);
    read.SetStopBits(n8);
  } else if (nType == CDMPort::kTcpIp) {
    std::string strHost;
    ReadText(owner, strPrefix + "/Hostname", "Localhost", strHost);
    read.SetHost(strHost);
    uint32_t nTcpPort = 10001;
    ReadField(owner, strPrefix + "/TCPIPPort", nTcpPort);
    read.SetTcpPort(nTcpPort);
  }
  // The common keys fall back to the fixed values given here, not to those in the caller's record.
  // Only auto reconnect is on by default.
  std::string strText;
  ReadText(owner, strPrefix + "/ModemInit", "", strText);
  read.SetModemInit(strText);
  ReadText(owner, strPrefix + "/Telephone", "", strText);
  read.SetTelephone(strText);
  read.SetAutoRedial(ReadFlag(owner, strPrefix + "/AutoRedial", false));
  read.SetOpened(ReadFlag(owner, strPrefix + "/Opened", false));
  read.SetAutoReconnect(ReadFlag(owner, strPrefix + "/AutoReconnect", true));
  read.SetP98Mode(ReadFlag(owner, strPrefix + "/P98Mode", false));
  port = read;
  return true;
}

// Keys of the other type are not touched: after a change from serial to TCP/IP an earlier
// "/Baudrate" may remain, which Load skips because it goes by the type.
void Save(CPortOwner& owner, const std::string& strPrefix, const CDMPort& port) {
  WriteNumber(owner, strPrefix + "/Type", port.GetType());
  if (port.GetType() == CDMPort::kSerial) {
    WriteNumber(owner, strPrefix + "/RS232Port", port.GetComPort());
    WriteNumber(owner, strPrefix + "/Baudrate", port.GetBaudRate());
    WriteNumber(owner, strPrefix + "/Databits", port.GetDataBits());
    WriteNumber(owner, strPrefix + "/Parity", port.GetParity());
    WriteNumber(owner, strPrefix + "/Stopbits", port.GetStopBits());
  } else if (port.GetType() == CDMPort::kTcpIp) {
    owner.SetPortSetting(strPrefix + "/Hostname", port.GetHost());
    WriteNumber(owner, strPrefix + "/TCPIPPort", port.GetTcpPort());
  }
  owner.SetPortSetting(strPrefix + "/ModemInit", port.GetModemInit());
  owner.SetPortSetting(strPrefix + "/Telephone", port.GetTelephone());
  WriteNumber(owner, strPrefix + "/AutoRedial", port.IsAutoRedial());
  WriteNumber(owner, strPrefix + "/Opened", port.IsOpened());
  WriteNumber(owner, strPrefix + "/AutoReconnect", port.IsAutoReconnect());
  WriteNumber(owner, strPrefix + "/P98Mode", port.IsP98Mode());
}

}  // namespace portsettings

void SPortListSettings::Load(CPortOwner& owner) {
  using portsettings::ReadAddress;
  using portsettings::ReadNumber;
  int64_t n = 0;
  // ReadNumber delivers an int64_t, so narrower fields go through n; the range given with each key
  // makes the cast back lossless.
  ReadNumber(owner, kMaxPorts, 0, 4096, nMaxPorts, n);
  nMaxPorts = static_cast<uint32_t>(n);
  ReadNumber(owner, kConnectTimeout, 100, 600000, nConnectTimeoutMs, nConnectTimeoutMs);
  ReadNumber(owner, kSendTimeout, 100, 600000, nSendTimeoutMs, nSendTimeoutMs);

  // The listen server has no send time-out key of its own; it takes the ports' value, so this must
  // follow the read above.
  listen.nSendTimeoutMs = nSendTimeoutMs;
  listen.nBindAddress = ReadAddress(owner, kListenAddress, listen.nBindAddress);
  ReadNumber(owner, kListenPort, 0, 65535, listen.nPort, n);
  listen.nPort = static_cast<uint16_t>(n);
  std::string strAllow, strBad;
  if (owner.GetPortSetting(kListenAllow, strAllow) && !listen.allowed.Parse(strAllow, strBad)) {
    // An allow-list that does not read must not open the server to everyone.
    owner.Log("portsettings",
              std::string("The setting ") + kListenAllow + " has an entry that is not an address: " + strBad +
                  "; the decoder listen server lets only this computer in.",
              50, 0);
    std::string strIgnored;
    listen.allowed.Parse("127.0.0.1", strIgnored);
  }
  ReadNumber(owner, kListenMaxConnections, 1, 65536, listen.nMaxConnections, n);
  listen.nMaxConnections = static_cast<uint32_t>(n);
  ReadNumber(owner, kListenMaxPerAddress, 1, 65536, listen.nMaxPerAddress, n);
  listen.nMaxPerAddress = static_cast<uint32_t>(n);
  // The key is in seconds, the field in milliseconds: the default goes in as 60000 / 1000 = 60,
  // and a setting of "120" comes out as 120000.
  ReadNumber(owner, kListenIdleTimeout, 1, 86400, listen.nIdleMs / 1000, n);
  listen.nIdleMs = n * 1000;

  udp.nBindAddress = ReadAddress(owner, kUdpAddress, udp.nBindAddress);
  ReadNumber(owner, kUdpLocalPortA, 0, 65535, udp.nLocalPortA, n);
  udp.nLocalPortA = static_cast<uint16_t>(n);
  ReadNumber(owner, kUdpLocalPortB, 0, 65535, udp.nLocalPortB, n);
  udp.nLocalPortB = static_cast<uint16_t>(n);
  // Target ports start at 1, since a datagram cannot be addressed to port 0; the local ports above
  // allow 0, with which the system picks one.
  ReadNumber(owner, kUdpTargetPortA, 1, 65535, udp.nTargetPortA, n);
  udp.nTargetPortA = static_cast<uint16_t>(n);
  ReadNumber(owner, kUdpTargetPortB, 1, 65535, udp.nTargetPortB, n);
  udp.nTargetPortB = static_cast<uint16_t>(n);
  udp.nBroadcastAddress = ReadAddress(owner, kUdpBroadcast, udp.nBroadcastAddress);
}
