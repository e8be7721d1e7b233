// The merge list and merge objects in the Data Manager on a temporary data folder: 81 to 87,
// row ids, row requests with ids not held, rows changed while nobody follows the merge, the
// stored rows cleared by the flag, deletion, "Merges.data" in its older and current forms, and
// the module's walks through the merges (snapshot, orphans, vanished clients, shared fields).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMBlobCodec.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMMergeList.h"
#include "datamanager/DMMergeRow.h"
#include "datamanager/DataStore.h"
#include "foundation/DebugPrint.h"

namespace {

using namespace datatest;
namespace fs = std::filesystem;

// Client A sends the requests unless a test names another sender, and client B is the one whose
// received messages are inspected. Start() announces both, so B hears the broadcasts even before
// it subscribes to a merge.
const CModuleAddress kClientA = ClientAddress(0x21);
const CModuleAddress kClientB = ClientAddress(0x22);
// The first id a merge list gives out on an empty folder. Later merges count up from it, and a
// restart goes on above the stored ones.
constexpr uint32_t kFirstMerge = 0x20000000;

// Builds the body of a merge request without its id. The merge is serialized whole and the first
// four bytes, its own id, are dropped, so that Merge() can put whatever id the request needs in
// front: 0 to add, the held id to change.
std::vector<uint8_t> MergeAfterId(const std::string& strName, int32_t nEventId = -1, uint8_t nFlags = 0) {
  CBaseMerge merge;
  merge.SetName(strName);
  merge.SetEventId(nEventId);
  merge.SetFlags(nFlags);
  merge.SetType(CBaseMerge::kTypePoints);
  merge.SetSources({0x40000001, 0x40000002});
  merge.GetParameters().Set("XML", "<merge/>");
  CZBBuffer b;
  merge.Serialize(b, false);
  return std::vector<uint8_t>(b.GetData() + 4, b.GetData() + b.GetLength());
}

// The lambda captures by value, because the byte vector passed in is usually a temporary. Nothing
// in it is particular to merges: it writes an id and then raw bytes, which is why the event
// requests further down go through it too.
std::function<void(CMessage&)> Merge(uint32_t nId, const std::vector<uint8_t>& rest) {
  return [=](CMessage& m) {
    m.WriteUInt(nId);
    m.WriteBytes(rest.data(), static_cast<uint32_t>(rest.size()));
  };
}

struct SRow {
  uint32_t nRowId;
  std::string strLast;
};

// 83 or 84 for the merge: the rows with their ids and a cell each.
std::function<void(CMessage&)> Rows(uint32_t nMergeId, const std::vector<SRow>& rows) {
  // Each row is written with the id given here, also in an add request, where the list replaces
  // it. The count is taken from the vector, so this helper cannot produce a wrong one; the cut
  // request is made by trimming its output.
  return [=](CMessage& m) {
    m.WriteUInt(nMergeId).WriteUInt(static_cast<uint32_t>(rows.size()));
    for (const SRow& r : rows) {
      CDMMergeRow row(static_cast<int32_t>(r.nRowId));
      row.SetLastName(r.strLast);
      auto pCell = std::make_unique<CBaseMergeCell>();
      pCell->SetId(0x40000001);
      pCell->SetPoints(12.5);
      row.AddCell(std::move(pCell));
      row.Serialize(m, false);
    }
  };
}

// With the default nCount the true number of ids is written. Any other value goes out as it
// stands, so a request can claim 2 ids and carry 1.
std::function<void(CMessage&)> RowIds(uint32_t nMergeId, const std::vector<uint32_t>& ids, uint32_t nCount = ~0u) {
  return [=](CMessage& m) {
    m.WriteUInt(nMergeId).WriteUInt(nCount == ~0u ? static_cast<uint32_t>(ids.size()) : nCount);
    for (uint32_t n : ids) m.WriteUInt(n);
  };
}

void Fill(CZBBuffer& b, const std::vector<uint8_t>& bytes) {
  b.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  b.Rewind();
}

// What a row broadcast (83, 84) or the rows of a subscription reply carry: (row id, last name).
std::vector<std::pair<uint32_t, std::string>> ReadRows(CZBBuffer& b) {
  // The count comes from the message, so the loop also stops once the buffer has failed; otherwise
  // a wrong count could run on for billions of rounds. The check behind the loop then turns such a
  // short read into a test failure.
  std::vector<std::pair<uint32_t, std::string>> rows;
  const uint32_t nCount = b.GetUInt();
  for (uint32_t i = 0; i < nCount && !b.IsFailed(); ++i) {
    const uint32_t nId = b.GetUInt();
    CBaseMergeRow row;
    row.Serialize(b, true);
    rows.emplace_back(nId, row.GetLastName());
  }
  EXPECT_FALSE(b.IsFailed());
  return rows;
}

using Rowset = std::vector<std::pair<uint32_t, std::string>>;

// The parent folder is created first because a test may have removed the whole "Data" folder just
// before. Binary mode keeps the bytes as they are on platforms that translate line ends.
void WriteFile(const std::string& strPath, const CZBBuffer& b) {
  fs::create_directories(fs::path(strPath).parent_path());
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.GetData()), b.GetLength());
}

std::vector<uint8_t> ReadFileBytes(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a real data manager on a temporary folder and drives it by messages. Requests go in through
// Send(), replies come back from it, and what the module sends to others gathers in m_sent, as its
// log lines do in m_logs. Both keep growing until cleared, so a test that looks at a single
// request clears them just before it. The folder outlives the module, which is what lets Restart()
// read back what was saved.
class DMMergeTest : public testing::Test {
 protected:
  void SetUp() override { SetDebugOutputEnabled(false); }
  void TearDown() override {
    // The module goes before debug output is switched on again, so whatever it prints while saving
    // and closing stays silent.
    m_pModule.reset();
    SetDebugOutputEnabled(true);
  }
  CDirectDataManager& Start(std::function<std::unique_ptr<CDMList>(EDMList, CDataManager&)> lists = nullptr) {
    // The old module must be gone before the new one is made. With the assignment alone, the new
    // module would start on the folder first and read the files before the old one had saved its
    // changes.
    m_pModule.reset();
    m_pModule = StartDirectDataManager(m_folder.DataFolder(), std::move(lists));
    m_pModule->Hello(kClientA);
    m_pModule->Hello(kClientB);
    // Drops what the two announcements caused, so that a test begins with an empty list. The logs
    // are kept, since the first test looks for a line written during the start.
    m_pModule->m_sent.clear();
    return *m_pModule;
  }
  // The module goes as at shutdown (saving what changed) and starts again on the same folder.
  CDirectDataManager& Restart() {
    // Pointers and references to merges, rows or the module taken before this call are dangling
    // after it, so the tests look merges up again by id.
    m_pModule.reset();
    return Start();
  }
  CDMMergeList& Merges() { return *m_pModule->GetMergeList(); }
  std::string Data(const std::string& strName) const { return m_folder.DataFolder() + "Data/" + strName; }
  std::unique_ptr<CMessage> Send(uint16_t nId, const std::function<void(CMessage&)>& write,
                                 const CModuleAddress& from = kClientA) {
    return m_pModule->Receive(from, nId, write);
  }
  uint32_t Add(const std::string& strName, int32_t nEventId = -1, uint8_t nFlags = 0) {
    // The request carries id 0 and the first word of the reply is the id the list chose. Without a
    // reply the result is 0, which is no merge id here, so the checks that follow fail.
    auto pReply = Send(MSG_MERGE_ADDED, Merge(0, MergeAfterId(strName, nEventId, nFlags)));
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  // The rows of a subscription reply of client B (B follows from then on).
  Rowset Subscribe(uint32_t nMergeId, const CModuleAddress& from = kClientB) {
    auto pReply = Send(MSG_MERGE_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nMergeId); }, from);
    // A missing reply gets a marker row of its own, because an empty row set is a valid answer for
    // a merge without rows and the two must not look alike.
    if (!pReply) return {{0xFFFFFFFF, "no reply"}};
    CZBBuffer b;
    Fill(b, Bytes(*pReply));
    EXPECT_EQ(b.GetUInt(), nMergeId);
    return ReadRows(b);
  }
  // The broadcasts of that id that reached client B, each read by the function.
  std::vector<SSeen> SentToB(uint16_t nId) const {
    std::vector<SSeen> out;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nId == nId && s.to == kClientB) out.push_back(s);
    return out;
  }
  Rowset RowsSentToB(uint16_t nId) {
    Rowset all;
    for (const SSeen& s : SentToB(nId)) {
      CZBBuffer b;
      Fill(b, s.payload);
      // The merge id stands in front of the row count and is skipped. Rows of several broadcasts
      // are joined in the order they were sent.
      b.GetUInt();
      for (auto& r : ReadRows(b)) all.push_back(r);
    }
    return all;
  }
  std::vector<uint32_t> RemovedSentToB() {
    std::vector<uint32_t> ids;
    for (const SSeen& s : SentToB(MSG_MERGE_ROWS_REMOVED)) {
      const std::vector<uint32_t> words = Words(s.payload);
      // The first two words are the merge id and the count, the rest are row ids. A payload of
      // {merge, 2, 0, 1} gives {0, 1}. Fewer than two words would put the start beyond the end.
      ids.insert(ids.end(), words.begin() + 2, words.end());
    }
    return ids;
  }
  bool HasStoredBlob(uint32_t nMergeId) {
    CZBBuffer b;
    // Asks the store itself, not the merge list, so the answer does not depend on whether the rows
    // are also in memory.
    return m_pModule->LoadBlob(CDMBlobCodec::MakeKey(EDMBlobKind::kMerge, nMergeId), b) == EBlobRead::kFound;
  }

  CTempFolder m_folder;
  std::unique_ptr<CDirectDataManager> m_pModule;
};

TEST_F(DMMergeTest, AFreshStartWritesAnEmptyFileAndAnAddedMergeOutlivesARestart) {
  Start();
  size_t nLengthZero = 0;
  // Compares the whole line, so a message about another list's empty file does not count.
  for (const std::string& s : m_pModule->m_logs) nLengthZero += s == "datamanager:100:Error loading merge data. Length is zero";
  EXPECT_EQ(nLengthZero, 1u);
  EXPECT_EQ(Merges().GetCount(), 0);
  m_pModule->SaveAll();
  // Two little-endian words: the version 0x04030000 and a count of zero merges.
  EXPECT_EQ(ReadFileBytes(Data("Merges.data")), (std::vector<uint8_t>{0x00, 0x00, 0x03, 0x04, 0, 0, 0, 0}));

  EXPECT_EQ(Add("Omnium", static_cast<int32_t>(0x80000000)), kFirstMerge);
  EXPECT_EQ(SentToB(MSG_MERGE_ADDED).size(), 1u);
  EXPECT_EQ(Add("Second"), kFirstMerge + 1);
  // The second merge is saved first and flagged as deleted only when the new module reads it. That
  // is why both are still counted, and why the third one gets the id after it and not its own
  // again.
  Restart();
  ASSERT_EQ(Merges().GetCount(), 2);
  CDMMerge* p = Merges().FindMerge(kFirstMerge);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetName(), "Omnium");
  EXPECT_EQ(p->GetSources(), (std::vector<int32_t>{0x40000001, 0x40000002}));
  EXPECT_EQ(p->GetParameters().GetString("XML"), "<merge/>");
  EXPECT_EQ(p->GetType(), CBaseMerge::kTypePoints);
  // No event (-1) is an orphan: the second one came back flagged deleted.
  EXPECT_TRUE(Merges().FindMerge(kFirstMerge + 1)->IsDeleted());
  EXPECT_EQ(Add("Third"), kFirstMerge + 2);
}

TEST_F(DMMergeTest, AddedRowsTakeTheMergesNextIdsWhateverIdsTheyCarry) {
  Start();
  const uint32_t nMerge = Add("Omnium");
  Subscribe(nMerge);
  // All three rows carry id 50 and become 0, 1 and 2. The next two, sent with id 7, therefore
  // become 3 and 4, and the counter stands at 5.
  Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{50, "A"}, {50, "B"}, {50, "C"}}));
  m_pModule->m_sent.clear();
  Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{7, "Moreau"}, {7, "Keller"}}));
  EXPECT_EQ(RowsSentToB(MSG_MERGE_ROWS_ADDED), (Rowset{{3, "Moreau"}, {4, "Keller"}}));
  EXPECT_EQ(SentToB(MSG_MERGE_ROWS_ADDED).front().nInnerId, 0);
  // The requester hears it as every other client does.
  size_t nToA = 0;
  for (const SSeen& s : m_pModule->m_sent) nToA += s.nId == MSG_MERGE_ROWS_ADDED && s.to == kClientA;
  EXPECT_EQ(nToA, 1u);
  EXPECT_EQ(Merges().FindMerge(nMerge)->GetNextRowId(), 5u);
}

TEST_F(DMMergeTest, ChangedRowsNotHeldAreSkippedAndARequestCutShortChangesNothing) {
  Start();
  const uint32_t nMerge = Add("Omnium");
  Subscribe(nMerge);
  Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{0, "A"}, {0, "B"}, {0, "C"}, {0, "D"}}));
  m_pModule->m_sent.clear();
  m_pModule->m_logs.clear();
  // The four added rows have ids 0 to 3, so 3 is the row "D" and 99 is unknown. The unknown row
  // costs one log line and is missing from the broadcast, but does not hold back the change to row
  // 3.
  Send(MSG_MERGE_ROWS_MODIFIED, Rows(nMerge, {{3, "Changed"}, {99, "Nobody"}}));
  EXPECT_EQ(RowsSentToB(MSG_MERGE_ROWS_MODIFIED), (Rowset{{3, "Changed"}}));
  EXPECT_EQ(Merges().FindMerge(nMerge)->FindRow(3)->GetLastName(), "Changed");
  EXPECT_EQ(m_pModule->CountLog("datarequest"), 1u);
  for (const std::string& s : m_pModule->m_logs)
    if (s.rfind("datarequest:", 0) == 0) EXPECT_NE(s.find("row 99 is not held"), std::string::npos) << s;

  // The second row is cut off: the first one is not applied either.
  m_pModule->m_sent.clear();
  // This message is built only for its bytes and is not sent. Taking ten bytes off the end lands
  // inside the second row, while the count still says 2 and the first row is complete.
  CMessage whole(MSG_MERGE_ROWS_MODIFIED, CModuleAddress());
  Rows(nMerge, {{2, "Half"}, {1, "Cut"}})(whole);
  const std::vector<uint8_t> cut(whole.GetData(), whole.GetData() + whole.GetLength() - 10);
  Send(MSG_MERGE_ROWS_MODIFIED, [&](CMessage& m) { m.WriteBytes(cut.data(), static_cast<uint32_t>(cut.size())); });
  EXPECT_TRUE(m_pModule->m_sent.empty());
  // Row 2 would read "Half" if rows were applied one by one as they are read. The request has to
  // be read to its end before the first change is made.
  EXPECT_EQ(Merges().FindMerge(nMerge)->FindRow(2)->GetLastName(), "C");
}

TEST_F(DMMergeTest, RemovedRowsGoOnceAndIdsNotHeldAreSkipped) {
  struct SCase {
    const char* pszName;
    std::vector<uint32_t> ids;
    uint32_t nCount;  // ~0: as many as the ids
    std::vector<uint32_t> removed;
    size_t nLogs;
  };
  // An id listed twice is removed once and logs nothing, unlike an id that was not held at the
  // start. In the last case row 1 exists, yet it stays, because a count of 2 with a single id
  // makes the whole request unreadable.
  const SCase cases[] = {
      {"the same row twice", {3, 3}, ~0u, {3}, 0},
      {"one held, one not", {2, 99}, ~0u, {2}, 1},
      {"none held", {99}, ~0u, {}, 1},
      {"count beyond the ids", {1}, 2, {}, 1},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Each case starts on the folder the previous one left, so older merges are still listed. The
    // checks hold because they use the id that Add() returns and a row count that belongs to that
    // merge alone.
    Start();
    const uint32_t nMerge = Add("Omnium");
    Subscribe(nMerge);
    Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{0, "A"}, {0, "B"}, {0, "C"}, {0, "D"}}));
    m_pModule->m_sent.clear();
    m_pModule->m_logs.clear();
    Send(MSG_MERGE_ROWS_REMOVED, RowIds(nMerge, c.ids, c.nCount));
    EXPECT_EQ(RemovedSentToB(), c.removed);
    EXPECT_EQ(SentToB(MSG_MERGE_ROWS_REMOVED).size(), c.removed.empty() ? 0u : 1u);
    EXPECT_EQ(Merges().FindMerge(nMerge)->GetRowCount(), 4 - static_cast<int>(c.removed.size()));
    EXPECT_EQ(m_pModule->CountLog("datarequest"), c.nLogs);
  }
}

TEST_F(DMMergeTest, RowsChangedWhileNobodyFollowsAreStoredAndComeBackAfterARestart) {
  Start();
  const uint32_t nMerge = Add("Omnium");
  Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{0, "A"}, {0, "B"}, {0, "C"}}));
  // Announced, stored at once, and not kept in memory.
  EXPECT_EQ(RowsSentToB(MSG_MERGE_ROWS_ADDED), (Rowset{{0, "A"}, {1, "B"}, {2, "C"}}));
  EXPECT_FALSE(Merges().FindMerge(nMerge)->HasContainers());
  EXPECT_TRUE(HasStoredBlob(nMerge));
  // Nobody follows the merge, so its rows have to be fetched from the store for this request,
  // changed and stored again. The next request depends on that: it finds row 2 only if the rows
  // were written back with their ids.
  Send(MSG_MERGE_ROWS_REMOVED, RowIds(nMerge, {1}));
  Send(MSG_MERGE_ROWS_MODIFIED, Rows(nMerge, {{2, "C2"}}));
  EXPECT_EQ(RemovedSentToB(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(RowsSentToB(MSG_MERGE_ROWS_MODIFIED), (Rowset{{2, "C2"}}));

  Restart();
  // The gap at id 1 stays after the restart. The merge has no event and so comes back flagged as
  // deleted, but its rows can still be subscribed to and added to.
  EXPECT_EQ(Subscribe(nMerge), (Rowset{{0, "A"}, {2, "C2"}}));
  // The row ids go on above the stored ones; a second subscription of the same client is not
  // answered.
  Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{0, "D"}}));
  EXPECT_EQ(RowsSentToB(MSG_MERGE_ROWS_ADDED), (Rowset{{3, "D"}}));
  EXPECT_EQ(Subscribe(nMerge), (Rowset{{0xFFFFFFFF, "no reply"}}));
  // The follower leaves: the rows are saved and leave memory.
  Send(MSG_MERGE_RELEASE, [=](CMessage& m) { m.WriteUInt(nMerge); }, kClientB);
  EXPECT_FALSE(Merges().FindMerge(nMerge)->HasContainers());
  EXPECT_EQ(Subscribe(nMerge, kClientA), (Rowset{{0, "A"}, {2, "C2"}, {3, "D"}}));
}

TEST_F(DMMergeTest, ClearingTheRowFlagRemovesTheStoredRowsBeforeTheChangeIsAnnounced) {
  for (bool bFollowed : {false, true}) {
    SCOPED_TRACE(bFollowed ? "followed" : "not followed");
    Start();
    const uint32_t nMerge = Add("Omnium", -1, CDMMerge::kFlagRows);
    // Client A follows here, not B, so that B's messages are the same in both rounds and can be
    // compared with one expected order.
    if (bFollowed) Subscribe(nMerge, kClientA);
    Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{0, "A"}, {0, "B"}}));
    m_pModule->m_sent.clear();
    ASSERT_NE(Send(MSG_MERGE_MODIFIED, Merge(nMerge, MergeAfterId("Omnium", -1, 0))), nullptr);
    std::vector<uint16_t> order;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.to == kClientB) order.push_back(s.nId);
    // The order matters to a client: it hears which rows are gone while it still knows the merge
    // as one with rows, and only then that the flag has changed.
    EXPECT_EQ(order, (std::vector<uint16_t>{MSG_MERGE_ROWS_REMOVED, MSG_MERGE_MODIFIED}));
    EXPECT_EQ(RemovedSentToB(), (std::vector<uint32_t>{0, 1}));
    if (bFollowed) Send(MSG_MERGE_RELEASE, [=](CMessage& m) { m.WriteUInt(nMerge); });
    Restart();
    // An empty set, not the "no reply" marker: the subscription is answered, and no rows came back
    // from the store.
    EXPECT_EQ(Subscribe(nMerge), Rowset{});
  }
}

TEST_F(DMMergeTest, AFailedStoreKeepsTheRowsInMemoryUntilASaveSucceeds) {
  Start();
  const uint32_t nMerge = Add("Omnium");
  // A folder in the store's place: no save can open it.
  m_pModule->CloseStore();
  fs::rename(Data("Objects.data"), Data("Objects.kept"));
  fs::create_directories(Data("Objects.data"));
  Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{0, "A"}, {0, "B"}}));
  // Without a follower the rows would normally leave memory right after the request. They stay
  // because the save failed and memory holds their only copy; the later SaveAll() stores them and
  // lets them go.
  EXPECT_TRUE(Merges().FindMerge(nMerge)->HasContainers());
  EXPECT_EQ(Merges().FindMerge(nMerge)->GetRowCount(), 2);
  fs::remove(Data("Objects.data"));
  fs::rename(Data("Objects.kept"), Data("Objects.data"));
  m_pModule->SaveAll();
  EXPECT_FALSE(Merges().FindMerge(nMerge)->HasContainers());
  Restart();
  EXPECT_EQ(Subscribe(nMerge), (Rowset{{0, "A"}, {1, "B"}}));
}

TEST_F(DMMergeTest, DeletionLogsEachTimeAndADeletedEventTakesItsMergesQuietly) {
  Start();
  const uint32_t nMerge = Add("Omnium");
  Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{0, "A"}}));
  ASSERT_TRUE(HasStoredBlob(nMerge));
  // The second round deletes a merge that is already deleted. It is still answered and logged once
  // more, so the count follows i.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_NE(Send(MSG_MERGE_MODIFIED, Merge(nMerge, MergeAfterId("Omnium", -1, CBaseMerge::kFlagDeleted))), nullptr);
    EXPECT_EQ(m_pModule->CountLog("mergedelete"), static_cast<size_t>(i));
    EXPECT_FALSE(HasStoredBlob(nMerge));
  }

  // An event with two merges goes; a merge of another event stays.
  CBaseEvent event;
  event.SetName("Track day");
  CZBBuffer form;
  event.Serialize(form, false);
  // The serialized event begins with its id just as a merge does, so the same four bytes are
  // dropped.
  const std::vector<uint8_t> eventRest(form.GetData() + 4, form.GetData() + form.GetLength());
  auto pEvent = Send(MSG_EVENT_ADDED, Merge(0, eventRest));
  ASSERT_NE(pEvent, nullptr);
  const uint32_t nEvent = Words(Bytes(*pEvent)).front();
  const uint32_t nFirst = Add("First", static_cast<int32_t>(nEvent));
  const uint32_t nSecond = Add("Second", static_cast<int32_t>(nEvent));
  // This event id must differ from nEvent, or the merge would go along with the others.
  const uint32_t nOther = Add("Other", static_cast<int32_t>(0x80000000));
  Send(MSG_MERGE_ROWS_ADDED, Rows(nFirst, {{0, "A"}}));
  m_pModule->m_sent.clear();
  event.SetFlags(CDMEvent::kFlagDeleted);
  // Serializing appends, so the buffer is emptied first; otherwise the request would carry the old
  // form of the event in front of the new one.
  form.Empty();
  event.Serialize(form, false);
  ASSERT_NE(Send(MSG_EVENT_MODIFIED, Merge(nEvent, std::vector<uint8_t>(form.GetData() + 4, form.GetData() + form.GetLength()))),
            nullptr);
  std::vector<uint32_t> announced;
  for (const SSeen& s : SentToB(MSG_MERGE_MODIFIED)) announced.push_back(Words(s.payload).front());
  EXPECT_EQ(announced, (std::vector<uint32_t>{nFirst, nSecond}));
  EXPECT_TRUE(Merges().FindMerge(nFirst)->IsDeleted());
  EXPECT_FALSE(Merges().FindMerge(nOther)->IsDeleted());
  // Still the two lines from the loop above: merges that go with their event are announced but not
  // logged. Unlike a merge deleted by its own request, they also keep their stored rows for now.
  EXPECT_EQ(m_pModule->CountLog("mergedelete"), 2u);
  EXPECT_TRUE(HasStoredBlob(nFirst));
  // Deleted merges stay in the snapshot but not in the file.
  Restart();
  EXPECT_EQ(Merges().FindMerge(nFirst), nullptr);
  EXPECT_NE(Merges().FindMerge(nOther), nullptr);
}

// A "Merges.data" record of an older or the current form.
void WriteMergeRecord(CZBBuffer& b, uint32_t nVersion, uint32_t nId, int32_t nEventId,
                      const std::vector<std::pair<std::string, std::string>>& pairs) {
  b.WriteUInt(nId).WriteUInt(0).WriteByte(0).WriteInt(nEventId).WriteString("Classic").WriteByte(2);
  b.WriteUInt(1).WriteUInt(0x40000003);
  // Up to that version the parameters are a count and plain key and value pairs, so a key can
  // stand there twice. Above it they are a serialized CParameters, where setting a key again
  // replaces its value.
  if (nVersion > CDMMerge::kOlderParametersUpTo) {
    CParameters p;
    for (const auto& [k, v] : pairs) p.Set(k, v);
    p.Serialize(b, false);
  } else {
    b.WriteUInt(static_cast<uint32_t>(pairs.size()));
    for (const auto& [k, v] : pairs) b.WriteString(k).WriteString(v);
  }
}

TEST_F(DMMergeTest, RecordsOfEveryFormReadWithTheirKindBits) {
  struct SCase {
    uint32_t nVersion;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string strXml;
  };
  // The two middle versions lie on either side of the change in the parameter form. In the first
  // case "XML" is listed twice and the later value wins.
  const SCase cases[] = {
      {0x03020000, {{"XML", "<old/>"}, {"Key", "1"}, {"XML", "<later/>"}}, "<later/>"},
      {0x03020293, {{"XML", "<old/>"}}, "<old/>"},
      {0x03020294, {{"XML", "<new/>"}}, "<new/>"},
      {0x04030000, {{"XML", "<new/>"}}, "<new/>"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nVersion);
    // The module has to go before its folder is removed, or its shutdown would write the previous
    // case's files into the fresh one.
    m_pModule.reset();
    fs::remove_all(Data(""));
    CZBBuffer events;
    events.WriteUInt(0x04030000).WriteUInt(1);
    events.WriteUInt(2).WriteUInt(0).WriteByte(0).WriteUInt(0).WriteUInt(0xFFFFFFFF);
    events.WriteString("Two").WriteString("").WriteString("").WriteUInt(0).WriteUInt(0).WriteUInt(0).WriteUInt(0);
    WriteFile(Data("Events.data"), events);
    CZBBuffer b;
    b.WriteUInt(c.nVersion).WriteUInt(2);
    // Ids are written here without kind bits. On reading, merge 5 becomes 0x20000005 and its event
    // 2 becomes 0x80000002, which matches event 2 from "Events.data" only if that one gets its
    // bits as well. Merge 6 is the highest, so the next id is 0x20000007.
    WriteMergeRecord(b, c.nVersion, 5, 2, c.pairs);
    WriteMergeRecord(b, c.nVersion, 6, 9, c.pairs);
    WriteFile(Data("Merges.data"), b);
    Start();
    ASSERT_EQ(Merges().GetCount(), 2);
    CDMMerge* p = Merges().FindMerge(0x20000005);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetEventId(), static_cast<int32_t>(0x80000002));
    EXPECT_EQ(p->GetParameters().GetString("XML"), c.strXml);
    EXPECT_EQ(p->GetSources(), (std::vector<int32_t>{0x40000003}));
    EXPECT_FALSE(p->IsDeleted());
    // Its event is not in "Events.data".
    EXPECT_TRUE(Merges().FindMerge(0x20000006)->IsDeleted());
    EXPECT_EQ(Merges().GetNextId(), 0x20000007u);
  }
  // Written back in the current form, they read the same.
  Merges().FindMerge(0x20000006)->SetFlags(0);
  Restart();
  EXPECT_EQ(Merges().FindMerge(0x20000005)->GetParameters().GetString("XML"), "<new/>");
}

TEST_F(DMMergeTest, TheModulesWalksReachTheMerges) {
  // The other lists are stand-ins: the merges' part of the snapshot stands between the runs and
  // the transponder translations.
  auto pLog = std::make_shared<CCallLog>();
  auto standIns = StandInLists(pLog);
  Start([standIns](EDMList eList, CDataManager& owner) {
    return eList == kMergeList ? CreateDataManagerList(eList, owner) : standIns(eList, owner);
  });
  const uint32_t nMerge = Add("Omnium", static_cast<int32_t>(0x80000000));
  CZBBuffer snapshot;
  m_pModule->WriteSnapshot(snapshot);
  CZBBuffer definitions;
  m_pModule->GetFieldLists().WriteDefinitions(definitions);
  // The snapshot opens with the field definitions, whose length is not fixed. They are written a
  // second time on their own to learn how many bytes to skip.
  snapshot.Seek(definitions.GetLength());
  EXPECT_EQ(snapshot.GetUInt(), ListMarker(kTrackList));
  EXPECT_EQ(snapshot.GetUInt(), ListMarker(kEventList));
  EXPECT_EQ(snapshot.GetUInt(), ListMarker(kRunList));
  EXPECT_EQ(snapshot.GetUInt(), 1u);
  // The id stands in front of the serialized merge, so it is taken off before the merge reads
  // itself.
  EXPECT_EQ(snapshot.GetUInt(), nMerge);
  CBaseMerge read;
  read.Serialize(snapshot, true);
  EXPECT_EQ(read.GetName(), "Omnium");
  EXPECT_EQ(snapshot.GetUInt(), ListMarker(kTxTranslationList));

  // A follower whose module went away leaves; the rows it followed are saved and let go.
  m_pModule->Hello(ClientAddress(0x23));
  Subscribe(nMerge, ClientAddress(0x23));
  Send(MSG_MERGE_ROWS_ADDED, Rows(nMerge, {{0, "A"}}));
  ASSERT_TRUE(Merges().FindMerge(nMerge)->HasContainers());
  m_pModule->OnModuleAnnounced(0x23, kOwnProcess, kOwnComputer, 0);
  EXPECT_EQ(Merges().FindMerge(nMerge)->GetClientCount(), 0u);
  EXPECT_FALSE(Merges().FindMerge(nMerge)->HasContainers());
  // Client B is not yet a follower and gets a reply, and the row can only come from the store, as
  // memory was emptied when the last follower left.
  EXPECT_EQ(Subscribe(nMerge), (Rowset{{0, "A"}}));
}

TEST_F(DMMergeTest, ASharedFieldRemovedLeavesTheRowsOfEveryMerge) {
  Start();
  const uint32_t nFollowed = Add("Followed");
  const uint32_t nStored = Add("Stored");
  Subscribe(nFollowed);
  // One merge has a follower and its row in memory, the other has its row in the store only. The
  // removal has to reach both, and for the second it must also be written back.
  for (uint32_t nMerge : {nFollowed, nStored})
    Send(MSG_MERGE_ROWS_ADDED, [=](CMessage& m) {
      m.WriteUInt(nMerge).WriteUInt(1);
      CDMMergeRow row(0);
      for (int i = 0; i < 8; ++i) row.AddFieldValue("v" + std::to_string(i));
      row.Serialize(m, false);
    });
  Send(MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(3).WriteUInt(2); });
  // Position 2 counts from zero, so "v2" goes and the values behind it move up by one.
  const std::vector<std::string> expected{"v0", "v1", "v3", "v4", "v5", "v6", "v7"};
  EXPECT_EQ(Merges().FindMerge(nFollowed)->FindRow(0)->GetAdditionalTexts(), expected);
  // FindRow() needs the rows in memory, and the subscription loads them from the store.
  Subscribe(nStored);
  EXPECT_EQ(Merges().FindMerge(nStored)->FindRow(0)->GetAdditionalTexts(), expected);
}

}  // namespace
