/*
 * Turns the decoder list into two separate byte images and back: the decoders with their session
 * id (Write, Read) and the state of their clocks (WriteClocks, ReadClocks). Both readers check the
 * version word against its bounds before the list sees the rest of the buffer. ReadClocks then
 * judges, step by step, whether the stored clocks still hold, and hands them to the list only at
 * the end; the writers must lay out the fields in the order the readers take them.
 */
#include "decoders/manager/DevicesFile.h"

#include <endian.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decoders/state/DecoderList.h"
#include "decoders/state/StateText.h"
#include "foundation/Checksums.h"
#include "foundation/TimeText.h"
#include "foundation/ZBBuffer.h"

namespace devicesfile {

bool Read(const uint8_t* pData, size_t nSize, CDecoderList& list, uint32_t& nSessionId, std::string& strWhy) {
  // The buffer counts in 32 bits; without this test a size of 0x100000004 would be cut to 4 by the
  // cast below.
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
  // Starts as the caller's value, so versions up to 0x01000002 hand it back unchanged, and a
  // failed read never touches the caller's.
  uint32_t nSession = nSessionId;
  if (nVersion > 0x01000002) nSession = buffer.GetUInt();
  // The flag is tested on both sides of the load: an image ending inside the session id never
  // reaches the list, and a read past the end fails whatever the list returned.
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
  // The 8 bytes are the version word and the session id: a limit of 100 leaves the list 92. A
  // limit below 8 becomes 0 and does not wrap round to a huge size.
  list.SaveDevices(buffer, nMaxBytes < 8 ? 0 : nMaxBytes - 8);
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

namespace {

// INT64_MIN has no positive counterpart in 64 bits, so it is taken as INT64_MAX.
int64_t Abs(int64_t n) { return n == INT64_MIN ? INT64_MAX : n < 0 ? -n : n; }
// Subtracts unsigned because the values come from a file and may be anything: signed overflow
// would be undefined.
int64_t Sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

// What the counter did not count of the gap, by the larger of the two clocks' disagreement.
int64_t NotCounted(int64_t nSleptThen, int64_t nWallAheadThen, const platform::SCounterGaps& now) {
  return std::max(Abs(Sub(now.nSlept, nSleptThen)), Abs(Sub(now.nWallAhead, nWallAheadThen)));
}

}  // namespace

EClocks ReadClocks(const uint8_t* pData, size_t nSize, CDecoderList& list, const std::string& strBootId,
                   const platform::SCounterGaps& gaps, int64_t nWrittenWall, std::string& strWhy,
                   int64_t& nNotCounted, SCarried* pCarried) {
  nNotCounted = 0;
  SCarried carried;
  // Lets the code below fill in the outcome without testing for null each time.
  if (!pCarried) pCarried = &carried;
  *pCarried = SCarried();
  pCarried->strWhyNot = "the file does not say how the computer's clocks stood";
  if (nSize > UINT32_MAX) {
    strWhy = "the file is too large";
    return EClocks::kRefused;
  }
  CZBBuffer buffer;
  if (nSize) buffer.WriteBytes(pData, static_cast<uint32_t>(nSize));
  buffer.Rewind();
  const uint32_t nVersion = buffer.GetUInt();
  const uint32_t nIdLength = buffer.GetUInt();
  // The length is bounded before it sizes a string below.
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
  if (nVersion < kFirstClocksVersion) {
    strWhy = std::string("the version word ") + szVersion + " is not one of this file";
    return EClocks::kRefused;
  }
  // Every byte is accounted for: a file changed anywhere, or with anything after its end, is
  // no record of the clocks.
  const bool bChecked = nVersion >= kClocksVersion;
  if (bChecked) {
    uint32_t nStored = 0;
    if (nSize >= 4) std::memcpy(&nStored, pData + nSize - 4, 4);
    if (nSize < 4 || le32toh(nStored) != Crc32(0, pData, nSize - 4)) {
      strWhy = "its checksum does not match what it holds";
      return EClocks::kRefused;
    }
  }
  std::string strWritten(nIdLength, '\0');
  buffer.ReadBytes(strWritten.data(), nIdLength);
  // Comes after the checksum, so a checked file with a damaged id is refused and not taken for
  // another boot's.
  if (strBootId.empty() || strWritten != strBootId) return EClocks::kOtherBoot;
  if (bChecked) {
    const int64_t nSleptThen = buffer.GetInt64();
    const int64_t nWallAheadThen = buffer.GetInt64();
    if (buffer.IsFailed()) {
      strWhy = "it has no record of the computer's clocks";
      return EClocks::kRefused;
    }
    nNotCounted = NotCounted(nSleptThen, nWallAheadThen, gaps);
    if (nNotCounted > kCountedWithin + gaps.nSpread) {
      // A sleep adds the same to both; a wall clock set, or a boot-time clock that missed it too,
      // leaves nothing to tell how long the gap was.
      const int64_t nSleptSince = Sub(gaps.nSlept, nSleptThen);
      // Had the sleep measure grown by 3,600,000,000 and the wall clock's lead by 3,600,010,000,
      // they would be 10,000 apart, within the limit, and the clock is carried.
      const int64_t nApart = Abs(Sub(nSleptSince, Sub(gaps.nWallAhead, nWallAheadThen)));
      if (nSleptSince <= 0 || nApart > kCountedWithin + gaps.nSpread)
        pCarried->strWhyNot = StateText("the boot-time and wall clocks disagree by %0.3f sec: the computer's clock "
                                        "was set",
                                        static_cast<double>(nApart) / 1e6);
      else
        pCarried->bCarried = list.CarryClock(buffer, nSleptSince, gaps.nSlept, gaps.nWallAhead, pCarried->nOffWall,
                                             pCarried->strWhyNot);
      if (pCarried->bCarried) pCarried->strWhyNot.clear();
      return EClocks::kNotCounted;
    }
  } else {
    // Older: the counter it was written at against the file's time tells the wall clock less
    // the counter then.
    const uint32_t nAt = buffer.GetPosition();
    const int64_t nSaved = buffer.GetInt64();
    buffer.Seek(nAt);
    if (buffer.IsFailed()) {
      strWhy = "the clocks do not read whole";
      return EClocks::kRefused;
    }
    if (nWrittenWall == kNoTime) {
      nNotCounted = kNoTime;
      return EClocks::kNotCounted;
    }
    // Written at wall time 5,000,000 with the counter at 2,000,000, the lead was 3,000,000; a lead
    // of 3,500,000 now gives 500,000, within the two seconds allowed.
    nNotCounted = Abs(Sub(gaps.nWallAhead, Sub(nWrittenWall, nSaved)));
    if (nNotCounted > kCountedWithinByFileTime + gaps.nSpread) return EClocks::kNotCounted;
  }
  if (!list.LoadClocks(buffer, strWhy, nVersion == kFirstClocksVersion ? CDecoderList::kFirstClocksLayout : 0,
                       bChecked ? 4 : 0))
    return EClocks::kRefused;
  return EClocks::kTaken;
}

std::vector<uint8_t> WriteClocks(CDecoderList& list, const std::string& strBootId, const platform::SCounterGaps& gaps) {
  CZBBuffer buffer;
  buffer.WriteUInt(kClocksVersion);
  // Cut because ReadClocks refuses a longer id.
  const std::string strId = strBootId.substr(0, kMaxBootId);
  buffer.WriteUInt(static_cast<uint32_t>(strId.size()));
  buffer.WriteBytes(strId.data(), static_cast<uint32_t>(strId.size()));
  buffer.WriteInt64(gaps.nSlept);
  buffer.WriteInt64(gaps.nWallAhead);
  list.SaveClocks(buffer);
  // Must stay the last write: the sum is worked out before its own four bytes are added.
  buffer.WriteUInt(Crc32(0, buffer.GetData(), buffer.GetLength()));
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

}  // namespace devicesfile
