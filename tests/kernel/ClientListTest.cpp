/*
 * Checks the list of subscribers that a module keeps and the sending of messages to them. A record
 * is identified by a module address together with a CClientKey, and the calls without a key work
 * on the default one. Sending goes from the list through the owner's CKernelSender interface,
 * which FakeModule implements by keeping what it is given, so the tests compare the kept messages.
 * FakeModule can also call back into the test during a send, to change the list while it is in
 * use.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/ClientList.h"
#include "kernel/KernelSender.h"

namespace {

constexpr int64_t kHere = 0x0000001122334455;
constexpr int64_t kThere = 0x0000001122334466;

// Stands in for a module: keeps what its kernel hook was given, stamped as the hook would.
class FakeModule : public CKernelSender {
 public:
  std::vector<std::unique_ptr<CMessage>> sent;
  std::vector<std::string> logged;
  std::function<void(const CMessage&)> onSend;

  // Takes ownership of the raw pointer at once. The message is stored before onSend runs, because
  // the callback may send again and come back in here. That can make the vector grow, but the
  // message itself stays where it is, so the reference passed to the callback remains valid.
  void KernelSendMessage(CMessage* pMessage) override {
    std::unique_ptr<CMessage> p(pMessage);
    p->SetSource(CModuleAddress(4, 1, kHere));
    sent.push_back(std::move(p));
    if (onSend) onSend(*sent.back());
  }
  void Log(const std::string& label, const std::string& text, uint8_t nPriority,
           uint32_t nUserValue) override {
    // Joins the four arguments into one string, so that a whole call compares as a single value.
    logged.push_back(label + "|" + text + "|" + std::to_string(nPriority) + "|" +
                     std::to_string(nUserValue));
  }
};

TEST(ClientList, OneRecordPerAddressAndKey) {
  FakeModule owner;
  CClientList list(&owner);
  const CModuleAddress console(5, 2, kThere);
  CClient* pFirst = list.AddClient(console);
  EXPECT_EQ(list.AddClient(console), pFirst);
  CClient* pOtherKey = list.AddClient(console, CClientKey{1, 0, 0});
  EXPECT_NE(pOtherKey, pFirst);
  // Addresses differing in one part only are different clients.
  CClient* pOtherComputer = list.AddClient(CModuleAddress(5, 2, kHere));
  CClient* pOtherProcess = list.AddClient(CModuleAddress(5, 3, kThere));
  CClient* pOtherModule = list.AddClient(CModuleAddress(3, 2, kThere));
  EXPECT_NE(pOtherComputer, pFirst);
  EXPECT_NE(pOtherProcess, pFirst);
  EXPECT_NE(pOtherModule, pFirst);
  // Counts the default key only: the console and the three variations of its address. The record
  // under key {1, 0, 0} is left out.
  EXPECT_EQ(list.CountClients(), 4);
  EXPECT_EQ(list.CountClients(CClientKey{1, 0, 0}), 1);
  EXPECT_EQ(list.CountClients(CClientKey{0, 0, 1}), 0);

  EXPECT_EQ(list.FindClient(console), pFirst);
  EXPECT_EQ(list.FindClient(console, CClientKey{1, 0, 0}), pOtherKey);
  // A computer of 0 is compared like any other value and does not match every computer.
  EXPECT_EQ(list.FindClient(CModuleAddress(5, 2, 0)), nullptr);

  // The message forms take the sender's address.
  CMessage hello(0, 4, 1, kHere);
  // Differs from the destination in all three parts, so using the wrong address of the message
  // would show.
  hello.SetSource(CModuleAddress(9, 9, kThere));
  CClient* pSender = list.AddClient(hello);
  EXPECT_TRUE(pSender->IsAddress(CModuleAddress(9, 9, kThere)));
  EXPECT_EQ(list.FindClient(hello), pSender);
  EXPECT_EQ(list.RemoveClient(hello), 1);
  EXPECT_EQ(list.FindClient(hello), nullptr);
}

TEST(ClientList, RemoveTakesTheMatchingRecordOnly) {
  FakeModule owner;
  CClientList list(&owner);
  const CModuleAddress a(5, 1, kHere), b(6, 1, kHere);
  list.AddClient(a);
  list.AddClient(b);
  EXPECT_EQ(list.RemoveClient(CModuleAddress(7, 1, kHere)), 0);
  EXPECT_EQ(list.RemoveClient(a, CClientKey{0, 1, 0}), 0);  // right address, wrong key
  EXPECT_EQ(list.CountClients(), 2);
  EXPECT_EQ(list.RemoveClient(a), 1);
  // The return value is the number of records removed, so a repeated call gives 0.
  EXPECT_EQ(list.RemoveClient(a), 0);
  EXPECT_EQ(list.CountClients(), 1);
  EXPECT_NE(list.FindClient(b), nullptr);
  list.RemoveAll();
  EXPECT_EQ(list.CountClients(), 0);
}

TEST(ClientList, SendsACopyToEachSubscriberOfTheKey) {
  FakeModule owner;
  CClientList list(&owner);
  CMessage change(98, 0, 0, 0);
  change.m_nInnerId = 0x77;
  change.SetReplyTo(CModuleAddress(1, 2, 3));
  change.WriteInt(-1).WriteUInt(42);
  // Leaves the read position between the two integers. The copies must nevertheless start at 0
  // with all 8 bytes, and the original must still stand at 4 afterwards.
  change.Seek(4);

  list.SendToClients(change);
  EXPECT_TRUE(owner.sent.empty());  // nobody subscribed

  const CModuleAddress subscribers[] = {{5, 1, kHere}, {5, 8, kThere}, {3, 1, kHere}};
  for (const auto& a : subscribers) list.AddClient(a);
  // Subscribed under another key, so it must get nothing from the first send and be the sole
  // receiver of the one for {2, 0, 0}.
  list.AddClient(CModuleAddress(9, 1, kHere), CClientKey{2, 0, 0});

  list.SendToClients(change);
  ASSERT_EQ(owner.sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const CMessage& copy = *owner.sent[i];
    EXPECT_EQ(copy.m_nId, 98);
    // Copies go out in the order in which the clients were added.
    EXPECT_EQ(copy.m_To, subscribers[i]);
    // This source was stamped by FakeModule; the list itself is not expected to set it.
    EXPECT_EQ(copy.m_From, CModuleAddress(4, 1, kHere));
    EXPECT_EQ(copy.m_nInnerId, 0x77);
    EXPECT_EQ(copy.m_ReplyTo, CModuleAddress(1, 2, 3));
    ASSERT_EQ(copy.GetLength(), 8u);
    // Reading moves the position, so the getters need a reference that is not const.
    CMessage& readable = *owner.sent[i];
    EXPECT_EQ(readable.GetPosition(), 0u);
    EXPECT_EQ(readable.GetInt(), -1);
    EXPECT_EQ(readable.GetUInt(), 42u);
  }
  // The caller keeps its message as it was.
  EXPECT_EQ(change.GetPosition(), 4u);
  EXPECT_EQ(change.m_To, CModuleAddress(0, 0, 0));

  owner.sent.clear();
  list.SendToClients(change, CClientKey{2, 0, 0});
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_EQ(owner.sent[0]->m_To, CModuleAddress(9, 1, kHere));

  owner.sent.clear();
  list.SendToOtherClients(change, subscribers[1]);
  ASSERT_EQ(owner.sent.size(), 2u);
  EXPECT_EQ(owner.sent[0]->m_To, subscribers[0]);
  EXPECT_EQ(owner.sent[1]->m_To, subscribers[2]);

  owner.sent.clear();
  // Excluding an address that is not on the list leaves the full set of three.
  list.SendToOtherClients(change, CModuleAddress(8, 8, kHere));  // not a subscriber
  EXPECT_EQ(owner.sent.size(), 3u);
}

TEST(ClientList, TheOwnerMayChangeTheListWhileASendIsUnderWay) {
  FakeModule owner;
  CClientList list(&owner);
  for (uint16_t m = 1; m <= 4; ++m) list.AddClient(CModuleAddress(m, 1, kHere));
  int nNested = 0;
  owner.onSend = [&](const CMessage& copy) {
    // Every receiver is dropped as its copy goes out, a newcomer subscribes, and the first
    // copy triggers a whole second send from inside the first.
    list.RemoveClient(copy.m_To);
    // Module 1 is followed by 11, 2 by 12 and so on. Modules 2 to 4 are served by both sends, so
    // the second time the old record is already gone and the new one already there; neither call
    // may fail on that.
    list.AddClient(CModuleAddress(static_cast<uint16_t>(copy.m_To.nModuleId + 10), 1, kHere));
    // Only the first copy starts another send. Without this condition each nested copy would start
    // one more and the recursion would not end.
    if (nNested++ == 0) {
      CMessage inner(7, 0, 0, 0);
      list.SendToClients(inner);
    }
  };
  CMessage outer(6, 0, 0, 0);
  list.SendToClients(outer);

  std::vector<std::pair<uint16_t, uint16_t>> seen;  // (id, module)
  for (const auto& p : owner.sent) seen.push_back({p->m_nId, p->m_To.nModuleId});
  // The first copy goes to 1; the nested send then reaches the list as it stood after 1 left
  // (2, 3, 4, 11); the outer send still reaches 2, 3 and 4, which it fixed when it started.
  const std::vector<std::pair<uint16_t, uint16_t>> expected = {
      {6, 1}, {7, 2}, {7, 3}, {7, 4}, {7, 11}, {6, 2}, {6, 3}, {6, 4}};
  EXPECT_EQ(seen, expected);
}

TEST(ClientList, LogGoesToTheOwnerAndNoOwnerSendsNothing) {
  FakeModule owner;
  CClientList list(&owner);
  list.Log("clientadded", "Client 5 added", 100, 7);
  list.Log("clientgone", "Client 5 removed", 50);
  EXPECT_EQ(owner.logged, (std::vector<std::string>{"clientadded|Client 5 added|100|7",
                                                    "clientgone|Client 5 removed|50|0"}));

  // Without an owner the list still keeps its records, while sends and log calls have nowhere to
  // go and must return quietly.
  CClientList orphan(nullptr);
  orphan.AddClient(CModuleAddress(5, 1, kHere));
  CMessage m(1, 0, 0, 0);
  orphan.SendToClients(m);
  orphan.Log("x", "y", 1);
  EXPECT_EQ(orphan.CountClients(), 1);
}

}  // namespace
