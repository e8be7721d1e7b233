#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// The line settings of a serial port as the port records hold them.
struct SSerialLine {
  uint32_t nBaudRate = 9600;
  uint8_t nDataBits = 8;
  uint8_t nParity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t nStopBits = 0;  // 0 one, 1 one and a half (five data bits only), 2 two
};

// What a transfer on a serial line came to.
enum class ESerialStatus {
  kOk,       // bytes moved
  kNothing,  // nothing to read, or no room to write, just now
  kClosed,   // the device hung up or went away (unplugged)
  kError,    // the system refused; GetLastError tells why
};

// A serial line on termios: raw bytes, no flow control, the modem lines ignored for reading.
//
// Serial ports are named by their COM number through a fixed table (DevicePath), never by a
// path from outside: COM 1-16 are /dev/ttyS0-15, COM 17-32 /dev/ttyUSB0-15 and COM 33-48
// /dev/ttyACM0-15. Open takes a path so that tests can use a pseudo-terminal.
//
// The descriptor is non-blocking: the owner waits for it in a CPollSet and reads and writes
// what is there. Writes never discard output that is still queued. Belongs to one thread.
class CSerialPort {
 public:
  CSerialPort() = default;
  ~CSerialPort();
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // The device of a COM number; empty when the table has none.
  static std::string DevicePath(uint32_t nComPort);

  // Opens the device for this process alone (TIOCEXCL), without making it the controlling
  // terminal. False with the errno in GetLastError.
  bool Open(const std::string& strDevice);
  // Sets the line. False when a value has no termios form (strProblem names it with its
  // number) or the system refused (strProblem is its message); the line keeps what it had.
  bool SetLine(const SSerialLine& line, std::string& strProblem);
  // Drops what is waiting in both directions; for a line just opened, never before a write.
  void Purge();
  // Raise or drop a modem line; true also on a line that has no modem lines.
  bool SetDTR(bool bOn);
  bool SetRTS(bool bOn);

  // One read of at most nSize bytes that are there now.
  ESerialStatus Read(void* pBuffer, size_t nSize, size_t& nRead);
  // Writes what the line takes now, at most nLength bytes; nWritten may be less.
  ESerialStatus Write(const void* pData, size_t nLength, size_t& nWritten);

  // The termios control flags (c_cflag) that the last successful SetLine gave the line; a
  // pseudo-terminal keeps only some of them, so tests read the request here.
  uint32_t GetLineFlags() const { return m_nLineFlags; }

  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int GetHandle() const { return m_fd; }
  int GetLastError() const { return m_nLastError; }

 private:
  ESerialStatus Fail(int nError);
  bool SetModemLine(int nLine, bool bOn);

  int m_fd = -1;
  int m_nLastError = 0;
  uint32_t m_nLineFlags = 0;
};

}  // namespace platform
