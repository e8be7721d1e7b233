#pragma once
#include <cstdint>

#include "foundation/TimeText.h"  // kNoTime, "no time" for 64-bit microsecond times and durations

// Ids of events, runs and merges share one space; the top bits name the kind.
constexpr uint32_t kEventIdBit = 0x80000000u;
constexpr uint32_t kRunIdBit = 0x40000000u;
constexpr uint32_t kMergeIdBit = 0x20000000u;

enum class EOwnerKind { kEvent, kRun, kMerge };

// Where a container message addressed to an owner id goes: bit 31 wins over the others, then
// bit 30; anything else is taken for a merge.
inline EOwnerKind OwnerKindOf(uint32_t nOwnerId) {
  if (nOwnerId & kEventIdBit) return EOwnerKind::kEvent;
  if (nOwnerId & kRunIdBit) return EOwnerKind::kRun;
  return EOwnerKind::kMerge;
}

// Values that mean "not set".
constexpr int32_t kNoId = -1;                            // ids that refer to other entities
constexpr uint8_t kNoIndex = 255;                        // references held in one byte

// Bit 0 of an entity's flags marks it as deleted.
constexpr uint8_t kEntityDeleted = 0x01;
