#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "foundation/Checksums.h"
#include "foundation/P3Parser.h"
#include "P3TestSupport.h"

namespace {

using p3test::CCollector;
using p3test::SRecord;
using EDrop = CP3Parser::EDrop;

uint64_t FieldValue(const SRecord& r, uint8_t nTag) {
  for (const auto& [tag, bytes] : r.fields) {
    if (tag != nTag) continue;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes.size() && i < 8; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
  }
  return ~0ull;
}

// An escaped frame around the given field bytes, with a correct length and CRC unless the
// test spoils them.
std::vector<uint8_t> MakeFrame(uint16_t nTOR, uint16_t nFlags, const std::vector<uint8_t>& body,
                               uint8_t nVersion = 2) {
  std::vector<uint8_t> frame = {0x8E, nVersion, 0, 0, 0, 0, static_cast<uint8_t>(nFlags), static_cast<uint8_t>(nFlags >> 8),
                                static_cast<uint8_t>(nTOR), static_cast<uint8_t>(nTOR >> 8)};
  frame.insert(frame.end(), body.begin(), body.end());
  frame.push_back(0x8F);
  frame[2] = static_cast<uint8_t>(frame.size());
  frame[3] = static_cast<uint8_t>(frame.size() >> 8);
  uint16_t table[256];
  const uint16_t crc = Crc16(Crc16Table(table), frame.data(), frame.size());
  frame[4] = static_cast<uint8_t>(crc);
  frame[5] = static_cast<uint8_t>(crc >> 8);
  std::vector<uint8_t> wire;
  CP3Record::Escape(frame.data(), frame.size(), wire);
  return wire;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<SRecord> DecodeAll(const std::vector<uint8_t>& bytes) {
  CCollector parser;
  parser.Feed(bytes.data(), bytes.size(), 0);
  return parser.records;
}

struct P3Capture : ::testing::Test {
  static void SetUpTestSuite() {
    s_frames = p3test::LoadCapture();
    s_stream = p3test::Join(s_frames);
  }
  static std::vector<std::vector<uint8_t>> s_frames;
  static std::vector<uint8_t> s_stream;
};
std::vector<std::vector<uint8_t>> P3Capture::s_frames;
std::vector<uint8_t> P3Capture::s_stream;

TEST_F(P3Capture, DecodesWhole) {
  ASSERT_EQ(s_frames.size(), 1388u) << "missing capture";
  CCollector parser;
  parser.Feed(s_stream.data(), s_stream.size(), 7);
  ASSERT_EQ(parser.records.size(), 1388u);
  EXPECT_TRUE(parser.drops.empty());
  EXPECT_EQ(parser.GetPendingSize(), 0u);
  int passings = 0, status = 0;
  for (const SRecord& r : parser.records) {
    EXPECT_EQ(r.nVersion, 2);
    passings += r.nTOR == 1;
    status += r.nTOR == 2;
  }
  EXPECT_EQ(passings, 84);
  EXPECT_EQ(status, 1304);
  EXPECT_TRUE(std::all_of(parser.args.begin(), parser.args.end(), [](uint64_t a) { return a == 7; }));

  const SRecord& first = *std::find_if(parser.records.begin(), parser.records.end(),
                                       [](const SRecord& r) { return r.nTOR == 1; });
  EXPECT_EQ(FieldValue(first, 1), 157777u);
  EXPECT_EQ(FieldValue(first, 3), 5691251u);
  EXPECT_EQ(FieldValue(first, 4), 1551542808933000u);
  EXPECT_EQ(FieldValue(first, 5), 178u);
  EXPECT_EQ(FieldValue(first, 6), 52u);
  EXPECT_EQ(FieldValue(first, 0x81), 268307u);
}

// Pieces of any size give the same records as one call; each record carries the argument
// of the call that completed it.
TEST_F(P3Capture, AnyChunkingGivesTheSameRecords) {
  const std::vector<SRecord> whole = DecodeAll(s_stream);
  std::mt19937 rng(14);
  for (int mode : {1, 7, 0}) {
    CCollector parser;
    size_t i = 0;
    uint64_t nCall = 0;
    std::vector<uint64_t> lastCallOfFrame;
    while (i < s_stream.size()) {
      size_t n = mode ? mode : 1 + rng() % 300;
      n = std::min(n, s_stream.size() - i);
      parser.Feed(s_stream.data() + i, n, ++nCall);
      i += n;
    }
    EXPECT_TRUE(parser.records == whole) << "chunk " << mode;
    EXPECT_TRUE(parser.drops.empty());
    EXPECT_TRUE(std::is_sorted(parser.args.begin(), parser.args.end()));
  }
}

// A damaged frame costs only itself, wherever it stands and whatever follows.
TEST_F(P3Capture, DamageLosesOnlyTheBadFrame) {
  const auto& a = s_frames[0];
  const auto& b = s_frames[84];
  const auto& c = s_frames[85];
  std::vector<uint8_t> badCrc = b;
  badCrc[12] ^= 0x01;
  const std::vector<uint8_t> cutShort(b.begin(), b.begin() + 15);
  const std::vector<uint8_t> junk = {0x00, 0x8F, 0x8D, 0x41, 0x8F, 0xFF};
  const SRecord A = DecodeAll(a)[0], C = DecodeAll(c)[0];
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    EDrop reason;
  };
  const Case cases[] = {
      {"crc", Cat({a, badCrc, c}), EDrop::kBadCrc},
      {"cut short", Cat({a, cutShort, c}), EDrop::kCutShort},
      {"cut short first", Cat({cutShort, a, c}), EDrop::kCutShort},
      {"junk prefix", Cat({junk, a, c}), EDrop::kOutsideFrame},
      {"junk between", Cat({a, junk, c}), EDrop::kOutsideFrame},
  };
  for (const Case& k : cases) {
    for (size_t chunk : {k.stream.size(), size_t{1}, size_t{5}}) {
      CCollector parser;
      for (size_t i = 0; i < k.stream.size(); i += chunk)
        parser.Feed(k.stream.data() + i, std::min(chunk, k.stream.size() - i), 0);
      ASSERT_EQ(parser.records.size(), 2u) << k.name << " chunk " << chunk;
      EXPECT_TRUE(parser.records[0] == A) << k.name;
      EXPECT_TRUE(parser.records[1] == C) << k.name;
      ASSERT_FALSE(parser.drops.empty()) << k.name;
      EXPECT_EQ(parser.drops[0].first, k.reason) << k.name;
      EXPECT_LE(parser.GetDroppedFrames(), 1u) << k.name;
    }
  }
}

TEST(P3Decode, FrameChecks) {
  const std::vector<uint8_t> good = MakeFrame(1, 0, {0x01, 0x01, 0x2A});
  std::vector<uint8_t> badLength = good;
  badLength[2] += 1;  // the CRC is not recomputed: the length check comes first
  std::vector<uint8_t> noEnd = good;
  noEnd.insert(noEnd.end() - 1, 0x8D);  // the escape would swallow the closing byte
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    EDrop reason;
  };
  const Case cases[] = {
      {"field past the frame", MakeFrame(1, 0, {0x01, 0x05, 0xAA, 0xBB}), EDrop::kBadFields},
      {"tag without length", MakeFrame(1, 0, {0x01, 0x01, 0x2A, 0x02}), EDrop::kBadFields},
      {"long length cut", MakeFrame(1, 1, {0x01, 0x02, 0x00}), EDrop::kBadFields},
      {"long length huge", MakeFrame(1, 1, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}), EDrop::kBadFields},
      {"ten bytes", {0x8E, 0x02, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x8F}, EDrop::kTooShort},
      {"length field", badLength, EDrop::kBadLength},
      {"escape before the end", noEnd, EDrop::kBadEscape},
  };
  for (const Case& k : cases) {
    CCollector parser;
    const std::vector<uint8_t> stream = Cat({good, k.frame, good});
    parser.Feed(stream.data(), stream.size(), 0);
    EXPECT_EQ(parser.records.size(), 2u) << k.name;
    ASSERT_EQ(parser.drops.size(), 1u) << k.name;
    EXPECT_EQ(parser.drops[0].first, k.reason) << k.name;
    EXPECT_EQ(parser.drops[0].second, k.frame.size()) << k.name;
  }
}

TEST(P3Decode, FieldLists) {
  // The smallest frame: a record without fields.
  std::vector<SRecord> r = DecodeAll(MakeFrame(0x0203, 0, {}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nTOR, 0x0203);
  EXPECT_TRUE(r[0].fields.empty());

  // A later field of the same tag replaces the earlier; fields come out in tag order.
  r = DecodeAll(MakeFrame(1, 0, {0x05, 0x01, 0x11, 0x02, 0x00, 0x05, 0x02, 0x22, 0x33}));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].fields.size(), 2u);
  EXPECT_EQ(r[0].fields[0].first, 0x02);
  EXPECT_EQ(r[0].fields[1], std::make_pair(uint8_t{5}, std::vector<uint8_t>{0x22, 0x33}));

  // Tag 0x8F before the end is a field like any other, not the end of the list.
  r = DecodeAll(MakeFrame(1, 0, {0x8F, 0x01, 0x8E, 0x90, 0x00}));
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].fields.size(), 2u);
  EXPECT_EQ(r[0].fields[0], std::make_pair(uint8_t{0x8F}, std::vector<uint8_t>{0x8E}));

  // Four-byte lengths.
  r = DecodeAll(MakeFrame(1, 1, {0x07, 0x02, 0x00, 0x00, 0x00, 0xAB, 0xCD}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fields[0], std::make_pair(uint8_t{7}, std::vector<uint8_t>{0xAB, 0xCD}));
}

// An unfinished frame waits only up to the largest escaped frame; then the stream finds the
// next frame again.
TEST(P3Decode, PendingInputIsCapped) {
  CCollector parser;
  const std::vector<uint8_t> start = {0x8E, 0x02};
  parser.Feed(start.data(), start.size(), 0);
  const std::vector<uint8_t> filler(1000, 0x41);
  for (int i = 0; i < 300; ++i) {
    parser.Feed(filler.data(), filler.size(), 0);
    ASSERT_LE(parser.GetPendingSize(), CP3Parser::kMaxPending);
  }
  const std::vector<uint8_t> good = MakeFrame(2, 0, {0x01, 0x01, 0x09});
  parser.Feed(good.data(), good.size(), 0);
  ASSERT_EQ(parser.records.size(), 1u);
  EXPECT_EQ(parser.GetDroppedFrames(), 1u);
  EXPECT_EQ(parser.drops[0].first, EDrop::kOverlong);
  EXPECT_EQ(parser.GetPendingSize(), 0u);
}

class CBuilder : public CP3Parser {
 protected:
  void OnRecord(uint64_t) override {}
};

std::vector<SRecord> Build(uint16_t nTOR, uint16_t nFlags, const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& fields,
                           std::vector<uint8_t>* pWire = nullptr) {
  CBuilder builder;
  CP3Record* pRecord = builder.BeginRecord(nTOR, nFlags);
  for (const auto& [tag, value] : fields) pRecord->AddField(tag)->WriteBytes(value.data(), static_cast<uint32_t>(value.size()));
  std::vector<uint8_t> wire = builder.EndRecord();
  if (pWire) *pWire = wire;
  return DecodeAll(wire);
}

TEST(P3Encode, RoundTrips) {
  // Values and header bytes that need escaping; fields added out of tag order.
  std::vector<uint8_t> wire;
  std::vector<SRecord> r = Build(0x8E8D, 0, {{0x8F, {0x8D, 0x8E, 0x8F}}, {0x01, {0x8E}}, {0x8D, {}}}, &wire);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nVersion, 0);
  EXPECT_EQ(r[0].nTOR, 0x8E8D);
  const SRecord expected{0, 0x8E8D, 0, {{0x01, {0x8E}}, {0x8D, {}}, {0x8F, {0x8D, 0x8E, 0x8F}}}};
  EXPECT_TRUE(r[0] == expected);
  EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x8E), 1);
  EXPECT_EQ(std::count(wire.begin(), wire.end(), 0x8F), 1);

  // Escaped CRC bytes, low and high: values are tried until the CRC needs escaping there.
  for (int nCrcByte : {4, 5}) {
    bool bFound = false;
    for (uint32_t v = 0; v < 100000 && !bFound; ++v) {
      const std::vector<uint8_t> value = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
      CBuilder builder;
      builder.BeginRecord(1, 0)->AddField(3)->WriteBytes(value.data(), 3);
      wire = builder.EndRecord();
      // Header bytes 1-3 of this frame never need escaping, so the CRC stands at 4 and 5.
      if (wire[nCrcByte] != 0x8D || (nCrcByte == 5 && wire[4] == 0x8D)) continue;
      bFound = true;
      r = DecodeAll(wire);
      ASSERT_EQ(r.size(), 1u) << "crc byte " << nCrcByte;
      EXPECT_EQ(r[0].fields[0].second, value);
    }
    EXPECT_TRUE(bFound) << nCrcByte;
  }

  // Flags bit 0: four-byte lengths carry values over 255 bytes.
  const std::vector<uint8_t> big(300, 0x8E);
  r = Build(4, 1, {{9, big}, {2, {1, 2}}}, &wire);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].nFlags, 1);
  EXPECT_EQ(r[0].fields[1].second, big);
}

TEST(P3Encode, RefusesWhatTheFrameCannotCarry) {
  CBuilder builder;
  EXPECT_TRUE(builder.EndRecord().empty());
  CP3Record* pRecord = builder.BeginRecord(1, 0);
  ASSERT_NE(pRecord, nullptr);
  EXPECT_EQ(builder.BeginRecord(2, 0), nullptr);
  const std::vector<uint8_t> value(256, 0x33);
  pRecord->AddField(1)->WriteBytes(value.data(), 255);
  EXPECT_FALSE(builder.EndRecord().empty());  // 255 bytes still fit one length byte

  pRecord = builder.BeginRecord(1, 0);
  pRecord->AddField(1)->WriteBytes(value.data(), 256);
  EXPECT_TRUE(builder.EndRecord().empty());
  // The refused record is gone: a new one can begin.
  ASSERT_NE(builder.BeginRecord(1, 1), nullptr);
  EXPECT_TRUE(builder.EndRecord().size() > 0);

  // A frame over 65,535 bytes cannot state its length.
  const std::vector<uint8_t> large(40000, 0);
  pRecord = builder.BeginRecord(1, 1);
  pRecord->AddField(1)->WriteBytes(large.data(), 40000);
  pRecord->AddField(2)->WriteBytes(large.data(), 40000);
  EXPECT_TRUE(builder.EndRecord().empty());
}

TEST(P3Field, ValuesAndReads) {
  CP3Record record(1, 0);
  // Writing to an earlier field after a later one keeps both values whole.
  CP3Field* a = record.AddField(1);
  a->WriteUShort(0x1234);
  CP3Field* b = record.AddField(2);
  b->WriteString("ab");
  a->WriteInt64(-5);
  for (int tag = 3; tag < 60; ++tag) record.AddField(static_cast<uint8_t>(tag))->WriteByte(static_cast<uint8_t>(tag));
  EXPECT_EQ(record.AddField(1), a);  // addresses stay put as fields are added
  EXPECT_EQ(record.GetFieldCount(), 59);

  CP3Field* f = record.GetField(1);
  EXPECT_EQ(f->GetLength(), 10u);
  EXPECT_EQ(f->GetUShort(), 0x1234);
  EXPECT_EQ(f->GetInt64(), -5);
  EXPECT_FALSE(f->IsFailed());
  EXPECT_EQ(f->GetUInt(), 0u);  // past the value: zeros and a sticky failure
  EXPECT_TRUE(f->IsFailed());
  EXPECT_EQ(record.GetField(2)->GetString(), "ab");
  EXPECT_EQ(record.GetField(59)->GetByte(), 59);
  EXPECT_EQ(record.GetField(60), nullptr);

  // A string count past the value fails without reading beyond it.
  CP3Field* s = record.AddField(70);
  s->WriteUInt(1000).WriteByte('x');
  std::string text = "old";
  s->Rewind();
  s->ReadString(text);
  EXPECT_TRUE(s->IsFailed());
  EXPECT_TRUE(text.empty());
}

}  // namespace
