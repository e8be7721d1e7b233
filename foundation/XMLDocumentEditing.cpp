// Edits in place: the text is spliced and the offsets of the index are shifted, never re-parsed.
#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentInternal.h"

namespace {

// A name goes into markup as it is; one that the tokenizer would not read back whole is refused.
bool IsInsertableName(const char* psz) { return psz && xmldoc::IsXmlName(psz, std::strlen(psz)); }

// The inside of a start tag given to InsertMarkupNode ("name attr='v'") becomes "<" + inside +
// "/>"; it is taken only when that parses as exactly one empty element of an acceptable name,
// since the index records it as one without parsing again.
bool IsOneEmptyElement(const std::string& markup) {
  if (markup.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
  XmlScanCursor c;
  c.pText = markup.data();
  c.nEnd = static_cast<int32_t>(markup.size());
  XmlMarkupToken t;
  return ParseMarkupNode(c, t) == kXmlNodeElement && (t.nFlags & kXmlTokenEmptyElement) && c.nScan == c.nEnd &&
         xmldoc::IsXmlName(t.strText);
}

}  // namespace

bool CXMLDocument::ReplaceDocumentText(int32_t nOffset, int32_t nLength, const std::string& text) {
  const int64_t nSize = static_cast<int64_t>(m_strDoc.size());
  if (nOffset < 0 || nLength < 0 || nOffset + static_cast<int64_t>(nLength) > nSize) return false;
  const int64_t nNewSize = nSize - nLength + static_cast<int64_t>(text.size());
  if (nNewSize > INT32_MAX - 1) return false;  // offsets are 32-bit
  if (static_cast<int64_t>(m_strDoc.capacity()) < nNewSize)
    m_strDoc.reserve(static_cast<size_t>(nNewSize + nNewSize / 2 + 128));
  m_strDoc.replace(static_cast<size_t>(nOffset), static_cast<size_t>(nLength), text);
  m_nDocFlags |= kXmlDocEdited;
  // A current non-element node behind the change moves with the text; one that the change
  // replaced whole (the content of its element set anew) is gone, and must not go on naming
  // bytes that now belong to other markup or lie past the end of the text.
  const int32_t nDiff = static_cast<int32_t>(nNewSize - nSize);
  if (m_nNodeLength > 0 && m_nNodeOffset >= nOffset + nLength) {
    m_nNodeOffset += nDiff;
  } else if (m_nNodeLength > 0 && nLength > 0 && m_nNodeOffset >= nOffset &&
             m_nNodeOffset + m_nNodeLength <= nOffset + nLength) {
    m_nNodeType = m_iPos ? kXmlNodeElement : 0;
    m_nNodeOffset = m_nNodeLength = 0;
  }
  return true;
}

void CXMLDocument::ShiftOffsets(int32_t iElem, int32_t nDiff, bool bSkipDescendants) {
  auto shiftSubtree = [&](int32_t iRoot, bool bIncludeRoot) {
    int32_t x = iRoot;
    if (bIncludeRoot) Elem(x).nStart += nDiff;
    for (;;) {
      if (Elem(x).iFirstChild) {
        x = Elem(x).iFirstChild;
      } else {
        while (x != iRoot && !Elem(x).iNext) x = Elem(x).iParent;
        if (x == iRoot) return;
        x = Elem(x).iNext;
      }
      Elem(x).nStart += nDiff;
    }
  };
  if (!bSkipDescendants) shiftSubtree(iElem, false);
  int32_t x = iElem;
  for (;;) {
    if (x) {
      for (int32_t sib = Elem(x).iNext; sib; sib = Elem(sib).iNext) shiftSubtree(sib, true);
    }
    if (x == 0) break;
    x = Elem(x).iParent;
    Elem(x).nLength += nDiff;
  }
}

void CXMLDocument::ShiftAfterNode(int32_t iParent, int32_t iElem, int32_t nDiff) {
  if (iElem) {
    ShiftOffsets(iElem, nDiff, true);
  } else if (Elem(iParent).iFirstChild) {
    const int32_t iFirst = Elem(iParent).iFirstChild;
    Elem(iFirst).nStart += nDiff;
    ShiftOffsets(iFirst, nDiff, false);
  } else {
    Elem(iParent).nLength += nDiff;
    ShiftOffsets(iParent, nDiff, true);
  }
}

void CXMLDocument::LinkElement(int32_t iParent, int32_t iAfter, int32_t iNew) {
  XmlElementEntry& n = Elem(iNew);
  if (iAfter) {
    XmlElementEntry& a = Elem(iAfter);
    n.iNext = a.iNext;
    const int32_t iFollowing = n.iNext ? n.iNext : Elem(iParent).iFirstChild;
    Elem(iFollowing).iPrev = iNew;
    a.iNext = iNew;
    n.iPrev = iAfter;
    n.nFlags &= ~kXmlEntryFirstChild;
  } else {
    n.nFlags |= kXmlEntryFirstChild;
    XmlElementEntry& p = Elem(iParent);
    if (p.iFirstChild) {
      XmlElementEntry& old = Elem(p.iFirstChild);
      n.iNext = p.iFirstChild;
      n.iPrev = old.iPrev;
      old.iPrev = iNew;
      old.nFlags &= ~kXmlEntryFirstChild;
    } else {
      n.iNext = 0;
      n.iPrev = iNew;
    }
    p.iFirstChild = iNew;
  }
  n.iParent = iParent;
  n.nLevel = iParent ? Elem(iParent).nLevel + 1 : 0;
}

int32_t CXMLDocument::UnlinkElement(int32_t iElem) {
  XmlElementEntry& e = Elem(iElem);
  XmlElementEntry& p = Elem(e.iParent);
  int32_t iPrev = 0;
  if (e.nFlags & kXmlEntryFirstChild) {
    if (e.iNext) {
      XmlElementEntry& next = Elem(e.iNext);
      next.nFlags |= kXmlEntryFirstChild;
      next.iPrev = e.iPrev;  // the last child
      p.iFirstChild = e.iNext;
    } else {
      p.iFirstChild = 0;
    }
  } else {
    iPrev = e.iPrev;
    Elem(iPrev).iNext = e.iNext;
    if (e.iNext) Elem(e.iNext).iPrev = iPrev;
    else Elem(p.iFirstChild).iPrev = iPrev;
  }
  ReleaseElementTree(iElem);
  return iPrev;
}

bool CXMLDocument::EndTagFollows(int32_t nFrom, const std::string& name) const {
  XmlScanCursor c;
  c.pText = m_strDoc.data();
  c.nEnd = static_cast<int32_t>(m_strDoc.size());
  c.nScan = nFrom;
  c.nFlags = m_nDocFlags;
  const bool bIgnoreCase = (m_nDocFlags & kXmlDocIgnoreCase) != 0;
  XmlMarkupToken t;
  for (;;) {
    const int nType = ParseMarkupNode(c, t);
    if (nType == kXmlTokenEnd) return false;
    if (nType == kXmlNodeEndTag &&
        xmldoc::TokensEqual(c.pText + c.nTokenStart, c.nTokenEnd - c.nTokenStart + 1, name.data(),
                            static_cast<int32_t>(name.size()), bIgnoreCase))
      return true;
  }
}

bool CXMLDocument::InsertMarkupText(int32_t iParent, int32_t iAfter, XmlMarkupToken& pending, InsertResult& r,
                                    const std::string* pOpenTagName) {
  r = InsertResult{};
  const uint32_t f = pending.nFlags;
  std::string text = pending.strText;
  const XmlElementEntry& p = Elem(iParent);
  const bool bDocument = (iParent == 0);
  // The document entry has no tags: it is never opened, and it is "empty" only in the sense that
  // nothing goes around a first line.
  const bool bUnopened = !bDocument && p.nLength == p.nStartTagLength;
  const bool bEmpty = !bDocument && !bUnopened && p.nLength == p.nStartTagLength + p.nEndTagLength;
  const int32_t nContentStart = bDocument ? 0 : p.nStart + p.nStartTagLength;
  const int32_t nContentEnd = bDocument ? static_cast<int32_t>(m_strDoc.size()) : p.nStart + p.nLength - p.nEndTagLength;

  int32_t nOffset;
  if (pending.nLength > 0) {
    nOffset = (f & kXmlInsertBefore) ? pending.nStart : pending.nStart + pending.nLength;
  } else if (!iAfter) {
    if (bUnopened)
      nOffset = (p.nFlags & kXmlEntryNoEndTag) ? p.nStart + p.nStartTagLength : p.nStart + p.nStartTagLength - 1;
    else if (f & (kXmlInsertReplace | kXmlInsertBefore))
      nOffset = nContentStart;
    else
      nOffset = nContentEnd;
  } else {
    const XmlElementEntry& a = Elem(iAfter);
    nOffset = (f & kXmlInsertBefore) ? a.nStart : a.nStart + a.nLength;
  }
  if (!(f & (kXmlInsertReplace | kXmlInsertNoBreak)) && !bUnopened) {
    // New text goes in front of the next markup, not in front of text.
    const int32_t nSize = static_cast<int32_t>(m_strDoc.size());
    int32_t j = nOffset;
    while (j < nSize && xmldoc::IsWhite(m_strDoc[static_cast<size_t>(j)])) ++j;
    if (j == nSize || m_strDoc[static_cast<size_t>(j)] == '<') nOffset = j;
  }

  if (pending.nLength > 0) {
    r.iLinkAfter = iAfter;
  } else if (!iAfter && !(f & kXmlInsertBefore)) {
    r.iLinkAfter = p.iFirstChild ? Elem(p.iFirstChild).iPrev : 0;
  } else if (iAfter && (f & kXmlInsertBefore)) {
    r.iLinkAfter = (Elem(iAfter).nFlags & kXmlEntryFirstChild) ? 0 : Elem(iAfter).iPrev;
  } else {
    r.iLinkAfter = iAfter;
  }

  if (pOpenTagName) {
    // An open start tag is closed by the next end tag of its name that has no start tag of its
    // own in between: the parent's (or any enclosing element's) end tag, or a stray one further
    // on. The index would keep the new element open while a fresh parse closes it there.
    const bool bIgnoreCase = (m_nDocFlags & kXmlDocIgnoreCase) != 0;
    const std::string parentName = bUnopened ? GetElementNameAt(iParent) : std::string();
    if (bUnopened && xmldoc::TokensEqual(parentName.data(), static_cast<int32_t>(parentName.size()),
                                         pOpenTagName->data(), static_cast<int32_t>(pOpenTagName->size()),
                                         bIgnoreCase))
      return false;
    if (EndTagFollows(bUnopened ? p.nStart + p.nStartTagLength : nOffset, *pOpenTagName)) return false;
  }

  int32_t nRecorded = nOffset;
  const int32_t nRecordedLength = static_cast<int32_t>(text.size());
  if (!(f & kXmlInsertNoBreak)) {
    if (bUnopened || bEmpty) nRecorded += 2;
    text += "\r\n";
  }

  if (bUnopened) {
    const std::string name = GetElementNameAt(iParent);
    std::string ins = (f & kXmlInsertNoBreak) ? ">" : ">\r\n";
    ins += text;
    ins += "</";
    ins += name;
    const bool bOpenTag = (p.nFlags & kXmlEntryNoEndTag) != 0;
    // "<p/>" loses its slash; an open "<p>" gets the rest in front of its ">".
    const int32_t nAt = p.nStart + p.nStartTagLength - (bOpenTag ? 1 : 2);
    const int32_t nReplace = bOpenTag ? 0 : 1;
    if (!ReplaceDocumentText(nAt, nReplace, ins)) return false;
    XmlElementEntry& pm = Elem(iParent);
    if (bOpenTag) pm.nFlags &= ~kXmlEntryNoEndTag;
    else pm.nStartTagLength -= 1;
    pm.nEndTagLength = static_cast<int32_t>(name.size()) + 3;
    r.nReplaced = nReplace;
    r.nInserted = static_cast<int32_t>(ins.size());
  } else if (f & kXmlInsertReplace) {
    if (!ReplaceDocumentText(nContentStart, nContentEnd - nContentStart, text)) return false;
    r.nReplaced = nContentEnd - nContentStart;
    r.nInserted = static_cast<int32_t>(text.size());
  } else if (bEmpty && !(f & kXmlInsertNoBreak)) {
    if (!ReplaceDocumentText(nContentStart, 0, "\r\n" + text)) return false;
    r.nInserted = static_cast<int32_t>(text.size()) + 2;
  } else {
    if (!ReplaceDocumentText(nOffset, 0, text)) return false;
    r.nInserted = static_cast<int32_t>(text.size());
  }
  pending.nStart = nRecorded;
  pending.nLength = nRecordedLength;
  return true;
}

bool CXMLDocument::InsertElement(const char* pszName, const char* pszText, uint32_t nFlags) {
  // Replacing the parent's content would leave its old child elements in the index, describing
  // text that is gone; only SetContent replaces, and only where there are no child elements.
  if (!IsInsertableName(pszName) || m_nCapacity == 0 || (nFlags & kXmlInsertReplace)) return false;
  const bool bHasText = pszText && *pszText;
  if ((nFlags & kXmlInsertOpenTag) && bHasText) return false;
  int32_t iParent, iAfter;
  XmlMarkupToken pending;
  if (nFlags & kXmlInsertChild) {
    if (!m_iPos || m_nNodeType != kXmlNodeElement || !IsLive(m_iPos)) return false;
    iParent = m_iPos;
    iAfter = IsLive(m_iPosChild) ? m_iPosChild : 0;
  } else {
    if (!IsLive(m_iPosParent) || !IsLive(m_iPos)) return false;
    iParent = m_iPosParent;
    iAfter = m_iPos;
    if (IsNonElementNode()) {
      pending.nStart = m_nNodeOffset;
      pending.nLength = m_nNodeLength;
    }
  }
  const std::string name(pszName);
  const int32_t n = static_cast<int32_t>(name.size());
  std::string markup;
  int32_t nLength, nStartTag, nEndTag;
  if (bHasText) {
    const std::string content = (nFlags & kXmlInsertCData) ? WrapCData(pszText) : EscapeXmlText(pszText, nFlags);
    markup = "<" + name + ">" + content + "</" + name + ">";
    nLength = static_cast<int32_t>(content.size()) + 2 * n + 5;
    nStartTag = n + 2;
    nEndTag = n + 3;
  } else if (nFlags & kXmlInsertOpenTag) {
    markup = "<" + name + ">";
    nLength = nStartTag = n + 2;
    nEndTag = 0;
  } else if (nFlags & kXmlInsertSpacedEmpty) {
    markup = "<" + name + " />";
    nLength = nStartTag = n + 4;
    nEndTag = 0;
  } else {
    markup = "<" + name + "/>";
    nLength = nStartTag = n + 3;
    nEndTag = 0;
  }
  const int32_t iNew = AllocElement();
  if (!iNew) return false;
  pending.nFlags = nFlags;
  pending.strText = std::move(markup);
  InsertResult r;
  if (!InsertMarkupText(iParent, iAfter, pending, r, (nFlags & kXmlInsertOpenTag) ? &name : nullptr)) {
    ReleaseElement(iNew);
    return false;
  }
  XmlElementEntry& e = Elem(iNew);
  e.nStart = pending.nStart;
  e.nLength = nLength;
  e.nStartTagLength = nStartTag;
  e.nEndTagLength = nEndTag;
  e.nFlags = (nFlags & kXmlInsertOpenTag) ? kXmlEntryNoEndTag : 0;
  LinkElement(iParent, r.iLinkAfter, iNew);
  ShiftOffsets(iNew, r.nInserted - r.nReplaced, false);
  if (nFlags & kXmlInsertChild) {
    m_iPosChild = iNew;
  } else {
    m_iPos = iNew;
    m_iPosChild = 0;
  }
  m_nNodeType = kXmlNodeElement;
  m_nNodeOffset = m_nNodeLength = 0;
  return true;
}

bool CXMLDocument::InsertElement(const char* pszName, int nValue, uint32_t nFlags) {
  return InsertElement(pszName, std::to_string(nValue).c_str(), nFlags);
}

bool CXMLDocument::InsertMarkupNode(int nNodeType, const char* pszText, uint32_t nFlags) {
  if (m_nCapacity == 0 || !IsLive(m_iPosParent) || !IsLive(m_iPos) || (nFlags & kXmlInsertReplace)) return false;
  const std::string text = pszText ? pszText : "";
  std::string markup;
  if (!BuildNodeText(nNodeType, text, markup)) return false;
  if (nNodeType == kXmlNodeElement && !IsOneEmptyElement(markup)) return false;
  if (nNodeType != kXmlNodeProcessingInstruction && nNodeType != kXmlNodeComment && nNodeType != kXmlNodeDoctype)
    nFlags |= kXmlInsertNoBreak;
  XmlMarkupToken pending;
  if (IsNonElementNode()) {
    pending.nStart = m_nNodeOffset;
    pending.nLength = m_nNodeLength;
  }
  const int32_t nMarkupLength = static_cast<int32_t>(markup.size());
  pending.nFlags = nFlags;
  pending.strText = std::move(markup);
  int32_t iNew = 0;
  if (nNodeType == kXmlNodeElement && !(iNew = AllocElement())) return false;
  const int32_t iParent = m_iPosParent;
  InsertResult r;
  if (!InsertMarkupText(iParent, m_iPos, pending, r)) {
    if (iNew) ReleaseElement(iNew);
    return false;
  }
  const int32_t nDiff = r.nInserted - r.nReplaced;
  m_iPosChild = 0;
  if (iNew) {
    XmlElementEntry& e = Elem(iNew);
    e.nStart = pending.nStart;
    e.nLength = e.nStartTagLength = nMarkupLength;
    LinkElement(iParent, r.iLinkAfter, iNew);
    ShiftOffsets(iNew, nDiff, false);
    m_iPos = iNew;
    m_nNodeType = kXmlNodeElement;
    m_nNodeOffset = m_nNodeLength = 0;
  } else {
    ShiftAfterNode(iParent, r.iLinkAfter, nDiff);
    m_iPos = r.iLinkAfter;
    m_nNodeType = nNodeType;
    m_nNodeOffset = pending.nStart;
    m_nNodeLength = pending.nLength;
  }
  return true;
}

bool CXMLDocument::SetContentByPath(const char* pszPath, const char* pszText, uint32_t nFlags) {
  if (!pszPath || !*pszPath) return false;
  if (pszPath[0] != '/') return FindElement(pszPath) && SetContent(m_iPos, pszText, nFlags);
  const std::string strPath = pszPath;
  int32_t iPos = SearchElement(0, 0, pszPath);
  for (size_t nSlash = 0; !iPos && nSlash != std::string::npos;) {
    nSlash = strPath.find('/', nSlash + 1);
    const std::string strPrefix = strPath.substr(0, nSlash);
    if (SearchElement(0, 0, strPrefix.c_str())) continue;
    const size_t nNameStart = strPrefix.rfind('/') + 1;
    // Every step from the first missing one on is created, so each must be a plain element name:
    // a "*" or a predicate would become an element of that odd name, and a step found unfit
    // half way would leave the steps before it created. An empty step ("a//b", "a/") would
    // name the first child of the step before it as the parent.
    if (strPath.find("//", 1) != std::string::npos || strPath.back() == '/') return false;
    for (size_t nStep = nNameStart; nStep <= strPath.size();) {
      const size_t nEnd = std::min(strPath.find('/', nStep), strPath.size());
      const std::string strStep = strPath.substr(nStep, nEnd - nStep);
      if (!IsInsertableName(strStep.c_str()) || strStep.find_first_of("*[]") != std::string::npos) return false;
      nStep = nEnd + 1;
    }
    const std::string strName = strPrefix.substr(nNameStart);
    const std::string strParent = strPrefix.substr(0, nNameStart - 1);
    if (strName.empty() || strParent.empty() || !FindElement(strParent.c_str()) || !EnterElement()) return false;
    while (FindElement("*")) {
    }
    if (!InsertElement(strName.c_str())) return false;
    if (nSlash == std::string::npos) iPos = SearchElement(0, 0, pszPath);
  }
  return iPos && SetContent(iPos, pszText, nFlags);
}

bool CXMLDocument::SetContent(int32_t iPos, const char* pszText, uint32_t nFlags) {
  if (m_nCapacity == 0) return false;
  const std::string text = pszText ? pszText : "";
  if (iPos == m_iPos && IsNonElementNode()) {
    std::string markup;
    if (!BuildNodeText(m_nNodeType, text, markup)) return false;
    const int32_t nOld = m_nNodeLength;
    const int32_t nOffset = m_nNodeOffset;
    const int nType = m_nNodeType;
    if (!ReplaceDocumentText(nOffset, nOld, markup)) return false;
    const int32_t nDiff = static_cast<int32_t>(markup.size()) - nOld;
    ShiftAfterNode(m_iPosParent, m_iPos, nDiff);
    m_nNodeType = nType;
    m_nNodeOffset = nOffset;
    m_nNodeLength = static_cast<int32_t>(markup.size());
    return true;
  }
  if (iPos == 0 || !IsLive(iPos) || Elem(iPos).iFirstChild) return false;
  XmlMarkupToken pending;
  // The content goes between the tags as it is: no line breaks around it.
  pending.nFlags = nFlags | kXmlInsertReplace | kXmlInsertNoBreak;
  pending.strText = (nFlags & kXmlInsertCData) ? WrapCData(text) : EscapeXmlText(text, nFlags);
  InsertResult r;
  if (!InsertMarkupText(iPos, 0, pending, r)) return false;
  const int32_t nDiff = r.nInserted - r.nReplaced;
  XmlElementEntry& e = Elem(iPos);
  e.nLength += nDiff;
  e.nFlags &= ~kXmlEntryErrorInside;
  ShiftOffsets(iPos, nDiff, true);
  return true;
}

bool CXMLDocument::SetContent(int32_t iPos, int nValue, uint32_t nFlags) {
  return SetContent(iPos, std::to_string(nValue).c_str(), nFlags);
}

bool CXMLDocument::SetAttribute(int32_t iPos, const char* pszName, const char* pszValue, uint32_t nFlags) {
  if (!IsInsertableName(pszName) || m_nCapacity == 0) return false;
  const bool bIgnoreCase = (m_nDocFlags & kXmlDocIgnoreCase) != 0;
  bool bInstruction = false;
  int32_t nFrom, nEnd;
  // Nothing may be written over the tag's own end ("?>", "/>" or ">"): however oddly the
  // attributes are written, the edit must leave the tag ending where it did.
  int32_t nLimit;
  if (iPos == m_iPos && IsNonElementNode()) {
    if (m_nNodeType != kXmlNodeProcessingInstruction || m_nNodeLength < 4) return false;
    bInstruction = true;
    nFrom = m_nNodeOffset + 2;
    nEnd = m_nNodeOffset + m_nNodeLength;
    nLimit = nEnd - 2;
  } else {
    if (iPos == 0 || !IsLive(iPos)) return false;
    const XmlElementEntry& e = Elem(iPos);
    nFrom = e.nStart + 1;
    nEnd = e.nStart + e.nStartTagLength;
    nLimit = nEnd - 1;
    const bool bEmptyElementTag = e.nLength == e.nStartTagLength && !(e.nFlags & kXmlEntryNoEndTag);
    if (bEmptyElementTag && m_strDoc[static_cast<size_t>(nLimit - 1)] == '/') --nLimit;
  }
  const std::string value = "\"" + EscapeXmlText(pszValue ? pszValue : "", nFlags | kXmlInsertQuotes) + "\"";
  xmldoc::AttributeHit hit;
  int32_t nAt, nReplace;
  std::string text;
  if (xmldoc::FindAttribute(m_strDoc.data(), nFrom, nEnd, pszName, bIgnoreCase, hit)) {
    if (hit.bNoValue) {
      // An attribute written without a value gets one: name="value".
      nAt = hit.nNameStart;
      nReplace = hit.nNameLength;
      text = m_strDoc.substr(static_cast<size_t>(hit.nNameStart), static_cast<size_t>(hit.nNameLength)) + "=" + value;
    } else {
      const int32_t nReplaceEnd = std::min(hit.nReplaceEnd, nLimit);
      nAt = std::min(hit.nReplaceStart, nReplaceEnd);
      nReplace = nReplaceEnd - nAt;
      text = value;
    }
  } else {
    nAt = std::min(hit.nInsertAt, nLimit);
    nReplace = 0;
    text = std::string(" ") + pszName + "=" + value;
  }
  // The tag, written anew, must still be one tag of the same kind ending where the edit says.
  // Well-formed attributes always are; in a mangled tag the attribute reader and the tokenizer can
  // see quotes differently, and then the edit is refused instead of corrupting the document.
  const int32_t nTagStart = nFrom - (bInstruction ? 2 : 1);
  const int32_t nOldTagLength = nEnd - nTagStart;
  XmlScanCursor c;
  XmlMarkupToken before;
  c.pText = m_strDoc.data();
  c.nEnd = static_cast<int32_t>(m_strDoc.size());
  c.nScan = nTagStart;
  c.nFlags = m_nDocFlags;
  ParseMarkupNode(c, before);
  const std::string old = m_strDoc.substr(static_cast<size_t>(nAt), static_cast<size_t>(nReplace));
  const uint32_t nOldFlags = m_nDocFlags;
  if (!ReplaceDocumentText(nAt, nReplace, text)) return false;
  const int32_t nDiff = static_cast<int32_t>(text.size()) - nReplace;
  XmlMarkupToken after;
  c.pText = m_strDoc.data();
  c.nEnd = static_cast<int32_t>(m_strDoc.size());
  c.nScan = nTagStart;
  ParseMarkupNode(c, after);
  if (after.nType != before.nType || before.nLength != nOldTagLength || after.nLength != nOldTagLength + nDiff ||
      (after.nFlags & kXmlTokenEmptyElement) != (before.nFlags & kXmlTokenEmptyElement)) {
    ReplaceDocumentText(nAt, static_cast<int32_t>(text.size()), old);
    m_nDocFlags = nOldFlags;
    return false;
  }
  if (bInstruction) {
    ShiftAfterNode(m_iPosParent, m_iPos, nDiff);
    m_nNodeLength += nDiff;
  } else {
    XmlElementEntry& e = Elem(iPos);
    e.nStartTagLength += nDiff;
    e.nLength += nDiff;
    ShiftOffsets(iPos, nDiff, false);
  }
  return true;
}

bool CXMLDocument::SetAttribute(int32_t iPos, const char* pszName, int nValue, uint32_t nFlags) {
  return SetAttribute(iPos, pszName, std::to_string(nValue).c_str(), nFlags);
}

bool CXMLDocument::RemoveElement() {
  if (!m_iPos || m_nNodeType != kXmlNodeElement || !IsLive(m_iPos)) return false;
  const int32_t iElem = m_iPos;
  const XmlElementEntry& e = Elem(iElem);
  const int32_t nStart = e.nStart;
  int32_t nEnd = e.nStart + e.nLength;
  const int32_t nSize = static_cast<int32_t>(m_strDoc.size());
  int32_t j = nEnd;
  while (j < nSize && xmldoc::IsWhite(m_strDoc[static_cast<size_t>(j)])) ++j;
  if (j == nSize || m_strDoc[static_cast<size_t>(j)] == '<') nEnd = j;
  if (!ReplaceDocumentText(nStart, nEnd - nStart, std::string())) return false;
  ShiftOffsets(iElem, nStart - nEnd, true);
  const int32_t iPrev = UnlinkElement(iElem);
  m_iPos = iPrev;
  m_iPosChild = 0;
  m_nNodeType = iPrev ? kXmlNodeElement : 0;
  m_nNodeOffset = m_nNodeLength = 0;
  return true;
}
