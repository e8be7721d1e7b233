// Decoders coming and going: the connect sequence, silence and loss, ports that go away, the
// datagrams a decoder is believed from, auto-connect and the one-second duties.
#include <gtest/gtest.h>

#include "DecoderStateSupport.h"

namespace {

using namespace statetest;

constexpr uint32_t kA = 0x00000A01;
constexpr uint32_t kB = 0x00000B02;
constexpr uint32_t kC = 0x00000C03;

using DecoderListConnectTest = CListTest;

TEST_F(DecoderListConnectTest, ConnectingSendsTheRequestsInOrder) {
  Feed(Version(2, kA));
  const CDecoder* p = list.FindDecoder(kA);
  ASSERT_NE(nullptr, p);
  EXPECT_TRUE(p->IsConnected());
  EXPECT_EQ((std::vector<uint16_t>{MSG_DEC_VERSION, MSG_DEC_NETWORK_CONFIG, MSG_DEC_NETWORK_CONFIG_EX,
                                   MSG_DEC_TIMING_CONFIG, MSG_DEC_TIMELINE_CONFIG, MSG_DEC_DEVICE_CONFIG,
                                   MSG_DEC_PASSINGS_INFO}),
            host.CommandIds());
  for (const auto& c : host.commands) EXPECT_EQ(std::make_pair(2, kA), Target(*c));
  EXPECT_TRUE(host.Logged("decoderconnect", "Decoder 02-4B-51-00-0A-01 succesfully connected (on port 2)"));
  // Announced to the clients, then the version it reported; the first connected decoder is
  // the time base.
  ASSERT_FALSE(host.sent.empty());
  EXPECT_EQ(MSG_DEC_DECODER_ADDED, host.sent[0]->m_nId);
  EXPECT_EQ(p, list.GetTimeBase());
  EXPECT_EQ(1u, host.CountLabel("decoderversion"));
  // A second record changes nothing of that.
  host.Clear();
  Feed(Status(2, kA));
  EXPECT_TRUE(host.commands.empty());
}

// Every record from its own port clears the silence: a decoder that talks is never lost.
TEST_F(DecoderListConnectTest, StatusEverySecondKeepsTheDecoderConnected) {
  Connect(2, kA);
  host.Clear();
  for (int i = 0; i < 60; ++i) {
    Feed(Status(2, kA));
    list.OnTimer();
  }
  EXPECT_TRUE(list.FindDecoder(kA)->IsConnected());
  EXPECT_EQ(0u, host.CountLabel("decoderdisconnect"));
  EXPECT_TRUE(host.closed.empty());
}

TEST_F(DecoderListConnectTest, SilentDecoderIsLostOnceAndItsPortClosesOnlyWhenUnused) {
  Connect(3, kA);
  Connect(3, kB);
  Connect(4, kC);
  host.Clear();
  for (int i = 1; i <= 19; ++i) {
    Feed(Status(3, kB));
    list.OnTimer();
  }
  EXPECT_TRUE(list.FindDecoder(kA)->IsConnected());
  Feed(Status(3, kB));
  list.OnTimer();  // the 20th silent second of A and C
  EXPECT_FALSE(list.FindDecoder(kA)->IsConnected());
  EXPECT_FALSE(list.FindDecoder(kC)->IsConnected());
  EXPECT_TRUE(list.FindDecoder(kB)->IsConnected());
  EXPECT_TRUE(host.Logged("decoderdisconnect", "Lost connection to decoder 02-4B-51-00-0A-01 () on port 3"));
  EXPECT_EQ(std::vector<int32_t>{4}, host.closed);  // B still uses port 3
  for (int i = 0; i < 30; ++i) {
    Feed(Status(3, kB));
    list.OnTimer();
  }
  size_t nLost = 0;
  for (const std::string& s : host.Texts("decoderdisconnect")) nLost += s.rfind("Lost connection", 0) == 0;
  EXPECT_EQ(2u, nLost);  // A and C, once each
  // The decoders lost are no time base any more, and tell the clients they went.
  EXPECT_EQ(list.FindDecoder(kB), list.GetTimeBase());
  host.Clear();
  Ticks(20);
  EXPECT_EQ(std::vector<int32_t>{3}, host.closed);
  EXPECT_EQ(nullptr, list.GetTimeBase());
}

// A decoder of the listen server: its connection closes, a new one comes; its commands go to
// the new one.
TEST_F(DecoderListConnectTest, ListenDecoderThatReconnectsGetsCommandsOnTheNewConnection) {
  constexpr int32_t kFirst = INT32_MIN;
  constexpr int32_t kSecond = INT32_MIN + 1;
  Connect(kFirst, kA);
  host.Clear();
  list.OnPortRemoved(kFirst);
  const CDecoder* p = list.FindDecoder(kA);
  EXPECT_FALSE(p->IsConnected());
  EXPECT_EQ(-1, p->GetPort());
  ASSERT_EQ(1u, host.Sent(MSG_DEC_DECODER_MODIFIED).size());
  EXPECT_EQ(nullptr, list.GetTimeBase());

  host.Clear();
  Feed(Status(kSecond, kA));
  EXPECT_TRUE(p->IsConnected());
  EXPECT_EQ(kSecond, p->GetPort());
  ASSERT_FALSE(host.commands.empty());
  for (const auto& c : host.commands) EXPECT_EQ(kSecond, Target(*c).first);
  host.Clear();
  list.OnClientRequest(*Request(MSG_DEC_RESET_DECODER, {kA}));
  ASSERT_EQ(1u, host.Commands(MSG_DEC_RESET).size());
  EXPECT_EQ(kSecond, Target(*host.commands[0]).first);
}

// A decoder lost on one port and heard on another answers there from then on.
TEST_F(DecoderListConnectTest, LostDecoderHeardOnAnotherPortMovesThere) {
  Connect(5, kA);
  Ticks(20);
  ASSERT_FALSE(list.FindDecoder(kA)->IsConnected());
  host.Clear();
  for (int i = 0; i < 30; ++i) {
    Feed(Status(INT32_MIN, kA));
    list.OnTimer();
  }
  EXPECT_TRUE(list.FindDecoder(kA)->IsConnected());
  EXPECT_EQ(INT32_MIN, list.FindDecoder(kA)->GetPort());
  EXPECT_EQ(0u, host.CountLabel("decoderdisconnect"));
}

TEST_F(DecoderListConnectTest, DatagramsCountOnlyFromTheDecodersKnownAddress) {
  constexpr uint32_t kPeer = 0x0A000005, kReported = 0x0A000006, kOther = 0x0A000009;
  // A decoder with a TCP/IP port: its port's peer.
  host.peers[2] = kPeer;
  Connect(2, kA);
  MakeReady(2, kA);
  Feed(TimeRequestSent(2, kA, 77));
  list.OnDatagramRecord(*Time(-1, kA, 77, 99), kOther);
  EXPECT_EQ(1u, list.GetRefusedDatagrams());
  EXPECT_EQ(1u, host.CountLabel("udprefused"));
  EXPECT_EQ(1'000'000'000'000, list.FindDecoder(kA)->GetLastHandledRequestId());
  list.OnDatagramRecord(*Time(-1, kA, 77, 99), kPeer);
  EXPECT_EQ(77, list.FindDecoder(kA)->GetLastHandledRequestId());

  // A serial decoder: the address it reported over its port, not one a datagram claims.
  Connect(7, kB);
  list.OnDatagramRecord(*Network(-1, kB, kOther), kOther);
  EXPECT_EQ(2u, list.GetRefusedDatagrams());
  Feed(Network(7, kB, kReported));
  list.OnDatagramRecord(*Status(-1, kB), kReported);
  EXPECT_EQ(2u, list.GetRefusedDatagrams());

  // A decoder heard only by UDP: the source of its first datagram.
  list.OnDatagramRecord(*Version(-1, kC), kOther);
  CDecoder* pC = list.FindDecoder(kC);
  ASSERT_NE(nullptr, pC);
  EXPECT_FALSE(pC->HasPort());
  EXPECT_EQ(kOther, pC->GetLearnedAddress());
  list.OnDatagramRecord(*Status(-1, kC), kPeer);
  EXPECT_EQ(3u, list.GetRefusedDatagrams());
  // Not heard for a whole poll period, it may come back from elsewhere.
  list.Refresh();
  list.Refresh();
  EXPECT_EQ(0u, pC->GetLearnedAddress());
  list.OnDatagramRecord(*Status(-1, kC), kPeer);
  EXPECT_EQ(3u, list.GetRefusedDatagrams());
  EXPECT_EQ(kPeer, pC->GetLearnedAddress());
}

// A connected decoder with a port takes only time answers by UDP; one whose port is lost has
// the port reopened when it is heard.
TEST_F(DecoderListConnectTest, DatagramOfADecoderWithAPort) {
  host.peers[2] = 0x0A000005;
  Connect(2, kA);
  host.Clear();
  list.OnDatagramRecord(*Status(-1, kA, 60), 0x0A000005);
  EXPECT_TRUE(host.Sent(MSG_DEC_DECODER_STATUS).empty());
  Ticks(20);
  host.Clear();
  list.OnDatagramRecord(*Status(-1, kA), 0x0A000005);
  EXPECT_EQ(std::vector<int32_t>{2}, host.reconnected);
  EXPECT_EQ(1u, host.Sent(MSG_DEC_DECODER_STATUS).size());
}

TEST_F(DecoderListConnectTest, DatagramsCreateDecodersOnlyUpToTheSetting) {
  host.settings["Devices/MaxUDPDecoders"] = "2";
  list.LoadSettings();
  for (uint32_t i = 1; i <= 4; ++i) list.OnDatagramRecord(*Version(-1, 0x100 + i), 0x0A000000 + i);
  EXPECT_EQ(2u, list.GetDecoders().size());
  EXPECT_EQ(1u, host.CountLabel("decoderlimit"));
  // Decoders on ports are not held back by it.
  Connect(1, kA);
  EXPECT_EQ(3u, list.GetDecoders().size());
}

// Auto-connect reaches a decoder heard only by UDP at its known address on TCP port 5403, at
// once and then every 21 seconds while it has no port.
TEST_F(DecoderListConnectTest, AutoConnectUsesTheKnownAddress) {
  host.settings["Devices/Count"] = "1";
  host.settings["Devices/Device0/MACAddress"] = "02-4b-51-00-0c-03";
  list.LoadSettings();
  list.OnDatagramRecord(*Version(-1, kC), 0xC0A8010A);
  // What a datagram claims as the decoder's address is not where it is reached.
  list.OnDatagramRecord(*Network(-1, kC, 0x08080808), 0xC0A8010A);
  list.OnTimer();
  ASSERT_EQ(1u, host.connectedHosts.size());
  EXPECT_EQ(std::make_pair(std::string("192.168.1.10"), 5403u), host.connectedHosts[0]);
  for (int i = 0; i < 20; ++i) {
    list.FindDecoder(kC)->SetSeen(true);
    list.OnTimer();
  }
  EXPECT_EQ(1u, host.connectedHosts.size());
  list.OnTimer();
  EXPECT_EQ(2u, host.connectedHosts.size());
}

TEST_F(DecoderListConnectTest, RefreshClearsSeenOfDecodersNotConnected) {
  Connect(2, kA);
  list.OnDatagramRecord(*Version(-1, kC), 0x0A000001);
  host.Clear();
  list.Refresh();
  EXPECT_FALSE(list.FindDecoder(kC)->IsSeen());
  EXPECT_TRUE(list.FindDecoder(kA)->IsSeen());
  ASSERT_EQ(1u, host.Sent(MSG_DEC_DECODER_MODIFIED).size());
  host.Clear();
  list.Refresh();
  EXPECT_TRUE(host.sent.empty());
}

TEST_F(DecoderListConnectTest, PeriodicCommandsGoToConnectedDecoders) {
  Connect(2, kA);
  Connect(3, kB);
  host.Clear();
  for (int i = 0; i < 190; ++i) {
    Feed(Status(2, kA));
    Feed(Status(3, kB));
    list.OnTimer();
  }
  // Every 32 seconds for each; the ping-box request every 182 only for a decoder with boxes.
  EXPECT_EQ(2u * 5u, host.Commands(MSG_DEC_COMMAND_1103).size());
  EXPECT_TRUE(host.Commands(MSG_DEC_PINGBOX).empty());
}

}  // namespace
