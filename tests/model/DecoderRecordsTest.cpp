/*
 * Checks the binary form of the records exchanged with the decoder module, along with their
 * defaults and display texts. The decoder and the new port are compared with byte tables written
 * out by hand, which pins the layout itself. A table of cases then takes the record types through
 * one common test, which writes a filled record, reads it back, and tries each shorter prefix.
 * Reading is expected to be all or nothing: a record that runs out of bytes fails and leaves the
 * target untouched. Some records are read after their key, so the reader has to take the key from
 * the buffer first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/ZBBuffer.h"
#include "model/DMDecoder.h"
#include "model/DMPingBox.h"
#include "model/DMPort.h"
#include "model/DecoderExtended.h"
#include "model/QXAppliance.h"

namespace {

// Takes the written bytes from the start of the buffer, whatever has been read from it, so whole
// records can be compared and printed.
std::vector<uint8_t> Bytes(const CZBBuffer& b) { return {b.GetData(), b.GetData() + b.GetLength()}; }

// Expects a new buffer. The rewind is needed because writing leaves the position behind the last
// byte, where a read would find nothing.
void Load(CZBBuffer& buffer, const std::vector<uint8_t>& bytes) {
  buffer.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  buffer.Rewind();
}

// A full decoder record with its id, built by hand from the layout; neighbouring fields hold
// distinct values, so a field at the wrong place or of the wrong width cannot go unnoticed.
const std::vector<uint8_t> kDecoderBytes = {
    0x56, 0x34, 0x12, 0x00,                          //   0 id 0x123456
    0x44, 0x33, 0x22, 0x11,                          //   4 word 1
    0x07, 0x00, 0x00, 0x00,                          //   8 port id 7
    0x21, 0x43, 0x65, 0x00,                          //  12 related id 1
    0xFF, 0xFF, 0xFF, 0xFF,                          //  16 related id 2: -1
    0x03, 0x00, 0x00, 0x00, 'F', 'i', 'n',           //  20 timeline name
    0x03, 0x00, 0x00, 0x00,                          //  27 timeline id
    0x02, 0x00, 0x00, 0x00,                          //  31 assigned timeline
    0x09, 0x00, 0x00, 0x00,                          //  35 word 8
    0x01, 0x00, 0x00, 0x00,                          //  39 connected
    0x0D, 0x0C, 0x0B, 0x0A,                          //  43 word 10
    0x2B,                                            //  47 byte 11
    0x11, 0x00, 0x00, 0x00,                          //  48 type 17
    0x04, 0x00, 0x00, 0x00, 'L', 'o', 'o', 'p',      //  52 name
    0x0E,                                            //  60 byte 14
    0x03, 0x00, 0x00, 0x00, '4', '.', '2',           //  61 version text
    0x01, 0x00, 0x00, 0x00, 'a',                     //  68 text 16
    0x00, 0x00, 0x00, 0x00,                          //  73 text 17 (empty)
    0x00, 0x00, 0x02, 0x04,                          //  77 version word
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  //  81 version value
    0xD2, 0x04,                                      //  89 build 1234
    0x0D, 0x00, 0x00, 0x00,                          //  91 options: bits 0, 2, 3
    0x2C, 0x01, 0x00, 0x00,                          //  95 gate time 300
    0x37, 0x00,                                      //  99 squelch 55
    0x29, 0x00, 0x00, 0x00,                          // 101 phase 1
    0x2A, 0x00, 0x00, 0x00,                          // 105 phase 2
    0x70, 0x17, 0x00, 0x00,                          // 109 sync 6000
    0x01, 0x00, 0x00, 0x80,                          // 113 word 27
    0x06,                                            // 117 byte 28
    0x03,                                            // 118 network port byte
    0x01,                                            // 119 byte 30
    0xC0, 0xA8, 0x01, 0x14,                          // 120 IP address 192.168.1.20
    0xFF, 0xFF, 0xFF, 0x00,                          // 124 subnet mask
    0xC0, 0xA8, 0x01, 0x01,                          // 128 gateway
    0x08, 0x08, 0x04, 0x04,                          // 132 DNS server
    0x02, 0x03, 0x09,                                // 136 bytes 35, 36, 37
    0x0B, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00,  // 139 words 38, 39
    0x0D, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00,  // 147 words 40, 41
    0x1B, 0x15, 0x00, 0x00,                          // 155 word 42: 5403
};

// The change-request form of the same decoder.
const std::vector<uint8_t> kChangeRequestBytes = {
    0x56, 0x34, 0x12, 0x00,                 // id
    0x02, 0x00, 0x00, 0x00,                 // assigned timeline
    0x09, 0x00, 0x00, 0x00,                 // word 8
    0x03, 0x00, 0x00, 0x00,                 // timeline id
    0x03, 0x00, 0x00, 0x00, 'F', 'i', 'n',  // timeline name
    0x2C, 0x01, 0x00, 0x00,                 // gate time
    0x37, 0x00,                             // squelch
    0x29, 0x00, 0x00, 0x00,                 // phase 1
    0x2A, 0x00, 0x00, 0x00,                 // phase 2
    0x70, 0x17, 0x00, 0x00,                 // sync
    0x01,                                   // byte 30
    0xC0, 0xA8, 0x01, 0x14,                 // IP address
    0xFF, 0xFF, 0xFF, 0x00,                 // subnet mask
    0xC0, 0xA8, 0x01, 0x01,                 // gateway
    0x08, 0x08, 0x04, 0x04,                 // DNS server
    0x02, 0x03,                             // bytes 35, 36
    0x0B, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00,  // 38-41
    0x01, 0x00, 0x00, 0x80,  // word 27
    0x1B, 0x15, 0x00, 0x00,  // word 42
};

// The record of a new port, as the text of the port record gives it byte for byte.
const std::vector<uint8_t> kDefaultPortBytes = {
    0x00, 0x00, 0x00, 0x00,  // id
    0x00,                    // type: serial
    0x00, 0x00, 0x00, 0x00,  // opened
    0x01, 0x00, 0x00, 0x00,  // auto reconnect
    0x01,                    // COM 1
    0x80, 0x25, 0x00, 0x00,  // 9600 baud
    0x08,                    // data bits
    0x00,                    // parity
    0x00,                    // stop bits
    0x00, 0x00, 0x00, 0x00,  // host
    0x18, 0x15, 0x00, 0x00,  // TCP port 5400
    0x00, 0x00, 0x00, 0x00,  // modem initialisation
    0x00, 0x00, 0x00, 0x00,  // telephone
    0x00, 0x00, 0x00, 0x00,  // auto redial
    0x00, 0x00, 0x00, 0x00,  // P98 mode
};

// Reads the decoder the way the decoder list does: the id first, then the record.
bool ReadKeyedDecoder(CZBBuffer& buffer, CDMDecoder& decoder) {
  // The id is set only after the rest was read, so a failed read leaves the decoder's old id along
  // with its old fields. If the id itself is cut short, the buffer is already marked as failed and
  // the read after it fails too.
  const uint32_t nId = buffer.GetUInt();
  if (!decoder.Read(buffer)) return false;
  decoder.SetId(nId);
  return true;
}

TEST(DecoderRecord, ReadsAndWritesTheFullLayout) {
  // Guards the table itself: a byte lost or added while editing it would otherwise show up as a
  // puzzling mismatch further down.
  ASSERT_EQ(kDecoderBytes.size(), 159u);
  CZBBuffer in;
  Load(in, kDecoderBytes);
  CDMDecoder decoder;
  ASSERT_TRUE(ReadKeyedDecoder(in, decoder));
  // The read must consume the record exactly. In a decoder list the next value follows directly,
  // so one byte left over would shift everything behind it.
  EXPECT_EQ(in.GetRemaining(), 0u);

  EXPECT_EQ(decoder.GetId(), 0x123456u);
  EXPECT_EQ(decoder.GetPortId(), 7);
  EXPECT_EQ(decoder.GetRelatedId2(), -1);
  EXPECT_EQ(decoder.GetTimelineName(), "Fin");
  EXPECT_EQ(decoder.GetAssignedTimeline(), 2);
  EXPECT_TRUE(decoder.IsConnected());
  EXPECT_EQ(decoder.GetType(), 17u);
  EXPECT_EQ(decoder.GetName(), "Loop");
  EXPECT_EQ(decoder.GetVersionText(), "4.2");
  // The table holds 08 07 06 05 04 03 02 01, and with the low byte first this is
  // 0x0102030405060708. In the same way D2 04 is the build 0x04D2 = 1234, and 2C 01 00 00 is the
  // gate time 0x012C = 300.
  EXPECT_EQ(decoder.GetVersionValue(), 0x0102030405060708ll);
  EXPECT_EQ(decoder.GetBuild(), 1234);
  EXPECT_EQ(decoder.GetGateTime(), 300);
  EXPECT_EQ(decoder.GetSquelch(), 55);
  EXPECT_EQ(decoder.GetSync(), 6000);
  // The top bit is set in this word, so it must be kept as an unsigned value.
  EXPECT_EQ(decoder.GetWord27(), 0x80000001u);
  EXPECT_EQ(decoder.GetNetworkPort(), 3);
  // The index counts from word 38, so 3 means word 41, stored as 0E 00 00 00.
  EXPECT_EQ(decoder.GetWord38To41(3), 14);
  EXPECT_EQ(decoder.GetWord42(), 5403);

  // Addresses keep their network byte order: the first byte on the wire is the first number.
  EXPECT_EQ(decoder.GetIpAddressText(), "192.168.1.20");
  EXPECT_EQ(decoder.GetSubnetMaskText(), "255.255.255.0");
  EXPECT_EQ(decoder.GetGatewayText(), "192.168.1.1");
  EXPECT_EQ(decoder.GetDnsServerText(), "8.8.4.4");
  // The text puts the three low bytes of the id behind a fixed beginning, high byte first:
  // 0x123456 ends in 12-34-56. Related id 1 is stored as 21 43 65 00, which is 0x654321, and ends
  // in 65-43-21.
  EXPECT_EQ(decoder.GetIdText(), "02-4B-51-12-34-56");
  EXPECT_EQ(decoder.GetRelatedIdText1(), "02-4B-51-65-43-21");

  // The same decoder has two written forms. The full record must give back all 159 bytes,
  // including fields without a check of their own above. The change request takes only 84 bytes
  // and has its own order, with word 27 close to the end.
  CZBBuffer record, request;
  decoder.WriteRecord(record);
  EXPECT_EQ(Bytes(record), kDecoderBytes);
  decoder.Write(request);
  EXPECT_EQ(Bytes(request), kChangeRequestBytes);
}

TEST(DecoderRecord, NewDecoderHasTheDefaults) {
  CDMDecoder d;
  EXPECT_EQ(d.GetId(), 0u);
  EXPECT_EQ(d.GetName(), "Unknown");
  EXPECT_EQ(d.GetGateTime(), 240);
  EXPECT_EQ(d.GetPhase1(), 40);
  EXPECT_EQ(d.GetPhase2(), 40);
  EXPECT_EQ(d.GetSync(), 5000);
  EXPECT_EQ(d.GetNetworkPort(), 1);
  EXPECT_EQ(d.GetRelatedId1(), -1);
  EXPECT_EQ(d.GetRelatedId2(), -1);
  EXPECT_EQ(d.GetWord8(), -1);
  EXPECT_EQ(d.GetWord38To41(0), 1);
  EXPECT_EQ(d.GetWord38To41(1), 0);
  EXPECT_EQ(d.GetWord38To41(2), 2);
  EXPECT_EQ(d.GetWord38To41(3), 3);
  EXPECT_FALSE(d.IsConnected());
  // A new state starts with the largest 64-bit value here and not with 0, so code that reads it
  // must not take 0 for the unset value.
  EXPECT_EQ(d.GetState().m_nValues[2], 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(d.GetState().m_nState, 1);
  EXPECT_EQ(d.GetStatusHistory().GetCount(), 0);
  EXPECT_EQ(d.GetLastStatus(), nullptr);
  EXPECT_EQ(d.GetOptionsText(), "");

  // With every text empty the record is the smallest one.
  CDMDecoder empty;
  // A new decoder is named "Unknown", which would add seven bytes to the record.
  empty.SetName("");
  CZBBuffer b;
  empty.WriteRecord(b);
  // The constant leaves out the id, hence the 4. It can be checked against the table above: 159
  // bytes less the 11 characters of its four filled texts makes 148, which is 4 + 144.
  EXPECT_EQ(b.GetLength(), 4 + CDMDecoder::kMinRecordSize);
  CZBBuffer state;
  empty.WriteState(state);
  EXPECT_EQ(state.GetLength(), CDMDecoderState::kBinarySize);
}

// Builds a report that can be told from others by its status value; the remaining fields keep
// their defaults.
CDMStatus Report(uint32_t nDecoderId, uint32_t nValue) {
  CDMStatus s;
  s.m_nDecoderId = nDecoderId;
  s.m_nStatusValue = nValue;
  return s;
}

TEST(DecoderRecord, StatusHistoryKeepsTheNewestTwoHundredAndEmptiesWhenNotConnected) {
  CDMDecoder d;
  // Adds 201 reports with the values 0 to 200, one more than the history holds. The oldest is
  // dropped, so index 0 holds value 1 and index 199 holds value 200.
  for (uint32_t i = 0; i < 201; ++i) d.AddStatus(Report(1, i));
  ASSERT_EQ(d.GetStatusHistory().GetCount(), 200);
  EXPECT_EQ(d.GetStatusHistory().ElementAt(0)->m_nStatusValue, 1u);  // report 0 went
  EXPECT_EQ(d.GetStatusHistory().ElementAt(199)->m_nStatusValue, 200u);
  ASSERT_NE(d.GetLastStatus(), nullptr);
  EXPECT_EQ(d.GetLastStatus()->m_nStatusValue, 200u);

  // A connected record keeps the history; a record saying "not connected" empties it.
  CDMDecoder source;
  // The two records read below differ only in the connected word, so that word alone decides
  // whether the history survives.
  source.SetConnected(1);
  CZBBuffer connected;
  source.WriteRecord(connected);
  connected.Rewind();
  ASSERT_TRUE(ReadKeyedDecoder(connected, d));
  EXPECT_EQ(d.GetStatusHistory().GetCount(), 200);

  source.SetConnected(0);
  CZBBuffer gone;
  source.WriteRecord(gone);
  gone.Rewind();
  ASSERT_TRUE(ReadKeyedDecoder(gone, d));
  // GetLastStatus follows the history and is null again, so callers must check it after any record
  // that says not connected.
  EXPECT_EQ(d.GetStatusHistory().GetCount(), 0);
  EXPECT_EQ(d.GetLastStatus(), nullptr);
}

TEST(DecoderRecord, OptionsTextAndTests) {
  struct Case {
    int32_t nOptions;
    const char* pszText;
  };
  // The texts follow the order of the bits. 0x000D is 1 + 4 + 8, so bit 1 (gprs) is left out, and
  // 0x800F adds bit 15 (dev) to the four lowest. Bits 4 to 14 have no text and leave no stray
  // separators behind.
  const Case cases[] = {
      {0, ""},
      {0x000D, "gps, modem, flash"},  // bits 0, 2 and 3
      {0x0002, "gprs"},
      {0x800F, "gps, gprs, modem, flash, dev"},
      {0x7FF0, ""},  // bits without a text
  };
  for (const Case& c : cases) {
    CDMDecoder d;
    d.SetOptions(c.nOptions);
    EXPECT_EQ(d.GetOptionsText(), c.pszText) << std::hex << c.nOptions;
  }
  CDMDecoder d;
  d.SetOptions(0x000D);
  EXPECT_TRUE(d.HasGps());
  EXPECT_FALSE(d.HasGprs());
  EXPECT_TRUE(d.HasFlash());
  EXPECT_TRUE(d.HasModem());
  EXPECT_FALSE(d.HasDevOption());
  // Setting the options replaces them all, so only bit 15 is set from here on.
  d.SetOptions(0x8000);
  EXPECT_TRUE(d.HasDevOption());
}

TEST(DecoderRecord, HasRoom) {
  struct Case {
    uint8_t nExpected, nSeen;
    bool bRoom;
  };
  // There is room when byte 36 is at least as large as byte 35, so equal values count as room. The
  // last case needs an unsigned comparison: as a signed byte 255 would be -1, and 0 would then
  // seem enough.
  const Case cases[] = {{0, 0, true}, {0, 5, true}, {3, 3, true}, {3, 4, true}, {3, 2, false}, {255, 0, false}};
  for (const Case& c : cases) {
    CDMDecoder d;
    d.SetByte35(c.nExpected);
    d.SetByte36(c.nSeen);
    // The casts make a failure print numbers; a uint8_t would be printed as a character.
    EXPECT_EQ(d.HasRoom(), c.bRoom) << int(c.nExpected) << "/" << int(c.nSeen);
  }
}

TEST(DecoderRecord, ChangeRecordCopiesEverySettingButNotTheReports) {
  CZBBuffer in;
  Load(in, kDecoderBytes);
  CDMDecoder decoder;
  ASSERT_TRUE(ReadKeyedDecoder(in, decoder));
  // Moves one state value away from its default, so the comparison of the state bytes would notice
  // a state that was not copied.
  decoder.GetState().m_nMore[1] = 77;
  decoder.AddStatus(Report(0x123456, 5));

  CModifyDecoder record;
  // A change record starts as a copy of the listed decoder, so a request carries the current value
  // of each setting the user leaves alone. The reports stay behind with the decoder they belong
  // to.
  record = decoder;
  CZBBuffer a, b, sa, sb;
  decoder.WriteRecord(a);
  record.WriteRecord(b);
  EXPECT_EQ(Bytes(a), Bytes(b));
  decoder.WriteState(sa);
  record.WriteState(sb);
  EXPECT_EQ(Bytes(sa), Bytes(sb));
  EXPECT_EQ(record.GetStatusHistory().GetCount(), 0);
  EXPECT_EQ(record.GetLastStatus(), nullptr);
}

TEST(PingBoxRecord, StatusTextShowsCodeStrengthAndWholeDegrees) {
  CDMPingBox box("A1");
  EXPECT_EQ(box.GetTemperature(), 20);
  EXPECT_EQ(box.GetRtcTime(), 0x7FFFFFFFFFFFFFFFll);
  box.SetStrength(85);
  // The temperature is kept in tenths of a degree and cut to whole degrees for the text, not
  // rounded: 215 shows as 21.
  box.SetTemperature(215);
  EXPECT_EQ(box.GetStatusText(), "Loop trigger: A1\tStrength: 85\tTemperature: 21");

  // A code too long for the text is cut, never spills.
  CDMPingBox longBox(std::string(400, 'C'));
  const std::string strText = longBox.GetStatusText();
  // The code alone has 400 characters, more than the text may hold, so the result must stop at
  // exactly the limit.
  EXPECT_EQ(strText.size(), CDMPingBox::kMaxStatusText);
  // rfind with position 0 can match only at the very beginning, which makes it a test for how the
  // text starts.
  EXPECT_EQ(strText.rfind("Loop trigger: CCC", 0), 0u);
}

TEST(ExtendedRecords, ClearTimeKeepsOneOfTheTwoTimes) {
  CDecoderExtendedInfo info(7, 1);
  EXPECT_EQ(info.m_nTime1, 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(info.m_nField5, -1);
  info.m_nTime1 = 100;
  info.m_nTime2 = 200;
  // The flag names the time to keep: true keeps time 1 and sets time 2 back to its unset value,
  // false does the reverse.
  info.ClearTime(true);
  EXPECT_EQ(info.m_nTime1, 100);
  EXPECT_EQ(info.m_nTime2, 0x7FFFFFFFFFFFFFFFll);

  // The first call cleared this time, so it is set again. Time 1 still holds 100, which lets the
  // second call show that it clears it.
  info.m_nTime2 = 200;
  info.ClearTime(false);
  EXPECT_EQ(info.m_nTime1, 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(info.m_nTime2, 200);

  CDecoderExtendedStatus status(7);
  EXPECT_EQ(status.m_nField7, -1);
  EXPECT_EQ(status.m_nField15, 0);
}

TEST(PortRecord, NewRecordWritesTheFortyFiveBytes) {
  CDMPort port;
  CZBBuffer b;
  port.Write(b);
  EXPECT_EQ(Bytes(b), kDefaultPortBytes);
  // A new port has four empty texts or fewer, each written as a zero length only, so its record is
  // also the shortest a port can have.
  EXPECT_EQ(b.GetLength(), CDMPort::kMinBinarySize);
}

TEST(PortRecord, Descriptions) {
  struct Case {
    // Each case starts from a new port and changes only what it needs, so the first one, which
    // changes nothing, shows the defaults: COM 1 at 9600 baud, 8 data bits, no parity, one stop
    // bit.
    std::function<void(CDMPort&)> setUp;
    const char* pszLong;
    const char* pszShort;
  };
  const Case cases[] = {
      {[](CDMPort&) {}, "COM 1 (9600, 8, None, 1)", "COM 1"},
      {[](CDMPort& p) {
         p.SetComPort(12);
         p.SetBaudRate(115200);
         p.SetDataBits(7);
         p.SetParity(4);
         // Stop bits are stored as a code and not as their number: 0 shows as 1, 1 as 1.5 and 2 as
         // 2. Parity is a code too, with 0 for None, 2 for Even and 4 for Space.
         p.SetStopBits(1);
       },
       "COM 12 (115200, 7, Space, 1.5)", "COM 12"},
      {[](CDMPort& p) {
         p.SetParity(2);
         p.SetStopBits(2);
       },
       "COM 1 (9600, 8, Even, 2)", "COM 1"},
      // Values without a name show as their number.
      {[](CDMPort& p) {
         p.SetParity(5);
         // 200 lies above the range of a signed byte and must still appear as 200 and not as a
         // negative number.
         p.SetStopBits(200);
       },
       "COM 1 (9600, 8, 5, 200)", "COM 1"},
      {[](CDMPort& p) {
         p.SetType(CDMPort::kTcpIp);
         p.SetHost("10.0.0.5");
         p.SetTcpPort(5403);
       },
       "TCP/IP Host (10.0.0.5, 5403)", "10.0.0.5"},
      {[](CDMPort& p) { p.SetType(CDMPort::kUsb); }, "USB", "USB"},
      {[](CDMPort& p) { p.SetType(static_cast<CDMPort::EPortType>(7)); }, "", ""},
  };
  for (const Case& c : cases) {
    CDMPort port;
    c.setUp(port);
    EXPECT_EQ(port.GetDescription(false), c.pszLong);
    EXPECT_EQ(port.GetDescription(true), c.pszShort);
  }
  // Formatted into 128 bytes: a long host is cut.
  CDMPort port;
  port.SetType(CDMPort::kTcpIp);
  port.SetHost(std::string(300, 'h'));
  // The 128th byte is taken by the terminating zero, which leaves 127 characters.
  EXPECT_EQ(port.GetDescription(true).size(), 127u);
}

TEST(PortRecord, AssignmentCopiesEveryField) {
  CDMPort a;
  a.SetId(9);
  a.SetType(CDMPort::kTcpIp);
  a.SetOpened(true);
  // Auto reconnect is on in a new port, so it has to be switched off here for a missing copy to
  // show.
  a.SetAutoReconnect(false);
  a.SetHost("timing");
  a.SetModemInit("ATZ");
  a.SetTelephone("123");
  a.SetAutoRedial(true);
  a.SetP98Mode(true);
  CModifyPort b;
  b = a;
  CZBBuffer wa, wb;
  a.Write(wa);
  b.Write(wb);
  EXPECT_EQ(Bytes(wa), Bytes(wb));
  // Refers to b through its base class, so the assignment below takes a CDMPort just as the one
  // from a did, with source and target being the same object.
  const CDMPort& self = b;
  b = self;  // assigning a record to itself changes nothing
  CZBBuffer again;
  b.Write(again);
  EXPECT_EQ(Bytes(again), Bytes(wa));
}

// Every record: one with every field set reads back into a fresh record and writes the same
// bytes, consuming them all; every shorter prefix fails and leaves the fresh record as it was.
struct SRecordCase {
  // Shown by SCOPED_TRACE, since all records run through the same test and a failing line would
  // not tell which one it was.
  const char* pszName;
  // The bytes of a record with every field set, keys included.
  std::function<void(CZBBuffer&)> writeFilled;
  // Reads a record into a fresh one, as its holder would (key first), and writes that record,
  // whether or not the read succeeded. The read's result.
  std::function<bool(CZBBuffer&, CZBBuffer&)> readAndWrite;
};

// Within a record the values are chosen to differ where possible and to leave the defaults, so a
// field that is skipped or swapped changes the bytes written after reading back.
const SRecordCase kRecordCases[] = {
    {"decoder",
     [](CZBBuffer& out) {
       CZBBuffer in;
       Load(in, kDecoderBytes);
       CDMDecoder d;
       ReadKeyedDecoder(in, d);
       d.WriteRecord(out);
     },
     [](CZBBuffer& in, CZBBuffer& out) {
       CDMDecoder d;
       // The result is kept while the decoder is written anyway: after a failed read those bytes
       // show whether the decoder was changed.
       const bool b = ReadKeyedDecoder(in, d);
       d.WriteRecord(out);
       return b;
     }},
    {"decoder state",
     [](CZBBuffer& out) {
       CDMDecoder d;
       CDMDecoderState& s = d.GetState();
       s.m_nValues[0] = 1;
       s.m_nValues[1] = -2;
       s.m_nValues[2] = 3;
       s.m_nValues[3] = 0x0102030405060708ll;
       s.m_nState = 9;
       s.m_nMore[0] = 10;
       s.m_nMore[1] = -11;
       d.WriteState(out);
     },
     [](CZBBuffer& in, CZBBuffer& out) {
       CDMDecoder d;
       // The state has no key in front; in a state message the list takes the decoder id off
       // before it gets here.
       const bool b = d.ReadState(in);
       d.WriteState(out);
       return b;
     }},
    {"status",
     [](CZBBuffer& out) {
       CDMStatus s;
       s.m_nDecoderId = 0x123456;
       s.m_nNoise = 51;
       s.m_nGps = 1;
       s.m_nTemperature = 45;
       s.m_nAc = 2;
       s.m_nVoltage = 124;
       s.m_nSatellites = 9;
       s.m_nPing = 3;
       s.m_nStatusValue = 0xA0B0C0D0;
       s.m_nErrorFlags = CDMStatus::kErrorNoise | CDMStatus::kErrorLoop;
       s.Write(out);
     },
     [](CZBBuffer& in, CZBBuffer& out) {
       CDMStatus s;
       const bool b = s.Read(in);
       s.Write(out);
       return b;
     }},
    {"ping box",
     [](CZBBuffer& out) {
       CDMPingBox box("B7");
       box.SetDecoderId(0x123456);
       box.SetRtcTime(1000);
       box.SetUtcTime(2000);
       box.SetTimeOffset(-3000);
       box.SetValue(1);
       box.SetStrength(88);
       box.SetTemperature(215);
       box.SetByte(4);
       box.SetCount(0xFFFFFFF0);
       box.SetByte2(5);
       box.SetActive(1);
       box.Write(out);
     },
     [](CZBBuffer& in, CZBBuffer& out) {
       const std::string strCode = in.GetString();
       // The code is the key and is fixed when the box is made, so it must be read first. If that
       // already failed, an empty code stands in.
       CDMPingBox box(in.IsFailed() ? std::string() : strCode);
       const bool b = !in.IsFailed() && box.Read(in);
       // The box may have been made with a code that was read whole before the rest was cut.
       // Putting back a default box keeps that code out of the comparison, which looks at the
       // record's own read.
       if (!b) box = CDMPingBox();
       box.Write(out);
       return b;
     }},
    {"extended info",
     [](CZBBuffer& out) {
       CDecoderExtendedInfo info(1, 2);
       info.m_nField3 = 3;
       info.m_nTime1 = 4;
       info.m_nTime2 = 5;
       info.m_nField2 = 6;
       info.m_nField6 = -7;
       info.m_nField5 = 8;
       info.m_nField11 = 9;
       info.m_nField4 = 10;
       info.m_nField9 = -11;
       info.Write(out);
     },
     [](CZBBuffer& in, CZBBuffer& out) {
       // Here the keys are part of what Read restores: the 1 and 2 given to the filled record must
       // come back in one made without them.
       CDecoderExtendedInfo info;
       const bool b = info.Read(in);
       info.Write(out);
       return b;
     }},
    {"extended status",
     [](CZBBuffer& out) {
       CDecoderExtendedStatus s(1);
       s.m_nField7 = 7;
       s.m_nField1 = 1;
       s.m_nField8 = 8;
       // The reserved word gets a value as well, because it has to survive reading and writing
       // like the other fields.
       s.m_nReserved = 0xBEEF;
       s.m_nField2 = 2;
       s.m_nField3 = 3;
       s.m_nField4 = 4;
       s.m_nField11 = 11;
       s.m_nField12 = 12;
       s.m_nField13 = 13;
       s.m_nField9 = 9;
       s.m_nField10 = 10;
       s.m_nField14 = 14;
       s.m_nField15 = 15;
       s.Write(out);
     },
     [](CZBBuffer& in, CZBBuffer& out) {
       CDecoderExtendedStatus s;
       const bool b = s.Read(in);
       s.Write(out);
       return b;
     }},
    {"appliance",
     [](CZBBuffer& out) {
       CQXAppliance a(0x0102030405060708ll);
       a.SetName("Box");
       a.SetValue(42);
       a.Write(out);
     },
     [](CZBBuffer& in, CZBBuffer& out) {
       const int64_t nId = in.GetInt64();
       CQXAppliance a(in.IsFailed() ? 0 : nId);
       const bool b = !in.IsFailed() && a.Read(in);
       // As with the ping box, an id that was read whole before the cut must not remain in the
       // record that is compared.
       if (!b) a = CQXAppliance();
       a.Write(out);
       return b;
     }},
    {"port",
     [](CZBBuffer& out) {
       CDMPort p;
       p.SetId(-3);
       p.SetType(CDMPort::kUsb);
       p.SetOpened(true);
       p.SetAutoReconnect(false);
       p.SetComPort(4);
       p.SetBaudRate(38400);
       p.SetDataBits(7);
       p.SetParity(1);
       p.SetStopBits(2);
       p.SetHost("host");
       p.SetTcpPort(5403);
       p.SetModemInit("AT");
       p.SetTelephone("555");
       p.SetAutoRedial(true);
       p.SetP98Mode(true);
       p.Write(out);
     },
     [](CZBBuffer& in, CZBBuffer& out) {
       const int32_t nId = in.GetInt();
       CDMPort p;
       const bool b = !in.IsFailed() && p.Read(in);
       // The id is set only after a successful read, so a failed one needs no reset and the port
       // written next still has its default id.
       if (b) p.SetId(nId);
       p.Write(out);
       return b;
     }},
};

TEST(DecoderRecords, RoundTripAndCutRecords) {
  for (const SRecordCase& c : kRecordCases) {
    SCOPED_TRACE(c.pszName);
    CZBBuffer filled;
    c.writeFilled(filled);
    const std::vector<uint8_t> bytes = Bytes(filled);

    CZBBuffer in, out;
    Load(in, bytes);
    ASSERT_TRUE(c.readAndWrite(in, out));
    EXPECT_FALSE(in.IsFailed());
    EXPECT_EQ(in.GetRemaining(), 0u);
    // Comparing bytes covers all the fields in one go, without a getter for each.
    EXPECT_EQ(Bytes(out), bytes);

    CZBBuffer empty, fresh;
    // Reading from an empty buffer fails, so this yields the bytes of an untouched record, the
    // yardstick for the failed reads below. The result is not needed here; the loop checks it for
    // the empty prefix.
    c.readAndWrite(empty, fresh);
    // Tries each length from 0 up to one byte short of the whole. For the decoder that is 0 to 158
    // bytes, so the cut falls inside each field and each text once.
    for (size_t n = 0; n < bytes.size(); ++n) {
      CZBBuffer cut, after;
      Load(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)));
      EXPECT_FALSE(c.readAndWrite(cut, after)) << "prefix " << n;
      // The buffer must be marked as failed too, since that is how the holder of the message
      // learns that it ran out of bytes.
      EXPECT_TRUE(cut.IsFailed()) << "prefix " << n;
      EXPECT_EQ(Bytes(after), Bytes(fresh)) << "prefix " << n;
    }
  }
}

// A record read into one that already holds data either applies whole or not at all.
TEST(DecoderRecords, ACutRecordLeavesTheHeldRecordAsItWas) {
  CZBBuffer in;
  Load(in, kDecoderBytes);
  CDMDecoder held;
  ASSERT_TRUE(ReadKeyedDecoder(in, held));
  // One report in the history shows whether the connected word of the cut record was acted on too
  // early.
  held.AddStatus(Report(0x123456, 1));
  CZBBuffer before;
  held.WriteRecord(before);

  CDMDecoder other;
  other.SetConnected(0);  // would empty the history, were it applied
  other.SetGateTime(999);
  CZBBuffer cut;
  other.WriteRecord(cut);
  // Only the last byte is missing, so all fields but the final word can be read before the failure
  // shows. That is the hardest case for a read that must not apply anything early.
  cut.SetLength(cut.GetLength() - 1);
  cut.Rewind();
  // Steps over the id, because Read starts with the field behind it.
  cut.GetUInt();
  EXPECT_FALSE(held.Read(cut));
  CZBBuffer after;
  held.WriteRecord(after);
  EXPECT_EQ(Bytes(after), Bytes(before));
  EXPECT_EQ(held.GetStatusHistory().GetCount(), 1);

  CDMPort port;
  port.SetHost("keep");
  CZBBuffer portCut;
  // Leaves out the four id bytes at the front and the last byte at the end, so 40 of the 45
  // remain. The host in them is empty and would replace "keep" if it were stored as soon as it was
  // read.
  Load(portCut, std::vector<uint8_t>(kDefaultPortBytes.begin() + 4, kDefaultPortBytes.end() - 1));
  EXPECT_FALSE(port.Read(portCut));
  EXPECT_EQ(port.GetHost(), "keep");
}

}  // namespace
