/*
 * Picks a port's protocol from its settings. P98 mode counts for serial ports only: a TCP/IP port
 * 10001 gets P3 even with it set.
 */
#include "decoders/ports/PortProtocol.h"

#include "model/DMPort.h"

EPortProtocol ChoosePortProtocol(uint8_t nType, uint32_t nTcpPort, bool bP98Mode) {
  switch (nType) {
    case CDMPort::kSerial: return bP98Mode ? EPortProtocol::kP98 : EPortProtocol::kP3;
    case CDMPort::kTcpIp:
      if (nTcpPort == 5100) return EPortProtocol::kP98;
      return nTcpPort == 5502 || nTcpPort == 5409 ? EPortProtocol::kP3Envelope : EPortProtocol::kP3;
    default: return EPortProtocol::kNone;
  }
}
