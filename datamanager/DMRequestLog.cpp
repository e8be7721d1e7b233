/*
 * Writes one log item for a data request that was not applied in full, with its message id and its
 * sender; without a module nothing is logged.
 */
#include "datamanager/DMRequestLog.h"

#include <cstdio>

#include "kernel/BaseModule.h"
#include "kernel/Message.h"

namespace {

std::string RequestText(const CMessage& request) {
  // The text with its widest numbers stays below 128 characters, and snprintf would cut it rather
  // than write past the end.
  char sz[128];
  std::snprintf(sz, sizeof sz, "Message 0x%04X from module 0x%04X of process %u on computer %016llX",
                static_cast<unsigned>(request.m_nId), static_cast<unsigned>(request.m_From.nModuleId),
                static_cast<unsigned>(request.m_From.nProcessId),
                static_cast<unsigned long long>(request.m_From.nComputerId));
  return sz;
}

}  // namespace

void LogRequestDropped(CBaseModule* pModule, const CMessage& request, const std::string& strWhy) {
  if (pModule) pModule->Log("datarequest", RequestText(request) + " dropped: " + strWhy, 50, 0);
}

void LogRequestItemSkipped(CBaseModule* pModule, const CMessage& request, const std::string& strWhat) {
  if (pModule) pModule->Log("datarequest", RequestText(request) + ": " + strWhat, 50, 0);
}
