#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Clock.h"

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
// it. The version word, the boot id of the computer it was written on (a string), how the
// computer's counter stood against its boot-time and wall clocks then (SCounterGaps: sleep, wall
// clock less counter), the list's part, and a CRC-32 of everything before it. It counts only
// for a gap the counter the measures are taken against is known to have counted: on the boot it
// was written on (the counter begins again with the computer) and with neither a sleep of the
// computer (the counter stops) nor a set wall clock since (the counter may then have stopped).
// Version 0x01000000 and 0x01000001 files (no gaps, no CRC; the first without the lines kept
// before each change) are read, counted by the file's time against the wall clock.
constexpr uint32_t kFirstClocksVersion = 0x01000000;
constexpr uint32_t kClocksVersion = 0x01000002;
constexpr size_t kMaxBootId = 64;
// What the counter may have missed, or the clocks' readings disagree by, and still count the
// gap: far below any sleep of a computer; the file's time is a coarser reading.
constexpr int64_t kCountedWithin = 50'000;
constexpr int64_t kCountedWithinByFileTime = 2'000'000;
enum class EClocks {
  kTaken,       // taken back
  kOtherBoot,   // written before the computer last started (or it does not say): nothing taken
  kNotCounted,  // the counter did not count the gap since (nNotCounted; kNoTime: not known
                //   whether it did): nothing taken
  kRefused,     // does not read, or holds what no measure can: nothing taken, strWhy says why
};
// After a gap the counter did not count, the program clock goes on where the time base's scale
// ran on meanwhile (CDecoderList::CarryClock) when the boot-time and wall clocks both counted the
// gap alike (a sleep of the computer): otherwise (one of them set, or a file that does not hold
// them) it stays where the start put it, on the wall clock.
struct SCarried {
  bool bCarried = false;
  int64_t nOffWall = 0;   // carried: the program clock less the wall clock now
  std::string strWhyNot;  // not carried: why
};
// nWrittenWall: the file's modification time on the wall clock (kNoTime: not known), what an
// older file is judged by. pCarried, kNotCounted: what became of the program clock.
EClocks ReadClocks(const uint8_t* pData, size_t nSize, CDecoderList& list, const std::string& strBootId,
                   const platform::SCounterGaps& gaps, int64_t nWrittenWall, std::string& strWhy,
                   int64_t& nNotCounted, SCarried* pCarried = nullptr);
std::vector<uint8_t> WriteClocks(CDecoderList& list, const std::string& strBootId, const platform::SCounterGaps& gaps);

}  // namespace devicesfile
