/*
 * Flattens the account of stored passing ids into a sequence of u32 values and rebuilds it, with
 * Read taking the fields in exactly the order Write puts them, so both must change together.
 */
#include "model/StoredPassings.h"

#include "foundation/ZBBuffer.h"

void SStoredPassings::Write(CZBBuffer& buffer) const {
  buffer.WriteUInt(bWhole ? 1 : 0).WriteUInt(static_cast<uint32_t>(decoders.size()));
  for (const auto& [nDecoderId, ids] : decoders) {
    buffer.WriteUInt(nDecoderId).WriteUInt(static_cast<uint32_t>(ids.GetRangeCount()));
    for (const auto& [nFirst, nLast] : ids.GetRanges()) buffer.WriteUInt(nFirst).WriteUInt(nLast);
  }
}

bool SStoredPassings::Read(CZBBuffer& buffer) {
  decoders.clear();
  bWhole = buffer.GetUInt() != 0;
  // A decoder needs at least 8 bytes, its id and its range count, so 20 bytes left admit at most 2
  // decoders.
  const uint32_t nDecoders = buffer.GetUInt();
  // Every count is checked against the bytes left before anything is made of it.
  if (buffer.IsFailed() || nDecoders > buffer.GetRemaining() / 8) return false;
  for (uint32_t i = 0; i < nDecoders; ++i) {
    const uint32_t nDecoderId = buffer.GetUInt();
    const uint32_t nRanges = buffer.GetUInt();
    if (buffer.IsFailed() || nRanges > buffer.GetRemaining() / 8) {
      decoders.clear();
      return false;
    }
    // A decoder id that occurs twice gathers its ranges in one set, and one with no ranges still
    // gets an entry.
    CPassingIdSet& ids = decoders[nDecoderId];
    for (uint32_t r = 0; r < nRanges; ++r) {
      const uint32_t nFirst = buffer.GetUInt();
      const uint32_t nLast = buffer.GetUInt();
      ids.AddRange(nFirst, nLast);
    }
  }
  if (buffer.IsFailed()) {
    decoders.clear();
    return false;
  }
  return true;
}
