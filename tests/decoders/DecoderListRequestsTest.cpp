// What clients ask of the decoder list and what it answers, its ping boxes, and what it keeps
// across a restart: the decoder part of Devices.dat and its settings.
#include <gtest/gtest.h>

#include "DecoderStateSupport.h"
#include "model/DMDecoder.h"

namespace {

using namespace statetest;

constexpr uint32_t kA = 0x00000A01;
constexpr uint32_t kB = 0x00000B02;

using DecoderListRequestsTest = CListTest;

TEST_F(DecoderListRequestsTest, ClientRequestsBecomeTheDecodersCommands) {
  Connect(2, kA);
  struct SCase {
    const char* pszName;
    std::function<std::unique_ptr<CMessage>()> request;
    std::vector<uint16_t> commands;
  };
  const SCase cases[] = {
      {"power off", [] { return Request(MSG_DEC_POWER_OFF, {kA}); }, {MSG_DEC_POWER_OFF_CMD}},
      {"reset", [] { return Request(MSG_DEC_RESET_DECODER, {kA}); }, {MSG_DEC_RESET}},
      {"clear", [] { return Request(MSG_DEC_CLEAR_DECODER, {kA}); }, {MSG_DEC_CLEAR_PASSINGS}},
      {"ping boxes", [] { return Request(MSG_DEC_REQUEST_PINGBOX, {kA}); }, {MSG_DEC_PINGBOX}},
      {"firmware without the enable-special value", [] { return Request(MSG_DEC_SWITCH_FIRMWARE, {kA, 3}); }, {}},
      {"display", [] { return Request(MSG_DEC_DISPLAY_REQUEST, {kA, 1, 0}); }, {MSG_DEC_DISPLAY}},
      {"decoder command", [] { return Request(MSG_DEC_DECODER_COMMAND, {kA, 1, 2}); }, {}},
      {"two-way",
       [] {
         auto p = Request(MSG_DEC_TWO_WAY, {kA, 77});
         p->WriteInt64(5);
         p->WriteUShort(6);
         return p;
       },
       {MSG_DEC_TWO_WAY_SEND}},
      {"two-way cut short", [] { return Request(MSG_DEC_TWO_WAY, {kA, 77}); }, {}},
      {"command 47", [] { return Request(MSG_DEC_COMMAND_47, {kA}); }, {MSG_DEC_COMMAND_47_SEND}},
      {"an unknown decoder", [] { return Request(MSG_DEC_RESET_DECODER, {kB}); }, {}},
      {"no decoder id", [] { return Request(MSG_DEC_RESET_DECODER, {}); }, {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    list.OnClientRequest(*c.request());
    EXPECT_EQ(c.commands, host.CommandIds());
    for (const auto& m : host.commands) EXPECT_EQ(std::make_pair(2, kA), Target(*m));
  }
}

// Request 66 carries the client's edit of the decoder (CModifyDecoder::Write): the decoder
// takes it limited, gets the commands of what changed, and every client the new record.
TEST_F(DecoderListRequestsTest, ClientSettingsReachTheDecoderAndEveryClient) {
  Connect(2, kA);
  host.Clear();
  CZBBuffer record;
  list.FindDecoder(kA)->WriteRecord(record);
  record.Rewind();
  record.GetUInt();
  CModifyDecoder change;
  ASSERT_TRUE(change.Read(record));
  change.SetId(kA);
  change.SetGateTime(50);
  change.SetIpAddress(0x0A01A8C0);  // 192.168.1.10
  auto pRequest = std::make_unique<CMessage>(MSG_DEC_DECODER_MODIFIED, 0, 0, 0);
  change.Write(*pRequest);
  list.OnClientRequest(*pRequest);
  EXPECT_EQ((std::vector<uint16_t>{MSG_DEC_NETWORK_CONFIG, MSG_DEC_TIMING_CONFIG, MSG_DEC_TIMELINE_CONFIG}),
            host.CommandIds());
  SDecNetworkCommand network;
  ASSERT_TRUE(ReadsWhole(*host.commands[0], network));
  EXPECT_EQ(0xC0A8010Au, network.values.nAddress);
  const auto records = host.Sent(MSG_DEC_DECODER_MODIFIED);
  ASSERT_EQ(1u, records.size());
  CDMDecoder client;
  records[0]->Rewind();
  ASSERT_EQ(kA, records[0]->GetUInt());
  ASSERT_TRUE(client.Read(*records[0]));
  EXPECT_EQ(100, client.GetGateTime());
  EXPECT_EQ("192.168.1.10", client.GetIpAddressText());
  EXPECT_TRUE(host.Logged("gatetime", "Gate time set to 100"));

  // A request cut short changes nothing.
  host.Clear();
  auto pShort = Request(MSG_DEC_DECODER_MODIFIED, {kA, 1, 2});
  list.OnClientRequest(*pShort);
  EXPECT_TRUE(host.commands.empty());
  EXPECT_TRUE(host.sent.empty());
  EXPECT_EQ(1u, host.CountLabel("decodermessagedropped"));
}

// Reply 64 as a client reads it: each decoder's record and time-base values, then the time
// base.
TEST_F(DecoderListRequestsTest, DecoderListReadsAsTheClientsList) {
  Connect(2, kA);
  Connect(3, kB, 1025);
  CZBBuffer buffer;
  list.WriteDecoderList(buffer);
  buffer.Rewind();
  ASSERT_EQ(2u, buffer.GetUInt());
  for (uint32_t nId : {kA, kB}) {
    EXPECT_EQ(nId, buffer.GetUInt());
    CDMDecoder client;
    ASSERT_TRUE(client.Read(buffer));
    ASSERT_TRUE(client.ReadState(buffer));
    EXPECT_TRUE(client.IsConnected());
  }
  EXPECT_EQ(1, buffer.GetByte());
  EXPECT_EQ(kA, buffer.GetUInt());
  EXPECT_EQ(3600, buffer.GetInt());
  buffer.GetString();
  EXPECT_FALSE(buffer.IsFailed());
  EXPECT_EQ(0u, buffer.GetRemaining());
}

TEST_F(DecoderListRequestsTest, PingBoxesAreAddedChangedAndCountForTheLoopError) {
  Connect(2, kA);
  MakeReady(2, kA);
  auto box = [&](const std::string& strCode, int64_t nRtc, uint16_t nValue = 0) {
    SDecPingBoxRecord r;
    r.nPort = 2;
    r.nDecoderId = kA;
    r.strCode = strCode;
    r.values.nRtcTime = nRtc;
    r.values.nValue9 = nValue;
    r.values.nStrength = 77;
    Feed(MakeDecMessage(r));
  };
  // The decoder's last loop trigger (the fourth input) is the time the boxes are judged by.
  Feed(Passing(2, kA, 1, 9993, 600'000'000));
  host.Clear();
  box("PB1", 500'000'000);
  box("PB1", 550'000'000);
  box("PB2", 100'000'000, 1);  // heard 500 s before the decoder's last time: inactive
  EXPECT_EQ(2u, host.Sent(MSG_DEC_PINGBOX_ADDED).size());
  EXPECT_EQ(1u, host.Sent(MSG_DEC_PINGBOX_CHANGED).size());
  EXPECT_EQ(3u, host.CountLabel("looptrigger"));
  const CPingBox* p1 = list.FindPingBox("PB102-4B-51-00-0A-01");
  const CPingBox* p2 = list.FindPingBox("PB202-4B-51-00-0A-01");
  ASSERT_TRUE(p1 && p2);
  EXPECT_TRUE(p1->IsActive());
  EXPECT_FALSE(p2->IsActive());
  EXPECT_EQ(list.FindDecoder(kA)->GetClockOffset(), p1->GetTimeOffset());
  EXPECT_EQ(3600 * kOneSecond, p2->GetTimeOffset());  // its value's bit 0: the UTC offset alone

  CZBBuffer listed;
  list.WritePingBoxList(listed);
  listed.Rewind();
  EXPECT_EQ(2u, listed.GetUInt());

  // Two boxes expected, one active: the loop error.
  CZBBuffer record;
  list.FindDecoder(kA)->WriteRecord(record);
  record.Rewind();
  record.GetUInt();
  CModifyDecoder change;
  ASSERT_TRUE(change.Read(record));
  change.SetId(kA);
  change.SetByte35(2);
  auto pRequest = std::make_unique<CMessage>(MSG_DEC_DECODER_MODIFIED, 0, 0, 0);
  change.Write(*pRequest);
  list.OnClientRequest(*pRequest);
  Feed(Status(2, kA));
  EXPECT_TRUE(host.Logged("erroron", "Loop error on"));
  EXPECT_EQ(CDecoder::kErrorLoop, list.FindDecoder(kA)->GetErrorFlags());
  // The decoder with boxes is asked for them every 182 seconds.
  host.Clear();
  for (int i = 0; i < 182; ++i) {
    Feed(Status(2, kA));
    list.OnTimer();
  }
  EXPECT_EQ(1u, host.Commands(MSG_DEC_PINGBOX).size());
}

// The decoder part of Devices.dat reads back as it was written (each version's block: the
// decoder state test), and the first version's, which has no decoder types.
TEST_F(DecoderListRequestsTest, DevicesReadBackAndTheFirstVersionHasNoTypes) {
  Connect(2, kA);
  Feed(Timeline(2, kA, "Finish", 1025));
  Feed(Version(3, kB, 12, "Second"));
  CZBBuffer saved;
  list.SaveDevices(saved);

  saved.Rewind();
  {
    CFakeHost h;
    CDecoderList read(h);
    ASSERT_TRUE(read.LoadDevices(saved, 0x01000004));
    ASSERT_EQ(2u, read.GetDecoders().size());
    EXPECT_EQ(kA, read.GetDecoders()[0]->GetId());
    EXPECT_EQ(1025, read.GetDecoders()[0]->GetTimelineId());
    EXPECT_EQ(12u, read.GetDecoders()[1]->GetType());
    EXPECT_EQ("Second", read.GetDecoders()[1]->GetName());
    EXPECT_FALSE(read.GetDecoders()[0]->IsConnected());
    EXPECT_EQ(-1, read.GetDecoders()[0]->GetPort());
    CZBBuffer again;
    read.SaveDevices(again);
    EXPECT_EQ(std::vector<uint8_t>(saved.GetData(), saved.GetData() + saved.GetLength()),
              std::vector<uint8_t>(again.GetData(), again.GetData() + again.GetLength()));
  }

  // The first version has no decoder types: every decoder counts as type 10.
  CZBBuffer oldest;
  oldest.WriteUInt(1);
  oldest.WriteUInt(kB);
  CFakeHost h;
  CDecoder source(-1, kB, h);
  source.SetType(12);
  CZBBuffer block;
  source.WriteState(block);
  oldest.WriteBytes(block.GetData(), block.GetLength() - 24);
  oldest.Rewind();
  CDecoderList read(h);
  ASSERT_TRUE(read.LoadDevices(oldest, 0x01000000));
  ASSERT_EQ(1u, read.GetDecoders().size());
  EXPECT_EQ(12u, read.GetDecoders()[0]->GetType());
  EXPECT_EQ(0u, oldest.GetRemaining());
}

TEST_F(DecoderListRequestsTest, DevicesThatDoNotReadEmptyTheList) {
  Connect(2, kA);
  Feed(Version(3, kB));
  CZBBuffer saved;
  list.SaveDevices(saved);
  struct SCase {
    const char* pszName;
    std::vector<uint8_t> bytes;
    bool bGood;
    size_t nDecoders;
  };
  std::vector<uint8_t> all(saved.GetData(), saved.GetData() + saved.GetLength());
  std::vector<uint8_t> cut(all.begin(), all.end() - 1);
  std::vector<uint8_t> hostileCount = all;
  hostileCount[0] = hostileCount[1] = hostileCount[2] = 0xFF;
  std::vector<uint8_t> refusedType = all;
  refusedType[8] = 9;  // the first decoder's type
  std::vector<uint8_t> refusedBlockType = all;
  refusedBlockType[12] = 23;  // the type inside the first decoder's block
  std::vector<uint8_t> duplicate = all;
  std::copy(all.begin() + 4, all.begin() + 8, duplicate.begin() + 4 + (all.size() - 4) / 2);  // B gets A's id
  const SCase cases[] = {
      {"cut short", cut, false, 0},
      {"a count beyond the bytes", hostileCount, false, 0},
      {"a type that is no decoder", refusedType, true, 1},
      {"a block of a type that is no decoder", refusedBlockType, true, 1},
      {"an id twice", duplicate, true, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CZBBuffer b;
    b.WriteBytes(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    b.Rewind();
    CFakeHost h;
    CDecoderList read(h);
    EXPECT_EQ(c.bGood, read.LoadDevices(b, 0x01000004));
    EXPECT_EQ(c.nDecoders, read.GetDecoders().size());
  }
}

TEST_F(DecoderListRequestsTest, SettingsKeepTheAutoConnectListAndTheTimeBaseValues) {
  host.settings["Devices/Count"] = "2";
  host.settings["Devices/Device0/MACAddress"] = "02-4B-51-00-0A-01";
  host.settings["Devices/Device1/MACAddress"] = "02-4B-51-00-0B-02";
  host.settings["Timebase/Auto"] = "0";
  host.settings["Timebase/UTCOffset"] = "-18000";
  list.LoadSettings();
  EXPECT_EQ(2u, list.GetAutoConnect().size());
  // The computer's own zone, chosen automatically, whatever was stored.
  EXPECT_TRUE(list.IsAutoTimeBase());
  EXPECT_EQ(3600, list.GetUtcOffset());
  host.settings.clear();
  host.clock.nShift = 5 * 3600 * kOneSecond;  // New York in winter
  list.UseComputerTimeZone();
  list.SaveSettings();
  EXPECT_EQ("2", host.settings["Devices/Count"]);
  EXPECT_EQ("02-4B-51-00-0B-02", host.settings["Devices/Device1/MACAddress"]);
  EXPECT_EQ("1", host.settings["Timebase/Auto"]);
  EXPECT_EQ("4294967295", host.settings["Timebase/MAC"]);
  EXPECT_EQ("4294949296", host.settings["Timebase/UTCOffset"]);  // -18000, as the module writes numbers
  EXPECT_EQ("CET", host.settings["Timebase/TimezoneName"]);
  EXPECT_EQ("64", host.settings["Devices/MaxUDPDecoders"]);
}

}  // namespace
