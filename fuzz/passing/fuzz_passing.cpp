// Reads arbitrary bytes as a list of entities in their binary forms; the first byte picks the
// kind. A list must either load whole and write back to exactly the bytes it consumed, or fail
// with nothing loaded; a single record read into an existing object must either apply whole
// or leave the object as it was.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/ObjectVector.h"
#include "foundation/ZBBuffer.h"
#include "model/BaseAnnouncement.h"
#include "model/BaseEvent.h"
#include "model/BaseField.h"
#include "model/BasePassing.h"
#include "model/BaseRange.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "model/EntityList.h"

namespace {

bool SameBytes(const CZBBuffer& a, const uint8_t* p, size_t n) {
  return a.GetLength() == n && (n == 0 || std::memcmp(a.GetData(), p, n) == 0);
}

template <class T>
void CheckList(const uint8_t* data, size_t size) {
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  std::vector<std::unique_ptr<T>> entities;
  if (!ReadEntityList(in, entities)) {
    if (!entities.empty() || !in.IsFailed()) std::abort();
    return;
  }
  if (in.IsFailed()) std::abort();
  CObjectVector<T> list;
  for (auto& p : entities) list.Add(p.get());
  CZBBuffer out;
  WriteEntityList(out, list);
  if (!SameBytes(out, data, in.GetPosition())) std::abort();
}

// One record after its id, read into an object that already holds data.
template <class T>
void CheckRecord(const uint8_t* data, size_t size) {
  T object;
  CZBBuffer seed;
  object.Serialize(seed, false);
  seed.Rewind();
  if constexpr (sizeof(typename T::IdType) == 1)
    seed.GetByte();
  else
    seed.GetInt();
  object.Serialize(seed, true);  // a readable known state

  CZBBuffer before;
  object.Serialize(before, false);
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  object.Serialize(in, true);
  if (in.IsFailed()) {
    CZBBuffer after;
    object.Serialize(after, false);
    if (!SameBytes(after, before.GetData(), before.GetLength())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 8) {
    case 0: CheckList<CBasePassing>(p, n); CheckRecord<CBasePassing>(p, n); break;
    case 1: CheckList<CBaseTrack>(p, n); CheckRecord<CBaseTrack>(p, n); break;
    case 2: CheckList<CBaseTimeline>(p, n); CheckRecord<CBaseTimeline>(p, n); break;
    case 3: CheckList<CBaseSection>(p, n); CheckRecord<CBaseSection>(p, n); break;
    case 4: CheckList<CBaseEvent>(p, n); CheckRecord<CBaseEvent>(p, n); break;
    case 5: CheckList<CBaseField>(p, n); break;
    case 6: CheckList<CBaseAnnouncement>(p, n); CheckRecord<CBaseAnnouncement>(p, n); break;
    case 7: CheckList<CBaseRange>(p, n); break;
  }
  return 0;
}
