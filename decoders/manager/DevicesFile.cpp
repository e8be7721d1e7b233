#include "decoders/manager/DevicesFile.h"

#include <cstdio>

#include "decoders/state/DecoderList.h"
#include "foundation/ZBBuffer.h"

namespace devicesfile {

bool Read(const uint8_t* pData, size_t nSize, CDecoderList& list, uint32_t& nSessionId, std::string& strWhy) {
  if (nSize > UINT32_MAX) {
    strWhy = "the file is too large";
    return false;
  }
  CZBBuffer buffer;
  if (nSize) buffer.WriteBytes(pData, static_cast<uint32_t>(nSize));
  buffer.Rewind();
  const uint32_t nVersion = buffer.GetUInt();
  if (buffer.IsFailed()) {
    strWhy = "the file has no version word";
    return false;
  }
  char szVersion[16];
  std::snprintf(szVersion, sizeof szVersion, "0x%08X", nVersion);
  if (nVersion > kVersion) {
    strWhy = std::string("File is newer than current version (") + szVersion + ")";
    return false;
  }
  if (nVersion < kFirstVersion) {
    strWhy = std::string("the version word ") + szVersion + " is not one of this file";
    return false;
  }
  uint32_t nSession = nSessionId;
  if (nVersion > 0x01000002) nSession = buffer.GetUInt();
  if (buffer.IsFailed() || !list.LoadDevices(buffer, nVersion) || buffer.IsFailed()) {
    strWhy = "the decoders do not read whole";
    return false;
  }
  nSessionId = nSession;
  return true;
}

std::vector<uint8_t> Write(const CDecoderList& list, uint32_t nSessionId, size_t nMaxBytes) {
  CZBBuffer buffer;
  buffer.WriteUInt(kVersion);
  buffer.WriteUInt(nSessionId);
  list.SaveDevices(buffer, nMaxBytes < 8 ? 0 : nMaxBytes - 8);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace devicesfile
