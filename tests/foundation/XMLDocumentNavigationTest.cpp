#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/XMLDocument.h"
#include "XMLDocumentTestSupport.h"

namespace {

const char* const kKernel =
    "<?xml version=\"1.0\"?>\r\n"
    "<Kernel>\r\n"
    "<Language>1</Language>\r\n"
    "<Remote>0</Remote>\r\n"
    "<list><item n='1'/><entry id='7' tag='a'/><item n='2'/><entry id=\"8\"><label>x</label></entry>"
    "<item n='3'/><entry id='&#55;' x='b'/><option selected /></list>\r\n"
    "</Kernel>\r\n";

// The "n", "tag" or name of the element a path finds from the given starting point.
std::string Probe(CXMLDocument& doc, const char* path) {
  const int32_t hit = doc.SearchElement(doc.GetParentPosition(), doc.GetCurrentPosition(), path);
  if (!hit) return "-";
  std::string id = doc.GetAttribute(hit, "n");
  if (id.empty()) id = doc.GetAttribute(hit, "id");
  return doc.GetElementNameAt(hit) + id;
}

TEST(XmlNavigation, RootAndLevels) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText(kKernel));
  EXPECT_FALSE(doc.LeaveElement());  // the document level has no parent
  EXPECT_FALSE(doc.EnterElement());  // nothing is current yet
  ASSERT_TRUE(doc.FindElement("Kernel"));
  EXPECT_EQ(doc.GetNodeName(), "Kernel");
  const int32_t kernel = doc.GetCurrentPosition();
  EXPECT_FALSE(doc.FindElement("Kernel"));  // the root has no sibling
  EXPECT_EQ(doc.GetCurrentPosition(), kernel);
  EXPECT_FALSE(doc.LeaveElement());

  ASSERT_TRUE(doc.EnterElement());
  EXPECT_EQ(doc.GetParentPosition(), kernel);
  EXPECT_EQ(doc.GetCurrentPosition(), 0);
  ASSERT_TRUE(doc.FindElement("Remote"));
  EXPECT_EQ(doc.GetContent(), "0");
  const int32_t remote = doc.GetCurrentPosition();
  // Leaving remembers the child, entering again resumes there.
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(doc.GetCurrentPosition(), kernel);
  EXPECT_EQ(doc.GetChildPosition(), remote);
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_EQ(doc.GetCurrentPosition(), remote);
  EXPECT_FALSE(doc.FindElement("Language"));  // searches only after the current element
}

TEST(XmlNavigation, NullPathStepsThroughChildrenAndNamesRepeat) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText(kKernel));
  ASSERT_TRUE(doc.FindElement("/Kernel/list"));
  ASSERT_TRUE(doc.EnterElement());
  std::vector<std::string> all;
  while (doc.FindElement()) all.push_back(doc.GetNodeName());
  EXPECT_EQ(all, (std::vector<std::string>{"item", "entry", "item", "entry", "item", "entry", "option"}));
  ASSERT_TRUE(doc.LeaveElement());
  ASSERT_TRUE(doc.EnterElement());  // resumes after the last child
  EXPECT_FALSE(doc.FindElement());
  doc.LeaveElement();
  doc.FindElement("/Kernel/list");
  doc.EnterElement();
  std::string ns;
  while (doc.FindElement("item")) ns += doc.GetAttribute("n");
  EXPECT_EQ(ns, "123");
}

TEST(XmlNavigation, PathQueries) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText(kKernel));
  struct Case {
    const char* path;
    const char* found;
  };
  // From inside list, before its first child.
  ASSERT_TRUE(doc.FindElement("/Kernel/list"));
  ASSERT_TRUE(doc.EnterElement());
  const Case inside[] = {
      {"item", "item1"},
      {"*", "item1"},
      {"item[3]", "item3"},
      {"item[4]", "-"},
      {"entry[2]", "entry8"},
      {"entry[@id='7']", "entry7"},
      {"entry[@id=\"8\"]", "entry8"},
      {"entry[@id=8]", "entry8"},
      {"entry[@x]", "entry7"},   // the third entry, whose id is written "&#55;"
      {"entry[@id='&#55;']", "entry7"},
      {"entry[@id='9']", "-"},
      {"entry[label]", "entry8"},
      {"entry[nothing]", "-"},
      {"*[@n='2']", "item2"},
      {"option[@selected='selected']", "option"},
      {"/Kernel/Language", "Language"},
      {"/Kernel/list/entry[label]/label", "label"},
      {"/Other/Language", "-"},
      {"/", "Kernel"},
      {"//label", "label"},
      {"//label/x", "-"},
      {"//Remote", "-"},      // "//" searches onwards from here, not back
      {"entry[@id='7'", "-"},  // unclosed bracket
      {"item[1]tail", "item1"},
      {"Language", "-"},      // not a child of list
  };
  for (const Case& c : inside) EXPECT_EQ(Probe(doc, c.path), c.found) << c.path;

  // item[3] counts from the first item after the current position.
  ASSERT_TRUE(doc.FindElement("item[2]"));
  EXPECT_EQ(doc.GetAttribute("n"), "2");
  EXPECT_EQ(Probe(doc, "item[2]"), "-");
  EXPECT_EQ(Probe(doc, "item"), "item3");
  // "//" runs on through the rest of the document, outside the current parent.
  CXMLDocument other;
  ASSERT_TRUE(other.LoadText("<r><a><x i='1'/></a><b><x i='2'/></b></r>"));
  ASSERT_TRUE(other.FindElement("/r/a/x"));
  EXPECT_TRUE(other.FindElement("//x"));
  EXPECT_EQ(other.GetAttribute("i"), "2");
}

TEST(XmlNavigation, AbsolutePathFromAnywhereChecksTheRootName) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<settings><Language>2</Language></settings>"));
  EXPECT_FALSE(doc.FindElement("/Kernel/Language"));
  ASSERT_TRUE(doc.FindElement("/settings/Language"));
  EXPECT_EQ(doc.GetContent(), "2");
  EXPECT_EQ(doc.GetParentPosition(), doc.GetElementEntry(0)->iFirstChild);
}

TEST(XmlNavigation, IgnoreCaseFlag) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText("<Kernel Mode='x'><Sub/></Kernel>"));
  EXPECT_FALSE(doc.FindElement("KERNEL"));
  doc.SetDocFlags(doc.GetDocFlags() | kXmlDocIgnoreCase);
  ASSERT_TRUE(doc.FindElement("KERNEL"));
  EXPECT_EQ(doc.GetAttribute("mode"), "x");
  EXPECT_TRUE(doc.FindElement("/kernel/SUB"));
}

TEST(XmlNavigation, Attributes) {
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadText(
      "<r a=\"1 &amp; 2\" b='x\"y' c = 'spaced' d=unquoted selected e=\"&lt;&gt;&quot;&apos;\" f=''/>"));
  ASSERT_TRUE(doc.FindElement("r"));
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"a", "1 & 2"}, {"b", "x\"y"}, {"c", "spaced"}, {"d", "unquoted"}, {"selected", "selected"},
      {"e", "<>\"'"}, {"f", ""},     {"g", ""},       {"r", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(doc.GetAttribute(c.name), c.value) << c.name;
  EXPECT_TRUE(doc.HasAttribute("f"));
  EXPECT_TRUE(doc.HasAttribute("selected"));
  EXPECT_FALSE(doc.HasAttribute("g"));
  EXPECT_FALSE(doc.HasAttribute("r"));  // the tag name is not an attribute
  // An attribute without a value is followed by another: it still reads as its own name.
  CXMLDocument opt;
  ASSERT_TRUE(opt.LoadText("<option selected value='3'/>"));
  opt.FindElement("option");
  EXPECT_EQ(opt.GetAttribute("selected"), "selected");
  EXPECT_EQ(opt.GetAttribute("value"), "3");
  EXPECT_EQ(opt.GetAttribute(0, "value"), "");
}

TEST(XmlNavigation, Contents) {
  struct Case {
    const char* text;
    const char* content;
  };
  const Case cases[] = {
      {"<a>1 &lt; 2</a>", "1 < 2"},
      {"<a>x<![CDATA[<y>]]>z</a>", "x<y>z"},
      {"<a>x<!-- c --><?p?>y</a>", "xy"},
      {"<a><![CDATA[&amp;]]></a>", "&amp;"},
      {"<a><b/></a>", ""},
      {"<a/>", ""},
      {"<a></a>", ""},
      {"<a>  </a>", "  "},
      {"<a>\r\n<![CDATA[x]]>\r\n</a>", "x"},
      {"<a> 1 <![CDATA[x]]></a>", " 1 x"},
  };
  for (const Case& c : cases) {
    CXMLDocument doc;
    ASSERT_TRUE(doc.LoadText(c.text)) << c.text;
    doc.FindElement();
    EXPECT_EQ(doc.GetContent(), c.content) << c.text;
  }
}

TEST(XmlNavigation, Unescape) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"&#65;&#x41;&#X41;", "AAA"},
      {"&lt;&amp;&gt;&apos;&quot;", "<&>'\""},
      {"&AMP;&Lt;", "&<"},          // names are also found lowered
      {"&eacute;&Eacute;", "\xE9\xC9"},  // case pairs keep their own characters
      {"&euro;&#8364;&#x20AC;", "\x80\x80\x80"},
      {"&nbsp;&thetasym;", "\xA0&thetasym;"},  // Greek theta is not in Windows-1252
      {"&unknown;&#0;&#;&#x;&amp", "&unknown;&#0;&#;&#x;&amp"},
      {"&#12354;&#99999999;&#x110000;&#xD800;", "&#12354;&#99999999;&#x110000;&#xD800;"},
      {"&#129;", "&#129;"},         // a byte that Windows-1252 leaves undefined
      {"&abcdefghi;&#0000065;", "&abcdefghi;A"},
      {"a & b", "a & b"},
      {"&\xE9;", "&\xE9;"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeXmlText(c.in), c.out) << c.in;
}

TEST(XmlNavigation, NonElementNodes) {
  CXMLDocument doc;
  // The stray end tag makes the document invalid; navigation still works on its index.
  EXPECT_FALSE(doc.LoadText(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE cfg><cfg>a&lt;b<!--note--><x/>"
      "<![CDATA[raw]]></y><?pi data?>\r\n</cfg>"));
  // Document level: declaration, DOCTYPE, then the root.
  EXPECT_EQ(doc.MoveToNextNode(), kXmlNodeProcessingInstruction);
  EXPECT_EQ(doc.GetNodeName(), "xml");
  EXPECT_EQ(doc.GetAttribute("encoding"), "ISO-8859-1");
  EXPECT_TRUE(doc.HasAttribute("version"));
  EXPECT_EQ(doc.MoveToNextNode(), kXmlNodeDoctype);
  EXPECT_EQ(doc.GetNodeName(), "cfg");
  EXPECT_EQ(doc.GetAttribute("x"), "");
  EXPECT_EQ(doc.MoveToNextNode(), kXmlNodeElement);
  ASSERT_TRUE(doc.EnterElement());
  struct Step {
    int type;
    const char* name;
    const char* content;
  };
  const Step steps[] = {
      {kXmlNodeText, "#text", "a<b"},
      {kXmlNodeComment, "#comment", "note"},
      {kXmlNodeElement, "x", ""},
      {kXmlNodeCData, "#cdata-section", "raw"},
      {kXmlNodeStrayEndTag, "y", "y"},
      {kXmlNodeProcessingInstruction, "pi", "pi data"},
      {kXmlNodeWhitespace, "#text", "\r\n"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(doc.MoveToNextNode(), s.type) << s.name;
    EXPECT_EQ(doc.GetNodeName(), s.name);
    EXPECT_EQ(doc.GetContent(), s.content) << s.name;
  }
  EXPECT_EQ(doc.MoveToNextNode(), 0);
  // With a mask only the wanted kinds are visited.
  ASSERT_TRUE(doc.FindElement("/cfg"));
  ASSERT_TRUE(doc.EnterElement());
  EXPECT_EQ(doc.MoveToNextNode(kXmlNodeComment | kXmlNodeCData), kXmlNodeComment);
  EXPECT_EQ(doc.MoveToNextNode(kXmlNodeComment | kXmlNodeCData), kXmlNodeCData);
  EXPECT_EQ(doc.GetCurrentPosition(), doc.SearchElement(doc.GetParentPosition(), 0, "x"));
  EXPECT_EQ(doc.MoveToNextNode(kXmlNodeComment | kXmlNodeCData), 0);
}

TEST(XmlNavigation, NodesStopAtTheNextIndexedElement) {
  // In a damaged text an edit can put an element right behind a fragment such as "<r", which the
  // tokenizer would read on into the element's start tag. The node reached must end where the
  // element begins, so that an edit after it stays outside the element (found by fuzzing).
  CXMLDocument doc;
  EXPECT_FALSE(doc.LoadText("<r"));
  ASSERT_TRUE(doc.InsertElement("A", "v"));
  ASSERT_TRUE(doc.InsertElement("Z", nullptr, kXmlInsertBefore));
  ASSERT_TRUE(doc.RemoveElement());  // no current element: the walk starts at the text's start
  ASSERT_EQ(doc.GetDocumentText(), "<r<A>v</A>\r\n");
  EXPECT_EQ(doc.MoveToNextNode(), kXmlNodeMalformed);
  EXPECT_EQ(doc.GetContent(), "<r");  // the fragment alone
  EXPECT_EQ(doc.MoveToNextNode(), kXmlNodeElement);
  EXPECT_EQ(doc.GetNodeName(), "A");
  // An element inserted after the fragment goes between it and the element, not into the element.
  CXMLDocument again;
  again.LoadText("<r");
  ASSERT_TRUE(again.InsertElement("A", "v"));
  ASSERT_TRUE(again.InsertElement("Z", nullptr, kXmlInsertBefore));
  ASSERT_TRUE(again.RemoveElement());
  ASSERT_EQ(again.MoveToNextNode(), kXmlNodeMalformed);
  ASSERT_TRUE(again.InsertElement("n", nullptr, kXmlInsertNoBreak));
  EXPECT_EQ(again.GetDocumentText(), "<r<n/><A>v</A>\r\n");
  xmltest::CheckIndex(again);
}

}  // namespace
