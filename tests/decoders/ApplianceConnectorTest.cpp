// The appliance connector on the stand-in library, as its clients see it: connection states,
// appliances, the clock, loops as decoders with ports, status, passings and auxiliary events,
// the kept batch, the client requests, and the appliance password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "ApplianceTestSupport.h"
#include "kernel/Package.h"
#include "model/QXAppliance.h"

namespace {

using namespace appliancetest;

// The last test looks for this text byte by byte in payloads, log lines and settings, so it has to
// be a string that nothing else there would contain by chance.
constexpr const char* kPassword = "S3cret-Pass";
// The settings tests spell the same timeline as the text "7", both when they check what was saved
// and when they configure a decoder before the start. A new value here has to be carried over to
// them.
constexpr int32_t kTimeline = 7;

// Two appliance decoders with one loop each: loops 11 ("North - Finish") and 12.
void StateTheAppliance(CQXFakeAppliance& fake) {
  // The port values differ on purpose: decoder 11 keeps the helper's default, which the tests
  // expect to be 3100, and decoder 12 gets 3200. A port request with the wrong one of the two can
  // then be told from a matching one.
  fake.SetDecoders({Decoder(11, "North"), Decoder(12, "South", 3200)});
  // Loop and decoder are paired by the shared id, which is how loop 11 comes to be shown as "North
  // - Finish".
  fake.SetLoops({Loop(11, "Finish"), Loop(12, "Split")});
}

// Connected, loop 11's decoder configured on the timeline and given its port by the next loop
// notice, what that sent forgotten.
void ConnectConfigured(CConnectorHarness& h) {
  // The lists are stated before the connect, so that both decoders exist by the time Configure
  // names one of them.
  StateTheAppliance(h.m_fake);
  h.Start();
  h.Connect();
  h.Configure(11, kTimeline);
  // The loop is the same as before. The call is made for its notice alone, since that is when the
  // configured decoder gets its port.
  h.m_fake.ChangeLoops({Loop(11, "Finish")});
  h.Pump();
  h.m_owner.Clear();
}

// The nLoop argument goes into nDecoderId, because the passing names its loop there. The strength
// is in hundredths: -1000 is -10.00, which the status scale turns into -10 * 20 / 7 + 284 = 255.4,
// sent as 255. The kind stays at the struct's default, and tests that want something other than a
// transponder passing overwrite it.
SQXPassingInfo Passing(int64_t nTime, uint32_t nLoop, uint32_t nTransponder, uint32_t nFlags = 0) {
  SQXPassingInfo p;
  p.nTime = nTime;
  p.nDecoderId = nLoop;
  p.nTransponder = nTransponder;
  p.nFlags = nFlags;
  p.nStrength = -1000;
  p.nHits = 33;
  return p;
}

// An auxiliary event names the library's decoder, not the loop: 9011 is the one behind loop 11.
// The low byte of the flags counts the inputs from zero, so 0 is input 1 and 1 is input 2. It is
// ORed with the other flags, which lets a resent event carry its input too.
SQXAuxInfo AuxEvent(int64_t nTime, uint32_t nLowByte, int64_t nLibraryDecoder = 9011, uint32_t nFlags = 0) {
  SQXAuxInfo a;
  a.nLibraryDecoderId = nLibraryDecoder;
  a.nTime = nTime;
  a.nFlags = nFlags | nLowByte;
  return a;
}

// The passings of every broadcast with that id, one list per message.
std::vector<std::vector<SPassingSeen>> PassingMessages(const CFakeOwner& owner, uint16_t nId) {
  // Keeping one inner list per message lets a test tell a single batch of 125 from several smaller
  // ones, and an empty batch from no batch at all.
  std::vector<std::vector<SPassingSeen>> out;
  for (const SBroadcast* b : owner.WithId(nId)) out.push_back(PassingsOf(*b));
  return out;
}

// There is one entry per broadcast in the order sent, so a decoder that was reported three times
// appears three times and back() is its latest state.
std::vector<SDecoderSeen> Decoders(const CFakeOwner& owner, uint16_t nId) {
  std::vector<SDecoderSeen> out;
  for (const SBroadcast* b : owner.WithId(nId)) out.push_back(DecoderOf(*b));
  return out;
}

// The payloads are binary, so the text is searched as a run of consecutive bytes wherever it lies.
// An empty text would be found in every payload that is not empty.
bool Contains(const std::vector<uint8_t>& bytes, const std::string& strText) {
  return std::search(bytes.begin(), bytes.end(), strText.begin(), strText.end()) != bytes.end();
}

// --- connection ----------------------------------------------------------------------------

TEST(ApplianceConnector, ConnectionStatesPrintTheirLinesDropTheDecodersAtSevenAndEightAndAreReported) {
  // A row with nEndState 0 judges the connect request itself. The other two connect properly first
  // and then have the appliance send that state, so that there are decoders and a port to drop.
  struct {
    const char* name;
    std::string strHost;
    std::string strPassword;
    uint32_t nEndState;  // 0: the connect's own state
    std::string strDebug;
    uint32_t nReported;
    bool bDropped;
  } cases[] = {
      {"no appliance there", "10.9.9.9", "qxadmin", 0, "Connect failed\n", 2, false},
      {"wrong password", kHost, "wrong", 0, "User authentication failed\n", 4, false},
      {"streaming", kHost, "qxadmin", 0, "User successfully authenticated\nNow streaming data\n", 5, false},
      {"connection lost", kHost, "qxadmin", qx::kStateLost, "", 7, true},
      {"disconnected", kHost, "qxadmin", qx::kStateDisconnected, "", 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CConnectorHarness h;
    // Each case first connects, configures decoder 11 and disconnects again. The connect under
    // test therefore starts with a stored configuration but without live decoders.
    StateTheAppliance(h.m_fake);
    h.Start();
    h.Connect();
    h.Configure(11, kTimeline);
    h.m_fake.SendState(qx::kStateDisconnected);
    h.Pump();
    // The loops come back with the next connect; the configuration stayed.
    h.m_owner.Clear();
    // The capture begins right before the request, so lines printed by the first connect and its
    // disconnect cannot satisfy the check.
    testing::internal::CaptureStderr();
    h.RequestConnect(c.strHost, "qxadmin", c.strPassword);
    if (c.nEndState) {
      // googletest allows only one stderr capture at a time, so the connect's capture is ended
      // before the next one starts. The assertion stands between the two, and a failure there
      // leaves no capture open for the next test.
      testing::internal::GetCapturedStderr();
      // Without this, a reconnect that brought no decoders back would go unnoticed until the drop
      // is counted further down.
      ASSERT_EQ(h.Connector().GetApplianceDecoders().GetCount(), 2);
      h.m_owner.Clear();
      testing::internal::CaptureStderr();
      h.m_fake.SendState(c.nEndState);
      h.Pump();
    }
    const std::string strDebug = testing::internal::GetCapturedStderr();
    EXPECT_NE(strDebug.find(c.strDebug), std::string::npos) << strDebug;
    const auto states = h.m_owner.WithId(MSG_DEC_APPLIANCE_STATE);
    ASSERT_FALSE(states.empty());
    // Only the first state sent since the last Clear is compared. For the last two rows that is
    // the end state, because the connect's own reports were cleared away before it.
    EXPECT_EQ(states.front()->Read()->GetUInt(), c.nReported);
    if (!c.bDropped) continue;
    // Every decoder goes out not connected and not seen, then every port is removed.
    const std::vector<SDecoderSeen> dropped = Decoders(h.m_owner, MSG_DEC_DECODER_MODIFIED);
    ASSERT_EQ(dropped.size(), 2u);
    for (const SDecoderSeen& d : dropped) {
      EXPECT_EQ(d.nConnected, 0u);
      EXPECT_EQ(d.nSeen, 0u);
    }
    // There is one port for two decoders: only decoder 11 is configured, so only it was given a
    // port when the loops came back.
    ASSERT_EQ(h.m_owner.WithId(MSG_DEC_PORT_REMOVED).size(), 1u);
    EXPECT_EQ(h.Connector().GetApplianceDecoders().GetCount(), 0);
    EXPECT_EQ(h.Connector().GetPorts().GetCount(), 0);
    // The configuration outlives the drop. It is what lets the next connect give decoder 11 its
    // port again without a client asking.
    EXPECT_EQ(h.Connector().GetConfiguredDecoders().GetCount(), 1);
  }
}

TEST(ApplianceConnector, ConnectAndDisconnectAreReportedLoggedAndTheConnectionKept) {
  CConnectorHarness h;
  h.Start();
  h.Connect();
  const auto connection = h.m_owner.WithId(MSG_DEC_APPLIANCE_CONNECTION);
  ASSERT_EQ(connection.size(), 1u);
  auto m = connection[0]->Read();
  // The payload is read as a stream, so the order matters: name, address, user, password field,
  // connected flag.
  EXPECT_EQ(m->GetString(), "timing-box");
  EXPECT_EQ(m->GetString(), kHost);
  EXPECT_EQ(m->GetString(), "qxadmin");
  // Clients get the placeholder where the password would be. Sent back in a later connect to the
  // same host and user, it stands for the kept password, as the password test shows.
  EXPECT_EQ(m->GetString(), CQXConnector::kPasswordPlaceholder);
  EXPECT_EQ(m->GetUInt(), 1u);
  EXPECT_EQ(h.m_owner.TextsOf("connectchanged"),
            std::vector<std::string>{"Connected to 'timing-box' (10.20.0.5) using username 'qxadmin'"});
  EXPECT_EQ(h.m_owner.m_settings["QX/Hostname"], "timing-box");
  EXPECT_EQ(h.m_owner.m_settings["QX/HostIP"], kHost);
  EXPECT_EQ(h.m_owner.m_settings["QX/Username"], "qxadmin");

  h.m_owner.Clear();
  CMessage request(MSG_DEC_APPLIANCE_DISCONNECT, 3, 0, 0);
  // The 77 in this address is what the log line of the request is searched for below.
  request.SetSource(CModuleAddress(5, 77, 0x1234));
  h.Connector().Disconnect(request);
  h.Pump();
  EXPECT_FALSE(h.Connector().IsConnected());
  EXPECT_EQ(h.m_owner.TextsOf("connectchanged"),
            std::vector<std::string>{"Disconnected from 'timing-box' (10.20.0.5) using username 'qxadmin'"});
  // Who asked is logged.
  ASSERT_EQ(h.m_owner.TextsOf("disconnectrequest").size(), 1u);
  EXPECT_NE(h.m_owner.TextsOf("disconnectrequest")[0].find("77"), std::string::npos);
  const auto again = h.m_owner.WithId(MSG_DEC_APPLIANCE_CONNECTION);
  ASSERT_EQ(again.size(), 1u);
  auto d = again[0]->Read();
  // The four strings are read only to get past them to the connected flag, which is now 0.
  for (int i = 0; i < 4; ++i) d->GetString();
  EXPECT_EQ(d->GetUInt(), 0u);
}

TEST(ApplianceConnector, OnlyListedAppliancesAreInTheListAndChangesGoOneByOne) {
  CConnectorHarness h;
  h.Start();
  // The third value decides who is listed: the entries with 1 and 3 appear, the one with 0 does
  // not. The second value comes back through GetValue, which is why Box A is expected as "Box
  // A/5".
  qxstandin::SetAppliances({{71, 5, 1, "Box A"}, {72, 6, 0, "Hidden"}, {73, 7, 3, "Box C"}});
  h.Pump();
  auto ReadList = [](CMessage& m) {
    std::vector<std::pair<int64_t, std::string>> out;
    const uint32_t n = m.GetUInt();
    for (uint32_t i = 0; i < n; ++i) {
      // The id stands in front of each record and goes to the constructor; Read takes only what
      // follows. Skipping the id would shift every later field, which the check for remaining
      // bytes would show.
      CQXAppliance a(m.GetInt64());
      EXPECT_TRUE(a.Read(m));
      out.emplace_back(a.GetId(), a.GetName() + "/" + std::to_string(a.GetValue()));
    }
    EXPECT_EQ(m.GetRemaining(), 0u);
    return out;
  };
  const std::vector<std::pair<int64_t, std::string>> kListed = {{71, "Box A/5"}, {73, "Box C/7"}};
  const auto lists = h.m_owner.WithId(MSG_DEC_APPLIANCE_LIST);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(ReadList(*lists[0]->Read()), kListed);
  // The list a client asks for is written by another call than the broadcast one, so both are
  // compared with the same expectation.
  CMessage reply(MSG_DEC_APPLIANCE_LIST, 0, 0, 0);
  h.Connector().WriteApplianceList(reply);
  reply.Rewind();
  EXPECT_EQ(ReadList(reply), kListed);

  // The library's change kinds 1, 2 and 3 map to added, modified and removed, each with a message
  // id of its own.
  const struct {
    uint32_t nKind;
    uint16_t nMessage;
  } changes[] = {{1, MSG_DEC_APPLIANCE_ADDED}, {2, MSG_DEC_APPLIANCE_MODIFIED}, {3, MSG_DEC_APPLIANCE_REMOVED}};
  for (const auto& c : changes) {
    h.m_owner.Clear();
    qxstandin::ChangeAppliance(c.nKind, {74, 9, 1, "Box D"});
    h.Pump();
    // Comparing the whole id list also proves that the full appliance list is not sent again for a
    // single change.
    ASSERT_EQ(h.m_owner.Ids(), std::vector<uint16_t>{c.nMessage});
    auto m = h.m_owner.m_sent[0].Read();
    CQXAppliance a(m->GetInt64());
    EXPECT_TRUE(a.Read(*m));
    EXPECT_EQ(a.GetId(), 74);
    EXPECT_EQ(a.GetName(), "Box D");
  }
}

// --- clock ---------------------------------------------------------------------------------

constexpr int64_t kCounter = 5000000000LL;
// A counter that stands still makes the clock depend on the offset alone, so the tests can compare
// it for equality instead of allowing for elapsed time.
int64_t FixedCounter() { return kCounter; }
// Two hours in microseconds are 7,200,000,000, more than 32 bits hold, hence the 64-bit factor.
constexpr int64_t kZone = 2 * 3600 * 1000000LL;

// The package's clock set so that the server reads the appliance's time minus nBehind.
void SetServerBehind(CPackage& package, int64_t nBehind) {
  package.SetClockOffset(kApplianceNow - kCounter - nBehind, 0);
}

TEST(ApplianceConnector, TheFirstSyncStepsTheClockWithItsLinesAndLaterOnlyOffsetsBeyondOneSecondAreReported) {
  CProductPackage package;
  // The clock has to be put behind before the connect, because the connect's own notice already
  // steps it. The 2,500,000 microseconds come back in the log line as 2.500 seconds.
  SetServerBehind(package, 2500000);
  CConnectorHarness h(&package, &FixedCounter);
  h.m_fake.SetZoneOffset(kZone);
  h.m_fake.SetSystemSetup("Track day", "CET-1CEST");
  h.Start();
  h.Connect();  // the system-setup notice of the connect checks the clock
  EXPECT_EQ(h.m_owner.TextsOf("firstsyncinfo1"), std::vector<std::string>{"System-setup: 'Track day'"});
  EXPECT_EQ(h.m_owner.TextsOf("firstsyncinfo2"), std::vector<std::string>{"Timezone information: 'CET-1CEST'"});
  EXPECT_EQ(h.m_owner.TextsOf("firstsyncinfo3"),
            std::vector<std::string>{"QX Server synchronization source: GPS"});
  ASSERT_EQ(h.m_owner.TextsOf("firstsyncinfo4").size(), 1u);
  // A search from the end that may only start at position 0 finds the text only if the line begins
  // with it. The offset behind it is checked separately.
  EXPECT_EQ(h.m_owner.TextsOf("firstsyncinfo4")[0].rfind(
                "Syncing the computer clock. Initial offset relative to QX Server: ", 0),
            0u);
  EXPECT_NE(h.m_owner.TextsOf("firstsyncinfo4")[0].find("2.500"), std::string::npos);
  // After the step the clock value is exactly the appliance's time minus the counter, so the 2.5
  // seconds are gone entirely and not just reduced.
  EXPECT_EQ(package.GetClock(false), kApplianceNow - kCounter);
  // The zone goes into the shift with its sign turned: a zone two hours ahead gives
  // -7,200,000,000.
  EXPECT_EQ(package.GetClockShift(), -kZone);

  // The limit itself still counts as in sync: 1,000,000 microseconds either way stay silent, and
  // one microsecond more is reported.
  const struct {
    int64_t nBehind;
    bool bReported;
  } offsets[] = {{1000000, false}, {-1000000, false}, {1000001, true}, {-1000001, true}};
  for (const auto& o : offsets) {
    SCOPED_TRACE(o.nBehind);
    h.m_owner.Clear();
    // Every check steps the clock right again, so the offset has to be set anew for each row.
    // Otherwise only the first row would test anything.
    SetServerBehind(package, o.nBehind);
    h.Connector().CheckClock();
    EXPECT_EQ(h.m_owner.TextsOf("timesyncerror").size(), o.bReported ? 1u : 0u);
    if (o.bReported) {
      EXPECT_EQ(h.m_owner.TextsOf("timesyncerror")[0].rfind("Computer clock out of sync: ", 0), 0u);
    }
    // The lines of the first sync belong to the connect's step alone. Later steps correct the
    // clock without them.
    EXPECT_TRUE(h.m_owner.TextsOf("firstsyncinfo4").empty());
    EXPECT_EQ(package.GetClock(false), kApplianceNow - kCounter);  // stepped either way
  }
}

TEST(ApplianceConnector, TheClockIsNotSteppedFromAnRtcAnUnsyncedTimeOrWithoutSystemSetup) {
  struct {
    const char* name;
    // Each row spoils one condition and leaves the others good. The RTC row expects no complaint,
    // while the other two expect a log line with the exact text given.
    uint32_t nSource;
    bool bSynced;
    bool bSetup;
    std::string strLabel;
    std::string strText;
  } cases[] = {
      {"RTC", qx::kSyncRtc, true, true, "", ""},
      {"not synced", qx::kSyncNtp, false, true, "timesyncerror", "Error: Time is not synced"},
      {"no system setup", qx::kSyncExtSync, true, false, "systemsetupfailed",
       "Error: failed to determine the system-setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CProductPackage package;
    SetServerBehind(package, 2500000);
    // The clock is read before the harness exists, so whatever the start, the connect or the later
    // check does to it shows up as a difference.
    const int64_t nBefore = package.GetClock(false);
    CConnectorHarness h(&package, &FixedCounter);
    h.m_fake.SetSyncSource(c.nSource);
    h.m_fake.SetSynced(c.bSynced);
    // The setup is taken away before the connect; otherwise the connect's notice would find one
    // and step the clock.
    if (!c.bSetup) h.m_fake.ClearSystemSetup();
    h.Start();
    h.Connect();
    h.Connector().CheckClock();  // the timer's check
    EXPECT_EQ(package.GetClock(false), nBefore);
    for (const char* pszLabel : {"firstsyncinfo1", "firstsyncinfo4"}) EXPECT_TRUE(h.m_owner.TextsOf(pszLabel).empty());
    if (c.strLabel.empty()) {
      EXPECT_TRUE(h.m_owner.TextsOf("timesyncerror").empty());
    } else {
      // The connect and the explicit check may each log the line, so at least one is required and
      // only the first is compared.
      ASSERT_FALSE(h.m_owner.TextsOf(c.strLabel).empty());
      EXPECT_EQ(h.m_owner.TextsOf(c.strLabel)[0], c.strText);
    }
  }
}

// --- loops and decoders --------------------------------------------------------------------

TEST(ApplianceConnector, ActiveLoopsWithTheirLibraryDecoderBecomeDecodersOnceBothListsHaveArrived) {
  CConnectorHarness h;
  // Loop 13 is inactive, loop 14 has no library decoder.
  h.m_fake.SetDecoders({Decoder(11, "North"), Decoder(12, "South"), Decoder(13, "East")});
  // Loop 13 has a decoder but is switched off, and loop 14 is active but has no decoder. Each
  // fails one of the two conditions, which leaves exactly 11 and 12.
  h.m_fake.SetLoops({Loop(11, "Finish"), Loop(12, "Split"), Loop(13, "Pit", false), Loop(14, "Nowhere")});
  h.Start();
  h.Connect();
  std::vector<SDecoderSeen> added = Decoders(h.m_owner, MSG_DEC_DECODER_ADDED);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].nId, 11u);
  EXPECT_EQ(added[0].strName, "North - Finish");
  EXPECT_EQ(added[0].strTimelineName, "Finish");
  EXPECT_EQ(added[0].nType, 48u);
  // A port of -1 means none. The decoders are seen, but nothing has configured them yet, and
  // without a configuration no port is made.
  EXPECT_EQ(added[0].nPort, -1);
  EXPECT_EQ(added[0].nSeen, 1u);
  EXPECT_EQ(added[1].nId, 12u);
  EXPECT_TRUE(h.m_owner.WithId(MSG_DEC_PORT_ADDED).empty());

  // Without the decoders' object data the full scan waits; it runs when they are back.
  h.m_fake.ClearObjectData(qx::kObjectDecoders);
  // This first round takes in the loss of the decoder data and whatever it sends is cleared away.
  // The second, identical loop list is then judged by itself and must not add a decoder.
  h.m_fake.SetLoops({Loop(11, "Finish"), Loop(12, "Split")});
  h.Pump();
  h.m_owner.Clear();
  h.m_fake.SetLoops({Loop(11, "Finish"), Loop(12, "Split")});
  h.Pump();
  EXPECT_TRUE(h.m_owner.WithId(MSG_DEC_DECODER_ADDED).empty());
  // The loops are already there, so the arrival of the decoders alone has to start the waiting
  // scan. Both come out as added, not as modified.
  h.m_fake.SetDecoders({Decoder(11, "North"), Decoder(12, "South")});
  h.Pump();
  EXPECT_EQ(Decoders(h.m_owner, MSG_DEC_DECODER_ADDED).size(), 2u);

  // Cleared loops take every decoder with them.
  h.m_fake.ClearObjectData(qx::kObjectLoops);
  h.Pump();
  EXPECT_EQ(h.Connector().GetApplianceDecoders().GetCount(), 0);
}

TEST(ApplianceConnector, ChangedLoopsAndDecodersAreSentAndAConfiguredDecoderFindsItsPortAgain) {
  CConnectorHarness h;
  ConnectConfigured(h);
  // The configuration gave loop 11 a port: its address, TCP port = the decoder's port value.
  ASSERT_EQ(h.Connector().GetPorts().GetCount(), 1);
  // This refers to the connector's own record, not a copy, and is read again after the loop
  // changes below. It relies on that port not being removed or replaced in between.
  const CDMPort& port = *h.Connector().GetPorts().begin()->second;
  EXPECT_EQ(port.GetHost(), "10.20.0.11");
  EXPECT_EQ(port.GetTcpPort(), 3100u);
  EXPECT_EQ(port.GetType(), static_cast<uint32_t>(CDMPort::kTcpIp));

  // Three changes in a row must give three modified messages but no second port, and the decoder
  // must keep the same port id throughout. Loop 15 comes along each time without ever having a
  // decoder.
  for (int i = 0; i < 3; ++i) {
    h.m_fake.ChangeLoops({Loop(11, "Line " + std::to_string(i)), Loop(15, "New")});
    h.Pump();
  }
  EXPECT_EQ(h.Connector().GetPorts().GetCount(), 1);
  EXPECT_TRUE(h.m_owner.WithId(MSG_DEC_PORT_ADDED).empty());
  const std::vector<SDecoderSeen> modified = Decoders(h.m_owner, MSG_DEC_DECODER_MODIFIED);
  ASSERT_EQ(modified.size(), 3u);
  EXPECT_EQ(modified.back().strName, "North - Line 2");
  EXPECT_EQ(modified.back().nPort, port.GetId());
  EXPECT_EQ(modified.back().nConnected, 1u);
  EXPECT_EQ(modified.back().nFirstTimeline, kTimeline);
  // Loop 15 has no library decoder: nothing made.
  EXPECT_TRUE(h.m_owner.WithId(MSG_DEC_DECODER_ADDED).empty());

  h.m_owner.Clear();
  SQXDecoderInfo renamed = Decoder(11, "Northern");
  h.m_fake.ChangeDecoders({renamed});
  h.Pump();
  const std::vector<SDecoderSeen> renamedSeen = Decoders(h.m_owner, MSG_DEC_DECODER_MODIFIED);
  ASSERT_EQ(renamedSeen.size(), 1u);
  EXPECT_EQ(renamedSeen[0].strName, "Northern - Line 2");

  // A restart of the module: the configuration comes from the settings, the port again.
  h.Connector().SaveSettings();
  const std::map<std::string, std::string> settings = h.m_owner.m_settings;
  EXPECT_EQ(settings.at("QX/Decoders/Count"), "1");
  EXPECT_EQ(settings.at("QX/Decoders/Decoder0/TimelineID"), "7");
  CConnectorHarness restarted;
  // The settings have to be in place before Start, which reads the configured decoders from them.
  // Configure is not called here, so the new port can only come from the stored configuration.
  restarted.m_owner.m_settings = settings;
  StateTheAppliance(restarted.m_fake);
  restarted.Start();
  restarted.Connect();
  EXPECT_EQ(restarted.m_owner.WithId(MSG_DEC_PORT_ADDED).size(), 1u);
  EXPECT_EQ(restarted.Connector().GetApplianceDecoders().Lookup(11)->GetPortId(),
            restarted.Connector().GetPorts().begin()->second->GetId());
}

TEST(ApplianceConnector, AConfiguredDecoderEntryLackingAKeyIsNotLoaded) {
  const char* const kKeys[] = {"DecoderID", "TimelineID", "Photocell1Input", "Photocell2Input", "StartPulseInput"};
  // The round with -1 leaves no key out and is the control: its entry must load. Rounds 0 to 4
  // each drop one key, and the entry must then be skipped although the count still says 1.
  for (int nMissing = -1; nMissing < 5; ++nMissing) {
    SCOPED_TRACE(nMissing);
    CConnectorHarness h;
    h.m_owner.m_settings["QX/Decoders/Count"] = "1";
    for (int i = 0; i < 5; ++i)
      if (i != nMissing) h.m_owner.m_settings[std::string("QX/Decoders/Decoder0/") + kKeys[i]] = i == 0 ? "11" : "3";
    h.Start();
    EXPECT_EQ(h.Connector().GetConfiguredDecoders().GetCount(), nMissing < 0 ? 1 : 0);
  }
}

// --- status --------------------------------------------------------------------------------

TEST(ApplianceConnector, StatusOfADecoderWithAPortIsScaledAndClamped) {
  CConnectorHarness h;
  ConnectConfigured(h);
  // The GPS byte holds two things. Bit 1 turns the reported state from 1 into 3, and the six bits
  // above it are the satellite count: 0x06 >> 2 = 1 and 0xFE >> 2 = 63. Noise counts in negative
  // halves, so 10 means -5, and the scaled result is cut to a whole number, not rounded.
  struct {
    uint8_t nNoise, nGps, nVoltage;
    uint16_t nWantNoise;
    uint8_t nWantGps, nWantCount;
  } cases[] = {
      {0, 0x00, 120, 284, 1, 0},     // no noise: the scale's base
      {10, 0x02, 123, 269, 3, 0},    // -5 * 20/7 + 284 = 269.7
      {198, 0x06, 0, 1, 3, 1},       // -99 * 20/7 + 284 = 1.1
      {255, 0xFE, 255, 0, 3, 63},    // below 0: 0, not a wrapped 16-bit value
  };
  for (const auto& c : cases) {
    h.m_owner.Clear();
    // The fake takes GPS, voltage and noise in this order, while the table lists noise first. All
    // three are bytes, so the compiler would not notice a mix-up.
    h.m_fake.SendStatus({11, c.nGps, c.nVoltage, c.nNoise});
    h.Pump();
    const auto sent = h.m_owner.WithId(MSG_DEC_DECODER_STATUS);
    ASSERT_EQ(sent.size(), 1u);
    CDMStatus status;
    auto m = sent[0]->Read();
    ASSERT_TRUE(status.Read(*m));
    EXPECT_EQ(status.m_nDecoderId, 11u);
    EXPECT_EQ(status.m_nNoise, c.nWantNoise) << int(c.nNoise);
    EXPECT_EQ(status.m_nGps, c.nWantGps);
    EXPECT_EQ(status.m_nVoltage, c.nVoltage);
    EXPECT_EQ(status.m_nSatellites, c.nWantCount);
    EXPECT_EQ(status.m_nTemperature, 0);
  }
  // A status cannot reach the upper limit: noise 0 already gives the highest value, 284, and more
  // noise lowers it. The limit is therefore tested by calling the scaling directly.
  EXPECT_EQ(CQXConnector::ScaledLevel(1e9), 0x7FFF);
  // Loop 12 has no port, loop 99 no decoder; a cleared status is no report.
  h.m_owner.Clear();
  h.m_fake.SendStatus({12, 2, 120, 10});
  h.m_fake.SendStatus({99, 2, 120, 10});
  h.m_fake.ClearEventData(qx::kEventStatus);
  h.Pump();
  EXPECT_TRUE(h.m_owner.m_sent.empty());
}

// --- passings ------------------------------------------------------------------------------

TEST(ApplianceConnector, LivePassingsOfConfiguredDecodersGoOutAtOnceAndResentOnesAreKeptForTheTick) {
  CConnectorHarness h;
  h.m_fake.SetZoneOffset(kZone);
  // The record turns transponder 4711 into 21 within ten microseconds around the passing time. The
  // other rows use other numbers, so they must come through unchanged.
  h.m_fake.SetDriverInfo({{kApplianceNow - 10, kApplianceNow + 10, 4711, 21}});
  ConnectConfigured(h);
  // The resent passing of the unconfigured loop 12 is kept although the live one is dropped, since
  // a later configuration can still bring it out. The row with 0x50000000 in its flags goes out as
  // an ordinary transponder passing: those high bits do not change its kind.
  struct {
    const char* name;
    SQXPassingInfo passing;
    bool bLive;   // sent at once as MSG_DEC_PASSINGS
    bool bKept;
    uint32_t nTransponder;
  } cases[] = {
      {"live", Passing(kApplianceNow, 11, 4712), true, false, 4712},
      {"live, driver information", Passing(kApplianceNow, 11, 4711), true, false, 21},
      {"unconfigured decoder", Passing(kApplianceNow, 12, 4712), false, false, 0},
      {"not a transponder passing", [] { auto p = Passing(kApplianceNow, 11, 4712); p.nKind = 5; return p; }(),
       false, false, 0},
      {"kind in the low nibble only", Passing(kApplianceNow, 11, 4713, 0x50000000u), true, false, 4713},
      {"resent", Passing(kApplianceNow - 20, 11, 4714, qx::rec::kFlagResent), false, true, 4714},
      {"resent, unconfigured", Passing(kApplianceNow - 20, 12, 4715, qx::rec::kFlagResent), false, true, 4715},
      {"resent, not a transponder passing",
       [] { auto p = Passing(kApplianceNow, 11, 4716, qx::rec::kFlagResent); p.nKind = 2; return p; }(), false,
       false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.m_owner.Clear();
    // The kept batch grows from row to row because all rows share one connector, so each row
    // compares with the count just before it.
    const int nKept = h.Connector().GetStoredPassings().GetCount();
    // The id the fake hands out is the one clients see as the decoder's passing id, and also the
    // key under which a resent passing is kept.
    const uint32_t nId = h.m_fake.AddPassing(c.passing);
    h.Pump();
    const auto live = PassingMessages(h.m_owner, MSG_DEC_PASSINGS);
    ASSERT_EQ(live.size(), c.bLive ? 1u : 0u);
    // Nothing waits for the tick to go out alone.
    EXPECT_TRUE(h.m_owner.WithId(MSG_DEC_PASSING_BATCH).empty());
    EXPECT_EQ(h.Connector().GetStoredPassings().GetCount(), nKept + (c.bKept ? 1 : 0));
    if (c.bLive) {
      ASSERT_EQ(live[0].size(), 1u);
      const SPassingSeen& p = live[0][0];
      EXPECT_EQ(p.nDecoderPassingId, static_cast<int32_t>(nId));
      EXPECT_EQ(p.nTransponder, c.nTransponder);
      EXPECT_EQ(p.nDecoderId, 11);
      EXPECT_EQ(p.nTimelineId, kTimeline);
      // The time goes out as the appliance gave it, with the zone beside it as an offset and not
      // added in.
      EXPECT_EQ(p.nUtc, kApplianceNow);
      EXPECT_EQ(p.nUtcOffset, kZone);
      EXPECT_EQ(p.nStrength, 255);  // -10.00 * 20/7 + 284
      EXPECT_EQ(p.nHits, 33);
    }
    if (c.bKept) {
      EXPECT_EQ(h.Connector().GetStoredPassings().Lookup(nId)->GetTransponder(), static_cast<int32_t>(c.nTransponder));
    }
  }
  // The tick sends the batch once, with only the configured decoder's passings.
  h.m_owner.Clear();
  // The second tick has to stay silent, since nothing changed after the first. The size check
  // below would show a second batch.
  h.Connector().OnTimer();
  h.Connector().OnTimer();
  const auto batches = PassingMessages(h.m_owner, MSG_DEC_PASSING_BATCH);
  ASSERT_EQ(batches.size(), 1u);
  // Two passings are kept, 4714 and 4715, but only the first belongs to a configured decoder.
  ASSERT_EQ(batches[0].size(), 1u);
  EXPECT_EQ(batches[0][0].nTransponder, 4714u);
  EXPECT_EQ(batches[0][0].nDecoderId, 11);
}

TEST(ApplianceConnector, TheResentDayIsKeptWithItsDriversAndGoesOutAsOneBatchAtTheTick) {
  CConnectorHarness h;
  StateTheAppliance(h.m_fake);
  // The day: 250 passings (three arrays), one before the day, one of another kind.
  for (int i = 0; i < 250; ++i) h.m_fake.AddPassing(Passing(kApplianceNow - kDay + 1000 * (i + 1), i % 2 ? 11 : 12, 100 + i));
  // Neither of these two may be kept: the first lies one microsecond before the day, the second is
  // in time but has another kind. Of 252 passings, 250 remain.
  h.m_fake.AddPassing(Passing(kApplianceNow - kDay - 1, 11, 99));
  h.m_fake.AddPassing([] { auto p = Passing(kApplianceNow - 5, 11, 98); p.nKind = 1; return p; }());
  // Driver information over the time of the first passings only: 100 -> 500 -> 600 chained,
  // the later record applied to what the earlier made of it.
  h.m_fake.SetDriverInfo({{kApplianceNow - kDay, kApplianceNow - kDay + 1500, 100, 500},
                          {kApplianceNow - kDay, kApplianceNow - kDay + 1500, 500, 600},
                          {kApplianceNow - kDay + 5000, kApplianceNow, 101, 700}});
  // Loop 11 is configured through the settings, before the start, so its configuration is already
  // known when the connect delivers the day.
  h.m_owner.m_settings["QX/Decoders/Count"] = "1";
  for (const auto& [k, v] : std::map<std::string, std::string>{{"DecoderID", "11"}, {"TimelineID", "7"},
                                                               {"Photocell1Input", "1"}, {"Photocell2Input", "0"},
                                                               {"StartPulseInput", "2"}})
    h.m_owner.m_settings["QX/Decoders/Decoder0/" + k] = v;
  h.Start();
  h.Connect();
  EXPECT_TRUE(h.Connector().IsInitialLoaded());
  EXPECT_EQ(h.Connector().GetStoredPassings().GetCount(), 250);
  // Passing 1 has transponder 100 at 1000 microseconds into the day, inside the first two periods,
  // which end at 1500. The first record makes it 500 and the second makes that 600.
  EXPECT_EQ(h.Connector().GetStoredPassings().Lookup(1)->GetTransponder(), 600);
  // Passing 2 has transponder 101 at 2000 microseconds, but the record for 101 only starts at
  // 5000.
  EXPECT_EQ(h.Connector().GetStoredPassings().Lookup(2)->GetTransponder(), 101);  // outside its period
  // Loading the day sends nothing by itself; the whole batch waits for the tick.
  EXPECT_TRUE(h.m_owner.WithId(MSG_DEC_PASSING_BATCH).empty());
  h.Connector().OnTimer();
  const auto batches = PassingMessages(h.m_owner, MSG_DEC_PASSING_BATCH);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].size(), 125u);  // loop 11's half
  for (const SPassingSeen& p : batches[0]) EXPECT_EQ(p.nTimelineId, kTimeline);

  // Configuring loop 12 brings its kept passings out at once.
  h.m_owner.Clear();
  h.Configure(12, 8);
  const auto more = PassingMessages(h.m_owner, MSG_DEC_PASSING_BATCH);
  ASSERT_EQ(more.size(), 1u);
  // The batch is sent whole again, not just what is new: 125 passings of loop 11 and 125 of loop
  // 12.
  EXPECT_EQ(more[0].size(), 250u);

  // A disconnect forgets the day; the clients hear it at the next tick.
  h.m_owner.Clear();
  h.m_fake.SendState(qx::kStateDisconnected);
  h.Pump();
  EXPECT_EQ(h.Connector().GetStoredPassings().GetCount(), 0);
  EXPECT_FALSE(h.Connector().IsInitialLoaded());
  h.Connector().OnTimer();
  // One message with no passings in it is expected, not silence. The empty batch is how clients
  // learn that the earlier one no longer holds.
  const auto empty = PassingMessages(h.m_owner, MSG_DEC_PASSING_BATCH);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].empty());
}

TEST(ApplianceConnector, AuxiliaryEventsTakeTheInputOfTheirConfiguredDecoder) {
  CConnectorHarness h;
  ConnectConfigured(h);
  // The inputs come from the configuration made in ConnectConfigured: photocell 1 on input 1 and
  // the start pulse on input 2. Input 3 is assigned to nothing, so its event is dropped although
  // the decoder is configured.
  struct {
    const char* name;
    SQXAuxInfo event;
    bool bSent;
    uint8_t nBits, nPassingBits, nCalculatedBits;
  } cases[] = {
      {"input 1: photocell 1", AuxEvent(kApplianceNow, 0), true, 4, 2, 0},
      {"input 2: start pulse", AuxEvent(kApplianceNow, 1), true, 16, 1, 1},
      {"input 3: nothing", AuxEvent(kApplianceNow, 2), false, 0, 0, 0},
      {"unconfigured decoder", AuxEvent(kApplianceNow, 0, 9012), false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.m_owner.Clear();
    const uint32_t nId = h.m_fake.AddAuxEvent(c.event);
    h.Pump();
    const auto sent = PassingMessages(h.m_owner, MSG_DEC_PASSINGS);
    ASSERT_EQ(sent.size(), c.bSent ? 1u : 0u);
    if (!c.bSent) continue;
    const SPassingSeen& p = sent[0][0];
    EXPECT_EQ(p.nDecoderPassingId, static_cast<int32_t>(nId));
    EXPECT_EQ(p.nTransponder, 0u);
    EXPECT_EQ(p.nBits, c.nBits);
    EXPECT_EQ(p.nPassingBits, c.nPassingBits);
    EXPECT_EQ(p.nCalculatedBits, c.nCalculatedBits);
    EXPECT_EQ(p.nDecoderId, 11);
    EXPECT_EQ(p.nTimelineId, kTimeline);
  }
  // Live events are sent and forgotten; only resent ones are kept, as the next part shows.
  EXPECT_EQ(h.Connector().GetStoredAuxPassings().GetCount(), 0);

  // A resent event is kept with its input, so that a restore of (0, id) finds it.
  h.m_owner.Clear();
  const uint32_t nResent = h.m_fake.AddAuxEvent(AuxEvent(kApplianceNow, 1, 9011, qx::rec::kFlagResent));
  // The low byte 5 is input 6, which the decoder has no use for, so this event is not even kept.
  const uint32_t nDropped = h.m_fake.AddAuxEvent(AuxEvent(kApplianceNow, 5, 9011, qx::rec::kFlagResent));
  h.Pump();
  EXPECT_TRUE(h.m_owner.m_sent.empty());
  // This stops the test before the next line would read through a null pointer.
  ASSERT_NE(h.Connector().GetStoredAuxPassings().Lookup(nResent), nullptr);
  EXPECT_EQ(h.Connector().GetStoredAuxPassings().Lookup(nResent)->GetBits(), 16);
  EXPECT_EQ(h.Connector().GetStoredAuxPassings().Lookup(nDropped), nullptr);

  // A decoder without any input takes no event.
  CMessage request(MSG_DEC_DECODER_MODIFIED, 3, 0, 0);
  CDMDecoder settings;
  settings.SetId(11);
  settings.SetAssignedTimeline(kTimeline);
  // Only the four input words are set to zero. The timeline stays, so the decoder is still
  // configured and the event below can only be dropped for want of an input.
  for (int i = 0; i < 4; ++i) settings.SetWord38To41(i, 0);
  settings.Write(request);
  request.Rewind();
  h.Connector().OnDecoderModified(request);
  h.m_owner.Clear();
  h.m_fake.AddAuxEvent(AuxEvent(kApplianceNow, 0));
  h.Pump();
  EXPECT_TRUE(h.m_owner.WithId(MSG_DEC_PASSINGS).empty());
}

// --- client requests -----------------------------------------------------------------------

std::unique_ptr<CMessage> ModifyRequest(uint32_t nDecoderId, const std::function<void(CDMDecoder&)>& edit) {
  auto request = std::make_unique<CMessage>(MSG_DEC_DECODER_MODIFIED, 3, 0, 0);
  request->SetSource(CModuleAddress(5, 77, 0x1234));
  CDMDecoder settings;
  settings.SetId(nDecoderId);
  // The timeline is set before the edit runs, so a request configures the decoder unless the edit
  // sets the timeline to 0 itself.
  settings.SetAssignedTimeline(kTimeline);
  edit(settings);
  settings.Write(*request);
  request->Rewind();
  return request;
}

TEST(ApplianceConnector, DecoderSettingsAreHeldToWhatADecoderTakes) {
  // The rows show the ranges: gate time 100 to 1000, both photocells 20 to 10000, sync 20 to
  // 120000. Values outside are moved to the nearer end instead of being refused; 9999, one below
  // the upper end, passes unchanged.
  struct {
    const char* name;
    std::function<void(CDMDecoder&)> edit;
    int32_t nGate, nPhotocell1, nPhotocell2, nSync;
  } cases[] = {
      {"below and above", [](CDMDecoder& d) { d.SetGateTime(50); d.SetPhase1(50000); d.SetPhase2(5); d.SetSync(200000); },
       100, 10000, 20, 120000},
      {"the other bounds", [](CDMDecoder& d) { d.SetGateTime(5000); d.SetPhase1(1); d.SetPhase2(20000); d.SetSync(10); },
       1000, 20, 10000, 20},
      {"inside", [](CDMDecoder& d) { d.SetGateTime(240); d.SetPhase1(40); d.SetPhase2(9999); d.SetSync(5000); },
       240, 40, 9999, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CConnectorHarness h;
    StateTheAppliance(h.m_fake);
    h.Start();
    h.Connect();
    h.m_owner.Clear();
    auto request = ModifyRequest(11, [&](CDMDecoder& d) {
      // The row's values go in first, then two fields that every row shares: a squelch of 300,
      // which is held to 200, and a word that this decoder type does not keep.
      c.edit(d);
      d.SetSquelch(300);
      d.SetWord8(5);
    });
    h.Connector().OnDecoderModified(*request);
    // The broadcast carries the limited values, so the client that asked also learns what was
    // really taken.
    const std::vector<SDecoderSeen> sent = Decoders(h.m_owner, MSG_DEC_DECODER_MODIFIED);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].nGate, c.nGate);
    EXPECT_EQ(sent[0].nPhotocell1, c.nPhotocell1);
    EXPECT_EQ(sent[0].nPhotocell2, c.nPhotocell2);
    EXPECT_EQ(sent[0].nSync, c.nSync);
    EXPECT_EQ(h.Connector().GetApplianceDecoders().Lookup(11)->GetSquelch(), 200);
    EXPECT_EQ(sent[0].nWord8, 0xFFFF);  // type 48 keeps no timeline extra
    EXPECT_EQ(sent[0].nConnected, 1u);
    EXPECT_EQ(h.Connector().GetConfiguredDecoders().GetCount(), 1);
  }
}

TEST(ApplianceConnector, ATimelineOfZeroUnconfiguresAndBadOrUnknownRequestsChangeNothing) {
  CConnectorHarness h;
  ConnectConfigured(h);
  // Unknown decoder; a record cut short.
  auto unknown = ModifyRequest(99, [](CDMDecoder&) {});
  h.Connector().OnDecoderModified(*unknown);
  // This request would unconfigure decoder 11 if it were complete. Should a record lacking its
  // last three bytes be applied in part, the configured count below would fall to 0.
  auto cut = ModifyRequest(11, [](CDMDecoder& d) { d.SetAssignedTimeline(0); });
  CMessage shortRequest(MSG_DEC_DECODER_MODIFIED, 3, 0, 0);
  shortRequest.WriteBytes(cut->GetData(), cut->GetLength() - 3);
  shortRequest.Rewind();
  h.Connector().OnDecoderModified(shortRequest);
  EXPECT_TRUE(h.m_owner.m_sent.empty());
  // The two refused requests leave one such log line between them.
  EXPECT_EQ(h.m_owner.TextsOf("decodermessage").size(), 1u);
  EXPECT_EQ(h.Connector().GetConfiguredDecoders().GetCount(), 1);

  // It is the same request as the cut one, this time complete, so the different outcome comes from
  // the missing bytes alone.
  auto off = ModifyRequest(11, [](CDMDecoder& d) { d.SetAssignedTimeline(0); });
  h.Connector().OnDecoderModified(*off);
  const std::vector<SDecoderSeen> sent = Decoders(h.m_owner, MSG_DEC_DECODER_MODIFIED);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].nConnected, 0u);
  EXPECT_EQ(h.Connector().GetConfiguredDecoders().GetCount(), 0);
  // The test does not call SaveSettings here, so the new count was stored while the request was
  // handled.
  EXPECT_EQ(h.m_owner.m_settings["QX/Decoders/Count"], "0");
}

// What a port request carries differs, a whole port record when adding and just an id when
// removing, so the caller writes it. The rewind comes last so that the connector reads from the
// beginning.
std::unique_ptr<CMessage> PortRequest(uint16_t nId, const std::function<void(CMessage&)>& write) {
  auto request = std::make_unique<CMessage>(nId, 3, 0, 0);
  request->SetSource(CModuleAddress(5, 77, 0x1234));
  write(*request);
  request->Rewind();
  return request;
}

TEST(ApplianceConnector, AClientsPortFindsItsDecoderAndARemovedPortTakesTheConfigurationAlong) {
  CConnectorHarness h;
  StateTheAppliance(h.m_fake);
  h.Start();
  h.Connect();
  h.m_owner.Clear();
  auto Add = [&](CDMPort::EPortType nType, const std::string& strHost, uint32_t nTcpPort) {
    h.Connector().OnPortAdded(*PortRequest(MSG_DEC_PORT_ADDED, [&](CMessage& m) {
      CDMPort port;
      port.SetType(nType);
      port.SetHost(strHost);
      port.SetTcpPort(nTcpPort);
      port.SetId(1234);  // the client's id, which the connector replaces with its own
      port.Write(m);
    }));
  };
  // Each of these three differs from the accepted request below in one point: the type, the port
  // value, or a host that is no address. None may produce a message.
  Add(CDMPort::kSerial, "10.20.0.12", 3200);
  Add(CDMPort::kTcpIp, "10.20.0.12", 3100);  // another decoder's port value
  Add(CDMPort::kTcpIp, "not an address", 3200);
  EXPECT_TRUE(h.m_owner.m_sent.empty());
  Add(CDMPort::kTcpIp, "10.20.0.12", 3200);
  // The port is announced before the decoder that names it, so a client already knows the id when
  // it reads the decoder.
  EXPECT_EQ(h.m_owner.Ids(), (std::vector<uint16_t>{MSG_DEC_PORT_ADDED, MSG_DEC_DECODER_MODIFIED}));
  // This is a copy decoded from the broadcast. It holds the connector's id instead of the client's
  // 1234, and the removal below has to use that one.
  const CDMPort port = PortOf(h.m_owner.m_sent[0]);
  EXPECT_EQ(port.GetHost(), "10.20.0.12");
  EXPECT_EQ(port.GetTcpPort(), 3200u);
  EXPECT_EQ(DecoderOf(h.m_owner.m_sent[1]).nPort, port.GetId());

  // Removing it: the decoder loses port, connection and configuration; the port record stays.
  h.Configure(12, kTimeline);
  h.m_owner.Clear();
  // No port has this id, so the request must pass without a message and leave the configuration
  // alone.
  h.Connector().OnPortRemoved(*PortRequest(MSG_DEC_PORT_REMOVED, [](CMessage& m) { m.WriteUInt(4321); }));
  EXPECT_TRUE(h.m_owner.m_sent.empty());
  h.Connector().OnPortRemoved(*PortRequest(MSG_DEC_PORT_REMOVED, [&](CMessage& m) { m.WriteUInt(port.GetId()); }));
  // Removal goes the other way round: the decoder lets go of the port first, and only then is the
  // port reported as removed.
  EXPECT_EQ(h.m_owner.Ids(), (std::vector<uint16_t>{MSG_DEC_DECODER_MODIFIED, MSG_DEC_PORT_REMOVED}));
  const SDecoderSeen decoder = DecoderOf(h.m_owner.m_sent[0]);
  EXPECT_EQ(decoder.nPort, -1);
  EXPECT_EQ(decoder.nConnected, 0u);
  EXPECT_EQ(h.Connector().GetConfiguredDecoders().GetCount(), 0);
  EXPECT_EQ(h.Connector().GetPorts().GetCount(), 1);
}

TEST(ApplianceConnector, ARestoreSendsTheFoundPassingsWithTheirCountAndTheRestAsTheBatch) {
  CConnectorHarness h;
  ConnectConfigured(h);
  // The ids are collected because the fake assigns them and the requests below have to name them.
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(h.m_fake.AddPassing(Passing(kApplianceNow - 100 + i, 11, 500 + i, qx::rec::kFlagResent)));
  const uint32_t nAux = h.m_fake.AddAuxEvent(AuxEvent(kApplianceNow - 50, 0, 9011, qx::rec::kFlagResent));
  h.Pump();
  h.m_owner.Clear();
  CMessage request(MSG_DEC_RESTORE_PASSINGS, 3, 0, 0);
  request.SetSource(CModuleAddress(5, 77, 0x1234));
  // The count is followed by pairs of a kind and an id, with 1 for a transponder passing and 0 for
  // an auxiliary event. The kind chooses which store is searched, so ids[2] asked for with kind 0
  // is not found.
  request.WriteUInt(4);
  request.WriteUInt(1).WriteUInt(ids[0]);
  request.WriteUInt(1).WriteUInt(9999);  // not kept
  request.WriteUInt(0).WriteUInt(ids[2]);  // kept, but as a transponder passing
  request.WriteUInt(0).WriteUInt(nAux);
  request.Rewind();
  h.Connector().RestorePassings(request);
  EXPECT_EQ(h.m_owner.Ids(), (std::vector<uint16_t>{MSG_DEC_PASSINGS, MSG_DEC_PASSING_BATCH}));
  const auto restored = PassingsOf(h.m_owner.m_sent[0]);
  // The found passings come in the order of the request, with the transponder passing and the
  // auxiliary event in one message.
  EXPECT_EQ(IdsOf(restored), (std::vector<int32_t>{static_cast<int32_t>(ids[0]), static_cast<int32_t>(nAux)}));
  for (const SPassingSeen& p : restored) EXPECT_EQ(p.nTimelineId, kTimeline);
  // What was restored has left the batch. The passing asked for with the wrong kind is still in
  // it.
  EXPECT_EQ(IdsOf(PassingsOf(h.m_owner.m_sent[1])),
            (std::vector<int32_t>{static_cast<int32_t>(ids[1]), static_cast<int32_t>(ids[2])}));

  // A count beyond the payload is dropped whole.
  h.m_owner.Clear();
  CMessage hostile(MSG_DEC_RESTORE_PASSINGS, 3, 0, 0);
  // With eight bytes per pair, this count needs 0x200000000 bytes, which wraps to 0 in 32 bits.
  // The count has to be checked against the payload without such a product, or it would seem to
  // fit.
  hostile.WriteUInt(0x40000000).WriteUInt(1).WriteUInt(ids[1]);
  hostile.Rewind();
  h.Connector().RestorePassings(hostile);
  EXPECT_TRUE(h.m_owner.m_sent.empty());
  // The one complete pair in the refused request names ids[1]. It must still be kept, so nothing
  // was restored before the count was rejected.
  EXPECT_EQ(h.Connector().GetStoredPassings().GetCount(), 2);

  // The appliance resending what a client restored does not bring it back into the batch.
  h.m_fake.ResendPassing(ids[0]);
  h.Pump();
  EXPECT_EQ(h.Connector().GetStoredPassings().GetCount(), 2);
}

// --- the password --------------------------------------------------------------------------

void Connect294(CConnectorHarness& h, const std::string& strHost, const std::string& strUser,
                const std::string& strPassword) {
  h.RequestConnect(strHost, strUser, strPassword);
}

TEST(ApplianceConnector, AConnectWithoutPasswordReusesTheKeptOneOnlyForItsHostAndUser) {
  CConnectorHarness h;
  CQXFakeAppliance other("10.20.0.99");
  h.m_fake.SetCredentials("timer", kPassword);
  // The second appliance accepts the same user and password. If the kept password were sent there,
  // the login would succeed, so a missing connection has to come from the connector's own refusal.
  other.SetCredentials("timer", kPassword);
  h.Start();
  Connect294(h, kHost, "timer", kPassword);
  ASSERT_TRUE(h.Connector().IsConnected());
  h.m_fake.SendState(qx::kStateDisconnected);
  h.Pump();
  // Taking the call log also empties it, so the cases only see library calls made by their own
  // request.
  qxstandin::TakeCallLog();
  h.m_owner.Clear();

  struct {
    const char* name;
    std::string strHost, strUser, strPassword;
    bool bConnects;
  } cases[] = {
      {"placeholder, kept host and user", kHost, "timer", CQXConnector::kPasswordPlaceholder, true},
      {"empty, kept host and user", kHost, "timer", "", true},
      {"placeholder, another host", "10.20.0.99", "timer", CQXConnector::kPasswordPlaceholder, false},
      {"empty, another user", kHost, "admin", "", false},
      {"given, another host", "10.20.0.99", "timer", kPassword, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect294(h, c.strHost, c.strUser, c.strPassword);
    // A refused request must not reach the library at all. Checking only for a missing connection
    // would not show whether the password had already been handed over.
    const bool bCalled = !qxstandin::TakeCallLog().empty();
    EXPECT_EQ(bCalled, c.bConnects);
    EXPECT_EQ(h.Connector().IsConnected(), c.bConnects);
    EXPECT_EQ(h.m_owner.TextsOf("connectrefused").size(), c.bConnects ? 0u : 1u);
    ASSERT_FALSE(h.m_owner.TextsOf(c.bConnects ? "connectrequest" : "connectrefused").empty());
    // Who asked is in the log line.
    EXPECT_NE(h.m_owner.TextsOf(c.bConnects ? "connectrequest" : "connectrefused")[0].find("77"), std::string::npos);
    // A case that connected is ended before the next one, and the notice has to come from the
    // appliance it was connected to.
    if (h.Connector().IsConnected()) {
      (c.strHost == kHost ? h.m_fake : other).SendState(qx::kStateDisconnected);
      h.Pump();
    }
    // The disconnect may have made library calls too; they are thrown away so that the next case
    // does not count them as its own.
    qxstandin::TakeCallLog();
    h.m_owner.Clear();
  }
}

TEST(ApplianceConnector, ThePasswordNeverLeavesTheModuleAndLivesInAPrivateFile) {
  CConnectorHarness h;
  // An older settings file held it: it moves to its own file.
  h.m_owner.m_settings["QX/Password"] = "qxadmin";
  h.m_fake.SetCredentials("timer", kPassword);
  StateTheAppliance(h.m_fake);
  // A umask only takes permissions away. With 0 the file gets just the mode the connector asks
  // for, so a strict mask on the test machine cannot hide a wrong one. The mask belongs to the
  // whole process and is put back right after the start.
  const mode_t nOldMask = ::umask(0);  // even so the file is private
  h.Start();
  ::umask(nOldMask);
  EXPECT_EQ(h.m_owner.m_settings.count("QX/Password"), 0u);
  Connect294(h, kHost, "timer", kPassword);
  h.Configure(11, kTimeline);
  // A passing, a status, the connection reply, a lost connection and a save follow, so that many
  // different outputs exist when the password is searched for.
  h.m_fake.AddPassing(Passing(kApplianceNow, 11, 4711));
  h.m_fake.SendStatus({11, 2, 120, 10});
  h.Pump();
  CMessage reply(MSG_DEC_APPLIANCE_CONNECTION, 0, 0, 0);
  h.Connector().WriteConnection(reply);
  h.m_fake.SendState(qx::kStateLost);
  h.Pump();
  h.Connector().SaveSettings();

  EXPECT_FALSE(Contains(std::vector<uint8_t>(reply.GetData(), reply.GetData() + reply.GetLength()), kPassword));
  // The owner is not cleared anywhere in this test, so the search covers every broadcast and log
  // line since the start.
  for (const SBroadcast& b : h.m_owner.m_sent) EXPECT_FALSE(Contains(b.payload, kPassword)) << b.nId;
  for (const SLogged& l : h.m_owner.m_log) EXPECT_EQ(l.strText.find(kPassword), std::string::npos) << l.strLabel;
  for (const std::string& line : qxstandin::TakeCallLog()) EXPECT_EQ(line.find(kPassword), std::string::npos);
  for (const auto& [k, v] : h.m_owner.m_settings) EXPECT_EQ(v.find(kPassword), std::string::npos) << k;

  struct stat st {};
  ASSERT_EQ(::stat(h.PasswordFile().c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream file(h.PasswordFile());
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::string strStored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The file holds the password and nothing else, not even a line end, and the one given at the
  // connect has replaced the older one moved there at the start.
  EXPECT_EQ(strStored, kPassword);

  // The next start reads it back: a reconnect without it works.
  CConnectorHarness next;
  // copy_file does not create directories, and the new harness has not started yet, so the folder
  // is made first.
  std::filesystem::create_directories(std::filesystem::path(next.PasswordFile()).parent_path());
  std::filesystem::copy_file(h.PasswordFile(), next.PasswordFile());
  // The password counts only for the host and user it was kept with, and those come from the
  // settings. The file alone would not be enough for the reconnect.
  next.m_owner.m_settings = h.m_owner.m_settings;
  next.m_fake.SetCredentials("timer", kPassword);
  next.Start();
  Connect294(next, kHost, "timer", "");
  EXPECT_TRUE(next.Connector().IsConnected());
}

}  // namespace
