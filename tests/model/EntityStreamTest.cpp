// Entities read from streams that may be short or corrupt: a record that does not decode whole
// changes nothing, and a count is never trusted beyond the bytes that are left.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ObjectMap.h"
#include "foundation/ZBBuffer.h"
#include "model/BaseEvent.h"
#include "model/BaseField.h"
#include "model/BaseRange.h"
#include "model/BaseTrack.h"
#include "model/EntityConventions.h"
#include "model/EntityList.h"

namespace {

// Copies the whole buffer from its start, wherever the read position stands, so callers can take
// it straight after writing and compare two forms by content.
std::vector<uint8_t> Bytes(const CZBBuffer& b) { return {b.GetData(), b.GetData() + b.GetLength()}; }

// The highest set bit decides. 0xC0000001 has bits 31 and 30 set and is an event; 0x60000000 has
// bits 30 and 29 set and is a run. An id with none of the top three bits, such as 5, still counts
// as a merge.
TEST(EntityIds, OwnerKindFromTheTopBits) {
  struct Case {
    uint32_t nId;
    EOwnerKind kind;
  };
  for (const Case& c : {Case{0x80000000u, EOwnerKind::kEvent}, Case{0xC0000001u, EOwnerKind::kEvent}, Case{0xA0000000u, EOwnerKind::kEvent},
                        Case{0x60000000u, EOwnerKind::kRun}, Case{0x40000007u, EOwnerKind::kRun}, Case{0x20000003u, EOwnerKind::kMerge},
                        Case{0x00000005u, EOwnerKind::kMerge}})
    EXPECT_EQ(OwnerKindOf(c.nId), c.kind) << std::hex << c.nId;
}

// A record whose list count claims more texts than the bytes left can hold: the object keeps
// everything it had and the stream is failed at its end.
struct BadRecord {
  const char* name;
  std::function<std::unique_ptr<CZBObject>()> make;
  uint32_t nCountOffset;  // offset of the list count in the record after the id
  uint32_t nCount;        // the count found there
};

TEST(EntityStreams, AnImpossibleCountDropsTheRecordWhole) {
  // The offsets are sums of field sizes, where "keep" takes 8 bytes: a four-byte length and four
  // characters. The track's count is 2 because setting slot 1 also creates an empty slot 0; the
  // event fills slot 0 and has 1.
  const BadRecord cases[] = {
      {"track", [] { auto t = std::make_unique<CBaseTrack>(); t->SetName("keep"); t->SetAdditional(1, "a"); return t; },
       1 + 8 + 4 + 8 + 8 + 4 + 4 + 1 + 4 + 4, 2},
      {"event", [] { auto e = std::make_unique<CBaseEvent>(); e->SetName("keep"); e->SetAdditional(0, "a"); return e; },
       1 + 4 + 4 + 8 + 4 + 4 + 4 + 4, 1},
      {"field", [] { auto f = std::make_unique<CBaseField>(); f->SetCaption("keep"); f->SetChoices({"a"}); return f; },
       8 + 4 + 4 + 1 + 1 + 4 + 1, 1},
  };
  for (const BadRecord& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<CZBObject> object = c.make();
    // The written form is the snapshot: it is taken before any damaged read and compared again
    // after each one.
    CZBBuffer before;
    object->Serialize(before, false);

    // The object's own record with one text name of four bytes, whose list count is raised.
    CZBBuffer bad;
    object->Serialize(bad, false);
    // Tracks and events write their id first, but their reading side expects the holder to have
    // taken it already, so reads start 4 bytes in. A field record has no id. The std::string makes
    // this a comparison of text, not of pointers.
    const uint32_t nIdSize = (c.name == std::string("field")) ? 0 : 4;
    bad.Seek(nIdSize + c.nCountOffset);
    // Proves that the offset really points at the count. If a record's layout changes, the test
    // stops here instead of overwriting some other field.
    ASSERT_EQ(bad.GetUInt(), c.nCount);
    // The largest count and a barely wrong one must both fail. The track's two texts take 4 + 5 =
    // 9 bytes, while three text lengths alone would need 12.
    for (uint32_t nCount : {0xFFFFFFFFu, 3u}) {
      bad.Seek(nIdSize + c.nCountOffset);
      bad.WriteUInt(nCount);
      bad.Seek(nIdSize);
      // The first round leaves the stream failed, and a failed stream is not read, so without this
      // the second count would never be tried.
      bad.ClearFailed();
      object->Serialize(bad, true);
      EXPECT_TRUE(bad.IsFailed()) << nCount;
      EXPECT_EQ(bad.GetRemaining(), 0u);
      CZBBuffer after;
      object->Serialize(after, false);
      EXPECT_EQ(Bytes(after), Bytes(before)) << nCount;
    }

    // A stream that has already failed is not read at all.
    CZBBuffer good;
    object->Serialize(good, false);
    good.Seek(nIdSize);
    good.SetFailed();
    object->Serialize(good, true);
    // An unmoved position shows that not a single byte was consumed.
    EXPECT_EQ(good.GetPosition(), nIdSize);
  }
}

TEST(EntityStreams, ListsAreReadWholeOrNotAtAll) {
  CObjectMap<uint32_t, CBaseTimeline> timelines;
  for (int i = 0; i < 3; ++i) {
    auto* p = new CBaseTimeline();
    // The ids go in as 5, 4, 3, and the map writes them in ascending order. That is why the first
    // entity read back has id 3 and the last has id 5 with the name "T0".
    p->SetId(5 - i);
    p->SetName("T" + std::to_string(i));
    timelines.SetAt(static_cast<uint32_t>(p->GetId()), p);
  }
  CZBBuffer buffer;
  WriteEntityList(buffer, timelines);
  // The map holds raw pointers that have to be freed explicitly; the entities now live on only as
  // bytes in the buffer.
  timelines.DeleteAll();
  const std::vector<uint8_t> good = Bytes(buffer);

  buffer.Rewind();
  std::vector<std::unique_ptr<CBaseTimeline>> read;
  ASSERT_TRUE(ReadEntityList(buffer, read));
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0]->GetId(), 3);
  EXPECT_EQ(read[2]->GetId(), 5);
  EXPECT_EQ(read[2]->GetName(), "T0");
  EXPECT_EQ(buffer.GetRemaining(), 0u);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  // Each case damages a copy of the good bytes. Numbers are little-endian, so b[0] is the low byte
  // of the count, raised here from 3 to 4. Index 9 lies past the count and the first id, on the
  // second byte of a text length, which becomes at least 0x7F00 = 32512.
  const Case cases[] = {
      {"count beyond the bytes left", [](std::vector<uint8_t>& b) { b[0] = 4; }},
      {"count of 2^32-1", [](std::vector<uint8_t>& b) { b[0] = b[1] = b[2] = b[3] = 0xFF; }},
      {"last entity cut short", [](std::vector<uint8_t>& b) { b.pop_back(); }},
      {"a text length running past the end", [](std::vector<uint8_t>& b) { b[4 + 4 + 1] = 0x7F; }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    CZBBuffer damaged;
    damaged.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
    damaged.Rewind();
    std::vector<std::unique_ptr<CBaseTimeline>> none;
    // Starts with one entity in the vector, so that finding it empty proves a failed read clears
    // the output rather than merely adding nothing.
    none.push_back(std::make_unique<CBaseTimeline>());
    EXPECT_FALSE(ReadEntityList(damaged, none)) << c.name;
    EXPECT_TRUE(none.empty()) << c.name;
    EXPECT_TRUE(damaged.IsFailed()) << c.name;
  }
}

TEST(EntityStreams, SectionIdsAreOneByteAndRangesHaveNone) {
  CObjectVector<CBaseSection> sections;
  CBaseSection s1, s2;
  // 255 is the largest id one byte can hold, and it must come back as 255, not as -1.
  s1.SetId(255);
  s2.SetId(7);
  sections.Add(&s1);
  sections.Add(&s2);
  CObjectVector<CBaseRange> ranges;
  CBaseRange r;
  r.SetBounds(1, 2);
  ranges.Add(&r);

  CZBBuffer buffer;
  WriteEntityList(buffer, sections);
  WriteEntityList(buffer, ranges);
  // Two four-byte counts, two sections and one range, all at minimum size because no texts are
  // set. The second list reads correctly only if the first consumes exactly its own bytes.
  EXPECT_EQ(buffer.GetLength(), 4 + 2 * CBaseSection::kMinBinarySize + 4 + CBaseRange::kMinBinarySize);
  buffer.Rewind();
  std::vector<std::unique_ptr<CBaseSection>> readSections;
  std::vector<std::unique_ptr<CBaseRange>> readRanges;
  ASSERT_TRUE(ReadEntityList(buffer, readSections));
  ASSERT_TRUE(ReadEntityList(buffer, readRanges));
  ASSERT_EQ(readSections.size(), 2u);
  EXPECT_EQ(readSections[0]->GetId(), 255);
  EXPECT_EQ(readSections[1]->GetId(), 7);
  ASSERT_EQ(readRanges.size(), 1u);
  EXPECT_EQ(readRanges[0]->GetTo(), 2);
}

}  // namespace
