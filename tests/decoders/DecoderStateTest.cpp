// One decoder's state: its commands, what its records change, the numbering of its passings
// with the recovery of gaps, client settings and their limits, its block of Devices.dat, the
// record clients read, and the special transponders of its passings.
#include <gtest/gtest.h>

#include "DecoderStateSupport.h"
#include "decoders/DecoderTones.h"
#include "decoders/state/DecPassing.h"
#include "decoders/state/Decoder.h"
#include "model/DMDecoder.h"

namespace {

using namespace statetest;

// The expected texts spell these two values out, "connected on port 3" and an address ending in
// AB-CD-EF, so a change here must be carried into the label and status row test.
constexpr int32_t kPort = 3;
constexpr uint32_t kId = 0x00ABCDEF;

// One decoder set straight on the capturing host, with no decoder list between them. What the list
// would do in service, such as starting a due recovery or ticking a stalled one, a test must call
// for itself.
class DecoderStateTest : public ::testing::Test {
 protected:
  // A passing record of the decoder, read as the list reads it.
  std::unique_ptr<CDecPassing> Read(uint32_t nPassingId, uint32_t nTransponder, uint16_t nFlags = 0,
                                    bool* pDeliver = nullptr) {
    auto p = std::make_unique<CDecPassing>(decoder);
    SDecPassRecord r;
    // The record goes through its message form and back, so the id, transponder and flags reach
    // Read as they would from a decoder.
    EXPECT_TRUE(ReadDecMessage(*Passing(kPort, kId, nPassingId, nTransponder, 1000, nFlags), r));
    // The result tells whether the record stands for a passing to deliver. It is handed out
    // through pDeliver, and callers that pass null do without it.
    const bool b = p->Read(r);
    if (pDeliver) *pDeliver = b;
    return p;
  }
  // Takes one passing through Read and OnPassing. Whether it was resent is told twice, as a flag
  // in the record and as an argument, and the two must agree.
  void Track(uint32_t nPassingId, bool bResent = false) {
    auto p = Read(nPassingId, 100, bResent ? CDecPassing::kFlagResent : 0);
    decoder.OnPassing(*p, bResent);
  }

  // Declared before the decoder, which is built on it and sends through it: members are
  // constructed in this order and destroyed in reverse.
  CFakeHost host;
  CDecoder decoder{kPort, kId, host};
};

// Each operation must send exactly one command, with the port and decoder id in front. The rows
// share one decoder, so what one row changes in it is still there for the rows after it.
TEST_F(DecoderStateTest, CommandsCarryPortDecoderAndTheirValues) {
  struct SCase {
    const char* pszName;
    std::function<void(CDecoder&)> op;
    uint16_t nId;
    std::function<void(CMessage&)> check;
    // Null leaves the log unchecked for that row; it does not demand that nothing was logged.
    const char* pszLabel;
  };
  const SCase cases[] = {
      {"timeline request", [](CDecoder& d) { d.RequestTimelineSettings(); }, MSG_DEC_TIMELINE_CONFIG,
       [](CMessage& m) { EXPECT_EQ(8u, m.GetLength()); }, nullptr},
      {"passings info request", [](CDecoder& d) { d.RequestPassingsInfo(); }, MSG_DEC_PASSINGS_INFO,
       [](CMessage& m) {
         SDecPassingsInfoCommand c;
         ASSERT_TRUE(ReadsWhole(m, c));
         // The key is the host's session. The passings info test below uses the same number for
         // the server's own session and the number plus one for a foreign one.
         EXPECT_EQ(1'700'000'000u, c.nSessionKey);
         EXPECT_FALSE(c.bHasSessionCount);
       },
       "session"},
      {"session id", [](CDecoder& d) { d.SetSessionId(1); }, MSG_DEC_PASSINGS_INFO,
       [](CMessage& m) {
         SDecPassingsInfoCommand c;
         ASSERT_TRUE(ReadsWhole(m, c));
         // Setting a session count uses the same command id as asking for the info; the optional
         // count at the end tells the two apart.
         EXPECT_TRUE(c.bHasSessionCount);
         EXPECT_EQ(1u, c.nSessionCount);
       },
       "session"},
      {"beep", [](CDecoder& d) { d.SendBeep(440, 100, 10); }, MSG_DEC_BEEP,
       [](CMessage& m) {
         SDecBeep c;
         ASSERT_TRUE(ReadsWhole(m, c));
         EXPECT_EQ(440, c.nFrequency);
         EXPECT_EQ(10, c.nHold);
       },
       nullptr},
      {"display", [](CDecoder& d) { d.SendDisplay(1, 2); }, MSG_DEC_DISPLAY,
       [](CMessage& m) {
         SDecDisplayCommand c;
         ASSERT_TRUE(ReadsWhole(m, c));
         EXPECT_EQ(2u, c.nEnter);
       },
       nullptr},
      {"two-way", [](CDecoder& d) { d.SendTwoWay(77, -5, 9); }, MSG_DEC_TWO_WAY_SEND,
       [](CMessage& m) {
         SDecTwoWaySend c;
         ASSERT_TRUE(ReadsWhole(m, c));
         EXPECT_EQ(77u, c.nTransponder);
         // A negative number shows that the sign survives the 64-bit field.
         EXPECT_EQ(-5, c.nValue64);
         EXPECT_EQ(9, c.nValue);
       },
       nullptr},
      {"power off", [](CDecoder& d) { d.PowerOff(); }, MSG_DEC_POWER_OFF_CMD, nullptr, "decoderpoweroff"},
      {"reset", [](CDecoder& d) { d.Reset(); }, MSG_DEC_RESET, nullptr, "decoderreset"},
      {"clear", [](CDecoder& d) { d.ClearPassings(); }, MSG_DEC_CLEAR_PASSINGS, nullptr, "decoderclear"},
      {"1103", [](CDecoder& d) { d.SendCommand1103(); }, MSG_DEC_COMMAND_1103, nullptr, nullptr},
      {"network settings", [](CDecoder& d) { d.SendNetworkSettings(); }, MSG_DEC_NETWORK_CONFIG,
       [](CMessage& m) {
         SDecNetworkCommand c;
         ASSERT_TRUE(ReadsWhole(m, c));
         EXPECT_TRUE(c.bHasValues);
         EXPECT_EQ(1, c.values.nPortSetting);
       },
       "decodernetworkchange"},
      {"timing settings", [](CDecoder& d) { d.SendTimingSettings(); }, MSG_DEC_TIMING_CONFIG,
       [](CMessage& m) {
         SDecTimingCommand c;
         ASSERT_TRUE(ReadsWhole(m, c));
         // Nothing was set on this decoder, so 240 and 5000 are the values it starts with.
         EXPECT_EQ(240u, c.values.nGateTime);
         EXPECT_EQ(5000u, c.values.nSyncTime);
       },
       "timingsettingschange"},
      {"timeline settings", [](CDecoder& d) { d.SendTimelineSettings(); }, MSG_DEC_TIMELINE_CONFIG,
       [](CMessage& m) {
         SDecTimelineCommand c;
         ASSERT_TRUE(ReadsWhole(m, c));
         EXPECT_EQ(257u, c.nTimelineId);
         // The gate time travels in the timeline command as well as in the timing command, and
         // both must carry the value the decoder holds.
         EXPECT_EQ(240u, c.nGateTime);
       },
       "timelinesettingschange"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    host.Clear();
    c.op(decoder);
    // Stops the test on a wrong count, since the next line takes the first element.
    ASSERT_EQ(1u, host.commands.size());
    CMessage& m = *host.commands[0];
    EXPECT_EQ(c.nId, m.m_nId);
    EXPECT_EQ(std::make_pair(kPort, kId), Target(m));
    if (c.check) c.check(m);
    if (c.pszLabel) {
      ASSERT_EQ(1u, host.logged.size());
      EXPECT_EQ(c.pszLabel, host.logged[0].strLabel);
      EXPECT_EQ(kId, host.logged[0].nUserValue);
    }
  }
}

// Without the enable-special value the flash command would reach a decoder not prepared for
// it: nothing is sent.
TEST_F(DecoderStateTest, FirmwareSwitchNeedsTheEnableSpecialValue) {
  decoder.SwitchFirmware(7);
  EXPECT_TRUE(host.commands.empty());
  // The refused switch still leaves one line in the log under the label that the successful one
  // uses.
  EXPECT_EQ(1u, host.CountLabel("decoderflash"));
  host.Clear();
  host.bEnableSpecial = true;
  decoder.SwitchFirmware(7);
  // The order counts: the enable-special command has to come before the flash command it prepares
  // the decoder for.
  EXPECT_EQ((std::vector<uint16_t>{MSG_DEC_ENABLE_SPECIAL, MSG_DEC_FLASH}), host.CommandIds());
  SDecFlashCommand flash;
  ASSERT_TRUE(ReadsWhole(*host.commands[1], flash));
  EXPECT_EQ(7u, flash.nValue);
  EXPECT_TRUE(host.Logged("decoderflash", "Switch firmware sent."));
}

// A live id more than one above the last held shows a gap. From 100 to 105 the ids 101 to 104 are
// missing, so four are asked for and the progress total is 4.
TEST_F(DecoderStateTest, GapInLiveIdsIsFetchedAgain) {
  Track(100);
  host.Clear();
  Track(105);
  EXPECT_TRUE(host.Logged("passingsmissed", "Passing with IDs 101 - 104 missed."));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{101, 104}}), Asked(host));
  EXPECT_EQ(4u, decoder.GetProgressTotal());

  // Resent passings never lower the last id held.
  Track(102, true);
  // Were it lowered to 102, a live 106 would look like a new gap from 103 to 105, though 105 is
  // already held.
  EXPECT_EQ(105, decoder.GetLastPassingId());
}

// However wide the gap, all of it is asked for: in pieces the decoder takes, each once the one
// before is answered. Devices.dat's last id stays below what is still missing.
TEST_F(DecoderStateTest, WideGapIsFetchedPieceByPiece) {
  // The first passing has nothing before it to compare with and asks for nothing. The second
  // leaves 1299 - 101 + 1 = 1199 ids missing, more than the 500 that one request covers.
  for (uint32_t n : {100, 1300}) Track(n);
  EXPECT_TRUE(host.Logged("passingsmissed", "Passing with IDs 101 - 1299 missed."));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{101, 600}}), Asked(host));
  // Progress counts the whole gap from the start, not the 500 ids of the piece under way.
  EXPECT_EQ(1199u, decoder.GetProgressTotal());
  EXPECT_TRUE(host.Sent(MSG_DEC_PASSINGS_IN_MEMORY).empty());
  EXPECT_EQ(1300, decoder.GetLastPassingId());
  // The two ids part while a gap is open. A server that started again from 1300 would never ask
  // for 101 to 1299; from 100 it fetches them.
  EXPECT_EQ(100, decoder.GetSavedLastPassingId());

  // An answer for another range moves nothing on.
  decoder.OnResendDone(5, 9);
  // The piece under way is 101 to 600, so an answer for 5 to 9 does not match it and the next
  // piece stays unasked.
  EXPECT_EQ(1u, Asked(host).size());
  for (uint32_t n = 101; n <= 600; ++n) decoder.OnDelivered(n, false);
  decoder.OnResendDone(101, 600);
  decoder.OnResendDone(101, 600);  // late twin: nothing more
  // The first answer for 101 to 600 brings on 601 to 1100. The second no longer matches the piece
  // under way, otherwise 1101 to 1299 would be asked for too early.
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{101, 600}, {601, 1100}}), Asked(host));
  // All ids up to 600 are in and 601 is still missing, so the saved id may rise to 600 and no
  // further.
  EXPECT_EQ(600, decoder.GetSavedLastPassingId());
  // A piece left unanswered is given up after its wait; its ids are still awaited.
  for (uint32_t i = 0; i < CDecoder::kResendStallTicks; ++i) decoder.TickRecovery();
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{101, 600}, {601, 1100}, {1101, 1299}}), Asked(host));
  // Giving up the wait for 601 to 1100 lets the last piece go out but does not write its ids off:
  // 700 can still arrive late and be taken as missing.
  EXPECT_TRUE(decoder.IsMissing(700));
  // What the decoder answers it no longer holds is missing no more.
  decoder.OnResendDone(601, 1100);
  decoder.OnResendDone(1101, 1299);
  // None of 601 to 1299 was delivered here. The two answers alone close the gap, and the saved id
  // jumps from 600 to the last id held. The late answer for the piece given up counts too, without
  // causing a fourth request.
  EXPECT_EQ(1300, decoder.GetSavedLastPassingId());
  EXPECT_EQ(3u, Asked(host).size());
}

// Follows one order for each row: the last passing held, the account of the passing file, the
// passings info, a clock sample, then the start of the recovery. The info just sets the range; the
// request goes out at the last step.
TEST_F(DecoderStateTest, PassingsInfoSetsTheRangeThatTheNextClockOffsetFetches) {
  struct SCase {
    const char* pszName;
    // Also the lower bound of an ordinary fetch: with 50 held and 10 to 60 in the decoder's
    // memory, 51 to 60 are asked for.
    int32_t nLastHeld;  // -1: none
    uint32_t nKey, nCount, nFirst, nLast;
    // Expected where the key is the server's own but the session count is 0. The ids may have
    // started afresh, so the last held is no bound and the fetch covers 10 to 60, the ids below 50
    // included.
    bool bPowerCycle;
    int64_t nFetchFirst, nFetchLast;  // -1: nothing fetched
    // What the passing file holds of the decoder (first > last: no account).
    uint32_t nStoredFirst = 1, nStoredLast = 0;
  };
  // The server's own session; s + 1 in the rows stands for a decoder that was set up by another
  // one.
  const uint32_t s = 1'700'000'000;
  const SCase cases[] = {
      {"ids after the last held", 50, s, 1, 10, 60, false, 51, 60},
      {"nothing missing", 60, s, 1, 10, 60, false, -1, -1},
      // What a decoder of another session made since the server took its last passing: as its
      // next live passing would show missing. Nothing of what it held before the server saw it.
      {"another session's passings after the last held", 50, s + 1, 1, 10, 60, false, 51, 60},
      {"another session's passings, none held", -1, s + 1, 1, 10, 60, false, -1, -1},
      {"power cycle: the whole memory", 50, s, 0, 10, 60, true, 10, 60},
      {"a cleared decoder's inverted range", -1, s, 1, 1, 0, false, -1, -1},
      {"range below the last held", 80, s, 1, 10, 60, false, -1, -1},
      // Another connection spoke in the decoder's name with ids of its own: what the file lacks
      // of the memory the decoder reports is fetched, nothing before the file's first id of it.
      {"range below the last held, the file lacking part of it", 80, s, 1, 10, 60, false, 31, 60, 10, 30},
      {"range below the last held, the file holding it", 80, s, 1, 10, 60, false, -1, -1, 10, 60},
      {"nothing before the file's first id of it", 80, s, 1, 10, 60, false, 51, 60, 41, 50},
  };
  // Each row gets its own host and decoder, so the command counts below belong to that row alone.
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeHost h;
    CDecoder d(kPort, kId, h);
    if (c.nLastHeld != -1) {
      CDecPassing p(d);
      SDecPassRecord r;
      r.nPassingId = static_cast<uint32_t>(c.nLastHeld);
      p.Read(r);
      d.OnPassing(p, false);
    }
    if (c.nStoredFirst <= c.nStoredLast) {
      CPassingIdSet stored;
      stored.AddRange(c.nStoredFirst, c.nStoredLast);
      // The file must also hold the last passing held. Rows with an account therefore need a last
      // id, since -1 would be added as 4294967295. In the final row the file has 41 to 50 and 80:
      // 51 to 60 are fetched, while 10 to 40 lie before its first id and are left.
      stored.Add(static_cast<uint32_t>(c.nLastHeld));
      d.OnStored(stored, true);
    }
    d.OnRecord(*PassingsInfo(kPort, kId, c.nKey, c.nCount, c.nFirst, c.nLast));
    EXPECT_TRUE(d.HasPassingsInfo());
    EXPECT_EQ(c.bPowerCycle, h.Logged("decoderpowercycle", "Power cycle detected."));
    // A power cycle gives the decoder the session count 1.
    EXPECT_EQ(c.bPowerCycle ? 1u : 0u, h.Commands(MSG_DEC_PASSINGS_INFO).size());
    // The range is known by now, but the decoder has no clock offset yet, and its passings do not
    // count before it has one.
    EXPECT_TRUE(h.Commands(MSG_DEC_RESEND).empty());
    d.AddClockSample(CClockMeasure::SAnswer{123, 0, 0});
    // The decoder list starts it, once the decoder's held passings went through.
    EXPECT_TRUE(h.Commands(MSG_DEC_RESEND).empty());
    // A range that holds nothing to fetch may still be due: nothing is asked.
    if (c.nFetchFirst != -1) EXPECT_TRUE(d.IsRecoveryDue());
    d.StartDueRecovery();
    const auto resends = h.Commands(MSG_DEC_RESEND);
    if (c.nFetchFirst == -1) {
      EXPECT_TRUE(resends.empty());
      continue;
    }
    ASSERT_EQ(1u, resends.size());
    SDecResendCommand r;
    ASSERT_TRUE(ReadsWhole(*resends[0], r));
    EXPECT_EQ(c.nFetchFirst, r.nFirstId);
    EXPECT_EQ(c.nFetchLast, r.nLastId);
    // Both ends belong to the range: 51 to 60 makes 10, and the power cycle's 10 to 60 makes 51.
    EXPECT_EQ(static_cast<uint32_t>(c.nFetchLast - c.nFetchFirst + 1), d.GetProgressTotal());
    // The range is fetched once.
    d.RestartClockOffset(0);
    d.StartDueRecovery();
    EXPECT_EQ(1u, h.Commands(MSG_DEC_RESEND).size());
  }
}

TEST_F(DecoderStateTest, PassingsInfoStartsTheTuneAndEachBeepPlaysTheNext) {
  CDecoderTones tones("/nonexistent/");
  tones.LoadText("T120 4C2 4D2");
  host.pTones = &tones;
  // The host's own session with a count of 1 is the plain case; a count of 0 would be taken for a
  // power cycle.
  decoder.OnRecord(*PassingsInfo(kPort, kId, host.nSession, 1));
  SDecBeep beep{kPort, kId, 1, 1, 1};
  decoder.OnRecord(*MakeDecMessage(beep));
  decoder.OnRecord(*MakeDecMessage(beep));
  const auto beeps = host.Commands(MSG_DEC_BEEP);
  // Three records came in, the info and two beeps, and the tune's two notes make two commands.
  // They carry the tune's frequencies, not the 1 of the incoming beeps.
  ASSERT_EQ(2u, beeps.size());
  SDecBeep first, second;
  ASSERT_TRUE(ReadsWhole(*beeps[0], first));
  ASSERT_TRUE(ReadsWhole(*beeps[1], second));
  EXPECT_EQ(tones.GetTones()[0].nFrequency, first.nFrequency);
  EXPECT_EQ(tones.GetTones()[1].nFrequency, second.nFrequency);
}

TEST_F(DecoderStateTest, VersionOfOldFirmwareIsLoggedWithAWarning) {
  decoder.SetConnected(true, false);
  // The two sides of the limit: 103 is still old firmware, 104 is not.
  for (uint16_t nBuild : {103, 104}) {
    host.Clear();
    decoder.OnRecord(*Version(kPort, kId, 10, "P3 decoder", nBuild));
    const bool bOld = nBuild < 104;
    const auto texts = host.Texts(bOld ? "decoderwrongfirmware" : "decoderversion");
    ASSERT_EQ(1u, texts.size()) << nBuild;
    // Searching backwards from position 0 finds the text only at the very start, so this is a test
    // of the beginning; the firmware hint may follow it.
    EXPECT_EQ(0u, texts[0].rfind("P3 decoder (v4.1, build " + std::to_string(nBuild) + ", gps)", 0)) << texts[0];
    EXPECT_EQ(bOld, texts[0].find("firmware update") != std::string::npos);
    EXPECT_EQ(1u, host.Sent(MSG_DEC_DECODER_MODIFIED).size());
  }
}

// The label and the status row: the decoder's own texts escaped, never a format; the version
// and its hints only once the decoder has reported its version since the start.
TEST_F(DecoderStateTest, LabelAndStatusRowShowTheDecoderWithItsHints) {
  // The last three groups are the low three bytes of kId. Its top byte, zero here, does not show.
  const std::string strId = "02-4B-51-AB-CD-EF";
  EXPECT_EQ(decoder.GetLabel(), "Unknown (" + strId + "): ");
  // Before a version record the name is "Unknown" and the version and hint cells are empty.
  EXPECT_EQ(decoder.GetStatusRow(), "<tr><td>Unknown</td><td>" + strId + "</td><td>disconnected</td><td></td><td></td></tr>");

  // The label takes the name as it came, the row takes it escaped, so the two expected names
  // differ in the first case. The hints are independent: a build below 104 asks for firmware, a
  // type not given asks for software, and the last case has both, firmware first.
  const struct {
    const char* pszName;
    uint32_t nType;
    uint16_t nBuild;
    const char* pszShownName;
    const char* pszHints;
  } kCases[] = {
      {"Finish %s <1>", 10, 200, "Finish %s &lt;1&gt;", ""},
      {"P3 decoder", 10, 103, "P3 decoder", "Update decoder firmware"},
      {"P98 decoder", CDecoder::kTypeNotGiven, 104, "P98 decoder", "Update software"},
      {"P98 decoder", CDecoder::kTypeNotGiven, 12, "P98 decoder", "Update decoder firmware<br>Update software"},
  };
  // Needed for the port in the third cell; without it the row would say "disconnected".
  decoder.SetConnected(true, false);
  for (const auto& c : kCases) {
    decoder.OnRecord(*Version(kPort, kId, c.nType, c.pszName, c.nBuild));
    EXPECT_EQ(decoder.GetLabel(), std::string(c.pszName) + " (" + strId + "): ");
    EXPECT_EQ(decoder.GetStatusRow(), std::string("<tr><td>") + c.pszShownName + "</td><td>" + strId +
                                          "</td><td>connected on port 3</td><td>v4.1 build " +
                                          std::to_string(c.nBuild) + "</td><td>" + c.pszHints + "</td></tr>")
        << c.pszName << " " << c.nBuild;
  }
}

TEST_F(DecoderStateTest, TimingRecordChangesOnlyGivenValues) {
  SDecTimingRecord r;
  r.nPort = kPort;
  r.nDecoderId = kId;
  decoder.OnRecord(*MakeDecMessage(r));  // nothing given
  // A field that the record leaves at its default counts as not given, so an empty record changes
  // nothing and clients hear nothing.
  EXPECT_TRUE(host.sent.empty());
  r.values.nGateTime = 400;
  r.values.nSyncTime = 5000;  // as held
  decoder.OnRecord(*MakeDecMessage(r));
  EXPECT_EQ(400, decoder.GetGateTime());
  // Not given in the record, so the starting value stays.
  EXPECT_EQ(40, decoder.GetPhotocell1Time());
  EXPECT_TRUE(host.Logged("gatetime", "Gate time set to 400"));
  // One message for the record, and the sync time of 5000 adds none, being the value already held.
  EXPECT_EQ(1u, host.Sent(MSG_DEC_DECODER_MODIFIED).size());
  decoder.OnRecord(*MakeDecMessage(r));  // the same again
  EXPECT_EQ(1u, host.Sent(MSG_DEC_DECODER_MODIFIED).size());
}

// The steps build on each other, as a line is logged when a state changes, not while it lasts. GPS
// goes 0, 1, 3, 1, 0: attached, synchronized, synchronization lost, detached.
TEST_F(DecoderStateTest, StatusLogsGpsChangesAndErrorFlags) {
  struct SStep {
    uint8_t nGps;
    uint16_t nNoise;
    uint8_t nTemperature;
    const char* pszText;
  };
  const SStep steps[] = {
      {1, 10, 20, "GPS attached"},           {3, 10, 20, "GPS synchronization OK"},
      {1, 10, 20, "GPS synchronization lost"}, {0, 10, 20, "GPS detached"},
      {0, 51, 20, "High noise error on"},     {0, 10, 51, "High noise error off"},
  };
  for (const SStep& s : steps) {
    host.Clear();
    CDMStatus status;
    status.m_nGps = s.nGps;
    status.m_nNoise = s.nNoise;
    status.m_nTemperature = s.nTemperature;
    decoder.OnStatus(status);
    decoder.UpdateErrors(status, nullptr, 0);
    bool bFound = false;
    // Looks for the text among all lines, since one status can log several: in the last step the
    // noise falls from 51 to 10 while the temperature rises from 20 to 51.
    for (const SLogged& l : host.logged) bFound |= l.strText == s.pszText;
    EXPECT_TRUE(bFound) << s.pszText;
  }
  EXPECT_TRUE(host.Logged("erroron", "Temperature error on"));
  // The noise flag is gone again. There is no sync flag either, as the steps passed no time base.
  EXPECT_EQ(CDecoder::kErrorTemperature, decoder.GetErrorFlags());

  // Another time base whose sync group this decoder is not in.
  CDecoder timeBase(1, 0x111, host);
  CDMStatus status;
  status.m_nTemperature = 20;
  decoder.UpdateErrors(status, &timeBase, 0);
  EXPECT_EQ(CDecoder::kErrorSync, decoder.GetErrorFlags());
  // The flags are also written into the status passed in, so whoever uses it afterwards sees the
  // same errors. The temperature of 20 has cleared the earlier flag.
  EXPECT_EQ(CDecoder::kErrorSync, status.m_nErrorFlags);
}

// The record that clients read: CDMDecoder takes it, addresses in dotted order.
TEST_F(DecoderStateTest, RecordReadsAsTheClientsDecoder) {
  decoder.OnRecord(*Network(kPort, kId, 0xC0A8010A));  // 192.168.1.10, host order
  decoder.OnRecord(*Timeline(kPort, kId, "Finish", 1025));
  CZBBuffer buffer;
  decoder.WriteRecord(buffer);
  buffer.Rewind();
  CDMDecoder client;
  // The id stands in front of the record and is read by the caller; Read starts behind it.
  ASSERT_EQ(kId, buffer.GetUInt());
  ASSERT_TRUE(client.Read(buffer));
  EXPECT_EQ(0u, buffer.GetRemaining());
  EXPECT_EQ("192.168.1.10", client.GetIpAddressText());
  EXPECT_EQ("255.255.255.0", client.GetSubnetMaskText());
  EXPECT_EQ("Finish", client.GetTimelineName());
  EXPECT_EQ(1025, client.GetTimelineId());
  EXPECT_EQ(1025, client.GetAssignedTimeline());
  EXPECT_EQ(kPort, client.GetPortId());
  EXPECT_EQ(static_cast<int32_t>(kId), client.GetWord1());
  EXPECT_EQ("Unknown", client.GetName());
  // Index 3 is the fourth input, which starts as 3.
  EXPECT_EQ(3, client.GetWord38To41(3));
}

// A client's change (CModifyDecoder::Write) reaches the decoder limited, and calls for the
// commands of what changed.
TEST_F(DecoderStateTest, ClientSettingsAreLimitedAndCallForTheirCommands) {
  struct SCase {
    const char* pszName;
    std::function<void(CModifyDecoder&)> edit;
    std::function<void(const CDecoder&)> check;
    // Compared for equality, so a setting that wrongly asks for a further command fails its row
    // too.
    uint32_t nChanged;
    const char* pszLog;
  };
  // In the address row the client's first byte is the lowest: 0x1401A8C0 holds C0, A8, 01, 14 from
  // the bottom up and becomes 0xC0A80114, which is 192.168.1.20.
  const SCase cases[] = {
      {"gate time 50 becomes 100", [](CModifyDecoder& m) { m.SetGateTime(50); },
       [](const CDecoder& d) { EXPECT_EQ(100, d.GetGateTime()); }, CDecoder::kChangedTiming, "Gate time set to 100"},
      {"squelch 300 becomes 200", [](CModifyDecoder& m) { m.SetSquelch(300); },
       [](const CDecoder& d) { EXPECT_EQ(200, d.GetSquelch()); }, CDecoder::kChangedTiming, "Squelch  set to 200"},
      {"photocell and sync times are held in range",
       [](CModifyDecoder& m) {
         // Each value lies outside its range and is moved to the nearer end: 5 to 20, 20000 to
         // 10000, 200000 to 120000.
         m.SetPhase1(5);
         m.SetPhase2(20000);
         m.SetSync(200000);
       },
       [](const CDecoder& d) {
         EXPECT_EQ(20, d.GetPhotocell1Time());
         EXPECT_EQ(10000, d.GetPhotocell2Time());
         EXPECT_EQ(120000, d.GetSyncTime());
       },
       CDecoder::kChangedTiming, nullptr},
      {"a sync time alone is sent too", [](CModifyDecoder& m) { m.SetSync(6000); },
       [](const CDecoder& d) { EXPECT_EQ(6000, d.GetSyncTime()); }, CDecoder::kChangedTiming, nullptr},
      {"address in dotted order", [](CModifyDecoder& m) { m.SetIpAddress(0x1401A8C0); },
       [](const CDecoder& d) { EXPECT_EQ(0xC0A80114u, d.GetAddress()); }, CDecoder::kChangedNetwork, nullptr},
      {"timeline name", [](CModifyDecoder& m) { m.SetTimelineName("Split"); },
       [](const CDecoder& d) { EXPECT_EQ("Split", d.GetTimelineName()); }, CDecoder::kChangedTimeline, nullptr},
      {"inputs and the extra value of a decoder of type 10",
       [](CModifyDecoder& m) {
         m.SetWord38To41(3, 7);
         m.SetWord8(12);
       },
       [](const CDecoder& d) {
         // The inputs are taken over but call for no command. The 12 does not show in the timeline
         // extra, which reads 0xFFFF on this type.
         EXPECT_EQ(7, d.GetFourthInput());
         EXPECT_EQ(0xFFFF, d.GetTimelineExtra());
       },
       0, nullptr},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CFakeHost h;
    CDecoder d(kPort, kId, h);
    d.SetType(10);
    CZBBuffer record;
    // The change starts from the decoder's own record, as a client's does. Fields left unedited
    // come back with the values held, so the mask shows the edit alone.
    d.WriteRecord(record);
    record.Rewind();
    record.GetUInt();
    CModifyDecoder change;
    ASSERT_TRUE(change.Read(record));
    // Read does not see the id, which was taken off the buffer before it, so it has to be set for
    // Write to put it in front.
    change.SetId(kId);
    c.edit(change);
    CZBBuffer request;
    change.Write(request);
    request.Rewind();
    ASSERT_EQ(kId, request.GetUInt());
    uint32_t nChanged = 0;
    ASSERT_TRUE(d.ApplyClientSettings(request, nChanged));
    EXPECT_EQ(0u, request.GetRemaining());
    EXPECT_EQ(c.nChanged, nChanged);
    c.check(d);
    if (c.pszLog) {
      bool bFound = false;
      for (const SLogged& l : h.logged) bFound |= l.strText == c.pszLog;
      EXPECT_TRUE(bFound) << c.pszLog;
    }
  }
  CZBBuffer shortRequest;
  shortRequest.WriteInt(5);
  uint32_t nChanged = 0;
  // A request that ends early is refused as a whole: the 5 it did hold has not become the timeline
  // id.
  EXPECT_FALSE(decoder.ApplyClientSettings(shortRequest, nChanged));
  EXPECT_EQ(-1, decoder.GetFirstTimelineId());
}

// The block of Devices.dat of every file version: the parts an older file lacks keep their
// defaults, and what is written reads back whole.
TEST_F(DecoderStateTest, StateBlockOfEveryFileVersion) {
  // Fills the decoder with values other than its defaults, so that a part lost on the way shows as
  // a default below.
  decoder.OnRecord(*Version(kPort, kId, 12, "Loop decoder"));
  decoder.OnRecord(*Network(kPort, kId, 0x0A000005));
  decoder.OnRecord(*Timeline(kPort, kId, "Finish", 1025));
  decoder.SetInputs(4, 5, 6, 7);
  decoder.SetSpecialInputs(1);
  auto p = Read(321, 5);
  decoder.OnPassing(*p, false);
  CZBBuffer full;
  decoder.WriteState(full);

  struct SCase {
    uint32_t nVersion;
    // Counted from the end: the last 4 bytes are the special inputs and the 4 before them the last
    // passing id. The two oldest versions lack 16 more, the fourth input among them.
    uint32_t nCut;  // bytes the version lacks at the end
  };
  for (const SCase& c : {SCase{0x01000000, 24}, SCase{0x01000001, 24}, SCase{0x01000002, 8}, SCase{0x01000003, 4},
                         SCase{0x01000004, 0}}) {
    SCOPED_TRACE(c.nVersion);
    CZBBuffer block;
    block.WriteBytes(full.GetData(), full.GetLength() - c.nCut);
    block.WriteUInt(0xDDDDDDDD);  // what follows the block in the file
    block.Rewind();
    CFakeHost h;
    CDecoder read(-1, kId, h);
    ASSERT_TRUE(read.ReadState(block, c.nVersion));
    // The marker is read intact only if ReadState took exactly the bytes of that version. One
    // field too many would swallow it, and in a real file shift all that follows.
    EXPECT_EQ(0xDDDDDDDDu, block.GetUInt());
    EXPECT_EQ(12u, read.GetType());
    EXPECT_EQ("Loop decoder", read.GetName());
    EXPECT_EQ(0x0A000005u, read.GetAddress());
    EXPECT_EQ(1025, read.GetTimelineId());
    EXPECT_EQ(1025, read.GetFirstTimelineId());
    EXPECT_EQ(c.nVersion >= 0x01000002 ? 7 : 3, read.GetFourthInput());
    // The block holds the saved last id. It equals 321 because that passing left no gap open.
    EXPECT_EQ(c.nVersion >= 0x01000003 ? 321 : -1, read.GetLastPassingId());
    EXPECT_EQ(c.nVersion >= 0x01000004 ? 1u : 0u, read.GetSpecialInputs());
  }
  CZBBuffer cut;
  cut.WriteBytes(full.GetData(), full.GetLength() - 1);
  cut.Rewind();
  CDecoder none(-1, kId, host);
  EXPECT_FALSE(none.ReadState(cut, 0x01000004));
  // The name lies well before the missing byte and still was not taken: a block that cannot be
  // read whole leaves the decoder as it was.
  EXPECT_EQ("Unknown", none.GetName());
}

// Certain transponder numbers stand for a decoder's inputs. Read turns them into bits and sets the
// transponder to 0, or returns false when the decoder has no such input.
TEST_F(DecoderStateTest, SpecialTranspondersStandForInputs) {
  struct SCase {
    const char* pszName;
    uint32_t nTransponder;
    uint16_t nFlags;
    uint32_t nUserFlags;
    std::function<void(CDecoder&)> setup;
    bool bPassing;
    uint8_t nBits, nPassingBits;
    int32_t nTransponderAfter;
  };
  // The input settings decide what 9992 and 9993 mean. With 1, 0, 2, 3 the number 2 is in the
  // third place and 9992 is the start pulse; with 1, 0, 2, 4 no place holds 3, so 9993 is no
  // passing. Of the user flags 0x1234 only the low byte 0x34 is kept.
  const SCase cases[] = {
      {"ordinary, loop 1", 4711, 0, 0, nullptr, true, 0, 2, 4711},
      {"ordinary, loop 1 with flag bit 0", 4711, 1, 0, nullptr, true, 0, 3, 4711},
      {"9991 is photocell 1", 9991, 0, 0, nullptr, true, 4, 0, 0},
      {"9993 with default inputs is the fourth input", 9993, 0, 0, nullptr, true, 20, 0, 0},
      {"9993 on a decoder without input 3", 9993, 0, 0, [](CDecoder& d) { d.SetInputs(1, 0, 2, 4); }, false, 0, 0, 0},
      {"9992 as start pulse", 9992, 0, 0, [](CDecoder& d) { d.SetInputs(1, 0, 2, 3); }, true, 16, 1, 0},
      {"9995 takes the user flags", 9995, 0, 0x1234, nullptr, true, 16, 0x34, 0},
      {"9996", 9996, 0, 0, nullptr, true, 12, 0, 0},
      {"9997 without special inputs", 9997, 0, 0, nullptr, false, 0, 0, 0},
      {"9998 with special inputs", 9998, 0, 0, [](CDecoder& d) { d.SetSpecialInputs(1); }, true, 8, 0, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    CDecoder d(kPort, kId, host);
    // Has to come before Read, which looks at the decoder's inputs.
    if (c.setup) c.setup(d);
    CDecPassing p(d);
    SDecPassRecord r;
    r.nPassingId = 9;
    r.nTransponder = c.nTransponder;
    r.nFlags = c.nFlags;
    r.nUserFlags = c.nUserFlags;
    EXPECT_EQ(c.bPassing, p.Read(r));
    // The id is taken even from a record that is no passing, so it can still be counted and does
    // not look like a gap.
    EXPECT_EQ(9u, p.GetPassingId());
    if (!c.bPassing) continue;
    EXPECT_EQ(c.nBits, p.GetBits());
    EXPECT_EQ(c.nPassingBits, p.GetPassingBits());
    EXPECT_EQ(c.nPassingBits, p.GetCalculatedBits());
    EXPECT_EQ(c.nTransponderAfter, p.GetTransponder());
  }
}

}  // namespace
