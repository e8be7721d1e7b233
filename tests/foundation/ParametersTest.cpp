/*
 * Exercises a named set of string values and binary blobs through its typed access, comparison,
 * binary form, one-line text form, key walks and merging. Typed setters store text, and typed
 * getters parse that text again, so many tests check both the stored string and the number read
 * back. The binary tests write into a buffer, rewind it and load it into another set; without the
 * rewind, reading would not start at the first byte. Damaged input must fail and, for a full load,
 * leave the set empty.
 */
#include <gtest/gtest.h>

#include <clocale>

#include "foundation/Parameters.h"
#include "foundation/ZBBuffer.h"

namespace {

TEST(ParametersTyped, UnsignedIdsAboveTwoToThe31RoundTrip) {
  CParameters p;
  p.Set("id", static_cast<uint32_t>(2147483649u));
  EXPECT_EQ(p.GetString("id"), "2147483649");
  uint32_t u = 0;
  int32_t i = 0;
  ASSERT_TRUE(p.Get("id", u));
  ASSERT_TRUE(p.Get("id", i));
  EXPECT_EQ(u, 0x80000001u);
  // The text 2147483649 does not fit int32_t, yet the read succeeds and keeps the 32 bits:
  // 2147483649 - 4294967296 = -2147483647.
  EXPECT_EQ(i, -2147483647);
}

TEST(ParametersTyped, SetterTextsAndGetters) {
  CParameters p;
  p.Set("d", -1.25);
  p.Set("b", static_cast<uint8_t>(255));
  p.Set("s", static_cast<int16_t>(-3));
  p.Set("us", static_cast<uint16_t>(65535));
  p.Set("i64", static_cast<int64_t>(-9000000000ll));
  // A numeric key is turned into its decimal text, so 7u and "7" name the same entry.
  p.Set(7u, "seven");
  EXPECT_EQ(p.GetString("d"), "-1.250000");
  EXPECT_EQ(p.GetString("b"), "255");
  EXPECT_EQ(p.GetString("s"), "-3");
  EXPECT_EQ(p.GetString("us"), "65535");
  EXPECT_EQ(p.GetString("i64"), "-9000000000");
  EXPECT_EQ(p.GetString("7"), "seven");
  double d = 0; uint8_t b = 0; int16_t s = 0; uint16_t us = 0; int64_t i64 = 0;
  EXPECT_TRUE(p.Get("d", d)); EXPECT_EQ(d, -1.25);
  EXPECT_TRUE(p.Get("b", b)); EXPECT_EQ(b, 255);
  EXPECT_TRUE(p.Get("s", s)); EXPECT_EQ(s, -3);
  EXPECT_TRUE(p.Get("us", us)); EXPECT_EQ(us, 65535);
  EXPECT_TRUE(p.Get("i64", i64)); EXPECT_EQ(i64, -9000000000ll);
  EXPECT_EQ(p.GetInt64("i64"), -9000000000ll);
  // A missing key gives the largest int64_t here, but 0.0 from GetDouble. Callers that must tell
  // missing from real values should use Get, which returns a bool.
  EXPECT_EQ(p.GetInt64("absent"), 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(p.GetDouble("absent"), 0.0);
}

TEST(ParametersTyped, NullAndUnparsableValuesLeaveOutUntouched) {
  CParameters p;
  p.Set("n", "(NULL)");
  // Parsing must use up the whole text: "12abc" fails and does not yield 12.
  p.Set("bad", "12abc");
  p.Set("blank", "");
  for (const char* key : {"n", "bad", "blank", "absent"}) {
    SCOPED_TRACE(key);
    int32_t i = 5; double d = 5; int64_t i64 = 5;
    EXPECT_FALSE(p.Get(key, i)); EXPECT_EQ(i, 5);
    EXPECT_FALSE(p.Get(key, d)); EXPECT_EQ(d, 5);
    EXPECT_FALSE(p.Get(key, i64)); EXPECT_EQ(i64, 5);
  }
  // The text "(NULL)" marks a value as null: the key is present and GetString still returns the
  // marker, but IsSet and Get treat it as having no value.
  EXPECT_FALSE(p.IsSet("n"));
  EXPECT_TRUE(p.Contains("n"));
  EXPECT_EQ(p.GetString("n"), "(NULL)");
  std::string s = "x";
  EXPECT_FALSE(p.Get("n", s));
  EXPECT_EQ(s, "x");
}

TEST(ParametersTyped, NumbersIgnoreTheProcessLocale) {
  // A decimal-comma locale must not change what is written or read.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // Copied into a string because a later setlocale call may overwrite the text that the returned
  // pointer refers to.
  std::string saved = old ? old : "C";
  // If neither locale is installed, setlocale returns null and changes nothing, so the checks
  // below then run under the old locale.
  if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  CParameters p;
  p.Set("d", 1.5);
  double d = 0;
  const bool bOk = p.Get("d", d);
  // Restored before the first expectation, so the comma locale does not leak into later tests
  // whatever the outcome.
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(p.GetString("d"), "1.500000");
  EXPECT_TRUE(bOk);
  EXPECT_EQ(d, 1.5);
}

TEST(ParametersEquality, BothMapsComparedFullyInBothDirections) {
  CParameters a, b;
  a.Set("a", "1");
  b.Set("a", "1");
  EXPECT_TRUE(a == b);

  CParameters withBlob = b;
  withBlob.Set("blob", std::vector<uint8_t>{1});
  EXPECT_FALSE(a == withBlob);
  EXPECT_FALSE(withBlob == a);

  // Same counts, different content: one value against one blob.
  CParameters onlyBlob;
  // Both sets hold one entry under the same key "a", so comparing total counts or keys alone would
  // call them equal.
  onlyBlob.Set("a", std::vector<uint8_t>{1});
  EXPECT_FALSE(onlyBlob == a);
  EXPECT_FALSE(a == onlyBlob);

  // Blob bytes count.
  CParameters x, y;
  x.Set("k", std::vector<uint8_t>{1, 2});
  y.Set("k", std::vector<uint8_t>{1, 3});
  EXPECT_FALSE(x == y);

  // Names are not compared; values are.
  CParameters n1("one"), n2("two");
  n1.Set("v", 1);
  n2.Set("v", 1);
  EXPECT_TRUE(n1 == n2);
  n2.Set("v", 2);
  EXPECT_FALSE(n1 == n2);
}

TEST(ParametersBinary, EmptySetIsEightZeroBytesAndLoadClearsName) {
  CParameters empty;
  CZBBuffer b;
  // The second argument picks the direction: false writes the set to the buffer, true loads it
  // from there. An empty set is just two four-byte counts, values then blobs, both zero.
  empty.Serialize(b, false);
  ASSERT_EQ(b.GetLength(), 8u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(b.GetData()[i], 0);

  CParameters src;
  src.Set("z", "last");
  src.Set("a", "first");
  src.Set("blob", std::vector<uint8_t>{0, 255});
  CZBBuffer b2;
  b2 << src;
  b2.Rewind();
  CParameters dst("named");
  dst.Set("stale", 1);
  b2 >> dst;
  EXPECT_FALSE(b2.IsFailed());
  EXPECT_EQ(dst.GetName(), "");
  EXPECT_TRUE(dst == src);
  EXPECT_FALSE(dst.Contains("stale"));
}

TEST(ParametersBinary, TruncatedOrHostileInputFailsWithEmptySet) {
  CParameters src;
  src.Set("key", "value");
  src.Set("blob", std::vector<uint8_t>{1, 2, 3});
  CZBBuffer full;
  src.Serialize(full, false);
  // Tries each proper prefix, from no bytes up to one byte short, so the cut falls within counts,
  // lengths and contents in turn. Entries read before the cut must not remain in the set.
  for (uint32_t cut = 0; cut < full.GetLength(); ++cut) {
    CZBBuffer part;
    part.WriteBytes(full.GetData(), cut);
    part.Rewind();
    CParameters dst;
    EXPECT_FALSE(dst.Serialize(part, true)) << cut;
    EXPECT_EQ(dst.GetValueCount() + dst.GetBlobCount(), 0u) << cut;
  }
  CZBBuffer hostile;
  hostile.WriteUInt(0x10000000);  // claims 268 million pairs in four bytes
  hostile.Rewind();
  CParameters dst;
  EXPECT_FALSE(dst.Serialize(hostile, true));
}

TEST(ParametersBinary, NegativeCountsFailTheLoad) {
  // Counts are written unsigned; one that reads negative cannot come from a writer.
  struct Case {
    const char* label;
    uint32_t nValues;
    uint32_t nBlobs;
  };
  // Read as int32_t, 0xFFFFFFFF is -1 and 0x80000000 is the lowest value. Each count is tried
  // alone and then both together, so neither check can hide behind the other.
  const Case cases[] = {{"values", 0xFFFFFFFFu, 0}, {"blobs", 0, 0x80000000u}, {"both", 0x80000001u, 0xFFFFFFFEu}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CZBBuffer b;
    b.WriteUInt(c.nValues);
    b.WriteUInt(c.nBlobs);
    b.Rewind();
    CParameters dst("named");
    dst.Set("stale", 1);
    EXPECT_FALSE(dst.Serialize(b, true));
    EXPECT_TRUE(b.IsFailed());
    EXPECT_EQ(dst.GetValueCount() + dst.GetBlobCount(), 0u);
  }
  CZBBuffer b;
  b.WriteUInt(0xFFFFFFFFu);
  b.Rewind();
  CParameters merged;
  merged.Set("keep", 1);
  // ReadValues takes only the value section, so a single count is enough input to make it fail.
  EXPECT_FALSE(merged.ReadValues(b));
  EXPECT_TRUE(b.IsFailed());
}

TEST(ParametersBinary, ReadValuesMergesWithoutClearing) {
  CParameters a;
  a.Set("x", 1);
  CZBBuffer b;
  // WriteValues and ReadValues are a pair without the blob section; unlike a full load, reading
  // adds to what the target already holds.
  a.WriteValues(b);
  b.Rewind();
  CParameters dst;
  dst.Set("keep", 2);
  ASSERT_TRUE(dst.ReadValues(b));
  EXPECT_EQ(dst.GetString("x"), "1");
  EXPECT_EQ(dst.GetString("keep"), "2");
}

TEST(ParametersText, WritesOneLineWithEscapedValues) {
  CParameters p("run");
  p.Set("a", 1);
  p.Set("b", "x&y");
  std::string text;
  text << p;
  EXPECT_EQ(text, "<run a=\"1\" b=\"x&amp;y\"/>\r\n");
  CParameters empty("run");
  std::string t2;
  t2 << empty;
  // With no attributes, the space after the name is still written before the closing slash.
  EXPECT_EQ(t2, "<run />\r\n");
}

TEST(ParametersText, ReadsQuotedAttributesOnly) {
  std::string text = "junk <x a=\"1\" b='2' c=3 d=\"4\" e=\"&lt;&amp;lt;\"/> <x z=\"9\"/>";
  CParameters p("x");
  p.Set("old", 1);
  text >> p;
  // The four are a, b, d and e: c has no quotes, and z belongs to a second element that is not
  // read.
  EXPECT_EQ(p.GetValueCount(), 4u);
  EXPECT_EQ(p.GetString("a"), "1");
  EXPECT_EQ(p.GetString("b"), "2");
  EXPECT_EQ(p.GetString("d"), "4");
  // Entities are decoded in a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again to
  // "<".
  EXPECT_EQ(p.GetString("e"), "<&lt;");
  EXPECT_FALSE(p.Contains("c"));
  EXPECT_FALSE(p.Contains("old"));

  CParameters other("y");
  other.Set("kept", 1);
  text >> other;  // no element named y: nothing changes
  EXPECT_EQ(other.GetString("kept"), "1");
}

TEST(ParametersText, EveryKeyAndValueReadsBack) {
  // Keys that are not one plain token are written quoted; plain ones as they always were.
  const char* const kKeys[] = {"plain", "a b", "a/b", "a>b", "a=b", "", "\"q", "'q", "a\"b", "x&amp;y", "<", "?",
                               "!x", "a\\b", "tab\t", "line\r\n", "k'"};
  CParameters p("run");
  for (const char* key : kKeys) p.Set(key, std::string("v of ") + key);
  // The explicit length 3 keeps the NUL and the y; built from the bare literal, the string would
  // end after x.
  p.Set("nul", std::string("x\0y", 3));
  std::string text;
  text << p;
  CParameters back("run");
  text >> back;
  EXPECT_TRUE(back == p) << text;
  for (const char* key : kKeys) EXPECT_EQ(back.GetString(key), std::string("v of ") + key) << key;

  CParameters small("run");
  small.Set("a b", 1);
  small.Set("c", 2);
  std::string line;
  line << small;
  EXPECT_EQ(line, "<run \"a b\"=\"1\" c=\"2\"/>\r\n");
  // A quoted token that no "=" follows is no key, as before.
  std::string odd = "<run a=\"1\" \"lost\" \"x\" b=\"2\"/>";
  CParameters fromOdd("run");
  odd >> fromOdd;
  // Only a and b count. The stray quoted tokens are skipped without taking b's value or ending the
  // element.
  EXPECT_EQ(fromOdd.GetValueCount(), 2u);
  EXPECT_EQ(fromOdd.GetString("b"), "2");
}

TEST(ParametersText, EmbeddedNulEndsNothingAndTerminates) {
  std::string text("<x a=\"1\" \0junk b=\"2\"/>", 23);
  CParameters p("x");
  text >> p;  // must terminate
  EXPECT_EQ(p.GetString("a"), "1");
}

TEST(ParametersText, OverlongTokensAreCut) {
  std::string text = "<x k=\"" + std::string(10000, 'v') + "\"/>";
  CParameters p("x");
  text >> p;
  // Of the 10,000 characters 4095 are kept, and the read still stores the key instead of failing.
  EXPECT_EQ(p.GetString("k").size(), 4095u);
}

TEST(ParametersIteration, KeysInByteOrderAndSurviveRemoval) {
  CParameters p;
  for (const char* k : {"b", "a", "c", "B"}) p.Set(k, 1);
  std::vector<std::string> seen;
  // An empty string ends the walk, so this loop form suits only sets without an empty key.
  for (std::string k = p.GetFirstKey(); !k.empty(); k = p.GetNextKey()) {
    seen.push_back(k);
    // Removing the current key must not lose the place: the next call still gives "b".
    if (k == "a") p.Remove("a");
  }
  // Byte order puts "B" (0x42) before "a" (0x61), so capitals come ahead of small letters.
  EXPECT_EQ(seen, (std::vector<std::string>{"B", "a", "b", "c"}));
  p.Set("blob2", std::vector<uint8_t>{});
  p.Set("blob1", std::vector<uint8_t>{});
  EXPECT_EQ(p.GetFirstBlobKey(), "blob1");
  EXPECT_EQ(p.GetNextBlobKey(), "blob2");
  EXPECT_EQ(p.GetNextBlobKey(), "");
  // Asking again past the last key stays at the end and does not wrap round to "blob1".
  EXPECT_EQ(p.GetNextBlobKey(), "");
}

TEST(ParametersWhole, MergeCopyAndClear) {
  CParameters a("a"), b("b");
  a.Set("x", 1);
  a.Set("blob", std::vector<uint8_t>{1});
  b.Set("x", 2);
  b.Set("y", 3);
  // The merged set wins on shared keys, so x goes from 1 to 2, while the blob, which b lacks,
  // stays.
  a.Merge(b);
  EXPECT_EQ(a.GetString("x"), "2");
  EXPECT_EQ(a.GetString("y"), "3");
  EXPECT_EQ(a.GetBlobCount(), 1u);
  CParameters c;
  c = a;
  EXPECT_EQ(c.GetName(), "a");
  EXPECT_TRUE(c == a);
  a.Clear("fresh");
  EXPECT_EQ(a.GetName(), "fresh");
  EXPECT_EQ(a.GetValueCount() + a.GetBlobCount(), 0u);
  EXPECT_EQ(c.GetBlobCount(), 1u);  // the copy owns its own blobs
  EXPECT_TRUE(a.HasPair("x", "2") == false);
  EXPECT_TRUE(c.HasPair("x", "2"));
}

}  // namespace
