#pragma once
#include <cstdint>

class CBaseModule;
class CMessage;

// A message from the Data Manager dropped because it does not decode or names what cannot be:
// a "datamessage" log item with the id and the reason.
void LogDroppedDataMessage(CBaseModule* pModule, const CMessage& message, const char* pszWhy);

// One entry of a change broadcast names an item its holder does not have: the entry is
// skipped and the others are applied; a "datamessage" log item says which.
void LogSkippedDataItem(CBaseModule* pModule, const CMessage& message, const char* pszItem, int32_t nItemId);
