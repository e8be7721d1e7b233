// The run list in the Data Manager on a temporary data folder with a real passing file: starts,
// stops, deletions and cleared results of 66 with the ranges, the current run, the notice 24
// and the log items they leave; the decoder a start follows; "Runs.data" with the older
// "RunSetup.dat" and the default run; runs the import creates; the module's walks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "PassingTestSupport.h"
#include "PersistenceTestSupport.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMPassingList.h"
#include "datamanager/DMRunList.h"
#include "foundation/DebugPrint.h"
#include "model/DMDecoder.h"

namespace {

using namespace datatest;
namespace fs = std::filesystem;

const CModuleAddress kClientA = ClientAddress(0x21);
const CModuleAddress kClientB = ClientAddress(0x22);
const CModuleAddress kDecoders = CModuleAddress(3, kOwnProcess, kOwnComputer);
constexpr uint32_t kFirstRun = 0x40000000;

using Ranges = std::vector<std::pair<int32_t, int32_t>>;

std::vector<uint8_t> RunAfterId(const CBaseRun& run) {
  CZBBuffer b;
  const_cast<CBaseRun&>(run).Serialize(b, false);
  return std::vector<uint8_t>(b.GetData() + 4, b.GetData() + b.GetLength());
}

std::function<void(CMessage&)> WithId(uint32_t nId, const std::vector<uint8_t>& rest) {
  return [=](CMessage& m) {
    m.WriteUInt(nId);
    m.WriteBytes(rest.data(), static_cast<uint32_t>(rest.size()));
  };
}

void WriteFile(const std::string& strPath, const CZBBuffer& b) {
  fs::create_directories(fs::path(strPath).parent_path());
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.GetData()), b.GetLength());
}

class DMRunListTest : public testing::Test {
 protected:
  void SetUp() override { SetDebugOutputEnabled(false); }
  void TearDown() override {
    m_pModule.reset();
    SetDebugOutputEnabled(true);
  }
  // Starts the module on a passing file of that many records.
  CDirectDataManager& Start(int nRecords = -1) {
    m_pModule.reset();
    if (nRecords >= 0) {
      fs::create_directories(Data(""));
      passingtest::WriteBytes(Data(CDMPassingList::kFileName), passingtest::FileImage(0x04000000, nRecords));
    }
    m_pModule = StartDirectDataManager(m_folder.DataFolder());
    m_pModule->Hello(kClientA);
    m_pModule->Hello(kClientB);
    return *m_pModule;
  }
  CDirectDataManager& Restart() {
    m_pModule.reset();
    return Start();
  }
  // A kill -9 and a new start on what it left.
  CDirectDataManager& KillAndStart() {
    KillDirect(m_pModule, m_folder.DataFolder());
    return Start();
  }
  // A client's passings for the run (113).
  void AddClientPassings(uint32_t nRun, int n) {
    std::vector<std::unique_ptr<CDMPassing>> owned;
    std::vector<std::pair<int32_t, const CBasePassing*>> items;
    for (int i = 0; i < n; ++i) {
      owned.push_back(passingtest::MakePassing(static_cast<uint32_t>(i), 0x10));
      items.emplace_back(0, owned.back().get());
    }
    m_pModule->Receive(kClientA, MSG_PASSINGS_ADDED, passingtest::PassingItems(static_cast<int32_t>(nRun), items));
  }
  uint32_t Records() { return m_pModule->GetPassingList()->GetRecordCount(); }
  uint32_t CurrentId() {
    const CDMRun* p = Runs().GetCurrentRun();
    return p ? static_cast<uint32_t>(p->GetId()) : 0;
  }
  CDMRunList& Runs() { return *m_pModule->GetRunList(); }
  std::string Data(const std::string& strName) const { return m_folder.DataFolder() + "Data/" + strName; }

  uint32_t AddEvent(const std::string& strName) {
    CBaseEvent event;
    event.SetName(strName);
    CZBBuffer b;
    event.Serialize(b, false);
    auto pReply = m_pModule->Receive(
        kClientA, MSG_EVENT_ADDED, WithId(0, std::vector<uint8_t>(b.GetData() + 4, b.GetData() + b.GetLength())));
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  void DeleteEvent(uint32_t nEvent) {
    CBaseEvent event;
    event.SetName("Gone");
    event.SetFlags(CDMEvent::kFlagDeleted);
    CZBBuffer b;
    event.Serialize(b, false);
    m_pModule->Receive(kClientA, MSG_EVENT_MODIFIED,
                       WithId(nEvent, std::vector<uint8_t>(b.GetData() + 4, b.GetData() + b.GetLength())));
  }
  uint32_t AddRun(const std::string& strName, uint32_t nEvent, uint16_t nFlags = 0) {
    CBaseRun run;
    run.SetName(strName);
    run.SetEventId(static_cast<int32_t>(nEvent));
    run.SetFlags(nFlags);
    auto pReply = m_pModule->Receive(kClientA, MSG_RUN_ADDED, WithId(0, RunAfterId(run)));
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  // 66 for the run as it is held, its option word changed by the function; the reply.
  std::unique_ptr<CMessage> Modify(uint32_t nRun, const std::function<uint16_t(uint16_t)>& flags) {
    CBaseRun copy;
    CZBBuffer b;
    Runs().FindRun(nRun)->Serialize(b, false);
    b.Seek(4);
    copy.Serialize(b, true);
    copy.SetFlags(flags(copy.GetFlags()));
    return m_pModule->Receive(kClientA, MSG_RUN_MODIFIED, WithId(nRun, RunAfterId(copy)));
  }
  void AddRecords(int n) {
    std::vector<std::unique_ptr<CDMPassing>> owned;
    CObjectVector<CBasePassing> passings;
    for (int i = 0; i < n; ++i) {
      // Passings the file does not hold yet: one it holds is not stored again.
      owned.push_back(passingtest::MakePassing(m_nNextPassing++));
      passings.Add(owned.back().get());
    }
    m_pModule->GetList(kPassingList)->AddPassings(passings);
    passings.RemoveAll();
  }
  uint32_t m_nNextPassing = 1000000;
  Ranges RangesOf(uint32_t nRun) {
    Ranges out;
    for (CBaseRange* p : Runs().FindRun(nRun)->GetRanges()) out.emplace_back(p->GetFrom(), p->GetTo());
    return out;
  }
  // The payloads of the notices 24 sent to the decoder module.
  std::vector<uint32_t> Notices() const {
    std::vector<uint32_t> out;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nId == MSG_DEC_RUN_FLAG && s.to.nModuleId == 3) out.push_back(Words(s.payload).front());
    return out;
  }
  std::vector<std::string> RunLogLabels() const {
    static const std::set<std::string> kLabels = {"runstatechange", "runclearresults", "rundelete", "currentrundelete"};
    std::vector<std::string> out;
    for (const std::string& s : m_pModule->m_logs) {
      const std::string strLabel = s.substr(0, s.find(':'));
      if (kLabels.count(strLabel)) out.push_back(strLabel);
    }
    return out;
  }
  size_t SentToB(uint16_t nId) const {
    size_t n = 0;
    for (const SSeen& s : m_pModule->m_sent) n += s.nId == nId && s.to == kClientB;
    return n;
  }

  CTempFolder m_folder;
  std::unique_ptr<CDirectDataManager> m_pModule;
};

constexpr uint16_t kRunning = CDMRunList::kFlagRunning;
constexpr uint16_t kStarted = CDMRunList::kFlagStarted;
constexpr uint16_t kDeleted = CBaseRun::kFlagDeleted;

TEST_F(DMRunListTest, StartsStopsDeletionsAndClearedResults) {
  enum EOp { kRecords, kNoRunRecords, kStart, kStop, kDelete, kClear, kDeleteEvent };
  struct SStep {
    EOp eOp;
    char cRun;  // 'A', 'B', 'D' (the default run); the record count for kRecords
    int nRecords = 0;
  };
  struct SCase {
    const char* pszName;
    int nRecords;
    std::vector<SStep> steps;
    Ranges a, b;
    char cCurrent;  // 0: none
    std::vector<std::string> logs;
    size_t nRemovedRanges;  // 69 sent
  };
  const SCase cases[] = {
      {"start at 120, stop at 150", 120, {{kStart, 'A'}, {kRecords, 0, 30}, {kStop, 'A'}},
       {{120, 149}}, {}, 0, {"runstatechange", "runstatechange"}, 0},
      {"start and stop on an empty file", 0, {{kStart, 'A'}, {kStop, 'A'}},
       {}, {}, 0, {"runstatechange", "runstatechange"}, 1},
      // A range that took no record holds nothing: a stop removes it rather than leave it
      // ending before it starts.
      {"no passing between start and stop", 5, {{kStart, 'A'}, {kStop, 'A'}},
       {}, {}, 0, {"runstatechange", "runstatechange"}, 1},
      {"only a console's passings for no run between start and stop", 110,
       {{kStart, 'A'}, {kNoRunRecords, 0, 10}, {kStop, 'A'}},
       {}, {}, 0, {"runstatechange", "runstatechange"}, 1},
      {"B started while A is current, then A stopped", 10,
       {{kStart, 'A'}, {kRecords, 0, 5}, {kStart, 'B'}, {kRecords, 0, 5}, {kStop, 'A'}},
       {{10, 19}}, {{15, -1}}, 'B', {"runstatechange", "runstatechange", "runstatechange"}, 0},
      {"the current run deleted", 10, {{kStart, 'A'}, {kRecords, 0, 2}, {kDelete, 'A'}},
       {{10, 11}}, {}, 0, {"runstatechange", "rundelete", "currentrundelete"}, 0},
      {"a run deleted while another is current", 10, {{kStart, 'A'}, {kDelete, 'B'}},
       {{10, -1}}, {}, 'A', {"runstatechange", "rundelete"}, 0},
      {"its event deleted", 10, {{kStart, 'A'}, {kRecords, 0, 2}, {kDeleteEvent, 0}},
       {{10, 11}}, {}, 0, {"runstatechange", "currentrundelete"}, 0},
      {"the default run deleted", 10, {{kDelete, 'D'}}, {}, {}, 0, {}, 0},
      {"results cleared on a stopped run", 10,
       {{kStart, 'A'}, {kRecords, 0, 2}, {kStop, 'A'}, {kStart, 'A'}, {kRecords, 0, 1}, {kStop, 'A'}, {kClear, 'A'}},
       {}, {}, 0, {"runstatechange", "runstatechange", "runstatechange", "runstatechange", "runclearresults"}, 2},
      {"results cleared on a running run", 10, {{kStart, 'A'}, {kClear, 'A'}},
       {{10, -1}}, {}, 'A', {"runstatechange"}, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_pModule.reset();
    fs::remove_all(Data(""));
    Start(c.nRecords);
    const uint32_t nEvent = AddEvent("Spring Cup");
    const uint32_t nA = AddRun("A", nEvent);
    const uint32_t nB = AddRun("B", nEvent);
    const uint32_t nDefault = static_cast<uint32_t>(Runs().GetDefaultRun()->GetId());
    auto id = [&](char cRun) { return cRun == 'A' ? nA : cRun == 'B' ? nB : nDefault; };
    m_pModule->m_sent.clear();
    m_pModule->m_logs.clear();
    for (const SStep& s : c.steps) {
      switch (s.eOp) {
        case kRecords: AddRecords(s.nRecords); break;
        case kNoRunRecords: AddClientPassings(0x4000FFFF, s.nRecords); break;
        case kStart: Modify(id(s.cRun), [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); }); break;
        case kStop: Modify(id(s.cRun), [](uint16_t f) { return static_cast<uint16_t>(f & ~kRunning); }); break;
        case kDelete: Modify(id(s.cRun), [](uint16_t f) { return static_cast<uint16_t>(f | kDeleted); }); break;
        case kClear: Modify(id(s.cRun), [](uint16_t f) { return static_cast<uint16_t>(f & ~kStarted); }); break;
        case kDeleteEvent: DeleteEvent(nEvent); break;
      }
    }
    EXPECT_EQ(RangesOf(nA), c.a);
    EXPECT_EQ(RangesOf(nB), c.b);
    CDMRun* pCurrent = Runs().GetCurrentRun();
    EXPECT_EQ(pCurrent ? static_cast<uint32_t>(pCurrent->GetId()) : 0u, c.cCurrent ? id(c.cCurrent) : 0u);
    EXPECT_EQ(m_pModule->GetCurrentRun(), pCurrent);
    // Every step told the decoder module; without a decoder no run follows UTC.
    ASSERT_FALSE(Notices().empty());
    EXPECT_EQ(Notices().back(), c.cCurrent ? 0u : 1u);
    EXPECT_EQ(RunLogLabels(), c.logs);
    EXPECT_EQ(SentToB(MSG_RANGE_REMOVED), c.nRemovedRanges);
    EXPECT_FALSE(Runs().FindRun(nDefault)->GetFlags() & kDeleted);
  }
}

TEST_F(DMRunListTest, TheDefaultRunsReplyCarriesTheClearedDeletedBit) {
  Start(0);
  const uint32_t nDefault = static_cast<uint32_t>(Runs().GetDefaultRun()->GetId());
  auto pReply = Modify(nDefault, [](uint16_t f) { return static_cast<uint16_t>(f | kDeleted); });
  ASSERT_NE(pReply, nullptr);
  CZBBuffer b;
  b.WriteBytes(pReply->GetData(), pReply->GetLength());
  b.Seek(4);
  CBaseRun read;
  read.Serialize(b, true);
  EXPECT_FALSE(read.GetFlags() & kDeleted);
}

TEST_F(DMRunListTest, ARunAddedRunningStartsUnlessItIsAddedDeleted) {
  Start(7);
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nGone = AddRun("Gone", nEvent, kRunning | kDeleted);
  EXPECT_EQ(Runs().GetCurrentRun(), nullptr);
  EXPECT_TRUE(RangesOf(nGone).empty());
  EXPECT_EQ(Notices().back(), 1u);
  const uint32_t nLive = AddRun("Live", nEvent, kRunning);
  EXPECT_EQ(Runs().GetCurrentRun(), Runs().FindRun(nLive));
  EXPECT_EQ(RangesOf(nLive), (Ranges{{7, -1}}));
  EXPECT_EQ(Notices().back(), 0u);
}

// Decoders as the Data Manager's client of the decoder module hears of them.
struct SDecoder {
  uint32_t nId;
  int32_t nFirstTimeline;
  uint8_t nFurtherStatus = 0;
  uint32_t nConnected = 1;
  uint8_t nSyncSource = 1;
};

TEST_F(DMRunListTest, AStartFollowsTheLastConnectedDecoderOnAStartFinishLine) {
  struct SCase {
    const char* pszName;
    std::vector<SDecoder> decoders;
    uint32_t nChosen;  // 0: none
  };
  const SCase cases[] = {
      {"1025 then 2561", {{1, 1025}, {2, 2561}}, 1},
      {"2561 then 1281", {{1, 2561}, {2, 1281}}, 2},
      {"the one on the line has a status", {{1, 257, 4}, {2, 2561}}, 2},
      {"none counts", {{1, 257, 4}, {2, 257, 0, 0}}, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_pModule.reset();
    fs::remove_all(Data(""));
    Start(0);
    m_pModule->OnModuleAnnounced(3, kOwnProcess, kOwnComputer, 1);
    m_pModule->Receive(kDecoders, MSG_DEC_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(0).WriteString("decoder-pc"); });
    m_pModule->Receive(kDecoders, MSG_DEC_DECODER_LIST, [&](CMessage& m) {
      m.WriteInt(static_cast<int32_t>(c.decoders.size()));
      for (const SDecoder& s : c.decoders) {
        CDMDecoder d;
        d.SetId(s.nId);
        d.SetAssignedTimeline(s.nFirstTimeline);
        d.SetByte14(s.nFurtherStatus);
        d.SetConnected(s.nConnected);
        d.GetState().m_nState = s.nSyncSource;
        d.WriteRecord(m);
        d.WriteState(m);
      }
      m.WriteByte(0).WriteUInt(0).WriteUInt(0).WriteString("");
    });
    CDMDecoder* pChosen = Runs().PickDecoder();
    EXPECT_EQ(pChosen ? pChosen->GetId() : 0u, c.nChosen);
  }
}

TEST_F(DMRunListTest, AStartOnADecoderWithASyncSourceFollowsUtc) {
  for (uint8_t nSyncSource : {0, 1}) {
    SCOPED_TRACE(nSyncSource);
    m_pModule.reset();
    fs::remove_all(Data(""));
    Start(0);
    m_pModule->OnModuleAnnounced(3, kOwnProcess, kOwnComputer, 1);
    m_pModule->Receive(kDecoders, MSG_DEC_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(0).WriteString("decoder-pc"); });
    m_pModule->Receive(kDecoders, MSG_DEC_DECODER_LIST, [&](CMessage& m) {
      m.WriteInt(1);
      CDMDecoder d;
      d.SetId(7);
      d.SetAssignedTimeline(257);
      d.SetConnected(1);
      d.GetState().m_nState = nSyncSource;
      d.WriteRecord(m);
      d.WriteState(m);
      m.WriteByte(0).WriteUInt(0).WriteUInt(0).WriteString("");
    });
    const uint32_t nRun = AddRun("Race", AddEvent("Cup"), CDMRunList::kFlagUtc);
    m_pModule->m_sent.clear();
    Modify(nRun, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
    EXPECT_EQ((Runs().FindRun(nRun)->GetFlags() & CDMRunList::kFlagUtc) != 0, nSyncSource != 0);
    EXPECT_EQ(Notices(), (std::vector<uint32_t>{nSyncSource != 0 ? 1u : 0u}));
  }
}

TEST_F(DMRunListTest, AStartWithoutFilesHoldsOnlyTheDefaultRun) {
  Start();
  ASSERT_EQ(Runs().GetCount(), 1);
  CDMRun* pDefault = Runs().GetDefaultRun();
  ASSERT_NE(pDefault, nullptr);
  EXPECT_EQ(static_cast<uint32_t>(pDefault->GetId()), kFirstRun);
  EXPECT_EQ(pDefault->GetName(), CDMRunList::kDefaultName);
  EXPECT_EQ(pDefault->GetEventId(), -1);
  EXPECT_EQ(pDefault->GetType(), CBaseRun::kTypeRace);
  EXPECT_EQ(Runs().GetCurrentRun(), nullptr);
  EXPECT_EQ(Notices(), (std::vector<uint32_t>{1}));
  size_t nNotFound = 0;
  for (const std::string& s : m_pModule->m_logs) nNotFound += s == "datamanager:100:Error loading run data. Not found";
  EXPECT_EQ(nNotFound, 1u);
}

// A "Runs.data" or "RunSetup.dat" image of these runs as the module writes them.
void WriteRunsFile(const std::string& strPath, uint32_t nVersion, const std::vector<std::pair<uint32_t, std::string>>& runs,
                   uint16_t nFlags = 0) {
  CZBBuffer b;
  b.WriteUInt(nVersion).WriteUInt(static_cast<uint32_t>(runs.size()));
  for (const auto& [nId, strName] : runs) {
    b.WriteUInt(nId).WriteUInt(0).WriteUShort(nFlags).WriteUInt(0xFFFFFFFF).WriteString(strName);
    b.WriteUInt(0).WriteInt64(0).WriteByte(2).WriteString("").WriteByte(0).WriteDouble(0).WriteByte(0).WriteUInt(0);
    b.WriteUInt(0);
    CParameters().Serialize(b, false);
    b.WriteUInt(0);
  }
  WriteFile(strPath, b);
}

TEST_F(DMRunListTest, TheOlderRunFileIsReadOnceAndGoesOnlyWhenRunsDataHoldsIt) {
  struct SCase {
    const char* pszName;
    std::vector<std::pair<uint32_t, std::string>> runs;
    std::vector<std::string> names;  // by id from 0x40000000
  };
  const SCase cases[] = {
      {"with a record 0 of the default run", {{0, CDMRunList::kDefaultName}, {1, "Heat"}},
       {CDMRunList::kDefaultName, "Heat"}},
      {"with a record 0 of another run", {{0, "Heat"}}, {"Heat", CDMRunList::kDefaultName}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_pModule.reset();
    fs::remove_all(Data(""));
    WriteRunsFile(Data("RunSetup.dat"), 0x03020000, c.runs);
    WriteRunsFile(Data("Runs.data"), 0x04030000, {{0, "Current"}});
    Start();
    std::vector<std::string> names;
    for (const auto& entry : Runs().GetRuns()) names.push_back(entry.second->GetName());
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(Runs().GetDefaultRun()->GetName(), CDMRunList::kDefaultName);
    // Neither file goes before "Runs.data" holds the converted runs.
    EXPECT_TRUE(fs::exists(Data("RunSetup.dat")));
    EXPECT_TRUE(fs::exists(Data("Runs.data")));
    m_pModule->SaveAll();
    EXPECT_FALSE(fs::exists(Data("RunSetup.dat")));
    Restart();
    names.clear();
    for (const auto& entry : Runs().GetRuns()) names.push_back(entry.second->GetName());
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(DMRunListTest, ARunTheImportCreatesCopiesTheDefaultRunAndOutlivesARestart) {
  Start(0);
  const uint32_t nEvent = AddEvent("Cup");
  CDMRun* pDefault = Runs().GetDefaultRun();
  pDefault->SetMinimumLapTime(45000000);
  m_pModule->m_sent.clear();
  CDMRun* pRun = Runs().CreateRun(nEvent, "Final");
  ASSERT_NE(pRun, nullptr);
  const uint32_t nRun = static_cast<uint32_t>(pRun->GetId());
  EXPECT_EQ(SentToB(MSG_RUN_ADDED), 1u);
  EXPECT_EQ(Runs().FindRunByName(nEvent, "Final"), pRun);
  EXPECT_EQ(Runs().FindRunByName(nEvent, "final"), nullptr);
  Restart();
  CDMRun* pAgain = Runs().FindRun(nRun);
  ASSERT_NE(pAgain, nullptr);
  EXPECT_EQ(pAgain->GetName(), "Final");
  EXPECT_EQ(static_cast<uint32_t>(pAgain->GetEventId()), nEvent);
  EXPECT_EQ(pAgain->GetMinimumLapTime(), 45000000);
}

TEST_F(DMRunListTest, TheCurrentRunStaysCurrentAcrossARestartAndPassingsFindIt) {
  Start(10);
  const uint32_t nRun = AddRun("Race", AddEvent("Cup"));
  Modify(nRun, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  AddRecords(3);
  Restart();
  ASSERT_NE(Runs().GetCurrentRun(), nullptr);
  EXPECT_EQ(static_cast<uint32_t>(Runs().GetCurrentRun()->GetId()), nRun);
  EXPECT_EQ(Notices(), (std::vector<uint32_t>{0}));
  std::vector<CDMRun*> found;
  m_pModule->CollectRunsWithPassing(11, found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], Runs().GetCurrentRun());
  found.clear();
  m_pModule->CollectRunsWithPassing(9, found);
  EXPECT_TRUE(found.empty());
}

// A run file whose current run belongs to an event that is gone: the orphan check deletes the
// run and stops it as a deletion does, so that it takes no more passings.
// What a request changed is on disk when it is answered: a kill -9 right after the answer loses
// none of it (the run, its start with its range, its stop).
TEST_F(DMRunListTest, EveryChangeIsOnDiskWhenItIsAnswered) {
  Start(10);
  const uint32_t nRun = AddRun("Race", AddEvent("Cup"));
  KillAndStart();
  ASSERT_NE(Runs().FindRun(nRun), nullptr);
  EXPECT_EQ(Runs().FindRun(nRun)->GetName(), "Race");
  Modify(nRun, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  AddRecords(3);
  KillAndStart();
  EXPECT_EQ(CurrentId(), nRun);
  EXPECT_EQ(RangesOf(nRun), (Ranges{{10, -1}}));
  Modify(nRun, [](uint16_t f) { return static_cast<uint16_t>(f & ~kRunning); });
  KillAndStart();
  EXPECT_EQ(CurrentId(), 0u);
  EXPECT_EQ(RangesOf(nRun), (Ranges{{10, 12}}));
  EXPECT_FALSE(Runs().FindRun(nRun)->GetFlags() & kRunning);
}

// The run current when the module ended is current again, whatever other runs run beside it and
// in whatever order of ids; a file of the older layout keeps the older rule.
TEST_F(DMRunListTest, TheCurrentRunIsCurrentAgainAfterACrash) {
  struct SCase {
    const char* pszName;
    std::vector<std::pair<char, bool>> steps;  // run, started (else stopped)
    char cCurrent;                             // 0: none
  };
  const SCase cases[] = {
      {"the later start has the lower id", {{'B', true}, {'A', true}}, 'A'},
      {"the later start has the higher id", {{'A', true}, {'B', true}}, 'B'},
      {"the current run stopped beside a running one", {{'A', true}, {'B', true}, {'B', false}}, 0},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_pModule.reset();
    fs::remove_all(Data(""));
    Start(10);
    const uint32_t nEvent = AddEvent("Cup");
    const uint32_t nA = AddRun("A", nEvent);
    const uint32_t nB = AddRun("B", nEvent);
    for (const auto& step : c.steps) {
      const bool bStart = step.second;
      Modify(step.first == 'A' ? nA : nB, [bStart](uint16_t f) {
        return static_cast<uint16_t>(bStart ? f | kRunning : f & ~kRunning);
      });
    }
    const uint32_t nExpected = c.cCurrent == 'A' ? nA : c.cCurrent == 'B' ? nB : 0;
    ASSERT_EQ(CurrentId(), nExpected);
    KillAndStart();
    EXPECT_EQ(CurrentId(), nExpected);
    // The decoder module hears the same.
    ASSERT_FALSE(Notices().empty());
    EXPECT_EQ(Notices().back(), nExpected ? 0u : 1u);
  }

  // The older layout: two running runs and no word on which is current.
  m_pModule.reset();
  fs::remove_all(Data(""));
  Start(10);
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nA = AddRun("A", nEvent);
  const uint32_t nB = AddRun("B", nEvent);
  Modify(nB, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  Modify(nA, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  m_pModule.reset();
  // What an older version wrote: the same records without the current run behind them.
  std::string strRuns = persisttest::ReadFile(Data("Runs.data"));
  ASSERT_GT(strRuns.size(), 16u);
  strRuns.resize(strRuns.size() - 16);
  persisttest::WriteFile(Data("Runs.data"), strRuns);
  Start();
  EXPECT_EQ(CurrentId(), nB);
}

// A client's passing for a finished run (a flag, a manual passing) is that run's alone: its
// ranges take the record in, the running run's open range leaves it out, before and after a
// crash; one naming a run not held is stored for no run: out of the running run's range too.
TEST_F(DMRunListTest, AClientPassingForAFinishedRunStaysInThatRun) {
  Start(10);
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nA = AddRun("Heat 1", nEvent);
  const uint32_t nB = AddRun("Heat 2", nEvent);
  Modify(nA, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  AddRecords(3);
  Modify(nA, [](uint16_t f) { return static_cast<uint16_t>(f & ~kRunning); });
  Modify(nB, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  m_pModule->m_sent.clear();

  AddClientPassings(nA, 1);  // record 13, where Heat 2's range begins
  AddRecords(2);             // 14, 15 for Heat 2
  AddClientPassings(nA, 2);  // 16, 17 in the middle of Heat 2's range
  AddRecords(1);             // 18
  AddClientPassings(0x4000FFFF, 1);  // 19, a run not held: no run's
  EXPECT_EQ(Records(), 20u);
  const Ranges a{{10, 13}, {16, 17}}, b{{14, 15}, {18, 18}, {20, -1}};
  EXPECT_EQ(RangesOf(nA), a);
  EXPECT_EQ(RangesOf(nB), b);
  // Each range change reached the clients.
  EXPECT_EQ(SentToB(MSG_RANGE_MODIFIED), 6u);
  EXPECT_EQ(SentToB(MSG_RANGE_ADDED), 3u);
  KillAndStart();
  EXPECT_EQ(RangesOf(nA), a);
  EXPECT_EQ(RangesOf(nB), b);
  EXPECT_EQ(CurrentId(), nB);
  for (uint32_t nRecord : {13u, 16u, 17u, 19u}) {
    std::vector<CDMRun*> found;
    m_pModule->CollectRunsWithPassing(nRecord, found);
    ASSERT_EQ(found.size(), nRecord == 19 ? 0u : 1u) << nRecord;
    if (!found.empty()) EXPECT_EQ(static_cast<uint32_t>(found[0]->GetId()), nA) << nRecord;
  }
}

// A stop names the newest records, which the passing file flushes only every eleventh: they are
// flushed before the run file that names them is written. A run file that names nothing new
// costs the passing file no flush.
TEST_F(DMRunListTest, ThePassingFileIsFlushedBeforeARunFileThatNamesItsRecords) {
  Start(0);
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nRun = AddRun("Heat 1", nEvent);
  Modify(nRun, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  AddRecords(3);
  const CDMPassingList& passings = *m_pModule->GetPassingList();
  const uint64_t nBefore = passings.GetFlushCount();
  Modify(nRun, [](uint16_t f) { return static_cast<uint16_t>(f & ~kRunning); });
  ASSERT_EQ(RangesOf(nRun), (Ranges{{0, 2}}));
  EXPECT_EQ(passings.GetFlushCount(), nBefore + 1);
  AddRun("Heat 2", nEvent);
  EXPECT_EQ(passings.GetFlushCount(), nBefore + 1);
}

TEST_F(DMRunListTest, ACurrentRunOrphanedAtLoadStopsAtTheFilesLastRecord) {
  Start(10);
  const uint32_t nRun = AddRun("Lost", 0x80000077);
  Modify(nRun, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  AddRecords(3);
  ASSERT_EQ(Runs().GetCurrentRun(), Runs().FindRun(nRun));
  Restart();
  const CDMRun* pRun = Runs().FindRun(nRun);
  ASSERT_NE(pRun, nullptr);
  EXPECT_TRUE(pRun->GetFlags() & kDeleted);
  EXPECT_FALSE(pRun->GetFlags() & kRunning);
  EXPECT_EQ(Runs().GetCurrentRun(), nullptr);
  EXPECT_EQ(RangesOf(nRun), (Ranges{{10, 12}}));
  ASSERT_FALSE(Notices().empty());
  EXPECT_EQ(Notices().back(), 1u);
  EXPECT_EQ(RunLogLabels(), (std::vector<std::string>{"currentrundelete"}));
  AddRecords(1);
  std::vector<CDMRun*> found;
  m_pModule->CollectRunsWithPassing(13, found);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(RangesOf(nRun), (Ranges{{10, 12}}));
}

// A full disk: the passings that wait for the file belong to the run current when they came. A
// stop or a start meanwhile would name them in "Runs.data" before they are on disk (a crash
// would then cut the finished run back and give them to the next), so it is refused; once they
// are written the stop is taken and ends at the last of them, also after a crash.
TEST_F(DMRunListTest, PassingsWaitingForAFullDiskBelongToTheRunCurrentWhenTheyCame) {
  Start(20);
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nA = AddRun("Heat", nEvent);
  const uint32_t nB = AddRun("Final", nEvent);
  Modify(nA, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  {
    // Two more records fit.
    passingtest::CFileSizeLimit limit(4 + 65 * 22);
    ASSERT_TRUE(limit.IsSet());
    AddRecords(5);  // 20 to 24, three of them waiting
    Modify(nA, [](uint16_t f) { return static_cast<uint16_t>(f & ~kRunning); });
    Modify(nB, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
    EXPECT_EQ(CurrentId(), nA);
    EXPECT_EQ(RangesOf(nA), (Ranges{{20, -1}}));
    EXPECT_EQ(RangesOf(nB), Ranges{});
    EXPECT_EQ(m_pModule->CountLog("datarequest"), 2u);
    AddRecords(3);  // 25 to 27, still the heat's
    EXPECT_EQ(m_pModule->GetPassingList()->GetWrittenCount(), 22u);
  }
  Modify(nA, [](uint16_t f) { return static_cast<uint16_t>(f & ~kRunning); });
  EXPECT_EQ(m_pModule->GetPassingList()->GetWrittenCount(), 28u);
  Modify(nB, [](uint16_t f) { return static_cast<uint16_t>(f | kRunning); });
  AddRecords(2);  // 28 and 29
  KillAndStart();
  EXPECT_EQ(RangesOf(nA), (Ranges{{20, 27}}));
  EXPECT_EQ(RangesOf(nB), (Ranges{{28, -1}}));
  // The file holds them in the order they came.
  const std::vector<uint8_t> bytes = passingtest::ReadBytes(Data(CDMPassingList::kFileName));
  ASSERT_EQ(bytes.size(), 4u + 65u * 30);
  for (uint32_t i = 20; i < 30; ++i) {
    CDMPassing stored;
    stored.ReadRecord(bytes.data() + 4 + 65 * i);
    EXPECT_EQ(stored.GetDecoderPassingId(), static_cast<int32_t>(700000 + 1000000 + i - 20)) << i;
  }
}

TEST_F(DMRunListTest, TheModulesWalksReachTheRuns) {
  Start(0);
  const uint32_t nEvent = AddEvent("Cup");
  const uint32_t nRun = AddRun("Race", nEvent);
  const uint32_t nOrphan = AddRun("Lost", 0x80000077);
  CZBBuffer part;
  Runs().WriteSnapshot(part);
  part.Rewind();
  EXPECT_EQ(part.GetInt(), 3);
  // The orphan check at the next load flags the run of an event that is not there.
  Restart();
  EXPECT_TRUE(Runs().FindRun(nOrphan)->GetFlags() & kDeleted);
  EXPECT_FALSE(Runs().FindRun(nRun)->GetFlags() & kDeleted);
  EXPECT_FALSE(Runs().GetDefaultRun()->GetFlags() & kDeleted);

  // A follower whose module went away leaves the run's containers.
  m_pModule->Hello(ClientAddress(0x23));
  m_pModule->Receive(ClientAddress(0x23), MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nRun); });
  ASSERT_TRUE(Runs().FindRun(nRun)->HasContainers());
  m_pModule->OnModuleAnnounced(0x23, kOwnProcess, kOwnComputer, 0);
  EXPECT_FALSE(Runs().FindRun(nRun)->HasContainers());
}

}  // namespace
