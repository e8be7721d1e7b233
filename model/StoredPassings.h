#pragma once
#include <cstdint>
#include <map>

#include "foundation/PassingIdSet.h"

class CZBBuffer;

// What the Data Manager tells the decoder module of its own process about the decoder
// passings that the passing file holds (MSG_DEC_PASSINGS_STORED): by decoder id, the decoder
// passing ids of the records on disk. A whole account (sent each time the file is opened, and
// when the decoder module starts) replaces what the decoder module knew; an addition (sent
// after each flush of the file) names only the records the flush made safe.
//
// Payload, little-endian: u32 1 whole account or 0 addition, u32 number of decoders, then per
// decoder u32 decoder id, u32 number of ranges and per range u32 first id, u32 last id.
struct SStoredPassings {
  bool bWhole = false;
  std::map<uint32_t, CPassingIdSet> decoders;

  void Write(CZBBuffer& buffer) const;
  // False, leaving the account empty, when the payload does not read whole or its counts run
  // past it.
  bool Read(CZBBuffer& buffer);
};
