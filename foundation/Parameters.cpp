/*
 * Holds key/text pairs and byte blocks in two separate sorted maps and converts them to and from a
 * counted binary stream and a one-line text form. Typed getters first ask IsSet and then parse the
 * stored text, so numbers live only as text. A failed binary load ends with an empty set, while a
 * text load replaces just the value pairs and leaves blobs and name alone. The text writer decides
 * on quoting with the tokenizer's own delimiter test, so the two must change together.
 */
#include "foundation/Parameters.h"

#include <cstring>

#include "foundation/NumberText.h"
#include "foundation/XmlEscape.h"
#include "foundation/ZBBuffer.h"

namespace {

// Each value pair needs at least its two counts, each blob its key count and block count.
constexpr uint32_t kMinEntryBytes = 8;

// A count read from a stream: never negative (it was written unsigned), and no more entries than
// the bytes left can hold.
bool IsPossibleCount(int32_t nCount, const CZBBuffer& buffer) {
  // The product is taken in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and
  // pass. A count of 3 needs 24 bytes left, so it is refused when 20 remain.
  return nCount >= 0 && static_cast<uint64_t>(nCount) * kMinEntryBytes <= buffer.GetRemaining();
}

// "%d"-style parse that keeps the low 32 bits of the decimal number.
bool ParseLow32(const std::string& text, uint32_t& out) {
  // Parsing in 64 bits accepts both signed and unsigned spellings: "-1" and "4294967295" both give
  // 0xFFFFFFFF, and "4294967297" gives 1.
  int64_t v = 0;
  if (!ParseInt64(text, v)) return false;
  out = static_cast<uint32_t>(static_cast<uint64_t>(v));
  return true;
}

// Text-form tokenizer: quoted tokens run to the matching quote; others stop at a delimiter,
// which is a token of its own. Tokens are cut at kMaxToken characters.
class CTokenizer {
 public:
  static constexpr size_t kMaxToken = 4095;
  static bool IsDelimiter(char c) {
    static const char kDelims[] = " \t\n\r<>=\\/?!";
    // The size leaves out the terminating NUL, which would otherwise make a NUL character in the
    // text a delimiter.
    return std::memchr(kDelims, c, sizeof kDelims - 1) != nullptr;
  }
  explicit CTokenizer(const std::string& text, size_t pos) : m_text(text), m_pos(pos) {}

  // Returns false only at the end of the text. An empty quoted token is a real token, returned
  // with true and bQuoted set, so callers must not take an empty token for the end.
  bool Next(std::string& token, bool& bQuoted) {
    bQuoted = false;
    token.clear();
    while (m_pos < m_text.size() && std::memchr(" \t\n\r", m_text[m_pos], 4)) ++m_pos;
    if (m_pos >= m_text.size()) return false;
    const char c = m_text[m_pos];
    if (c == '"' || c == '\'') {
      bQuoted = true;
      size_t end = m_text.find(c, m_pos + 1);
      // Without a closing quote the token runs to the end of the text.
      if (end == std::string::npos) end = m_text.size();
      token = m_text.substr(m_pos + 1, std::min(end - m_pos - 1, kMaxToken));
      // Moves past the whole quoted run even when the token was cut, so the rest of a long value
      // is not read as further tokens.
      m_pos = end < m_text.size() ? end + 1 : end;
      return true;
    }
    if (IsDelimiter(c)) {
      token.assign(1, c);
      ++m_pos;
      return true;
    }
    // Quotes are not delimiters, so a"b is a single token; this is why IsPlainKey refuses a quote
    // only at the start of a key.
    size_t end = m_pos;
    while (end < m_text.size() && !IsDelimiter(m_text[end])) ++end;
    token = m_text.substr(m_pos, std::min(end - m_pos, kMaxToken));
    m_pos = end;
    return true;
  }

 private:
  // A reference, not a copy: the text must outlive the tokenizer and stay unchanged while it runs.
  const std::string& m_text;
  size_t m_pos;
};

// A key that the reader takes whole as an unquoted token. Any other key ("a b", "a=b", "a/b",
// an empty one, one that starts with a quote) is written quoted and escaped like a value; keys
// that need no quotes are written as they always were, so stored lines read as before.
bool IsPlainKey(const std::string& key) {
  if (key.empty() || key[0] == '"' || key[0] == '\'') return false;
  for (char c : key)
    if (CTokenizer::IsDelimiter(c)) return false;
  return true;
}

}  // namespace

CParameters::CParameters(const std::string& strName) : m_strName(strName) {}
CParameters::CParameters(const std::string& key, uint32_t value) { Set(key, value); }
CParameters::CParameters(const std::string& key, int32_t value) { Set(key, value); }
CParameters::CParameters(const std::string& key, int64_t value) { Set(key, value); }
CParameters::CParameters(const std::string& key, double value) { Set(key, value); }
CParameters::CParameters(const std::string& key, const std::string& value) { Set(key, value); }
CParameters::CParameters(const std::string& key, const char* value) { Set(key, value); }
CParameters::CParameters(const std::string& key, uint16_t value) { Set(key, value); }

// The walk cursors are not copied, so a copy starts with both walks at their end.
CParameters::CParameters(const CParameters& other)
    : m_strName(other.m_strName), m_values(other.m_values), m_blobs(other.m_blobs) {}

CParameters& CParameters::operator=(const CParameters& other) {
  if (this != &other) {
    m_strName = other.m_strName;
    m_values = other.m_values;
    m_blobs = other.m_blobs;
    // A walk over the old content ends here; GetNextKey and GetNextBlobKey return empty until a
    // walk is started again. Self-assignment skips this and keeps its walk.
    m_bValueCursorAtEnd = m_bBlobCursorAtEnd = true;
  }
  return *this;
}

CParameters::~CParameters() = default;

void CParameters::Clear(const std::string& strName) {
  m_values.clear();
  m_blobs.clear();
  m_strName = strName;
  m_bValueCursorAtEnd = m_bBlobCursorAtEnd = true;
}

void CParameters::Merge(const CParameters& other) {
  for (const auto& [k, v] : other.m_values) m_values[k] = v;
}

bool CParameters::operator==(const CParameters& other) const {
  return m_values == other.m_values && m_blobs == other.m_blobs;
}

bool CParameters::HasPair(const std::string& key, const std::string& value) const {
  const std::string* p = Find(key);
  return p && *p == value;
}

std::string CParameters::KeyText(uint32_t nKey) { return FormatUInt64(nKey); }

void CParameters::Set(const std::string& key, uint32_t value) { m_values[key] = FormatUInt64(value); }
void CParameters::Set(const std::string& key, int32_t value) { m_values[key] = FormatInt64(value); }
void CParameters::Set(const std::string& key, uint8_t value) { m_values[key] = FormatInt64(value); }
void CParameters::Set(const std::string& key, int16_t value) { m_values[key] = FormatInt64(value); }
void CParameters::Set(const std::string& key, uint16_t value) { m_values[key] = FormatInt64(value); }
void CParameters::Set(const std::string& key, int64_t value) { m_values[key] = FormatInt64(value); }
// Digits past the sixth decimal are lost: 0.12345678 is held as 0.123457 and reads back as that.
void CParameters::Set(const std::string& key, double value) { m_values[key] = FormatFixed(value, 6); }
void CParameters::Set(const std::string& key, const std::string& value) { m_values[key] = value; }
// A null pointer becomes an empty text, not "(NULL)", so IsSet is true for the key afterwards.
void CParameters::Set(const std::string& key, const char* value) { m_values[key] = value ? value : ""; }
// Blobs have their own map, so one key can hold a value and a blob at once. Contains, IsSet and
// Remove look at values only.
void CParameters::Set(const std::string& key, const std::vector<uint8_t>& blob) { m_blobs[key] = blob; }

// The pointer refers into the map and is good only until that key is removed or the set is cleared
// or reassigned.
const std::string* CParameters::Find(const std::string& key) const {
  auto it = m_values.find(key);
  return it == m_values.end() ? nullptr : &it->second;
}

bool CParameters::Get(const std::string& key, int32_t& out) const {
  uint32_t v;
  // IsSet must come first: once it is true, Find cannot return null and may be dereferenced. The
  // parse goes to a local, so out stays untouched on failure.
  if (!IsSet(key) || !ParseLow32(*Find(key), v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool CParameters::Get(const std::string& key, uint32_t& out) const {
  uint32_t v;
  if (!IsSet(key) || !ParseLow32(*Find(key), v)) return false;
  out = v;
  return true;
}

bool CParameters::Get(const std::string& key, uint8_t& out) const {
  uint32_t v;
  if (!IsSet(key) || !ParseLow32(*Find(key), v)) return false;
  // Keeps the low 8 bits without a range check: "300" reads as 44.
  out = static_cast<uint8_t>(v);
  return true;
}

bool CParameters::Get(const std::string& key, int16_t& out) const {
  uint32_t v;
  if (!IsSet(key) || !ParseLow32(*Find(key), v)) return false;
  // Goes through the unsigned type to keep the low 16 bits, so "65535" reads as -1.
  out = static_cast<int16_t>(static_cast<uint16_t>(v));
  return true;
}

bool CParameters::Get(const std::string& key, uint16_t& out) const {
  uint32_t v;
  if (!IsSet(key) || !ParseLow32(*Find(key), v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool CParameters::Get(const std::string& key, int64_t& out) const {
  int64_t v;
  if (!IsSet(key) || !ParseInt64(*Find(key), v)) return false;
  out = v;
  return true;
}

bool CParameters::Get(const std::string& key, double& out) const {
  double v;
  if (!IsSet(key) || !ParseDouble(*Find(key), v)) return false;
  out = v;
  return true;
}

bool CParameters::Get(const std::string& key, std::string& out) const {
  if (!IsSet(key)) return false;
  out = *Find(key);
  return true;
}

bool CParameters::Get(const std::string& key, std::vector<uint8_t>& blob) const {
  auto it = m_blobs.find(key);
  if (it == m_blobs.end()) return false;
  blob = it->second;
  return true;
}

std::string CParameters::GetString(const std::string& key) const {
  const std::string* p = Find(key);
  return p ? *p : std::string();
}

int64_t CParameters::GetInt64(const std::string& key) const {
  int64_t v = 0x7FFFFFFFFFFFFFFFll;
  const std::string* p = Find(key);
  // Set again after a failed parse, so the result does not depend on what the parser left in v. A
  // stored 9223372036854775807 looks the same as an absent key.
  if (p && !ParseInt64(*p, v)) v = 0x7FFFFFFFFFFFFFFFll;
  return v;
}

double CParameters::GetDouble(const std::string& key) const {
  double v = 0.0;
  const std::string* p = Find(key);
  if (p && !ParseDouble(*p, v)) v = 0.0;
  return v;
}

bool CParameters::IsSet(const std::string& key) const {
  const std::string* p = Find(key);
  // Differs from Contains for a key holding "(NULL)": Contains is true there, IsSet false.
  return p && *p != kNull;
}

bool CParameters::Contains(const std::string& key) const { return Find(key) != nullptr; }

void CParameters::Remove(const std::string& key) { m_values.erase(key); }

std::string CParameters::GetFirstKey() {
  if (m_values.empty()) {
    m_bValueCursorAtEnd = true;
    return std::string();
  }
  m_strValueCursor = m_values.begin()->first;
  m_bValueCursorAtEnd = false;
  return m_strValueCursor;
}

std::string CParameters::GetNextKey() {
  if (m_bValueCursorAtEnd) return std::string();
  // Searches from the remembered key, which need not exist any more: standing on "b" with "b"
  // removed, the walk goes on to "c". A key added below the cursor is not visited.
  auto it = m_values.upper_bound(m_strValueCursor);
  if (it == m_values.end()) {
    m_bValueCursorAtEnd = true;
    return std::string();
  }
  m_strValueCursor = it->first;
  return m_strValueCursor;
}

std::string CParameters::GetFirstBlobKey() {
  if (m_blobs.empty()) {
    m_bBlobCursorAtEnd = true;
    return std::string();
  }
  m_strBlobCursor = m_blobs.begin()->first;
  m_bBlobCursorAtEnd = false;
  return m_strBlobCursor;
}

std::string CParameters::GetNextBlobKey() {
  if (m_bBlobCursorAtEnd) return std::string();
  auto it = m_blobs.upper_bound(m_strBlobCursor);
  if (it == m_blobs.end()) {
    m_bBlobCursorAtEnd = true;
    return std::string();
  }
  m_strBlobCursor = it->first;
  return m_strBlobCursor;
}

void CParameters::WriteValues(CZBBuffer& buffer) const {
  buffer.WriteUInt(static_cast<uint32_t>(m_values.size()));
  for (const auto& [k, v] : m_values) buffer.WriteString(k).WriteString(v);
}

// Adds to the pairs already held, overwriting equal keys, and does not clear. When called by
// itself, pairs read before a failure stay; Serialize clears around it.
bool CParameters::ReadValues(CZBBuffer& buffer) {
  int32_t nCount = 0;
  buffer.ReadInt(nCount);
  if (!IsPossibleCount(nCount, buffer)) {
    buffer.SetFailed();
    return false;
  }
  std::string k, v;
  for (int32_t i = 0; i < nCount && !buffer.IsFailed(); ++i) {
    buffer.ReadString(k).ReadString(v);
    // The pair is stored only after both strings were read, so a stream that ends between key and
    // value leaves no half entry.
    if (!buffer.IsFailed()) m_values[k] = v;
  }
  return !buffer.IsFailed();
}

bool CParameters::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    WriteValues(buffer);
    buffer.WriteUInt(static_cast<uint32_t>(m_blobs.size()));
    for (const auto& [k, v] : m_blobs) buffer.WriteString(k).WriteBlob(v);
    return !buffer.IsFailed();
  }
  Clear();
  if (!ReadValues(buffer)) {
    Clear();
    return false;
  }
  int32_t nCount = 0;
  buffer.ReadInt(nCount);
  // Marking the stream failed keeps the loop from running and leads to the shared exit below,
  // which also drops the values already loaded.
  if (!IsPossibleCount(nCount, buffer)) buffer.SetFailed();
  std::string k;
  for (int32_t i = 0; i < nCount && !buffer.IsFailed(); ++i) {
    std::vector<uint8_t> blob;
    buffer.ReadString(k).ReadBlob(blob);
    if (!buffer.IsFailed()) m_blobs[k] = std::move(blob);
  }
  if (buffer.IsFailed()) {
    Clear();
    return false;
  }
  return true;
}

void CParameters::SerializeText(std::string& text, bool bLoad) {
  if (!bLoad) {
    text += '<';
    text += m_strName;
    // Written even when there are no pairs, because the reader looks for the name with a space
    // behind it. That space also keeps a set named Item from matching "<Items ".
    text += ' ';
    bool bFirst = true;
    for (const auto& [k, v] : m_values) {
      if (!bFirst) text += ' ';
      bFirst = false;
      if (IsPlainKey(k)) {
        text += k;
      } else {
        text += '"';
        text += XmlEscape(k);
        text += '"';
      }
      text += "=\"";
      text += XmlEscape(v);
      text += '"';
    }
    text += "/>\r\n";
    return;
  }
  const std::string prefix = "<" + m_strName + " ";
  const size_t pos = text.find(prefix);
  // When no such element is found the set keeps the pairs it had, and the caller gets no sign of
  // it.
  if (pos == std::string::npos) return;
  m_values.clear();
  m_bValueCursorAtEnd = true;
  CTokenizer tok(text, pos + prefix.size());
  std::string token, pendingKey, quotedKey;
  bool bQuoted = false;
  bool bKeyPending = false;
  // A quoted token with no key pending is a quoted key when "=" follows it; otherwise it is
  // ignored, as it always was.
  bool bQuotedKey = false;
  // In a="1" "b c"="2"/> the token a becomes the pending key and "1" its value; "b c" is held back
  // until the "=" makes it a key, "2" is stored under it, and "/" ends the loop.
  while (tok.Next(token, bQuoted)) {
    const bool bAfterQuotedKey = bQuotedKey;
    // The mark lasts for one token only, so "=" has to be the very next token for a quoted text to
    // count as a key.
    bQuotedKey = false;
    if (!bQuoted) {
      if (token.empty()) continue;
      // Tested on unquoted tokens only, so a "/" or ">" inside a quoted key or value does not end
      // the element.
      if (token[0] == '/' || token[0] == '>' || token[0] == '?') break;
      if (token == "=") {
        if (bAfterQuotedKey) {
          pendingKey = XmlUnescape(quotedKey);
          bKeyPending = true;
        }
        continue;
      }
      // An unquoted word is taken as a key, never as a value, and replaces one still waiting: a
      // b="1" stores only b.
      pendingKey = token;
      bKeyPending = true;
    } else if (bKeyPending) {
      m_values[pendingKey] = XmlUnescape(token);
      bKeyPending = false;
    } else {
      quotedKey.swap(token);
      bQuotedKey = true;
    }
  }
}

CZBBuffer& operator>>(CZBBuffer& buffer, CParameters& params) {
  // The result of Serialize is dropped here, so callers learn of a failed load from the buffer's
  // failure flag.
  params.Serialize(buffer, true);
  return buffer;
}

CZBBuffer& operator<<(CZBBuffer& buffer, CParameters& params) {
  params.Serialize(buffer, false);
  return buffer;
}

std::string& operator>>(std::string& text, CParameters& params) {
  // Loading does not consume the text, so other sets can be read from the same string afterwards.
  params.SerializeText(text, true);
  return text;
}

std::string& operator<<(std::string& text, CParameters& params) {
  params.SerializeText(text, false);
  return text;
}
