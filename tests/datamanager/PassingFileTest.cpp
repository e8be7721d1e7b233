// The passing file through the Data Manager on the test's thread: opening every kind of file
// it may find, appending, the flush rhythm, the records' fields, 113 and 114, the raw range of
// 112, and passings held while the file cannot take them (no file, a newer file, a full disk).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "PassingTestSupport.h"
#include "foundation/Datablock.h"
#include "model/StoredPassings.h"

namespace {

using namespace passingtest;
namespace fs = std::filesystem;

// --- opening ----------------------------------------------------------------------------------

struct SFileCase {
  const char* pszName;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  bool bOpen;
  uint32_t nCount;
  const char* pszUsed;
  // The first bytes of the file in use once it is open.
  std::vector<uint8_t> head;
  // The size of every file after one passing was appended.
  std::vector<std::pair<std::string, size_t>> sizesAfter;
};

size_t Records(uint32_t n, uint32_t nTail = 0) { return 4 + 65 * static_cast<size_t>(n) + nTail; }

TEST_F(PassingFileTest, OpensEveryKindOfFileAndAppendsTheNextIdAfterItsWholeRecords) {
  const std::vector<uint8_t> v0400{0x00, 0x00, 0x00, 0x04};
  const std::vector<SFileCase> cases = {
      {"first start", {}, true, 0, "Passings.data", v0400, {{"Passings.data", Records(1)}}},
      {"torn tail cut off", {{"Passings.data", FileImage(0x04000000, 100, 10)}}, true, 100, "Passings.data", v0400,
       {{"Passings.data", Records(101)}}},
      {"shorter than the version word", {{"Passings.data", {0x01, 0x02}}}, true, 0, "Passings.data", v0400,
       {{"Passings.data", Records(1)}}},
      {"legacy name used in place",
       {{"Passings.dat", FileImage(0x04010000, 3)}, {"Passings.data", {9, 9, 9, 9, 9}}},
       true, 3, "Passings.dat", {0x00, 0x00, 0x01, 0x04},
       {{"Passings.dat", Records(4)}, {"Passings.data", 5}}},
      {"newest readable version", {{"Passings.data", FileImage(0x04020002, 2)}}, true, 2, "Passings.data",
       {0x02, 0x00, 0x02, 0x04}, {{"Passings.data", Records(3)}}},
      {"newer version never written", {{"Passings.data", FileImage(0x04020003, 2)}}, false, 0, "Passings.data",
       {0x03, 0x00, 0x02, 0x04}, {{"Passings.data", Records(2)}}},
  };
  for (const SFileCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_pModule.reset();
    fs::remove_all(DataFolder());
    for (const auto& file : c.files) Prepare(file.first, file.second);
    Start();
    EXPECT_EQ(List().IsOpen(), c.bOpen);
    EXPECT_EQ(List().GetRecordCount(), c.nCount);
    EXPECT_EQ(List().GetPath(), DataFolder() + c.pszUsed);
    const std::vector<uint8_t> bytes = ReadBytes(DataFolder() + c.pszUsed);
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), c.head);
    if (c.bOpen) {
      EXPECT_EQ(bytes.size(), Records(c.nCount));
    }

    AddOne(500);
    for (const auto& size : c.sizesAfter) EXPECT_EQ(fs::file_size(DataFolder() + size.first), size.second) << size.first;
    if (!c.bOpen) {
      EXPECT_EQ(List().GetHeldCount(), 1u);
      continue;
    }
    EXPECT_EQ(List().GetRecordCount(), c.nCount + 1);
    // The record sits at 4 + 65 * id and is the passing as it arrived, with that id.
    const std::vector<uint8_t> after = ReadBytes(DataFolder() + c.pszUsed);
    CDMPassing stored;
    stored.ReadRecord(after.data() + Records(c.nCount));
    EXPECT_EQ(StoredFields(stored), StoredFieldsWithId(*MakePassing(500), static_cast<int32_t>(c.nCount)));
  }
}

TEST_F(PassingFileTest, EveryEleventhAppendedRecordAcrossCallsAndEvery114FlushToDisk) {
  Start();
  const uint64_t nStart = List().GetFlushCount();
  uint32_t nNext = 0;
  auto append = [&](uint32_t n) {
    std::vector<std::unique_ptr<CDMPassing>> v;
    for (uint32_t i = 0; i < n; ++i) v.push_back(MakePassing(nNext++));
    Add(std::move(v));
    return List().GetFlushCount() - nStart;
  };
  EXPECT_EQ(append(5), 0u);
  EXPECT_EQ(append(5), 0u);
  EXPECT_EQ(append(1), 1u);   // the 11th
  EXPECT_EQ(append(10), 1u);
  EXPECT_EQ(append(1), 2u);   // the 22nd
  EXPECT_EQ(append(33), 5u);  // 33rd, 44th, 55th
  std::unique_ptr<CDMPassing> p = MakePassing(9);
  m_pModule->Receive(kClient, MSG_PASSING_MODIFIED, PassingItems(0, {{1, p.get()}, {2, p.get()}}));
  EXPECT_EQ(List().GetFlushCount() - nStart, 6u);
  List().Close();
  EXPECT_EQ(List().GetFlushCount() - nStart, 7u);
}

// --- records ----------------------------------------------------------------------------------

TEST_F(PassingFileTest, RecordKeepsEveryStoredFieldAndWholeSecondsOfTheUtcOffset) {
  Start();
  std::vector<std::unique_ptr<CDMPassing>> v;
  v.push_back(MakePassing(1));
  v.back()->SetUtcOffsetTime(-1500000);
  // A prime passing: its category and prime reach the file; its calculated bits are its stored
  // passing bits.
  v.push_back(MakePassing(2, 0x10));
  v.back()->SetPrimeCategoryId(0x10000007);
  v.back()->SetPrimeId(3);
  v.back()->SetCalculatedBits(0x41);
  v.push_back(MakePassing(3));
  v.back()->SetTransponder(-1);
  v.back()->SetDriver(2);
  Add(std::move(v));

  const SPassingPayload reply = DecodePassings(Payload(*RawRange(0, 0xFFFFFFFF)));
  ASSERT_TRUE(reply.bWhole);
  ASSERT_EQ(reply.passings.size(), 3u);
  EXPECT_EQ(reply.passings[0]->GetUtcOffsetTime(), -1000000);
  const CDMPassing& prime = *reply.passings[1];
  EXPECT_EQ(prime.GetPrimeCategoryId(), 0x10000007);
  EXPECT_EQ(prime.GetPrimeId(), 3);
  EXPECT_EQ(prime.GetTimeCorrection(), MakePassing(2)->GetTimeCorrection());
  EXPECT_EQ(prime.GetPassingBits(), 0x41);
  EXPECT_EQ(prime.GetCalculatedBits(), 0x41);
  EXPECT_EQ(reply.passings[2]->GetTransponder(), -1);
  EXPECT_EQ(reply.passings[2]->GetDriver(), 2);
  // Not stored: the reader's defaults.
  EXPECT_EQ(prime.GetCompetitorId(), -1);
  EXPECT_EQ(prime.GetTimeOfDay(), 0);
}

TEST_F(PassingFileTest, DriverIndexAndCalculatedBits) {
  EXPECT_EQ(CDMPassing::GetDriverIndex(0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(CDMPassing::GetDriverIndex(0x1FFFFFFFu), 255u);
  EXPECT_EQ(CDMPassing::GetDriverIndex(0x40000005u), 1u);
  EXPECT_EQ(CDMPassing::GetDriverIndex(0xE0000000u), 6u);
  struct SBitsCase {
    uint8_t nBits, nPassingBits;
    uint16_t nStrength;
    uint8_t nNoise, nFlags, nExpected;
  };
  for (const SBitsCase& c : std::vector<SBitsCase>{
           {0x00, 0x01, 100, 20, 0x00, 0x01},  // margin 80: nothing
           {0x00, 0x00, 70, 20, 0x00, 0x02},   // margin 50
           {0x00, 0x00, 40, 20, 0x00, 0x06},   // margin 20: both
           {0x00, 0x00, 10, 20, 0x00, 0x00},   // negative margin, unsigned: large
           {0x04, 0x00, 40, 20, 0x00, 0x00},   // not ordinary: no margin bits
           {0x00, 0x00, 200, 0, 0x1C, 0x38},
           {0x00, 0x00, 200, 0, 0x18, 0x00},   // 0x08 and 0x10 only with 0x04
           {0x00, 0x00, 200, 0, 0x02, 0x40},
           {0x00, 0x00, 200, 0, 0x06, 0x48},
       }) {
    CDMPassing p;
    p.SetBits(c.nBits);
    p.SetPassingBits(c.nPassingBits);
    p.SetStrength(c.nStrength);
    p.SetNoise(c.nNoise);
    p.CalculateBits(c.nFlags);
    EXPECT_EQ(p.GetCalculatedBits(), c.nExpected) << int(c.nStrength) << "/" << int(c.nFlags);
  }
}

// --- 113 ----------------------------------------------------------------------------------------

// A client's passings (a manual passing, a flag) are the run's that the request names, current
// or not; those of a request naming no run (-1, a client's own list, or 0) go the way of the
// decoders' to the current run; those naming a run not held are stored for no run.
TEST_F(PassingFileTest, ClientPassingsTakeRecordIdsForTheRunTheyName) {
  CPassingDataManager& dm = Start();
  const std::unique_ptr<CDMPassing> ordinary = MakePassing(1);
  const std::unique_ptr<CDMPassing> prime = MakePassing(2, 0x10);
  CDMRun finished(dm), current(dm);
  finished.SetId(0x40000003);
  current.SetId(0x40000004);
  current.AddPassingClient(kClient);
  dm.m_runs = {&finished, &current};
  dm.m_pCurrentRun = &current;

  struct SCase {
    int32_t nHead;
    int32_t nAnnouncedAs;  // 0: not announced
  };
  for (const SCase& c : {SCase{0x40000009, 0}, SCase{-1, 0x40000004}, SCase{0, 0x40000004}}) {
    SCOPED_TRACE(c.nHead);
    dm.m_sent.clear();
    const uint32_t nBefore = List().GetRecordCount();
    EXPECT_EQ(dm.Receive(kClient, MSG_PASSINGS_ADDED, PassingItems(c.nHead, {{900, prime.get()}})), nullptr);
    EXPECT_EQ(List().GetRecordCount(), nBefore + 1);
    ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), c.nAnnouncedAs ? 1u : 0u);
    if (c.nAnnouncedAs) {
      const SPassingPayload announced = DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload);
      EXPECT_EQ(announced.nHead, c.nAnnouncedAs);
      EXPECT_EQ(Ids(announced), std::vector<int32_t>{static_cast<int32_t>(nBefore)});
    }
  }
  ASSERT_EQ(dm.CountLog("datarequest"), 1u);
  for (const std::string& strLine : dm.m_logs)
    if (strLine.rfind("datarequest:", 0) == 0)
      EXPECT_NE(strLine.find("names no run (0x40000009): its 1 passings are stored for no run"), std::string::npos)
          << strLine;
  EXPECT_EQ(current.GetHeldCount(), 2u);
  EXPECT_EQ(finished.GetHeldCount(), 0u);

  // A run that nobody follows takes none, and says so under its own id; the current run, which
  // is followed, is not offered them.
  dm.m_sent.clear();
  auto request = PassingItems(0x40000003, {{900, ordinary.get()}, {901, prime.get()}});
  dm.Receive(kClient, MSG_PASSINGS_ADDED, request);
  EXPECT_EQ(List().GetRecordCount(), 5u);
  ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), 1u);
  SPassingPayload announced = DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload);
  EXPECT_EQ(announced.nHead, 0x40000003);
  EXPECT_EQ(announced.nCount, 0u);
  EXPECT_TRUE(announced.bWhole);
  EXPECT_EQ(current.GetHeldCount(), 2u);

  // Followed, it takes what it accepts (without a track, only the prime passing).
  finished.AddPassingClient(kClient);
  dm.m_sent.clear();
  dm.Receive(kClient, MSG_PASSINGS_ADDED, request);
  ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), 1u);
  announced = DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload);
  EXPECT_EQ(announced.nHead, 0x40000003);
  EXPECT_EQ(Ids(announced), std::vector<int32_t>{6});
  EXPECT_EQ(announced.passings[0]->GetPrimeCategoryId(), prime->GetPrimeCategoryId());
  EXPECT_EQ(Sent(MSG_PASSINGS_ADDED)[0].nInnerId, 0);
  EXPECT_EQ(List().GetRecordCount(), 7u);
  EXPECT_EQ(current.GetHeldCount(), 2u);

  // An empty list of the client's own (-1 or 0) is announced as well, without passings, while a
  // run is current; while none is, nothing is announced.
  for (const int32_t nHead : {-1, 0}) {
    for (CDMRun* pCurrent : {&current, static_cast<CDMRun*>(nullptr)}) {
      SCOPED_TRACE(std::to_string(nHead) + (pCurrent ? " with a current run" : " without a current run"));
      dm.m_pCurrentRun = pCurrent;
      dm.m_sent.clear();
      dm.Receive(kClient, MSG_PASSINGS_ADDED, PassingItems(nHead, {}));
      ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), pCurrent ? 1u : 0u);
      if (!pCurrent) continue;
      announced = DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload);
      EXPECT_EQ(announced.nHead, 0x40000004);
      EXPECT_EQ(announced.nCount, 0u);
      EXPECT_TRUE(announced.bWhole);
    }
  }
  EXPECT_EQ(List().GetRecordCount(), 7u);
}

TEST_F(PassingFileTest, CutOrOversizedPassingRequestsChangeNothing) {
  CPassingDataManager& dm = Start();
  const std::unique_ptr<CDMPassing> p = MakePassing(1);
  auto whole = PassingItems(0, {{1, p.get()}, {2, p.get()}});
  CMessage full(MSG_PASSINGS_ADDED, 0, 0, 0);
  whole(full);
  const std::vector<uint8_t> bytes = Payload(full);
  auto cut = [&](size_t n) {
    return [&bytes, n](CMessage& m) { m.WriteBytes(bytes.data(), static_cast<uint32_t>(n)); };
  };
  for (size_t n : {size_t(0), size_t(6), bytes.size() - 1, size_t(8 + 82)}) {
    dm.Receive(kClient, MSG_PASSINGS_ADDED, cut(n));
    dm.Receive(kClient, MSG_PASSING_MODIFIED, cut(n));
  }
  // A count far beyond the bytes.
  dm.Receive(kClient, MSG_PASSINGS_ADDED, [](CMessage& m) { m.WriteInt(0).WriteInt(0x7FFFFFFF); });
  dm.Receive(kClient, MSG_PASSING_MODIFIED, [](CMessage& m) { m.WriteInt(0).WriteUInt(0xFFFFFFFF); });
  EXPECT_EQ(List().GetRecordCount(), 0u);
  EXPECT_TRUE(Sent(MSG_PASSING_MODIFIED).empty());
  EXPECT_EQ(dm.CountLog("datarequest"), 10u);
}

// --- 114 ----------------------------------------------------------------------------------------

TEST_F(PassingFileTest, ModifiedPassingsAreRewrittenAndOnlyWhatWasWrittenIsAnnounced) {
  Prepare("Passings.data", FileImage(0x04000000, 10));
  CPassingDataManager& dm = Start();
  // Record 4 stores transponder 1004 with driver bits: an ordinary passing keeps its number,
  // top bits cleared.
  {
    std::unique_ptr<CDMPassing> p = MakePassing(4);
    p->SetTransponder(static_cast<int32_t>(0x40000000u | 1004));
    std::vector<uint8_t> bytes = ReadBytes(FilePath());
    p->SetId(4);
    p->WriteRecord(bytes.data() + Records(4));
    WriteBytes(FilePath(), bytes);
  }
  std::unique_ptr<CDMPassing> ordinary = MakePassing(4);
  ordinary->SetTransponder(4444);
  ordinary->SetHits(99);
  std::unique_ptr<CDMPassing> special = MakePassing(6, 0x04);
  special->SetTransponder(6666);
  std::unique_ptr<CDMPassing> beyond = MakePassing(1);
  dm.Receive(kClient, MSG_PASSING_MODIFIED,
             PassingItems(0x40000002, {{4, ordinary.get()}, {1000000, beyond.get()}, {6, special.get()}}));

  ASSERT_EQ(Sent(MSG_PASSING_MODIFIED).size(), 1u);
  const SPassingPayload announced = DecodePassings(Sent(MSG_PASSING_MODIFIED)[0].payload);
  ASSERT_TRUE(announced.bWhole);
  EXPECT_EQ(announced.nHead, 0x40000002);
  EXPECT_EQ(Ids(announced), (std::vector<int32_t>{4, 6}));
  EXPECT_EQ(announced.passings[0]->GetTransponder(), 1004);
  EXPECT_EQ(announced.passings[0]->GetHits(), 99);
  EXPECT_EQ(announced.passings[1]->GetTransponder(), 6666);
  EXPECT_EQ(dm.CountLog("passingmodify"), 2u);

  const SPassingPayload stored = DecodePassings(Payload(*RawRange(0, 9)));
  EXPECT_EQ(stored.passings[4]->GetHits(), 99);
  EXPECT_EQ(stored.passings[4]->GetTransponder(), 1004);
  EXPECT_EQ(stored.passings[6]->GetTransponder(), 6666);
  EXPECT_EQ(List().GetRecordCount(), 10u);

  // Only an index beyond the file: announced with count 0.
  dm.m_sent.clear();
  dm.Receive(kClient, MSG_PASSING_MODIFIED, PassingItems(7, {{1000000, beyond.get()}}));
  ASSERT_EQ(Sent(MSG_PASSING_MODIFIED).size(), 1u);
  EXPECT_EQ(DecodePassings(Sent(MSG_PASSING_MODIFIED)[0].payload).nCount, 0u);

  // A closed file: nothing at all.
  dm.m_sent.clear();
  List().Close();
  dm.Receive(kClient, MSG_PASSING_MODIFIED, PassingItems(7, {{1, ordinary.get()}}));
  EXPECT_TRUE(Sent(MSG_PASSING_MODIFIED).empty());
}

// --- 112 with -1 --------------------------------------------------------------------------------

TEST_F(PassingFileTest, RawRangeIsClampedToTheFileAndItsNewestTenThousand) {
  Prepare("Passings.data", FileImage(0x04000000, 25000));
  Start();
  struct SRangeCase {
    uint32_t nFirst, nLast;
    int32_t nFrom, nTo;
  };
  for (const SRangeCase& c : std::vector<SRangeCase>{{0, 0xFFFFFFFF, 15000, 24999},
                                                     {5, 0xFFFFFFFF, 15000, 24999},
                                                     {7, 3, 3, 3},
                                                     {30, 10, 10, 10},
                                                     {24990, 1000000, 24990, 24999},
                                                     {100, 199, 100, 199},
                                                     {0x80000000u, 0xFFFFFFFE, 24999, 24999}}) {
    SCOPED_TRACE(std::to_string(c.nFirst) + ".." + std::to_string(c.nLast));
    std::unique_ptr<CMessage> pReply = RawRange(c.nFirst, c.nLast);
    ASSERT_NE(pReply, nullptr);
    EXPECT_EQ(pReply->m_nId, MSG_RUN_PASSINGS);
    const SPassingPayload reply = DecodePassings(Payload(*pReply));
    ASSERT_TRUE(reply.bWhole);
    EXPECT_EQ(reply.nHead, -1);
    ASSERT_EQ(reply.nCount, static_cast<uint32_t>(c.nTo - c.nFrom + 1));
    EXPECT_EQ(reply.passings.front()->GetId(), c.nFrom);
    EXPECT_EQ(reply.passings.back()->GetId(), c.nTo);
    const CDMPassing& last = *reply.passings.back();
    EXPECT_EQ(StoredFields(last), StoredFieldsWithId(*MakePassing(static_cast<uint32_t>(c.nTo)), c.nTo));
    EXPECT_EQ(last.GetCalculatedBits(), last.GetPassingBits());
  }
}

TEST_F(PassingFileTest, RawRangeOfAnEmptyOrClosedFileAnswersNoPassings) {
  Start();
  for (int i = 0; i < 2; ++i) {
    const SPassingPayload reply = DecodePassings(Payload(*RawRange(0, 0xFFFFFFFF)));
    EXPECT_TRUE(reply.bWhole);
    EXPECT_EQ(reply.nHead, -1);
    EXPECT_EQ(reply.nCount, 0u);
    List().Close();
  }
}

TEST_F(PassingFileTest, ReadRangeGivesOnlyTheWholeRecordsItRead) {
  Prepare("Passings.data", FileImage(0x04000000, 10));
  Start();
  // Someone cuts the file underneath: the range reads what is still there, whole.
  fs::resize_file(FilePath(), Records(5, 3));
  CDatablock block;
  EXPECT_EQ(List().ReadRange(0, 9, block), 5u);
  EXPECT_EQ(block.GetLength(), 5u * 65);
  EXPECT_EQ(List().ReadRange(7, 9, block), 0u);
  EXPECT_EQ(block.GetLength(), 0u);
}

// --- held passings ------------------------------------------------------------------------------

TEST_F(PassingFileTest, PassingsWaitInOrderWhileTheFileCannotBeOpenedAndTakeTheirIdsOnceItCan) {
  // A folder where the file should be: the open fails.
  fs::create_directories(FilePath());
  CPassingDataManager& dm = Start();
  EXPECT_FALSE(List().IsOpen());
  EXPECT_EQ(dm.CountLog("failopen"), 1u);
  EXPECT_EQ(dm.CountLog("passingfile"), 1u);
  CDMRun run(dm);
  run.SetId(0x40000001);
  run.AddPassingClient(kClient);
  dm.m_pCurrentRun = &run;
  std::vector<std::unique_ptr<CDMPassing>> v;
  for (uint32_t i = 0; i < 3; ++i) v.push_back(MakePassing(i, 0x10));
  Add(std::move(v));
  EXPECT_EQ(List().GetHeldCount(), 3u);
  EXPECT_TRUE(Sent(MSG_PASSINGS_ADDED).empty());
  dm.OnTimer();
  EXPECT_EQ(List().GetHeldCount(), 3u);
  EXPECT_EQ(dm.CountLog("failopen"), 1u) << "shown once while it fails";

  fs::remove(FilePath());
  AddOne(3, 0x10);
  EXPECT_EQ(List().GetHeldCount(), 4u) << "an append does not retry the open";
  dm.OnTimer();
  EXPECT_TRUE(List().IsOpen());
  EXPECT_EQ(List().GetHeldCount(), 0u);
  EXPECT_EQ(dm.CountLog("passingfile"), 2u);
  AddOne(4, 0x10);
  const SPassingPayload stored = DecodePassings(Payload(*RawRange(0, 0xFFFFFFFF)));
  ASSERT_EQ(stored.nCount, 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(stored.passings[i]->GetDecoderPassingId(), static_cast<int32_t>(700000 + i));
  // The run took them as they were written, with their ids.
  ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), 2u);
  EXPECT_EQ(Ids(DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload)), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(Ids(DecodePassings(Sent(MSG_PASSINGS_ADDED)[1].payload)), (std::vector<int32_t>{4}));
}

TEST_F(PassingFileTest, NewerFileIsNeverWrittenAndItsPassingsStayHeld) {
  const std::vector<uint8_t> newer = FileImage(0x04030000, 4);
  Prepare("Passings.data", newer);
  CPassingDataManager& dm = Start();
  AddOne(1);
  dm.OnTimer();
  AddOne(2);
  EXPECT_FALSE(List().IsOpen());
  EXPECT_EQ(List().GetHeldCount(), 2u);
  EXPECT_EQ(ReadBytes(FilePath()), newer);
  EXPECT_EQ(dm.CountLog("passingfile"), 1u);
}

// A write refused at the file size limit (a full disk): the count stays at the whole records,
// the refused passings wait, and once the limit is raised they are written in order before the
// next one.
TEST_F(PassingFileTest, WriteFailingAtTheSizeLimitKeepsTheCountAndWritesTheHeldPassingsLater) {
  Prepare("Passings.data", FileImage(0x04000000, 20));
  CPassingDataManager& dm = Start();
  // Two more records fit, the third is torn.
  CFileSizeLimit limit(Records(22, 30));
  ASSERT_TRUE(limit.IsSet());
  std::vector<std::unique_ptr<CDMPassing>> v;
  for (uint32_t i = 20; i < 25; ++i) v.push_back(MakePassing(i));
  Add(std::move(v));
  const uint32_t nCountAtLimit = List().GetWrittenCount();
  const size_t nHeldAtLimit = List().GetHeldCount();
  const size_t nLogs = dm.CountLog("passingfile");
  limit.Lift();

  EXPECT_EQ(nCountAtLimit, 22u);
  EXPECT_EQ(nHeldAtLimit, 3u);
  EXPECT_EQ(nLogs, 1u);
  AddOne(25);
  EXPECT_EQ(List().GetRecordCount(), 26u);
  EXPECT_EQ(List().GetHeldCount(), 0u);
  EXPECT_EQ(dm.CountLog("passingfile"), 2u);
  const std::vector<uint8_t> bytes = ReadBytes(FilePath());
  ASSERT_EQ(bytes.size(), Records(26));
  for (uint32_t i = 0; i < 26; ++i) {
    CDMPassing stored;
    stored.ReadRecord(bytes.data() + Records(i));
    EXPECT_EQ(StoredFields(stored), StoredFieldsWithId(*MakePassing(i), static_cast<int32_t>(i)));
  }
}

// While the file refuses writes, a passing still gets its id when it comes (the place the queue
// gives it), reaches the current run and the clients at once, counts for a range boundary and
// reads back from memory; once the file takes it again it is written under that id and not
// offered a second time.
TEST_F(PassingFileTest, WhileTheFileRefusesWritesPassingsTakeTheirIdsAndTheRunAtArrival) {
  Prepare("Passings.data", FileImage(0x04000000, 20));
  CPassingDataManager& dm = Start();
  CDMRun run(dm);
  run.SetId(0x40000001);
  run.AddPassingClient(kClient);
  dm.m_pCurrentRun = &run;
  CFileSizeLimit limit(Records(22));
  ASSERT_TRUE(limit.IsSet());
  for (uint32_t i = 20; i < 25; ++i) AddOne(i, 0x10);
  EXPECT_EQ(List().GetWrittenCount(), 22u);
  EXPECT_EQ(List().GetHeldCount(), 3u);
  EXPECT_EQ(List().GetRecordCount(), 25u);
  std::vector<int32_t> announced;
  for (const SSeen& s : Sent(MSG_PASSINGS_ADDED))
    for (int32_t n : Ids(DecodePassings(s.payload))) announced.push_back(n);
  EXPECT_EQ(announced, (std::vector<int32_t>{20, 21, 22, 23, 24}));
  const SPassingPayload waiting = DecodePassings(Payload(*RawRange(21, 24)));
  ASSERT_EQ(waiting.nCount, 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(waiting.passings[i]->GetId(), static_cast<int32_t>(21 + i));
    EXPECT_EQ(waiting.passings[i]->GetDecoderPassingId(), static_cast<int32_t>(700021 + i));
  }

  limit.Lift();
  dm.m_sent.clear();
  AddOne(25, 0x10);
  EXPECT_EQ(List().GetWrittenCount(), 26u);
  ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), 1u);
  EXPECT_EQ(Ids(DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload)), (std::vector<int32_t>{25}));
  const std::vector<uint8_t> bytes = ReadBytes(FilePath());
  ASSERT_EQ(bytes.size(), Records(26));
  for (uint32_t i = 0; i < 26; ++i) {
    CDMPassing stored;
    stored.ReadRecord(bytes.data() + Records(i));
    std::unique_ptr<CDMPassing> pExpected = MakePassing(i, i >= 20 ? 0x10 : 0);
    pExpected->PrepareForStore();
    EXPECT_EQ(StoredFields(stored), StoredFieldsWithId(*pExpected, static_cast<int32_t>(i)));
  }
}

// A console's correction during a full disk is not refused: it waits behind the decoders'
// passings, its place its id, and reaches the run it names at once.
TEST_F(PassingFileTest, AClientsPassingsWaitWithTheDecodersWhileTheFileRefusesWrites) {
  Prepare("Passings.data", FileImage(0x04000000, 20));
  CPassingDataManager& dm = Start();
  CDMRun finished(dm), current(dm);
  finished.SetId(0x40000003);
  current.SetId(0x40000004);
  finished.AddPassingClient(kClient);
  dm.m_runs = {&finished, &current};
  dm.m_pCurrentRun = &current;
  CFileSizeLimit limit(Records(20));
  ASSERT_TRUE(limit.IsSet());
  AddOne(20);
  ASSERT_EQ(List().GetHeldCount(), 1u);

  dm.m_sent.clear();
  const std::unique_ptr<CDMPassing> prime = MakePassing(2, 0x10);
  dm.Receive(kClient, MSG_PASSINGS_ADDED, PassingItems(0x40000003, {{900, prime.get()}}));
  EXPECT_EQ(dm.CountLog("datarequest"), 0u);
  EXPECT_EQ(List().GetHeldCount(), 2u);
  ASSERT_EQ(Sent(MSG_PASSINGS_ADDED).size(), 1u);
  const SPassingPayload announced = DecodePassings(Sent(MSG_PASSINGS_ADDED)[0].payload);
  EXPECT_EQ(announced.nHead, 0x40000003);
  EXPECT_EQ(Ids(announced), std::vector<int32_t>{21});
  EXPECT_EQ(current.GetHeldCount(), 0u);

  limit.Lift();
  AddOne(22);
  EXPECT_EQ(List().GetWrittenCount(), 23u);
  const std::vector<uint8_t> bytes = ReadBytes(FilePath());
  ASSERT_EQ(bytes.size(), Records(23));
  CDMPassing stored;
  stored.ReadRecord(bytes.data() + Records(21));
  EXPECT_EQ(stored.GetDecoderPassingId(), prime->GetDecoderPassingId());
  EXPECT_EQ(stored.GetBits(), prime->GetBits());
}

// The account of what the passing file holds, by decoder, in MSG_DEC_PASSINGS_STORED.
SStoredPassings StoredIn(const SSeen& seen) {
  CZBBuffer buffer;
  buffer.WriteBytes(seen.payload.data(), static_cast<uint32_t>(seen.payload.size()));
  buffer.Rewind();
  SStoredPassings stored;
  EXPECT_TRUE(stored.Read(buffer));
  return stored;
}

std::vector<std::pair<uint32_t, uint32_t>> RangesOf(const SStoredPassings& stored, uint32_t nDecoderId) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  auto it = stored.decoders.find(nDecoderId);
  if (it != stored.decoders.end())
    for (const auto& r : it->second.GetRanges()) out.push_back(r);
  return out;
}

// A passing the decoder module delivers again (live, resent or restored) is not stored a second
// time; the decoder module hears what the file holds when it opens, and after each flush what
// the flush made safe.
TEST_F(PassingFileTest, APassingTheFileHoldsIsNotStoredAgainAndTheDecoderModuleHearsWhatIsOnDisk) {
  constexpr uint32_t kDecoder = 0x00ABCDEF;
  Prepare("Passings.data", FileImage(0x04000000, 5));
  CPassingDataManager& dm = Start();
  std::vector<SSeen> accounts = Sent(MSG_DEC_PASSINGS_STORED);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].to.nModuleId, 3);
  SStoredPassings whole = StoredIn(accounts[0]);
  EXPECT_TRUE(whole.bWhole);
  EXPECT_EQ(RangesOf(whole, kDecoder), (std::vector<std::pair<uint32_t, uint32_t>>{{700000, 700004}}));

  AddOne(3);
  EXPECT_EQ(List().GetRecordCount(), 5u);
  // The same id with another time: a decoder that was cleared numbers afresh.
  std::vector<std::unique_ptr<CDMPassing>> renumbered;
  renumbered.push_back(MakePassing(3));
  renumbered[0]->SetRtcTime(renumbered[0]->GetRtcTime() + 1);
  Add(std::move(renumbered));
  EXPECT_EQ(List().GetRecordCount(), 6u);
  // A client's own passing is stored whatever the file holds.
  CDMRun run(dm);
  run.SetId(0x40000003);
  dm.m_runs = {&run};
  std::unique_ptr<CDMPassing> pCopy = MakePassing(4);
  dm.m_sent.clear();
  m_pModule->Receive(kClient, MSG_PASSINGS_ADDED, PassingItems(0x40000003, {{0, pCopy.get()}}));
  EXPECT_EQ(List().GetRecordCount(), 7u);
  // It is flushed at once, and with it the decoder passings written before it.
  accounts = Sent(MSG_DEC_PASSINGS_STORED);
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(RangesOf(StoredIn(accounts[0]), kDecoder), (std::vector<std::pair<uint32_t, uint32_t>>{{700003, 700004}}));
  AddOne(4);
  EXPECT_EQ(List().GetRecordCount(), 7u);
  dm.OnTimer();
  EXPECT_EQ(dm.CountLog("passingduplicate"), 1u);

  // The 11th record appended flushes: the decoder module hears of the ids written since.
  dm.m_sent.clear();
  for (uint32_t i = 10; i < 19; ++i) AddOne(i);
  accounts = Sent(MSG_DEC_PASSINGS_STORED);
  ASSERT_EQ(accounts.size(), 1u);
  const SStoredPassings added = StoredIn(accounts[0]);
  EXPECT_FALSE(added.bWhole);
  EXPECT_EQ(RangesOf(added, kDecoder), (std::vector<std::pair<uint32_t, uint32_t>>{{700010, 700018}}));

  // Opened again, the file's account holds everything on disk.
  List().Close();
  dm.m_sent.clear();
  List().Open();
  whole = StoredIn(Sent(MSG_DEC_PASSINGS_STORED).at(0));
  EXPECT_EQ(RangesOf(whole, kDecoder), (std::vector<std::pair<uint32_t, uint32_t>>{{700000, 700004}, {700010, 700018}}));
  AddOne(12);
  EXPECT_EQ(List().GetRecordCount(), 16u);
}

// Passings the file never took by the end are said on standard error (the log may be on the
// same full disk), with the decoder ranges the next start asks the decoders for again.
TEST_F(PassingFileTest, PassingsStillWaitingAtTheEndAreReportedWithTheRangesFetchedAgain) {
  // Large enough that what goes to standard error (a file while it is captured) fits below it.
  Prepare("Passings.data", FileImage(0x04000000, 100));
  Start();
  CFileSizeLimit limit(Records(100));
  ASSERT_TRUE(limit.IsSet());
  for (uint32_t i : {205, 206, 207, 209}) AddOne(i);
  // A decoder that numbers none of its passings cannot be asked for one again.
  std::vector<std::unique_ptr<CDMPassing>> unnumbered;
  unnumbered.push_back(MakePassing(240));
  unnumbered[0]->SetDecoderPassingId(0);
  Add(std::move(unnumbered));
  ASSERT_EQ(List().GetHeldCount(), 5u);
  testing::internal::CaptureStderr();
  m_pModule.reset();
  const std::string strErr = testing::internal::GetCapturedStderr();
  limit.Lift();
  EXPECT_NE(strErr.find("5 passings could not be written to the passing file before the end; the next start asks "
                        "the decoders for them again: 02-4B-51-AB-CD-EF: 700205 - 700207, 700209; 1 of them cannot be "
                        "asked for again and are lost"),
            std::string::npos)
      << strErr;
  EXPECT_EQ(ReadBytes(FilePath()).size(), Records(100));
}

// A child appends passings one by one and acknowledges each after its call returned; killed
// with SIGKILL at some point, every acknowledged passing is in the file, whole, with gapless ids.
TEST_F(PassingFileTest, EveryAcknowledgedPassingSurvivesAKill) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    Start();
    for (uint32_t i = 0; i < 1000000; ++i) {
      AddOne(i);
      if (write(fds[1], &i, sizeof i) != sizeof i) break;
    }
    _exit(0);
  }
  close(fds[1]);
  uint32_t nAcked = 0;
  uint32_t nLast = 0;
  while (nAcked < 3000 && read(fds[0], &nLast, sizeof nLast) == sizeof nLast) nAcked = nLast + 1;
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // What was acknowledged but not yet read from the pipe counts too.
  while (read(fds[0], &nLast, sizeof nLast) == sizeof nLast) nAcked = nLast + 1;
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(nAcked, 3000u);

  Start();
  const uint32_t nCount = List().GetRecordCount();
  EXPECT_GE(nCount, nAcked);
  const std::vector<uint8_t> bytes = ReadBytes(FilePath());
  ASSERT_EQ(bytes.size(), Records(nCount)) << "a torn record is cut off";
  for (uint32_t i = 0; i < nCount; ++i) {
    CDMPassing stored;
    stored.ReadRecord(bytes.data() + Records(i));
    ASSERT_EQ(StoredFields(stored), StoredFieldsWithId(*MakePassing(i), static_cast<int32_t>(i)));
  }
}

}  // namespace
