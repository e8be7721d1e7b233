#pragma once
#include <cstdint>

#include "decoders/ports/CommunicationThread.h"
#include "platform/SerialPort.h"

// A port on a serial line. The line is the device of its COM number (CPortOwner's table);
// opening it sets the line values of the settings, raises RTS and drops DTR. A line value
// without a termios form is logged ("porterror", with the value as a number) and the port still
// opens, as a line whose settings the system refused. A device that hangs up or goes away
// (unplugged) closes the port: logged, announced (34) and reported lost, once; with auto
// reconnect the port list opens it again. A line that takes no byte within the send time-out
// drops the commands waiting for it (logged) and stays open: a decoder whose input is stuck
// may still be sending passings.
class CSerialThread final : public CCommunicationThread {
 public:
  CSerialThread(int32_t nPortNumber, CPortOwner* pModule);
  ~CSerialThread() override;

  // Raise or drop the modem lines; called by nothing.
  void SetDTR(bool bOn);
  void SetRTS(bool bOn);

 protected:
  bool Open() override;
  void Close() override;
  int GetLineHandle() const override { return m_Line.GetHandle(); }
  ELine ReadLine(uint8_t* pBuffer, size_t nSize, size_t& nRead, int& nError) override;
  ELine WriteLine(const uint8_t* pData, size_t nLength, size_t& nWritten, int& nError) override;
  void OnLineLost(const char* pszOperation, const std::string& strWhy) override;
  void OnSendStalled(const std::string& strWhy) override;

 private:
  platform::CSerialPort m_Line;
  bool m_bDTR = false;
};
