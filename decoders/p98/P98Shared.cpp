/*
 * Keeps a first-come table of decoder ids under one mutex.
 */
#include "decoders/p98/P98Shared.h"

int32_t CP98Shared::ClaimDecoderId(uint32_t nDecoderId, int32_t nPort) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // emplace leaves an existing entry alone, so the earlier port comes back.
  return m_ports.emplace(nDecoderId, nPort).first->second;
}

void CP98Shared::ReleaseDecoderId(uint32_t nDecoderId, int32_t nPort) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_ports.find(nDecoderId);
  if (it != m_ports.end() && it->second == nPort) m_ports.erase(it);
}
