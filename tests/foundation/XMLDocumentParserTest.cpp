/*
 * Tests the tokenizer and the element index that CXMLDocument builds on top of it. The tokenizer
 * tests call ParseMarkupNode on a bare XmlScanCursor, which moves forward by one token per call.
 * The parse tests load whole texts and compare validity, the result message, the element count and
 * single index entries. A failed load can still leave an index, so many broken inputs also go
 * through xmltest::CheckIndex, which compares links and offsets with the text. Entry 0 stands for
 * the document itself and its first child is the root element.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/XMLDocument.h"
#include "XMLDocumentTestSupport.h"

namespace {

struct TokenCase {
  const char* text;
  int type;
  // Bytes the token covers, delimiters included. Text stops before the next tag, so four letters
  // followed by a tag give 4.
  int32_t length;
  bool empty;           // empty-element tag
  const char* message;  // token text of malformed markup ("" when not checked)
};

// Each row is scanned from offset 0 with a single call, so what follows the first token must not
// affect it. Malformed markup has a length too: a bad tag runs through its closing bracket or
// stops before the next opening one, which lets scanning resume there. Unterminated markup takes
// everything up to the end.
TEST(XmlTokenizer, OneNodeTable) {
  const TokenCase cases[] = {
      {"<a/>", kXmlNodeElement, 4, true, ""},
      {"<a />", kXmlNodeElement, 5, true, ""},
      {"<a x='1'/>", kXmlNodeElement, 10, true, ""},
      {"<a x=1/>", kXmlNodeElement, 8, false, ""},   // the slash belongs to the unquoted value
      {"<a b/>", kXmlNodeElement, 6, false, ""},
      {"<a x='>'>rest", kXmlNodeElement, 9, false, ""},  // ">" inside quotes does not end the tag
      {"<a x=\">\" y='<'>", kXmlNodeElement, 15, false, ""},
      {"</abc >", kXmlNodeEndTag, 7, false, ""},
      {"text<b>", kXmlNodeText, 4, false, ""},
      {" \r\n\t<b>", kXmlNodeWhitespace, 4, false, ""},
      {"  x <b>", kXmlNodeText, 4, false, ""},
      {"<!--a>b-->", kXmlNodeComment, 10, false, ""},
      {"<!-- -- -->z", kXmlNodeComment, 11, false, ""},
      {"<![CDATA[x>y]]>", kXmlNodeCData, 15, false, ""},
      {"<![CDATA[]]]>", kXmlNodeCData, 13, false, ""},
      {"<?xml version=\"1.0\"?>", kXmlNodeProcessingInstruction, 21, false, ""},
      {"<!DOCTYPE r [ <!ELEMENT r ANY> ]>", kXmlNodeDoctype, 33, false, ""},
      {"<!DOCTYPE r [ <!ENTITY e \"a>b\"> <!-- c>d --> ]><r/>", kXmlNodeDoctype, 47, false, ""},
      {"<!ENTITY x 'a>b'>", kXmlNodeDoctype, 17, false, ""},
      {"< a>", kXmlTokenMalformed, 4, false, "Incorrect tag name character at offset 0"},
      {"<1a>", kXmlTokenMalformed, 4, false, "Incorrect tag name character at offset 0"},
      {"<!x>", kXmlTokenMalformed, 4, false, "Incorrect ! tag at offset 0"},
      {"<!-x>", kXmlTokenMalformed, 5, false, "Incorrect comment tag at offset 0"},
      {"<![X>", kXmlTokenMalformed, 5, false, "Incorrect tag at offset 0"},
      {"< a <b>", kXmlTokenMalformed, 4, false, "Incorrect tag name character at offset 0"},
      {"<!-- open", kXmlTokenMalformed, 9, false, "Comment at offset 0 unterminated"},
      {"<a x='1", kXmlTokenMalformed, 7, false, "Element tag at offset 0 unterminated"},
      {"</a", kXmlTokenMalformed, 3, false, "Element end tag at offset 0 unterminated"},
      {"<![CDATA[x]]", kXmlTokenMalformed, 12, false, "CDATA Section at offset 0 unterminated"},
      {"<?pi x", kXmlTokenMalformed, 6, false, "Processing instruction at offset 0 unterminated"},
      {"<?>", kXmlTokenMalformed, 3, false, "Processing instruction at offset 0 unterminated"},
      {"<!DOCTYPE r [ <!ELEMENT r ANY>", kXmlTokenMalformed, 30, false, "Doctype at offset 0 unterminated"},
      {"<", kXmlTokenMalformed, 1, false, "tag at offset 0 unterminated"},
      {"<!-", kXmlTokenMalformed, 3, false, "tag at offset 0 unterminated"},
  };
  for (const TokenCase& tc : cases) {
    SCOPED_TRACE(tc.text);
    const std::string text = tc.text;
    XmlScanCursor c;
    c.pText = text.data();
    // nEnd is one past the last readable byte. The cursor only points into text, so text must
    // outlive it.
    c.nEnd = static_cast<int32_t>(text.size());
    XmlMarkupToken t;
    EXPECT_EQ(ParseMarkupNode(c, t), tc.type);
    EXPECT_EQ(t.nType, tc.type);
    EXPECT_EQ(t.nLength, tc.length);
    // The scan started at 0, so the new scan position and the token length are the same number.
    EXPECT_EQ(c.nScan, tc.length);
    EXPECT_EQ((t.nFlags & kXmlTokenEmptyElement) != 0, tc.empty);
    if (*tc.message) {
      EXPECT_EQ(t.strText, tc.message);
    }
  }
}

TEST(XmlTokenizer, NamesAndTheEnd) {
  const std::string text = "<Kernel a='1'></Kernel><?xml-stylesheet x?>";
  XmlScanCursor c;
  c.pText = text.data();
  c.nEnd = static_cast<int32_t>(text.size());
  XmlMarkupToken t;
  ASSERT_EQ(ParseMarkupNode(c, t), kXmlNodeElement);
  EXPECT_EQ(t.strText, "Kernel");
  ASSERT_EQ(ParseMarkupNode(c, t), kXmlNodeEndTag);
  // nTokenEnd is the offset of the name's last character, not one past it. The name runs from 16
  // to 21 here, so its length is 21 - 16 + 1 = 6.
  EXPECT_EQ(text.substr(c.nTokenStart, c.nTokenEnd - c.nTokenStart + 1), "Kernel");
  ASSERT_EQ(ParseMarkupNode(c, t), kXmlNodeProcessingInstruction);
  EXPECT_EQ(t.strText, "xml-stylesheet");
  // Calling again at the end is allowed and gives a token of length 0, so a scanning loop can stop
  // on this type.
  EXPECT_EQ(ParseMarkupNode(c, t), kXmlTokenEnd);
  EXPECT_EQ(t.nLength, 0);
  // The bound is respected even when the text goes on.
  c.nScan = 0;
  // Only the opening bracket and the letters Kern may be seen now. The closing bracket lies past
  // the bound, so the tag counts as unterminated and the scan stops exactly at 5.
  c.nEnd = 5;
  EXPECT_EQ(ParseMarkupNode(c, t), kXmlTokenMalformed);
  EXPECT_EQ(t.strText, "Element tag at offset 0 unterminated");
  EXPECT_EQ(c.nScan, 5);
}

struct ParseCase {
  const char* text;
  bool valid;
  const char* result;
  // Elements in the index, ended or not; the document entry at position 0 is not counted.
  int32_t elements;
};

// Structural errors do not empty the index: a second root element is still counted, and an end tag
// without a partner leaves the enclosing element in place. Letter case matters by default, which
// is why an upper-case start tag and a lower-case end tag do not pair.
TEST(XmlParse, DocumentsAndMessages) {
  const ParseCase cases[] = {
      {"", false, "Empty document", 0},
      {"   \r\n", false, "No root element", 0},
      {"<a/>", true, "", 1},
      {"<?xml version=\"1.0\"?>\r\n<Kernel><Language>1</Language></Kernel>\r\n", true, "", 2},
      {"<!DOCTYPE r [ <!ELEMENT r ANY> ]><r><!-- c --><![CDATA[<x>]]></r>", true, "", 1},
      {"<a>x</a><b/>", false, "Root element has sibling", 2},
      {"</x>", false, "No root element", 0},
      {"<a><b></a>", false, "End tag 'a' at offset 7 does not match start tag 'b' at offset 3", 2},
      {"<a></b></a>", false, "No start tag for end tag 'b' at offset 3", 1},
      {"<a x=1/>", false, "Element 'a' at offset 0 not ended", 1},
      // Both close as not ended and so stand side by side at the top.
      {"<a><b>", false, "Root element has sibling", 2},
      {"<a>text", false, "Element 'a' at offset 0 not ended", 1},
      {"<a>< b></a>", false, "Incorrect tag name character at offset 3", 1},
      {"<a><!-- x</a>", false, "Comment at offset 3 unterminated", 1},
      {"<A></a>", false, "No start tag for end tag 'a' at offset 3", 1},
      // Only the first message of a parse is kept.
      {"<a></x></y></a>", false, "No start tag for end tag 'x' at offset 3", 1},
  };
  for (const ParseCase& pc : cases) {
    SCOPED_TRACE(pc.text);
    CXMLDocument doc;
    EXPECT_EQ(doc.LoadText(pc.text), pc.valid);
    EXPECT_EQ(doc.IsValidDocument(), pc.valid);
    EXPECT_EQ(doc.GetResultText(), pc.result);
    EXPECT_EQ(doc.GetElementCount(), pc.elements);
    // Runs for the failing rows as well, because a rejected document must still have links and
    // offsets that fit its text.
    xmltest::CheckIndex(doc);
  }
}

TEST(XmlParse, EmptyElementEntries) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<a/>"));
  const int32_t root = doc.GetElementEntry(0)->iFirstChild;
  const XmlElementEntry* e = doc.GetElementEntry(root);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->nStart, 0);
  // With no end tag, the start tag is the whole element, so both lengths are 4.
  EXPECT_EQ(e->nStartTagLength, 4);
  EXPECT_EQ(e->nLength, 4);
  EXPECT_EQ(e->nEndTagLength, 0);
  EXPECT_EQ(e->iPrev, root);  // the only child names itself as the last child
  EXPECT_TRUE(e->nFlags & kXmlEntryFirstChild);
}

TEST(XmlParse, UnendedElementHandsItsChildrenToItsParent) {
  // b is not ended: it covers only its start tag, c and d become b's following siblings, and the
  // error inside b moves up to a.
  CXMLDocument doc;
  // The stray opening bracket before x is malformed markup that ends where the d tag begins, so d
  // is still indexed. When the end tag of a arrives, b is still open; it is cut back to its start
  // tag, and c and d move up to level 1.
  EXPECT_FALSE(doc.LoadText("<a><b><c/>< x<d>y</d></a>"));
  const std::vector<xmltest::Shape> shapes = xmltest::CheckIndex(doc);
  ASSERT_EQ(shapes.size(), 4u);
  EXPECT_EQ(shapes[0].name, "a");
  EXPECT_EQ(shapes[1].name, "b");
  EXPECT_EQ(shapes[1].length, 3);
  EXPECT_TRUE(shapes[1].noEndTag);
  EXPECT_EQ(shapes[2].name, "c");
  EXPECT_EQ(shapes[2].level, 1);
  EXPECT_EQ(shapes[3].name, "d");
  EXPECT_EQ(shapes[3].level, 1);
  const int32_t a = doc.GetElementEntry(0)->iFirstChild;
  const int32_t b = doc.GetElementEntry(a)->iFirstChild;
  // Three marks are told apart: a carries the flag for an error inside it, b has given that flag
  // up together with its children, and the document entry records that the parse failed.
  EXPECT_TRUE(doc.GetElementEntry(a)->nFlags & kXmlEntryErrorInside);
  EXPECT_FALSE(doc.GetElementEntry(b)->nFlags & kXmlEntryErrorInside);
  EXPECT_TRUE(doc.GetElementEntry(0)->nFlags & kXmlEntryParseError);
}

TEST(XmlParse, UnendedChainFlattensInDocumentOrder) {
  // Five nested unended elements, each with an ended child before the next: all end up as
  // children of the root in document order, each at level 1.
  std::string text = "<r>";
  // Gives u0, k0, u1, k1 and so on. Every k is an empty element and no u is closed, so the end tag
  // of r has to settle five open elements at once.
  for (int i = 0; i < 5; ++i) text += "<u" + std::to_string(i) + "><k" + std::to_string(i) + "/>";
  text += "</r>";
  CXMLDocument doc;
  EXPECT_FALSE(doc.LoadText(text.c_str()));
  const std::vector<xmltest::Shape> shapes = xmltest::CheckIndex(doc);
  ASSERT_EQ(shapes.size(), 11u);
  for (size_t i = 1; i < shapes.size(); ++i) {
    EXPECT_EQ(shapes[i].level, 1) << shapes[i];
    // Odd indexes are u elements and even ones k elements, numbered by pair: i = 3 gives u1 and i
    // = 4 gives k1, since (4 - 1) / 2 is 1.
    EXPECT_EQ(shapes[i].name, std::string(i % 2 ? "u" : "k") + std::to_string((i - 1) / 2));
  }
}

TEST(XmlParse, ManyElementsSpanSegments) {
  std::string text = "<r>";
  for (int i = 0; i < 70000; ++i) text += "<i/>";
  text += "</r>";
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadString(text));
  EXPECT_EQ(doc.GetElementCount(), 70001);
  // The cursor must stand on r before it is entered. The loop's searches then run over the
  // children of r, each going on from the element found last.
  ASSERT_TRUE(doc.FindElement("r"));
  ASSERT_TRUE(doc.EnterElement());
  int32_t last = 0;
  int n = 0;
  while (doc.FindElement("i")) {
    last = doc.GetCurrentPosition();
    ++n;
  }
  EXPECT_EQ(n, 70000);
  EXPECT_EQ(last >> 16, 1);  // the 70,001st entry lies in the second segment
  // The root's start tag takes 3 bytes and each child 4, so the last of the 70,000 children begins
  // at 279999.
  EXPECT_EQ(doc.GetElementEntry(last)->nStart, 3 + 4 * 69999);
  // A copy carries the whole index.
  CXMLDocument copy(doc);
  EXPECT_EQ(copy.GetElementEntry(last)->nStart, 3 + 4 * 69999);
  EXPECT_EQ(copy.GetCurrentPosition(), last);
}

TEST(XmlParse, LimitsGiveAClearErrorAndKeepWhatCameBefore) {
  XmlLimits limits;
  limits.nMaxDepth = 3;
  CXMLDocument deep;
  deep.SetLimits(limits);
  // a, b and c fill the three allowed levels. The start tag of d, at offset 9, would open a fourth
  // and is refused, which leaves three elements.
  EXPECT_FALSE(deep.LoadText("<a><b><c><d/></c></b></a>"));
  EXPECT_EQ(deep.GetResultText(), "Element at offset 9 is nested deeper than 3 levels");
  EXPECT_EQ(deep.GetElementCount(), 3);
  xmltest::CheckIndex(deep);
  // Exactly three levels pass, and the same object can load again after a failure.
  EXPECT_TRUE(deep.LoadText("<a><b><c/></b></a>"));

  // Starts again from the defaults, so the earlier depth limit plays no part in this check.
  limits = XmlLimits();
  limits.nMaxElements = 2;
  CXMLDocument many;
  many.SetLimits(limits);
  EXPECT_FALSE(many.LoadText("<a><b/><c/></a>"));
  EXPECT_EQ(many.GetResultText(), "Element at offset 7 exceeds the limit of 2 elements");
  xmltest::CheckIndex(many);

  limits = XmlLimits();
  limits.nMaxTextSize = 10;
  CXMLDocument big;
  big.SetLimits(limits);
  // 5 + 5 + 6 = 16 bytes against a limit of 10. Here no text is kept, whereas the depth limit
  // above keeps the elements that came before.
  EXPECT_FALSE(big.LoadText("<abc>12345</abc>"));
  EXPECT_EQ(big.GetResultText(), "Document of 16 bytes exceeds the limit of 10 bytes");
  EXPECT_EQ(big.GetDocumentText(), "");
  EXPECT_TRUE(big.LoadText("<a>1</a>"));
}

TEST(XmlParse, DefaultDepthLimitStopsHostileNesting) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "<a>";
  CXMLDocument doc;
  EXPECT_FALSE(doc.LoadString(text));
  // Each start tag takes 3 bytes, so the 257th begins at 256 * 3 = 768 and parsing stops there.
  EXPECT_EQ(doc.GetResultText(), "Element at offset 768 is nested deeper than 256 levels");
  EXPECT_EQ(doc.GetElementCount(), 256);
  xmltest::CheckIndex(doc);
}

TEST(XmlParse, DeclaredEntitiesAreNeverExpanded) {
  // An internal subset that would expand to gigabytes, and an external entity: both stay text.
  const char* text =
      "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<r v=\"&c;\">&c;&x;</r>";
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText(text));
  ASSERT_TRUE(doc.FindElement("r"));
  // References come back letter for letter, in content as well as in attribute values.
  EXPECT_EQ(doc.GetContent(), "&c;&x;");
  EXPECT_EQ(doc.GetAttribute("v"), "&c;");
}

TEST(XmlParse, EveryPrefixOfADocumentParsesSafely) {
  // Cut-off input of every length: a message, never a crash, and an index that fits the text.
  const std::string full =
      "<?xml version=\"1.0\"?><!DOCTYPE k [<!ENTITY e 'v'>]><k a=\"1\" b='>'><!--c--><x><![CDATA[d]]>"
      "</x><y z='w'/>t&amp;<?p q?></k>";
  // The upper bound is inclusive. Only the last length is valid, because the root's end tag is the
  // final thing in the text and any shorter prefix cuts it.
  for (size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    CXMLDocument doc;
    const bool bValid = doc.LoadString(full.substr(0, n));
    EXPECT_EQ(bValid, n == full.size());
    if (!bValid) {
      EXPECT_FALSE(doc.GetResultText().empty());
    }
    xmltest::CheckIndex(doc);
  }
}

TEST(XmlParse, IgnoreCaseMatchesEndTags) {
  CXMLDocument doc;
  // Set before loading, because end tags are matched to start tags during the parse.
  doc.SetDocFlags(kXmlDocIgnoreCase);
  EXPECT_TRUE(doc.LoadText("<Kernel></KERNEL>"));
  CXMLDocument exact;
  EXPECT_FALSE(exact.LoadText("<Kernel></KERNEL>"));
}

}  // namespace
