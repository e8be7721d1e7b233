// Parses arbitrary bytes as an XML document, reads it back through path queries, names,
// attributes and contents, converts it, and edits it along a script taken from the input.
//
// Input: document bytes, then the edit script, then one byte giving the script's length. The
// first script byte picks the document flags (case-blind names, the byte-order mark to save
// with); each further op picks one move or edit and its arguments (every insert flag, before-node
// and child inserts, open tags, element nodes, content of text, processing-instruction and
// comment nodes, attributes, reference-keeping escapes, paths).
//
// Checked: the index always describes its text; when the document was well-formed, after every
// op the index equals the one that parsing the edited text builds, and at the end a save that
// succeeds loads back to the same text (zero bytes, which reading drops, aside) unless the save
// reported characters the encoding lacks.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentEncoding.h"
#include "fuzz/FuzzScript.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Shape {
  std::string name;
  int32_t start, length, startTag, endTag, level;
  bool noEndTag;
  bool operator!=(const Shape& o) const {
    return name != o.name || start != o.start || length != o.length || startTag != o.startTag ||
           endTag != o.endTag || level != o.level || noEndTag != o.noEndTag;
  }
};

// Walks the whole tree in document order: links, levels and offsets must agree with each other
// and the text.
std::vector<Shape> Walk(const CXMLDocument& doc) {
  std::vector<Shape> shapes;
  const std::string& text = doc.GetDocumentText();
  const XmlElementEntry* top = doc.GetElementEntry(0);
  Check(top && top->nLength == static_cast<int32_t>(text.size()));
  std::vector<std::pair<int32_t, int32_t>> stack;  // (element, its level), next on top
  auto pushChildren = [&](int32_t parent, int32_t level) {
    const XmlElementEntry* p = doc.GetElementEntry(parent);
    std::vector<int32_t> kids;
    int32_t end = parent ? p->nStart + p->nStartTagLength : 0;
    const int32_t contentEnd = parent ? p->nStart + p->nLength - p->nEndTagLength : p->nLength;
    for (int32_t c = p->iFirstChild; c; c = doc.GetElementEntry(c)->iNext) {
      const XmlElementEntry* e = doc.GetElementEntry(c);
      Check(e != nullptr && e->iParent == parent && e->nLevel == level);
      Check(((e->nFlags & kXmlEntryFirstChild) != 0) == (c == p->iFirstChild));
      Check(e->nStart >= end && e->nStart + e->nLength <= contentEnd);
      Check(text[static_cast<size_t>(e->nStart)] == '<');
      Check(text[static_cast<size_t>(e->nStart + e->nStartTagLength - 1)] == '>');
      Check(e->nEndTagLength ? text[static_cast<size_t>(e->nStart + e->nLength - 1)] == '>'
                             : e->nLength == e->nStartTagLength);
      end = e->nStart + e->nLength;
      kids.push_back(c);
      Check(kids.size() <= static_cast<size_t>(doc.GetElementCount()));
    }
    if (!kids.empty()) Check(doc.GetElementEntry(p->iFirstChild)->iPrev == kids.back());
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, level);
  };
  pushChildren(0, 0);
  while (!stack.empty()) {
    const auto [pos, level] = stack.back();
    stack.pop_back();
    const XmlElementEntry* e = doc.GetElementEntry(pos);
    shapes.push_back({doc.GetElementNameAt(pos), e->nStart, e->nLength, e->nStartTagLength, e->nEndTagLength, level,
                      (e->nFlags & kXmlEntryNoEndTag) != 0});
    Check(shapes.size() <= static_cast<size_t>(doc.GetElementCount()));
    pushChildren(pos, level + 1);
  }
  Check(shapes.size() == static_cast<size_t>(doc.GetElementCount()));
  return shapes;
}

// The edited index equals the index a fresh parse of the edited text builds.
void CheckAgainstFreshParse(const CXMLDocument& doc, const XmlLimits& limits) {
  const std::vector<Shape> edited = Walk(doc);
  CXMLDocument fresh;
  fresh.SetLimits(limits);
  fresh.SetDocFlags(doc.GetDocFlags());
  fresh.LoadString(doc.GetDocumentText());
  const std::vector<Shape> parsed = Walk(fresh);
  Check(edited.size() == parsed.size());
  for (size_t i = 0; i < edited.size(); ++i) Check(!(edited[i] != parsed[i]));
}

// The edit script, with the picks the edits take from it.
class CScript : public CFuzzScript {
 public:
  using CFuzzScript::CFuzzScript;
  bool More() const { return !AtEnd(); }
  template <size_t N>
  const char* Pick(const char* const (&table)[N]) {
    const uint8_t b = Byte();
    if (b % (N + 1) == N) return Raw();  // a text of the script's own bytes
    return table[b % (N + 1)];
  }
  // Up to 15 bytes of the script as a text (it ends at a zero byte, as a C text does).
  const char* Raw() {
    const std::vector<uint8_t> bytes = Bytes(Byte() & 15);
    m_raw.assign(bytes.begin(), bytes.end());
    return m_raw.c_str();
  }
  uint32_t Flags() {
    static const uint32_t kBits[] = {kXmlInsertCData,  kXmlInsertNoBreak, kXmlInsertSpacedEmpty, kXmlInsertKeepRefs,
                                     kXmlInsertOpenTag, kXmlInsertQuotes, kXmlInsertBefore,     kXmlInsertChild};
    const uint8_t b = Byte();
    uint32_t f = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1u << i)) f |= kBits[i];
    if ((Byte() & 0x1F) == 0x1F) f |= kXmlInsertReplace;  // refused by insertions; SetContent uses it
    return f;
  }

 private:
  std::string m_raw;
};

const char* const kNames[] = {"a", "b", "x", "item", "r", "A", "_n", ":n", "\xE9t", "n2",
                              "1a", "-x", ".x", "a b", "", "*", "a&b", "settings"};
const char* const kTexts[] = {nullptr, "", "v", "x<y&z>", "a]]>b", "--", "a-->b", "?>", "p?><x", "&amp;&foo;&#65;",
                              "\xE9\x80", "  ", "\r\n", "<!DOCTYPE d>", "e a='1'", "e a=1", "e/", "x",
                              "xml version=\"1.0\" encoding=\"UTF-8\"", "xml version=\"1.0\" encoding=\"ISO-8859-1\"",
                              "xml version=\"1.0\" encoding=\"utf-7\""};
const char* const kPaths[] = {nullptr, "*", "//*", "/*/*", "a", "x", "item[2]", "*[@a]", "*[b]", "/", "//x", "r/a"};
const char* const kSetPaths[] = {"/r/a", "/settings/x/y", "/settings/Port", "/r/2nd", "/*/n", "/r/a b", "a", "/r//x"};
const int kMasks[] = {0, kXmlNodeText | kXmlNodeWhitespace, kXmlNodeProcessingInstruction, kXmlNodeComment,
                      kXmlNodeCData, kXmlNodeDoctype, kXmlNodeElement};

void RunScript(CXMLDocument& doc, CScript& script, bool bWellFormed, const XmlLimits& limits) {
  for (int nOps = 0; script.More() && nOps < 48; ++nOps) {
    switch (script.Byte() % 15) {
      case 0: doc.FindElement(script.Pick(kPaths)); break;
      case 1: doc.EnterElement(); break;
      case 2: doc.LeaveElement(); break;
      case 3: doc.MoveToNextNode(kMasks[script.Byte() % (sizeof kMasks / sizeof kMasks[0])]); break;
      case 4: {
        const char* name = script.Pick(kNames);
        const char* text = script.Pick(kTexts);
        doc.InsertElement(name, text, script.Flags());
        break;
      }
      case 5: {
        const char* name = script.Pick(kNames);
        doc.InsertElement(name, static_cast<int>(script.Byte()) - 100, script.Flags());
        break;
      }
      case 6: {
        static const int kTypes[] = {kXmlNodeElement, kXmlNodeText, kXmlNodeWhitespace, kXmlNodeCData,
                                     kXmlNodeProcessingInstruction, kXmlNodeComment, kXmlNodeDoctype,
                                     kXmlNodeStrayEndTag};
        const int nType = kTypes[script.Byte() % 8];
        const char* text = script.Pick(kTexts);
        doc.InsertMarkupNode(nType, text, script.Flags());
        break;
      }
      case 7: {
        // The current node: an element, or text, a comment, a processing instruction... .
        const char* text = script.Pick(kTexts);
        doc.SetContent(doc.GetCurrentPosition(), text, script.Flags());
        break;
      }
      case 8: {
        const char* text = script.Pick(kTexts);
        doc.SetContent(doc.GetParentPosition(), text, script.Flags());
        break;
      }
      case 9: {
        const char* name = script.Pick(kNames);
        const char* value = script.Pick(kTexts);
        doc.SetAttribute(doc.GetCurrentPosition(), name, value, script.Flags());
        break;
      }
      case 10: {
        const char* name = script.Pick(kNames);
        doc.SetAttribute(doc.GetChildPosition(), name, static_cast<int>(script.Byte()), 0);
        break;
      }
      case 11: doc.RemoveElement(); break;
      case 12: {
        const char* path = script.Pick(kSetPaths);
        doc.SetContentByPath(path, script.Pick(kTexts), script.Flags());
        break;
      }
      case 13: {
        CXMLDocument copy(doc);
        doc = std::move(copy);
        break;
      }
      case 14: doc.FindElement("//*"); break;
    }
    if (bWellFormed) CheckAgainstFreshParse(doc, limits);
    else Walk(doc);
  }
}

// A save that succeeds must load back to the same text.
void CheckSaveAndLoad(CXMLDocument& doc, const XmlLimits& limits) {
  static const std::string path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/fuzz_xml_" + std::to_string(getpid()) + ".xml";
  }();
  const std::string text = doc.GetDocumentText();
  if (!doc.SaveFile(path)) {
    Check(!doc.GetResultText().empty());
    return;
  }
  const bool bLost = doc.GetResultText().find("lost") != std::string::npos;
  CXMLDocument back;
  back.SetLimits(limits);
  back.SetDocFlags(doc.GetDocFlags() & kXmlDocIgnoreCase);
  const bool bLoaded = back.LoadFile(path);
  unlink(path.c_str());
  Check(bLoaded || !back.GetResultText().empty());
  if (bLost) return;
  std::string want;
  for (char ch : text)
    if (ch) want += ch;
  Check(back.GetDocumentText() == want);
  Check((back.GetDocFlags() & kXmlDocEncodingFlags) == (doc.GetDocFlags() & kXmlDocEncodingFlags));
}

void CheckReading(CXMLDocument& doc, const std::string& text) {
  static const char* const kQueries[] = {nullptr, "*", "//*", "/*/*", "*[2]", "*[@a]", "*[@a='1']", "*[b]",
                                         "a/b/c", "//a", "/", "*[@a=&lt;]", "*[3]/*[1]"};
  for (const char* path : kQueries) {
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 16)) return 0;
  const size_t nScript = std::min<size_t>(data[size - 1], size - 1);
  const size_t nText = size - 1 - nScript;
  const std::string text(reinterpret_cast<const char*>(data), nText);
  CScript script(data + nText, nScript);
  const uint8_t nSetup = script.Byte();

  XmlLimits limits;
  limits.nMaxDepth = 64;
  limits.nMaxElements = 20000;
  CXMLDocument doc;
  doc.SetLimits(limits);
  if (nSetup & 1) doc.SetDocFlags(kXmlDocIgnoreCase);
  const bool bValid = doc.LoadString(text);
  Check(bValid || !doc.GetResultText().empty());
  Walk(doc);
  CheckReading(doc, text);

  if (text.size() > (1 << 14)) return 0;
  static const uint32_t kMarks[] = {0, kXmlDocUtf8Bom, kXmlDocUtf16LE, kXmlDocUtf16BE};
  doc.SetDocFlags(doc.GetDocFlags() | kMarks[(nSetup >> 1) & 3]);
  if (!bValid) doc.FindElement("/");  // edits still may not break the index
  RunScript(doc, script, bValid, limits);
  if (bValid) CheckSaveAndLoad(doc, limits);
  return 0;
}
