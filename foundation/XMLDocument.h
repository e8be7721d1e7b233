#pragma once
#include <cstdint>
#include <string>
#include <vector>

// CXMLDocument holds one XML document as a single byte string in the system's ANSI code page
// (Windows-1252) and, beside it, an index of its elements. The text is never split into node
// objects: every element is a fixed-size entry that records where it lies in the text and how
// it is linked to its parent, children and siblings. Readers move three positions (parent,
// current, child) through the index; edits splice the text and shift the offsets of the index
// instead of parsing again.
//
// A position names an element as (segment << 16) | index within the segment; 0 is the document
// entry (the whole text), and means "none" everywhere else. A position stays valid until its
// element is removed or the document is loaded again; released positions are reused.
//
// Outside text is parsed without trust: no document type declaration or external entity is
// ever resolved (only the fixed named-entity set and character references are known), depth,
// element count and text size are capped, and malformed input yields the parser's message in
// the result text, never a read past the text. A document is used by one thread at a time.

// Document flags.
constexpr uint32_t kXmlDocUtf16LE = 0x1;       // file is UTF-16 little-endian
constexpr uint32_t kXmlDocEdited = 0x2;        // text changed by an edit; never cleared
constexpr uint32_t kXmlDocUtf8Bom = 0x4;       // file carries a UTF-8 byte-order mark
constexpr uint32_t kXmlDocIgnoreCase = 0x8;    // names compared without regard to ASCII case
constexpr uint32_t kXmlDocUtf16BE = 0x80;      // file is UTF-16 big-endian
constexpr uint32_t kXmlDocEncodingFlags = kXmlDocUtf16LE | kXmlDocUtf8Bom | kXmlDocUtf16BE;

// Element entry flags (beside the level).
constexpr uint32_t kXmlEntryReleased = 0x20000;
constexpr uint32_t kXmlEntryFirstChild = 0x80000;
constexpr uint32_t kXmlEntryNoEndTag = 0x100000;
constexpr uint32_t kXmlEntryErrorInside = 0x200000;
constexpr uint32_t kXmlEntryParseError = 0x800000;

// Node types. The tokenizer returns 0 to 64, kXmlTokenMalformed or kXmlTokenEnd; navigation
// reports a stray end tag as kXmlNodeStrayEndTag and malformed markup as kXmlNodeMalformed.
constexpr int kXmlNodeEndTag = 0;
constexpr int kXmlNodeElement = 1;
constexpr int kXmlNodeText = 2;
constexpr int kXmlNodeWhitespace = 4;
constexpr int kXmlNodeCData = 8;
constexpr int kXmlNodeProcessingInstruction = 16;
constexpr int kXmlNodeComment = 32;
constexpr int kXmlNodeDoctype = 64;
constexpr int kXmlNodeStrayEndTag = 128;
constexpr int kXmlNodeMalformed = 0x8000;
constexpr int kXmlTokenMalformed = -1;
constexpr int kXmlTokenEnd = -2;

// Token flag: a start tag that is also its end, such as <a/>.
constexpr uint32_t kXmlTokenEmptyElement = 0x10000;

// Insert flags of InsertElement, InsertMarkupNode and SetContent; several combine.
constexpr uint32_t kXmlInsertCData = 0x1;         // text as a CDATA section, not escaped
constexpr uint32_t kXmlInsertNoBreak = 0x2;       // no CR LF after (or around) the new text
constexpr uint32_t kXmlInsertSpacedEmpty = 0x4;   // an element without text ends with " />"
constexpr uint32_t kXmlInsertKeepRefs = 0x8;      // escaping keeps "&name;" references
constexpr uint32_t kXmlInsertOpenTag = 0x10;      // only "<name>", no end tag, no text
constexpr uint32_t kXmlInsertQuotes = 0x100;      // escaping also replaces ' and "
constexpr uint32_t kXmlInsertReplace = 0x1000;    // replace the whole content (SetContent only)
constexpr uint32_t kXmlInsertBefore = 0x2000;     // before the current position
constexpr uint32_t kXmlInsertChild = 0x4000;      // as a child of the current element

// Caps applied when outside text is parsed. Exceeding one is a parse error with its own message;
// the index then holds the elements found before the offending one.
struct XmlLimits {
  int32_t nMaxDepth = 256;                 // levels of nesting
  int32_t nMaxElements = 1000000;          // elements in one document
  int64_t nMaxTextSize = 64ll << 20;       // bytes of document text (and of a file read)
};

// One element of the index. Offsets are into the document text.
struct XmlElementEntry {
  int32_t nStart = 0;            // the start tag's "<"
  int32_t nLength = 0;           // to the end tag's ">" inclusive; the start tag when none
  int32_t nStartTagLength = 0;
  int32_t nEndTagLength = 0;     // 0 when there is no end tag
  int32_t nLevel = 0;            // 0 at the document level
  uint32_t nFlags = 0;           // kXmlEntry*
  int32_t iParent = 0;
  int32_t iFirstChild = 0;
  int32_t iNext = 0;             // next sibling (0 = last); on a released entry the free list
  int32_t iPrev = 0;             // previous sibling; on the first child: the LAST child
};

// Scanning state of the tokenizer and of the name and attribute readers. Scanning never passes
// nEnd, whatever the text holds.
struct XmlScanCursor {
  const char* pText = nullptr;
  int32_t nEnd = 0;              // exclusive bound of the scan
  int32_t nTokenStart = 0;
  int32_t nTokenEnd = -1;        // inclusive; end < start means an empty token
  int32_t nScan = 0;
  uint32_t nFlags = 0;           // document flags
  int32_t nWhiteStart = 0;       // white space in front of a found attribute
  int32_t nWhiteLength = 0;
};

// One tokenized node. strText holds the tag name of a start tag or processing instruction, or
// the message of malformed markup.
struct XmlMarkupToken {
  int32_t nType = 0;
  int32_t nStart = 0;
  int32_t nLength = 0;
  uint32_t nFlags = 0;
  std::string strText;
};

// Tokenizes the node that begins at the cursor's scan position, leaves the scan position after
// it and returns its type. For an end tag the cursor's token start and end name the tag name.
int ParseMarkupNode(XmlScanCursor& cursor, XmlMarkupToken& token);

// Undoes "&lt;"-style entities (the HTML 4 set plus "apos") and character references; a
// reference to a character that Windows-1252 lacks, or to none, stays as written.
std::string UnescapeXmlText(const char* pText, size_t nLength);
std::string UnescapeXmlText(const char* psz);
// < & > (with kXmlInsertQuotes also ' and ") to their entities; with kXmlInsertKeepRefs an
// ampersand that begins a reference is kept.
std::string EscapeXmlText(const std::string& text, uint32_t nFlags);
// The text as a CDATA section; "]]>" inside it is split over two sections.
std::string WrapCData(const std::string& text);
// The markup of a node of the given type holding the text; false when there is none (a CDATA,
// comment or processing-instruction text that would end its own node, an end tag).
bool BuildNodeText(int nNodeType, const std::string& text, std::string& markup);

class CXMLDocument {
 public:
  CXMLDocument();
  CXMLDocument(const CXMLDocument& other);
  CXMLDocument& operator=(const CXMLDocument& other);
  CXMLDocument(CXMLDocument&& other) noexcept;
  CXMLDocument& operator=(CXMLDocument&& other) noexcept;
  ~CXMLDocument();

  // Loading. Each replaces the text, rebuilds the index and answers IsValidDocument. A text
  // above the size cap is refused: the document is left empty with a message.
  bool LoadText(const char* psz);
  bool LoadString(const std::string& text);
  // Reads and converts the file (see XMLDocumentEncoding.h). A file that cannot be read or
  // converted gives false, an empty document and the reason in the result text.
  bool LoadFile(const std::string& path);
  // Writes the text in the encoding the file was read with (atomically); false on failure.
  bool SaveFile(const std::string& path);

  bool BuildIndex();
  bool IsValidDocument() const;

  const std::string& GetDocumentText() const { return m_strDoc; }
  // Messages of the last load, parse or file operation.
  const std::string& GetResultText() const { return m_strResult; }
  uint32_t GetDocFlags() const { return m_nDocFlags; }
  void SetDocFlags(uint32_t nFlags) { m_nDocFlags = nFlags; }
  const XmlLimits& GetLimits() const { return m_limits; }
  void SetLimits(const XmlLimits& limits);

  // Navigation state.
  int32_t GetParentPosition() const { return m_iPosParent; }
  int32_t GetCurrentPosition() const { return m_iPos; }
  int32_t GetChildPosition() const { return m_iPosChild; }
  int GetCurrentNodeType() const { return m_nNodeType; }
  int32_t GetElementCount() const;
  // The entry of a live element or of the document entry (0); null otherwise.
  const XmlElementEntry* GetElementEntry(int32_t iPos) const;

  // Moves; each returns false and changes nothing when it cannot move.
  bool EnterElement();
  bool LeaveElement();
  // A name or path (see SearchElement); the search starts after the current element, so a
  // second call with the same name finds the next one.
  bool FindElement(const char* pszPath = nullptr);
  // Paths: "name" or "*" steps separated by "/", each with at most one predicate [n], [@attr],
  // [@attr=value] (value optionally quoted) or [child]. A leading "/" searches from the root, a
  // leading "//" the rest of the document in document order (one step only).
  int32_t SearchElement(int32_t iParent, int32_t iAfter, const char* pszPath) const;
  // Steps to the next node of any kind inside the parent (optionally only types in the mask);
  // returns its type, 0 at the end.
  int MoveToNextNode(int nTypeMask = 0);

  // Reading; none moves a position.
  std::string GetElementNameAt(int32_t iPos) const;
  std::string GetNodeName() const;
  std::string GetAttribute(int32_t iPos, const char* pszName) const;
  std::string GetAttribute(const char* pszName) const { return GetAttribute(m_iPos, pszName); }
  bool HasAttribute(const char* pszName) const;
  std::string GetContent(int32_t iPos) const;
  std::string GetContent() const { return GetContent(m_iPos); }

  // Editing. Names must be names the parser reads back whole (a letter, "_", ":" or a byte of
  // the upper half first; no white space, markup characters, "&" or control bytes); an edit that
  // is not possible returns false and changes nothing. InsertMarkupNode of an element takes the
  // inside of a start tag ("name a='1'") and refuses one that does not make exactly one element.
  // An open start tag (kXmlInsertOpenTag) is refused where an end tag of its name follows it.
  bool InsertElement(const char* pszName, const char* pszText = nullptr, uint32_t nFlags = 0);
  bool InsertElement(const char* pszName, int nValue, uint32_t nFlags = 0);
  bool InsertMarkupNode(int nNodeType, const char* pszText, uint32_t nFlags = 0);
  bool SetContent(int32_t iPos, const char* pszText, uint32_t nFlags = 0);
  bool SetContent(int32_t iPos, int nValue, uint32_t nFlags = 0);
  bool SetContent(const char* pszText) { return SetContent(m_iPos, pszText, 0); }
  // An absolute path ("/root/a/b") creates its missing elements, each as the last child of the
  // one above it, and sets the content of the last; any other path finds the element first.
  // The root element is never created.
  bool SetContentByPath(const char* pszPath, const char* pszText, uint32_t nFlags = 0);
  bool SetAttribute(int32_t iPos, const char* pszName, const char* pszValue, uint32_t nFlags = 0);
  bool SetAttribute(int32_t iPos, const char* pszName, int nValue, uint32_t nFlags = 0);
  bool SetAttribute(const char* pszName, const char* pszValue) { return SetAttribute(m_iPos, pszName, pszValue); }
  bool SetAttribute(const char* pszName, int nValue) { return SetAttribute(m_iPos, pszName, nValue); }
  // Removes the current element with its descendants and the white space after it; the previous
  // sibling becomes the current element.
  bool RemoveElement();

 private:
  struct InsertResult {
    int32_t nReplaced = 0;
    int32_t nInserted = 0;
    int32_t iLinkAfter = 0;
  };

  XmlElementEntry& Elem(int32_t iPos) { return m_segments[iPos >> 16][iPos & 0xFFFF]; }
  const XmlElementEntry& Elem(int32_t iPos) const { return m_segments[iPos >> 16][iPos & 0xFFFF]; }
  bool IsLive(int32_t iPos) const;
  bool IsNonElementNode() const;
  void ResetPositions();
  // Every member but the text, the result text and the index segments.
  void CopyPositionsAndFlags(const CXMLDocument& other);
  void ResetIndex(int32_t nWanted);
  bool LoadTextImpl(const char* p, size_t n);

  // Index.
  int32_t ParseElement(int32_t iParent, XmlScanCursor& cursor, bool& bLimitHit);
  void CloseNotEnded(std::vector<int32_t>& open, size_t nFrom, int32_t iNewParent);
  void FixLevels(int32_t iRoot);
  int32_t AllocElement();
  void ReleaseElement(int32_t iPos);
  void ReleaseElementTree(int32_t iPos);
  void GrowElementIndex(int32_t nWanted);
  int32_t NextInDocumentOrder(int32_t iPos, bool bDescend) const;

  // Editing.
  bool ReplaceDocumentText(int32_t nOffset, int32_t nLength, const std::string& text);
  void ShiftOffsets(int32_t iElem, int32_t nDiff, bool bSkipDescendants);
  void ShiftAfterNode(int32_t iParent, int32_t iElem, int32_t nDiff);
  void LinkElement(int32_t iParent, int32_t iAfter, int32_t iNew);
  int32_t UnlinkElement(int32_t iElem);
  // With an open tag's name, refuses (writing nothing) where an end tag of that name would close
  // the new element in a fresh parse.
  bool InsertMarkupText(int32_t iParent, int32_t iAfter, XmlMarkupToken& pending, InsertResult& result,
                        const std::string* pOpenTagName = nullptr);
  // An end tag of the name lies in the text from the node boundary nFrom on.
  bool EndTagFollows(int32_t nFrom, const std::string& name) const;

  std::string m_strDoc;
  std::string m_strResult;
  int32_t m_iPosParent = 0;
  int32_t m_iPos = 0;
  int32_t m_iPosChild = 0;
  int32_t m_nUsed = 0;        // next never-used entry; entry 0 is always used
  int32_t m_iFree = 0;        // head of the released entries
  int32_t m_nFreeCount = 0;
  int m_nNodeType = 0;
  int32_t m_nNodeOffset = 0;
  int32_t m_nNodeLength = 0;
  uint32_t m_nDocFlags = 0;
  XmlLimits m_limits;
  // Segments of 65536 entries; every segment but the last is full.
  std::vector<std::vector<XmlElementEntry>> m_segments;
  int32_t m_nCapacity = 0;
};
