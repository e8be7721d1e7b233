#include "kernel/SocketPair.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <chrono>
#include <thread>

#include "kernel/KernelTestSupport.h"
#include "kernel/LinkTestSupport.h"
#include "kernel/MessageIds.h"

using namespace kerneltest;
using namespace linktest;

namespace {

constexpr int64_t kOwnComputer = 0x0000AA0000000001;
constexpr uint32_t kOwnProcess = 1111;
constexpr int64_t kPeerComputer = 0x0000BB0000000002;
constexpr uint32_t kPeerProcess = 2222;

// A kernel that records what the link posts and keeps the peer's messages for modules until the
// test lets them go, as a module that has not answered them yet keeps them.
class CKeepingQueue : public CCaptureQueue {
 public:
  void Post(std::unique_ptr<CMessage> pMessage) override {
    if (!pMessage) return;
    // The link's own notices and log items are only recorded.
    if (pMessage->m_To.nModuleId == 0) return CCaptureQueue::Post(std::move(pMessage));
    std::lock_guard<std::mutex> lock(m_mutex);
    Add(SSeen::Of(*pMessage));
    m_kept.push_back(std::move(pMessage));
  }
  // The oldest kept messages go, as answered.
  void Answer(size_t nCount) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < nCount && !m_kept.empty(); ++i) m_kept.pop_front();
  }
  // The first i32 of each kept message of that id, in the order they came.
  std::vector<int32_t> FirstWords(uint16_t nId) {
    std::vector<int32_t> words;
    for (const SSeen& s : Items()) {
      if (s.nId != nId || s.payload.size() < 4) continue;
      int32_t n = 0;
      std::memcpy(&n, s.payload.data(), 4);
      words.push_back(n);
    }
    return words;
  }

 private:
  std::mutex m_mutex;
  std::deque<std::unique_ptr<CMessage>> m_kept;
};

// One link under test, outgoing to a raw peer that this fixture accepts.
class ServerLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLinkSettings& s = m_table.GetSettings();
    s.nProductId = 23;
    s.nRole = 0;
    s.nComputerId = kOwnComputer;
    s.nProcessId = kOwnProcess;
    s.nAddress = htonl(0x0AFF0001);  // 10.255.0.1, which nothing answers
    s.strHostName = "alpha";
    int nError = 0;
    ASSERT_TRUE(m_listener.Listen(kLoopback, 0, 4, nError));
  }

  // Starts the link towards the fixture's listener and does the peer's side of the
  // handshake. The link's peer address is the own address, so it connects to 127.0.0.1.
  CSocketPair& Open(const CLinkHandshake& peer = PeerHandshake(kPeerComputer, kPeerProcess, 1),
                    CNGSMessageQueue* pKernel = nullptr) {
    m_pLink = std::make_unique<CSocketPair>(255, 3, "", 0x7FFFFFFFFFFFFFFF, m_table.GetSettings().nAddress, 0xFFFFFFFF,
                                            pKernel ? pKernel : &m_kernel, &m_table);
    EXPECT_TRUE(m_pLink->StartConnect(m_listener.GetPort()));
    platform::CTcpSocket socket;
    EXPECT_EQ(m_listener.Accept(socket, kLong), platform::ESocketStatus::kOk);
    m_peer.Adopt(std::move(socket));
    EXPECT_TRUE(m_peer.ReadHandshake(m_seenHandshake));
    EXPECT_TRUE(m_peer.SendHandshake(peer));
    return *m_pLink;
  }

  // Messages of 1 MB each (id 500) for the peer.
  static void SendMegabytes(CSocketPair& link, int nCount) {
    for (int i = 0; i < nCount; ++i) {
      auto p = std::make_unique<CMessage>(500, CModuleAddress(4, kPeerProcess, kPeerComputer));
      p->SetLength(1 << 20);
      link.Send(std::move(p));
    }
  }

  // Messages of 1 MB each (id 502) for the peer, charged as the File Server charges its replies.
  static void SendFileReplies(CSocketPair& link, int nCount) {
    for (int i = 0; i < nCount; ++i) {
      auto p = std::make_unique<CMessage>(502, CModuleAddress(4, kPeerProcess, kPeerComputer));
      p->SetLength(1 << 20);
      p->m_SendCharge.Take(link.GetBacklog(), p->GetLength(), CLinkBacklog::ECharge::kFileReply);
      link.Send(std::move(p));
    }
  }

  // A frame as the peer sends it.
  static std::unique_ptr<CMessage> PeerMessage(uint16_t nId, uint16_t nToModule, uint16_t nFromModule) {
    auto p = std::make_unique<CMessage>(nId, CModuleAddress(nToModule, kOwnProcess, kOwnComputer));
    p->SetSource(CModuleAddress(nFromModule, kPeerProcess, kPeerComputer));
    return p;
  }

  CLinkTable m_table;
  CCaptureQueue m_kernel;
  platform::CTcpListener m_listener;
  CRawPeer m_peer;
  CLinkHandshake m_seenHandshake;
  std::unique_ptr<CSocketPair> m_pLink;
};

TEST_F(ServerLinkTest, OutgoingHandshakeDescribesBothSidesAndTheLinkComesUp) {
  CSocketPair& link = Open();
  EXPECT_EQ(m_seenHandshake.nVersion, kLinkProtocolVersion);
  EXPECT_EQ(m_seenHandshake.nProductId, 23);
  EXPECT_EQ(m_seenHandshake.nRole, 0u);
  EXPECT_EQ(m_seenHandshake.nComputerId, kOwnComputer);
  EXPECT_EQ(m_seenHandshake.nProcessId, kOwnProcess);
  EXPECT_EQ(m_seenHandshake.strHostName, "alpha");
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY));
  const std::vector<SSeen> items = m_kernel.Items();
  // Opened comes before ready, and both carry the handshake's peer.
  std::vector<uint16_t> notices;
  for (const SSeen& s : items)
    if (s.nId == MSG_LINK_OPENED || s.nId == MSG_LINK_READY) notices.push_back(s.nId);
  EXPECT_EQ(notices, (std::vector<uint16_t>{MSG_LINK_OPENED, MSG_LINK_READY}));
  CZBBuffer record;
  const SSeen ready = m_kernel.ItemsWithId(MSG_LINK_READY)[0];
  record.WriteBytes(ready.payload.data(), static_cast<uint32_t>(ready.payload.size()));
  record.Rewind();
  CLinkRecord r;
  ASSERT_TRUE(r.Read(record));
  EXPECT_EQ(r.nHandle, link.GetHandle());
  EXPECT_EQ(r.nVersion, kLinkProtocolVersion);
  EXPECT_EQ(r.nRole, 1u);
  EXPECT_EQ(r.strHostName, "rawpeer");
  EXPECT_EQ(r.nComputerId, kPeerComputer);
  EXPECT_EQ(r.nProcessId, kPeerProcess);
  EXPECT_TRUE(m_kernel.WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.strLabel == "socketopened") return true;
    return false;
  }));
  EXPECT_EQ(m_table.Find(link.GetHandle()), &link);

  // What the kernel posts goes out as one frame, header as it was.
  auto pOut = std::make_unique<CMessage>(77, CModuleAddress(4, kPeerProcess, kPeerComputer));
  pOut->SetSource(CModuleAddress(5, kOwnProcess, kOwnComputer));
  pOut->m_nInnerId = 99;
  pOut->WriteString("payload");
  link.Send(std::move(pOut));
  std::unique_ptr<CMessage> pGot = m_peer.ReadFrame();
  ASSERT_NE(pGot, nullptr);
  EXPECT_EQ(pGot->m_nId, 77);
  EXPECT_EQ(pGot->m_From, CModuleAddress(5, kOwnProcess, kOwnComputer));
  EXPECT_EQ(pGot->m_nInnerId, 99);
  EXPECT_EQ(pGot->GetString(), "payload");

  link.Close(true);
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_CLOSED));
  EXPECT_EQ(m_kernel.CountLabel("socketclosed"), 1u);
  EXPECT_EQ(m_kernel.Count(MSG_CLOSE_CONNECTION), 0u);  // a close asked for is no stop on its own
  EXPECT_TRUE(m_peer.WaitClosed());
}

TEST_F(ServerLinkTest, ThePeerSpeaksOnlyForItself) {
  Open();
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY));
  // A forged source, then the kernel's own notices that no peer may send.
  auto pForged = PeerMessage(300, 4, 7);
  pForged->m_From = CModuleAddress(7, 0xDEAD, 0x0BEEF);
  ASSERT_TRUE(m_peer.SendFrame(*pForged));
  for (uint16_t nId : {MSG_LINK_ACCEPTED, MSG_CLOSE_CONNECTION, MSG_OPEN_CONNECTION, MSG_LINK_CLOSED}) {
    auto p = PeerMessage(nId, 0, 0);
    p->WriteInt64(kPeerComputer).WriteUInt(kPeerProcess);
    ASSERT_TRUE(m_peer.SendFrame(*p));
  }
  ASSERT_TRUE(m_peer.SendFrame(*PeerMessage(301, 4, 7)));
  ASSERT_TRUE(m_kernel.WaitForId(301));
  const SSeen forged = m_kernel.ItemsWithId(300).at(0);
  EXPECT_EQ(forged.from, CModuleAddress(7, kPeerProcess, kPeerComputer));
  EXPECT_EQ(m_kernel.Count(MSG_LINK_ACCEPTED) + m_kernel.Count(MSG_CLOSE_CONNECTION) +
                m_kernel.Count(MSG_OPEN_CONNECTION) + m_kernel.Count(MSG_LINK_CLOSED),
            0u);
  EXPECT_EQ(m_kernel.CountLabel("framerefused"), 4u);
}

TEST_F(ServerLinkTest, KeepAlivesAreAnsweredOnceAndOnlyFromTheKernel) {
  Open();
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY));
  auto pAsk = PeerMessage(MSG_LINK_KEEPALIVE, 0, 0);
  pAsk->WriteUInt(1);
  ASSERT_TRUE(m_peer.SendFrame(*pAsk));
  std::unique_ptr<CMessage> pAnswer = m_peer.ReadFrame();
  ASSERT_NE(pAnswer, nullptr);
  EXPECT_EQ(pAnswer->m_nId, MSG_LINK_KEEPALIVE);
  EXPECT_EQ(pAnswer->GetLength(), 0u);
  EXPECT_EQ(pAnswer->m_To, CModuleAddress(0, kPeerProcess, kPeerComputer));
  EXPECT_EQ(pAnswer->m_From, CModuleAddress(0, kOwnProcess, kOwnComputer));

  // An answer is not answered again; a keep-alive of a module is an ordinary message.
  ASSERT_TRUE(m_peer.SendFrame(*PeerMessage(MSG_LINK_KEEPALIVE, 0, 0)));
  auto pModule = PeerMessage(MSG_LINK_KEEPALIVE, 4, 5);
  pModule->WriteUInt(1);
  ASSERT_TRUE(m_peer.SendFrame(*pModule));
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_KEEPALIVE));
  EXPECT_EQ(m_peer.ReadFrame(200), nullptr);
  EXPECT_EQ(m_peer.GetLastStatus(), platform::ESocketStatus::kTimeout);
  EXPECT_EQ(m_kernel.Count(MSG_LINK_KEEPALIVE), 1u);
}

TEST_F(ServerLinkTest, ASilentPeerGetsKeepAlivesThenTheLinkGivesUp) {
  m_table.GetSettings().nTurnMillis = 20;
  Open();
  std::vector<std::unique_ptr<CMessage>> alive;
  while (std::unique_ptr<CMessage> p = m_peer.ReadFrame()) alive.push_back(std::move(p));
  EXPECT_EQ(m_peer.GetLastStatus(), platform::ESocketStatus::kClosed);
  ASSERT_EQ(alive.size(), 5u);  // after 5, 10, 15, 20 and 25 turns; the 30th gives up
  for (const auto& p : alive) {
    EXPECT_EQ(p->m_nId, MSG_LINK_KEEPALIVE);
    EXPECT_EQ(p->GetUInt(), 1u);
  }
  ASSERT_TRUE(m_kernel.WaitForId(MSG_CLOSE_CONNECTION));
  const SSeen close = m_kernel.ItemsWithId(MSG_CLOSE_CONNECTION)[0];
  int64_t nComputer = 0;
  uint32_t nProcess = 0;
  std::memcpy(&nComputer, close.payload.data(), 8);
  std::memcpy(&nProcess, close.payload.data() + 8, 4);
  EXPECT_EQ(nComputer, kPeerComputer);
  EXPECT_EQ(nProcess, kPeerProcess);
  EXPECT_EQ(m_kernel.CountLabel("connectionnoresponse"), 1u);
  m_pLink->Close(false);
  EXPECT_EQ(m_kernel.Count(MSG_CLOSE_CONNECTION), 1u);
}

// A turn is silent only when the peer neither sends nor takes anything: a peer that takes what
// is sent to it a little at a time through a small buffer, and so cannot see a keep-alive queued
// behind it, stays linked for many times the silence limit; one that stops taking is given up
// after the silence limit though the send time is far off.
TEST_F(ServerLinkTest, APeerTakingWhatIsSentIsAliveThoughItSendsNothing) {
  m_table.GetSettings().nTurnMillis = 40;  // silence after 1.2 s
  m_table.GetSettings().nSendStallMillis = 60000;
  const int nSmall = 4096;
  ASSERT_EQ(setsockopt(m_listener.GetHandle(), SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall), 0);
  for (const bool bTakes : {true, false}) {
    SCOPED_TRACE(bTakes ? "takes 4 KB every 20 ms" : "takes nothing");
    const size_t nReadyBefore = m_kernel.Count(MSG_LINK_READY);
    const size_t nSilentBefore = m_kernel.CountLabel("connectionnoresponse");
    CSocketPair& link = Open();
    ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY, nReadyBefore + 1));
    constexpr int kMegabytes = 8;
    SendMegabytes(link, kMegabytes);
    CLinkFrameReader frames(1u << 30);
    std::vector<std::unique_ptr<CMessage>> got;
    std::vector<uint8_t> buffer(4096);
    size_t nTaken = 0;
    const auto slowUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
    while (bTakes && std::chrono::steady_clock::now() < slowUntil) {
      size_t n = 0;
      ASSERT_EQ(m_peer.Socket().Receive(buffer.data(), 4096, n, kLong), platform::ESocketStatus::kOk);
      nTaken += n;
      frames.Feed(buffer.data(), n, got);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!bTakes) {
      ASSERT_TRUE(m_kernel.WaitForId(MSG_CLOSE_CONNECTION));
      EXPECT_EQ(m_kernel.CountLabel("connectionnoresponse"), nSilentBefore + 1);
      EXPECT_EQ(m_kernel.CountLabel("failsent"), 0u);
      m_pLink.reset();
      continue;
    }
    EXPECT_TRUE(link.IsRunning());
    EXPECT_EQ(m_kernel.CountLabel("connectionnoresponse"), nSilentBefore);
    EXPECT_EQ(m_kernel.Count(MSG_CLOSE_CONNECTION), 0u);
    // It took bytes all the while, and what it took is what was sent.
    EXPECT_GT(nTaken, 16u * 1024);
    EXPECT_FALSE(frames.IsFailed());
    link.Close(true);
    m_pLink.reset();
  }
}

// A peer's reader on a thread of its own: it takes at most nChunk bytes at a time, nPauseMillis
// apart, counts the messages of 16 kB (id 500) whole, and calls onAsked for each keep-alive it
// comes to that asks for an answer, until it is stopped or the link ends.
class CPeerReader {
 public:
  static constexpr size_t kMessage = 16 << 10;
  CPeerReader(CRawPeer& peer, size_t nChunk, int nPauseMillis, std::function<void()> onAsked)
      : m_thread([this, &peer, nChunk, nPauseMillis, onAsked] {
          CLinkFrameReader frames(1u << 30);
          std::vector<std::unique_ptr<CMessage>> got;
          std::vector<uint8_t> buffer(nChunk);
          while (!m_bStop.load()) {
            size_t n = 0;
            if (peer.Socket().Receive(buffer.data(), buffer.size(), n, 100) == platform::ESocketStatus::kTimeout) continue;
            if (n == 0) break;
            m_nBytes += n;
            frames.Feed(buffer.data(), n, got);
            for (const std::unique_ptr<CMessage>& p : got) {
              if (p->m_nId == 500 && p->GetLength() == kMessage) ++m_nMessages;
              if (p->m_nId == MSG_LINK_KEEPALIVE && p->GetLength() > 0) onAsked();
            }
            got.clear();
            if (nPauseMillis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(nPauseMillis));
          }
        }) {}
  ~CPeerReader() { Stop(); }
  void Stop() {
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  uint64_t GetBytes() const { return m_nBytes.load(); }
  int GetMessages() const { return m_nMessages.load(); }

 private:
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nBytes{0};
  std::atomic<int> m_nMessages{0};
  std::thread m_thread;
};

// As a view sends: a message of 16 kB whenever the link's window has room, looked at every 5 ms,
// until bDone says so (called at every look). How many were sent.
int SendAsRoomAllows(CSocketPair& link, const std::function<bool(int nSent)>& bDone) {
  int nSent = 0;
  while (!bDone(nSent)) {
    if (link.GetBacklog()->GetRoom() > 0) {
      auto p = std::make_unique<CMessage>(500, CModuleAddress(4, kPeerProcess, kPeerComputer));
      p->SetLength(CPeerReader::kMessage);
      link.Send(std::move(p));
      ++nSent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return nSent;
}

// A peer whose system takes megabytes ahead of its reader (a large receive buffer) acknowledges
// what it will read minutes later. What it answers shows what it read: a keep-alive it has taken
// and not answered is not read yet. Sent whatever the link's room allows, as views send, a peer
// that reads 200 kB a second behind an 8 MB buffer is kept within a second or so of its reading,
// where by its acknowledgements alone it would be sent its whole buffer; every message still
// reaches it, in order. A peer that answers none is judged by its acknowledgements as before.
TEST_F(ServerLinkTest, APeerBehindALargeReceiveBufferIsSentWhatItsAnswersShowItReads) {
  m_table.GetSettings().nSendStallMillis = 60000;
  const int nLarge = 8 << 20;
  if (setsockopt(m_listener.GetHandle(), SOL_SOCKET, SO_RCVBUFFORCE, &nLarge, sizeof nLarge) != 0)
    ASSERT_EQ(setsockopt(m_listener.GetHandle(), SOL_SOCKET, SO_RCVBUF, &nLarge, sizeof nLarge), 0);
  int nBuffer = 0;
  socklen_t nLength = sizeof nBuffer;
  ASSERT_EQ(getsockopt(m_listener.GetHandle(), SOL_SOCKET, SO_RCVBUF, &nBuffer, &nLength), 0);
  if (nBuffer < (2 << 20)) GTEST_SKIP() << "the system gives a receive buffer of " << nBuffer << " bytes at most";
  for (const bool bAnswers : {true, false}) {
    SCOPED_TRACE(bAnswers ? "answers keep-alives" : "answers none");
    const size_t nReadyBefore = m_kernel.Count(MSG_LINK_READY);
    CSocketPair& link = Open();
    ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY, nReadyBefore + 1));
    // 2 kB every 10 ms, answering on the reader's thread (the peer sends nothing else).
    CPeerReader reader(m_peer, 2048, 10, [&] {
      if (bAnswers) m_peer.SendFrame(*PeerMessage(MSG_LINK_KEEPALIVE, 0, 0));
    });
    // For 4 s, judged once the reader has shown its pace.
    uint64_t nMostUnread = 0;
    const auto start = std::chrono::steady_clock::now();
    const int nSent = SendAsRoomAllows(link, [&](int n) {
      const uint64_t nSentBytes = static_cast<uint64_t>(n) * CPeerReader::kMessage, nRead = reader.GetBytes();
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2))
        nMostUnread = std::max(nMostUnread, nSentBytes > nRead ? nSentBytes - nRead : 0);
      return std::chrono::steady_clock::now() - start >= std::chrono::seconds(4);
    });
    std::printf("[ MEASURED ] %s: %d messages sent, at most %.0f kB ahead of its reading\n",
                bAnswers ? "answering" : "answering none", nSent, nMostUnread / 1024.0);
    if (bAnswers) {
      EXPECT_LT(nMostUnread, 320u << 10) << "sent at most what it reads in a second and a half ahead of its reading";
      // What it was sent is a second or so of its reading; the bound only ends a failing wait.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (reader.GetMessages() < nSent && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(reader.GetMessages(), nSent) << "every message reaches it, whole";
    } else {
      EXPECT_GT(nMostUnread, 1u << 20) << "judged by what its system acknowledged";
    }
    EXPECT_TRUE(link.IsRunning());
    link.Close(true);
    reader.Stop();
    m_pLink.reset();
  }
}

// A peer answers a keep-alive after what it is sending already: while it uploads (a file written
// to the server, 4 MB on a link of 1.6 MB a second), its answers wait behind the upload however
// promptly it reads. Its reading is then judged by its acknowledgements, as before, and what the
// link's room allows goes on while the upload lasts, not once it is done.
TEST_F(ServerLinkTest, APeerThatUploadsWhileItReadsAtOnceIsSentAsItsRoomAllows) {
  CSocketPair& link = Open();
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY));
  constexpr size_t kUpload = 4 << 20;
  constexpr size_t kPiece = 16 << 10;
  std::atomic<int> nAnswersOwed{0};
  std::atomic<bool> bUploaded{false};
  std::atomic<bool> bStop{false};
  CPeerReader reader(m_peer, 64 << 10, 0, [&] { ++nAnswersOwed; });
  // The peer's writer: the answer to the first keep-alive (the peer is one that answers), then
  // the upload, 16 kB every 10 ms, then the answers it owes, then each as owed.
  std::thread writer([&] {
    while (nAnswersOwed.load() == 0 && !bStop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --nAnswersOwed;
    ASSERT_TRUE(m_peer.SendFrame(*PeerMessage(MSG_LINK_KEEPALIVE, 0, 0)));
    auto pUpload = PeerMessage(503, 4, 5);
    pUpload->SetLength(kUpload);
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(*pUpload, header);
    std::vector<uint8_t> frame(header, header + kFrameHeaderSize);
    frame.insert(frame.end(), pUpload->GetData(), pUpload->GetData() + kUpload);
    for (size_t nAt = 0; nAt < frame.size() && !bStop.load(); nAt += kPiece) {
      ASSERT_TRUE(m_peer.SendBytes(frame.data() + nAt, std::min(kPiece, frame.size() - nAt)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bUploaded = true;
    while (!bStop.load()) {
      if (nAnswersOwed.load() > 0) {
        --nAnswersOwed;
        ASSERT_TRUE(m_peer.SendFrame(*PeerMessage(MSG_LINK_KEEPALIVE, 0, 0)));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  // Until the upload is whole.
  const int nSent = SendAsRoomAllows(link, [&](int) { return bUploaded.load(); });
  std::printf("[ MEASURED ] %d messages of 16 kB sent while the peer uploaded 4 MB\n", nSent);
  // A message every look but a few: some 500 in the upload's 2.6 s.
  EXPECT_GT(nSent, 250) << "the room stayed open while the upload delayed the answers";
  EXPECT_TRUE(m_kernel.WaitForId(503)) << "the upload reached the kernel whole";
  EXPECT_TRUE(link.IsRunning());
  bStop = true;
  link.Close(true);
  reader.Stop();
  writer.join();
}

// While this side reads nothing more of a peer (its file requests wait for their answers), the
// peer's answers to keep-alives wait unread here: that is no reader of the peer's behind, and what
// the link's room allows goes on.
TEST_F(ServerLinkTest, APeerWhoseAnswersWaitUnreadWhileItsLinkPausesIsSentAsItsRoomAllows) {
  CKeepingQueue kernel;
  const std::unique_ptr<void, std::function<void(void*)>> endLink(this, [this](void*) { m_pLink.reset(); });
  CSocketPair& link = Open(PeerHandshake(kPeerComputer, kPeerProcess, 1), &kernel);
  ASSERT_TRUE(kernel.WaitForId(MSG_LINK_READY));
  // The peer reads at once and answers every keep-alive it comes to.
  std::mutex sendMutex;
  std::atomic<int> nAnswered{0};
  CPeerReader reader(m_peer, 64 << 10, 0, [&] {
    std::lock_guard<std::mutex> lock(sendMutex);
    m_peer.SendFrame(*PeerMessage(MSG_LINK_KEEPALIVE, 0, 0));
    ++nAnswered;
  });
  // The peer has answered one: it is one that answers.
  SendAsRoomAllows(link, [&](int n) { return n > 0; });
  for (int i = 0; i < 1000 && nAnswered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(nAnswered.load(), 0);
  // More file requests than the link holds for their answers: it reads nothing more meanwhile.
  {
    std::vector<uint8_t> bytes;
    for (size_t i = 1; i <= CLinkBacklog::kMaxRequests + 10; ++i) {
      auto p = PeerMessage(MSG_FILE_READ, 1, 0x30);
      p->WriteInt(static_cast<int32_t>(i));
      uint8_t header[kFrameHeaderSize];
      EncodeFrameHeader(*p, header);
      bytes.insert(bytes.end(), header, header + sizeof header);
      bytes.insert(bytes.end(), p->GetData(), p->GetData() + p->GetLength());
    }
    std::lock_guard<std::mutex> lock(sendMutex);
    ASSERT_TRUE(m_peer.SendBytes(bytes.data(), bytes.size()));
  }
  ASSERT_TRUE(kernel.WaitUntil([](const std::vector<SSeen>& items) {
    return std::any_of(items.begin(), items.end(), [](const SSeen& s) { return s.strLabel == "linkpaused"; });
  }));
  const auto start = std::chrono::steady_clock::now();
  const int nSent = SendAsRoomAllows(link, [&](int) { return std::chrono::steady_clock::now() - start >= std::chrono::seconds(2); });
  std::printf("[ MEASURED ] %d messages of 16 kB sent in 2 s while the link read nothing of the peer\n", nSent);
  EXPECT_GT(nSent, 200) << "the room stayed open while the answers waited unread";
  EXPECT_EQ(kernel.Count(MSG_CLOSE_CONNECTION), 0u);
  link.Close(true);
  reader.Stop();
  m_pLink.reset();
  kernel.Answer(CLinkBacklog::kMaxRequests + 10);
}

TEST_F(ServerLinkTest, AFrameAboveTheCapClosesTheLink) {
  m_table.GetSettings().nMaxFrame = 1024;
  Open();
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY));
  auto pFits = PeerMessage(400, 4, 4);
  for (int i = 0; i < 1024; ++i) pFits->WriteByte(1);
  ASSERT_TRUE(m_peer.SendFrame(*pFits));
  auto pLarge = PeerMessage(401, 4, 4);
  for (int i = 0; i < 1025; ++i) pLarge->WriteByte(2);
  ASSERT_TRUE(m_peer.SendFrame(*pLarge));
  ASSERT_TRUE(m_kernel.WaitForId(MSG_CLOSE_CONNECTION));
  EXPECT_EQ(m_kernel.Count(400), 1u);
  EXPECT_EQ(m_kernel.Count(401), 0u);
  EXPECT_EQ(m_kernel.CountLabel("frametoolarge"), 1u);
  EXPECT_TRUE(m_peer.WaitClosed());
}

// A peer that takes none of what waits for it while it keeps sending (its own keep-alives, as a
// console whose link runs on while its reading is stuck) loses the link once the send time passes
// without its taking a byte, though its turns are never silent and no send waits: what waits fits
// the socket, so the writer has handed it all. One that takes what waits a little at a time beside
// the same keep-alives is alive for many send times.
TEST_F(ServerLinkTest, APeerThatKeepsSendingButTakesNothingLosesTheLinkAfterTheSendTime) {
  // Far longer than the peer's turn, however late a loaded machine runs it: a peer that takes
  // bytes each turn is never a send time without taking any.
  constexpr int64_t kStallMillis = 1500;
  m_table.GetSettings().nSendStallMillis = kStallMillis;
  const int nSmall = 4096;
  ASSERT_EQ(setsockopt(m_listener.GetHandle(), SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall), 0);
  struct {
    const char* name;
    uint32_t nBytes;      // one message for the peer
    size_t nTakeAtATime;  // what the peer takes every 50 ms
  } const cases[] = {
      {"takes nothing", 32u << 10, 0},
      {"takes 2 KB every 50 ms", 1u << 20, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nReadyBefore = m_kernel.Count(MSG_LINK_READY);
    const size_t nClosesBefore = m_kernel.Count(MSG_CLOSE_CONNECTION);
    const size_t nFailedBefore = m_kernel.CountLabel("failsent");
    CSocketPair& link = Open();
    ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY, nReadyBefore + 1));
    auto pMessage = std::make_unique<CMessage>(500, CModuleAddress(4, kPeerProcess, kPeerComputer));
    pMessage->SetLength(c.nBytes);
    link.Send(std::move(pMessage));
    // The peer's turn: a keep-alive, which the link answers, and what it takes.
    std::vector<uint8_t> buffer(c.nTakeAtATime);
    size_t nTaken = 0;
    const auto turn = [&] {
      auto pAlive = PeerMessage(MSG_LINK_KEEPALIVE, 0, 0);
      pAlive->WriteUInt(1);
      EXPECT_TRUE(m_peer.SendFrame(*pAlive));
      size_t n = 0;
      if (c.nTakeAtATime > 0 && m_peer.Socket().Receive(buffer.data(), buffer.size(), n, kLong) == platform::ESocketStatus::kOk)
        nTaken += n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    const auto closed = [&] { return m_kernel.Count(MSG_CLOSE_CONNECTION) > nClosesBefore; };
    if (c.nTakeAtATime == 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
      while (link.GetBacklog()->GetBytes() > 0 && std::chrono::steady_clock::now() < deadline) turn();
      EXPECT_GT(link.GetBacklog()->GetWaitingBytes(), 0u) << "the socket holds what the peer has not taken";
      while (!closed() && std::chrono::steady_clock::now() < deadline) turn();
      EXPECT_TRUE(closed()) << "linked " << kLong << " ms, the send time " << kStallMillis << " ms";
      EXPECT_EQ(m_kernel.CountLabel("failsent"), nFailedBefore + 1);
      EXPECT_FALSE(link.IsRunning());
    } else {
      // Three send times at its pace.
      while (nTaken < 3 * (kStallMillis / 50) * c.nTakeAtATime && !closed()) turn();
      EXPECT_TRUE(link.IsRunning());
      EXPECT_FALSE(closed());
      EXPECT_EQ(m_kernel.CountLabel("failsent"), nFailedBefore);
    }
    EXPECT_EQ(m_kernel.CountLabel("connectionnoresponse"), 0u);
    link.Close(true);
    m_pLink.reset();
  }
}

TEST_F(ServerLinkTest, APeerThatStopsReadingLosesTheLinkAfterTheSendTime) {
  m_table.GetSettings().nSendStallMillis = 200;
  CSocketPair& link = Open();
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY));
  SendMegabytes(link, 64);
  ASSERT_TRUE(m_kernel.WaitForId(MSG_CLOSE_CONNECTION));
  EXPECT_EQ(m_kernel.CountLabel("failsent"), 1u);
  EXPECT_FALSE(link.IsRunning());
  // Later messages are taken and dropped, never queued up.
  link.Send(std::make_unique<CMessage>(501, CModuleAddress(4, kPeerProcess, kPeerComputer)));
  link.Close(true);
  EXPECT_TRUE(m_kernel.WaitForId(MSG_LINK_CLOSED));
}

// What waits to be sent to a peer that takes nothing stays within the bound: beyond it the link
// reads nothing more from the peer, however long, without taking the pause for silence, and
// says so once; once the peer has taken what waits, its requests come through.
TEST_F(ServerLinkTest, APeerThatTakesNothingIsNotReadUntilItTakesWhatWaits) {
  m_table.GetSettings().nSendBound = 1 << 20;
  m_table.GetSettings().nTurnMillis = 20;  // silence after 600 ms
  CSocketPair& link = Open();
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY));
  constexpr int kReplies = 32;
  SendMegabytes(link, kReplies);
  ASSERT_TRUE(m_kernel.WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.strLabel == "linkbacklog") return true;
    return false;
  }));
  ASSERT_TRUE(m_peer.SendFrame(*PeerMessage(600, 4, 4)));
  // Twice the silence limit passes while the peer reads nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(link.IsRunning());
  EXPECT_EQ(m_kernel.Count(600), 0u);
  EXPECT_EQ(m_kernel.CountLabel("connectionnoresponse"), 0u);
  EXPECT_GT(link.GetBacklog()->GetBytes(), link.GetBacklog()->GetBound());

  // Keep-alives of the turns before the pause come between.
  for (int nRead = 0; nRead < kReplies;) {
    std::unique_ptr<CMessage> p = m_peer.ReadFrame();
    ASSERT_NE(p, nullptr) << nRead;
    nRead += p->m_nId == 500;
  }
  ASSERT_TRUE(m_kernel.WaitForId(600));
  EXPECT_EQ(m_kernel.CountLabel("linkbacklog"), 1u);
  EXPECT_EQ(m_kernel.Count(MSG_CLOSE_CONNECTION), 0u);
  EXPECT_TRUE(m_kernel.WaitUntil([&](const std::vector<SSeen>&) { return link.GetBacklog()->GetBytes() == 0; }));
}

// A paused link ends by the other roads as well: by the send time when the peer never reads,
// and at once when more than the bound and a whole frame wait; the pause holds neither up.
TEST_F(ServerLinkTest, APausedLinkEndsByTheSendTimeOrByTooMuchWaiting) {
  struct {
    const char* name;
    int64_t nStallMillis;
    uint32_t nMaxFrame;
    const char* pszLabel;
  } const cases[] = {
      {"never reads", 300, 64u << 20, "failsent"},
      {"more than the bound and a frame", 60000, 4u << 20, "linkoverflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nClosesBefore = m_kernel.Count(MSG_CLOSE_CONNECTION);
    const size_t nReadyBefore = m_kernel.Count(MSG_LINK_READY);
    const size_t nLogsBefore = m_kernel.CountLabel(c.pszLabel);
    m_table.GetSettings().nSendBound = 1 << 20;
    m_table.GetSettings().nMaxFrame = c.nMaxFrame;
    m_table.GetSettings().nSendStallMillis = c.nStallMillis;
    CSocketPair& link = Open();
    ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY, nReadyBefore + 1));
    SendMegabytes(link, 16);
    ASSERT_TRUE(m_kernel.WaitForId(MSG_CLOSE_CONNECTION, nClosesBefore + 1));
    EXPECT_EQ(m_kernel.CountLabel(c.pszLabel), nLogsBefore + 1);
    EXPECT_FALSE(link.IsRunning());
    link.Close(true);
    EXPECT_TRUE(link.GetBacklog()->IsClosed());
    EXPECT_EQ(link.GetBacklog()->GetBytes(), 0u);
    m_pLink.reset();
  }
}

// The File Server's hold of a peer: the link counts the peer's File Server requests until they
// are answered and reads nothing more of the peer while 4096 of them, or the bound in their
// bytes, wait; as they are answered it reads on, in the order the peer sent, what came behind
// them included. Nothing is refused.
TEST_F(ServerLinkTest, APeersFileRequestsWaitingForTheirAnswerAreCappedAndReadOnAsTheyAreAnswered) {
  struct {
    const char* name;
    uint32_t nPayload;
    size_t nCap;
    size_t nBeyond;
  } const cases[] = {
      {"4096 requests", 8, CLinkBacklog::kMaxRequests, 100},
      {"the bound in bytes", 100000, 10, 12},
  };
  m_table.GetSettings().nSendBound = 1 << 20;
  // Silence after 3 s: the peer sends its burst at once and never answers a keep-alive.
  m_table.GetSettings().nTurnMillis = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t nSent = c.nCap + c.nBeyond;
    std::vector<uint8_t> bytes;
    const auto Append = [&bytes](const CMessage& m) {
      uint8_t header[kFrameHeaderSize];
      EncodeFrameHeader(m, header);
      bytes.insert(bytes.end(), header, header + sizeof header);
      bytes.insert(bytes.end(), m.GetData(), m.GetData() + m.GetLength());
    };
    for (size_t i = 1; i <= nSent; ++i) {
      auto p = PeerMessage(MSG_FILE_READ, 1, 0x30);
      p->WriteInt(static_cast<int32_t>(i));
      p->SetLength(c.nPayload);
      Append(*p);
    }
    Append(*PeerMessage(700, 4, 0x30));
    CKeepingQueue kernel;
    // The link ends before the queue it posts to, however the case ends.
    const std::unique_ptr<void, std::function<void(void*)>> endLink(this, [this](void*) { m_pLink.reset(); });
    CSocketPair& link = Open(PeerHandshake(kPeerComputer, kPeerProcess, 1), &kernel);
    ASSERT_TRUE(kernel.WaitForId(MSG_LINK_READY));
    ASSERT_TRUE(m_peer.SendBytes(bytes.data(), bytes.size()));

    ASSERT_TRUE(kernel.WaitUntil([](const std::vector<SSeen>& items) {
      for (const SSeen& s : items)
        if (s.strLabel == "linkpaused") return true;
      return false;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more comes meanwhile
    EXPECT_EQ(kernel.Count(MSG_FILE_READ), c.nCap);
    EXPECT_EQ(link.GetBacklog()->GetRequestCount(), c.nCap);
    EXPECT_EQ(kernel.Count(700), 0u);

    // Each answer lets one more in.
    kernel.Answer(3);
    ASSERT_TRUE(kernel.WaitForId(MSG_FILE_READ, c.nCap + 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(kernel.Count(MSG_FILE_READ), c.nCap + 3);
    for (size_t nAnswered = 3; kernel.Count(700) == 0 && nAnswered <= nSent; nAnswered += 1) {
      kernel.Answer(1);
      ASSERT_TRUE(kernel.WaitUntil([&](const std::vector<SSeen>& items) {
        size_t n = 0;
        for (const SSeen& s : items) n += s.nId == MSG_FILE_READ || s.nId == 700;
        return n >= std::min(c.nCap + nAnswered + 1, nSent + 1);
      }));
    }
    const std::vector<int32_t> ids = kernel.FirstWords(MSG_FILE_READ);
    ASSERT_EQ(ids.size(), nSent);
    for (size_t i = 0; i < nSent; ++i) ASSERT_EQ(ids[i], static_cast<int32_t>(i + 1));
    EXPECT_EQ(kernel.Items().back().nId, 700);
    EXPECT_EQ(kernel.CountLabel("linkpaused"), 1u);
    EXPECT_EQ(kernel.Count(MSG_CLOSE_CONNECTION), 0u);
    link.Close(true);
    m_pLink.reset();
    kernel.Answer(nSent);
  }
}

// A reader paused on a full hold ends with its link at once: the close does not wait for the
// requests held to be answered, and what was read but not handed on goes with it.
TEST_F(ServerLinkTest, AReaderPausedOnAFullHoldEndsWithItsLink) {
  m_table.GetSettings().nTurnMillis = 20;
  CKeepingQueue kernel;
  CSocketPair& link = Open(PeerHandshake(kPeerComputer, kPeerProcess, 1), &kernel);
  ASSERT_TRUE(kernel.WaitForId(MSG_LINK_READY));
  for (uint32_t i = 0; i <= CLinkBacklog::kMaxRequests; ++i) {
    auto p = PeerMessage(MSG_FILE_LIST, 1, 0x30);
    p->WriteInt(static_cast<int32_t>(i)).WriteInt(1).WriteString("");
    ASSERT_TRUE(m_peer.SendFrame(*p));
  }
  ASSERT_TRUE(kernel.WaitUntil([](const std::vector<SSeen>& items) {
    for (const SSeen& s : items)
      if (s.strLabel == "linkpaused") return true;
    return false;
  }));
  const std::shared_ptr<CLinkBacklog> pBacklog = link.GetBacklog();
  const auto start = std::chrono::steady_clock::now();
  link.Close(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(kernel.WaitForId(MSG_LINK_CLOSED));
  m_pLink.reset();
  EXPECT_EQ(pBacklog->GetRequestCount(), CLinkBacklog::kMaxRequests);
  kernel.Answer(CLinkBacklog::kMaxRequests);
  EXPECT_EQ(pBacklog->GetRequestCount(), 0u);
}

// While what waits for a peer is over the bound only by File Server replies (which the File
// Server keeps within it by holding the peer's further file requests), the peer's other
// requests are read; once more than the bound waits besides them, nothing more is read until
// the peer has taken enough.
TEST_F(ServerLinkTest, APeersOtherRequestsAreReadWhileOnlyFileRepliesHoldItsLinkOverTheBound) {
  m_table.GetSettings().nSendBound = 1 << 20;
  // A long turn: the reader waits for the peer's next frame while the bound is passed, so that
  // the frame comes in the very wait that began within it. It is never taken for silence.
  m_table.GetSettings().nTurnMillis = 5000;
  CSocketPair& link = Open();
  ASSERT_TRUE(m_kernel.WaitForId(MSG_LINK_READY));
  // More than the system's buffers take on the way.
  constexpr int kEach = 16;
  SendFileReplies(link, kEach);
  EXPECT_GT(link.GetBacklog()->GetBytes(), link.GetBacklog()->GetBound());
  ASSERT_TRUE(m_peer.SendFrame(*PeerMessage(600, 4, 4)));
  ASSERT_TRUE(m_kernel.WaitForId(600));
  EXPECT_EQ(m_kernel.CountLabel("linkbacklog"), 1u);
  EXPECT_EQ(m_kernel.CountLabel("linkpaused"), 0u);

  SendMegabytes(link, kEach);
  ASSERT_TRUE(m_peer.SendFrame(*PeerMessage(601, 4, 4)));
  // The reader pauses once it has looked at the frame, or before it reads it.
  ASSERT_TRUE(m_kernel.WaitUntil([](const std::vector<SSeen>& seen) {
    return std::any_of(seen.begin(), seen.end(), [](const SSeen& s) { return s.strLabel == "linkpaused"; });
  }));
  EXPECT_EQ(m_kernel.Count(601), 0u) << "handled though more than the bound waits besides file replies";
  EXPECT_EQ(m_kernel.CountLabel("linkpaused"), 1u);
  for (int nRead = 0; nRead < 2 * kEach;) {
    std::unique_ptr<CMessage> p = m_peer.ReadFrame();
    ASSERT_NE(p, nullptr) << nRead;
    nRead += p->m_nId == 500 || p->m_nId == 502;
  }
  ASSERT_TRUE(m_kernel.WaitForId(601));
  EXPECT_EQ(m_kernel.Count(MSG_CLOSE_CONNECTION), 0u);
  // Nothing is posted once the peer has read it all, so the backlog is looked at in turns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
  while (link.GetBacklog()->GetBytes() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(link.GetBacklog()->GetBytes(), 0u);
  EXPECT_EQ(link.GetBacklog()->GetFileReplyBytes(), 0u);
}

TEST_F(ServerLinkTest, HandshakesThatFailNeverBringTheLinkUp) {
  struct {
    const char* name;
    CLinkHandshake peer;
    uint32_t nReportedVersion;
    const char* pszLabel;
  } cases[] = {
      {"another version", PeerHandshake(kPeerComputer, kPeerProcess, 0, 23, 0x04020000), 0x04020000, "socketopenfailed"},
      {"computer id 0", PeerHandshake(0, kPeerProcess), 0, "socketopenfailed"},
      {"this very process", PeerHandshake(kOwnComputer, kOwnProcess), 0, "socketopenfailed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CCaptureQueue kernel;
    auto pLink = std::make_unique<CSocketPair>(255, 3, "", 0x7FFFFFFFFFFFFFFF, kLoopback, 0xFFFFFFFF, &kernel, &m_table);
    ASSERT_TRUE(pLink->StartConnect(m_listener.GetPort()));
    EXPECT_FALSE(pLink->StartConnect(m_listener.GetPort()));  // one connect per link
    platform::CTcpSocket socket;
    ASSERT_EQ(m_listener.Accept(socket, kLong), platform::ESocketStatus::kOk);
    CRawPeer peer;
    peer.Adopt(std::move(socket));
    CLinkHandshake seen;
    ASSERT_TRUE(peer.ReadHandshake(seen));
    ASSERT_TRUE(peer.SendHandshake(c.peer));
    ASSERT_TRUE(kernel.WaitForId(MSG_LINK_OPEN_FAILED));
    EXPECT_EQ(pLink->GetPeerVersion(), c.nReportedVersion);
    EXPECT_EQ(kernel.CountLabel(c.pszLabel), 1u);
    EXPECT_TRUE(peer.WaitClosed());
    pLink.reset();
    EXPECT_EQ(kernel.Count(MSG_LINK_READY) + kernel.Count(MSG_LINK_OPENED), 0u);
  }

  // Nobody listening: a failure with version 0.
  {
    platform::CTcpListener closed;
    int nError = 0;
    ASSERT_TRUE(closed.Listen(kLoopback, 0, 1, nError));
    const uint16_t nPort = closed.GetPort();
    closed.Close();
    CCaptureQueue kernel;
    CSocketPair link(255, 3, "", 0x7FFFFFFFFFFFFFFF, kLoopback, 0xFFFFFFFF, &kernel, &m_table);
    ASSERT_TRUE(link.StartConnect(nPort));
    ASSERT_TRUE(kernel.WaitForId(MSG_LINK_OPEN_FAILED));
    EXPECT_EQ(link.GetPeerVersion(), 0u);
  }
}

TEST_F(ServerLinkTest, CloseDuringTheHandshakeEndsTheConnectAtOnce) {
  m_table.GetSettings().nHandshakeMillis = 60000;
  auto pLink = std::make_unique<CSocketPair>(255, 3, "", 0x7FFFFFFFFFFFFFFF, kLoopback, 0xFFFFFFFF, &m_kernel, &m_table);
  ASSERT_TRUE(pLink->StartConnect(m_listener.GetPort()));
  platform::CTcpSocket socket;
  ASSERT_EQ(m_listener.Accept(socket, kLong), platform::ESocketStatus::kOk);
  // The peer never answers; the close must not wait for the handshake time.
  const auto start = std::chrono::steady_clock::now();
  const uint32_t nHandle = pLink->GetHandle();
  pLink.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(m_table.Find(nHandle), nullptr);
  EXPECT_EQ(m_kernel.Count(MSG_LINK_OPEN_FAILED), 0u);
}

}  // namespace
