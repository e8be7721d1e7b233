// The data client on its own: binding, requests, routing, uploads, the passing lists, the
// snapshot and what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dataclient/DataTestSupport.h"

namespace datactest {
namespace {

// The log's callbacks and sends in order, a send as "sent:<id>-><process>" (the kernel is 0);
// other lines are left out. (Kernel notices leave by the container's hook, which the test
// module has not.)
std::vector<std::string> Trace(SClient& c) {
  // Log lines and kept messages are walked in step: the n-th "sent:" line belongs to the n-th
  // entry of m_sent. The log line alone lacks the target process, so the text is rebuilt from the
  // message. The pairing holds as long as the log and m_sent are emptied together.
  std::vector<std::string> out;
  size_t nSent = 0;
  for (const std::string& line : c.log) {
    if (line.rfind("cb:", 0) == 0) out.push_back(line);
    // Skips lines that are no send, and also a send line for which no kept message is left, so the
    // index below stays in range.
    if (line.rfind("sent:", 0) != 0 || nSent >= c.module.m_sent.size()) continue;
    CMessage& m = *c.module.m_sent[nSent++];
    out.push_back("sent:" + Str(m.m_nId) + "->" + Str(m.m_To.nProcessId));
  }
  return out;
}

// Log lines that begin with strStart, in log order. rfind with position 0 can match at the very
// start of the line and nowhere else, so "runs:" does not pick up a line that merely contains it.
std::vector<std::string> Lines(const CallLog& log, const std::string& strStart) {
  std::vector<std::string> out;
  for (const std::string& s : log)
    if (s.rfind(strStart, 0) == 0) out.push_back(s);
  return out;
}

// The whole payload from its first byte, wherever the read cursor stands.
std::vector<uint8_t> Payload(CMessage& m) { return std::vector<uint8_t>(m.GetData(), m.GetData() + m.GetLength()); }

// --- binding -------------------------------------------------------------------------------

struct SStep {
  // kAnnounce and kGone go in through OnModuleAnnounced, kMessage is delivered as a message from
  // the address.
  enum EKind { kAnnounce, kGone, kMessage } eKind;
  CModuleAddress address;
  // Read for kMessage steps; the other two kinds leave it 0.
  uint16_t nMessageId = 0;
};

// Runs each sequence on a fresh client and compares two results: the ordered trace of callbacks
// and sends, and the address the client ends up bound to. The order matters: on a switch the old
// partner is sent message 1 and the callback "disconnected" comes before message 0 goes to the new
// one.
TEST(DataClientBinding, AnnouncementSequences) {
  const std::string kModuleList = "sent:" + Str(MSG_MODULE_LIST) + "->0";
  struct SCase {
    const char* pszName;
    std::vector<SStep> steps;
    std::vector<std::string> expected;  // after Connect
    CModuleAddress bound;
  };
  // What GetServerAddress gives when nothing is bound: the module number from Connect, process 0
  // and the special computer value. A zero computer would not do as a marker, since 0 stands for
  // the own computer.
  const CModuleAddress kNone(4, 0, CData::kUnboundComputer);
  // The rules behind the rows: a local module displaces a remote one, but a second module just as
  // near changes nothing. Losing the bound module, by notice or by its own goodbye, asks the
  // kernel for the module list again. A refusal is reported yet leaves the binding in place, and a
  // goodbye from an address that is not bound has no effect.
  const std::vector<SCase> cases = {
      {"remote then local",
       {{SStep::kAnnounce, kFar}, {SStep::kAnnounce, kLocal}},
       {"sent:0->77", "sent:1->77", "cb:disconnected", "sent:0->" + Str(kOwnProcess)},
       kLocal},
      {"two remotes", {{SStep::kAnnounce, kFar}, {SStep::kAnnounce, kOtherFar}}, {"sent:0->77"}, kFar},
      {"two locals", {{SStep::kAnnounce, kLocal}, {SStep::kAnnounce, kLocalOther}}, {"sent:0->" + Str(kOwnProcess)}, kLocal},
      {"another process on the bound computer leaves",
       {{SStep::kAnnounce, kLocal}, {SStep::kGone, kLocalOther}},
       {"sent:0->" + Str(kOwnProcess)},
       kLocal},
      {"the bound one leaves",
       {{SStep::kAnnounce, kFar}, {SStep::kGone, kFar}},
       {"sent:0->77", "cb:disconnected", kModuleList},
       kNone},
      {"the bound one unsubscribes",
       {{SStep::kAnnounce, kFar}, {SStep::kMessage, kFar, MSG_UNSUBSCRIBE}},
       {"sent:0->77", "cb:disconnected", kModuleList},
       kNone},
      {"refused",
       {{SStep::kAnnounce, kFar}, {SStep::kMessage, kFar, MSG_VERSION_REFUSED}},
       {"sent:0->77", "cb:refused"},
       kFar},
      {"accepted",
       {{SStep::kAnnounce, kFar}, {SStep::kMessage, kFar, MSG_SUBSCRIBE}},
       {"sent:0->77", "cb:connected", "sent:3->77"},
       kFar},
      {"another Data Manager's goodbye",
       {{SStep::kAnnounce, kFar}, {SStep::kMessage, kOtherFar, MSG_UNSUBSCRIBE}},
       {"sent:0->77"},
       kFar},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SClient client;
    client.data.Connect(4, CData::kProtocolWord, CData::kClientKind);
    EXPECT_EQ(Trace(client), (std::vector<std::string>{kModuleList}));
    // Empties what Connect caused, so the expected traces start with the first step.
    client.Reset();
    for (const SStep& step : c.steps) {
      // The same one-string payload goes with each message step, whatever its id. For
      // announcements the last argument tells arrival (1) from departure (0).
      if (step.eKind == SStep::kMessage)
        client.Deliver(step.address, step.nMessageId, [](CMessage& m) { m.WriteString("host"); });
      else
        client.data.OnModuleAnnounced(4, step.address.nProcessId, step.address.nComputerId,
                                      step.eKind == SStep::kAnnounce ? 1 : 0);
    }
    EXPECT_EQ(Trace(client), c.expected);
    EXPECT_EQ(client.data.GetServerAddress(), c.bound);
  }
}

// Pins the wire form with literal bytes instead of the buffer's own writer. Connect gets the word
// 0x01000000 before the kind 1, but the payload has the kind first: 1 becomes 1,0,0,0 and the word
// becomes 0,0,0,1, lowest byte first.
TEST(DataClientBinding, SubscriptionCarriesKindThenWord) {
  SClient client;
  client.data.Connect(4, 0x01000000, 1);
  client.Reset();
  client.data.OnModuleAnnounced(4, 77, kFarComputer, 1);
  ASSERT_EQ(client.module.m_sent.size(), 1u);
  EXPECT_EQ(Payload(*client.module.m_sent[0]), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(client.module.m_sent[0]->m_To, kFar);
}

TEST(DataClientBinding, OwnProcessWrittenAsZeroIsTheBoundLocalOne) {
  SClient client;
  client.Bind(kLocal);
  // Process 0 and computer 0 stand for the own ones, as the kernel reads them.
  client.Deliver(CModuleAddress(4, 0, 0), MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("k").WriteString("v"); });
  // The two checks belong together: the value shows that the message was applied, the zero count
  // that its sender was not taken for a foreign one.
  EXPECT_EQ(client.data.GetSettingText("k"), "v");
  EXPECT_EQ(client.data.GetForeignCount(), 0u);
}

// --- requests ------------------------------------------------------------------------------

TEST(DataClientRequests, PayloadsOfTheOfferedRequests) {
  // Writes the expected payload with the same buffer class the client uses, so the table below
  // checks which values are sent, with what width and in what order, without spelling out bytes.
  auto Bytes = [](const std::function<void(CZBBuffer&)>& write) {
    CZBBuffer b;
    write(b);
    return std::vector<uint8_t>(b.GetData(), b.GetData() + b.GetLength());
  };
  struct SCase {
    std::function<void(CData&)> call;
    uint16_t nId;
    std::vector<uint8_t> payload;
  };
  // Some payloads hold more than the call's arguments: a passing range is preceded by run id -1,
  // so (10, 20) goes out as -1, 10, 20. A numeric setting travels as decimal text; -9000000000
  // does not fit in 32 bits, so a narrowing on the way would change the digits.
  const std::vector<SCase> cases = {
      {[](CData& d) { d.RequestBackup("/b"); }, MSG_BACKUP, Bytes([](CZBBuffer& b) { b.WriteString("/b"); })},
      {[](CData& d) { d.RequestRestore("/r", 1); }, MSG_RESTORE,
       Bytes([](CZBBuffer& b) { b.WriteString("/r").WriteUInt(1); })},
      {[](CData& d) { d.RequestXmlImport(-5, "<groups/>"); }, MSG_EVENT_GROUPS_IMPORT,
       Bytes([](CZBBuffer& b) { b.WriteInt(-5).WriteString("<groups/>"); })},
      {[](CData& d) { d.RequestXmlExport(-5); }, MSG_EVENT_GROUPS_EXPORT, Bytes([](CZBBuffer& b) { b.WriteInt(-5); })},
      {[](CData& d) { d.RequestPassingRange(10, 20); }, MSG_RUN_PASSINGS,
       Bytes([](CZBBuffer& b) { b.WriteInt(-1).WriteInt(10).WriteInt(20); })},
      {[](CData& d) { d.RemoveTxTranslation(42); }, MSG_TX_TRANSLATION_REMOVED, Bytes([](CZBBuffer& b) { b.WriteInt(42); })},
      {[](CData& d) { d.RemoveChampionship(3); }, MSG_CHAMPIONSHIP_REMOVED, Bytes([](CZBBuffer& b) { b.WriteInt(3); })},
      {[](CData& d) { d.RemoveField(2, 1); }, MSG_FIELD_REMOVED, Bytes([](CZBBuffer& b) { b.WriteInt(2).WriteInt(1); })},
      {[](CData& d) { d.RemoveSetting("k"); }, MSG_OPTION_REMOVED, Bytes([](CZBBuffer& b) { b.WriteString("k"); })},
      {[](CData& d) { d.SetSetting("k", "new"); }, MSG_OPTION_ADDED,
       Bytes([](CZBBuffer& b) { b.WriteString("k").WriteString("new"); })},
      {[](CData& d) { d.SetSetting("n", int64_t{-9000000000}); }, MSG_OPTION_ADDED,
       Bytes([](CZBBuffer& b) { b.WriteString("n").WriteString("-9000000000"); })},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nId);
    SClient client;
    // The count of exactly one message below relies on Bind leaving m_sent empty.
    client.Bind(kFar);
    c.call(client.data);
    ASSERT_EQ(client.module.m_sent.size(), 1u);
    EXPECT_EQ(client.module.m_sent[0]->m_nId, c.nId);
    EXPECT_EQ(client.module.m_sent[0]->m_To, kFar);
    EXPECT_EQ(Payload(*client.module.m_sent[0]), c.payload);
  }
}

TEST(DataClientRequests, SettingEqualToTheCopyIsNotSentAndNothingIsSentUnbound) {
  SClient client;
  client.Bind(kFar);
  client.Deliver(kFar, MSG_OPTION_ADDED, [](CMessage& m) { m.WriteString("k").WriteString("v"); });
  client.Reset();
  // Equal to the value the broadcast above put into the copy, so the call ends without a message.
  client.data.SetSetting("k", "v");
  EXPECT_TRUE(client.module.m_sent.empty());
  client.data.SetSetting("k", "w");
  EXPECT_EQ(client.module.m_sent.size(), 1u);
  // The copy changes only with the broadcast.
  EXPECT_EQ(client.data.GetSettingText("k"), "v");

  // Never connected, so there is no module to address and the request is dropped.
  SClient unbound;
  unbound.data.RequestBackup("/b");
  EXPECT_TRUE(unbound.module.m_sent.empty());
}

// --- snapshot ------------------------------------------------------------------------------

SSnapshot RichSnapshot() {
  // The shared starting state of several tests. Its ids, counts and names are used as literals
  // there, so a change here has to be followed through their expectations.
  SSnapshot s;
  // One inner list for each field kind, 0 to 3. Kind 1 has two fields, so positions can be told
  // apart, and kind 2 has none, so an empty list is carried as well and a later add to it gives a
  // count of 1.
  s.fields = {{"TrackField"}, {"EventField", "Second"}, {}, {"Competitor"}};
  s.tracks.push_back(Track(1, CData::kDefaultTrackName));
  // The default name plus one blank: a comparison that trimmed or matched a prefix could take this
  // track for the default one. The third run below, with an "x" appended, does the same for runs.
  s.tracks.push_back(Track(2, std::string(CData::kDefaultTrackName) + " "));
  // Event ids have the top bit set and are negative as int32_t, hence the casts. Run ids here
  // carry 0x40000000 and merge ids 0x20000000.
  s.events.push_back(Event(static_cast<int32_t>(0x80000000u), "Database"));
  s.events.push_back(Event(static_cast<int32_t>(0x80000001u), "Meeting"));
  s.runs.push_back(RunRecord(0x40000001, CData::kDefaultRunName, CBaseRun::kFlagAlways));
  // The one run with the current flag; it is what GetCurrentRun has to find after loading.
  s.runs.push_back(RunRecord(0x40000002, "Final", CBaseRun::kFlagAlways | CBaseRun::kFlagCurrent));
  s.runs.push_back(RunRecord(0x40000003, std::string(CData::kDefaultRunName) + "x", CBaseRun::kFlagAlways));
  s.merges.push_back(Merge(0x20000001, "Omnium"));
  // Transponder number first, then the short number: 1234 is looked up by transponder, "7" by
  // short number.
  s.translations = {{99, "7"}, {1234, "12"}};
  s.championships = {{1, "Cup"}};
  // "(NULL)" is a value in its own right: read as a 64-bit number it gives the largest int64_t,
  // while a missing setting read as text gives an empty string.
  s.settings = {{"Language", "en"}, {"Zone", "(NULL)"}};
  return s;
}

TEST(DataClientSnapshot, AppliedWholeTheCopyWritesTheSameBytesAndObserversHearOnlyKindZero) {
  SClient client;
  client.Bind(kFar);
  const SSnapshot s = RichSnapshot();
  // The reference bytes are built from the same description that is delivered. Comparing them with
  // what the client's copy writes back covers each part of the snapshot at once, including the
  // order of the records.
  CZBBuffer expected;
  WriteSnapshot(expected, s);
  client.Deliver(kFar, MSG_ALL_DATA, Snapshot(s), 7);
  EXPECT_TRUE(client.data.IsLoaded());
  EXPECT_EQ(MirrorBytes(client.data), std::vector<uint8_t>(expected.GetData(), expected.GetData() + expected.GetLength()));
  // Within a kind each object is told before that kind's "loaded" call, and "alldataloaded" closes
  // the sequence. Kinds come in the order tracks, events, runs, merges.
  EXPECT_EQ(Lines(client.log, "cb:"),
            (std::vector<std::string>{"cb:trackadded:1", "cb:trackadded:2", "cb:tracksloaded", "cb:eventadded",
                                      "cb:eventadded", "cb:eventsloaded", "cb:runadded", "cb:runadded", "cb:runadded",
                                      "cb:runsloaded", "cb:mergeadded", "cb:mergesloaded", "cb:alldataloaded"}));
  // One line for each list with kind 0 and no object. The last part is the 7 given to Deliver, so
  // observers can tell which message caused the change.
  const std::vector<std::string> notes = {"tracks:0:-:7",        "events:0:-:7",        "runs:0:-:7",
                                          "merges:0:-:7",        "translations:0:-:7", "championships:0:-:7",
                                          "settings:0::7"};
  // Keeps whatever is neither callback nor send, so a notice for a single object or an unexpected
  // log item would make the comparison fail too.
  std::vector<std::string> seen;
  for (const std::string& s : client.log)
    if (s.rfind("cb:", 0) != 0 && s.rfind("sent:", 0) != 0) seen.push_back(s);
  EXPECT_EQ(seen, notes);
  // Default objects by their exact names; the started run is current, untold.
  ASSERT_NE(client.data.GetDefaultTrack(), nullptr);
  EXPECT_EQ(client.data.GetDefaultTrack()->GetId(), 1);
  ASSERT_NE(client.data.GetDefaultRun(), nullptr);
  EXPECT_EQ(client.data.GetDefaultRun()->GetId(), 0x40000001);
  ASSERT_NE(client.data.GetCurrentRun(), nullptr);
  EXPECT_EQ(client.data.GetCurrentRun()->GetId(), 0x40000002);
  // Look-ups.
  EXPECT_EQ(client.data.GetSettingInt64("Zone"), 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(client.data.GetSettingText("Language"), "en");
  EXPECT_EQ(client.data.GetSettingText("Missing"), "");
  ASSERT_NE(client.data.FindTxTranslationByTransponder(1234), nullptr);
  EXPECT_EQ(client.data.FindTxTranslationByTransponder(1234)->GetShortNr(), "12");
  // The opposite direction of the look-up above: from the short number to the translation, whose
  // id is the transponder number.
  EXPECT_EQ(client.data.FindTxTranslation("7")->GetId(), 99);
  EXPECT_EQ(client.data.GetFieldCount(1), 2);
  EXPECT_EQ(client.data.GetFieldDef(1, 1)->GetCaption(), "Second");
  // One past the end in both directions: kind 1 has positions 0 and 1, and the kinds end at 3.
  // Both give null.
  EXPECT_EQ(client.data.GetFieldDef(1, 2), nullptr);
  EXPECT_EQ(client.data.GetFieldList(4), nullptr);
  EXPECT_EQ(client.data.GetServerText(), "timing-pc");
}

// A later snapshot replaces the translations and championships: one it lacks is gone, a held
// one it still lists stays the same object (observers may hold it) with the new values, and
// observers hear kind 0 for both lists. A translation that went can still be looked up
// during that call.
TEST(DataClientSnapshot, ALaterSnapshotDropsTheTranslationsAndChampionshipsItLacks) {
  SClient client;
  client.Bind(kFar);
  client.Deliver(kFar, MSG_ALL_DATA, Snapshot(RichSnapshot()));
  // Kept across the second snapshot to compare the object's identity afterwards, not just its
  // values.
  const CBaseTxTranslation* pKept = client.data.FindTxTranslationByTransponder(1234);
  ASSERT_NE(pKept, nullptr);
  struct CGoneWatcher : CTxTranslationsObserver {
    // Reads the removed translations from inside the notification, because that is when they can
    // be reached; once Deliver has returned the list is empty again.
    void OnNotify(int32_t nKind, CBaseTxTranslation*, int64_t) override {
      if (nKind != kChangeAll) return;
      for (CBaseTxTranslation* p : pData->GetRemovedTxTranslations()) gone.push_back(p->GetShortNr());
    }
    CData* pData = nullptr;
    std::vector<std::string> gone;
  } watcher;
  // Set before attaching, because OnNotify goes through this pointer without checking it.
  watcher.pData = &client.data;
  watcher.Attach(&client.data);
  client.Reset();
  SSnapshot later = RichSnapshot();
  // Against the first snapshot, 99 is missing, 1234 has a new short number and 5000 is new. So "7"
  // is reported gone, 1234 keeps its object with "21", and two translations remain.
  later.translations = {{1234, "21"}, {5000, "50"}};
  later.championships = {{2, "Tour"}};
  client.Deliver(kFar, MSG_ALL_DATA, Snapshot(later), 8);

  std::vector<std::string> heard;
  for (const std::string& line : client.log)
    if (line.rfind("translations:", 0) == 0 || line.rfind("championships:", 0) == 0) heard.push_back(line);
  EXPECT_EQ(heard, (std::vector<std::string>{"translations:0:-:8", "championships:0:-:8"}));
  // Only 99 with short number "7" may be here. Seeing "12" as well would mean that 1234 was
  // removed and made anew instead of updated.
  EXPECT_EQ(watcher.gone, (std::vector<std::string>{"7"}));
  EXPECT_EQ(client.data.GetRemovedTxTranslations().GetCount(), 0);
  EXPECT_EQ(client.data.GetTxTranslations().GetCount(), 2);
  EXPECT_EQ(client.data.FindTxTranslation("7"), nullptr);
  EXPECT_EQ(client.data.FindTxTranslationByTransponder(1234), pKept);
  EXPECT_EQ(pKept->GetShortNr(), "21");
  ASSERT_NE(client.data.FindTxTranslationByTransponder(5000), nullptr);
  EXPECT_EQ(client.data.GetChampionships().GetCount(), 1);
  EXPECT_EQ(client.data.FindChampionship(1), nullptr);
  ASSERT_NE(client.data.FindChampionship(2), nullptr);
  // What the copy writes back is the later snapshot.
  CZBBuffer expected;
  WriteSnapshot(expected, later);
  EXPECT_EQ(MirrorBytes(client.data), std::vector<uint8_t>(expected.GetData(), expected.GetData() + expected.GetLength()));
}

TEST(DataClientSnapshot, WhatDoesNotDecodeOrComesFromElsewhereChangesNothing) {
  // A valid snapshot serves two purposes: cut at different places it gives undecodable payloads,
  // and sent whole from the wrong address it shows that the sender alone is reason enough to
  // ignore it.
  CZBBuffer whole;
  WriteSnapshot(whole, RichSnapshot());
  const uint32_t nLength = whole.GetLength();
  // The settings count sits in the last bytes of a snapshot whose last part is empty.
  SSnapshot noSettings = RichSnapshot();
  noSettings.settings.clear();
  CZBBuffer empty;
  WriteSnapshot(empty, noSettings);
  // Copies the snapshot without its final four bytes, the zero count, and writes another count
  // there. No settings follow, so any count above zero promises records that are not in the
  // message. The returned function holds a reference to the buffer, which therefore has to outlive
  // the table.
  auto WithSettingsCount = [&empty](uint32_t nCount) {
    return [&empty, nCount](CMessage& m) {
      m.WriteBytes(empty.GetData(), empty.GetLength() - 4);
      m.WriteUInt(nCount);
    };
  };
  struct SCase {
    const char* pszName;
    CModuleAddress from;
    std::function<void(CMessage&)> write;
  };
  // The first cut falls in the settings, the last part, when the earlier parts have already been
  // decoded; none of them may have reached the copy by then. The counts try both a negative value
  // and the largest positive one.
  const std::vector<SCase> cases = {
      {"cut short", kFar, [&](CMessage& m) { m.WriteBytes(whole.GetData(), nLength - 3); }},
      {"cut in the tracks", kFar, [&](CMessage& m) { m.WriteBytes(whole.GetData(), 60); }},
      {"settings count -1", kFar, WithSettingsCount(0xFFFFFFFFu)},
      {"settings count 0x7FFFFFFF", kFar, WithSettingsCount(0x7FFFFFFFu)},
      {"another Data Manager", kOtherFar, [&](CMessage& m) { m.WriteBytes(whole.GetData(), nLength); }},
      {"another process of the bound computer", CModuleAddress(4, 78, kFarComputer),
       [&](CMessage& m) { m.WriteBytes(whole.GetData(), nLength); }},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SClient client;
    client.Bind(kFar);
    // Loads something first, so that "unchanged" means that real content survived and not just
    // that an empty copy stayed empty.
    SSnapshot first;
    first.tracks.push_back(Track(5, "Old"));
    first.settings = {{"a", "b"}};
    client.Deliver(kFar, MSG_ALL_DATA, Snapshot(first));
    const std::vector<uint8_t> before = MirrorBytes(client.data);
    client.Reset();
    client.Deliver(c.from, MSG_ALL_DATA, c.write);
    EXPECT_EQ(MirrorBytes(client.data), before);
    EXPECT_TRUE(Lines(client.log, "cb:").empty());
    // The sum is taken because the cases differ in which counter rises: one for a foreign sender,
    // the other for a payload that does not decode. Exactly one of them goes up, once.
    EXPECT_EQ(client.data.GetForeignCount() + client.data.GetBadCount(), 1u);
    // A bad snapshot from the bound one leaves the client not loaded.
    EXPECT_EQ(client.data.IsLoaded(), c.from != kFar);
  }
}

TEST(DataClientSnapshot, FullListReplacesItsKindAndTellsEachObject) {
  SClient client;
  client.Bind(kFar);
  client.Deliver(kFar, MSG_ALL_DATA, Snapshot(RichSnapshot()));
  client.Reset();
  // The count of runs, the run record, then the run's ranges: one range, given as 5, 9 and 0.
  client.Deliver(kFar, MSG_RUN_LIST, [](CMessage& m) {
    m.WriteInt(1);
    RunRecord(0x40000009, "Heat", CBaseRun::kFlagAlways)->Serialize(m, false);
    m.WriteUInt(1).WriteInt(5).WriteInt(9).WriteInt(0);
  }, 3);
  // Three runs gave way to one. The default and the current run were among those replaced, and
  // "Heat" has neither the default name nor the current flag, so both pointers must be null and
  // not refer to runs that are gone.
  EXPECT_EQ(client.data.GetRuns().GetCount(), 1);
  EXPECT_EQ(client.data.GetCurrentRun(), nullptr);
  EXPECT_EQ(client.data.GetDefaultRun(), nullptr);
  EXPECT_EQ(client.data.FindRun(0x40000009)->GetRanges().GetCount(), 1);
  // Unlike a whole snapshot, a list of one kind tells each object with kind 1 first and then the
  // list with kind 0.
  EXPECT_EQ(Lines(client.log, "runs:"), (std::vector<std::string>{"runs:1:" + Str(0x40000009) + ":3", "runs:0:-:3"}));
  EXPECT_EQ(Lines(client.log, "cb:"), (std::vector<std::string>{"cb:runadded", "cb:runsloaded"}));
  // A list that does not decode replaces nothing.
  client.Deliver(kFar, MSG_RUN_LIST, [](CMessage& m) { m.WriteInt(2); });
  EXPECT_EQ(client.data.GetRuns().GetCount(), 1);
}

// --- routing -------------------------------------------------------------------------------

// An event and a merge that note every message routed to them, and the touched list then.
class CNotingEvent : public Cevent {
 public:
  // Holds a reference to the shared log, so its lines fall in order between those of the client
  // and the fakes.
  CNotingEvent(CBaseModule* pModule, CData* pData, CallLog& log) : Cevent(pModule, pData), m_log(log) {}
  void OnMessage(CMessage& message) override {
    // Written before the base class acts, so the number shows what the touched list held at the
    // moment the message arrived: 1 when the client listed the event before routing, 0 when it did
    // not.
    m_log.push_back("event:" + Str(message.m_nId) + ":touched" + Str(GetData()->GetTouchedEvents().GetCount()));
    Cevent::OnMessage(message);
  }
  CallLog& m_log;
};
class CNotingMerge : public CMerge {
 public:
  CNotingMerge(CBaseModule* pModule, CData* pData, CallLog& log) : CMerge(pModule, pData), m_log(log) {}
  void OnMessage(CMessage& message) override {
    m_log.push_back("merge:" + Str(message.m_nId) + ":touched" + Str(GetData()->GetTouchedMerges().GetCount()));
    CMerge::OnMessage(message);
  }
  CallLog& m_log;
};

// The run's containers are the test's fakes, which note what reaches them.
class CFakeContainers : public CContainerFactory {
 public:
  // The fakes get the same log as the client, which lets one pass over the log show which owner
  // received a message.
  explicit CFakeContainers(CallLog& log) : m_log(log) {}
  std::unique_ptr<CPassingList> CreatePassingList(CBaseModule*, CDataClient*, CPassingsSubject*) override { return nullptr; }
  std::unique_ptr<CCompetitorContainer> CreateCompetitorContainer(CBaseModule* pModule, CDataClient* pData,
                                                                  CCompetitorContainerCallback* pOwner) override {
    return std::make_unique<runtest::CFakeCompetitorContainer>(pModule, pData, pOwner, m_log);
  }
  std::unique_ptr<CAnnouncementContainer> CreateAnnouncementContainer(CBaseModule* pModule, CDataClient* pData,
                                                                      CAnnouncementContainerCallback* pOwner) override {
    return std::make_unique<runtest::CFakeAnnouncementContainer>(pModule, pData, pOwner, m_log);
  }
  std::unique_ptr<CCategoryContainer> CreateCategoryContainer(CBaseModule* pModule, CDataClient* pData,
                                                              CCategoryContainerCallback* pOwner) override {
    return std::make_unique<runtest::CFakeCategoryContainer>(pModule, pData, pOwner, m_log);
  }
  CallLog& m_log;
};

// Overrides nothing. It is there to be registered with a run, so that the run has someone
// following its competitors.
class CCompetitorsWatcher : public CCompetitorsObserver {};

TEST(DataClientRouting, OwnerIdsAndPassingsReachTheirOwners) {
  constexpr int32_t kEvent = static_cast<int32_t>(0x80000001u);
  // An id that fits both a run and a merge. The test holds one of each under it, so the outcome
  // shows which owner a message kind prefers.
  constexpr int32_t kRunAndMerge = 0x60000001;  // both the run and the merge bit
  constexpr int32_t kMergeOnly = 0x20000001;
  SClient client;
  CFakeContainers containers(client.log);
  // Set before the snapshot arrives, so the run made from it can already get its containers from
  // the fakes.
  client.data.SetContainerFactory(&containers);
  client.Bind(kFar);
  SSnapshot s;
  s.runs.push_back(RunRecord(kRunAndMerge, "Run", CBaseRun::kFlagAlways));
  client.Deliver(kFar, MSG_ALL_DATA, Snapshot(s));
  CData& d = client.data;
  CZBBuffer scratch;
  // Added by hand so that the client holds the noting type. The record is read from a message
  // built on the spot, as it would be for an event that came over the wire.
  d.AddEvent(new CNotingEvent(&client.module, &d, client.log), *From(kFar, MSG_ALL_DATA, [&](CMessage& m) {
    Event(kEvent, "E")->Serialize(m, false);
  }));
  d.AddMerge(new CNotingMerge(&client.module, &d, client.log), *From(kFar, MSG_ALL_DATA, [&](CMessage& m) {
    Merge(kMergeOnly, "M")->Serialize(m, false);
  }));
  d.AddMerge(new CNotingMerge(&client.module, &d, client.log), *From(kFar, MSG_ALL_DATA, [&](CMessage& m) {
    Merge(kRunAndMerge, "RM")->Serialize(m, false);
  }));
  // Starts the cases from empty touched lists, so a later "touched1" counts nothing but the object
  // its own message concerns.
  d.ClearTouchedLists();
  CCompetitorsWatcher watcher;
  // Makes the run a followed one: an observer for its competitors, a request for its passings, and
  // an empty answer that completes the load.
  d.FindRun(kRunAndMerge)->AddCompetitorsObserver(&watcher);
  d.FindRun(kRunAndMerge)->RequestPassings();
  // Handed straight to the run, so the payload begins with the count. When the message goes
  // through the client, as further down, the run id comes before it.
  d.FindRun(kRunAndMerge)->OnMessage(*From(kFar, MSG_RUN_PASSINGS, [](CMessage& m) { m.WriteInt(0); }));
  client.Reset();

  struct SCase {
    uint16_t nId;
    int32_t nOwner;
    std::vector<std::string> expected;
  };
  const std::string strEvent = "event:";
  // For the shared id a competitor goes to the run and not to the merge, while an announcement
  // reaches the merge. An id without an owner bit, an announcement for an event and an event that
  // is not held reach none of the owners looked at. The subscribe messages are routed without
  // listing the object as touched, hence "touched0".
  const std::vector<SCase> cases = {
      {MSG_COMPETITOR_ADDED, kEvent, {"event:98:touched1"}},
      {MSG_COMPETITOR_ADDED, kRunAndMerge, {"competitors:98"}},
      {MSG_COMPETITOR_ADDED, kMergeOnly, {"merge:98:touched1"}},
      {MSG_COMPETITOR_ADDED, 0x00000001, {}},
      {MSG_ANNOUNCEMENT_ADDED, kRunAndMerge, {"merge:70:touched1"}},
      {MSG_ANNOUNCEMENT_ADDED, kEvent, {}},
      {MSG_CATEGORY_REMOVED, kEvent, {"event:307:touched1"}},
      {MSG_EVENT_MODIFIED, kEvent, {"event:50:touched1"}},
      {MSG_EVENT_SUBSCRIBE, kEvent, {"event:51:touched0"}},
      {MSG_MERGE_SUBSCRIBE, kMergeOnly, {"merge:86:touched0"}},
      {MSG_EVENT_MODIFIED, static_cast<int32_t>(0x80000077u), {}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(Str(c.nId) + " " + Str(c.nOwner));
    client.Reset();
    // The owner id, which decides the route, then a zero word as the rest of the payload.
    client.Deliver(kFar, c.nId, [&](CMessage& m) { m.WriteInt(c.nOwner).WriteUInt(0); });
    std::vector<std::string> seen;
    for (const std::string& line : client.log)
      if (line.rfind("event:", 0) == 0 || line.rfind("merge:", 0) == 0 || line.rfind("competitors:", 0) == 0)
        seen.push_back(line);
    EXPECT_EQ(seen, c.expected);
    // The touched lists last no longer than the handling of one message: even a case that logged
    // "touched1" finds them empty here.
    EXPECT_EQ(d.GetTouchedEvents().GetCount() + d.GetTouchedMerges().GetCount() + d.GetTouchedRuns().GetCount(), 0);
  }

  // Added passings of a followed run reach the run's list, then the client's own; a run's
  // full load reaches only the run.
  client.Reset();
  client.Deliver(kFar, MSG_PASSINGS_ADDED, [&](CMessage& m) {
    m.WriteInt(kRunAndMerge).WriteInt(1);
    WritePassing(m, 11);
  });
  EXPECT_EQ(d.FindRun(kRunAndMerge)->GetPassingCount(), 1);
  EXPECT_EQ(d.GetPassingList().GetPassingCount(), 1);
  EXPECT_EQ(Lines(client.log, "passings:"), (std::vector<std::string>{"passings:1:11:0"}));
  // Releasing and requesting again puts the run back to waiting for a full load.
  d.FindRun(kRunAndMerge)->ReleasePassings();
  d.FindRun(kRunAndMerge)->RequestPassings();
  client.Reset();
  client.Deliver(kFar, MSG_RUN_PASSINGS, [&](CMessage& m) {
    m.WriteInt(kRunAndMerge).WriteInt(2);
    WritePassing(m, 11);
    WritePassing(m, 12);
  });
  // The run now has 11 and 12, and 11 is there once. The client's own list keeps its single
  // passing from the add, which proves that the load was not copied into it.
  EXPECT_EQ(d.FindRun(kRunAndMerge)->GetPassingCount(), 2);
  EXPECT_EQ(d.GetPassingList().GetPassingCount(), 1);
  // The watcher is declared after the client and so is destroyed first; it has to be taken off
  // while the run still refers to a living object.
  d.FindRun(kRunAndMerge)->RemoveCompetitorsObserver(&watcher);
}

TEST(DataClientRouting, TranslationsChampionshipsSettingsFieldsAndReplies) {
  SClient client;
  client.Bind(kFar);
  client.Deliver(kFar, MSG_ALL_DATA, Snapshot(RichSnapshot()));
  client.Reset();
  // Captures by value, because the returned function outlives the arguments it was made from.
  auto Translation = [](int32_t nId, const std::string& s) {
    return [=](CMessage& m) { m.WriteInt(nId).WriteString(s); };
  };
  // The closing numbers 1 to 10 differ from message to message and come back at the end of the
  // notices, which ties each expected line to the message that caused it.
  client.Deliver(kFar, MSG_TX_TRANSLATION_ADDED, Translation(500, "5"), 1);
  // An add for a held id is the held object changed, never a second one.
  client.Deliver(kFar, MSG_TX_TRANSLATION_ADDED, Translation(500, "6"), 2);
  client.Deliver(kFar, MSG_TX_TRANSLATION_MODIFIED, Translation(99, "8"), 3);
  client.Deliver(kFar, MSG_TX_TRANSLATION_MODIFIED, Translation(404, "x"), 4);
  client.Deliver(kFar, MSG_TX_TRANSLATION_REMOVED, [](CMessage& m) { m.WriteInt(1234); }, 5);
  // The id is followed by three strings, and the middle one is the name that shows up in the
  // notice as "2=Tour".
  client.Deliver(kFar, MSG_CHAMPIONSHIP_ADDED, [](CMessage& m) { m.WriteInt(2).WriteString("").WriteString("Tour").WriteString(""); }, 6);
  client.Deliver(kFar, MSG_CHAMPIONSHIP_REMOVED, [](CMessage& m) { m.WriteInt(1); }, 7);
  client.Deliver(kFar, MSG_OPTION_MODIFIED, [](CMessage& m) { m.WriteString("Language").WriteString("nl"); }, 8);
  client.Deliver(kFar, MSG_OPTION_REMOVED, [](CMessage& m) { m.WriteString("Zone"); }, 9);
  // An answer without payload. It produces both the callback "backupdone" and the settings line
  // "reload".
  client.Deliver(kFar, MSG_BACKUP, nullptr, 10);
  // Field messages give the kind first. A change or removal then gives the position within the
  // kind, while an add has none, since the new field goes into the list of its kind.
  client.Deliver(kFar, MSG_FIELD_ADDED, [](CMessage& m) { m.WriteUInt(2); WriteField(m, "Laps"); });
  client.Deliver(kFar, MSG_FIELD_MODIFIED, [](CMessage& m) { m.WriteUInt(1).WriteUInt(0); WriteField(m, "Renamed"); });
  client.Deliver(kFar, MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(1).WriteUInt(1); });
  client.Deliver(kFar, MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(4).WriteUInt(0); });
  client.Deliver(kFar, MSG_FIELD_MODIFIED, [](CMessage& m) { m.WriteUInt(0).WriteUInt(1); WriteField(m, "Nope"); });
  client.Deliver(kFar, MSG_EVENT_GROUPS_IMPORT, [](CMessage& m) { m.WriteUInt(0x80000001u); });
  client.Deliver(kFar, MSG_EVENT_GROUPS_EXPORT, [](CMessage& m) { m.WriteUInt(0x80000001u).WriteString("<groups/>"); });
  std::vector<std::string> seen;
  for (const std::string& line : client.log)
    if (line.rfind("sent:", 0) != 0 && line.rfind("log:", 0) != 0) seen.push_back(line);
  // The removal of 1234 still shows its short number "12", so the object can be read during the
  // notice. The event id 0x80000001 is reported unsigned, as 2147483649. Translation 404, field
  // kind 4 and position 1 of kind 0 are not held and leave no line.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "translations:1:500=5:1", "translations:2:500=6:2", "translations:2:99=8:3",
                      "translations:3:1234=12:5", "championships:1:2=Tour:6", "championships:3:1=Cup:7",
                      "settings:2:Language:8", "settings:3:Zone:9", "cb:backupdone", "settings:reload",
                      "cb:fieldadded:2:Laps", "cb:fieldmodified:1:Renamed", "cb:fieldremoved:1:1",
                      "cb:xmlimported:2147483649", "cb:xmlexported:2147483649:<groups/>"}));
  // 99 and 1234 at the start, 500 added once in spite of two add messages, 1234 removed: two
  // remain.
  EXPECT_EQ(client.data.GetTxTranslations().GetCount(), 2);
  EXPECT_EQ(client.data.FindTxTranslationByTransponder(1234), nullptr);
  EXPECT_EQ(client.data.GetFieldCount(1), 1);
  EXPECT_EQ(client.data.GetFieldDef(1, 0)->GetCaption(), "Renamed");
  EXPECT_EQ(client.data.GetFieldCount(2), 1);
  EXPECT_EQ(client.data.GetSettingText("Language"), "nl");
  // Three messages above name something that is not held, yet the count is two, so an unknown
  // object is not in each case a bad message.
  EXPECT_EQ(client.data.GetBadCount(), 2u);
}

// --- uploads -------------------------------------------------------------------------------

TEST(DataClientUploads, OrderAndInnerIds) {
  SClient client;
  client.Bind(kFar);
  client.Deliver(kFar, MSG_ALL_DATA, Snapshot(RichSnapshot()));
  client.Reset();
  CData& d = client.data;
  // The records are made roughly in reverse of the order they must leave in, passings first and
  // tracks last. An upload that simply followed the order of the calls would fail.
  d.NewPassing()->SetTransponder(77);
  d.NewField(3)->SetCaption("Club");
  d.ModifyField(1, 1)->SetCaption("Renamed");
  d.NewChampionship();
  d.NewTxTranslation()->SetShortNr("3");
  d.ModifyMerge(*d.FindMerge(0x20000001));
  d.ModifyRun(*d.FindRun(0x40000002));
  d.NewEvent();
  d.NewTrack()->SetName("A");
  d.NewTrack()->SetName("B");
  d.ModifyTrack(*d.FindTrack(1));
  // An id that is not held gives null and leaves no record, so these two calls add nothing to the
  // list of sends below.
  EXPECT_EQ(d.ModifyTxTranslation(4040), nullptr);
  EXPECT_EQ(d.ModifyChampionship(4040), nullptr);
  EXPECT_TRUE(d.SendChanges(0x1234));
  std::vector<std::string> sent;
  for (const auto& p : client.module.m_sent) sent.push_back(Str(p->m_nId) + "#" + Str(p->m_nInnerId));
  // 4660 is the 0x1234 given to SendChanges; the passings go out last and with 0 instead. Ids 33,
  // 33, 34 are the two new tracks and the changed one, so new objects precede changed ones
  // although the calls mix them.
  EXPECT_EQ(sent, (std::vector<std::string>{"33#4660", "33#4660", "34#4660", "49#4660", "66#4660", "82#4660",
                                            "128#4660", "257#4660", "16#4660", "18#4660", "113#0"}));
  // Field records: kind, then (for a change) the position, then the definition.
  CMessage& modified = *client.module.m_sent[9];
  modified.Rewind();
  EXPECT_EQ(modified.GetUInt(), 1u);
  EXPECT_EQ(modified.GetUInt(), 1u);
  // The passings go under run id -1 with their count.
  CMessage& passings = *client.module.m_sent[10];
  passings.Rewind();
  EXPECT_EQ(passings.GetInt(), -1);
  EXPECT_EQ(passings.GetInt(), 1);
  // After the two numbers exactly one binary passing record is left, with nothing before or behind
  // it.
  EXPECT_EQ(passings.GetRemaining(), CBasePassing::kBinarySize);
  client.Reset();
  // Sending has used up the records. Having nothing to send still counts as success, so true does
  // not mean that a message left.
  EXPECT_TRUE(d.SendChanges(1));
  EXPECT_TRUE(client.module.m_sent.empty());
}

TEST(DataClientUploads, WithoutARegisteredDataManagerRecordsStayUntilTheClientUnbinds) {
  SClient client;
  client.data.Connect(4, CData::kProtocolWord, CData::kClientKind);
  client.data.OnModuleAnnounced(4, 77, kFarComputer, 1);
  // Drops the module list request and the hello, so that an empty m_sent below speaks for
  // SendChanges alone.
  client.Reset();
  client.data.NewTrack()->SetName("Kept");
  // Bound, but the hello is not answered yet.
  EXPECT_FALSE(client.data.SendChanges(5));
  EXPECT_TRUE(client.module.m_sent.empty());
  EXPECT_EQ(Lines(client.log, "log:"), (std::vector<std::string>{"log:datachanges"}));
  // The failed attempt did not use up the record; it waits for the next call.
  EXPECT_EQ(client.data.GetTrackChanges().GetNew().GetCount(), 1);
  client.Deliver(kFar, MSG_SUBSCRIBE, [](CMessage& m) { m.WriteString("h"); });
  client.Reset();
  EXPECT_TRUE(client.data.SendChanges(5));
  // The track made before the registration goes out now, without having been entered again.
  ASSERT_EQ(client.module.m_sent.size(), 1u);
  EXPECT_EQ(client.module.m_sent[0]->m_nId, MSG_TRACK_ADDED);

  // This record is still unsent when the bound module leaves. Changes belong to the binding they
  // were made under, so they are discarded, with a log item to show it.
  client.data.NewTrack();
  client.data.OnModuleAnnounced(4, 77, kFarComputer, 0);
  EXPECT_TRUE(client.data.GetTrackChanges().IsEmpty());
  EXPECT_EQ(Lines(client.log, "log:").back(), "log:datachanges");
  EXPECT_FALSE(client.data.SendChanges(5));
}

// --- passing lists -------------------------------------------------------------------------

TEST(DataClientPassings, KindFilterHeldPassingsAndNotifications) {
  // The notes are the expected "passings:" lines, with ids joined by commas, and held is the
  // client's list afterwards in ascending id order.
  struct SCase {
    const char* pszName;
    uint16_t nId;
    std::function<void(CMessage&)> write;
    std::vector<std::string> notes;
    std::vector<int32_t> held;
  };
  // Builds a payload under run id -1 from pairs of id and bits. In the first case below, bits
  // 0x14, 0x15 and 0xF7 all give 0x14 when masked with 0x1C, and those passings are left out. 0x1C
  // and 0x04 do not, so 13 and 14 are held. The same 0x14 sent as a change is taken in.
  auto Passings = [](std::vector<std::pair<int32_t, uint8_t>> entries, bool bSigned = true) {
    return [=](CMessage& m) {
      m.WriteInt(-1);
      // The adds and range loads are written with a signed count, the changes with an unsigned
      // one.
      if (bSigned)
        m.WriteInt(static_cast<int32_t>(entries.size()));
      else
        m.WriteUInt(static_cast<uint32_t>(entries.size()));
      for (const auto& [nId, nBits] : entries) WritePassing(m, nId, nBits);
    };
  };
  // The list holds passing 1 (bits 0) before each case.
  const std::vector<SCase> cases = {
      {"kind filter on adds", MSG_PASSINGS_ADDED,
       Passings({{10, 0x14}, {11, 0x15}, {12, 0xF7}, {13, 0x1C}, {14, 0x04}}), {"passings:1:13,14:0"}, {1, 13, 14}},
      {"kind filter does not hold for changes", MSG_PASSING_MODIFIED, Passings({{10, 0x14}}, false),
       {"passings:1:10:0"}, {1, 10}},
      {"held and new in a change: added first", MSG_PASSING_MODIFIED, Passings({{1, 0}, {2, 0}}, false),
       {"passings:1:2:0", "passings:2:1:0"}, {1, 2}},
      {"a held one added again is changed", MSG_PASSINGS_ADDED, Passings({{1, 0x04}, {3, 0}}),
       {"passings:1:3:0", "passings:2:1:0"}, {1, 3}},
      {"a raw range tells kind 0 once", MSG_RUN_PASSINGS, Passings({{4, 0}, {5, 0}}), {"passings:0:-:0"}, {1, 4, 5}},
      {"an empty raw range too", MSG_RUN_PASSINGS, Passings({}), {"passings:0:-:0"}, {1}},
      {"a negative count", MSG_PASSINGS_ADDED, [](CMessage& m) { m.WriteInt(-1).WriteInt(-1); WritePassing(m, 9); },
       {}, {1}},
      {"a count beyond the bytes", MSG_PASSINGS_ADDED, [](CMessage& m) { m.WriteInt(-1).WriteInt(3); WritePassing(m, 9); },
       {}, {1}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    SClient client;
    client.Bind(kFar);
    // Puts passing 1 with bits 0 into the list; the reset then removes the notice this causes.
    client.Deliver(kFar, MSG_PASSINGS_ADDED, Passings({{1, 0}}));
    client.Reset();
    client.Deliver(kFar, c.nId, c.write);
    EXPECT_EQ(Lines(client.log, "passings:"), c.notes);
    std::vector<int32_t> held;
    for (const auto& entry : client.data.GetPassingList().GetMap()) held.push_back(entry.first);
    EXPECT_EQ(held, c.held);
    // Passing 1 gets new bits in one case, where it is added again with 0x04; that case is picked
    // out by its held list {1, 3}. The size is tested before held[1] is read, since some cases
    // hold a single passing. Elsewhere the bits must still be 0, also where the change itself
    // carries 0.
    EXPECT_EQ(client.data.GetPassingList().FindPassing(1)->GetBits(), c.nId == MSG_PASSINGS_ADDED && c.held.size() == 2 && c.held[1] == 3 ? 0x04 : 0);
  }
}

TEST(DataClientPassings, GetPassingsByCompetitorInIdOrder) {
  SClient client;
  client.Bind(kFar);
  client.Deliver(kFar, MSG_PASSINGS_ADDED, [](CMessage& m) {
    m.WriteInt(-1).WriteInt(3);
    // Sent as 30, 10, 20, so the expected ascending order cannot come from the order of arrival.
    // The last argument is the competitor: 7 for passings 30 and 20, 8 for passing 10.
    WritePassing(m, 30, 0, 1, 7);
    WritePassing(m, 10, 0, 1, 8);
    WritePassing(m, 20, 0, 1, 7);
  });
  CObjectVector<CBasePassing> list;
  // A leftover entry that GetPassings has to clear away; if it stayed, the loop below would call
  // GetId on a null pointer.
  list.Add(nullptr);
  client.data.GetPassingList().GetPassings(list, -1);
  std::vector<int32_t> ids;
  for (CBasePassing* p : list) ids.push_back(p->GetId());
  EXPECT_EQ(ids, (std::vector<int32_t>{10, 20, 30}));
  // Reuses the filled list. Competitor 7 leaves 20 and 30, and a call that appended would show the
  // three earlier ids as well. The -1 used before selects no competitor and gives them all.
  client.data.GetPassingList().GetPassings(list, 7);
  ids.clear();
  for (CBasePassing* p : list) ids.push_back(p->GetId());
  EXPECT_EQ(ids, (std::vector<int32_t>{20, 30}));
}

}  // namespace
}  // namespace datactest
