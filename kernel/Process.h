#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "kernel/KernelIdentity.h"
#include "kernel/ModuleDescriptor.h"
#include "kernel/ProcessLink.h"

class CMessage;
class CModuleContainer;
class CNGSMessageQueue;
class CZBBuffer;

// A module record as a process record carries it.
struct CModuleRecordData {
  uint16_t nModuleId = 0;
  std::string strName;
  uint32_t nFlags = 0;
  uint32_t nActive = 0;
};

// A process record: u32 process id, byte product id, u32 module count, the module records in
// ascending module id.
struct CProcessRecordData {
  uint32_t nProcessId = 0;
  uint8_t nProductId = 255;
  std::vector<CModuleRecordData> modules;

  // Reads the whole record; false (stream failed) when it is short.
  bool Read(CZBBuffer& buffer);
};

// One server process of a computer. The local process holds the containers that run this
// server's modules; a peer process is reached through its link (owned), or is only known from
// a peer's description and holds plain module records.
//
// Only the kernel thread uses a process. It owns its link and its containers; destroying it
// closes the link without notice and then stops and deletes the containers.
class CProcess {
 public:
  // Product id 255 means unknown. pOwn must outlive the process.
  CProcess(uint32_t nProcessId, uint8_t nProductId, CNGSMessageQueue* pKernel, CNGSMessageQueue* pHost,
           std::unique_ptr<CProcessLink> pLink, const CKernelIdentity* pOwn, bool bLocal = false);
  virtual ~CProcess();
  CProcess(const CProcess&) = delete;
  CProcess& operator=(const CProcess&) = delete;

  // A container for the descriptor, its thread started; null, with the debug line "Error,
  // module already exists", when the id is taken.
  CModuleContainer* RegisterModule(const CModuleDescriptor& descriptor);
  // The record of a module of this (peer) process, new or the one already there; null in the
  // local process, whose live containers are never replaced.
  CModuleContainer* AddModuleRecord(uint16_t nModuleId, int64_t nComputerId);
  // Hands the message to the link, or to the container of its destination module. A message
  // for a module that the local process does not hold is dropped with a debug line.
  void Deliver(std::unique_ptr<CMessage> pMessage);
  // Writes the process record; with bMarkInactive every module is written as inactive, and
  // the records of a peer process stay inactive.
  void Serialize(CZBBuffer& buffer, bool bMarkInactive);
  // Takes a peer's description of this process: its product id and its module records.
  void ApplyRecord(const CProcessRecordData& record, int64_t nComputerId);
  // Closes the link unless its close has begun.
  void CloseLink(bool bNotify);

  CModuleContainer* FindModule(uint16_t nModuleId) const { return m_Modules.Lookup(nModuleId); }
  const CObjectMap<uint16_t, CModuleContainer>& GetModules() const { return m_Modules; }
  uint32_t GetProcessId() const { return m_nProcessId; }
  uint8_t GetProductId() const { return m_nProductId; }
  void SetProductId(uint8_t nProductId) { m_nProductId = nProductId; }
  CProcessLink* GetLink() const { return m_pLink.get(); }
  bool IsLocal() const { return m_bLocal; }

 private:
  uint32_t m_nProcessId;
  uint8_t m_nProductId;
  CNGSMessageQueue* m_pKernel;
  CNGSMessageQueue* m_pHost;
  std::unique_ptr<CProcessLink> m_pLink;
  const CKernelIdentity* m_pOwn;
  bool m_bLocal;
  CObjectMap<uint16_t, CModuleContainer> m_Modules;  // owned
};
