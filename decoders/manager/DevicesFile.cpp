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

EClocks ReadClocks(const uint8_t* pData, size_t nSize, CDecoderList& list, const std::string& strBootId,
                   std::string& strWhy) {
  if (nSize > UINT32_MAX) {
    strWhy = "the file is too large";
    return EClocks::kRefused;
  }
  CZBBuffer buffer;
  if (nSize) buffer.WriteBytes(pData, static_cast<uint32_t>(nSize));
  buffer.Rewind();
  const uint32_t nVersion = buffer.GetUInt();
  const uint32_t nIdLength = buffer.GetUInt();
  if (buffer.IsFailed() || nIdLength > kMaxBootId || nIdLength > buffer.GetRemaining()) {
    strWhy = "it has no version word and boot id";
    return EClocks::kRefused;
  }
  char szVersion[16];
  std::snprintf(szVersion, sizeof szVersion, "0x%08X", nVersion);
  if (nVersion > kClocksVersion) {
    strWhy = std::string("File is newer than current version (") + szVersion + ")";
    return EClocks::kRefused;
  }
  if (nVersion < kClocksVersion) {
    strWhy = std::string("the version word ") + szVersion + " is not one of this file";
    return EClocks::kRefused;
  }
  std::string strWritten(nIdLength, '\0');
  buffer.ReadBytes(strWritten.data(), nIdLength);
  if (strBootId.empty() || strWritten != strBootId) return EClocks::kOtherBoot;
  if (!list.LoadClocks(buffer, strWhy)) return EClocks::kRefused;
  return EClocks::kTaken;
}

std::vector<uint8_t> WriteClocks(CDecoderList& list, const std::string& strBootId) {
  CZBBuffer buffer;
  buffer.WriteUInt(kClocksVersion);
  const std::string strId = strBootId.substr(0, kMaxBootId);
  buffer.WriteUInt(static_cast<uint32_t>(strId.size()));
  buffer.WriteBytes(strId.data(), static_cast<uint32_t>(strId.size()));
  list.SaveClocks(buffer);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace devicesfile
