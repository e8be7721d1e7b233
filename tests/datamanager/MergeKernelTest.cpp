// A client of a Data Manager started by a real kernel fills a merge and lets it go; after the
// kernel stopped and started again on the same folder, the merge and its rows are back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMMergeRow.h"
#include "model/BaseMerge.h"

namespace {

using namespace datatest;

// Runs a merge through its whole life against a real kernel: added, filled with two rows,
// released, then read again from a second kernel. Requests with an answer go through a numbered
// ask that hands back the payload; the others are plain sends. The merge id from the first answer
// is used in every later request, across the restart too.
class MergeKernelTest : public DataManagerKernelTest {
 protected:
  void Start() {
    SSetup setup;
    setup.clients = {SClientOptions()};
    StartKernel(setup);
    ASSERT_TRUE(Client(0).WaitSubscribed());
  }
  void Restart() {
    m_pKernel.reset();
    m_clients.clear();
    Start();
  }
  // The answer to a request the client waited for.
  std::vector<uint8_t> Ask(uint16_t nId, std::function<void(CMessage&)> write) {
    Client(0).Ask(nId, std::move(write), ++m_nAsk);
    SSeen answer;
    // ASSERT needs a void function, so a missing answer only marks the test failed and the caller
    // still gets a payload, which may be empty.
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    EXPECT_FALSE(answer.bNoAnswer);
    return answer.payload;
  }
  int64_t m_nAsk = 0;
};

TEST_F(MergeKernelTest, AMergeFilledAndReleasedIsBackAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<uint8_t> added = Ask(MSG_MERGE_ADDED, [](CMessage& m) {
    CBaseMerge merge;
    merge.SetName("Omnium");
    merge.SetEventId(static_cast<int32_t>(0x80000000));
    m.WriteUInt(0);
    CZBBuffer form;
    merge.Serialize(form, false);
    // The form goes out without its first four bytes, right after the 0 word.
    m.WriteBytes(form.GetData() + 4, form.GetLength() - 4);
  });
  // front() on an empty vector would be undefined, so stop here.
  ASSERT_GE(added.size(), 4u);
  const uint32_t nMerge = Words(added).front();
  EXPECT_EQ(nMerge, 0x20000000u);
  const std::vector<uint8_t> empty = Ask(MSG_MERGE_SUBSCRIBE, [nMerge](CMessage& m) { m.WriteUInt(nMerge); });
  EXPECT_EQ(Words(empty), (std::vector<uint32_t>{nMerge, 0, 0, 0}));
  Client(0).Send(MSG_MERGE_ROWS_ADDED, [nMerge](CMessage& m) {
    m.WriteUInt(nMerge).WriteUInt(2);
    for (const char* pszName : {"Moreau", "Keller"}) {
      CDMMergeRow row(0);
      row.SetLastName(pszName);
      row.Serialize(m, false);
    }
  });
  // The release waits until the client has seen the rows come back.
  ASSERT_TRUE(Client(0).WaitReceived(MSG_MERGE_ROWS_ADDED));
  Client(0).Send(MSG_MERGE_RELEASE, [nMerge](CMessage& m) { m.WriteUInt(nMerge); });

  ASSERT_NO_FATAL_FAILURE(Restart());
  const std::vector<uint8_t> reply = Ask(MSG_MERGE_SUBSCRIBE, [nMerge](CMessage& m) { m.WriteUInt(nMerge); });
  CZBBuffer b;
  b.WriteBytes(reply.data(), static_cast<uint32_t>(reply.size()));
  b.Rewind();
  EXPECT_EQ(b.GetUInt(), nMerge);
  ASSERT_EQ(b.GetUInt(), 2u);
  for (const char* pszName : {"Moreau", "Keller"}) {
    // A word precedes each row; it is skipped unchecked.
    b.GetUInt();
    CBaseMergeRow row;
    row.Serialize(b, true);
    EXPECT_EQ(row.GetLastName(), pszName);
  }
  EXPECT_FALSE(b.IsFailed());
}

}  // namespace
