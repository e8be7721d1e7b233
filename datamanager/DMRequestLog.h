#pragma once
#include <string>

class CBaseModule;
class CMessage;

// The log items of a data request that the Data Manager's lists and containers do not apply
// whole: label "datarequest", priority 50, naming the message id and the sender.

// The whole request was dropped (it does not decode, or is refused); nothing changed.
void LogRequestDropped(CBaseModule* pModule, const CMessage& request, const std::string& strWhy);
// One item of the request was passed over; the others were applied.
void LogRequestItemSkipped(CBaseModule* pModule, const CMessage& request, const std::string& strWhat);
