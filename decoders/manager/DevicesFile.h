#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CDecoderList;

// Devices.dat, the decoder module's file of its decoders: the version word, the session id
// (from version 0x01000003), then the decoder list's part (CDecoderList::LoadDevices), all
// little-endian. Written as kVersion.
namespace devicesfile {

constexpr uint32_t kFirstVersion = 0x01000000;
constexpr uint32_t kVersion = 0x01000004;

// Reads an image into the list and the session id (unchanged when the version has none).
// False, with the reason, when the image is too short, newer than kVersion, older than
// kFirstVersion or its decoder part does not read whole; the list is then empty.
bool Read(const uint8_t* pData, size_t nSize, CDecoderList& list, uint32_t& nSessionId, std::string& strWhy);
// The image of the list and the session id as kVersion, at most nMaxBytes long (the size its
// load reads): decoders that do not fit are left out (CDecoderList::SaveDevices).
std::vector<uint8_t> Write(const CDecoderList& list, uint32_t nSessionId, size_t nMaxBytes = SIZE_MAX);

// "DecoderClocks.dat" beside it: what a restart needs to go on with the decoders' clocks where
// they were (CDecoderList::SaveClocks), kept apart so that Devices.dat stays as its readers know
// it. The version word, the boot id of the computer it was written on (a string), then the
// list's part. It counts only on the boot it was written on: the counter the measures are taken
// against goes on across a restart of the server, not across one of the computer.
constexpr uint32_t kClocksVersion = 0x01000001;
constexpr size_t kMaxBootId = 64;
enum class EClocks {
  kTaken,      // taken back
  kOtherBoot,  // written before the computer last started (or it does not say): nothing taken
  kRefused,    // does not read, or holds what no measure can: nothing taken, strWhy says why
};
EClocks ReadClocks(const uint8_t* pData, size_t nSize, CDecoderList& list, const std::string& strBootId,
                   std::string& strWhy);
std::vector<uint8_t> WriteClocks(CDecoderList& list, const std::string& strBootId);

}  // namespace devicesfile
