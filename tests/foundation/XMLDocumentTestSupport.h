#pragma once
// Checks shared by the XML document tests: the index must describe its text exactly, and an
// edited index must equal the index that a fresh parse of the edited text builds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/XMLDocument.h"

namespace xmltest {

// One element as the index describes it, in document order.
struct Shape {
  std::string name;
  int32_t start, length, startTag, endTag, level, depthInTree;
  bool noEndTag;
  bool operator==(const Shape& o) const {
    return name == o.name && start == o.start && length == o.length && startTag == o.startTag &&
           endTag == o.endTag && level == o.level && depthInTree == o.depthInTree && noEndTag == o.noEndTag;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << s.name << "@" << s.start << "+" << s.length << " tags " << s.startTag << "/" << s.endTag << " level "
            << s.level;
}

// Walks the tree from the document entry and checks every link and every offset against the text.
inline std::vector<Shape> CheckIndex(const CXMLDocument& doc) {
  std::vector<Shape> shapes;
  const std::string& text = doc.GetDocumentText();
  const XmlElementEntry* root = doc.GetElementEntry(0);
  EXPECT_NE(root, nullptr);
  if (!root) return shapes;
  EXPECT_EQ(root->nLength, static_cast<int32_t>(text.size()));
  int32_t nLive = 0;
  // (position, depth) stack of a pre-order walk.
  std::vector<std::pair<int32_t, int32_t>> stack;
  auto pushChildren = [&](int32_t parent, int32_t depth) {
    const XmlElementEntry* p = doc.GetElementEntry(parent);
    std::vector<int32_t> kids;
    int32_t prevEnd = parent ? p->nStart + p->nStartTagLength : 0;
    const int32_t contentEnd = parent ? p->nStart + p->nLength - p->nEndTagLength : p->nLength;
    for (int32_t c = p->iFirstChild; c; c = doc.GetElementEntry(c)->iNext) {
      const XmlElementEntry* e = doc.GetElementEntry(c);
      EXPECT_NE(e, nullptr);
      if (!e) return;
      EXPECT_EQ(e->iParent, parent);
      EXPECT_EQ((e->nFlags & kXmlEntryFirstChild) != 0, c == p->iFirstChild) << "first-child flag at " << c;
      if (c != p->iFirstChild) {
        EXPECT_EQ(doc.GetElementEntry(e->iPrev)->iNext, c);
      }
      EXPECT_GE(e->nStart, prevEnd) << "element " << c << " overlaps its previous sibling";
      prevEnd = e->nStart + e->nLength;
      EXPECT_LE(prevEnd, contentEnd) << "element " << c << " runs past its parent's content";
      kids.push_back(c);
      if (kids.size() > 10000000) return;
    }
    if (!kids.empty()) {
      EXPECT_EQ(doc.GetElementEntry(p->iFirstChild)->iPrev, kids.back()) << "last-child link";
    }
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth);
  };
  pushChildren(0, 0);
  while (!stack.empty()) {
    const auto [pos, depth] = stack.back();
    stack.pop_back();
    ++nLive;
    const XmlElementEntry* e = doc.GetElementEntry(pos);
    EXPECT_EQ(e->nLevel, depth) << "level of " << pos;
    EXPECT_GT(e->nStartTagLength, 1);
    EXPECT_LE(e->nStart + e->nLength, static_cast<int32_t>(text.size()));
    EXPECT_EQ(text[static_cast<size_t>(e->nStart)], '<');
    EXPECT_EQ(text[static_cast<size_t>(e->nStart + e->nStartTagLength - 1)], '>');
    if (e->nEndTagLength) {
      EXPECT_EQ(text.compare(static_cast<size_t>(e->nStart + e->nLength - e->nEndTagLength), 2, "</"), 0);
      EXPECT_EQ(text[static_cast<size_t>(e->nStart + e->nLength - 1)], '>');
    } else {
      EXPECT_EQ(e->nLength, e->nStartTagLength);
    }
    shapes.push_back({doc.GetElementNameAt(pos), e->nStart, e->nLength, e->nStartTagLength, e->nEndTagLength,
                      e->nLevel, depth, (e->nFlags & kXmlEntryNoEndTag) != 0});
    pushChildren(pos, depth + 1);
  }
  EXPECT_EQ(nLive, doc.GetElementCount());
  return shapes;
}

// The edited document's index equals what parsing its text builds.
inline void ExpectIndexMatchesReparse(const CXMLDocument& edited) {
  const std::vector<Shape> have = CheckIndex(edited);
  CXMLDocument fresh;
  fresh.SetDocFlags(edited.GetDocFlags());
  fresh.LoadString(edited.GetDocumentText());
  const std::vector<Shape> want = CheckIndex(fresh);
  ASSERT_EQ(have.size(), want.size()) << edited.GetDocumentText();
  for (size_t i = 0; i < have.size(); ++i) EXPECT_EQ(have[i], want[i]) << "element #" << i;
}

}  // namespace xmltest
