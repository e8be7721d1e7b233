// The passing file through a real kernel: what the bound decoder module announces reaches the
// file, and a console asking for a raw range after a restart gets it back.
#include <gtest/gtest.h>

#include "dataclient/DMCommTestSupport.h"
#include "DataManagerTestSupport.h"
#include "PassingTestSupport.h"

namespace {

using namespace datatest;

TEST_F(DataManagerKernelTest, DecoderPassingsReachThePassingFileAndARawRangeGivesThemBackAfterARestart) {
  SSetup setup;
  setup.clients = {SClientOptions{}};
  setup.bDecoderModule = true;
  StartKernel(setup);
  ASSERT_TRUE(Client(0).WaitSubscribed());
  ASSERT_TRUE(m_pDecoderSeen->WaitForId(MSG_DEC_SUBSCRIBE));
  PostAs(DecoderAddress(), MSG_DEC_PASSINGS,
         dmcommtest::Passings({{5555, 11, 1700000000000000}, {5556, 12, 1700000001000000}}));
  auto rawRange = [](CMessage& m) { m.WriteInt(-1).WriteUInt(0).WriteUInt(0xFFFFFFFF); };
  Client(0).Ask(MSG_RUN_PASSINGS, rawRange, 1);
  SSeen answer;
  ASSERT_TRUE(Client(0).WaitAnswer(1, answer));
  EXPECT_EQ(passingtest::DecodePassings(answer.payload).nCount, 2u);

  // A new start of the server on the same data folder.
  m_pKernel.reset();
  setup.bDecoderModule = false;
  StartKernel(setup);
  ASSERT_TRUE(Client(1).WaitSubscribed());
  Client(1).Ask(MSG_RUN_PASSINGS, rawRange, 2);
  ASSERT_TRUE(Client(1).WaitAnswer(2, answer));
  const passingtest::SPassingPayload reply = passingtest::DecodePassings(answer.payload);
  ASSERT_TRUE(reply.bWhole);
  EXPECT_EQ(reply.nHead, -1);
  ASSERT_EQ(reply.nCount, 2u);
  EXPECT_EQ(passingtest::Ids(reply), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(reply.passings[0]->GetTransponder(), 5555);
  EXPECT_EQ(reply.passings[1]->GetTransponder(), 5556);
  EXPECT_EQ(reply.passings[1]->GetUtcTime(), 1700000001000000);
  EXPECT_EQ(reply.passings[1]->GetDecoderId(), 0x123456);
}

}  // namespace
