#pragma once
#include <cstdint>

// Which protocol a port speaks, from its type and settings: a serial port P98 in P98 mode and
// P3 otherwise; a TCP/IP port P98 on TCP port 5100, P3 in the enciphered envelope on 5502 and
// 5409, plain P3 on any other; a port of another type none.
enum class EPortProtocol { kNone, kP3, kP3Envelope, kP98 };

EPortProtocol ChoosePortProtocol(uint8_t nType, uint32_t nTcpPort, bool bP98Mode);
