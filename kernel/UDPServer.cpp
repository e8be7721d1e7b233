/*
 * Finds the other processes on the network by broadcasting queries and gathering their answers,
 * and answers the queries it hears. The receive loop sends a pending query, waits for datagrams
 * and feeds each to the parser base; finished records come back through OnRecord and are split
 * into queries, which are answered, and answers, which update the table of known servers. That
 * table and the last query id have no lock because only the receive thread uses them. Other
 * threads steer it through atomic flags, set before the socket is woken.
 */
#include "kernel/UDPServer.h"

#include <cstdio>
#include <memory>

#include "foundation/DebugPrint.h"
#include "foundation/Languages.h"
#include "foundation/TimeText.h"
#include "kernel/LogItem.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/NGSMessageQueue.h"

namespace {

// Bounds both the wait for input and the wait before a send, so the loop looks at its flags again
// even without a wake-up.
constexpr int64_t kWaitMillis = 1000;
// Datagrams taken in one turn before the loop looks at a pending query again.
constexpr int kDatagramsPerTurn = 64;
constexpr uint8_t kPriorityWarning = 50;

// Covers the steps other than bind, which Start reports itself because it adds the error number.
const char* OpenFailureText(platform::CUdpSocket::EOpenStep step) {
  switch (step) {
    case platform::CUdpSocket::EOpenStep::kBroadcast: return "setsockopt SO_BROADCAST failed";
    case platform::CUdpSocket::EOpenStep::kReuseAddress: return "setsockopt SO_REUSEADDR failed";
    default: return "creating a new socket failed";
  }
}

}  // namespace

// The port in self is only the starting value; answers read m_nServicePort, which SetServicePort
// may change later.
CUDPServer::CUDPServer(CNGSMessageQueue* pKernel, const CKernelInfo& self, const CUDPServerSettings& settings)
    : m_pKernel(pKernel), m_Self(self), m_Settings(settings), m_nServicePort(self.m_nPort) {}

// The thread must be joined before the members go: destroying a joinable std::thread ends the
// program.
CUDPServer::~CUDPServer() { Stop(); }

bool CUDPServer::Start(std::string& strFailure) {
  strFailure.clear();
  if (m_bRunning.load()) return true;
  platform::CUdpSocket::EOpenStep step;
  int nError = 0;
  if (!m_Socket.Open(m_Settings.nBindAddress, m_Settings.nPort, step, nError)) {
    std::string strReason;
    if (step == platform::CUdpSocket::EOpenStep::kBind) {
      char sz[64];
      std::snprintf(sz, sizeof sz, "bind failed (err=%d)", nError);
      strReason = sz;
    } else {
      strReason = OpenFailureText(step);
    }
    DebugPrint("OpenServerSocket: %s\r\n", strReason.c_str());
    DebugPrint("   - Error while starting multicast server-resolving service.\r\n");
    strFailure = "Could not start the UDP Server: " + strReason;
    return false;
  }
  // Stored before the thread starts, because its first query is sent to this port. With a
  // configured port of 0, only the socket knows the real number.
  m_nBoundPort.store(m_Socket.GetLocalPort());
  DebugPrint("   - Multicast server-resolving service started.\r\n");
  // Set before the thread exists; otherwise Run could see false and end at once.
  m_bRunning.store(true);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void CUDPServer::Stop() {
  // Tests the thread, not m_bRunning: a loop that ended on a closed socket leaves the flag true
  // and still has to be joined.
  if (!m_thread.joinable()) return;
  m_bRunning.store(false);
  m_Socket.Wake();
  m_thread.join();
  // Closed only after the join, since the thread uses the socket until it ends.
  m_Socket.Close();
  DebugPrint("   - Multicast server-resolving service stopped.\r\n");
}

void CUDPServer::RequestQuery() {
  // Requests made before the thread's next turn merge into one query.
  m_bQueryPending.store(true);
  m_Socket.Wake();
}

void CUDPServer::Run() {
  while (m_bRunning.load()) {
    // Reads and clears the flag in one step, so a request that arrives during SendQuery sets it
    // again and gets its own query.
    if (m_bQueryPending.exchange(false)) SendQuery();
    bool bWoken = false;
    const platform::ESocketStatus status = m_Socket.WaitReadable(kWaitMillis, bWoken);
    if (!m_bRunning.load() || status == platform::ESocketStatus::kClosed) break;
    if (status == platform::ESocketStatus::kOk) ReceiveDatagrams();
  }
}

void CUDPServer::ReceiveDatagrams() {
  uint8_t buffer[kMaxDatagram];
  for (int i = 0; i < kDatagramsPerTurn; ++i) {
    size_t nReceived = 0;
    uint32_t nFrom = 0;
    uint16_t nFromPort = 0;
    bool bTooLarge = false;
    if (m_Socket.ReceiveFrom(buffer, sizeof buffer, nReceived, nFrom, nFromPort, bTooLarge) !=
        platform::ESocketStatus::kOk)
      return;
    // Skipped datagrams still count towards the turn's limit, so a flood of them cannot hold back
    // a pending query.
    if (bTooLarge || nReceived == 0) continue;
    Feed(buffer, nReceived, nFrom);
    // What a datagram leaves unfinished never joins the next one, which may come from
    // another sender.
    ClearInput();
  }
}

// One datagram may hold several records, so the queue is drained. arg narrows back to the 32-bit
// address given to Feed.
void CUDPServer::OnRecord(uint64_t arg) {
  while (std::unique_ptr<CP3Record> pRecord = PopRecord()) HandleRecord(*pRecord, static_cast<uint32_t>(arg));
}

void CUDPServer::HandleRecord(CP3Record& record, uint32_t nSource) {
  if (record.GetTOR() != kRecordType) return;
  CP3Field* pFirst = record.GetFirstField();
  if (!pFirst) return;
  // Queries sent here begin with an empty tag 1, while answers to them begin with the host name.
  if (pFirst->GetLength() == 0)
    Answer(record);
  else
    TakeAnswer(record, nSource);
}

void CUDPServer::SendQuery() {
  // From here on, answers to the previous query no longer match and are dropped.
  m_nLastQueryId = GetNow();
  m_bFullLogged = false;
  for (auto& [nKey, info] : m_KnownServers) {
    // TakeAnswer sets the age back to 0. A server last heard after query 1 reaches 4 as query 5
    // goes out, and is reported again with each further query until it answers.
    ++info.m_nAge;
    if (info.m_nAge >= kReportAge) Report(info);
  }
  CP3Record* pQuery = BeginRecord(kRecordType, 0);
  if (!pQuery) return;
  for (uint8_t nTag = 1; nTag < kTagQueryId; ++nTag) pQuery->AddField(nTag);
  pQuery->AddField(kTagQueryId)->WriteInt64(m_nLastQueryId);
  Broadcast(EndRecord());
}

void CUDPServer::Answer(CP3Record& query) {
  CP3Record* pAnswer = BeginRecord(kRecordType, 0);
  if (!pAnswer) return;
  for (CP3Field* pAsked = query.GetFirstField(); pAsked; pAsked = query.GetNextField()) {
    const uint8_t nTag = pAsked->GetTag();
    // Unknown tags are left out of the answer; the others keep the query's order.
    if (nTag < 1 || nTag > kTagQueryId) continue;
    CP3Field& out = *pAnswer->AddField(nTag);
    switch (nTag) {
      case 1: out.WriteString(m_Self.m_strHostName); break;
      case 2: out.WriteUInt(m_Self.m_nAddress); break;
      case 3: out.WriteUInt(m_Self.m_nNetmask); break;
      case 4: out.WriteUInt(m_nServicePort.load()); break;
      case 5: out.WriteInt64(m_Self.m_nComputerId); break;
      case 6: out.WriteByte(m_Self.m_nProductId); break;
      case 7: out.WriteInt(CLanguages::GetInstance().GetCurrentLanguage()); break;
      case 8: out.WriteUInt(m_Self.m_nLinkVersion); break;
      case 9: out.WriteUInt(m_Self.m_nMessageVersion); break;
      case 10: out.WriteUInt(m_Self.m_nRole); break;
      case 11: out.WriteString(m_Self.m_strProductName); break;
      case 12: out.WriteString(m_Self.m_strVersionText); break;
      case 13: out.WriteString(std::string()); break;
      case 14: out.WriteString(std::string()); break;
      default: out.WriteBytes(pAsked->GetData(), pAsked->GetLength()); break;  // the query id, echoed
    }
  }
  // Texts too long for one length byte make no answer rather than a wrong one.
  Broadcast(EndRecord());
}

void CUDPServer::TakeAnswer(CP3Record& answer, uint32_t nSource) {
  // Filled locally first, so an answer with an unreadable field is dropped whole and leaves the
  // known entry as it was.
  CKernelInfo info;
  bool bEchoed = false;
  int64_t nEcho = 0;
  for (CP3Field* f = answer.GetFirstField(); f; f = answer.GetNextField()) {
    switch (f->GetTag()) {
      case 1: f->ReadString(info.m_strHostName); break;
      case 2: f->ReadUInt(info.m_nAddress); break;
      case 3: f->ReadUInt(info.m_nNetmask); break;
      case 4: f->ReadUShort(info.m_nPort); break;
      case 5: f->ReadInt64(info.m_nComputerId); break;
      case 6: f->ReadByte(info.m_nProductId); break;
      case 7: f->ReadUInt(info.m_nLanguageId); break;
      case 8: f->ReadUInt(info.m_nLinkVersion); break;
      case 9: f->ReadUInt(info.m_nMessageVersion); break;
      case 10: f->ReadUInt(info.m_nRole); break;
      case 11: f->ReadString(info.m_strProductName); break;
      case 12: f->ReadString(info.m_strVersionText); break;
      case 13: f->ReadString(info.m_strText1); break;
      case 14: f->ReadString(info.m_strText2); break;
      case kTagQueryId:
        f->ReadInt64(nEcho);
        bEchoed = true;
        break;
      default: break;
    }
    if (f->IsFailed()) return;
  }
  // Replaces the address read from tag 2.
  info.m_nAddress = nSource;
  // An answer that echoes no query id answers none of ours.
  if (info.m_nProductId == 0 || !bEchoed || nEcho != m_nLastQueryId) return;
  // Computer id 5 with port 5701 gives 5 * 65536 + 5701 = 333381, so two services on one computer
  // get separate entries. The shift is done unsigned, and the top 16 bits of the id fall away.
  info.m_nKey = static_cast<int64_t>((static_cast<uint64_t>(info.m_nComputerId) << 16) | info.m_nPort);
  info.m_nAge = 0;

  auto it = m_KnownServers.find(info.m_nKey);
  if (it == m_KnownServers.end()) {
    // The limit applies to new keys only; known servers are still updated when the table is full.
    if (m_KnownServers.size() >= m_Settings.nMaxServers) {
      ++m_nDroppedServers;
      if (!m_bFullLogged) {
        m_bFullLogged = true;
        char sz[128];
        // The count runs on across queries while the log entry comes once per query: if ten
        // answers are dropped after one query, the entry says 1, and the next query's entry says
        // 11.
        std::snprintf(sz, sizeof sz, "Server list full (%u servers): %llu answers dropped",
                      m_Settings.nMaxServers, static_cast<unsigned long long>(m_nDroppedServers));
        Log("discoveryfull", sz, kPriorityWarning);
      }
      return;
    }
    it = m_KnownServers.emplace(info.m_nKey, info).first;
  } else {
    it->second = info;
  }
  Report(it->second);
}

void CUDPServer::Broadcast(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  m_Socket.WaitWritable(kWaitMillis);
  // Sent to the own bound port number, so processes hear each other only when they use the same
  // port. Answers go to everyone too, and the echoed query id lets the others discard them.
  m_Socket.SendTo(bytes.data(), bytes.size(), m_Settings.nBroadcastAddress, m_nBoundPort.load());
}

void CUDPServer::Report(const CKernelInfo& info) {
  if (!m_pKernel) return;
  auto pMessage = std::make_unique<CMessage>(MSG_SERVER_INFO, CModuleAddress(0, 0, 0));
  pMessage->SetSource(CModuleAddress(0, 0, 0));
  // Serialize works on a copy, so the entry in m_KnownServers cannot change here.
  CKernelInfo copy(info);
  copy.Serialize(*pMessage, false);
  m_pKernel->Post(std::move(pMessage));
}

void CUDPServer::Log(const std::string& strLabel, const std::string& strText, uint8_t nPriority) {
  if (!m_pKernel) return;
  CLogItem item(strLabel, strText, nPriority, 0);
  auto pMessage = std::make_unique<CMessage>(MSG_LOG_ITEM, CModuleAddress(0, 0, 0));
  pMessage->SetSource(CModuleAddress(0, 0, 0));
  item.Serialize(*pMessage, false);
  m_pKernel->Post(std::move(pMessage));
}
