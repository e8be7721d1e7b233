#pragma once
#include <cstdint>

class CBaseModule;
class CMessage;

// The log item of a message from the decoder module that a list drops whole because it does
// not decode: label "decodermessage", error priority, with the message id and the reason.
void LogDroppedDecoderMessage(CBaseModule* pModule, const CMessage& message, const char* pszWhy);

// Reads the u32 id that leads a port or decoder message; a message too short to hold one is
// dropped with the log item. False when it was dropped.
bool ReadLeadingId(CBaseModule* pModule, CMessage& message, uint32_t& nId);
