// The markup tokenizer: one node at a time, byte by byte, never past the cursor's bound.
#include <cstring>

#include "foundation/XMLDocument.h"
#include "foundation/XMLDocumentInternal.h"

using xmldoc::IsWhite;

namespace {

bool IsQuote(char ch) { return ch == '"' || ch == '\''; }

enum class Phase {
  kStart,          // the node's first character
  kWhite,          // a whitespace run
  kText,           // text, up to "<"
  kLt,             // right after "<"
  kLtBang,         // right after "<!"
  kLtBangDash,     // right after "<!-"
  kLtBangBracket,  // right after "<!["
  kDoctype,        // inside a DOCTYPE with no terminator pending
  kTerm,           // a terminator is expected
};

const char* UnterminatedKind(int nType, bool bDoctype) {
  if (bDoctype) return "Doctype";
  switch (nType) {
    case kXmlNodeElement: return "Element tag";
    case kXmlNodeEndTag: return "Element end tag";
    case kXmlNodeCData: return "CDATA Section";
    case kXmlNodeProcessingInstruction: return "Processing instruction";
    case kXmlNodeComment: return "Comment";
    case kXmlNodeDoctype: return "Doctype";
    default: return "tag";
  }
}

}  // namespace

int ParseMarkupNode(XmlScanCursor& c, XmlMarkupToken& t) {
  const char* s = c.pText;
  const int32_t nEnd = c.nEnd;
  int32_t i = c.nScan;
  t.nStart = i;
  t.nFlags = 0;
  t.strText.clear();
  if (!s || i >= nEnd) {
    t.nLength = 0;
    t.nType = 0;
    return kXmlTokenEnd;
  }

  int nType = kXmlTokenMalformed;  // not yet known
  bool bKnown = false;             // the kind of markup has been decided
  Phase phase = Phase::kStart;
  const char* pTerm = nullptr;
  int32_t nTermLen = 0;
  int32_t nBodyStart = 0;          // a long terminator must lie after its node's opener
  int32_t nNameStart = -1;         // a tag name is being read from here
  int32_t nNameEnd = -1;           // where the last tag name ended
  bool bEndTagName = false;
  bool bDoctype = false;
  bool bError = false;
  bool bStartTagQuotes = false;    // start tag or malformed node: quotes after "="
  bool bDeclQuotes = false;        // markup declaration: any quote
  char chQuote = 0;
  bool bExpectValue = false;
  char chPrev = 0;

  auto setError = [&](const char* what) {
    bError = true;
    bKnown = true;
    nType = kXmlTokenMalformed;
    t.strText = std::string("Incorrect ") + what + " at offset " + xmldoc::FormatInt(t.nStart);
    pTerm = ">";
    nTermLen = 1;
    bDoctype = false;
    bDeclQuotes = false;
    bStartTagQuotes = true;
    nNameStart = -1;
    phase = Phase::kTerm;
  };
  auto setTerm = [&](const char* term, int32_t nBody) {
    pTerm = term;
    nTermLen = static_cast<int32_t>(std::strlen(term));
    nBodyStart = nBody;
    phase = Phase::kTerm;
  };
  auto endName = [&](int32_t at) {
    if (bEndTagName) {
      c.nTokenStart = nNameStart;
      c.nTokenEnd = at - 1;
    } else {
      c.nTokenStart = nNameStart;
      c.nTokenEnd = at - 1;
      t.strText.assign(s + nNameStart, static_cast<size_t>(at - nNameStart));
    }
    nNameEnd = at;
    nNameStart = -1;
  };
  auto finish = [&](int32_t nAfter) {
    t.nType = nType;
    t.nLength = nAfter - t.nStart;
    c.nScan = nAfter;
    return nType;
  };

  for (; i < nEnd; chPrev = s[i], ++i) {
    const char ch = s[i];
    if (nNameStart >= 0) {
      // A tag name ends where a name token ends, so that the parser, the readers and the
      // editors all see the same name, however odd the text.
      if (!xmldoc::EndsName(ch)) continue;
      endName(i);
    }
    switch (phase) {
      case Phase::kStart:
        if (ch == '<') {
          phase = Phase::kLt;
        } else if (IsWhite(ch)) {
          nType = kXmlNodeWhitespace;
          phase = Phase::kWhite;
        } else {
          nType = kXmlNodeText;
          phase = Phase::kText;
        }
        continue;
      case Phase::kWhite:
        if (ch == '<') return finish(i);
        if (!IsWhite(ch)) {
          nType = kXmlNodeText;
          phase = Phase::kText;
        }
        continue;
      case Phase::kText:
        if (ch == '<') return finish(i);
        continue;
      case Phase::kLt:
        if (ch == '!') {
          phase = Phase::kLtBang;
        } else if (ch == '?') {
          if (!bDoctype) {
            nType = kXmlNodeProcessingInstruction;
            bKnown = true;
            nNameStart = i + 1;
          }
          setTerm("?>", i + 1);
        } else if (bDoctype && (xmldoc::IsNameStartChar(ch) || ch == '/')) {
          setTerm(">", i + 1);  // markup nested in the internal subset: passed over
        } else if (xmldoc::IsNameStartChar(ch)) {
          nType = kXmlNodeElement;
          bKnown = true;
          nNameStart = i;
          bStartTagQuotes = true;
          setTerm(">", i + 1);
        } else if (ch == '/') {
          nType = kXmlNodeEndTag;
          bKnown = true;
          nNameStart = i + 1;
          bEndTagName = true;
          c.nTokenStart = i + 1;
          c.nTokenEnd = i;
          setTerm(">", i + 1);
        } else {
          setError("tag name character");
        }
        continue;
      case Phase::kLtBang:
        if (ch == '-') {
          phase = Phase::kLtBangDash;
        } else if (ch == '[' && !bDoctype) {
          phase = Phase::kLtBangBracket;
        } else if (ch == 'D' && !bDoctype) {
          bDoctype = true;
          bKnown = true;
          nType = kXmlNodeDoctype;
          phase = Phase::kDoctype;
        } else if (ch == 'E' || ch == 'A' || ch == 'N') {
          if (!bDoctype) {
            nType = kXmlNodeDoctype;
            bKnown = true;
          }
          bDeclQuotes = true;
          setTerm(">", i + 1);
        } else {
          setError("! tag");
        }
        continue;
      case Phase::kLtBangDash:
        if (ch == '-') {
          if (!bDoctype) {
            nType = kXmlNodeComment;
            bKnown = true;
          }
          setTerm("-->", i + 1);
        } else {
          setError("comment tag");
        }
        continue;
      case Phase::kLtBangBracket:
        if (ch == 'C') {
          nType = kXmlNodeCData;
          bKnown = true;
          setTerm("]]>", i + 1);
        } else {
          setError("tag");
        }
        continue;
      case Phase::kDoctype:
        if (ch == '<') {
          phase = Phase::kLt;
        } else if (ch == '>') {
          nType = kXmlNodeDoctype;
          return finish(i + 1);
        }
        continue;
      case Phase::kTerm:
        break;
    }

    // A terminator is expected.
    if (chQuote) {
      if (ch == chQuote) chQuote = 0;
      continue;
    }
    if (bStartTagQuotes) {
      if (bExpectValue) {
        if (IsQuote(ch)) {
          chQuote = ch;
          bExpectValue = false;
          continue;
        }
        if (!IsWhite(ch)) bExpectValue = false;
      }
      if (ch == '=' && chPrev != '=') bExpectValue = true;
    } else if (bDeclQuotes && IsQuote(ch)) {
      chQuote = ch;
      continue;
    }
    if (ch == '>') {
      bool bMatched = false;
      if (nTermLen == 1) {
        bMatched = true;
        if (nType == kXmlNodeElement && !bDoctype && chPrev == '/' && i - 1 > t.nStart) {
          const int32_t nSlash = i - 1;
          if (nSlash == nNameEnd || IsWhite(s[nSlash - 1]) || IsQuote(s[nSlash - 1]))
            t.nFlags |= kXmlTokenEmptyElement;
        }
      } else if (i - (nTermLen - 1) >= nBodyStart &&
                 std::memcmp(s + i - (nTermLen - 1), pTerm, static_cast<size_t>(nTermLen - 1)) == 0) {
        bMatched = true;
      }
      if (bMatched) {
        if (bDoctype) {
          // A declaration or comment of the internal subset ended; the DOCTYPE goes on.
          pTerm = nullptr;
          nTermLen = 0;
          bDeclQuotes = false;
          phase = Phase::kDoctype;
          continue;
        }
        return finish(i + 1);
      }
      continue;
    }
    if (ch == '<' && bError) return finish(i);
  }

  // The text ended inside the node.
  if (nNameStart >= 0) endName(nEnd);
  if (nType == kXmlNodeText || nType == kXmlNodeWhitespace) return finish(nEnd);
  if (!bError) {
    t.strText = std::string(UnterminatedKind(bKnown ? nType : kXmlTokenMalformed, bDoctype)) + " at offset " +
                xmldoc::FormatInt(t.nStart) + " unterminated";
    nType = kXmlTokenMalformed;
  }
  return finish(nEnd);
}
