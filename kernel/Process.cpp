/*
 * Keeps one server process's modules in a map by module id and routes messages to them. A message
 * goes to the link if there is one, otherwise to the container found under its destination module
 * id. Serialize writes the layout that CProcessRecordData::Read takes in, and ApplyRecord merges
 * such a record into a peer process through AddModuleRecord. The local process ignores incoming
 * records, so its map is filled by RegisterModule alone.
 */
#include "kernel/Process.h"

#include "foundation/DebugPrint.h"
#include "kernel/Message.h"
#include "kernel/ModuleContainer.h"

bool CProcessRecordData::Read(CZBBuffer& buffer) {
  nProcessId = buffer.GetUInt();
  nProductId = buffer.GetByte();
  const uint32_t nModules = buffer.GetUInt();
  modules.clear();
  // The count comes from the stream, so a failed read ends the loop early: with a count of 5 and
  // data for 2, two modules remain in the list and the result is false.
  for (uint32_t i = 0; i < nModules && !buffer.IsFailed(); ++i) {
    CModuleRecordData module;
    module.nModuleId = buffer.GetUShort();
    buffer.ReadString(module.strName).ReadUInt(module.nFlags).ReadUInt(module.nActive);
    if (!buffer.IsFailed()) modules.push_back(std::move(module));
  }
  return !buffer.IsFailed();
}

CProcess::CProcess(uint32_t nProcessId, uint8_t nProductId, CNGSMessageQueue* pKernel, CNGSMessageQueue* pHost,
                   std::unique_ptr<CProcessLink> pLink, const CKernelIdentity* pOwn, bool bLocal)
    : m_nProcessId(nProcessId),
      m_nProductId(nProductId),
      m_pKernel(pKernel),
      m_pHost(pHost),
      m_pLink(std::move(pLink)),
      m_pOwn(pOwn),
      m_bLocal(bLocal) {}

CProcess::~CProcess() {
  if (m_pLink) {
    if (!m_pLink->IsClosing()) m_pLink->Close(false);
    m_pLink.reset();
  }
  m_Modules.DeleteAll();
}

CModuleContainer* CProcess::RegisterModule(const CModuleDescriptor& descriptor) {
  if (m_Modules.Lookup(descriptor.nModuleId)) {
    DebugPrint("Error, module already exists [0x%04X]\r\n", static_cast<unsigned>(descriptor.nModuleId));
    return nullptr;
  }
  auto* pContainer = new CModuleContainer(0, m_pOwn->nProcessId, m_pOwn->nComputerId, m_pKernel, m_pHost);
  pContainer->SetDataFolder(m_pOwn->strDataFolder);
  pContainer->SetDescriptor(descriptor);
  m_Modules.SetAt(descriptor.nModuleId, pContainer);
  return pContainer;
}

CModuleContainer* CProcess::AddModuleRecord(uint16_t nModuleId, int64_t nComputerId) {
  if (m_bLocal) return nullptr;
  CModuleContainer* pRecord = m_Modules.Lookup(nModuleId);
  // A live container under this id is left alone and gives null, which makes ApplyRecord skip that
  // module.
  if (pRecord && pRecord->IsRecord()) return pRecord;
  if (pRecord) return nullptr;
  // A record gets no queues, unlike the containers of RegisterModule.
  pRecord = new CModuleContainer(nModuleId, m_nProcessId, nComputerId, nullptr, nullptr);
  m_Modules.SetAt(nModuleId, pRecord);
  return pRecord;
}

void CProcess::Deliver(std::unique_ptr<CMessage> pMessage) {
  if (!pMessage) return;
  // The link comes first even when the map holds a record of the destination module.
  if (m_pLink) {
    m_pLink->Send(std::move(pMessage));
    return;
  }
  if (CModuleContainer* pContainer = m_Modules.Lookup(pMessage->m_To.nModuleId)) {
    pContainer->Post(std::move(pMessage));
    return;
  }
  if (m_bLocal)
    DebugPrint("Message 0x%08X not implemented (0x%04X -> 0x%04X)!\r\n", static_cast<unsigned>(pMessage->m_nId),
               static_cast<unsigned>(pMessage->m_From.nModuleId), static_cast<unsigned>(pMessage->m_To.nModuleId));
}

void CProcess::Serialize(CZBBuffer& buffer, bool bMarkInactive) {
  buffer.WriteUInt(m_nProcessId);
  buffer.WriteByte(m_nProductId);
  buffer.WriteUInt(static_cast<uint32_t>(m_Modules.GetCount()));
  for (const auto& [nModuleId, pContainer] : m_Modules) {
    // A live container is only written as inactive; it is not stopped by a record.
    if (bMarkInactive && pContainer->IsRecord()) pContainer->SetActive(false);
    buffer.WriteUShort(nModuleId);
    buffer.WriteString(pContainer->GetName());
    buffer.WriteUInt(pContainer->GetFlags());
    buffer.WriteUInt(bMarkInactive ? 0 : (pContainer->IsActive() ? 1 : 0));
  }
}

// Merges rather than replaces: modules that the record does not name keep their entries and state.
void CProcess::ApplyRecord(const CProcessRecordData& record, int64_t nComputerId) {
  if (m_bLocal) return;
  m_nProductId = record.nProductId;
  for (const CModuleRecordData& module : record.modules) {
    CModuleContainer* pRecord = AddModuleRecord(module.nModuleId, nComputerId);
    if (!pRecord) continue;
    pRecord->SetName(module.strName);
    pRecord->SetFlags(module.nFlags);
    pRecord->SetActive(module.nActive != 0);
  }
}

// The link object stays owned after closing, so Deliver still hands messages to it.
void CProcess::CloseLink(bool bNotify) {
  if (m_pLink && !m_pLink->IsClosing()) m_pLink->Close(bNotify);
}
