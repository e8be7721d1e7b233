// Parses arbitrary bytes as an XML document, reads it back through path queries, names,
// attributes and contents, and edits it. The index must always describe its text; after edits
// of a well-formed document it must equal the index that parsing the edited text builds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentEncoding.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Shape {
  int32_t start, length, startTag, endTag, level;
  bool operator!=(const Shape& o) const {
    return start != o.start || length != o.length || startTag != o.startTag || endTag != o.endTag || level != o.level;
  }
};

// Walks the whole tree: links, levels and offsets must agree with each other and the text.
std::vector<Shape> Walk(const CXMLDocument& doc) {
  std::vector<Shape> shapes;
  const std::string& text = doc.GetDocumentText();
  const XmlElementEntry* top = doc.GetElementEntry(0);
  Check(top && top->nLength == static_cast<int32_t>(text.size()));
  std::vector<std::pair<int32_t, int32_t>> stack;  // (parent, level of its children)
  stack.emplace_back(0, 0);
  while (!stack.empty()) {
    const auto [parent, level] = stack.back();
    stack.pop_back();
    const XmlElementEntry* p = doc.GetElementEntry(parent);
    int32_t last = 0;
    int32_t end = parent ? p->nStart + p->nStartTagLength : 0;
    for (int32_t c = p->iFirstChild; c; c = doc.GetElementEntry(c)->iNext) {
      const XmlElementEntry* e = doc.GetElementEntry(c);
      Check(e != nullptr && e->iParent == parent && e->nLevel == level);
      Check(e->nStart >= end && e->nStart + e->nLength <= static_cast<int32_t>(text.size()));
      Check(text[static_cast<size_t>(e->nStart)] == '<');
      Check(text[static_cast<size_t>(e->nStart + e->nStartTagLength - 1)] == '>');
      Check(e->nEndTagLength ? text[static_cast<size_t>(e->nStart + e->nLength - 1)] == '>'
                             : e->nLength == e->nStartTagLength);
      end = e->nStart + e->nLength;
      shapes.push_back({e->nStart, e->nLength, e->nStartTagLength, e->nEndTagLength, e->nLevel});
      stack.emplace_back(c, level + 1);
      last = c;
      Check(shapes.size() <= static_cast<size_t>(doc.GetElementCount()));
    }
    if (last) Check(doc.GetElementEntry(p->iFirstChild)->iPrev == last);
  }
  Check(shapes.size() == static_cast<size_t>(doc.GetElementCount()));
  return shapes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  CXMLDocument doc;
  XmlLimits limits;
  limits.nMaxDepth = 64;
  limits.nMaxElements = 20000;
  doc.SetLimits(limits);
  const bool bValid = doc.LoadString(text);
  Check(bValid || !doc.GetResultText().empty());
  Walk(doc);

  static const char* const kPaths[] = {nullptr, "*", "//*", "/*/*", "*[2]", "*[@a]", "*[@a='1']", "*[b]",
                                       "a/b/c", "//a", "/", "*[@a=&lt;]", "*[3]/*[1]"};
  for (const char* path : kPaths) {
    const int32_t hit = doc.SearchElement(0, 0, path);
    Check(hit == 0 || doc.GetElementEntry(hit) != nullptr);
  }
  // Every element: its name, an attribute and its content; every node of the root.
  int32_t visited = 0;
  while (doc.FindElement("//*") && ++visited < 2000) {
    doc.GetNodeName();
    doc.GetAttribute("a");
    doc.HasAttribute("b");
    doc.GetContent();
  }
  CXMLDocument walker(doc);
  walker.FindElement("/");
  walker.EnterElement();
  for (int i = 0; i < 500 && walker.MoveToNextNode(); ++i) {
    walker.GetNodeName();
    walker.GetContent();
    walker.GetAttribute("version");
  }
  ReadDeclaredCharset(text);
  UnescapeXmlText(text.c_str());
  // The same bytes as a file's contents in the encodings a file may have.
  int64_t nMulti = 0;
  IsValidUtf8(text.data(), text.size(), &nMulti);
  for (int from : {kCodePageUtf8, kCodePageUtf16, 28591, 932, 65000}) {
    std::string ansi;
    bool bLost = false;
    const int64_t n = ConvertCodePages(kAnsiCodePage, from, text.data(), text.size(), ansi, bLost);
    Check(n == static_cast<int64_t>(ansi.size()) && ansi.size() <= text.size());
  }
  std::string wide;
  bool bLost = false;
  ConvertCodePages(kCodePageUtf32, kCodePageUtf16, text.data(), text.size(), wide, bLost);
  std::string narrow;
  ConvertCodePages(kCodePageUtf8, kCodePageUtf32, wide.data(), wide.size(), narrow, bLost);

  // Edits of a well-formed document keep the index exact.
  if (bValid && doc.FindElement("/")) {
    const std::string value = text.substr(0, 16);
    doc.SetAttribute("z", value.c_str());
    doc.InsertElement("n", value.c_str(), kXmlInsertChild);
    doc.EnterElement();
    doc.FindElement();
    doc.SetContent(doc.GetCurrentPosition(), "x<y", kXmlInsertCData);
    doc.InsertMarkupNode(kXmlNodeComment, "c");
    doc.InsertElement("m", nullptr, kXmlInsertBefore);
    if (doc.FindElement("n")) doc.RemoveElement();
    const std::vector<Shape> edited = Walk(doc);
    CXMLDocument fresh;
    fresh.SetLimits(limits);
    fresh.LoadString(doc.GetDocumentText());
    const std::vector<Shape> parsed = Walk(fresh);
    Check(edited.size() == parsed.size());
    for (size_t i = 0; i < edited.size(); ++i) Check(!(edited[i] != parsed[i]));
  }
  return 0;
}
