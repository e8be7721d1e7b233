// Moves through the index, path queries, and reading names, attributes and contents straight
// from the text.
#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentInternal.h"

namespace {

// One step of a path with its predicate.
struct PathStep {
  // The pointers lead into the caller's path, so a step must not outlive that string.
  const char* pName = nullptr;   // the step's name; TokenEquals stops at "/", "[" or the end
  bool bAnyName = false;
  // Decides which of the fields below count: nIndex for kIndex, pPredName for the other
  // predicates, and strValue for kAttributeValue alone.
  enum class Kind { kNone, kIndex, kHasAttribute, kAttributeValue, kHasChild } kind = Kind::kNone;
  int32_t nIndex = 0;
  const char* pPredName = nullptr;  // attribute or child name, ending at "=" or "]"
  std::string strValue;             // wanted attribute value, escapes undone
  const char* pNext = nullptr;      // the next step after "/", or null when the path ends
  // Makes the search give up on the whole path.
  bool bMalformed = false;
};

// Splits off one step without copying names. For "item[2]/name" the name points at "item", the
// kind is kIndex with nIndex 2, and pNext points at "name". A path ending in a slash gives a pNext
// that points at the closing zero, not null.
PathStep ParseStep(const char* p) {
  PathStep st;
  st.pName = p;
  const char* q = p;
  while (*q && *q != '/' && *q != '[') ++q;
  // The star must stand alone; in "a*" it is an ordinary character of the name.
  st.bAnyName = (q - p == 1 && *p == '*');
  if (*q == '[') {
    const char* r = q + 1;
    // An index starts at 1. A predicate such as "[0]" is read as a child name further down.
    if (*r >= '1' && *r <= '9') {
      const char* d = r;
      int64_t n = 0;
      while (*d >= '0' && *d <= '9') {
        // Digits stop adding up once the value reaches INT32_MAX, which keeps the 64-bit sum from
        // overflowing. The remaining digits are still skipped so that the closing bracket is
        // found.
        if (n < INT32_MAX) n = n * 10 + (*d - '0');
        ++d;
      }
      if (*d == ']') {
        st.kind = PathStep::Kind::kIndex;
        st.nIndex = static_cast<int32_t>(n < INT32_MAX ? n : INT32_MAX);
        q = d + 1;
      } else {
        st.kind = PathStep::Kind::kHasChild;  // not a number: a child name that cannot match
        st.pPredName = r;
        const char* e = std::strchr(r, ']');
        if (!e) { st.bMalformed = true; return st; }
        q = e + 1;
      }
    } else if (*r == '@') {
      st.pPredName = r + 1;
      const char* e = r + 1;
      while (*e && *e != '=' && *e != ']') ++e;
      if (*e == ']') {
        st.kind = PathStep::Kind::kHasAttribute;
        q = e + 1;
      } else if (*e == '=') {
        st.kind = PathStep::Kind::kAttributeValue;
        const char* v = e + 1;
        const char* vEnd;
        if (*v == '\'' || *v == '"') {
          vEnd = std::strchr(v + 1, *v);
          // The bracket must follow the closing quote directly. A quoted value may itself contain
          // "]", while an unquoted one ends at the first.
          if (!vEnd || vEnd[1] != ']') { st.bMalformed = true; return st; }
          st.strValue = UnescapeXmlText(v + 1, static_cast<size_t>(vEnd - v - 1));
          q = vEnd + 2;
        } else {
          vEnd = std::strchr(v, ']');
          if (!vEnd) { st.bMalformed = true; return st; }
          st.strValue = UnescapeXmlText(v, static_cast<size_t>(vEnd - v));
          q = vEnd + 1;
        }
      } else {
        st.bMalformed = true;
        return st;
      }
    } else {
      st.kind = PathStep::Kind::kHasChild;
      st.pPredName = r;
      const char* e = std::strchr(r, ']');
      if (!e) { st.bMalformed = true; return st; }
      q = e + 1;
    }
  }
  // Whatever follows a predicate other than a slash ends the path.
  st.pNext = (*q == '/') ? q + 1 : nullptr;
  return st;
}

}  // namespace

// The length test matters because moves onto an element set the node length to 0. While this is
// true, m_iPos names the element before the node, not the node.
bool CXMLDocument::IsNonElementNode() const {
  return m_nNodeType != 0 && m_nNodeType != kXmlNodeElement && m_nNodeLength > 0;
}

// Reads the name from the start tag as it is written there, without changing its case. Position 0
// and released positions give an empty string.
std::string CXMLDocument::GetElementNameAt(int32_t iPos) const {
  if (iPos == 0 || !IsLive(iPos)) return std::string();
  const XmlElementEntry& e = Elem(iPos);
  int32_t nStart = 0, nLen = 0;
  if (!xmldoc::ReadNameToken(m_strDoc.data(), e.nStart + 1, e.nStart + e.nStartTagLength, nStart, nLen))
    return std::string();
  return m_strDoc.substr(static_cast<size_t>(nStart), static_cast<size_t>(nLen));
}

// Returns the first element the path leads to, or 0, without moving the current position. The form
// of the path decides where the search starts; then each step picks one element and the next step
// looks among its children.
int32_t CXMLDocument::SearchElement(int32_t iParent, int32_t iAfter, const char* pszPath) const {
  if (!IsLive(iParent) || !IsLive(iAfter)) return 0;
  const bool bIgnoreCase = (m_nDocFlags & kXmlDocIgnoreCase) != 0;
  const char* s = m_strDoc.data();
  enum class Mode { kRelative, kDescendant, kAbsolute } mode;
  const char* p = pszPath;
  int32_t iCand;
  // A relative path looks at the siblings after iAfter, or at the children of iParent when iAfter
  // is 0. It does not wrap round to earlier siblings.
  if (!p || p[0] != '/') {
    mode = Mode::kRelative;
    iCand = iAfter ? Elem(iAfter).iNext : Elem(iParent).iFirstChild;
  } else if (p[1] == '/') {
    mode = Mode::kDescendant;
    p += 2;
    const int32_t iFrom = iAfter ? iAfter : iParent;
    // The walk takes in the children of iAfter first and runs on to the end of the document,
    // beyond the subtree of iParent.
    iCand = NextInDocumentOrder(iFrom, true);
  } else {
    mode = Mode::kAbsolute;
    p += 1;
    // An absolute path starts at the root, whatever iParent and iAfter are.
    iCand = Elem(0).iFirstChild;
  }
  // With no step left the first candidate is the answer: a null or empty path gives the next
  // sibling, "/" the root, and "//" the next element in document order.
  if (!p || !*p) return iCand;

  auto nameMatches = [&](int32_t iPos, const char* pszName) {
    const XmlElementEntry& e = Elem(iPos);
    int32_t nStart = 0, nLen = 0;
    if (!xmldoc::ReadNameToken(s, e.nStart + 1, e.nStart + e.nStartTagLength, nStart, nLen)) return false;
    return xmldoc::TokenEquals(s + nStart, nLen, pszName, bIgnoreCase);
  };

  bool bFirstStep = true;
  while (p) {
    const PathStep st = ParseStep(p);
    if (st.bMalformed) return 0;
    if (mode == Mode::kDescendant && st.pNext) return 0;  // one step only after "//"
    // Tests a single candidate. An index passes on the name alone, because the counting needs the
    // siblings and is done after the hit.
    auto passes = [&](int32_t iPos) {
      if (!st.bAnyName && !nameMatches(iPos, st.pName)) return false;
      switch (st.kind) {
        case PathStep::Kind::kNone:
        case PathStep::Kind::kIndex: return true;
        case PathStep::Kind::kHasAttribute: {
          const XmlElementEntry& e = Elem(iPos);
          xmldoc::AttributeHit hit;
          return xmldoc::FindAttribute(s, e.nStart + 1, e.nStart + e.nStartTagLength, st.pPredName, bIgnoreCase, hit);
        }
        case PathStep::Kind::kAttributeValue: {
          const XmlElementEntry& e = Elem(iPos);
          xmldoc::AttributeHit hit;
          if (!xmldoc::FindAttribute(s, e.nStart + 1, e.nStart + e.nStartTagLength, st.pPredName, bIgnoreCase, hit))
            return false;
          // Both sides have their escapes undone, so a value matches however its characters were
          // written in the text or the path.
          return UnescapeXmlText(s + hit.nValueStart, static_cast<size_t>(hit.nValueLength)) == st.strValue;
        }
        case PathStep::Kind::kHasChild:
          // Looks at direct children, not at deeper levels.
          for (int32_t c = Elem(iPos).iFirstChild; c; c = Elem(c).iNext)
            if (nameMatches(c, st.pPredName)) return true;
          return false;
      }
      return false;
    };
    int32_t iHit = 0;
    while (iCand) {
      if (passes(iCand)) {
        iHit = iCand;
        break;
      }
      if (mode == Mode::kDescendant) iCand = NextInDocumentOrder(iCand, true);
      else if (mode == Mode::kAbsolute && bFirstStep) iCand = 0;  // the root is the only candidate
      else iCand = Elem(iCand).iNext;
    }
    if (!iHit) return 0;
    // Counting starts at the hit, not at the parent's first child. With the current position on
    // the first of three items, "item[2]" hits the second, counts it as 1 and ends on the third.
    if (st.kind == PathStep::Kind::kIndex) {
      // The hit counts as the first; its following siblings of the same name are counted on.
      int32_t n = 1;
      while (n < st.nIndex) {
        iHit = Elem(iHit).iNext;
        if (!iHit) return 0;
        if (st.bAnyName || nameMatches(iHit, st.pName)) ++n;
      }
    }
    if (!st.pNext) return iHit;
    p = st.pNext;
    // The choice is final: if the first a has no b, "a/b" returns 0 even when a later a has one.
    iCand = Elem(iHit).iFirstChild;
    bFirstStep = false;
    // A path ending in a slash asks for the first child, which may be 0.
    if (!*p) return iCand;
  }
  return 0;
}

// Repeating a relative name walks through the matching siblings. On failure the position stays as
// it was. The parent is taken from the hit, since a path can end on another level.
bool CXMLDocument::FindElement(const char* pszPath) {
  const int32_t iHit = SearchElement(m_iPosParent, m_iPos, pszPath);
  if (!iHit) return false;
  m_iPos = iHit;
  m_iPosParent = Elem(iHit).iParent;
  m_iPosChild = 0;
  m_nNodeType = kXmlNodeElement;
  m_nNodeOffset = m_nNodeLength = 0;
  return true;
}

bool CXMLDocument::EnterElement() {
  if (!m_iPos || m_nNodeType != kXmlNodeElement || !IsLive(m_iPos)) return false;
  m_iPosParent = m_iPos;
  // Returns to the child remembered by LeaveElement, or stands before the first child when there
  // is none. The parent must be set first, as this line overwrites its source.
  m_iPos = m_iPosChild;
  m_iPosChild = 0;
  m_nNodeOffset = m_nNodeLength = 0;
  m_nNodeType = m_iPos ? kXmlNodeElement : 0;
  return true;
}

// Remembers the position being left, so that a following EnterElement comes back to it. Returns
// false at document level, where there is no parent.
bool CXMLDocument::LeaveElement() {
  if (!m_iPosParent || !IsLive(m_iPosParent)) return false;
  m_iPosChild = m_iPos;
  m_iPos = m_iPosParent;
  m_iPosParent = Elem(m_iPos).iParent;
  m_nNodeOffset = m_nNodeLength = 0;
  m_nNodeType = kXmlNodeElement;
  return true;
}

// Steps to the next node inside the current parent whose type is in the mask, a mask of 0
// accepting any type. Returns that type, or 0 with the position unchanged. The text gives the
// nodes between elements, the index gives the elements.
int CXMLDocument::MoveToNextNode(int nTypeMask) {
  if (!IsLive(m_iPosParent) || !IsLive(m_iPos)) return 0;
  const XmlElementEntry& par = Elem(m_iPosParent);
  int32_t nContentEnd;
  int32_t nFrom;
  if (m_iPosParent == 0) {
    nContentEnd = static_cast<int32_t>(m_strDoc.size());
    nFrom = 0;
  } else {
    // A parent without an end tag has no content: start and end are both the end of its start tag.
    nContentEnd = par.nEndTagLength ? par.nStart + par.nLength - par.nEndTagLength : par.nStart + par.nStartTagLength;
    nFrom = par.nStart + par.nStartTagLength;
  }
  int32_t iBefore = m_iPos;  // the element before the node reached
  // Goes on after the current node, else after the current element, else from the start of the
  // content.
  if (IsNonElementNode()) nFrom = m_nNodeOffset + m_nNodeLength;
  else if (m_iPos) nFrom = Elem(m_iPos).nStart + Elem(m_iPos).nLength;
  // While a text or comment is current, m_iPos is the element before it, so its next sibling is
  // still ahead.
  int32_t iNextElem = m_iPos ? Elem(m_iPos).iNext : par.iFirstChild;

  XmlScanCursor c;
  c.pText = m_strDoc.data();
  c.nEnd = nContentEnd;
  c.nFlags = m_nDocFlags;
  XmlMarkupToken t;
  while (nFrom < nContentEnd) {
    int nType;
    int32_t nNodeEnd;
    int32_t iElem = 0;
    if (iNextElem && Elem(iNextElem).nStart <= nFrom) {
      // The index says an element stands here, whatever the text around it would tokenize as.
      iElem = iNextElem;
      nType = kXmlNodeElement;
      nNodeEnd = Elem(iElem).nStart + Elem(iElem).nLength;
      t.nStart = Elem(iElem).nStart;
    } else {
      // A node never runs into the next element of the index: in a damaged text a fragment such
      // as "<r" would otherwise take that element's start tag into itself, and an edit made after
      // the fragment would land inside the element.
      c.nScan = nFrom;
      c.nEnd = iNextElem ? std::min(nContentEnd, Elem(iNextElem).nStart) : nContentEnd;
      nType = ParseMarkupNode(c, t);
      if (nType == kXmlTokenEnd) return 0;
      nNodeEnd = t.nStart + t.nLength;
    }
    if (!iElem && nType == kXmlNodeElement) {
      nType = kXmlNodeMalformed;  // not in the index: cannot stand as an element
    } else if (nType == kXmlNodeEndTag) {
      // The content range stops before the parent's own end tag, so an end tag met here belongs to
      // no element.
      nType = kXmlNodeStrayEndTag;
    } else if (nType == kXmlTokenMalformed) {
      nType = kXmlNodeMalformed;
    }
    if (nNodeEnd <= nFrom) return 0;  // no progress: never loop
    nFrom = nNodeEnd;
    if (nTypeMask && !(nType & nTypeMask)) {
      // A skipped element still has to be passed, or the loop would offer it again and a later
      // node would record the wrong element before it.
      if (iElem) {
        iBefore = iElem;
        iNextElem = Elem(iElem).iNext;
      }
      continue;
    }
    m_iPosChild = 0;
    if (iElem) {
      m_iPos = iElem;
      m_nNodeType = kXmlNodeElement;
      m_nNodeOffset = m_nNodeLength = 0;
    } else {
      // Keeping the element before the node lets the next call find the following element through
      // its iNext.
      m_iPos = iBefore;
      m_nNodeType = nType;
      m_nNodeOffset = t.nStart;
      m_nNodeLength = t.nLength;
    }
    return nType;
  }
  return 0;
}

std::string CXMLDocument::GetNodeName() const {
  if (IsNonElementNode()) {
    const char* s = m_strDoc.data();
    const int32_t nEnd = m_nNodeOffset + m_nNodeLength;
    int32_t nStart = 0, nLen = 0;
    switch (m_nNodeType) {
      case kXmlNodeText:
      case kXmlNodeWhitespace: return "#text";
      case kXmlNodeCData: return "#cdata-section";
      case kXmlNodeComment: return "#comment";
      case kXmlNodeProcessingInstruction:
      case kXmlNodeStrayEndTag:
        // The offset of 2 skips the two opening characters of a processing instruction or an end
        // tag.
        if (xmldoc::ReadNameToken(s, m_nNodeOffset + 2, nEnd, nStart, nLen))
          return m_strDoc.substr(static_cast<size_t>(nStart), static_cast<size_t>(nLen));
        return std::string();
      case kXmlNodeDoctype:
        // "<!DOCTYPE name": the second token after "<!".
        if (xmldoc::ReadNameToken(s, m_nNodeOffset + 2, nEnd, nStart, nLen) &&
            xmldoc::ReadNameToken(s, nStart + nLen, nEnd, nStart, nLen))
          return m_strDoc.substr(static_cast<size_t>(nStart), static_cast<size_t>(nLen));
        return std::string();
      default: return std::string();
    }
  }
  return GetElementNameAt(m_iPos);
}

// Returns the value with escapes undone. A missing attribute and an empty value both give an empty
// string; HasAttribute tells them apart.
std::string CXMLDocument::GetAttribute(int32_t iPos, const char* pszName) const {
  if (!pszName) return std::string();
  const bool bIgnoreCase = (m_nDocFlags & kXmlDocIgnoreCase) != 0;
  xmldoc::AttributeHit hit;
  const char* s = m_strDoc.data();
  // The current position stands for the current node, so a processing instruction answers here
  // instead of the element before it.
  if (iPos == m_iPos && IsNonElementNode()) {
    // Only a processing instruction has (pseudo-)attributes among the other nodes.
    if (m_nNodeType != kXmlNodeProcessingInstruction) return std::string();
    if (!xmldoc::FindAttribute(s, m_nNodeOffset + 2, m_nNodeOffset + m_nNodeLength, pszName, bIgnoreCase, hit))
      return std::string();
  } else {
    if (iPos == 0 || !IsLive(iPos)) return std::string();
    const XmlElementEntry& e = Elem(iPos);
    if (!xmldoc::FindAttribute(s, e.nStart + 1, e.nStart + e.nStartTagLength, pszName, bIgnoreCase, hit))
      return std::string();
  }
  return UnescapeXmlText(s + hit.nValueStart, static_cast<size_t>(hit.nValueLength));
}

bool CXMLDocument::HasAttribute(const char* pszName) const {
  if (!pszName) return false;
  const bool bIgnoreCase = (m_nDocFlags & kXmlDocIgnoreCase) != 0;
  xmldoc::AttributeHit hit;
  const char* s = m_strDoc.data();
  // On a text or comment the answer is false, even if the element before it has the attribute.
  if (IsNonElementNode()) {
    return m_nNodeType == kXmlNodeProcessingInstruction &&
           xmldoc::FindAttribute(s, m_nNodeOffset + 2, m_nNodeOffset + m_nNodeLength, pszName, bIgnoreCase, hit);
  }
  if (m_iPos == 0 || !IsLive(m_iPos)) return false;
  const XmlElementEntry& e = Elem(m_iPos);
  return xmldoc::FindAttribute(s, e.nStart + 1, e.nStart + e.nStartTagLength, pszName, bIgnoreCase, hit);
}

// Gives the text of the current non-element node, or that of an element without child elements. An
// element with child elements, or without an end tag, gives an empty string.
std::string CXMLDocument::GetContent(int32_t iPos) const {
  const char* s = m_strDoc.data();
  auto inner = [&](int32_t nOpen, int32_t nClose) {
    // The node's text between an opener and a closer of the given lengths.
    if (m_nNodeLength < nOpen + nClose) return std::string();
    return m_strDoc.substr(static_cast<size_t>(m_nNodeOffset + nOpen),
                           static_cast<size_t>(m_nNodeLength - nOpen - nClose));
  };
  if (iPos == m_iPos && IsNonElementNode()) {
    switch (m_nNodeType) {
      case kXmlNodeText: return UnescapeXmlText(s + m_nNodeOffset, static_cast<size_t>(m_nNodeLength));
      // The pairs are the lengths of the opening and closing marks. A CDATA section of 15 bytes
      // loses 9 and 3 and gives 3 bytes, taken as they stand, since escapes do not apply there.
      case kXmlNodeCData: return inner(9, 3);
      case kXmlNodeProcessingInstruction: return inner(2, 2);
      case kXmlNodeComment: return inner(4, 3);
      case kXmlNodeStrayEndTag: return inner(2, 1);
      // Taking off nothing returns the node's whole text, its marks included.
      default: return inner(0, 0);
    }
  }
  if (iPos == 0 || !IsLive(iPos)) return std::string();
  const XmlElementEntry& e = Elem(iPos);
  if (e.iFirstChild || e.nEndTagLength == 0) return std::string();
  const int32_t nFrom = e.nStart + e.nStartTagLength;
  const int32_t nTo = e.nStart + e.nLength - e.nEndTagLength;
  if (nTo <= nFrom) return std::string();
  // Without a "<" the content is one piece of text and needs no tokenizing.
  if (!std::memchr(s + nFrom, '<', static_cast<size_t>(nTo - nFrom)))
    return UnescapeXmlText(s + nFrom, static_cast<size_t>(nTo - nFrom));
  // Mixed content without elements: the texts and CDATA sections in order.
  std::string out;
  XmlScanCursor c;
  c.pText = s;
  // Ending the scan before the end tag keeps that tag out of the pieces.
  c.nEnd = nTo;
  c.nScan = nFrom;
  c.nFlags = m_nDocFlags;
  XmlMarkupToken t;
  for (;;) {
    const int nType = ParseMarkupNode(c, t);
    if (nType == kXmlTokenEnd) break;
    // White space between the pieces is layout (a CDATA section on a line of its own), not content.
    if (nType == kXmlNodeText)
      out += UnescapeXmlText(s + t.nStart, static_cast<size_t>(t.nLength));
    else if (nType == kXmlNodeCData && t.nLength >= 12)
      out.append(s + t.nStart + 9, static_cast<size_t>(t.nLength - 12));
    // A node of no length would leave the scan standing still, so the loop ends there with what it
    // has gathered.
    if (t.nLength <= 0) break;
  }
  return out;
}
