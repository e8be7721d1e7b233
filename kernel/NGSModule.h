#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/ZBObject.h"
#include "kernel/Message.h"

// The registry part of a module container, and the module record of a module that the
// kernel knows only from a peer's description: address, name, flags and whether it is
// started.
//
// Module record (binary): u16 module id, name, u32 flags, u32 active. Its reader starts after
// the module id, which the caller has read.
//
// Threads: the address is fixed once the container is registered. Name, flags and active may
// be changed by the container's thread while the kernel thread writes the record, so they are
// guarded.
class CNGSModule : public CZBObject {
 public:
  CNGSModule(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId);
  ~CNGSModule() override;

  void SerializeFields(CParameters& params, bool bLoad, uint64_t nMask) override;
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  // Takes queued work without waiting (bWait false) or one message (bWait true).
  virtual void DrainQueue(bool bWait) = 0;

  uint16_t GetModuleId() const { return m_nModuleId; }
  uint32_t GetProcessId() const { return m_nProcessId; }
  int64_t GetComputerId() const { return m_nComputerId; }
  CModuleAddress GetAddress() const { return CModuleAddress(m_nModuleId, m_nProcessId, m_nComputerId); }

  std::string GetName() const;
  void SetName(const std::string& strName);
  uint32_t GetFlags() const { return m_nFlags.load(); }
  void SetFlags(uint32_t nFlags) { m_nFlags.store(nFlags); }
  bool IsActive() const { return m_bActive.load() != 0; }
  void SetActive(bool bActive) { m_bActive.store(bActive ? 1 : 0); }

 protected:
  // Set before the container's thread starts and never afterwards.
  uint16_t m_nModuleId;
  uint32_t m_nProcessId;
  int64_t m_nComputerId;

 private:
  mutable std::mutex m_nameMutex;
  std::string m_strName = "Unknown";
  std::atomic<uint32_t> m_nFlags{0};
  std::atomic<uint32_t> m_bActive{0};
};
