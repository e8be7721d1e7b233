/*
 * Drives a serial line through termios on a non-blocking descriptor. Open claims the device and
 * makes it raw, SetLine then turns baud rate, data bits, parity and stop bits into termios flags,
 * and Read and Write move what the line has or takes at that moment. They share m_fd, where -1
 * means closed, and m_nLastError, which keeps the errno of a refused system call even after Close.
 */
#include "platform/SerialPort.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/ErrorText.h"

namespace platform {

namespace {

struct SDeviceRange {
  uint32_t nFirstCom;
  const char* pszPrefix;
};
// Sixteen COM numbers each, in this order.
constexpr SDeviceRange kDevices[] = {{1, "/dev/ttyS"}, {17, "/dev/ttyUSB"}, {33, "/dev/ttyACM"}};
// The first numbers in kDevices lie this far apart; changing one without the other makes the
// ranges overlap or leaves gaps between them.
constexpr uint32_t kDevicesPerRange = 16;

struct SBaud {
  uint32_t nRate;
  speed_t nSpeed;
};
// The B constants are codes and need not equal the rate, hence the table. Only an exact match
// counts, and B0 must stay out because SetLine uses it for "not found".
constexpr SBaud kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

// Errors that mean there is no device behind the descriptor any more; Fail reports these as
// kClosed and others as kError.
bool IsGoneError(int nError) { return nError == EIO || nError == ENXIO || nError == ENODEV || nError == EBADF; }

// Raw bytes, no flow control, modem lines ignored. With VMIN 1 a read on the non-blocking
// descriptor gives EAGAIN when nothing is there and 0 only when the device hung up (VMIN 0
// would give 0 for both).
void MakeRaw(termios& tio) {
  // This also sets eight data bits and clears PARENB, so SetLine has to add its own flags after
  // MakeRaw, not before.
  cfmakeraw(&tio);
  tio.c_cflag &= ~CRTSCTS;
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
}

std::string Problem(const char* pszWhat, unsigned nValue) {
  char sz[96];
  std::snprintf(sz, sizeof sz, "the line cannot take %s %u", pszWhat, nValue);
  return sz;
}

}  // namespace

CSerialPort::~CSerialPort() { Close(); }

std::string CSerialPort::DevicePath(uint32_t nComPort) {
  for (const SDeviceRange& range : kDevices) {
    // COM 20 falls in the second range (17 to 32) and gives 20 - 17 = 3, so /dev/ttyUSB3; 0 and 49
    // match no range.
    if (nComPort >= range.nFirstCom && nComPort < range.nFirstCom + kDevicesPerRange)
      return range.pszPrefix + std::to_string(nComPort - range.nFirstCom);
  }
  return std::string();
}

bool CSerialPort::Open(const std::string& strDevice) {
  Close();
  // O_NONBLOCK also keeps open itself from waiting for a carrier, as CLOCAL may not be set yet.
  m_fd = open(strDevice.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_fd < 0) {
    m_nLastError = errno;
    return false;
  }
  termios tio{};
  if (!isatty(m_fd) || ioctl(m_fd, TIOCEXCL) != 0 || tcgetattr(m_fd, &tio) != 0) {
    // Stored before Close, because close may overwrite errno.
    m_nLastError = isatty(m_fd) ? errno : ENOTTY;
    Close();
    return false;
  }
  // Raw at once, whatever line settings follow, so that no byte is ever translated.
  MakeRaw(tio);
  if (tcsetattr(m_fd, TCSANOW, &tio) != 0) {
    m_nLastError = errno;
    Close();
    return false;
  }
  return true;
}

bool CSerialPort::SetLine(const SSerialLine& line, std::string& strProblem) {
  strProblem.clear();
  speed_t nSpeed = B0;
  for (const SBaud& baud : kBauds)
    if (baud.nRate == line.nBaudRate) nSpeed = baud.nSpeed;
  if (nSpeed == B0) {
    strProblem = Problem("baud rate", line.nBaudRate);
    return false;
  }
  tcflag_t nSize = 0;
  switch (line.nDataBits) {
    case 5: nSize = CS5; break;
    case 6: nSize = CS6; break;
    case 7: nSize = CS7; break;
    case 8: nSize = CS8; break;
    default: strProblem = Problem("data bits", line.nDataBits); return false;
  }
  tcflag_t nParity = 0;
  switch (line.nParity) {
    case 0: break;
    case 1: nParity = PARENB | PARODD; break;
    case 2: nParity = PARENB; break;
    // With CMSPAR the parity bit is constant, and PARODD then selects mark instead of space.
    case 3: nParity = PARENB | CMSPAR | PARODD; break;
    case 4: nParity = PARENB | CMSPAR; break;
    default: strProblem = Problem("parity", line.nParity); return false;
  }
  tcflag_t nStop = 0;
  // termios has no one and a half stop bits; a UART sends them for two stop bits at five
  // data bits, and only there.
  if (line.nStopBits == 2 || (line.nStopBits == 1 && line.nDataBits == 5)) {
    nStop = CSTOPB;
  } else if (line.nStopBits != 0) {
    // Setting 1 with eight data bits ends here too, as it is valid only with five.
    strProblem = Problem("stop bits setting", line.nStopBits);
    return false;
  }
  // Every value has been checked by now, so a setting without a termios form is refused before the
  // line is touched. On a closed port tcgetattr fails and its error becomes the problem text.
  termios tio{};
  if (tcgetattr(m_fd, &tio) != 0) {
    m_nLastError = errno;
    strProblem = SystemErrorText(m_nLastError);
    return false;
  }
  MakeRaw(tio);
  // The old bits must go first: CS7 added to the CS8 from MakeRaw would still be CS8, and PARODD,
  // CMSPAR or CSTOPB from an earlier SetLine would linger.
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  tio.c_cflag |= nSize | nParity | nStop;
  // MakeRaw switched input parity checking off; it is wanted only when the line carries a parity
  // bit.
  if (nParity) tio.c_iflag |= INPCK;
  if (cfsetispeed(&tio, nSpeed) != 0 || cfsetospeed(&tio, nSpeed) != 0 || tcsetattr(m_fd, TCSANOW, &tio) != 0) {
    m_nLastError = errno;
    strProblem = SystemErrorText(m_nLastError);
    return false;
  }
  m_nLineFlags = static_cast<uint32_t>(tio.c_cflag);
  return true;
}

void CSerialPort::Purge() {
  if (m_fd >= 0) tcflush(m_fd, TCIOFLUSH);
}

bool CSerialPort::SetModemLine(int nLine, bool bOn) {
  if (m_fd < 0) {
    m_nLastError = EBADF;
    return false;
  }
  // These requests change only the bits in nLine, so setting DTR leaves RTS as it was and the
  // reverse.
  if (ioctl(m_fd, bOn ? TIOCMBIS : TIOCMBIC, &nLine) == 0) return true;
  // Recorded even when the result below is true, so GetLastError tells something only after a
  // false.
  m_nLastError = errno;
  // A line without modem lines (a pseudo-terminal, some adapters) has nothing to set.
  return m_nLastError == ENOTTY || m_nLastError == EINVAL;
}

bool CSerialPort::SetDTR(bool bOn) { return SetModemLine(TIOCM_DTR, bOn); }

bool CSerialPort::SetRTS(bool bOn) { return SetModemLine(TIOCM_RTS, bOn); }

ESerialStatus CSerialPort::Fail(int nError) {
  m_nLastError = nError;
  return IsGoneError(nError) ? ESerialStatus::kClosed : ESerialStatus::kError;
}

ESerialStatus CSerialPort::Read(void* pBuffer, size_t nSize, size_t& nRead) {
  nRead = 0;
  if (m_fd < 0) return ESerialStatus::kClosed;
  for (;;) {
    const ssize_t n = read(m_fd, pBuffer, nSize);
    if (n > 0) {
      nRead = static_cast<size_t>(n);
      return ESerialStatus::kOk;
    }
    // The line reads 0 only when the device hung up (see SetLine's VMIN).
    if (n == 0) return nSize == 0 ? ESerialStatus::kNothing : Fail(EIO);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ESerialStatus::kNothing;
    return Fail(errno);
  }
}

// A partial write is still kOk: if the line takes 40 of 100 bytes, nWritten is 40 and the caller
// has to offer the other 60 again.
ESerialStatus CSerialPort::Write(const void* pData, size_t nLength, size_t& nWritten) {
  nWritten = 0;
  if (m_fd < 0) return ESerialStatus::kClosed;
  if (nLength == 0) return ESerialStatus::kOk;
  for (;;) {
    const ssize_t n = write(m_fd, pData, nLength);
    if (n >= 0) {
      nWritten = static_cast<size_t>(n);
      return n > 0 ? ESerialStatus::kOk : ESerialStatus::kNothing;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ESerialStatus::kNothing;
    return Fail(errno);
  }
}

// Can be called repeatedly, since m_fd becomes -1. It leaves m_nLastError alone, so a failed Open
// can clean up and still report its reason.
void CSerialPort::Close() {
  if (m_fd < 0) return;
  close(m_fd);
  m_fd = -1;
}

}  // namespace platform
