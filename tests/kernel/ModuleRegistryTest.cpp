/*
 * Exercises the records a computer object keeps of its processes and modules: writing them to a
 * buffer, reading a peer's records back, finding modules, and taking or refusing links. The local
 * computer is the one on which CreateLocalProcess is called, before its modules are registered;
 * peers are filled through Deserialize or links. Serialize writes the computer id first, while
 * Deserialize starts after it, so a round trip has to read the id in between. The last test checks
 * the same kind of round trip, and the age limit, for CKernelInfo.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/Computer.h"
#include "kernel/KernelInfo.h"
#include "kernel/ModuleContainer.h"
#include "KernelTestSupport.h"

using namespace kerneltest;

namespace {

constexpr int64_t kOwnComputer = 0x0000AABBCCDDEEFF;
constexpr int64_t kPeerComputer = 0x0000112233445566;
constexpr uint32_t kOwnProcess = 42;

// The local process takes its id and product from this identity, which is why later checks expect
// process 42 with product 23.
CKernelIdentity OwnIdentity() {
  CKernelIdentity own;
  own.nComputerId = kOwnComputer;
  own.nProcessId = kOwnProcess;
  own.nProductId = 23;
  own.nAddress = 0x0A00000A;
  return own;
}

// The factory returns null because these tests look only at the records; no module is started from
// them.
CModuleDescriptor Descriptor(uint16_t nId, const std::string& strName) {
  return CModuleDescriptor(nId, strName, 0, [] { return static_cast<CBaseModule*>(nullptr); });
}

struct SRecordModule {
  uint16_t nId;
  std::string strName;
  uint32_t nActive;
};
struct SRecordProcess {
  uint32_t nId;
  uint8_t nProduct;
  std::vector<SRecordModule> modules;
};

// A computer record as a peer writes it, after the computer id.
void WriteComputerRecord(CZBBuffer& buffer, uint32_t nAddress, const std::vector<SRecordProcess>& processes) {
  buffer.WriteUInt(nAddress);
  buffer.WriteUInt(static_cast<uint32_t>(processes.size()));
  for (const SRecordProcess& p : processes) {
    buffer.WriteUInt(p.nId).WriteByte(p.nProduct).WriteUInt(static_cast<uint32_t>(p.modules.size()));
    // Each module is its id, name, a zero word and the active word. So {7, 23, {{5, "Result
    // Manager", 1}}} is written as 7, 23, a module count of 1, then 5, the name, 0 and 1.
    for (const SRecordModule& m : p.modules) buffer.WriteUShort(m.nId).WriteString(m.strName).WriteUInt(0).WriteUInt(m.nActive);
  }
  // Deserialize reads from the current position, so the buffer is handed over standing at the
  // address.
  buffer.Rewind();
}

// Copies the whole content whatever the read position, so a buffer that has already been read can
// still be compared.
std::vector<uint8_t> Bytes(const CZBBuffer& buffer) {
  return std::vector<uint8_t>(buffer.GetData(), buffer.GetData() + buffer.GetLength());
}

// The queue outlives the computers that the tests build as locals and that hold its address.
class ComputerTest : public ::testing::Test {
 protected:
  CCaptureQueue m_kernel;
  CKernelIdentity m_own = OwnIdentity();
};

TEST_F(ComputerTest, RecordsOfTheLocalComputerReadBackOnAPeer) {
  CComputer local(&m_kernel, nullptr, kOwnComputer, 0x0A00000A, m_own);
  local.CreateLocalProcess();
  ASSERT_NE(local.RegisterModule(Descriptor(4, "Data Manager")), nullptr);
  ASSERT_NE(local.RegisterModule(Descriptor(1, "File Server")), nullptr);
  CZBBuffer peers;
  // The address here is 0, yet the local computer is later seen to write 0x0A00000A: a peer's
  // record does not change the local address.
  WriteComputerRecord(peers, 0, {{7, 23, {{5, "Result Manager", 1}}}});
  ASSERT_TRUE(local.Deserialize(peers));

  CZBBuffer written;
  local.Serialize(written, false);
  // The other side has read the computer id to find its computer.
  CComputer seen(&m_kernel, nullptr, kOwnComputer, 0, m_own);
  written.Rewind();
  EXPECT_EQ(written.GetInt64(), kOwnComputer);
  ASSERT_TRUE(seen.Deserialize(written));
  EXPECT_EQ(seen.GetAddress(), 0x0A00000Au);
  CZBBuffer rewritten;
  seen.Serialize(rewritten, false);
  // Comparing the bytes covers every written field at once, including those without a check of
  // their own below.
  EXPECT_EQ(Bytes(rewritten), Bytes(written));
  ASSERT_NE(seen.FindModule(kOwnProcess, 1), nullptr);
  EXPECT_EQ(seen.FindModule(kOwnProcess, 1)->GetName(), "File Server");
  EXPECT_TRUE(seen.FindModule(7, 5)->IsActive());

  // Local only: the own process and nothing else.
  CZBBuffer localOnly;
  // Process 7 is in the records too, so a count of 1 followed by process 42 shows that the flag
  // leaves other processes out.
  local.Serialize(localOnly, true);
  localOnly.Rewind();
  localOnly.GetInt64();
  localOnly.GetUInt();
  EXPECT_EQ(localOnly.GetUInt(), 1u);
  EXPECT_EQ(localOnly.GetUInt(), kOwnProcess);
}

// With nothing to list, a record still carries the computer id and address, followed by a process
// count of 0, so a reader can parse it as usual.
TEST_F(ComputerTest, RecordsOfEmptyComputersAndMissingProcesses) {
  CComputer peer(&m_kernel, nullptr, kPeerComputer, 0x0B00000A, m_own);
  struct {
    const char* name;
    std::function<void(CZBBuffer&)> write;
    std::vector<uint32_t> words;  // what follows the leading parts below
  } cases[] = {
      {"computer record", [&](CZBBuffer& b) { peer.Serialize(b, false); }, {0}},
      {"local only without a local process", [&](CZBBuffer& b) { peer.Serialize(b, true); }, {0}},
      {"one process that is not there", [&](CZBBuffer& b) { peer.SerializeProcess(b, 9, false); }, {0}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CZBBuffer buffer;
    c.write(buffer);
    buffer.Rewind();
    if (std::string(c.name) == "one process that is not there") {
      // SerializeProcess puts a word of 1 ahead of the computer id; the other two cases start with
      // the id itself.
      EXPECT_EQ(buffer.GetUInt(), 1u);
    }
    EXPECT_EQ(buffer.GetInt64(), kPeerComputer);
    EXPECT_EQ(buffer.GetUInt(), 0x0B00000Au);
    for (uint32_t w : c.words) EXPECT_EQ(buffer.GetUInt(), w);
    EXPECT_EQ(buffer.GetRemaining(), 0u);
    EXPECT_FALSE(buffer.IsFailed());
  }
}

TEST_F(ComputerTest, FindModuleAndMarkingInactive) {
  CComputer peer(&m_kernel, nullptr, kPeerComputer, 0, m_own);
  CZBBuffer record;
  WriteComputerRecord(record, 0, {{9, 23, {{4, "Nine", 1}}}, {5, 23, {{4, "Five", 1}, {3, "Decoders", 1}}}});
  ASSERT_TRUE(peer.Deserialize(record));

  // 0xFFFFFFFF matches a module in whichever process has it. Process 9 was listed first, but the
  // answer comes from process 5, so the search does not follow the record's order.
  EXPECT_EQ(peer.FindModule(0xFFFFFFFF, 4)->GetName(), "Five");
  EXPECT_EQ(peer.FindModule(9, 4)->GetName(), "Nine");
  EXPECT_EQ(peer.FindModule(7, 4), nullptr);
  // Process 0 means the local process, and a peer computer has none.
  EXPECT_EQ(peer.FindModule(0, 4), nullptr);

  CZBBuffer gone;
  // Passing true also marks the modules of that process inactive in the computer's own records.
  // What was written to the buffer does not matter here.
  peer.SerializeProcess(gone, 5, true);
  EXPECT_FALSE(peer.FindModule(5, 3)->IsActive());
  EXPECT_FALSE(peer.FindModule(5, 4)->IsActive());
  EXPECT_TRUE(peer.FindModule(9, 4)->IsActive());
  // A process that a peer lists anew keeps its record objects.
  CModuleContainer* pBefore = peer.FindModule(9, 4);
  CZBBuffer again;
  // The same ids come with a new product, name and active word. The object must be updated in
  // place, or pointers held by callers would dangle.
  WriteComputerRecord(again, 0, {{9, 24, {{4, "Nine again", 0}}}});
  ASSERT_TRUE(peer.Deserialize(again));
  EXPECT_EQ(peer.FindModule(9, 4), pBefore);
  EXPECT_EQ(pBefore->GetName(), "Nine again");
  EXPECT_EQ(peer.GetProcess(9)->GetProductId(), 24);
}

TEST_F(ComputerTest, AShortRecordChangesNothing) {
  CComputer peer(&m_kernel, nullptr, kPeerComputer, 0x01010101, m_own);
  CZBBuffer full;
  WriteComputerRecord(full, 0x02020202, {{5, 23, {{4, "Five", 1}}}, {6, 23, {{4, "Six", 1}}}});
  CZBBuffer cut;
  // Three bytes less cuts into the last module's four-byte active word. Process 5 and the new
  // address read whole before that point, so the test passes only if nothing is applied until the
  // entire record has been read.
  cut.WriteBytes(full.GetData(), full.GetLength() - 3);
  cut.Rewind();
  EXPECT_FALSE(peer.Deserialize(cut));
  EXPECT_EQ(peer.GetProcesses().GetCount(), 0);
  EXPECT_EQ(peer.GetAddress(), 0x01010101u);
}

// Both ways of naming the local process, its real id and 0, must be protected, while another
// process on the same computer may still be filled from a peer's record.
TEST_F(ComputerTest, APeerRecordNeverReplacesTheLocalProcessOrItsContainers) {
  CComputer local(&m_kernel, nullptr, kOwnComputer, 0x0A00000A, m_own);
  CProcess* pLocal = local.CreateLocalProcess();
  CModuleContainer* pLive = local.RegisterModule(Descriptor(3, "Decoder Manager"));
  ASSERT_NE(pLive, nullptr);
  auto pLinkSeen = std::make_shared<CRecorder>();
  // Declared with the base type because the add methods take the pointer by reference and empty it
  // when they accept the link.
  std::unique_ptr<CProcessLink> pLink = std::make_unique<CLinkStub>(pLinkSeen, kOwnComputer, 43);
  ASSERT_TRUE(local.AddAcceptedLink(pLink));

  // A peer claims the own process and lists a process that is linked.
  CZBBuffer forged;
  WriteComputerRecord(forged, 0x7F7F7F7F,
                      {{kOwnProcess, 99, {{3, "Forged", 1}, {8, "Extra", 1}}}, {43, 23, {{2, "Console", 1}}}});
  ASSERT_TRUE(local.Deserialize(forged));
  EXPECT_EQ(local.GetLocalProcess(), pLocal);
  EXPECT_EQ(local.GetAddress(), 0x0A00000Au);
  EXPECT_EQ(local.FindModule(0, 3), pLive);
  EXPECT_EQ(pLive->GetName(), "Decoder Manager");
  // Registering does not start the module, so it is inactive; the active word of 1 in the forged
  // record must not change that.
  EXPECT_FALSE(pLive->IsActive());
  EXPECT_EQ(local.FindModule(0, 8), nullptr);
  EXPECT_EQ(pLocal->GetProductId(), 23);
  // Process 43 keeps its link and also gains module 2 from the record: reading a record adds to a
  // linked process rather than replacing it.
  ASSERT_NE(local.GetProcess(43)->GetLink(), nullptr);
  EXPECT_NE(local.FindModule(43, 2), nullptr);

  // One announced module, and removal: never in the local process.
  EXPECT_EQ(local.AddModuleRecord(kOwnProcess, 3), nullptr);
  EXPECT_EQ(local.AddModuleRecord(0, 3), nullptr);
  EXPECT_FALSE(local.RemoveProcess(kOwnProcess, true));
  EXPECT_EQ(local.FindModule(0, 3), pLive);
}

// The rows run in order on the same two computers and build on each other: row one takes process
// 7, which is why the next two are refused, and row four adds process 8, which is removed
// afterwards.
TEST_F(ComputerTest, LinksForTakenProcessIdsOrForItselfAreRefused) {
  CComputer local(&m_kernel, nullptr, kOwnComputer, 0x0A00000A, m_own);
  local.CreateLocalProcess();
  CComputer peer(&m_kernel, nullptr, kPeerComputer, 0x0B00000A, m_own);
  auto pSeen = std::make_shared<CRecorder>();
  auto link = [&](int64_t nComputer, uint32_t nProcess) {
    return std::unique_ptr<CProcessLink>(new CLinkStub(pSeen, nComputer, nProcess));
  };

  struct {
    const char* name;
    CComputer* pComputer;
    bool bOutgoing;
    int64_t nPeerComputer;
    uint32_t nPeerProcess;
    bool bTaken;
  } cases[] = {
      {"accepted, new process", &peer, false, kPeerComputer, 7, true},
      {"accepted, same process again", &peer, false, kPeerComputer, 7, false},
      {"outgoing, same process again", &peer, true, kPeerComputer, 7, false},
      {"outgoing, new process", &peer, true, kPeerComputer, 8, true},
      {"outgoing, another computer's peer", &peer, true, kOwnComputer, 9, false},
      {"outgoing to this very process", &local, true, kOwnComputer, kOwnProcess, false},
      {"accepted from this very process", &local, false, kOwnComputer, kOwnProcess, false},
      {"console on this computer", &local, false, kOwnComputer, 43, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CProcessLink> pLink = link(c.nPeerComputer, c.nPeerProcess);
    // Kept beforehand because an accepted link leaves pLink empty, and the check below needs the
    // address.
    CProcessLink* pRaw = pLink.get();
    const bool bTaken =
        c.bOutgoing ? c.pComputer->AddOutgoingLink(pLink) : c.pComputer->AddAcceptedLink(pLink);
    EXPECT_EQ(bTaken, c.bTaken);
    // A refused link stays with the caller, who closes it.
    EXPECT_EQ(pLink == nullptr, c.bTaken);
    if (bTaken) {
      EXPECT_EQ(c.pComputer->GetProcess(c.nPeerProcess)->GetLink(), pRaw);
    }
  }
  // The two attempts to link this process to itself must leave the local process in place and
  // without a link.
  EXPECT_EQ(local.GetProcess(kOwnProcess), local.GetLocalProcess());
  EXPECT_EQ(local.GetLocalProcess()->GetLink(), nullptr);

  // Removing a linked process closes its link with the notice asked for.
  EXPECT_TRUE(peer.RemoveProcess(8, true));
  EXPECT_EQ(peer.GetProcess(8), nullptr);
  auto closes = pSeen->ItemsWithId(CLinkStub::kLinkClosed);
  // Just one close is recorded: the refused links, destroyed at the end of their rows, do not
  // count, and the links of processes 7 and 43 are still open.
  ASSERT_EQ(closes.size(), 1u);
  // The stub notes the notice flag as the inner id, so the true passed to RemoveProcess shows up
  // as 1.
  EXPECT_EQ(closes[0].nInnerId, 1);
  EXPECT_FALSE(peer.RemoveProcess(8, true));

  // Once its link has closed (all links closed), the process takes the peer's next link;
  // refused, the peer could never link again.
  peer.GetProcess(7)->CloseLink(true);
  // Unlike RemoveProcess, CloseLink keeps the process entry. The same id that was refused while
  // linked is now accepted.
  std::unique_ptr<CProcessLink> pAgain = link(kPeerComputer, 7);
  CProcessLink* pAgainRaw = pAgain.get();
  EXPECT_TRUE(peer.AddAcceptedLink(pAgain));
  EXPECT_EQ(peer.GetProcess(7)->GetLink(), pAgainRaw);
}

TEST_F(ComputerTest, RegisteringAModuleIdTwiceKeepsTheFirst) {
  CComputer local(&m_kernel, nullptr, kOwnComputer, 0, m_own);
  local.CreateLocalProcess();
  CModuleContainer* pFirst = local.RegisterModule(Descriptor(4, "First"));
  // Capture starts just before the duplicate is registered, so only the output of that call is
  // searched for the error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(local.RegisterModule(Descriptor(4, "Second")), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error, module already exists [0x0004]"), std::string::npos);
  EXPECT_EQ(local.FindModule(0, 4), pFirst);
  EXPECT_EQ(pFirst->GetName(), "First");
  EXPECT_EQ(pFirst->GetAddress(), CModuleAddress(4, kOwnProcess, kOwnComputer));

  // The position is the cursor that GetFirstModule sets and GetNextModule moves on. Module 4 was
  // registered before module 1, yet the walk gives 1, 4, so it goes by id; asking again past the
  // end still gives null.
  CModulePosition position;
  ASSERT_NE(local.RegisterModule(Descriptor(1, "One")), nullptr);
  std::vector<uint16_t> ids;
  for (CModuleContainer* p = local.GetFirstModule(position); p; p = local.GetNextModule(position))
    ids.push_back(p->GetModuleId());
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(local.GetNextModule(position), nullptr);
}

TEST(KernelInfo, RecordRoundTripAndAge) {
  CKernelInfo info(0x1234);
  info.m_strHostName = "timing-pc";
  info.m_nPort = 51742;
  info.m_nComputerId = kPeerComputer;
  info.m_nProductId = 23;
  info.m_nRole = 1;
  info.m_strProductName = "Velion Cycling";
  info.m_strText2 = "last";
  info.m_nAge = 2;
  CZBBuffer buffer;
  info.Serialize(buffer, false);
  buffer.Rewind();
  CKernelInfo read;
  read.Serialize(buffer, true);
  ASSERT_FALSE(buffer.IsFailed());
  EXPECT_EQ(buffer.GetRemaining(), 0u);
  CZBBuffer again;
  read.Serialize(again, false);
  EXPECT_EQ(Bytes(again), Bytes(buffer));
  EXPECT_EQ(read.m_nKey, 0x1234);
  EXPECT_EQ(read.m_strText2, "last");

  // A short record leaves the object as it was.
  CZBBuffer cut;
  // With one byte missing, all but the end of the record is readable. The key must still be 5
  // afterwards, so values may be stored only once everything has been read.
  cut.WriteBytes(buffer.GetData(), buffer.GetLength() - 1);
  cut.Rewind();
  CKernelInfo untouched(5);
  untouched.Serialize(cut, true);
  EXPECT_TRUE(cut.IsFailed());
  EXPECT_EQ(untouched.m_nKey, 5);

  for (uint32_t nAge : {0u, 1u, 2u, 3u, 4u, 9u}) {
    untouched.m_nAge = nAge;
    // The limit lies between 3, still alive, and 4, no longer alive.
    EXPECT_EQ(untouched.IsAlive(), nAge < 4) << nAge;
  }
}

}  // namespace
