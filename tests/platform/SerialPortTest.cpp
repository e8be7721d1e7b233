/*
 * Runs the serial port against a pseudo-terminal: the port opens the slave's path while the test
 * plays the device on the master. Line settings are checked twice, in the flags the port reports
 * and in the terminal settings read back through the master. Reads do not wait for data, so the
 * tests wait in a poll set first and then read. The wake-up object is checked through the same
 * poll set, since it too offers a handle to wait on.
 */
#include "platform/SerialPort.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <string>
#include <vector>

#include "platform/PollSet.h"
#include "platform/PseudoTerminal.h"
#include "platform/WakeUp.h"

namespace {

using platform::CSerialPort;
using platform::ESerialStatus;
using platform::SSerialLine;

// Three blocks of sixteen, each counting from 0: 1 to 16 give ttyS, 17 to 32 ttyUSB, 33 to 48
// ttyACM, so 17 is ttyUSB0. The cases sit on the block edges; numbers outside give an empty path.
TEST(SerialPort, ComNumbersNameFixedDevices) {
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, ""},  {1, "/dev/ttyS0"},     {16, "/dev/ttyS15"},  {17, "/dev/ttyUSB0"},
      {32, "/dev/ttyUSB15"}, {33, "/dev/ttyACM0"}, {48, "/dev/ttyACM15"}, {49, ""}, {255, ""},
  };
  for (const auto& [nCom, strPath] : cases) EXPECT_EQ(strPath, CSerialPort::DevicePath(nCom)) << nCom;
}

TEST(SerialPort, LineValuesReachTermiosAndOutOfTableValuesAreRefusedByNumber) {
  ptytest::CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsValid());
  CSerialPort port;
  ASSERT_TRUE(port.Open(pty.SlavePath())) << port.GetLastError();

  struct SCase {
    // In order: baud rate, data bits, parity, and the stop bits setting, where 0 is one stop bit,
    // 1 is one and a half and 2 is two.
    SSerialLine line;
    tcflag_t nParityBits;  // PARENB, PARODD, CMSPAR as expected
    tcflag_t nSize;
    bool bTwoStops;
    speed_t nSpeed;
  };
  const std::vector<SCase> cases = {
      {{9600, 8, 0, 0}, 0, CS8, false, B9600},
      {{19200, 7, 1, 0}, PARENB | PARODD, CS7, false, B19200},  // 1 is odd
      {{38400, 8, 2, 2}, PARENB, CS8, true, B38400},            // 2 is even
      {{115200, 8, 3, 0}, PARENB | PARODD | CMSPAR, CS8, false, B115200},
      {{1200, 6, 4, 0}, PARENB | CMSPAR, CS6, false, B1200},
      {{300, 5, 0, 1}, 0, CS5, true, B300},  // one and a half: two stop bits at five data bits
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.line.nBaudRate);
    std::string strProblem;
    ASSERT_TRUE(port.SetLine(c.line, strProblem)) << strProblem;
    // Data size and PARENB can be checked only here, as the pseudo-terminal overrides both.
    const tcflag_t nSet = port.GetLineFlags();
    EXPECT_EQ(c.nParityBits, nSet & (PARENB | PARODD | CMSPAR));
    EXPECT_EQ(c.nSize, nSet & CSIZE);
    EXPECT_EQ(c.bTwoStops, (nSet & CSTOPB) != 0);
    EXPECT_EQ(0u, nSet & CRTSCTS);
    // What reached the device: a pseudo-terminal forces eight bits without parity enable,
    // and keeps the rest.
    termios tio{};
    ASSERT_TRUE(pty.LineSettings(tio));
    EXPECT_EQ(c.nParityBits & (PARODD | CMSPAR), tio.c_cflag & (PARODD | CMSPAR));
    EXPECT_EQ(c.bTwoStops, (tio.c_cflag & CSTOPB) != 0);
    EXPECT_EQ(c.nSpeed, cfgetospeed(&tio));
  }

  // Each entry has one value out of place, and the message names it. Stop bits setting 1 is
  // refused here with eight data bits, though the table above has it accepted with five.
  const std::vector<std::pair<SSerialLine, std::string>> refused = {
      {{12345, 8, 0, 0}, "the line cannot take baud rate 12345"},
      {{9600, 9, 0, 0}, "the line cannot take data bits 9"},
      {{9600, 8, 7, 0}, "the line cannot take parity 7"},
      {{9600, 8, 0, 1}, "the line cannot take stop bits setting 1"},
      {{9600, 8, 0, 3}, "the line cannot take stop bits setting 3"},
  };
  for (const auto& [line, strExpected] : refused) {
    std::string strProblem;
    EXPECT_FALSE(port.SetLine(line, strProblem));
    EXPECT_EQ(strExpected, strProblem);
    termios tio{};
    ASSERT_TRUE(pty.LineSettings(tio));
    // B300 is left from the last accepted case above, so a new last case there changes the speed
    // expected here.
    EXPECT_EQ(B300, cfgetospeed(&tio)) << "a refused setting leaves the line as it was";
  }
}

TEST(SerialPort, BytesPassBothWaysWholeAndInOrder) {
  ptytest::CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsValid());
  CSerialPort port;
  ASSERT_TRUE(port.Open(pty.SlavePath()));
  std::string strProblem;
  ASSERT_TRUE(port.SetLine(SSerialLine{}, strProblem)) << strProblem;

  // Two writes back to back: the second never discards what the first left queued.
  const std::vector<uint8_t> first = {0x8E, 0x02, 0x0D, 0x0A, 0x00}, second = {0x11, 0x13, 0x8F, 0x03};
  // The bytes include line ends, a zero and the flow-control characters 0x11 and 0x13. With
  // newline translation left on, 0x0A would arrive as 0x0D 0x0A and the comparison would fail.
  size_t n = 0;
  ASSERT_EQ(ESerialStatus::kOk, port.Write(first.data(), first.size(), n));
  ASSERT_EQ(first.size(), n);
  ASSERT_EQ(ESerialStatus::kOk, port.Write(second.data(), second.size(), n));
  std::vector<uint8_t> both = first;
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(both, pty.Receive(both.size()));

  uint8_t buffer[16];
  // An open line with no data gives kNothing at once, which keeps it apart from kClosed.
  EXPECT_EQ(ESerialStatus::kNothing, port.Read(buffer, sizeof buffer, n));
  ASSERT_TRUE(pty.Send({'\r', '\n', 0x00, 0xFF}));
  platform::CPollSet poll;
  poll.Add(port.GetHandle(), true, false);
  // The result counts the ready handles; the wait is needed because Read() would not wait for the
  // bytes to come through.
  ASSERT_EQ(1, poll.Wait(10000));
  ASSERT_EQ(ESerialStatus::kOk, port.Read(buffer, sizeof buffer, n));
  EXPECT_EQ((std::vector<uint8_t>{'\r', '\n', 0x00, 0xFF}), std::vector<uint8_t>(buffer, buffer + n));
}

TEST(SerialPort, AnUnpluggedDeviceReadsAsClosed) {
  ptytest::CPseudoTerminal pty;
  ASSERT_TRUE(pty.IsValid());
  CSerialPort port;
  ASSERT_TRUE(port.Open(pty.SlavePath()));
  pty.CloseMaster();
  platform::CPollSet poll;
  poll.Add(port.GetHandle(), true, false);
  ASSERT_EQ(1, poll.Wait(10000));
  // A hang-up may be reported as broken or as readable, so either is accepted, and the read below
  // settles it. Index 0 is the first handle added.
  EXPECT_TRUE(poll.IsBroken(0) || poll.IsReadable(0));
  uint8_t buffer[16];
  size_t n = 0;
  EXPECT_EQ(ESerialStatus::kClosed, port.Read(buffer, sizeof buffer, n));
}

TEST(SerialPort, OnlyTerminalsOpen) {
  CSerialPort port;
  // The null device exists and can be opened, but it has no terminal settings, hence ENOTTY; a
  // missing path fails earlier, with ENOENT.
  EXPECT_FALSE(port.Open("/dev/null"));
  EXPECT_EQ(ENOTTY, port.GetLastError());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(port.Open("/dev/no-such-device"));
  EXPECT_EQ(ENOENT, port.GetLastError());
}

TEST(WakeUp, ASignalGivenBeforeTheWaitEndsItAndStaysUntilCleared) {
  platform::CWakeUp wake;
  ASSERT_TRUE(wake.IsValid());
  wake.Signal();
  platform::CPollSet poll;
  poll.Add(wake.GetHandle(), true, false);
  EXPECT_EQ(1, poll.Wait(10000));
  // Waiting does not use up the signal: a second look still finds it, and only Clear() lets later
  // waits block again.
  EXPECT_EQ(1, poll.Wait(0));
  wake.Clear();
  EXPECT_EQ(0, poll.Wait(0));
}

}  // namespace
