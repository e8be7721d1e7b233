#pragma once
class CBaseModule;
class CMessage;

// A message from the Data Manager dropped because it does not decode or names what cannot be:
// a "datamessage" log item with the id and the reason.
void LogDroppedDataMessage(CBaseModule* pModule, const CMessage& message, const char* pszWhy);
