#include <gtest/gtest.h>

#include <random>
#include <string>

#include "foundation/XMLDocument.h"
#include "XMLDocumentTestSupport.h"

namespace {

using xmltest::ExpectIndexMatchesReparse;

TEST(XmlEditing, BuildsAConfigurationFile) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeProcessingInstruction, "xml version=\"1.0\""));
  ASSERT_TRUE(doc.InsertElement("Kernel"));
  EXPECT_EQ(doc.GetDocumentText(), "<?xml version=\"1.0\"?>\r\n<Kernel/>\r\n");
  EXPECT_TRUE(doc.GetDocFlags() & kXmlDocEdited);
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.InsertElement("Language", "1"));
  EXPECT_EQ(doc.GetDocumentText(), "<?xml version=\"1.0\"?>\r\n<Kernel>\r\n<Language>1</Language>\r\n</Kernel>\r\n");
  ASSERT_TRUE(doc.InsertElement("Remote", 0));
  EXPECT_EQ(doc.GetDocumentText(),
            "<?xml version=\"1.0\"?>\r\n<Kernel>\r\n<Language>1</Language>\r\n<Remote>0</Remote>\r\n</Kernel>\r\n");
  ExpectIndexMatchesReparse(doc);
  // The edited document reads back like a loaded one.
  ASSERT_TRUE(doc.FindElement("/Kernel/Remote"));
  EXPECT_EQ(doc.GetContent(), "0");
  EXPECT_TRUE(doc.IsValidDocument());
}

TEST(XmlEditing, ContentByPathCreatesMissingElements) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<settings>\r\n<a>1</a>\r\n</settings>"));
  ASSERT_TRUE(doc.SetContentByPath("/settings/b/c", "deep"));
  ASSERT_TRUE(doc.SetContentByPath("/settings/a", "2"));  // existing: content replaced
  EXPECT_EQ(doc.GetDocumentText(),
            "<settings>\r\n<a>2</a>\r\n<b>\r\n<c>deep</c>\r\n</b>\r\n</settings>");
  ExpectIndexMatchesReparse(doc);
  EXPECT_FALSE(doc.SetContentByPath("/other/x", "v"));    // the root is never created
  EXPECT_FALSE(doc.SetContentByPath("/settings//x", "v"));
  EXPECT_FALSE(doc.SetContentByPath("missing", "v"));     // relative paths only find
  // Steps to be created must be plain names, all of them, or nothing is created.
  for (const char* path : {"/settings/b/c/*", "/settings/n[2]", "/settings/n[@id='1']", "/settings/new/*",
                           "/settings/new/a b", "/settings/new/", "/settings/new//x", "/settings/2nd",
                           "/settings/new/1a"}) {
    EXPECT_FALSE(doc.SetContentByPath(path, "v")) << path;
  }
  EXPECT_EQ(doc.GetDocumentText(),
            "<settings>\r\n<a>2</a>\r\n<b>\r\n<c>deep</c>\r\n</b>\r\n</settings>");
}

TEST(XmlEditing, InsertPositions) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r>\r\n<b/>\r\n<d/>\r\n</r>"));
  ASSERT_TRUE(doc.FindElement("r"));
  ASSERT_TRUE(doc.EnterElement());
  // Before the first child with 0x2000 and no current element.
  ASSERT_TRUE(doc.InsertElement("a", nullptr, kXmlInsertBefore));
  ASSERT_TRUE(doc.FindElement("b"));
  ASSERT_TRUE(doc.InsertElement("c"));  // after the current element
  ASSERT_TRUE(doc.FindElement("d"));
  ASSERT_TRUE(doc.InsertElement("e", "5", kXmlInsertNoBreak));
  EXPECT_EQ(doc.GetDocumentText(), "<r>\r\n<a/>\r\n<b/>\r\n<c/>\r\n<d/><e>5</e>\r\n</r>");
  ExpectIndexMatchesReparse(doc);
  // The new first child is linked as the first child.
  const int32_t r = doc.GetParentPosition();
  EXPECT_EQ(doc.GetElementNameAt(doc.GetElementEntry(r)->iFirstChild), "a");
  ASSERT_TRUE(doc.FindElement("/r/a"));
  ASSERT_TRUE(doc.InsertElement("z", nullptr, kXmlInsertBefore));  // before the current first child
  EXPECT_EQ(doc.GetElementNameAt(doc.GetElementEntry(r)->iFirstChild), "z");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, ChildInsertionKeepsTheCurrentElement) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r><p/></r>"));
  EXPECT_FALSE(doc.InsertElement("x", nullptr, kXmlInsertChild));  // no current element
  ASSERT_TRUE(doc.FindElement("r"));
  const int32_t r = doc.GetCurrentPosition();
  ASSERT_TRUE(doc.InsertElement("q", "1", kXmlInsertChild));
  ASSERT_TRUE(doc.InsertElement("s", "2", kXmlInsertChild));
  EXPECT_EQ(doc.GetCurrentPosition(), r);
  EXPECT_EQ(doc.GetElementNameAt(doc.GetChildPosition()), "s");
  EXPECT_EQ(doc.GetDocumentText(), "<r><p/><q>1</q>\r\n<s>2</s>\r\n</r>");
  // Into an element written as <p/>: it is opened.
  ASSERT_TRUE(doc.FindElement("/r/p"));
  ASSERT_TRUE(doc.InsertElement("in", nullptr, kXmlInsertChild));
  EXPECT_EQ(doc.GetDocumentText(), "<r><p>\r\n<in/>\r\n</p><q>1</q>\r\n<s>2</s>\r\n</r>");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, InsertingShiftsEveryLaterElement) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r><a><a1/><a2>t</a2></a><b><b1/></b><c/></r>"));
  ASSERT_TRUE(doc.FindElement("/r/a/a1"));
  const std::vector<xmltest::Shape> before = xmltest::CheckIndex(doc);
  ASSERT_TRUE(doc.InsertElement("new", "xyz", kXmlInsertNoBreak));
  const int32_t d = static_cast<int32_t>(std::string("<new>xyz</new>").size());
  const std::vector<xmltest::Shape> after = xmltest::CheckIndex(doc);
  ASSERT_EQ(after.size(), before.size() + 1);
  // r, a: enclosing, grown; a1 unchanged; new inserted; a2, b, b1, c moved.
  EXPECT_EQ(after[0].length, before[0].length + d);
  EXPECT_EQ(after[1].length, before[1].length + d);
  EXPECT_EQ(after[2], before[2]);
  EXPECT_EQ(after[3].name, "new");
  for (size_t i = 3; i < before.size(); ++i) {
    EXPECT_EQ(after[i + 1].start, before[i].start + d) << before[i];
    EXPECT_EQ(after[i + 1].length, before[i].length) << before[i];
  }
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, Attributes) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r><e a='1' /><f>x</f></r>"));
  ASSERT_TRUE(doc.FindElement("/r/e"));
  const int32_t e = doc.GetCurrentPosition();
  ASSERT_TRUE(doc.SetAttribute("b", "<&>'\""));
  EXPECT_EQ(doc.GetDocumentText(), "<r><e a='1' b=\"&lt;&amp;&gt;&apos;&quot;\" /><f>x</f></r>");
  ASSERT_TRUE(doc.SetAttribute("a", 22));
  EXPECT_EQ(doc.GetDocumentText(), "<r><e a=\"22\" b=\"&lt;&amp;&gt;&apos;&quot;\" /><f>x</f></r>");
  EXPECT_EQ(doc.GetAttribute(e, "b"), "<&>'\"");
  ExpectIndexMatchesReparse(doc);
  // Into a start tag with content after it, and on a tag without attributes.
  ASSERT_TRUE(doc.SetAttribute(doc.SearchElement(doc.GetParentPosition(), 0, "f"), "k", "v"));
  EXPECT_EQ(doc.GetDocumentText(), "<r><e a=\"22\" b=\"&lt;&amp;&gt;&apos;&quot;\" /><f k=\"v\">x</f></r>");
  ExpectIndexMatchesReparse(doc);
  EXPECT_FALSE(doc.SetAttribute(0, "x", "y"));
  EXPECT_FALSE(doc.SetAttribute(e, "bad name", "y"));

  // An attribute written without a value gets one.
  CXMLDocument opt;
  ASSERT_TRUE(opt.LoadText("<option selected />"));
  opt.FindElement("option");
  ASSERT_TRUE(opt.SetAttribute("selected", "yes"));
  EXPECT_EQ(opt.GetDocumentText(), "<option selected=\"yes\" />");
  ExpectIndexMatchesReparse(opt);
}

TEST(XmlEditing, AttributeEditThatWouldMoveTheEndOfAMangledTagIsRefused) {
  // The tokenizer takes the second "=" as ending the value and tracks the quote after "x=", so
  // the tag ends at the last "/>"; the attribute reader sees "==x=\"y/" as one value. Writing
  // there would cut the tag short.
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r a==x=\"y/>z\"/>"));
  ASSERT_TRUE(doc.FindElement("r"));
  EXPECT_FALSE(doc.SetAttribute("k", "v"));
  EXPECT_EQ(doc.GetDocumentText(), "<r a==x=\"y/>z\"/>");
  EXPECT_FALSE(doc.GetDocFlags() & kXmlDocEdited);
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, AttributeOfTheDeclaration) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeProcessingInstruction, "xml version=\"1.0\""));
  ASSERT_TRUE(doc.SetAttribute(doc.GetCurrentPosition(), "encoding", "UTF-8"));
  ASSERT_TRUE(doc.InsertElement("root", "v"));
  EXPECT_EQ(doc.GetDocumentText(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<root>v</root>\r\n");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, SetContent) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r><a/><b>old</b><c><d/></c><e x='1'/><o></o></r>"));
  const int32_t r = doc.GetElementEntry(0)->iFirstChild;
  auto at = [&](const char* name) { return doc.SearchElement(r, 0, name); };
  ASSERT_TRUE(doc.SetContent(at("a"), "text"));
  ASSERT_TRUE(doc.SetContent(at("b"), "1 < 2"));
  EXPECT_FALSE(doc.SetContent(at("c"), "no"));  // has child elements
  ASSERT_TRUE(doc.SetContent(at("e"), "a]]>b", kXmlInsertCData));
  ASSERT_TRUE(doc.SetContent(at("o"), 42));
  EXPECT_FALSE(doc.SetContent(0, "x"));
  EXPECT_EQ(doc.GetDocumentText(),
            "<r><a>text</a><b>1 &lt; 2</b><c><d/></c><e x='1'><![CDATA[a]]]]><![CDATA[>b]]></e><o>42</o></r>");
  EXPECT_EQ(doc.GetContent(at("e")), "a]]>b");
  EXPECT_EQ(doc.GetContent(at("b")), "1 < 2");
  ExpectIndexMatchesReparse(doc);
  ASSERT_TRUE(doc.SetContent(at("b"), ""));
  EXPECT_EQ(doc.GetContent(at("b")), "");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, ContentSetOverTheCurrentNodeLeavesNoStaleNode) {
  // The current position is the text inside <e>; setting <e>'s content replaces that text, so
  // the reader must not go on reading the old node's range, which now runs past the document.
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r><e>a long text that is replaced</e><f/></r>"));
  ASSERT_TRUE(doc.FindElement("/r/e"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_EQ(doc.MoveToNextNode(), kXmlNodeText);
  ASSERT_TRUE(doc.SetContent(doc.GetParentPosition(), "x"));
  EXPECT_EQ(doc.GetDocumentText(), "<r><e>x</e><f/></r>");
  EXPECT_EQ(doc.GetCurrentNodeType(), 0);
  EXPECT_EQ(doc.GetContent(), "");
  EXPECT_EQ(doc.GetNodeName(), "");
  // Editing goes on from the start of <e>'s content.
  ASSERT_TRUE(doc.MoveToNextNode());
  EXPECT_EQ(doc.GetContent(), "x");
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeComment, "c"));
  EXPECT_EQ(doc.GetDocumentText(), "<r><e>x<!--c-->\r\n</e><f/></r>");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, OpenStartTags) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r></r>"));
  ASSERT_TRUE(doc.FindElement("r"));
  EXPECT_FALSE(doc.InsertElement("br", "text", kXmlInsertOpenTag | kXmlInsertChild));
  ASSERT_TRUE(doc.InsertElement("br", nullptr, kXmlInsertOpenTag | kXmlInsertChild | kXmlInsertNoBreak));
  ASSERT_TRUE(doc.InsertElement("s", nullptr, kXmlInsertSpacedEmpty | kXmlInsertChild | kXmlInsertNoBreak));
  EXPECT_EQ(doc.GetDocumentText(), "<r><br><s /></r>");
  const XmlElementEntry* br = doc.GetElementEntry(doc.SearchElement(doc.GetCurrentPosition(), 0, "br"));
  ASSERT_NE(br, nullptr);
  EXPECT_TRUE(br->nFlags & kXmlEntryNoEndTag);
  // Content given to the open tag closes it.
  ASSERT_TRUE(doc.SetContent(doc.SearchElement(doc.GetCurrentPosition(), 0, "br"), "x"));
  EXPECT_EQ(doc.GetDocumentText(), "<r><br>x</br><s /></r>");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, MarkupNodes) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r><a/></r>"));
  ASSERT_TRUE(doc.FindElement("/r/a"));
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeText, "t<"));  // text gets no line break
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeComment, "c"));
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeCData, "d"));
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeElement, "e"));
  // Without a line break, each node follows the previous one directly.
  EXPECT_EQ(doc.GetDocumentText(), "<r><a/>t&lt;<!--c--><![CDATA[d]]><e/>\r\n</r>");
  EXPECT_EQ(doc.GetNodeName(), "e");
  ExpectIndexMatchesReparse(doc);
  const std::string before = doc.GetDocumentText();
  EXPECT_FALSE(doc.InsertMarkupNode(kXmlNodeCData, "x]]>y"));
  EXPECT_FALSE(doc.InsertMarkupNode(kXmlNodeComment, "x-->y"));
  EXPECT_FALSE(doc.InsertMarkupNode(kXmlNodeProcessingInstruction, "p?><x"));
  EXPECT_FALSE(doc.InsertMarkupNode(kXmlNodeStrayEndTag, "r"));
  EXPECT_FALSE(doc.InsertMarkupNode(kXmlNodeElement, "a b"));
  EXPECT_EQ(doc.GetDocumentText(), before);
  // The current comment node can be rewritten in place.
  ASSERT_TRUE(doc.FindElement("/r"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_EQ(doc.MoveToNextNode(kXmlNodeComment), kXmlNodeComment);
  ASSERT_TRUE(doc.SetContent(doc.GetCurrentPosition(), "longer comment"));
  EXPECT_EQ(doc.GetContent(), "longer comment");
  EXPECT_EQ(doc.GetDocumentText(), "<r><a/>t&lt;<!--longer comment--><![CDATA[d]]><e/>\r\n</r>");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, InsertionsDoNotReplaceContentThatHoldsElements) {
  // Replacing a parent's content while inserting would keep its old child elements in the index,
  // pointing at text that is gone; such an insertion is refused and changes nothing.
  const char* const kText = "<r><a>some long text</a><b x='1'/></r>";
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText(kText));
  ASSERT_TRUE(doc.FindElement("r"));
  EXPECT_FALSE(doc.InsertElement("n", nullptr, kXmlInsertChild | kXmlInsertReplace));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.FindElement("a"));
  EXPECT_FALSE(doc.InsertElement("n", "v", kXmlInsertReplace));
  EXPECT_FALSE(doc.InsertMarkupNode(kXmlNodeComment, "c", kXmlInsertReplace));
  EXPECT_EQ(doc.GetDocumentText(), kText);
  EXPECT_EQ(doc.GetContent(), "some long text");
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, NamesThatWouldBreakTheMarkupAreRefused) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r/>"));
  ASSERT_TRUE(doc.FindElement("r"));
  for (const char* name : {"", "a b", "a>b", "a/b", "x=\"1\"", "<y", "a&b", "t\n"}) {
    EXPECT_FALSE(doc.InsertElement(name, nullptr, kXmlInsertChild)) << name;
    EXPECT_FALSE(doc.SetAttribute(name, "v")) << name;
  }
  EXPECT_FALSE(doc.InsertElement(nullptr));
  EXPECT_EQ(doc.GetDocumentText(), "<r/>");
  EXPECT_FALSE(doc.GetDocFlags() & kXmlDocEdited);
}

TEST(XmlEditing, NamesFollowTheParsersRule) {
  // Names the tokenizer does not open a tag with would make the saved text unreadable.
  for (const char* name : {"1a", "-x", ".x", "@x", "*", "2ndPort", "#a", "$", "[a", "~", "{"}) {
    CXMLDocument doc;
    ASSERT_TRUE(doc.LoadText("<d><r/></d>"));
    ASSERT_TRUE(doc.FindElement("/d/r"));
    const bool bElement = doc.InsertElement(name, nullptr, kXmlInsertChild);
    const bool bAttribute = doc.SetAttribute(name, "v");
    const bool bNode = doc.InsertMarkupNode(kXmlNodeElement, name);
    // Whatever an edit accepts, a fresh parse reads back without complaint.
    CXMLDocument fresh;
    EXPECT_TRUE(fresh.LoadString(doc.GetDocumentText())) << name << ": " << fresh.GetResultText();
    if (name[0] == '~' || name[0] == '{') {
      EXPECT_TRUE(bElement && bNode) << name;  // bytes from "a" up start a name
      continue;
    }
    EXPECT_FALSE(bElement) << name;
    EXPECT_FALSE(bAttribute) << name;
    EXPECT_FALSE(bNode) << name;
    EXPECT_EQ(doc.GetDocumentText(), "<d><r/></d>") << name;
  }
  // Every byte as a one-byte name and inside a name: an accepted name is read back as written.
  for (int b = 1; b < 256; ++b) {
    for (const std::string& name : {std::string(1, static_cast<char>(b)), "a" + std::string(1, static_cast<char>(b))}) {
      CXMLDocument doc;
      ASSERT_TRUE(doc.LoadText("<r/>"));
      ASSERT_TRUE(doc.FindElement("r"));
      if (!doc.InsertElement(name.c_str(), "t", kXmlInsertChild)) continue;
      SCOPED_TRACE(b);
      ExpectIndexMatchesReparse(doc);
      CXMLDocument fresh;
      EXPECT_TRUE(fresh.LoadString(doc.GetDocumentText())) << fresh.GetResultText();
      EXPECT_EQ(fresh.GetElementNameAt(fresh.SearchElement(0, 0, "/r/*")), name);
    }
  }
}

TEST(XmlEditing, SettingKeysAreCheckedBeforeAnythingIsWritten) {
  // A settings key that is no element name must not reach the file: the next start would find
  // the file unreadable and fall back to defaults for every setting.
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<?xml version=\"1.0\"?>\r\n<Server>\r\n<Port>1</Port>\r\n</Server>\r\n"));
  const std::string before = doc.GetDocumentText();
  for (const char* path : {"/Server/2ndPort", "/Server/Ports/2nd", "/Server/new/.x/y", "/Server/-x"})
    EXPECT_FALSE(doc.SetContentByPath(path, "5")) << path;
  EXPECT_EQ(doc.GetDocumentText(), before);
  ASSERT_TRUE(doc.SetContentByPath("/Server/Port2nd", "5"));
  CXMLDocument fresh;
  EXPECT_TRUE(fresh.LoadString(doc.GetDocumentText())) << fresh.GetResultText();
}

TEST(XmlEditing, ElementNodeTakesTheInsideOfOneStartTag) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r><a/></r>"));
  ASSERT_TRUE(doc.FindElement("/r/a"));
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeElement, "e id='1' name=\"x &amp; y\""));
  EXPECT_EQ(doc.GetDocumentText(), "<r><a/><e id='1' name=\"x &amp; y\"/></r>");
  EXPECT_EQ(doc.GetNodeName(), "e");
  EXPECT_EQ(doc.GetAttribute("name"), "x & y");
  ExpectIndexMatchesReparse(doc);
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeElement, "f "));
  ExpectIndexMatchesReparse(doc);
  const std::string before = doc.GetDocumentText();
  // Anything that is not exactly one empty element of a good name.
  for (const char* inside : {"", " ", "e a=1", "e/", "e><x", "e>", "e a='1", "1e", "e a='1'/><x", "!--c--",
                             "?p?", "e&x", "/e"}) {
    EXPECT_FALSE(doc.InsertMarkupNode(kXmlNodeElement, inside)) << inside;
  }
  EXPECT_EQ(doc.GetDocumentText(), before);
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, OpenTagThatAnEndTagOfItsNameWouldCloseIsRefused) {
  struct Case {
    const char* text;
    const char* at;      // path of the element the insertion is made at
    uint32_t flags;
    bool accepted;
  };
  const Case cases[] = {
      {"<x></x>", "/x", kXmlInsertChild, false},                       // inside an element of its name
      {"<x/>", "/x", kXmlInsertChild, false},                          // opening it writes </x>
      {"<x><a/><y><b/></y></x>", "/x/y/b", 0, false},                  // an enclosing element of its name
      {"<r><a/><y></x></y></r>", "/r/a", 0, false},                    // a stray end tag further on
      {"<r><x></x><a/></r>", "/r/a", 0, true},                         // an end tag before it is not its
      {"<r><x></x><a/></r>", "/r/x", kXmlInsertBefore, false},         // before the start of that one: closed by it
      {"<r><a/></r>", "/r/a", kXmlInsertChild, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + c.at);
    CXMLDocument doc;
    doc.LoadText(c.text);
    ASSERT_TRUE(doc.FindElement(c.at));
    EXPECT_EQ(doc.InsertElement("x", nullptr, kXmlInsertOpenTag | c.flags), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(doc.GetDocumentText(), c.text);
    }
    ExpectIndexMatchesReparse(doc);
  }
  // Names compared as the parser compares them.
  CXMLDocument doc;
  doc.SetDocFlags(kXmlDocIgnoreCase);
  ASSERT_TRUE(doc.LoadText("<X></X>"));
  ASSERT_TRUE(doc.FindElement("x"));
  EXPECT_FALSE(doc.InsertElement("x", nullptr, kXmlInsertOpenTag | kXmlInsertChild));
  EXPECT_EQ(doc.GetDocumentText(), "<X></X>");
}

TEST(XmlEditing, RemoveElementAndReuseItsEntries) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r>\r\n<a/>\r\n<b><b1/><b2/></b>\r\n<c/>\r\n</r>"));
  ASSERT_TRUE(doc.FindElement("/r/b"));
  const int32_t b = doc.GetCurrentPosition();
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(doc.GetNodeName(), "a");
  EXPECT_EQ(doc.GetDocumentText(), "<r>\r\n<a/>\r\n<c/>\r\n</r>");
  EXPECT_EQ(doc.GetElementCount(), 3);
  EXPECT_EQ(doc.GetElementEntry(b), nullptr);
  ExpectIndexMatchesReparse(doc);
  ASSERT_TRUE(doc.InsertElement("n"));
  EXPECT_LT(doc.GetCurrentPosition(), 7);  // a released entry was reused, not a new one
  ExpectIndexMatchesReparse(doc);
  // Removing the first child leaves no current element.
  ASSERT_TRUE(doc.FindElement("/r/a"));
  ASSERT_TRUE(doc.RemoveElement());
  EXPECT_EQ(doc.GetCurrentPosition(), 0);
  ExpectIndexMatchesReparse(doc);
}

TEST(XmlEditing, CopiesAreIndependent) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<r><a/><b/></r>"));
  ASSERT_TRUE(doc.FindElement("/r/a"));
  CXMLDocument copy;
  copy = doc;
  EXPECT_EQ(copy.GetCurrentPosition(), doc.GetCurrentPosition());
  ASSERT_TRUE(copy.InsertElement("x"));
  EXPECT_EQ(doc.GetDocumentText(), "<r><a/><b/></r>");
  EXPECT_TRUE(doc.FindElement("b"));
  EXPECT_TRUE(copy.FindElement("b"));
  EXPECT_EQ(copy.GetDocumentText(), "<r><a/><x/>\r\n<b/></r>");
  ExpectIndexMatchesReparse(copy);
  ExpectIndexMatchesReparse(doc);
  CXMLDocument moved(std::move(copy));
  EXPECT_TRUE(moved.FindElement("/r/x"));
  EXPECT_TRUE(copy.LoadText("<z/>"));  // the moved-from document stays usable
}

TEST(XmlEditing, EscapesAndNodeTexts) {
  struct Case {
    const char* in;
    uint32_t flags;
    const char* out;
  };
  const Case cases[] = {
      {"a<b>&'\"", 0, "a&lt;b&gt;&amp;'\""},
      {"a<b>&'\"", kXmlInsertQuotes, "a&lt;b&gt;&amp;&apos;&quot;"},
      {"&amp; &#65; &x_1.y-z; & &; &a b;", kXmlInsertKeepRefs, "&amp; &#65; &x_1.y-z; &amp; &amp;; &amp;a b;"},
      {"&amp;", 0, "&amp;amp;"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeXmlText(c.in, c.flags), c.out) << c.in;
  EXPECT_EQ(WrapCData("x]]>y]]>"), "<![CDATA[x]]]]><![CDATA[>y]]]]><![CDATA[>]]>");
  std::string m;
  EXPECT_TRUE(BuildNodeText(kXmlNodeDoctype, "<!DOCTYPE r>", m));
  EXPECT_EQ(m, "<!DOCTYPE r>");
  EXPECT_TRUE(BuildNodeText(kXmlNodeWhitespace, "\r\n", m));
  EXPECT_EQ(m, "\r\n");
  EXPECT_FALSE(BuildNodeText(kXmlNodeStrayEndTag, "x", m));
  for (const char* notOneDeclaration : {"<x/>", "<!DOCTYPE r> <x/>", "<!DOCTYPE r", ""})
    EXPECT_FALSE(BuildNodeText(kXmlNodeDoctype, notOneDeclaration, m)) << notOneDeclaration;
}

TEST(XmlEditing, LongRandomEditSequenceKeepsTheIndexExact) {
  // Many mixed edits in a fixed pseudo-random order; after each one the index must equal the
  // one a fresh parse builds.
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<?xml version=\"1.0\"?>\r\n<root><a>t</a><b/></root>\r\n"));
  std::mt19937 rng(12345);
  const char* names[] = {"a", "b", "c", "item"};
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    const std::string name = names[rng() % 4];
    switch (rng() % 9) {
      case 0: doc.FindElement(name.c_str()); break;
      case 1: doc.EnterElement(); break;
      case 2: doc.LeaveElement(); break;
      case 3: doc.InsertElement(name.c_str(), rng() % 2 ? "v&" : nullptr, rng() % 2 ? kXmlInsertNoBreak : 0); break;
      case 4: doc.InsertElement(name.c_str(), nullptr, kXmlInsertChild | (rng() % 2 ? kXmlInsertBefore : 0)); break;
      case 5: doc.SetAttribute(name.c_str(), static_cast<int>(rng() % 1000)); break;
      case 6: doc.SetContent(doc.GetCurrentPosition(), rng() % 2 ? "x<y" : "", rng() % 2 ? kXmlInsertCData : 0); break;
      case 7: doc.InsertMarkupNode(kXmlNodeComment, "c"); break;
      case 8:
        if (doc.GetParentPosition() != 0) doc.RemoveElement();
        break;
    }
    ExpectIndexMatchesReparse(doc);
    if (HasFailure()) break;
  }
  // No edit ever wrote text that the parser reports.
  CXMLDocument fresh;
  fresh.LoadString(doc.GetDocumentText());
  EXPECT_FALSE(fresh.GetElementEntry(0)->nFlags & kXmlEntryParseError) << fresh.GetResultText();
}

}  // namespace
