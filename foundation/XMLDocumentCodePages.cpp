// Encoding names, code pages and conversions through iconv.
#include <iconv.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "foundation/GeneralText.h"
#include "foundation/XMLDocumentEncoding.h"
#include "foundation/XMLDocumentInternal.h"

namespace {

// Resolves encoding names to Windows code pages and converts text between code pages. A name is
// lower-cased and looked up as a number, a second table turns the number into an iconv name, and
// iconv then carries the text in two stages: source bytes to UTF-32LE code points, and those to
// the target. UTF-32 as source or target bypasses iconv and is converted by hand, with UTF-8 or
// UTF-16 on the other side. A code page of 0 stands for the default ANSI page and -1 for an
// unknown name. Replaced characters are reported through a flag that is set here but not cleared,
// so a caller wanting an answer for one run must reset it first.
struct CodePageName {
  const char* name;
  int codePage;
};

// Character-set names as they appear in declarations, with their Windows code pages.
const CodePageName kCodePageNames[] = {
    {"ebcdic-cp-us", 37}, {"x-ebcdic-arabic", 420}, {"437", 437}, {"codepage437", 437}, {"cp437",
    437}, {"cspc8", 437}, {"ibm437", 437}, {"asmo-708", 708}, {"dos-720", 720}, {"ibm737", 737},
    {"cp500", 775}, {"ibm775", 775}, {"ibm850", 850}, {"cp852", 852}, {"ibm852", 852}, {"ibm857",
    857}, {"ibm861", 861}, {"dos-862", 862}, {"cp866", 866}, {"ibm866", 866}, {"ibm869", 869},
    {"cp870", 870}, {"dos-874", 874}, {"iso-8859-11", 874}, {"tis-620", 874}, {"windows-874", 874},
    {"x-ebcdic-greekmodern", 875}, {"csshiftjis", 932}, {"cswindows31j", 932}, {"ms_kanji", 932},
    {"shift-jis", 932}, {"shift_jis", 932}, {"x-ms-cp932", 932}, {"x-sjis", 932}, {"chinese", 936},
    {"cn-gb", 936}, {"csgb2312", 936}, {"csgb231280", 936}, {"csiso58gb231280", 936}, {"gb2312",
    936}, {"gb2312-80", 936}, {"gb231280", 936}, {"gb_2312-80", 936}, {"gbk", 936}, {"iso-ir-58",
    936}, {"csksc56011987", 949}, {"euc-kr", 949}, {"iso-ir-149", 949}, {"korean", 949},
    {"ks_c_5601", 949}, {"ks_c_5601-1987", 949}, {"ks_c_5601-1989", 949}, {"ks_c_5601_1987", 949},
    {"ksc5601", 949}, {"ksc_5601", 949}, {"big5", 950}, {"cn-big5", 950}, {"csbig5", 950},
    {"x-x-big5", 950}, {"cp1026", 1026}, {"x-ebcdic-cp-us-euro", 1140},
    {"x-ebcdic-denmarknorway-euro", 1142}, {"x-ebcdic-finlandsweden-euro", 1143},
    {"x-ebcdic-france", 1143}, {"x-ebcdic-germany-euro", 1143}, {"x-ebcdic-italy-euro", 1144},
    {"x-ebcdic-spain-euro", 1145}, {"x-ebcdic-uk-euro", 1146}, {"x-ebcdic-france-euro", 1147},
    {"x-ebcdic-international-euro", 1148}, {"x-ebcdic-icelandic-euro", 1149}, {"unicode", 1200},
    {"utf-16", 1200}, {"unicodefffe", 1201}, {"windows-1250", 1250}, {"x-cp1250", 1250},
    {"windows-1251", 1251}, {"x-cp1251", 1251}, {"iso-ir-6", 1252}, {"us", 1252}, {"windows-1252",
    1252}, {"x-ansi", 1252}, {"windows-1253", 1253}, {"windows-1254", 1254}, {"iso_8859-8-i", 1255},
    {"windows-1255", 1255}, {"cp1256", 1256}, {"windows-1256", 1256}, {"windows-1257", 1257},
    {"windows-1258", 1258}, {"johab", 1361}, {"macintosh", 10000}, {"x-mac-japanese", 10001},
    {"x-mac-chinesetrad", 10002}, {"x-mac-korean", 10003}, {"x-mac-arabic", 10004}, {"x-mac-hebrew",
    10005}, {"x-mac-greek", 10006}, {"x-mac-cyrillic", 10007}, {"x-mac-chinesesimp", 10008},
    {"x-mac-ce", 10029}, {"x-mac-icelandic", 10079}, {"x-mac-turkish", 10081}, {"x-chinese-cns",
    20000}, {"x-chinese-eten", 20002}, {"x-ia5", 20105}, {"x-ia5-german", 20106}, {"x-ia5-swedish",
    20107}, {"x-ia5-norwegian", 20108}, {"ansi_x3.4-1968", 20127}, {"ansi_x3.4-1986", 20127},
    {"ascii", 20127}, {"cp367", 20127}, {"csascii", 20127}, {"ibm367", 20127}, {"iso-ir-6us",
    20127}, {"iso646-us", 20127}, {"iso_646.irv:1991", 20127}, {"us-ascii", 20127},
    {"x-ebcdic-germany", 20273}, {"x-ebcdic-denmarknorway", 20277}, {"x-ebcdic-finlandsweden",
    20278}, {"x-ebcdic-italy", 20280}, {"x-ebcdic-spain", 20284}, {"x-ebcdic-uk", 20285},
    {"x-ebcdic-japanesekatakana", 20290}, {"x-ebcdic-greek", 20423}, {"x-ebcdic-hebrew", 20424},
    {"x-ebcdic-koreanextended", 20833}, {"x-ebcdic-thai", 20838}, {"cskoi8r", 20866}, {"koi",
    20866}, {"koi8", 20866}, {"koi8-r", 20866}, {"koi8r", 20866}, {"x-ebcdic-icelandic", 20873},
    {"x-ebcdic-cyrillicrussian", 20880}, {"x-ebcdic-turkish", 20905},
    {"x-ebcdic-cyrillicserbianbulgarian", 21025}, {"koi8-ru", 21866}, {"koi8-u", 21866}, {"cp819",
    28591}, {"ibm819", 28591}, {"iso-8859-1", 28591}, {"iso-ir-100", 28591}, {"iso8859-1", 28591},
    {"iso_8859-1", 28591}, {"iso_8859-1:1987", 28591}, {"l1", 28591}, {"latin1", 28591},
    {"csisolatin2", 28592}, {"iso-8859-2", 28592}, {"iso-ir-101", 28592}, {"iso8859-2", 28592},
    {"iso_8859-2", 28592}, {"iso_8859-2:1987", 28592}, {"l2", 28592}, {"latin2", 28592}, {"csiso",
    28593}, {"iso-8859-3", 28593}, {"iso-ir-109", 28593}, {"iso_8859-3", 28593}, {"iso_8859-3:1988",
    28593}, {"l3", 28593}, {"latin3", 28593}, {"csisolatin4", 28594}, {"iso-8859-4", 28594},
    {"iso-ir-110", 28594}, {"iso_8859-4", 28594}, {"iso_8859-4:1988", 28594}, {"l4", 28594},
    {"latin4", 28594}, {"csisolatin5", 28595}, {"csisolatincyrillic", 28595}, {"cyrillic", 28595},
    {"iso-8859-5", 28595}, {"iso-ir-144", 28595}, {"iso_8859-5", 28595}, {"iso_8859-5:1988", 28595},
    {"l5", 28595}, {"arabic", 28596}, {"csisolatinarabic", 28596}, {"ecma-114", 28596},
    {"iso-8859-6", 28596}, {"iso-ir-127", 28596}, {"iso_8859-6", 28596}, {"iso_8859-6:1987", 28596},
    {"csisolatingreek", 28597}, {"ecma-118", 28597}, {"elot_928", 28597}, {"greek", 28597},
    {"greek8", 28597}, {"iso-8859-7", 28597}, {"iso-ir-126", 28597}, {"iso_8859-7", 28597},
    {"iso_8859-7:1987", 28597}, {"csisolatinhebrew", 28598}, {"hebrew", 28598}, {"iso-8859-8",
    28598}, {"iso-ir-138", 28598}, {"iso_8859-8", 28598}, {"iso_8859-8:1988", 28598}, {"visual",
    28598}, {"iso-8859-9", 28599}, {"iso-ir-148", 28599}, {"iso_8859-9", 28599}, {"iso_8859-9:1989",
    28599}, {"latin5", 28599}, {"iso-8859-15", 28605}, {"iso_8859-15", 28605}, {"l9", 28605},
    {"latin9", 28605}, {"x-europa", 29001}, {"iso-8859-8-i", 38598}, {"logical", 38598},
    {"iso-2022-jp", 50220}, {"_iso-2022-jp", 50221}, {"csiso2022jp", 50221}, {"_iso-2022-jp$sio",
    50222}, {"csiso2022kr", 50225}, {"iso-2022-kr", 50225}, {"x-ebcdic-japaneseandkana", 50930},
    {"x-ebcdic-japaneseanduscanada", 50933}, {"x-ebcdic-koreanandkoreanextended", 50933},
    {"x-ebcdic-simplifiedchinese", 50935}, {"x-ebcdic-traditionalchinese", 50937},
    {"x-ebcdic-japaneseandjapaneselatin", 50939}, {"cseucpkdfmtjapanese", 51932}, {"euc-jp", 51932},
    {"extended_unix_code_packed_format_for_japanese", 51932}, {"x-euc", 51932}, {"x-euc-jp", 51932},
    {"euc-cn", 51936}, {"x-euc-cn", 51936}, {"cseuckr", 51949}, {"hz-gb-2312", 52936},
    {"x-iscii-de", 57002}, {"x-iscii-be", 57003}, {"x-iscii-ta", 57004}, {"x-iscii-te", 57005},
    {"x-iscii-as", 57006}, {"x-iscii-or", 57007}, {"x-iscii-ka", 57008}, {"x-iscii-ma", 57009},
    {"x-iscii-gu", 57010}, {"x-iscii-pa", 57011}, {"csunicode11utf7", 65000}, {"unicode-1-1-utf-7",
    65000}, {"utf-7", 65000}, {"x-unicode-2-0-utf-7", 65000}, {"unicode-1-1-utf-8", 65001},
    {"unicode-2-0-utf-8", 65001}, {"utf-8", 65001}, {"x-unicode-2-0-utf-8", 65001},
};

// The map is built on the first call and shared from then on. Its keys are views into the string
// literals of the array, which live as long as the program, so no name is copied.
const std::unordered_map<std::string_view, int>& CodePageNames() {
  static const std::unordered_map<std::string_view, int> table = [] {
    std::unordered_map<std::string_view, int> t;
    // emplace keeps the entry already present, so if a name were listed twice the earlier line of
    // the array would win.
    for (const CodePageName& e : kCodePageNames) t.emplace(e.name, e.codePage);
    return t;
  }();
  return table;
}

// The iconv names of the code pages that the C library converts; null for the others.
const char* IconvName(int nCodePage) {
  // The UTF-16 names spell out the byte order, because plain "UTF-16" lets iconv write a byte
  // order mark of its own. Several pages may share one converter, as 50220 to 50222 do. A page can
  // have a name above and no entry here: "dos-720" resolves to 720, and a conversion with it then
  // returns -1.
  static const std::unordered_map<int, const char*> table = {
      {37, "IBM037"}, {420, "IBM420"}, {437, "IBM437"}, {708, "ASMO-708"}, {737, "CP737"},
      {775, "CP775"}, {850, "IBM850"}, {852, "IBM852"}, {857, "IBM857"}, {861, "IBM861"},
      {862, "IBM862"}, {866, "IBM866"}, {869, "IBM869"}, {870, "IBM870"}, {874, "CP874"},
      {875, "IBM875"}, {932, "CP932"}, {936, "CP936"}, {949, "CP949"}, {950, "CP950"},
      {1026, "IBM1026"}, {1140, "IBM1140"}, {1142, "IBM1142"}, {1143, "IBM1143"}, {1144, "IBM1144"},
      {1145, "IBM1145"}, {1146, "IBM1146"}, {1147, "IBM1147"}, {1148, "IBM1148"}, {1149, "IBM1149"},
      {1200, "UTF-16LE"}, {1201, "UTF-16BE"}, {1250, "CP1250"}, {1251, "CP1251"}, {1252, "CP1252"},
      {1253, "CP1253"}, {1254, "CP1254"}, {1255, "CP1255"}, {1256, "CP1256"}, {1257, "CP1257"},
      {1258, "CP1258"}, {1361, "JOHAB"}, {10000, "MACINTOSH"}, {10007, "MAC-CYRILLIC"},
      {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"}, {20106, "ISO646-DE"}, {20107, "ISO646-SE"},
      {20108, "ISO646-NO"}, {20127, "ASCII"}, {20273, "IBM273"}, {20277, "IBM277"}, {20278, "IBM278"},
      {20280, "IBM280"}, {20284, "IBM284"}, {20285, "IBM285"}, {20290, "IBM290"}, {20423, "IBM423"},
      {20424, "IBM424"}, {20866, "KOI8-R"}, {20880, "IBM880"}, {20905, "IBM905"}, {21025, "IBM1025"},
      {21866, "KOI8-U"}, {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28593, "ISO-8859-3"},
      {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"}, {28597, "ISO-8859-7"},
      {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28605, "ISO-8859-15"}, {38598, "ISO-8859-8"},
      {50220, "ISO-2022-JP"}, {50221, "ISO-2022-JP"}, {50222, "ISO-2022-JP"}, {50225, "ISO-2022-KR"},
      {50930, "IBM930"}, {50933, "IBM933"}, {50935, "IBM935"}, {50937, "IBM937"}, {50939, "IBM939"},
      {51932, "EUC-JP"}, {51936, "EUC-CN"}, {51949, "EUC-KR"}, {65000, "UTF-7"}, {65001, "UTF-8"},
  };
  auto it = table.find(nCodePage);
  return it != table.end() ? it->second : nullptr;
}

// Owns one iconv descriptor and closes it on destruction. The descriptor carries conversion state
// between calls, so one object serves one stream of text.
class CIconv {
 public:
  CIconv(const char* to, const char* from) : m_h(iconv_open(to, from)) {}
  ~CIconv() {
    // A failed iconv_open leaves no descriptor, and its error value must not be handed to
    // iconv_close.
    if (Ok()) iconv_close(m_h);
  }
  // A copy would hold the same descriptor and close it a second time.
  CIconv(const CIconv&) = delete;
  CIconv& operator=(const CIconv&) = delete;
  // iconv_open reports failure as (iconv_t)-1, not as null.
  bool Ok() const { return m_h != reinterpret_cast<iconv_t>(-1); }
  iconv_t Get() const { return m_h; }

 private:
  iconv_t m_h;
};

// Stands in for undecodable input on the iconv path. The encoder then treats it like any other
// code point: a UTF-8 target keeps it, while a target without it, such as Windows-1252, gets its
// default character.
constexpr uint32_t kReplacement = 0xFFFD;

// Writes the low byte first whatever the host's byte order. Only the low 16 bits are kept, so a
// code point from 0x10000 up must be split into surrogates by the caller.
void AppendUnit16(std::string& out, uint32_t u) {
  out += static_cast<char>(u & 0xFF);
  out += static_cast<char>((u >> 8) & 0xFF);
}

// Same byte layout as the UTF-32LE blocks that pass through iconv.
void AppendUnit32(std::string& out, uint32_t u) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
}

// Reads nWidth bytes, at most 4, low byte first, with no need for alignment; the caller guarantees
// that they exist.
uint32_t LoadUnit(const char* p, int nWidth) {
  uint32_t v = 0;
  // The step through unsigned char prevents sign extension: where char is signed, the byte 0xE9
  // would otherwise become 0xFFFFFFE9 and overwrite the higher bits.
  for (int i = 0; i < nWidth; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// The range 0xD800 to 0xDFFF is reserved for UTF-16 surrogates and is no character by itself, in
// any encoding form.
bool IsScalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// One UTF-8 character at p (n bytes available): its code point and length; false when invalid.
// Following bytes must be 10xxxxxx and the shortest form is required, as iconv requires, so that
// what the detection takes for UTF-8 also converts without loss: Windows-1252 text such as
// "\xE9\xE9\xE9" is not mistaken for it.
bool DecodeUtf8(const unsigned char* p, size_t n, uint32_t& cp, size_t& len) {
  // The first byte is read unconditionally, so n must be at least 1. After a false return cp and
  // len may be unset or half computed and must not be used.
  const unsigned char b = p[0];
  if (b < 0x80) {
    cp = b;
    len = 1;
    return true;
  }
  // nMin is the smallest code point that needs this length; anything below it was written longer
  // than necessary.
  uint32_t nMin;
  if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; nMin = 0x80; }
  else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; nMin = 0x800; }
  else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; nMin = 0x10000; }
  else return false;
  // A sequence cut off by the end of the data is invalid, and this test also keeps the loop within
  // the buffer.
  if (n < len) return false;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // For example C0 80 gives cp 0, below the 0x80 needed for two bytes, and is refused. ED A0 80
  // gives 0xD800, long enough for three bytes but a surrogate, and is refused too.
  return cp >= nMin && IsScalar(cp);
}

// Decodes the source into code points with iconv, handing them on in blocks; an invalid or
// incomplete sequence becomes U+FFFD. False when there is no converter.
template <typename Sink>
bool DecodeWithIconv(const char* pszFrom, int nUnitWidth, const char* p, size_t n, bool& bLost, Sink sink) {
  // With the byte order named, iconv writes no byte order mark, and the sink gets plain 4-byte
  // units, low byte first.
  CIconv cd("UTF-32LE", pszFrom);
  if (!cd.Ok()) return false;
  // The size is a multiple of 4, so a full block holds 4096 whole code points.
  char buffer[16384];
  char* in = const_cast<char*>(p);
  size_t inLeft = n;
  // Each pass converts as far as it can; iconv itself moves in and lowers inLeft. Empty input
  // never reaches the sink and still counts as success.
  while (inLeft > 0) {
    char* out = buffer;
    size_t outLeft = sizeof(buffer);
    const size_t r = iconv(cd.Get(), &in, &inLeft, &out, &outLeft);
    // errno is saved before the sink runs, since the sink may call iconv for the encoding side and
    // overwrite it.
    const int err = errno;
    // Whatever was decoded before a stop is handed on first, so that a replacement character lands
    // in its right place. The count can be 0 here.
    sink(buffer, static_cast<size_t>(out - buffer) / 4);
    if (r != static_cast<size_t>(-1)) break;
    // The block was full: nothing is lost, and the next pass goes on from where in now points.
    if (err == E2BIG) continue;
    bLost = true;
    const uint32_t rep = kReplacement;
    char repBytes[4];
    for (int i = 0; i < 4; ++i) repBytes[i] = static_cast<char>((rep >> (8 * i)) & 0xFF);
    sink(repBytes, 1);
    if (err == EILSEQ) {
      // Skipping a single unit lets decoding resume as early as possible: one byte for UTF-8 or a
      // multi-byte page, two for UTF-16, so that later units stay aligned.
      const size_t skip = std::min(inLeft, static_cast<size_t>(nUnitWidth));
      in += skip;
      inLeft -= skip;
    } else {
      break;  // incomplete at the end, or anything else: nothing more can be read
    }
  }
  return true;
}

// Encodes code points (UTF-32LE bytes) into the target, with its default character for those
// it lacks.
class CEncoder {
 public:
  explicit CEncoder(const char* pszTo) : m_cd(pszTo, "UTF-32LE") {
    if (!m_cd.Ok()) return;
    // The question mark is itself run through the converter, because its bytes depend on the
    // target: 3F 00 in UTF-16LE, 6F in IBM037.
    const char q[4] = {'?', 0, 0, 0};
    Convert(q, 1, m_default);
    // Puts the descriptor back into its initial shift state, so that the trial conversion does not
    // affect the first real text.
    iconv(m_cd.Get(), nullptr, nullptr, nullptr, nullptr);
    if (m_default.empty()) m_default = "?";
  }
  bool Ok() const { return m_cd.Ok(); }

  // Can be called block after block; the shift state carries over in m_cd. bLost is only ever
  // raised, so one flag can gather the result of many blocks.
  void Write(const char* pUnits, size_t nCodePoints, std::string& out, bool& bLost) {
    if (!Convert(pUnits, nCodePoints, out)) bLost = true;
  }
  // To be called once after the last Write. Stateful targets such as ISO-2022-JP may owe a closing
  // escape sequence that returns to ASCII; for stateless ones nothing is appended.
  void Finish(std::string& out) {
    char buffer[64];
    char* o = buffer;
    size_t left = sizeof(buffer);
    iconv(m_cd.Get(), nullptr, nullptr, &o, &left);
    out.append(buffer, static_cast<size_t>(o - buffer));
  }

 private:
  // Appends to out and returns false if at least one code point had to be replaced. The input must
  // consist of whole 4-byte units.
  bool Convert(const char* pUnits, size_t nCodePoints, std::string& out) {
    bool bAll = true;
    char* in = const_cast<char*>(pUnits);
    size_t inLeft = nCodePoints * 4;
    char buffer[16384];
    while (inLeft > 0) {
      char* o = buffer;
      size_t outLeft = sizeof(buffer);
      const size_t r = iconv(m_cd.Get(), &in, &inLeft, &o, &outLeft);
      const int err = errno;
      out.append(buffer, static_cast<size_t>(o - buffer));
      if (r != static_cast<size_t>(-1)) break;
      if (err == E2BIG) continue;
      bAll = false;
      out += m_default;
      // One code point is 4 bytes, so exactly the one that the target lacks is passed over and the
      // rest still converts.
      const size_t skip = std::min<size_t>(inLeft, 4);
      in += skip;
      inLeft -= skip;
    }
    return bAll;
  }

  CIconv m_cd;
  std::string m_default;
};

// Bytes per counted unit, not per character: UTF-8 and the double-byte pages count in bytes and
// give 1.
int UnitWidth(int nCodePage) {
  if (nCodePage == kCodePageUtf16 || nCodePage == kCodePageUtf16BE) return 2;
  if (nCodePage == kCodePageUtf32) return 4;
  return 1;
}

}  // namespace

// Returns 0 for an empty name, which callers read as the default page, and -1 for an unknown one.
int GetEncodingCodePage(const std::string& name) {
  if (name.empty()) return 0;
  // The table has no UTF-32 entry, so the prefix is tested here, on the name as given, before any
  // lower-casing.
  if (name.compare(0, 6, "UTF-32") == 0) return kCodePageUtf32;
  // No name in the table comes near this length, so a longer one is refused without being copied.
  if (name.size() >= 100) return -1;
  std::string low(name);
  // Only A to Z are changed, independently of the locale, to match the lower-case table:
  // "Shift_JIS" becomes "shift_jis" and gives 932.
  for (char& ch : low) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  const auto& table = CodePageNames();
  auto it = table.find(low);
  return it != table.end() ? it->second : -1;
}

// Lists every alias in table order, so one code page can appear under several names.
std::vector<std::string> GetEncodingNames() {
  std::vector<std::string> names;
  for (const CodePageName& e : kCodePageNames) names.emplace_back(e.name);
  return names;
}

// Compares code pages, not spellings: "latin1" and "ISO-8859-1" are both 28591 and do not differ,
// while "utf-8" (65001) and "us-ascii" (20127) do.
bool EncodingsDiffer(const std::string& a, const std::string& b) {
  int na = GetEncodingCodePage(a);
  int nb = GetEncodingCodePage(b);
  // An unknown name proves no difference, so the answer is false, even when both names are unknown
  // and spelled differently.
  if (na < 0 || nb < 0) return false;
  if (na == 0) na = kAnsiCodePage;
  if (nb == 0) nb = kAnsiCodePage;
  return na != nb;
}

// Appends the converted text to out and returns the number of target units added, or -1 when the
// pair of pages cannot be converted, in which case the text in out stays as it was.
int64_t ConvertCodePages(int nTarget, int nSource, const char* pSource, size_t nBytes, std::string& out,
                         bool& bCharsLost) {
  if (nTarget <= 0) nTarget = kAnsiCodePage;
  if (nSource <= 0) nSource = kAnsiCodePage;
  const size_t nStart = out.size();
  const int nSourceWidth = UnitWidth(nSource);
  // Rounds down, so an incomplete last unit is ignored: 5 bytes of UTF-16 are 2 units.
  const size_t nUnits = nBytes / static_cast<size_t>(nSourceWidth);
  // Measures only what this call added, in units of the target: 6 new bytes of UTF-16 count as 3.
  auto result = [&]() { return static_cast<int64_t>((out.size() - nStart) / static_cast<size_t>(UnitWidth(nTarget))); };

  if (nSource == kCodePageUtf32) {
    if (nTarget != kCodePageUtf8 && nTarget != kCodePageUtf16) return -1;
    for (size_t i = 0; i < nUnits; ++i) {
      uint32_t cp = LoadUnit(pSource + 4 * i, 4);
      // Surrogates and values above 0x10FFFF have no encoding in either target.
      if (!IsScalar(cp)) {
        cp = '?';
        bCharsLost = true;
      }
      if (nTarget == kCodePageUtf8) {
        AppendUtf8(out, cp);
      } else if (cp >= 0x10000) {
        // For U+1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give D83D and its lower
        // ten, 0x200, give DE00.
        AppendUnit16(out, 0xD800 + ((cp - 0x10000) >> 10));
        AppendUnit16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        AppendUnit16(out, cp);
      }
    }
    return result();
  }
  if (nTarget == kCodePageUtf32) {
    if (nSource == kCodePageUtf16) {
      for (size_t i = 0; i < nUnits; ++i) {
        uint32_t u = LoadUnit(pSource + 2 * i, 2);
        // A high surrogate in the last unit has no partner to read and falls through to the
        // replacement below.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < nUnits) {
          const uint32_t lo = LoadUnit(pSource + 2 * (i + 1), 2);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            // The split in reverse: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            AppendUnit32(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            // The low half has been used up as well; without this step it would be read again as a
            // lone surrogate.
            ++i;
            continue;
          }
        }
        // What arrives here as a surrogate is unpaired, whether a high half without its low one or
        // a low half on its own.
        if (u >= 0xD800 && u <= 0xDFFF) {
          u = '?';
          bCharsLost = true;
        }
        AppendUnit32(out, u);
      }
      return result();
    }
    if (nSource != kCodePageUtf8) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(pSource);
    for (size_t i = 0; i < nBytes;) {
      uint32_t cp;
      size_t len;
      if (DecodeUtf8(p + i, nBytes - i, cp, len)) {
        AppendUnit32(out, cp);
        i += len;
      } else {
        AppendUnit32(out, '?');
        bCharsLost = true;
        // Advancing by one byte finds the next valid character soonest, at the price of one '?'
        // per bad byte: E9 E9 E9 gives three.
        ++i;
      }
    }
    return result();
  }

  const char* pszFrom = IconvName(nSource);
  const char* pszTo = IconvName(nTarget);
  if (!pszFrom || !pszTo) return -1;
  CEncoder encoder(pszTo);
  if (!encoder.Ok()) return -1;
  // Only a first estimate; the string still grows when the target needs more room, as with Latin-1
  // to UTF-16.
  out.reserve(out.size() + nBytes + nBytes / 100 + 16);
  // Raised both by the decoder for bad input and by the encoder for characters that the target
  // lacks.
  bool bLost = false;
  const bool bDecoded = DecodeWithIconv(pszFrom, nSourceWidth, pSource, nUnits * static_cast<size_t>(nSourceWidth),
                                        bLost, [&](const char* pUnits, size_t nCodePoints) {
                                          if (nCodePoints) encoder.Write(pUnits, nCodePoints, out, bLost);
                                        });
  if (!bDecoded) {
    out.resize(nStart);
    return -1;
  }
  // Must come before the result is counted, since a closing escape sequence belongs to the output.
  encoder.Finish(out);
  if (bLost) bCharsLost = true;
  return result();
}

// Returns the length in target units and overwrites *pOut instead of appending to it. With a null
// pOut the conversion still runs in full, into a local string, so the call serves to measure the
// result.
int64_t ConvertText(XmlConversion& conversion, std::string* pOut) {
  int nTarget = GetEncodingCodePage(conversion.strTarget);
  int nSource = GetEncodingCodePage(conversion.strSource);
  // An unknown name is treated like an empty one here and falls back to the ANSI page instead of
  // failing.
  if (nTarget < 0) nTarget = 0;
  if (nSource < 0) nSource = 0;
  // The caller gives the source length in units, so 10 units of UTF-16 are 20 bytes.
  const size_t nBytes = conversion.nSourceUnits * static_cast<size_t>(UnitWidth(nSource <= 0 ? kAnsiCodePage : nSource));
  std::string local;
  std::string& out = pOut ? *pOut : local;
  out.clear();
  return ConvertCodePages(nTarget, nSource, static_cast<const char*>(conversion.pSource), nBytes, out,
                          conversion.bCharsLost);
}

// Checks up to n bytes or the first zero byte, whichever comes first; what follows a zero byte is
// not looked at. Empty text is valid with a count of 0.
bool IsValidUtf8(const char* p, size_t n, int64_t* pMultiByteCount) {
  int64_t nMulti = 0;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n && u[i] != 0;) {
    uint32_t cp;
    size_t len;
    if (!DecodeUtf8(u + i, n - i, cp, len)) {
      // On failure too the count is delivered, covering the multi-byte characters in front of the
      // bad sequence.
      if (pMultiByteCount) *pMultiByteCount = nMulti;
      return false;
    }
    // Counts characters, not bytes: C3 A9 adds one. A valid text with a count of 0 is pure ASCII.
    if (len > 1) ++nMulti;
    i += len;
  }
  if (pMultiByteCount) *pMultiByteCount = nMulti;
  return true;
}
