/*
 * Tests the three forms a CZBObject can take through its stream operators: binary in a CZBBuffer,
 * named values in CParameters, and one element of text. A small test type supplies SerializeFields
 * and Serialize, and each test saves one object and loads another.
 */
#include <gtest/gtest.h>

#include "foundation/Parameters.h"
#include "foundation/ZBBuffer.h"
#include "foundation/ZBObject.h"

namespace {

// A small entity in the system's style: id first in the binary form, named form by mask.
class CTestTrack : public CZBObject {
 public:
  CTestTrack() { m_strTypeName = "track"; }
  uint32_t m_nId = 0;
  std::string m_strName;
  int32_t m_nLength = -1;
  int64_t m_nHidden = 0;

  void SerializeFields(CParameters& p, bool bLoad, uint64_t nMask) override {
    if (bLoad) {
      p.Get("id", m_nId);
      p.Get("name", m_strName);
      p.Get("length", m_nLength);
      p.Get("hidden", m_nHidden);
      return;
    }
    // The mask picks fields only when saving; loading asks for every name.
    if (nMask & 1) p.Set("id", m_nId);
    if (nMask & 2) p.Set("name", m_strName);
    if (nMask & 4) p.Set("length", m_nLength);
    if (nMask & (1ull << 63)) p.Set("hidden", m_nHidden);
  }

  // Saving writes the id but loading does not read it. The caller must take the id off first, or
  // its bytes would be used as the length of the name.
  void Serialize(CZBBuffer& b, bool bLoad) override {
    if (bLoad) {
      b.ReadString(m_strName).ReadInt(m_nLength);
    } else {
      b.WriteUInt(m_nId).WriteString(m_strName).WriteInt(m_nLength);
    }
  }
};

TEST(ZBObject, BinaryFormReaderStartsAfterTheId) {
  CTestTrack src;
  src.m_nId = 12;
  src.m_strName = "Velodrome";
  src.m_nLength = 250;
  CZBBuffer b;
  b << src;
  b.WriteInt(-7);  // whatever follows must stay untouched by the reader
  b.Rewind();
  CTestTrack dst;
  dst.m_nId = b.GetUInt();
  b >> dst;
  EXPECT_EQ(dst.m_nId, 12u);
  EXPECT_EQ(dst.m_strName, "Velodrome");
  EXPECT_EQ(dst.m_nLength, 250);
  EXPECT_EQ(b.GetInt(), -7);
}

TEST(ZBObject, NamedOperatorsUseEveryBitButTheTop) {
  CTestTrack t;
  t.m_nId = 3;
  t.m_nHidden = 99;
  CParameters p;
  // This operator's mask leaves out bit 63, the one that the hidden field needs.
  p << t;
  EXPECT_TRUE(p.Contains("id"));
  EXPECT_TRUE(p.Contains("length"));
  EXPECT_FALSE(p.Contains("hidden"));

  // Loading treats this text as no value, so the name keeps what it held.
  p.Set("name", "(NULL)");
  CTestTrack back;
  back.m_strName = "unchanged";
  p >> back;
  EXPECT_EQ(back.m_nId, 3u);
  EXPECT_EQ(back.m_strName, "unchanged");
}

TEST(ZBObject, TextFormIsOneElementNamedAfterTheType) {
  CTestTrack t;
  t.m_nId = 5;
  t.m_strName = "A \"B\"";
  std::string text;
  text << t;
  EXPECT_EQ(text.rfind("<track ", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 4), "/>\r\n");
  CTestTrack back;
  text >> back;
  EXPECT_EQ(back.m_nId, 5u);
  EXPECT_EQ(back.m_strName, "A \"B\"");
}

}  // namespace
