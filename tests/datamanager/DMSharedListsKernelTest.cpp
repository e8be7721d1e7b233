// Settings, championships and transponder translations through a real kernel: a client's
// changes reach it as answers and the other client as copies, and a restart brings them back
// in the snapshot, in the protocol's order at its end.
#include "DMSharedListsTestSupport.h"

namespace {

using namespace sharedlists;

class DMSharedListsKernelTest : public DataManagerKernelTest {
 protected:
  // An ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as
  // well. Waiting for both subscriptions ensures that client 1 is there to receive the copies.
  void StartTwoClients() {
    SSetup setup;
    setup.clients = {SClientOptions(), SClientOptions()};
    ASSERT_NO_FATAL_FAILURE(StartKernel(setup));
    ASSERT_TRUE(Client(0).WaitSubscribed());
    ASSERT_TRUE(Client(1).WaitSubscribed());
  }
  // The counter goes up before the request is sent, so the first one carries 901 and m_nAsk
  // afterwards still holds the id of the latest request, which the test compares with answer and
  // copy.
  SSeen Ask(uint16_t nId, const std::vector<uint8_t>& payload) {
    Client(0).Ask(nId, [payload](CMessage& m) { m.WriteBytes(payload.data(), static_cast<uint32_t>(payload.size())); },
                  ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    return answer;
  }
  int64_t m_nAsk = 900;
};

TEST_F(DMSharedListsKernelTest, ChangesReachBothClientsAndARestartBringsThemBackInTheSnapshot) {
  ASSERT_NO_FATAL_FAILURE(StartTwoClients());
  const std::vector<uint8_t> translation = CBytes().I32(4711).Str("12");
  const std::vector<uint8_t> championship = CBytes().I32(0).Str("2026").Str("Track Cup").Str("");
  const std::vector<uint8_t> setting = CBytes().Str("units").Str("km");
  struct SCase {
    uint16_t nId;
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
  };
  // The championship is requested with id -1 and comes back with id 0, given by the list. The
  // other two are answered with the bytes they were sent with.
  const std::vector<SCase> cases = {
      {MSG_TX_TRANSLATION_ADDED, translation, translation},
      {MSG_CHAMPIONSHIP_ADDED, CBytes().I32(-1).Str("2026").Str("Track Cup").Str(""), championship},
      {MSG_OPTION_ADDED, setting, setting},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.nId);
    const SSeen answer = Ask(c.nId, c.request);
    EXPECT_EQ(answer.nId, c.nId);
    EXPECT_EQ(answer.nInnerId, m_nAsk);
    EXPECT_EQ(answer.payload, c.answer);
    ASSERT_TRUE(Client(1).WaitReceived(c.nId));
    const SSeen copy = Client(1).Received(c.nId).front();
    EXPECT_EQ(copy.nInnerId, m_nAsk);
    EXPECT_EQ(copy.payload, c.answer);
  }

  // The old clients are dropped with the kernel, so the first MSG_ALL_DATA found below is the one
  // sent after the restart.
  m_pKernel.reset();
  m_clients.clear();
  ASSERT_NO_FATAL_FAILURE(StartTwoClients());
  const std::vector<uint8_t> snapshot = Client(1).Received(MSG_ALL_DATA).front().payload;
  // Each list is a count of 1 and its record: 14 bytes for the translation, 33 for the
  // championship and 19 for the setting, 66 in all.
  const std::vector<uint8_t> tail = CBytes().I32(1).Raw(translation).I32(1).Raw(championship).I32(1).Raw(setting);
  // This must stop the test first, since a shorter snapshot would put the start iterator below
  // before its beginning.
  ASSERT_GE(snapshot.size(), tail.size());
  EXPECT_EQ(std::vector<uint8_t>(snapshot.end() - static_cast<std::ptrdiff_t>(tail.size()), snapshot.end()), tail);
}

}  // namespace
