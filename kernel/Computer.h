#pragma once
#include <cstdint>
#include <memory>

#include "foundation/ObjectMap.h"
#include "kernel/KernelIdentity.h"
#include "kernel/ModuleDescriptor.h"
#include "kernel/Process.h"

class CMessage;
class CModuleContainer;
class CNGSMessageQueue;
class CZBBuffer;

// A walk over the local process's containers in ascending module id, held by the caller.
struct CModulePosition {
  int32_t nLastId = -1;
};

// One computer of the kernel's tree with its server processes (owned). The own computer also
// holds the local process, whose containers run this server's modules.
//
// A peer's description never changes the local process or replaces a live entry: a record of
// the own process is skipped, a process that is already there is filled rather than replaced,
// a link for a process id that is taken (or for this very process) is refused, and the local
// process cannot be removed.
//
// Records (binary): computer record i64 computer id, u32 IPv4 address, u32 process count, the
// process records in ascending process id; its reader starts after the computer id.
// One-process record: u32 1, i64 computer id, u32 address, then u32 1 and the process record,
// or u32 0.
//
// Only the kernel thread uses a computer.
class CComputer {
 public:
  // pKernel is where containers post, pHost the main thread's queue; neither is owned.
  CComputer(CNGSMessageQueue* pKernel, CNGSMessageQueue* pHost, int64_t nComputerId, uint32_t nAddress,
            const CKernelIdentity& own);
  virtual ~CComputer();
  CComputer(const CComputer&) = delete;
  CComputer& operator=(const CComputer&) = delete;

  // The process of the own process id and product, stored under its id.
  CProcess* CreateLocalProcess();
  // Null when there is no local process or the id is taken.
  CModuleContainer* RegisterModule(const CModuleDescriptor& descriptor);
  CModuleContainer* GetFirstModule(CModulePosition& position) const;
  CModuleContainer* GetNextModule(CModulePosition& position) const;
  // Process 0: the local process; 0xFFFFFFFF: the first process (ascending id) that holds
  // the module; else that process.
  CModuleContainer* FindModule(uint32_t nProcessId, uint16_t nModuleId) const;
  // Process 0 or the own id goes to the local process, any other to that process; a message
  // for a process that is not here is dropped.
  void DeliverMessage(uint32_t nProcessId, std::unique_ptr<CMessage> pMessage);
  // A copy, from the own kernel, to the kernel (module 0) of every process here but the own.
  // The caller keeps the message.
  void ForwardToPeerProcesses(const CMessage& message);

  void Serialize(CZBBuffer& buffer, bool bLocalOnly);
  void SerializeProcess(CZBBuffer& buffer, uint32_t nProcessId, bool bMarkInactive);
  // Reads a computer record (after its id) and takes it: processes are found or created
  // without a link and filled with their modules. A record that does not read whole changes
  // nothing and gives false.
  bool Deserialize(CZBBuffer& buffer);

  // A record for one module that a peer announced; null when the process is not here or is
  // the local one.
  CModuleContainer* AddModuleRecord(uint32_t nProcessId, uint16_t nModuleId);
  // Stores a process for the link's peer. False, leaving the link with the caller, when that
  // process id is held by a live link or names this process; the caller then closes the link.
  // A process of that id without a live link (its link closed) is replaced. An outgoing link
  // is also refused when its peer's computer id is not this computer's.
  bool AddAcceptedLink(std::unique_ptr<CProcessLink>& pLink);
  bool AddOutgoingLink(std::unique_ptr<CProcessLink>& pLink);
  // Every process closes its link with notification.
  void CloseLinks();
  // Closes the process's link and deletes the process; false when it is not here or is the
  // local process.
  bool RemoveProcess(uint32_t nProcessId, bool bNotify);

  int64_t GetComputerId() const { return m_nComputerId; }
  uint32_t GetAddress() const { return m_nAddress; }
  void SetAddress(uint32_t nAddress) { m_nAddress = nAddress; }
  CProcess* GetLocalProcess() const { return m_pLocalProcess; }
  CProcess* GetProcess(uint32_t nProcessId) const { return m_Processes.Lookup(nProcessId); }
  const CObjectMap<uint32_t, CProcess>& GetProcesses() const { return m_Processes; }

 private:
  bool AddLinkedProcess(std::unique_ptr<CProcessLink>& pLink);

  CNGSMessageQueue* m_pKernel;
  CNGSMessageQueue* m_pHost;
  int64_t m_nComputerId;
  uint32_t m_nAddress;
  CKernelIdentity m_Own;
  CProcess* m_pLocalProcess = nullptr;
  CObjectMap<uint32_t, CProcess> m_Processes;  // owned
};
