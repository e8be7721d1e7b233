/*
 * Tests how a package chooses its network interface, derives its computer id and answers subnet
 * questions from what an interface provider reports. A fake provider returns whatever its public
 * fields hold; a test sets those fields first, then passes the provider to StartSocketLayer and
 * reads the package's getters. Numeric addresses are built from text and stay in network byte
 * order. The last test asks the real system instead of the fake.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/Package.h"
#include "platform/Interfaces.h"

namespace {

uint32_t Ip(const char* psz) {
  in_addr a{};
  inet_pton(AF_INET, psz, &a);
  return a.s_addr;
}

platform::CInterfaceEntry Interface(const char* pszName, const char* pszAddress, const char* pszMask,
                                    const char* pszBroadcast, uint32_t nFlags) {
  platform::CInterfaceEntry e;
  e.strName = pszName;
  e.nAddress = Ip(pszAddress);
  e.nNetmask = Ip(pszMask);
  e.nBroadcast = Ip(pszBroadcast);
  e.nFlags = nFlags;
  return e;
}

// The bytes are copied in the order given and their count becomes nLength, so the list must fit
// the entry's hardware array; the longest one used here has eight.
platform::CAdapterEntry Adapter(const char* pszName, std::vector<uint8_t> hardware, bool bLoopback = false) {
  platform::CAdapterEntry a;
  a.strName = pszName;
  a.nLength = static_cast<uint32_t>(hardware.size());
  std::memcpy(a.hardware, hardware.data(), hardware.size());
  a.bLoopback = bLoopback;
  return a;
}

// A computer with fixed interfaces.
class CFixedInterfaces : public platform::CInterfaceProvider {
 public:
  std::string strHost = "timing-pc";
  bool bResolves = true;
  // Zero equals none of the interface addresses below, so a test that leaves it alone takes the
  // path without a match.
  uint32_t nHostAddress = 0;
  std::vector<platform::CInterfaceEntry> interfaces;
  bool bAdaptersReadable = true;
  std::vector<platform::CAdapterEntry> adapters;

  bool GetHostName(std::string& s) override {
    s = strHost;
    return true;
  }
  // The name is ignored, and the address is written even when bResolves makes the call fail.
  bool ResolveHost(const std::string&, uint32_t& n) override {
    n = nHostAddress;
    return bResolves;
  }
  bool ListInterfaces(std::vector<platform::CInterfaceEntry>& list) override {
    list = interfaces;
    return true;
  }
  bool ListAdapters(std::vector<platform::CAdapterEntry>& list) override {
    list = adapters;
    return bAdaptersReadable;
  }
};

// The order matters: wlan0 stands last and has no flags, so the address and the up state together
// show when the search ended without a match.
CFixedInterfaces TwoInterfaces() {
  CFixedInterfaces c;
  c.interfaces = {Interface("lo", "127.0.0.1", "255.0.0.0", "127.255.255.255", platform::kInterfaceUp | platform::kInterfaceLoopback),
                  Interface("eth0", "192.168.1.10", "255.255.255.0", "192.168.1.255", platform::kInterfaceUp),
                  Interface("wlan0", "10.0.0.7", "255.255.0.0", "10.0.255.255", 0)};
  c.adapters = {Adapter("eth0", {0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D})};
  return c;
}

CPackageEnvironment NoFolders() {
  CPackageEnvironment env;
  env.strDataVariable = "/tmp";
  return env;
}

}  // namespace

TEST(SocketLayerTest, TakesTheInterfaceThatCarriesTheHostAddress) {
  CFixedInterfaces computer = TwoInterfaces();
  computer.nHostAddress = Ip("192.168.1.10");
  CPackage package(NoFolders());
  ASSERT_TRUE(package.StartSocketLayer(computer));
  EXPECT_EQ("timing-pc", package.GetHostName());
  EXPECT_EQ("192.168.1.10", package.GetAddressText());
  EXPECT_EQ("255.255.255.0", package.GetNetmaskText());
  EXPECT_EQ("192.168.1.255", package.GetBroadcastText());
  EXPECT_TRUE(package.IsInterfaceUp());
  // The first hardware byte is the lowest byte of the id: 00 04 0A 0B 0C 0D reads as
  // 0x0D0C0B0A0400.
  EXPECT_EQ(0x00000D0C0B0A0400ull, package.GetComputerId());
}

TEST(SocketLayerTest, WithoutMatchingInterfaceTheLastOneStays) {
  CFixedInterfaces computer = TwoInterfaces();
  computer.nHostAddress = Ip("127.0.1.1");
  CPackage package(NoFolders());
  ASSERT_TRUE(package.StartSocketLayer(computer));
  EXPECT_EQ("10.0.0.7", package.GetAddressText());
  EXPECT_EQ("255.255.0.0", package.GetNetmaskText());
  EXPECT_EQ("10.0.255.255", package.GetBroadcastText());
  EXPECT_FALSE(package.IsInterfaceUp());
}

TEST(SocketLayerTest, BeforeTheStartAndWhenTheHostDoesNotResolve) {
  CPackage package(NoFolders());
  EXPECT_EQ("127.0.0.1", package.GetAddressText());
  EXPECT_EQ("255.255.255.255", package.GetBroadcastText());
  EXPECT_EQ(0u, package.GetComputerId());

  CFixedInterfaces computer = TwoInterfaces();
  // The rest of the fake still succeeds, so the failed lookup alone has to make the start fail.
  computer.bResolves = false;
  EXPECT_FALSE(package.StartSocketLayer(computer));
}

TEST(SocketLayerTest, ComputerIdSkipsAdaptersThatNameNoComputer) {
  struct Case {
    const char* pszName;
    std::vector<platform::CAdapterEntry> adapters;
    uint64_t nExpected;
  };
  // The first usable adapter alone gives the id. Six bytes leave the top two bytes of the id zero,
  // while eight fill it: 1 to 8 give 0x0807060504030201.
  const Case cases[] = {
      {"first adapter", {Adapter("eth0", {0x00, 0x04, 0x0A, 0x0B, 0x0C, 0x0D}), Adapter("eth1", {1, 2, 3, 4, 5, 6})},
       0x00000D0C0B0A0400ull},
      {"loopback skipped", {Adapter("lo", {0, 0, 0, 0, 0, 0}, true), Adapter("eth0", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})},
       0x0000FFEEDDCCBBAAull},
      {"all zero skipped", {Adapter("dummy0", {0, 0, 0, 0, 0, 0}), Adapter("eth0", {1, 2, 3, 4, 5, 6})},
       0x0000060504030201ull},
      {"eight bytes", {Adapter("ib0", {1, 2, 3, 4, 5, 6, 7, 8})}, 0x0807060504030201ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFixedInterfaces computer = TwoInterfaces();
    computer.adapters = c.adapters;
    CPackage package(NoFolders());
    ASSERT_TRUE(package.StartSocketLayer(computer));
    EXPECT_EQ(c.nExpected, package.GetComputerId());
  }
}

TEST(SocketLayerTest, WithoutUsableAdapterTheIdComesFromTheHost) {
  auto idOf = [](const char* pszHost, bool bReadable, std::vector<platform::CAdapterEntry> adapters) {
    CFixedInterfaces computer = TwoInterfaces();
    computer.strHost = pszHost;
    computer.bAdaptersReadable = bReadable;
    computer.adapters = adapters;
    CPackage package(NoFolders());
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // lambda that returns the id.
    EXPECT_TRUE(package.StartSocketLayer(computer));
    return package.GetComputerId();
  };
  // A list with only a loopback adapter counts as having none. The unreadable list below must give
  // the same id, so a failure to list adapters neither stops the start nor changes the result.
  const uint64_t nA = idOf("timing-a", true, {Adapter("lo", {0, 0, 0, 0, 0, 0}, true)});
  EXPECT_NE(0u, nA);
  EXPECT_EQ(nA, idOf("timing-a", false, {}));  // stable: same host, same id
  EXPECT_NE(nA, idOf("timing-b", true, {}));
  EXPECT_NE(0u, idOf("", false, {}));
  EXPECT_EQ(0u, nA >> 48);  // six bytes, like a hardware address
}

TEST(SocketLayerTest, SubnetTests) {
  CFixedInterfaces computer = TwoInterfaces();
  computer.nHostAddress = Ip("192.168.1.10");
  CPackage package(NoFolders());
  ASSERT_TRUE(package.StartSocketLayer(computer));
  struct Case {
    const char* pszAddress;
    bool bInSubnet;
    bool bBroadcast;
  };
  const Case cases[] = {
      {"192.168.1.200", true, false}, {"192.168.2.1", false, false}, {"192.168.1.255", true, true},
      {"255.255.255.255", false, true}, {"192.168.1.254", true, false}, {"10.0.0.255", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszAddress);
    EXPECT_EQ(c.bInSubnet, package.IsInSubnet(Ip(c.pszAddress)));
    EXPECT_EQ(c.bBroadcast, package.IsSubnetBroadcast(Ip(c.pszAddress)));
  }
}

TEST(SocketLayerTest, SystemInterfacesListLoopback) {
  std::vector<platform::CInterfaceEntry> interfaces;
  ASSERT_TRUE(platform::SystemInterfaces().ListInterfaces(interfaces));
  bool bLoopback = false;
  for (const auto& e : interfaces) {
    if (e.nAddress == Ip("127.0.0.1")) {
      bLoopback = true;
      EXPECT_TRUE(e.nFlags & platform::kInterfaceLoopback);
      EXPECT_EQ(Ip("127.255.255.255"), e.nBroadcast);
    }
  }
  // The checks in the loop run only for a matching entry, so without this one an empty list would
  // pass.
  EXPECT_TRUE(bLoopback);
}
