/*
 * Keeps the processes of one computer in a map by process id and routes messages, module lookups
 * and link changes to them. m_pLocalProcess is a second pointer to an entry of that same map.
 * Entries come from CreateLocalProcess, from a peer's description in Deserialize, or from a link
 * in AddLinkedProcess; a description fills an existing entry, while a link replaces one whose own
 * link is absent or closing. Until CreateLocalProcess has run, Deserialize and AddLinkedProcess
 * treat the own id like any other, and RegisterModule gives null.
 */
#include "kernel/Computer.h"

#include <vector>

#include "foundation/ZBBuffer.h"
#include "kernel/Message.h"
#include "kernel/ModuleContainer.h"

CComputer::CComputer(CNGSMessageQueue* pKernel, CNGSMessageQueue* pHost, int64_t nComputerId, uint32_t nAddress,
                     const CKernelIdentity& own)
    : m_pKernel(pKernel), m_pHost(pHost), m_nComputerId(nComputerId), m_nAddress(nAddress), m_Own(own) {}

// The local process sits in the map too, so it is freed here with the rest.
CComputer::~CComputer() { m_Processes.DeleteAll(); }

CProcess* CComputer::CreateLocalProcess() {
  if (m_pLocalProcess) return m_pLocalProcess;
  // Never over a peer's entry under the own id: that one is deleted first.
  if (CProcess* pOld = m_Processes.Lookup(m_Own.nProcessId)) {
    // Such an entry can exist because the own id is refused only once m_pLocalProcess is set.
    // Remove leaves the object alive, hence the delete.
    m_Processes.Remove(m_Own.nProcessId);
    delete pOld;
  }
  m_pLocalProcess = new CProcess(m_Own.nProcessId, m_Own.nProductId, m_pKernel, m_pHost, nullptr, &m_Own, true);
  m_Processes.SetAt(m_Own.nProcessId, m_pLocalProcess);
  return m_pLocalProcess;
}

CModuleContainer* CComputer::RegisterModule(const CModuleDescriptor& descriptor) {
  return m_pLocalProcess ? m_pLocalProcess->RegisterModule(descriptor) : nullptr;
}

CModuleContainer* CComputer::GetFirstModule(CModulePosition& position) const {
  // Module ids start at 0, so -1 lets the first step accept module 0.
  position.nLastId = -1;
  return GetNextModule(position);
}

CModuleContainer* CComputer::GetNextModule(CModulePosition& position) const {
  if (!m_pLocalProcess) return nullptr;
  // Each call searches from the lowest id for the first one above the last given, so containers
  // may come and go between calls. With ids 3 and 7 and nLastId 3, it gives 7.
  for (const auto& [nModuleId, pContainer] : m_pLocalProcess->GetModules()) {
    if (static_cast<int32_t>(nModuleId) > position.nLastId) {
      position.nLastId = nModuleId;
      return pContainer;
    }
  }
  // Above the largest 16-bit id, 65535, so a finished walk keeps giving null even if a module is
  // added later.
  position.nLastId = 0x10000;
  return nullptr;
}

CModuleContainer* CComputer::FindModule(uint32_t nProcessId, uint16_t nModuleId) const {
  if (nProcessId == 0) return m_pLocalProcess ? m_pLocalProcess->FindModule(nModuleId) : nullptr;
  if (nProcessId == 0xFFFFFFFF) {
    for (const auto& [nId, pProcess] : m_Processes)
      if (CModuleContainer* pContainer = pProcess->FindModule(nModuleId)) return pContainer;
    return nullptr;
  }
  const CProcess* pProcess = m_Processes.Lookup(nProcessId);
  return pProcess ? pProcess->FindModule(nModuleId) : nullptr;
}

void CComputer::DeliverMessage(uint32_t nProcessId, std::unique_ptr<CMessage> pMessage) {
  CProcess* pProcess = nullptr;
  // Without a local process, 0 and the own id fall through to the map lookup. A message with no
  // taker is freed on return.
  if (m_pLocalProcess && (nProcessId == 0 || nProcessId == m_Own.nProcessId))
    pProcess = m_pLocalProcess;
  else
    pProcess = m_Processes.Lookup(nProcessId);
  if (pProcess) pProcess->Deliver(std::move(pMessage));
}

void CComputer::ForwardToPeerProcesses(const CMessage& message) {
  for (const auto& [nProcessId, pProcess] : m_Processes) {
    if (nProcessId == m_Own.nProcessId) continue;
    // Deliver takes ownership, so each peer needs its own copy.
    auto pCopy = std::make_unique<CMessage>(message.m_nId, 0, nProcessId, m_nComputerId);
    pCopy->CopyPayload(message);
    pCopy->SetSource(CModuleAddress(0, m_Own.nProcessId, m_Own.nComputerId));
    pProcess->Deliver(std::move(pCopy));
  }
}

void CComputer::Serialize(CZBBuffer& buffer, bool bLocalOnly) {
  buffer.WriteInt64(m_nComputerId);
  buffer.WriteUInt(m_nAddress);
  if (bLocalOnly) {
    // The same layout with a count of 0 or 1, so Deserialize needs no separate case for it.
    buffer.WriteUInt(m_pLocalProcess ? 1 : 0);
    if (m_pLocalProcess) m_pLocalProcess->Serialize(buffer, false);
    return;
  }
  buffer.WriteUInt(static_cast<uint32_t>(m_Processes.GetCount()));
  for (const auto& [nProcessId, pProcess] : m_Processes) pProcess->Serialize(buffer, false);
}

void CComputer::SerializeProcess(CZBBuffer& buffer, uint32_t nProcessId, bool bMarkInactive) {
  buffer.WriteUInt(1);
  buffer.WriteInt64(m_nComputerId);
  buffer.WriteUInt(m_nAddress);
  CProcess* pProcess = m_Processes.Lookup(nProcessId);
  // An unknown process still gives a complete record, with count 0. From the address on, the
  // layout is the one Deserialize reads.
  buffer.WriteUInt(pProcess ? 1 : 0);
  if (pProcess) pProcess->Serialize(buffer, bMarkInactive);
}

bool CComputer::Deserialize(CZBBuffer& buffer) {
  const uint32_t nAddress = buffer.GetUInt();
  const uint32_t nProcesses = buffer.GetUInt();
  std::vector<CProcessRecordData> records;
  // All records are read before any is applied, so a buffer that ends early leaves the computer as
  // it was. The IsFailed test also stops a large count from running on after the data ends.
  for (uint32_t i = 0; i < nProcesses && !buffer.IsFailed(); ++i) {
    CProcessRecordData record;
    if (record.Read(buffer)) records.push_back(std::move(record));
  }
  if (buffer.IsFailed()) return false;
  // The own computer's address is the one its socket layer found.
  if (!m_pLocalProcess) m_nAddress = nAddress;
  for (const CProcessRecordData& record : records) {
    if (m_pLocalProcess && record.nProcessId == m_Own.nProcessId) continue;
    CProcess* pProcess = m_Processes.Lookup(record.nProcessId);
    if (!pProcess) {
      // Created without a link, so AddLinkedProcess can later replace this entry by a linked one.
      pProcess = new CProcess(record.nProcessId, 255, m_pKernel, m_pHost, nullptr, &m_Own);
      m_Processes.SetAt(record.nProcessId, pProcess);
    }
    pProcess->ApplyRecord(record, m_nComputerId);
  }
  return true;
}

CModuleContainer* CComputer::AddModuleRecord(uint32_t nProcessId, uint16_t nModuleId) {
  CProcess* pProcess = m_Processes.Lookup(nProcessId);
  return pProcess ? pProcess->AddModuleRecord(nModuleId, m_nComputerId) : nullptr;
}

bool CComputer::AddLinkedProcess(std::unique_ptr<CProcessLink>& pLink) {
  if (!pLink) return false;
  const uint32_t nProcessId = pLink->GetPeerProcessId();
  const bool bSelf = m_pLocalProcess && nProcessId == m_Own.nProcessId;
  if (bSelf) return false;
  if (CProcess* pOld = m_Processes.Lookup(nProcessId)) {
    // A process whose link has closed (all links closed, the peer gone) stays known until its
    // peer links again; only a live link holds its place.
    const CProcessLink* pOldLink = pOld->GetLink();
    if (pOldLink && !pOldLink->IsClosing()) return false;
    m_Processes.Remove(nProcessId);
    delete pOld;
  }
  // Read before std::move gives the link away; inside the constructor call the order of arguments
  // is not fixed.
  const uint8_t nProductId = pLink->GetPeerProductId();
  m_Processes.SetAt(nProcessId, new CProcess(nProcessId, nProductId, m_pKernel, m_pHost, std::move(pLink), &m_Own));
  return true;
}

bool CComputer::AddAcceptedLink(std::unique_ptr<CProcessLink>& pLink) { return AddLinkedProcess(pLink); }

bool CComputer::AddOutgoingLink(std::unique_ptr<CProcessLink>& pLink) {
  if (!pLink || pLink->GetPeerComputerId() != m_nComputerId) return false;
  return AddLinkedProcess(pLink);
}

void CComputer::CloseLinks() {
  for (const auto& [nProcessId, pProcess] : m_Processes) pProcess->CloseLink(true);
}

bool CComputer::RemoveProcess(uint32_t nProcessId, bool bNotify) {
  CProcess* pProcess = m_Processes.Lookup(nProcessId);
  // The local process is told by pointer, not by id, so an entry under the own id can be removed
  // while no local process exists.
  if (!pProcess || pProcess == m_pLocalProcess) return false;
  pProcess->CloseLink(bNotify);
  m_Processes.Remove(nProcessId);
  delete pProcess;
  return true;
}
