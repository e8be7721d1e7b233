/*
 * Checks how the decoder messages are laid out on the wire: their sizes, that what is written
 * reads back to the same bytes, and which shortened payloads a read must refuse. A table gives
 * each layout a filled sample, its expected size and the shorter lengths that are still whole
 * payloads, and one test runs the same checks over the table. The layouts' different types are
 * hidden behind a pair of write and read functions, so that a plain loop can handle them. Two
 * further tests cover the optional tail of a resend request and a length field larger than the
 * data behind it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "decoders/DecoderChannel.h"

namespace {

std::vector<uint8_t> Bytes(const CZBBuffer& b) { return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength()); }

// A layout's check: its size on the wire, a read that gives back the same bytes, and every
// cut payload refused without touching the layout (a prefix that ends exactly where an
// optional tail begins is a whole payload of its own).
struct SLayoutCase {
  const char* pszName;
  // The size is given by hand, not taken from the code under test, so a field added, dropped or
  // widened fails the check.
  size_t nSize;
  std::function<std::vector<uint8_t>()> write;
  // Reads the bytes; on success writes the layout again into out.
  std::function<bool(CZBBuffer&, std::vector<uint8_t>& out)> read;
  // Lengths below nSize at which a read must still succeed; every other shorter length must be
  // refused.
  std::vector<size_t> validPrefixes;
};

// Both functions hold their own copy of the sample, so the case outlives the locals it was built
// from.
template <class T>
SLayoutCase Case(const char* pszName, size_t nSize, T layout, std::vector<size_t> validPrefixes = {}) {
  SLayoutCase c;
  c.pszName = pszName;
  c.nSize = nSize;
  c.write = [layout]() mutable {
    CZBBuffer b;
    WriteDecPayload(b, layout);
    return Bytes(b);
  };
  c.read = [layout](CZBBuffer& b, std::vector<uint8_t>& out) {
    // The read starts from the filled sample, so one that empties a string or block, or drops a
    // flag, before it fails shows up in the comparison below.
    T read = layout;
    if (!ReadDecPayload(b, read)) {
      // Refused reads leave the layout as it was.
      CZBBuffer before, after;
      T original = layout;
      WriteDecPayload(before, original);
      WriteDecPayload(after, read);
      EXPECT_EQ(Bytes(before), Bytes(after));
      return false;
    }
    CZBBuffer again;
    WriteDecPayload(again, read);
    out = Bytes(again);
    return true;
  };
  c.validPrefixes = std::move(validPrefixes);
  return c;
}

std::vector<SLayoutCase> LayoutCases() {
  SDecPassRecord pass;
  pass.nTransponder = 5691251;
  pass.nRtcTime = 1551542808933000;
  SDecVersionRecord version;
  version.strName = "Kovra";
  version.strVersion = "4.1";
  SDecPingBoxRecord ping;
  ping.strCode = "PB";
  SDecImageRecord image;
  image.block = {1, 2, 3};
  SDecTwoWayRecord twoWay;
  twoWay.block = {9};
  SDecResendCommand resend;
  SDecResendCommand resendRange;
  // With the flag set the two ids follow the 8 bytes of the plain request, 16 in all, so a cut at
  // 8 is a valid request without a range.
  resendRange.bHasRange = true;
  SDecNetworkCommand network;
  network.bHasValues = true;
  SDecTimingCommand timing;
  timing.bHasValues = true;
  SDecPassingsInfoCommand info;
  info.bHasSessionCount = true;
  SDecTimelineCommand timeline;
  timeline.bHasValues = true;
  timeline.strName = "Finish";
  SDecPortNotice notice;
  notice.nInnerId = 33;
  // The payload has no length of its own and runs to the end of the message: cuts to 2 to 6 bytes
  // read as a shorter notice, while 0 and 1 break the inner id.
  notice.payload = {1, 2, 3, 4, 5};
  SDecProtocolLog log;
  log.strLine = "line\r\n";
  SDecUdpData udp;
  udp.datagram = std::vector<uint8_t>(40, 0x8E);

  return {
      Case("header", 8, SDecHeader()),
      Case("pass", 47, pass),
      Case("status", 20, SDecStatusRecord()),
      Case("version", 46 + 5 + 3, version),
      Case("resend record", 16, SDecResendRecord()),
      Case("short pass", 50, SDecPassRecordShort()),
      Case("network", 25, SDecNetworkRecord()),
      Case("network ex", 30, SDecNetworkRecordEx()),
      Case("timing", 26, SDecTimingRecord()),
      Case("passings info", 24, SDecPassingsInfoRecord()),
      Case("special", 52, SDecSpecialRecord()),
      Case("special status", 67, SDecSpecialStatusRecord()),
      Case("time", 54, SDecTimeRecord()),
      Case("beep", 14, SDecBeep()),
      Case("ping box", 41 + 2, ping),
      Case("error", 12, SDecErrorRecord()),
      Case("image", 12 + 3, image),
      Case("timeline", 24, SDecTimelineRecord()),
      Case("device", 34, SDecDeviceRecord()),
      Case("time request sent", 24, SDecTimeRequestSent()),
      Case("record 0x45", 12, SDecRecord45()),
      Case("two-way", 34 + 1, twoWay),
      Case("record 0x47", 13, SDecRecord47()),
      Case("resend request", 8, resend),
      Case("resend range", 16, resendRange, {8}),
      Case("network set", 25, network, {8}),
      Case("timing set", 26, timing, {8}),
      Case("passings info with session", 16, info, {12}),
      Case("display text", 12, SDecDisplayTextCommand()),
      Case("display", 16, SDecDisplayCommand()),
      Case("timeline set", 22 + 6, timeline, {8}),
      Case("flash", 12, SDecFlashCommand()),
      Case("two-way command", 23, SDecTwoWayCommand()),
      Case("two-way send", 22, SDecTwoWaySend()),
      Case("protocol mode", 12, SDecProtocolModeCommand()),
      Case("command 0x1101", 16, SDecCommand1101()),
      Case("server target", 4, SDecServerTarget()),
      Case("sync pulse", 16, SDecSyncPulse()),
      Case("port notice", 2 + 5, notice, {2, 3, 4, 5, 6}),
      Case("connection lost", 4, SDecConnectionLost()),
      Case("protocol log", 9 + 6, log),
      Case("datagram", 12 + 40 + 14, udp),
  };
}

TEST(DecoderChannel, EveryLayoutHasItsSizeReadsBackAndRefusesCutPayloads) {
  for (const SLayoutCase& c : LayoutCases()) {
    SCOPED_TRACE(c.pszName);
    const std::vector<uint8_t> bytes = c.write();
    EXPECT_EQ(c.nSize, bytes.size());
    CZBBuffer whole;
    whole.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    whole.Rewind();
    std::vector<uint8_t> again;
    ASSERT_TRUE(c.read(whole, again));
    EXPECT_EQ(bytes, again);
    // Nothing may be left over, or the read would have skipped a field the write puts out.
    EXPECT_EQ(0u, whole.GetRemaining());
    for (size_t n = 0; n < bytes.size(); ++n) {
      CZBBuffer cut;
      cut.WriteBytes(bytes.data(), static_cast<uint32_t>(n));
      cut.Rewind();
      // For the resend range, n = 8 must be accepted, while 7 and 9 must fail.
      const bool bValid = std::find(c.validPrefixes.begin(), c.validPrefixes.end(), n) != c.validPrefixes.end();
      EXPECT_EQ(bValid, c.read(cut, again)) << n;
    }
  }
}

TEST(DecoderChannel, OptionalTailFollowsThePayload) {
  SDecResendCommand request, range;
  range.bHasRange = true;
  range.nFirstId = 5;
  range.nLastId = 9;
  auto pRequest = MakeDecMessage(request);
  auto pRange = MakeDecMessage(range);
  SDecResendCommand read;
  // Set beforehand, so that the false expected below proves the read clears the flag when no tail
  // follows.
  read.bHasRange = true;
  ASSERT_TRUE(ReadsWhole(*pRequest, read));
  EXPECT_FALSE(read.bHasRange);
  ASSERT_TRUE(ReadsWhole(*pRange, read));
  EXPECT_TRUE(read.bHasRange);
  EXPECT_EQ(9u, read.nLastId);
}

TEST(DecoderChannel, ImpossibleCountsFailTheRead) {
  CMessage image(MSG_DEC_DISPLAY, 0, 0, 0);
  // The third value is the block's length: it promises 1000 bytes, but only the two of the last
  // value follow.
  image.WriteInt(1).WriteUInt(2).WriteUInt(1000).WriteUShort(7);
  SDecImageRecord r;
  r.block = {1};
  EXPECT_FALSE(ReadDecMessage(image, r));
  EXPECT_EQ(std::vector<uint8_t>{1}, r.block);
  // A failed stream stays failed for the next read from the cursor.
  SDecHeader h;
  EXPECT_FALSE(ReadDecPayload(image, h));
  // ReadDecMessage starts over.
  EXPECT_TRUE(ReadDecMessage(image, h));
  // The header takes the first two values, 1 and 2, and leaves the count and the two bytes after
  // it unread.
  EXPECT_EQ(2u, h.nDecoderId);
  // Bytes beyond the layout are not whole.
  EXPECT_FALSE(ReadsWhole(image, h));
}

}  // namespace
