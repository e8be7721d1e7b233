// The element index: segments, entries, the free list, and the parser that builds the index in
// one pass over the text without recursion.
#include <algorithm>
#include <climits>
#include <utility>

#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentInternal.h"

namespace {

// Entries are kept in segments of 65536. The last segment may be shorter, but those before it must
// be full, because a position is turned into its segment by division: position 70000 is entry 4464
// of segment 1. Copying and growing both keep this rule.
constexpr int32_t kSegmentSize = 65536;
// Positions are signed 32-bit: segment numbers stay below 0x8000.
constexpr int32_t kMaxSegments = 0x7FFF;

// A tag name's hash, equal for names that xmldoc::TokensEqual finds equal: with case ignored,
// ASCII letters are lowered up to the first byte of the upper half, as the comparison does.
uint64_t NameHash(const char* p, int32_t n, bool bIgnoreCase) {
  // FNV-1a in 64 bits: the byte is mixed in before the multiplication, so the order of the
  // characters counts.
  uint64_t h = 14695981039346656037ull;
  bool bExact = !bIgnoreCase;
  for (int32_t i = 0; i < n; ++i) {
    char ch = p[i];
    // The switch to exact bytes comes before the lowering and lasts to the end of the name. With
    // case ignored, the bytes A, 0xC4, B hash as a, 0xC4, B. If the hash folded less than the
    // comparison does, equal names would get different hashes and an end tag would miss its start
    // tag.
    if (ch & 0x80) bExact = true;
    if (!bExact && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    h = (h ^ static_cast<unsigned char>(ch)) * 1099511628211ull;
  }
  return h;
}

// Open element names counted by the low bits of their hash: an end tag whose slot is empty
// closes nothing, found without comparing it with every open name.
constexpr uint64_t kNameSlots = 1024;

}  // namespace

std::string xmldoc::FormatInt(long long n) { return std::to_string(n); }

// A null text loads as an empty one, so a new object already has its document entry at position 0
// and the result "Empty document".
CXMLDocument::CXMLDocument() { LoadText(nullptr); }

CXMLDocument::CXMLDocument(const CXMLDocument& other) { *this = other; }

CXMLDocument::CXMLDocument(CXMLDocument&& other) noexcept { *this = std::move(other); }

// Takes over the counts and the free list head, which make sense only together with the same
// entries. The capacity is left out because the two assignments set it differently: a move takes
// the source's, a copy works out its own.
void CXMLDocument::CopyPositionsAndFlags(const CXMLDocument& other) {
  m_iPosParent = other.m_iPosParent;
  m_iPos = other.m_iPos;
  m_iPosChild = other.m_iPosChild;
  m_nUsed = other.m_nUsed;
  m_iFree = other.m_iFree;
  m_nFreeCount = other.m_nFreeCount;
  m_nNodeType = other.m_nNodeType;
  m_nNodeOffset = other.m_nNodeOffset;
  m_nNodeLength = other.m_nNodeLength;
  m_nDocFlags = other.m_nDocFlags;
  m_limits = other.m_limits;
}

CXMLDocument& CXMLDocument::operator=(CXMLDocument&& other) noexcept {
  if (this == &other) return *this;
  m_strDoc = std::move(other.m_strDoc);
  m_strResult = std::move(other.m_strResult);
  CopyPositionsAndFlags(other);
  m_segments = std::move(other.m_segments);
  m_nCapacity = other.m_nCapacity;
  // The source stays usable: an empty document.
  other.m_strDoc.clear();
  other.m_strResult.clear();
  other.m_segments.clear();
  other.m_nCapacity = 0;
  // Needs the capacity of 0 set just above: with the old value the growth would return early and
  // leave no segment for entry 0. The source keeps its flags and limits, and its result stays
  // blank.
  other.ResetIndex(8);
  other.ResetPositions();
  return *this;
}

// Positions keep their numbers and released entries are copied as well, so the links and the free
// list hold in the copy unchanged.
CXMLDocument& CXMLDocument::operator=(const CXMLDocument& other) {
  if (this == &other) return *this;
  m_strDoc = other.m_strDoc;
  m_strResult = other.m_strResult;
  CopyPositionsAndFlags(other);
  // The copy gets just the room the source uses: full segments, then the rest.
  const int32_t nCapacity = std::max<int32_t>(other.m_nUsed, 8);
  m_segments.clear();
  // With 70000 used entries this makes one segment of 65536 and one of 4464. With 1 used entry it
  // makes a segment of 8, of which one entry is copied and the others stay blank.
  for (int32_t nDone = 0; nDone < nCapacity; nDone += kSegmentSize) {
    const int32_t nSize = std::min(kSegmentSize, nCapacity - nDone);
    std::vector<XmlElementEntry> seg(static_cast<size_t>(nSize));
    const int32_t nCopy = std::min(nSize, other.m_nUsed - nDone);
    if (nCopy > 0) {
      const auto& src = other.m_segments[static_cast<size_t>(nDone / kSegmentSize)];
      std::copy(src.begin(), src.begin() + nCopy, seg.begin());
    }
    m_segments.push_back(std::move(seg));
  }
  m_nCapacity = nCapacity;
  return *this;
}

CXMLDocument::~CXMLDocument() = default;

// Stores the limits for later loads and parses; a document already indexed is not measured again.
// Depth and element count are at least 1, since with 0 even the root would be refused. A negative
// text size becomes 0, which lets in just the empty text.
void CXMLDocument::SetLimits(const XmlLimits& limits) {
  m_limits = limits;
  m_limits.nMaxDepth = std::max<int32_t>(1, m_limits.nMaxDepth);
  m_limits.nMaxElements = std::max<int32_t>(1, m_limits.nMaxElements);
  // Offsets are 32-bit signed.
  m_limits.nMaxTextSize = std::min<int64_t>(std::max<int64_t>(0, m_limits.nMaxTextSize), INT32_MAX - 1);
}

// Position 0 is the document itself and has no released state; other positions must be below the
// used count and not on the free list.
bool CXMLDocument::IsLive(int32_t iPos) const {
  if (iPos < 0 || iPos >= m_nUsed || m_nCapacity == 0) return false;
  return iPos == 0 || !(Elem(iPos).nFlags & kXmlEntryReleased);
}

// The pointer leads into a segment's storage. Adding elements can resize that segment and move its
// entries, so fetch it again after a change to the index.
const XmlElementEntry* CXMLDocument::GetElementEntry(int32_t iPos) const {
  return IsLive(iPos) ? &Elem(iPos) : nullptr;
}

// Entry 0 is not an element, and released entries still count as used: 10 used with 2 free gives
// 7.
int32_t CXMLDocument::GetElementCount() const {
  return m_nUsed > 0 ? m_nUsed - 1 - m_nFreeCount : 0;
}

void CXMLDocument::ResetPositions() {
  m_iPosParent = m_iPos = m_iPosChild = 0;
  m_nNodeType = 0;
  m_nNodeOffset = m_nNodeLength = 0;
}

// Storage is kept for reuse and entries above 0 are not wiped here; AllocElement wipes an entry
// when it hands it out. Position 0 is taken by the document, which lets 0 mean "none" in the
// links.
void CXMLDocument::ResetIndex(int32_t nWanted) {
  m_nUsed = 1;
  m_iFree = 0;
  m_nFreeCount = 0;
  GrowElementIndex(nWanted);
  Elem(0) = XmlElementEntry{};
}

// Makes room for nWanted entries, or for half as many again as are used when nWanted is 0 or less.
// It may give less than asked, or nothing at the top limit, so the caller must check the capacity
// afterwards.
void CXMLDocument::GrowElementIndex(int32_t nWanted) {
  if (nWanted <= 0) nWanted = m_nUsed + m_nUsed / 2;
  if (nWanted <= m_nCapacity) return;
  // Growth never reaches more than one segment beyond the present last one, so that it never
  // moves more than one segment's entries.
  const int32_t nLast = m_nCapacity > 0 ? (m_nCapacity - 1) / kSegmentSize : -1;
  // From a full capacity of 98304, half as many again is 147456, below the limit of 196608:
  // segment 1 is filled up to 65536 and segment 2 starts with 16384. From no capacity the limit is
  // one segment, whatever is wanted.
  const int64_t nLimit = static_cast<int64_t>(nLast + 2) * kSegmentSize;
  int64_t nNew = std::min<int64_t>(nWanted, nLimit);
  nNew = std::min<int64_t>(nNew, static_cast<int64_t>(kMaxSegments) * kSegmentSize);
  if (nNew <= m_nCapacity) return;
  const int32_t nNewCapacity = static_cast<int32_t>(nNew);
  const int32_t nNewLast = (nNewCapacity - 1) / kSegmentSize;
  if (nNewLast > nLast && nLast >= 0) m_segments[static_cast<size_t>(nLast)].resize(kSegmentSize);
  if (static_cast<int32_t>(m_segments.size()) <= nNewLast) m_segments.resize(static_cast<size_t>(nNewLast) + 1);
  m_segments[static_cast<size_t>(nNewLast)].resize(static_cast<size_t>(nNewCapacity - nNewLast * kSegmentSize));
  m_nCapacity = nNewCapacity;
}

// Hands out a blank entry, the most recently released one first. Returns 0 when the index cannot
// grow. Growth may move entries, so references taken before the call must not be used after it.
int32_t CXMLDocument::AllocElement() {
  int32_t iPos;
  if (m_iFree) {
    iPos = m_iFree;
    // The link to the next free entry sits in the entry itself and has to be read before the entry
    // is wiped below.
    m_iFree = Elem(iPos).iNext;
    --m_nFreeCount;
  } else {
    if (m_nUsed >= m_nCapacity) GrowElementIndex(0);
    if (m_nUsed >= m_nCapacity) return 0;
    iPos = m_nUsed++;
  }
  Elem(iPos) = XmlElementEntry{};
  return iPos;
}

// Puts the entry at the head of the free list, with iNext now serving as the list link. Neighbours
// and parent are not touched: the caller must unlink the element.
void CXMLDocument::ReleaseElement(int32_t iPos) {
  XmlElementEntry& e = Elem(iPos);
  e.iNext = m_iFree;
  e.nFlags = kXmlEntryReleased;
  m_iFree = iPos;
  ++m_nFreeCount;
}

void CXMLDocument::ReleaseElementTree(int32_t iPos) {
  // Collect first: releasing rewrites the sibling links that the walk follows.
  std::vector<int32_t> all;
  int32_t x = iPos;
  for (;;) {
    all.push_back(x);
    if (Elem(x).iFirstChild) {
      x = Elem(x).iFirstChild;
      continue;
    }
    while (x != iPos && !Elem(x).iNext) x = Elem(x).iParent;
    // Coming back to the starting element ends the walk before its own siblings are followed, so
    // just its subtree is released.
    if (x == iPos) break;
    x = Elem(x).iNext;
  }
  for (int32_t p : all) ReleaseElement(p);
}

// Without bDescend the children are skipped. With a holding b and c, followed by d, the step from
// b gives c and from c climbs to a and gives d. The climb ends at position 0, the parent of the
// top elements.
int32_t CXMLDocument::NextInDocumentOrder(int32_t iPos, bool bDescend) const {
  if (bDescend && Elem(iPos).iFirstChild) return Elem(iPos).iFirstChild;
  for (int32_t x = iPos; x; x = Elem(x).iParent)
    if (Elem(x).iNext) return Elem(x).iNext;
  return 0;
}

// The length runs to the first zero byte; LoadString takes the whole string, zero bytes included.
bool CXMLDocument::LoadText(const char* psz) {
  return LoadTextImpl(psz ? psz : "", psz ? std::char_traits<char>::length(psz) : 0);
}

bool CXMLDocument::LoadString(const std::string& text) { return LoadTextImpl(text.data(), text.size()); }

bool CXMLDocument::LoadTextImpl(const char* p, size_t n) {
  // BuildIndex puts a message it finds here in front of its own, so one from an earlier load must
  // go first.
  m_strResult.clear();
  if (static_cast<int64_t>(n) > m_limits.nMaxTextSize) {
    m_strDoc.clear();
    BuildIndex();
    // Has to follow BuildIndex, which wipes entry 0 and would take the flag with it.
    Elem(0).nFlags |= kXmlEntryParseError;
    m_strResult = "Document of " + xmldoc::FormatInt(static_cast<long long>(n)) + " bytes exceeds the limit of " +
                  xmldoc::FormatInt(m_limits.nMaxTextSize) + " bytes";
    return false;
  }
  m_strDoc.assign(p, n);
  return BuildIndex();
}

// Valid means no parse error on the document entry and exactly one top element. An empty text
// carries no error flag but fails for want of a root.
bool CXMLDocument::IsValidDocument() const {
  if (m_nCapacity == 0) return false;
  const XmlElementEntry& doc = Elem(0);
  if (doc.nFlags & kXmlEntryParseError) return false;
  if (!doc.iFirstChild) return false;
  return Elem(doc.iFirstChild).iNext == 0;
}

bool CXMLDocument::BuildIndex() {
  // ParseElement clears the result, so a message set by the caller is saved here and joined on
  // again at the end.
  const std::string kept = m_strResult;
  ResetPositions();
  const int64_t nLen = static_cast<int64_t>(m_strDoc.size());
  // A first guess of one element per 64 bytes: 6400 bytes ask for 108 entries. Too low a guess
  // costs some growth later, not correctness.
  ResetIndex(static_cast<int32_t>(std::min<int64_t>(nLen / 64 + 8, INT32_MAX / 2)));
  m_strResult.clear();
  if (m_strDoc.empty()) {
    m_strResult = "Empty document";
  } else if (nLen > INT32_MAX - 1) {
    Elem(0).nFlags |= kXmlEntryParseError;
    m_strResult = "Document of " + xmldoc::FormatInt(nLen) + " bytes is too large";
  } else {
    XmlScanCursor cursor;
    cursor.pText = m_strDoc.data();
    cursor.nEnd = static_cast<int32_t>(nLen);
    cursor.nFlags = m_nDocFlags;
    bool bLimitHit = false;
    const int32_t iFirst = ParseElement(0, cursor, bLimitHit);
    Elem(0).nLength = static_cast<int32_t>(nLen);
    // After a limit was hit its message must stand. Otherwise a finding about the root replaces
    // what the parse reported.
    if (!bLimitHit) {
      if (!iFirst)
        m_strResult = "No root element";
      else if (Elem(iFirst).iNext)
        m_strResult = "Root element has sibling";
    }
  }
  ResetPositions();
  if (!kept.empty()) m_strResult = m_strResult.empty() ? kept : kept + " " + m_strResult;
  return IsValidDocument();
}

void CXMLDocument::CloseNotEnded(std::vector<int32_t>& open, size_t nFrom, int32_t iNewParent) {
  // Closing the open elements innermost first, each handing its children on to its parent as
  // following siblings, ends with every child of a closed element as a child of iNewParent, in
  // document order. That order is the chain itself flattened: e1, e1's children (ending with
  // e2), e2's children (ending with e3) ... so each child is relinked exactly once.
  if (nFrom >= open.size()) return;
  bool bErrorInside = false;
  int32_t iLast = open[nFrom];
  // Example: a stays open, its last child b holds x and c, and c holds y. Closing b and c under a
  // turns the children of a into b, x, c, y. This works because an open element is the last child
  // of the open one before it, so nothing follows it that could be cut off.
  for (size_t k = nFrom; k < open.size(); ++k) {
    const int32_t e = open[k];
    XmlElementEntry& ee = Elem(e);
    // The mark moves up to the new parent, as the closed element shrinks to its start tag and no
    // longer contains the error.
    if (ee.nFlags & kXmlEntryErrorInside) bErrorInside = true;
    ee.nFlags = (ee.nFlags & ~kXmlEntryErrorInside) | kXmlEntryNoEndTag;
    ee.nEndTagLength = 0;
    ee.nLength = ee.nStartTagLength;
    int32_t c = ee.iFirstChild;
    ee.iFirstChild = 0;
    while (c) {
      XmlElementEntry& ce = Elem(c);
      const int32_t iNext = ce.iNext;
      Elem(iLast).iNext = c;
      ce.iPrev = iLast;
      ce.nFlags &= ~kXmlEntryFirstChild;
      ce.iParent = iNewParent;
      iLast = c;
      c = iNext;
    }
  }
  Elem(iLast).iNext = 0;
  // The first child's iPrev names the last sibling, which is how the parser appends without
  // walking the chain.
  Elem(Elem(iNewParent).iFirstChild).iPrev = iLast;
  if (bErrorInside) Elem(iNewParent).nFlags |= kXmlEntryErrorInside;
  // Shortens the open list alone; the caller must shorten the names to match and have the levels
  // recomputed.
  open.resize(nFrom);
}

// Renumbers everything below iRoot from the links, without recursion. Top elements get level 0,
// and children of an element at level 3 get 4.
void CXMLDocument::FixLevels(int32_t iRoot) {
  const int32_t nBase = iRoot ? Elem(iRoot).nLevel + 1 : 0;
  int32_t x = Elem(iRoot).iFirstChild;
  int32_t nLevel = nBase;
  while (x) {
    Elem(x).nLevel = nLevel;
    if (Elem(x).iFirstChild) {
      x = Elem(x).iFirstChild;
      ++nLevel;
      continue;
    }
    while (x && !Elem(x).iNext) {
      x = Elem(x).iParent;
      --nLevel;
      if (x == iRoot) x = 0;
    }
    if (x) x = Elem(x).iNext;
  }
}

// Appends the elements of the cursor's text under iParent and returns the first, or 0 for none.
// The caller sets the cursor's text, end and flags; stored offsets count from the start of that
// text. Nodes other than elements get no entry. Errors do not stop the parse, but limits do:
// iParent is marked with the parse error, and the innermost open element with the error inside.
int32_t CXMLDocument::ParseElement(int32_t iParent, XmlScanCursor& c, bool& bLimitHit) {
  m_strResult.clear();
  c.nScan = 0;
  bLimitHit = false;
  const bool bIgnoreCase = (m_nDocFlags & kXmlDocIgnoreCase) != 0;
  const char* s = c.pText;
  const int32_t nBaseLevel = iParent ? Elem(iParent).nLevel + 1 : 0;
  // Open elements, outermost first; their names are read from their start tags.
  std::vector<int32_t> open;
  // Each open element's name (start and length) and its hash. An end tag is compared with the
  // open names by hash first, so that stray or mismatched end tags against deep nests of long
  // names cost one hash each, not a byte comparison with every open name.
  struct OpenName {
    int32_t nStart, nLength;
    uint64_t nHash;
  };
  std::vector<OpenName> names;
  std::vector<int32_t> slots(kNameSlots, 0);
  // Names must leave through here. A count left too high costs needless searches, while one too
  // low would make an end tag with a matching open element look stray.
  auto popNames = [&](size_t nKeep) {
    for (size_t k = nKeep; k < names.size(); ++k) --slots[names[k].nHash % kNameSlots];
    names.resize(nKeep);
  };
  open.reserve(6);
  names.reserve(6);
  int32_t iFirst = 0;
  int32_t nParsed = 0;
  bool bMoved = false;
  XmlMarkupToken t;

  auto K = [&]() { return open.empty() ? iParent : open.back(); };
  // The first message wins, since one broken tag can set off several more.
  auto setMessage = [&](const std::string& text) {
    if (m_strResult.empty()) m_strResult = text;
  };
  auto nameOf = [&](size_t k) { return std::string(s + names[k].nStart, static_cast<size_t>(names[k].nLength)); };
  // The elements still open are closed, so the part indexed so far keeps consistent links. The
  // limit's text replaces an earlier message.
  auto stopAtLimit = [&](const std::string& text) {
    bLimitHit = true;
    Elem(iParent).nFlags |= kXmlEntryParseError;
    m_strResult = text;
    if (!open.empty()) {
      bMoved = true;
      CloseNotEnded(open, 0, iParent);
      popNames(0);
    }
  };

  for (;;) {
    const int nType = ParseMarkupNode(c, t);
    if (nType == kXmlNodeElement) {
      // With a limit of 2, a root and its child pass; a third level finds two open elements and is
      // refused.
      if (static_cast<int32_t>(open.size()) + nBaseLevel >= m_limits.nMaxDepth) {
        stopAtLimit("Element at offset " + xmldoc::FormatInt(t.nStart) + " is nested deeper than " +
                    xmldoc::FormatInt(m_limits.nMaxDepth) + " levels");
        break;
      }
      // The count covers this call alone, not elements already in the index. An index that cannot
      // grow ends the parse in the same way.
      const int32_t e = nParsed < m_limits.nMaxElements ? AllocElement() : 0;
      if (!e) {
        stopAtLimit("Element at offset " + xmldoc::FormatInt(t.nStart) + " exceeds the limit of " +
                    xmldoc::FormatInt(m_limits.nMaxElements) + " elements");
        break;
      }
      ++nParsed;
      if (!iFirst) iFirst = e;
      const int32_t k = K();
      // References are taken after AllocElement, which may have moved the entries.
      XmlElementEntry& ke = Elem(k);
      XmlElementEntry& ee = Elem(e);
      if (!ke.iFirstChild) {
        ke.iFirstChild = e;
        ee.iPrev = e;
        ee.nFlags |= kXmlEntryFirstChild;
      } else {
        XmlElementEntry& first = Elem(ke.iFirstChild);
        const int32_t iOldLast = first.iPrev;
        Elem(iOldLast).iNext = e;
        ee.iPrev = iOldLast;
        first.iPrev = e;
      }
      ee.iParent = k;
      ee.nLevel = nBaseLevel + static_cast<int32_t>(open.size());
      ee.nStart = t.nStart;
      ee.nStartTagLength = t.nLength;
      if (t.nFlags & kXmlTokenEmptyElement) {
        ee.nEndTagLength = 0;
        ee.nLength = t.nLength;
      } else {
        open.push_back(e);
        const int32_t nNameLen = c.nTokenEnd - c.nTokenStart + 1;
        const uint64_t nHash = NameHash(s + c.nTokenStart, nNameLen, bIgnoreCase);
        names.push_back({c.nTokenStart, nNameLen, nHash});
        ++slots[nHash % kNameSlots];
      }
    } else if (nType == kXmlNodeEndTag) {
      const int32_t nNameStart = c.nTokenStart;
      // A nameless end tag can give a negative length, which would become a huge size when the
      // string is built below.
      const int32_t nNameLen = std::max<int32_t>(0, c.nTokenEnd - c.nTokenStart + 1);
      const uint64_t nHash = NameHash(s + nNameStart, nNameLen, bIgnoreCase);
      // Searches from the innermost open element outwards, so the nearest one of that name is
      // closed. k is one more than its index, and 0 means none.
      size_t k = slots[nHash % kNameSlots] ? open.size() : 0;
      while (k > 0 && !(names[k - 1].nHash == nHash && xmldoc::TokensEqual(s + names[k - 1].nStart, names[k - 1].nLength,
                                                                            s + nNameStart, nNameLen, bIgnoreCase)))
        --k;
      const std::string name(s + nNameStart, static_cast<size_t>(nNameLen));
      if (k == 0) {
        Elem(iParent).nFlags |= kXmlEntryParseError;
        Elem(K()).nFlags |= kXmlEntryErrorInside;
        setMessage("No start tag for end tag '" + name + "' at offset " + xmldoc::FormatInt(t.nStart));
        continue;
      }
      const size_t m = k - 1;
      XmlElementEntry& me = Elem(open[m]);
      // The length runs from the start tag through the end tag: a start at 10 and an end tag of 4
      // bytes at 30 give 24.
      me.nLength = t.nStart + t.nLength - me.nStart;
      me.nEndTagLength = t.nLength;
      // With a, b and c open, an end tag for a closes b and c as not ended. The message has to be
      // built first, while c is still in the lists.
      if (m + 1 < open.size()) {
        const size_t inner = open.size() - 1;
        setMessage("End tag '" + name + "' at offset " + xmldoc::FormatInt(nNameStart - 1) +
                   " does not match start tag '" + nameOf(inner) + "' at offset " +
                   xmldoc::FormatInt(Elem(open[inner]).nStart));
        Elem(iParent).nFlags |= kXmlEntryParseError;
        bMoved = true;
        CloseNotEnded(open, m + 1, open[m]);
        popNames(m + 1);
      }
      open.pop_back();
      popNames(names.size() - 1);
    } else if (nType == kXmlTokenMalformed) {
      Elem(iParent).nFlags |= kXmlEntryParseError;
      Elem(K()).nFlags |= kXmlEntryErrorInside;
      setMessage(t.strText);
    } else if (nType == kXmlTokenEnd) {
      if (!open.empty()) {
        const size_t inner = open.size() - 1;
        setMessage("Element '" + nameOf(inner) + "' at offset " + xmldoc::FormatInt(Elem(open[inner]).nStart) +
                   " not ended");
        // A document cut off inside an element is not whole, so it is not valid either.
        Elem(iParent).nFlags |= kXmlEntryParseError;
        bMoved = true;
        CloseNotEnded(open, 0, iParent);
        popNames(0);
      }
      break;
    }
  }
  // One pass at the end is enough: the parse measures depth by the open list, not by the stored
  // levels.
  if (bMoved) FixLevels(iParent);
  return iFirst;
}
