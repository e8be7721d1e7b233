#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

// What the P98 protocol objects of one owner share across their port threads. Each object
// keeps its own decoder-number map, so two ports whose decoders report the same id (two
// decoders numbered 1 without an id of their own, say) would pass for one decoder unseen:
// the first port to register an id keeps it here, and a second port learns that it is not
// the first. Thread-safe.
class CP98Shared {
 public:
  // Registers the id for the port. Returns the port that registered it first: nPort itself
  // when the id is new or already this port's.
  int32_t ClaimDecoderId(uint32_t nDecoderId, int32_t nPort);
  // Forgets the id when the port holds it (its protocol object is gone); another port's
  // registration stays.
  void ReleaseDecoderId(uint32_t nDecoderId, int32_t nPort);

  // True the first time only: the protocol-mode command was refused for want of its guard.
  bool FirstModeGuardRefusal() { return !m_bModeGuardRefused.exchange(true); }

 private:
  std::mutex m_mutex;
  std::map<uint32_t, int32_t> m_ports;  // decoder id -> the port that registered it first
  std::atomic<bool> m_bModeGuardRefused{false};
};
