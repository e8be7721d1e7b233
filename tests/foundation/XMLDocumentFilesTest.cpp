/*
 * Runs the XML document's file reading, file saving and encoding conversion against real files in
 * a temporary folder and compares bytes, text and result notes with fixed values. In memory a
 * document's text holds one Windows-1252 byte per character, so é is E9 there while the file may
 * hold C3 A9 or E9 00. Most file tests write raw bytes or save a document, load the file into a
 * fresh object, and check both the text and the notes that tell which encoding was used. The last
 * tests need no files and check the name lookup, the declaration reader and the converters
 * directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/GeneralText.h"
#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentEncoding.h"

namespace {

class TempFolder {
 public:
  // mkdtemp replaces the X characters in the array itself, so the pattern must be a writable local
  // array and not a string literal. When it fails, m_path stays empty.
  TempFolder() {
    char pattern[] = "/tmp/xmldocXXXXXX";
    const char* p = mkdtemp(pattern);
    if (p) m_path = p;
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor. The empty
  // check skips removal when no folder was made.
  ~TempFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// The whole length of the string is written, zero bytes included, which the UTF-16 cases depend
// on. The stream closes on return, so the bytes are on hand for the load that follows.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// A file that cannot be opened gives an empty string, so a comparison with expected content fails
// instead of stopping the test.
std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Widens each character by adding a zero byte, which is correct for ASCII only: "<" becomes 3C 00,
// or 00 3C when big-endian. Other characters must be supplied by the caller as finished UTF-16
// bytes. No byte-order mark is added.
std::string Utf16(const std::string& ascii, bool bBigEndian) {
  std::string out;
  for (char ch : ascii) {
    if (bBigEndian) out += '\0';
    out += ch;
    if (!bBigEndian) out += '\0';
  }
  return out;
}

TEST(XmlFiles, Utf8MarkIsReadAndWrittenAgain) {
  TempFolder dir;
  const std::string path = dir.File("bom.xml");
  WriteBytes(path, "\xEF\xBB\xBF<a>\xC3\xA9</a>");
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadFile(path)) << doc.GetResultText();
  EXPECT_EQ(doc.GetDocumentText(), "<a>\xE9</a>");
  // The mark is left out of the count: three bytes for the start tag, two for é and four for the
  // end tag make 9, and é shrinks to one byte in memory, giving 8. The closing space belongs to
  // the note.
  EXPECT_EQ(doc.GetResultText(), "UTF-8 BOM + length 9 to length 8 ");
  EXPECT_TRUE(doc.GetDocFlags() & kXmlDocUtf8Bom);
  // SetContent works on the current element, so the element has to be found first.
  ASSERT_TRUE(doc.FindElement("a"));
  ASSERT_TRUE(doc.SetContent("\xE9t\xE9"));
  ASSERT_TRUE(doc.SaveFile(path)) << doc.GetResultText();
  EXPECT_EQ(ReadBytes(path), "\xEF\xBB\xBF<a>\xC3\xA9t\xC3\xA9</a>");
}

TEST(XmlFiles, SavingKeepsTheFormTheFileWasReadIn) {
  // Each file is read, saved and read again: the saved bytes are in the form the file was read in
  // (or, for UTF-16, in a form that reads back), and nothing of the text is lost.
  const std::string decl16 = "<?xml version='1.0' encoding='UTF-16'?>";
  // The input bytes, the Windows-1252 text they must load as, and the bytes a save must then
  // produce.
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
    std::string saved;
  };
  // The last case shows why the form has to be remembered: C3 83 C2 A9 loads as the two characters
  // C3 A9. Written as they stand, those two bytes would be read as a single é next time. In the
  // UTF-16 case the declaration does not match the byte file, and the save then writes real UTF-16
  // with a mark.
  const Case cases[] = {
      {"UTF-8 mark, text not starting with <", "\xEF\xBB\xBF\r\n<a>\xC3\xA9</a>", "\r\n<a>\xE9</a>",
       "\xEF\xBB\xBF\r\n<a>\xC3\xA9</a>"},
      {"UTF-8 mark over a declaration of another page",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xA9</a>",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='ISO-8859-1'?><a>\xC3\xA9</a>"},
      {"UTF-16 declared in a byte file", decl16 + "<a>\xC3\xA9</a>", decl16 + "<a>\xE9</a>",
       "\xFF\xFE" + Utf16(decl16 + "<a>", false) + std::string("\xE9\0", 2) + Utf16("</a>", false)},
      {"detected UTF-8 whose text would read as UTF-8 again", " <a>\xC3\x83\xC2\xA9</a>", " <a>\xC3\xA9</a>",
       " <a>\xC3\x83\xC2\xA9</a>"},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.File("form.xml");
    WriteBytes(path, c.bytes);
    CXMLDocument doc;
    ASSERT_TRUE(doc.LoadFile(path)) << doc.GetResultText();
    EXPECT_EQ(doc.GetDocumentText(), c.text);
    ASSERT_TRUE(doc.SaveFile(path)) << doc.GetResultText();
    EXPECT_EQ(ReadBytes(path), c.saved);
    // A second object is used so that nothing remembered from the first load can help the saved
    // file to read back.
    CXMLDocument back;
    ASSERT_TRUE(back.LoadFile(path)) << back.GetResultText();
    EXPECT_EQ(back.GetDocumentText(), c.text);
    EXPECT_EQ(back.GetResultText().find("lost"), std::string::npos) << back.GetResultText();
  }
}

// One way of writing the same document. The flags choose a mark or UTF-16, the declared name
// chooses a code page, and bigEndian matters only when utf16 is set.
struct RoundTrip {
  const char* label;
  uint32_t flags;
  const char* declared;    // encoding named in the declaration, or null
  std::string body;        // how "é€Ž" must stand in the file
  bool utf16;
  bool bigEndian;
};

TEST(XmlFiles, RoundTripThroughEverySupportedEncoding) {
  // The document text is Windows-1252: é (E9), € (80), Ž (8E).
  const std::string ansiBody = "\xE9\x80\x8E";
  // The three characters have different codes in most forms: the euro sign is 80 in Windows-1252,
  // A4 in ISO-8859-15, E2 82 AC in UTF-8 and AC 20 in little-endian UTF-16. The UTF-16 strings are
  // given an explicit length because they contain zero bytes.
  const RoundTrip cases[] = {
      {"UTF-8 without mark", 0, nullptr, "\xC3\xA9\xE2\x82\xAC\xC5\xBD", false, false},
      {"UTF-8 declared", 0, "UTF-8", "\xC3\xA9\xE2\x82\xAC\xC5\xBD", false, false},
      {"UTF-8 with mark", kXmlDocUtf8Bom, nullptr, "\xC3\xA9\xE2\x82\xAC\xC5\xBD", false, false},
      {"UTF-16 LE", kXmlDocUtf16LE, nullptr, std::string("\xE9\x00\xAC\x20\x7D\x01", 6), true, false},
      {"UTF-16 BE", kXmlDocUtf16BE, nullptr, std::string("\x00\xE9\x20\xAC\x01\x7D", 6), true, true},
      {"Windows-1252", 0, "windows-1252", "\xE9\x80\x8E", false, false},
      {"ISO-8859-15", 0, "ISO-8859-15", "\xE9\xA4\xB4", false, false},
  };
  TempFolder dir;
  for (const RoundTrip& rt : cases) {
    SCOPED_TRACE(rt.label);
    const std::string head = rt.declared ? std::string("<?xml version=\"1.0\" encoding=\"") + rt.declared + "\"?>\r\n"
                                         : std::string("<?xml version=\"1.0\"?>\r\n");
    CXMLDocument doc;
    ASSERT_TRUE(doc.LoadString(head + "<r a=\"" + ansiBody + "\">" + ansiBody + "</r>\r\n"));
    // The text came from a string and not from a file, so the form to save in is set by hand.
    doc.SetDocFlags(rt.flags);
    const std::string path = dir.File(std::string(rt.label) + ".xml");
    ASSERT_TRUE(doc.SaveFile(path)) << doc.GetResultText();

    std::string want;
    // The test body stands both in an attribute value and in the content. The markup around it is
    // ASCII, so Utf16 can widen these pieces while rt.body is inserted as ready-made bytes.
    const std::string open = head + "<r a=\"", mid = "\">", close = "</r>\r\n";
    if (rt.utf16) {
      want = rt.bigEndian ? "\xFE\xFF" : "\xFF\xFE";
      want += Utf16(open, rt.bigEndian) + rt.body + Utf16(mid, rt.bigEndian) + rt.body + Utf16(close, rt.bigEndian);
    } else {
      want = (rt.flags & kXmlDocUtf8Bom) ? "\xEF\xBB\xBF" : "";
      want += open + rt.body + mid + rt.body + close;
    }
    EXPECT_EQ(ReadBytes(path), want);

    CXMLDocument back;
    ASSERT_TRUE(back.LoadFile(path)) << back.GetResultText();
    EXPECT_EQ(back.GetDocumentText(), doc.GetDocumentText());
    // The mask limits the comparison to the encoding flags. Loading must work them out again from
    // the file alone, since this object was never given any.
    EXPECT_EQ(back.GetDocFlags() & kXmlDocEncodingFlags, rt.flags);
    EXPECT_EQ(back.GetResultText().find("lost"), std::string::npos) << back.GetResultText();
    ASSERT_TRUE(back.FindElement("r"));
    EXPECT_EQ(back.GetAttribute("a"), ansiBody);
  }
}

TEST(XmlFiles, EveryEncodingThatSavesLoadsBackTheSameText) {
  // A save that succeeds must give back the same text on loading. Encodings whose bytes hide the
  // declaration from a reader (UTF-7, EBCDIC) cannot, so their saves are refused with a reason.
  TempFolder dir;
  int nAccepted = 0;
  for (const std::string& name : GetEncodingNames()) {
    SCOPED_TRACE(name);
    // The first body is plain ASCII, and the second adds é, which some encodings lack.
    for (const std::string& body : {std::string("Text 123, a=b."), std::string("caf\xE9")}) {
      const std::string text = "<?xml version=\"1.0\" encoding=\"" + name + "\"?>\r\n<r a=\"1\">" + body + "</r>\r\n";
      CXMLDocument doc;
      ASSERT_TRUE(doc.LoadString(text));
      const std::string path = dir.File("enc.xml");
      // The same name serves every round, so the previous file has to go before a refused save can
      // be shown to have left nothing behind.
      std::filesystem::remove(path);
      if (!doc.SaveFile(path)) {
        EXPECT_FALSE(doc.GetResultText().empty());
        EXPECT_FALSE(std::filesystem::exists(path));
        continue;
      }
      // Only the ASCII body begins with T, so this adds one for each encoding name that saves, not
      // for each save.
      nAccepted += body[0] == 'T';
      // Characters the encoding lacks are reported as lost; everything else reads back.
      if (doc.GetResultText().find("lost") != std::string::npos) continue;
      CXMLDocument back;
      ASSERT_TRUE(back.LoadFile(path)) << back.GetResultText();
      EXPECT_EQ(back.GetDocumentText(), text) << doc.GetResultText() << " / " << back.GetResultText();
    }
  }
  // The loop also passes when a save is refused, so this lower bound keeps it from succeeding with
  // nearly everything refused.
  EXPECT_GT(nAccepted, 150);
  // The loop accepts either outcome for a name. This list fixes names that must be refused, with
  // the reason quoting the name as declared.
  for (const char* name : {"utf-7", "ebcdic-cp-us", "x-ebcdic-germany", "cp1026", "x-ebcdic-japaneseandkana"}) {
    CXMLDocument doc;
    ASSERT_TRUE(doc.LoadString(std::string("<?xml version=\"1.0\" encoding=\"") + name + "\"?>\r\n<r/>\r\n"));
    EXPECT_FALSE(doc.SaveFile(dir.File("refused.xml"))) << name;
    EXPECT_NE(doc.GetResultText().find(std::string("encoding '") + name + "'"), std::string::npos)
        << doc.GetResultText();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("refused.xml")));
  // A text that begins with the bytes of a byte-order mark, written as it stands, would read as
  // that mark (found by fuzzing).
  for (const char* text : {"\xEF\xBB\xBF<?xml version='1.0' encoding='windows-1252'?><r/>",
                           "\xFF\xFE<?xml version='1.0' encoding='x-unheard-of'?><r/>", "\xFE\xFF <r/>"}) {
    CXMLDocument doc;
    doc.LoadString(text);
    EXPECT_FALSE(doc.SaveFile(dir.File("mark.xml"))) << text;
    EXPECT_NE(doc.GetResultText().find("could not be read back"), std::string::npos) << doc.GetResultText();
  }
  // This has to be checked before the UTF-8 save further down, which does create mark.xml.
  EXPECT_FALSE(std::filesystem::exists(dir.File("mark.xml")));
  // Reading drops zero bytes before it tries UTF-8, so writing decides on the text as reading
  // will see it (found by fuzzing): "\xC3\xA9" behind a zero byte is still written as UTF-8.
  CXMLDocument zero;
  // The explicit length of 12 carries the text past its zero byte: five characters, the zero, two
  // bytes and the four of the end tag.
  zero.LoadString(std::string(" <r>a\0\xC3\xA9</r>", 12));
  ASSERT_TRUE(zero.SaveFile(dir.File("zero.xml"))) << zero.GetResultText();
  CXMLDocument zeroBack;
  zeroBack.LoadFile(dir.File("zero.xml"));
  // The zero byte is gone, but C3 A9 is still two characters. Had they been written as they stand,
  // the reader would have joined them into one é.
  EXPECT_EQ(zeroBack.GetDocumentText(), " <r>a\xC3\xA9</r>") << zeroBack.GetResultText();
  // The same characters written as UTF-8 are no mark.
  CXMLDocument utf8;
  ASSERT_TRUE(utf8.LoadString("\xEF\xBB\xBF<r/>"));
  // As UTF-8 the three characters become C3 AF C2 BB C2 BF, so the file no longer begins with EF
  // BB BF.
  ASSERT_TRUE(utf8.SaveFile(dir.File("mark.xml"))) << utf8.GetResultText();
  CXMLDocument back;
  back.LoadFile(dir.File("mark.xml"));
  EXPECT_EQ(back.GetDocumentText(), "\xEF\xBB\xBF<r/>");
}

TEST(XmlFiles, ReadingNotesAndDetection) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
    const char* notes;
  };
  // Several cases start with a space because a text starting with "<" is taken as UTF-8 without
  // detection. Lengths are those before conversion or removal: the zero-byte case reports 11
  // although 9 characters remain. In the ISO-8859-1 case byte 80 is a control character that
  // Windows-1252 lacks, so it becomes "?" and is reported. The split literal in the first case
  // stops "a" from being read as part of the hex escape.
  const Case cases[] = {
      {"UTF-16 BE is swapped", std::string("\xFE\xFF\x00<\x00" "a\x00/\x00>", 10), "<a/>",
       "UTF-16BE BOM + length 4 endian swap to 4 bytes "},
      {"declared ISO-8859-1 is converted", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9\x80</a>",
       "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9?</a>",
       "ISO-8859-1 length 52 to length 52 (chars lost in conversion!) "},
      {"no mark, starts with <", "<a>\xC3\xA9</a>", "<a>\xE9</a>", "UTF-8 length 9 to length 8 "},
      {"detected UTF-8", " <a>\xC3\xA9</a>", " <a>\xE9</a>", "UTF-8 length 10 to length 9 (used UTF-8 detection) "},
      {"ASCII only", " <a>x</a>", " <a>x</a>", "ANSI length 9 (used UTF-8 detection) "},
      {"Windows-1252 bytes are not UTF-8", " <a>\xE9\xE9\xE9</a>", " <a>\xE9\xE9\xE9</a>",
       "ANSI length 11 (used UTF-8 detection) "},
      {"zero bytes are removed", std::string(" <a>\0x\0</a>", 11), " <a>x</a>",
       "ANSI length 11 (2 nulls removed) (used UTF-8 detection) "},
      {"unknown name: bytes as they stand", "<?xml version='1.0' encoding='x-unheard-of'?><a>\xE9</a>",
       "<?xml version='1.0' encoding='x-unheard-of'?><a>\xE9</a>", "x-unheard-of length 53 "},
      {"empty file", "", "", "ANSI 0 length "},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir.File("in.xml");
    WriteBytes(path, c.bytes);
    // The old text must be replaced, which matters most for the empty file, where leftover text
    // would otherwise go unnoticed.
    std::string text = "stale", notes;
    uint32_t flags = kXmlDocIgnoreCase | kXmlDocUtf8Bom;
    ASSERT_TRUE(ReadXmlFile(path, text, notes, &flags, nullptr)) << notes;
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(notes, c.notes);
    EXPECT_TRUE(flags & kXmlDocIgnoreCase);  // only the encoding flags are the file's
  }
  // The empty file then parses as an empty document.
  CXMLDocument doc;
  // in.xml still holds the last case of the table, so the empty file must stay last. Reading it
  // succeeds, yet loading it as a document returns false.
  EXPECT_FALSE(doc.LoadFile(dir.File("in.xml")));
  EXPECT_EQ(doc.GetResultText(), "ANSI 0 length  Empty document");
}

TEST(XmlFiles, ForcedEncoding) {
  TempFolder dir;
  const std::string path = dir.File("f.xml");
  WriteBytes(path, "<a>\xA4</a>");
  std::string text, notes;
  // The forced name wins over the UTF-8 that a text starting with "<" would otherwise get, and the
  // note names both. Null is passed for the flags because this caller does not want them.
  ASSERT_TRUE(ReadXmlFile(path, text, notes, nullptr, "ISO-8859-15"));
  EXPECT_EQ(text, "<a>\x80</a>");  // the euro sign
  EXPECT_EQ(notes, "UTF-8 forced ISO-8859-15 length 8 to length 8 ");
}

TEST(XmlFiles, FilesThatCannotBeReadOrConvertedAreReported) {
  TempFolder dir;
  struct Case {
    const char* label;
    std::string path;
    const char* reason;
  };
  WriteBytes(dir.File("iscii.xml"), "<?xml version='1.0' encoding='x-iscii-de'?><a>\xB3</a>");
  WriteBytes(dir.File("utf32.xml"), "<?xml version='1.0' encoding='UTF-32LE'?><a/>");
  std::filesystem::create_directory(dir.File("folder.xml"));
  const Case cases[] = {
      {"missing", dir.File("missing.xml"), "No such file or directory"},
      {"a folder", dir.File("folder.xml"), "Is a directory"},
      {"no converter", dir.File("iscii.xml"), "Cannot convert from encoding 'x-iscii-de'"},
      {"UTF-32", dir.File("utf32.xml"), "Cannot convert from encoding 'UTF-32LE'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CXMLDocument doc;
    // Loading something first shows that a failed LoadFile leaves the document empty and does not
    // keep the earlier content.
    ASSERT_TRUE(doc.LoadText("<old/>"));
    EXPECT_FALSE(doc.LoadFile(c.path));
    EXPECT_NE(doc.GetResultText().find(c.reason), std::string::npos) << doc.GetResultText();
    EXPECT_EQ(doc.GetDocumentText(), "");
    EXPECT_FALSE(doc.FindElement("old"));
  }
  // A file above the size cap is refused before it is read whole.
  WriteBytes(dir.File("big.xml"), "<a>" + std::string(100, 'x') + "</a>");
  XmlLimits limits;
  limits.nMaxTextSize = 64;
  CXMLDocument doc;
  // The limit is checked during loading, so it has to be set before LoadFile.
  doc.SetLimits(limits);
  EXPECT_FALSE(doc.LoadFile(dir.File("big.xml")));
  EXPECT_NE(doc.GetResultText().find("larger than the limit of 64 bytes"), std::string::npos);
}

TEST(XmlFiles, SavingWritesUtf8WithoutMarkAndReportsFailure) {
  TempFolder dir;
  CXMLDocument doc;
  ASSERT_TRUE(doc.InsertMarkupNode(kXmlNodeProcessingInstruction, "xml version=\"1.0\""));
  ASSERT_TRUE(doc.InsertElement("settings", "caf\xE9"));
  const std::string path = dir.File("Module0004.xml");
  ASSERT_TRUE(doc.SaveFile(path));
  EXPECT_EQ(ReadBytes(path), "<?xml version=\"1.0\"?>\r\n<settings>caf\xC3\xA9</settings>\r\n");
  // The declaration and its line break take 23 characters and the element with its break 27,
  // making 50. The é needs a second byte in UTF-8, hence 51.
  EXPECT_EQ(doc.GetResultText(), "UTF-8 from length 50 length 51 ");
  // A folder that does not exist: failure, reported, nothing written.
  EXPECT_FALSE(doc.SaveFile(dir.File("no/such/folder.xml")));
  EXPECT_NE(doc.GetResultText().find("No such file or directory"), std::string::npos) << doc.GetResultText();
  EXPECT_FALSE(std::filesystem::exists(dir.File("no")));
  // A declared encoding without a converter is not written in the wrong one.
  CXMLDocument iscii;
  // Loading from memory succeeds with this declaration because no conversion takes place; only the
  // save needs a converter.
  ASSERT_TRUE(iscii.LoadText("<?xml version='1.0' encoding='x-iscii-de'?><a/>"));
  EXPECT_FALSE(iscii.SaveFile(dir.File("iscii.xml")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("iscii.xml")));
}

TEST(XmlEncodings, CodePageNames) {
  struct Case {
    const char* name;
    int codePage;
  };
  // Lookup ignores case, and several names can share a page. A name that is not known gives -1,
  // which also holds for "utf-32" although "UTF-32BE" has a page.
  const Case cases[] = {
      {"utf-8", 65001}, {"UTF-8", 65001},     {"Utf-8", 65001},       {"UTF-32BE", 65005},
      {"utf-32", -1},   {"", 0},              {"x-unheard-of", -1},   {"Windows-1252", 1252},
      {"us", 1252},     {"latin1", 28591},    {"ISO-8859-15", 28605}, {"x-iscii-pa", 57011},
      {"KOI8-R", 20866}, {"shift_jis", 932},  {"big5", 950},          {"utf-16", 1200},
  };
  for (const Case& c : cases) EXPECT_EQ(GetEncodingCodePage(c.name), c.codePage) << c.name;
  EXPECT_EQ(GetEncodingCodePage(std::string(100, 'a')), -1);
  EXPECT_TRUE(EncodingsDiffer("ISO-8859-1", ""));
  EXPECT_FALSE(EncodingsDiffer("windows-1252", ""));
  // An unknown name is not reported as different, even against a known one.
  EXPECT_FALSE(EncodingsDiffer("x-unheard-of", "utf-8"));
  EXPECT_TRUE(EncodingsDiffer("utf-8", "latin1"));
}

TEST(XmlEncodings, DeclaredCharset) {
  struct Case {
    const char* text;
    const char* charset;
  };
  // A declaration counts after leading spaces or a comment, but not after an element, and an
  // encoding attribute on an ordinary element is ignored. For HTML the charset is taken from a
  // Content-Type meta element inside head; one placed after head gives nothing.
  const Case cases[] = {
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>", "ISO-8859-1"},
      {"  <!-- c --><?xml version='1.0' encoding='koi8-r'?>", "koi8-r"},
      {"<?xml version=\"1.0\"?><a/>", ""},
      {"<root encoding='x'/>", ""},
      {"<html><head><meta name='x'/><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">"
       "</head></html>",
       "windows-1251"},
      {"<html><head><meta http-equiv='Content-Type'></head></html>", ""},
      {"<html><head></head><meta http-equiv='Content-Type' content='charset=x'></html>", ""},
      {"<a></a><?xml version='1.0' encoding='late'?>", ""},
      {"< bad", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadDeclaredCharset(std::string(c.text)), c.charset) << c.text;
}

TEST(XmlEncodings, ConversionsBetweenUnicodeForms) {
  // U+00E9, U+20AC, U+1F600 as 32-bit code points.
  const uint32_t cps[] = {0xE9, 0x20AC, 0x1F600};
  std::string out;
  bool bLost = false;
  // The target page comes first, then the source page. The source length is in bytes, while the
  // result counts target units: 2 + 3 + 4 = 9 bytes for UTF-8.
  EXPECT_EQ(ConvertCodePages(kCodePageUtf8, kCodePageUtf32, reinterpret_cast<const char*>(cps), sizeof(cps), out, bLost),
            9);
  EXPECT_EQ(out, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  out.clear();
  // Here the result is 4 units and not 8 bytes: U+1F600 needs the surrogate pair D83D DE00, and
  // the other two take one unit each.
  EXPECT_EQ(ConvertCodePages(kCodePageUtf16, kCodePageUtf32, reinterpret_cast<const char*>(cps), sizeof(cps), out, bLost),
            4);
  EXPECT_EQ(out, std::string("\xE9\x00\xAC\x20\x3D\xD8\x00\xDE", 8));
  EXPECT_FALSE(bLost);
  // An unpaired surrogate becomes "?".
  const char lone[] = {'\x3D', '\xD8', 'A', '\0'};
  out.clear();
  EXPECT_EQ(ConvertCodePages(kCodePageUtf32, kCodePageUtf16, lone, 4, out, bLost), 2);
  EXPECT_EQ(out, std::string("?\0\0\0A\0\0\0", 8));
  EXPECT_TRUE(bLost);
  // Counting only, by names.
  XmlConversion conv;
  conv.strTarget = "utf-8";
  const std::string ansi = "\xE9\x80";
  conv.pSource = ansi.data();
  conv.nSourceUnits = ansi.size();
  // With no output string the call only returns the size needed: two bytes for é and three for the
  // euro sign.
  EXPECT_EQ(ConvertText(conv, nullptr), 5);
  EXPECT_FALSE(conv.bCharsLost);
  EXPECT_EQ(AnsiToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
  // A character the target lacks becomes its default character and is reported.
  conv.strTarget = "";
  conv.strSource = "utf-8";
  const std::string jp = "a\xE3\x81\x82z";
  conv.pSource = jp.data();
  conv.nSourceUnits = jp.size();
  out.clear();
  // The three bytes E3 81 82 form one character, so they give one "?" and not three.
  EXPECT_EQ(ConvertText(conv, &out), 3);
  EXPECT_EQ(out, "a?z");
  EXPECT_TRUE(conv.bCharsLost);
}

TEST(XmlEncodings, CharacterReferencesAgreeWithTheCodePageConverter) {
  // Every character of the Basic Multilingual Plane below U+3000: a reference is replaced exactly
  // when the converter maps the character into Windows-1252, and by the same byte.
  for (uint32_t cp = 1; cp < 0x3000; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const char unit[2] = {static_cast<char>(cp & 0xFF), static_cast<char>(cp >> 8)};
    std::string ansi;
    bool bLost = false;
    // The count is 1 even for a character that is lost, because its replacement also takes one
    // byte.
    ASSERT_EQ(ConvertCodePages(kAnsiCodePage, kCodePageUtf16, unit, 2, ansi, bLost), 1);
    const std::string ref = "&#" + std::to_string(cp) + ";";
    const std::string got = UnescapeXmlText(ref.c_str());
    // The loss flag decides, not the converted byte, since a real question mark also converts to
    // "?". For example, 8364 is the euro sign and must give 80, while 952, the Greek theta, is
    // lost and its reference must stay as written.
    EXPECT_EQ(got, bLost ? ref : ansi) << cp;
  }
}

}  // namespace
