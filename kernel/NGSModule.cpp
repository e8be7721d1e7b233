/*
 * Keeps a module's registry fields and turns them into a binary record and back; the name is
 * copied in and out under its mutex, while flags and active state are atomics.
 */
#include "kernel/NGSModule.h"

#include "foundation/ZBBuffer.h"

CNGSModule::CNGSModule(uint16_t nModuleId, uint32_t nProcessId, int64_t nComputerId)
    : m_nModuleId(nModuleId), m_nProcessId(nProcessId), m_nComputerId(nComputerId) {}

CNGSModule::~CNGSModule() = default;

void CNGSModule::SerializeFields(CParameters&, bool, uint64_t) {}

void CNGSModule::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    buffer.WriteUShort(m_nModuleId);
    buffer.WriteString(GetName());
    buffer.WriteUInt(GetFlags());
    buffer.WriteUInt(m_bActive.load());
    return;
  }
  std::string strName;
  uint32_t nFlags = 0, nActive = 0;
  buffer.ReadString(strName).ReadUInt(nFlags).ReadUInt(nActive);
  // The fields are read into locals first, so a truncated record leaves name, flags and active
  // state unchanged.
  if (buffer.IsFailed()) return;
  SetName(strName);
  SetFlags(nFlags);
  m_bActive.store(nActive);
}

std::string CNGSModule::GetName() const {
  std::lock_guard<std::mutex> lock(m_nameMutex);
  return m_strName;
}

void CNGSModule::SetName(const std::string& strName) {
  std::lock_guard<std::mutex> lock(m_nameMutex);
  m_strName = strName;
}
