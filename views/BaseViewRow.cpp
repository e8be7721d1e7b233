/*
 * Builds one view row as bytes. A row's Fill calls the cell writers in column order, and they
 * append value, attribute and display text to the inherited buffer; Serialize later copies that
 * buffer behind the row header. When a writer gets no text it makes one itself, using the
 * installation's decimals for times and differences, and the row's date mode or the user's locale
 * for dates. The static text helpers at the end touch no row state, so other code can call them
 * without a row.
 */
#include "views/BaseViewRow.h"

#include <cmath>
#include <cstring>

#include "foundation/BoundedFormat.h"
#include "foundation/IdText.h"
#include "foundation/Languages.h"
#include "foundation/TextEnvironment.h"
#include "foundation/TimeText.h"
#include "model/BaseCompetitor.h"
#include "model/BaseTxTranslation.h"
#include "views/ViewColumns.h"
#include "views/ViewData.h"
#include "views/ViewLocale.h"

namespace {
constexpr uint32_t kInitialRowSize = 1024;
// Indexes of the installation's decimals table.
constexpr int kRowTimeDecimalsIndex = 1;
constexpr int kDiffDecimalsIndex = 3;
}  // namespace

CBaseViewRow::CBaseViewRow(uint32_t nKey, bool bFixedDateFormat)
    : CZBBuffer(kInitialRowSize), m_nKey(nKey), m_bFixedDateFormat(bFixedDateFormat) {}

// For derived rows that can estimate their size, so that small rows do not each take the default
// 1024 bytes.
CBaseViewRow::CBaseViewRow(uint32_t nKey, bool bFixedDateFormat, uint32_t nInitialSize)
    : CZBBuffer(nInitialSize), m_nKey(nKey), m_bFixedDateFormat(bFixedDateFormat) {}

CBaseViewRow::~CBaseViewRow() = default;

// When capacity equals length there is nothing to give back, and the copy is skipped.
void CBaseViewRow::Compact() {
  // The copy is made before the old storage is freed.
  if (GetCapacity() > GetLength()) ReplaceWith(GetData(), GetLength());
}

void CBaseViewRow::Serialize(CZBBuffer& target) {
  Rewind();
  // These fields take 4 + 4 + 2 + 4 = 14 bytes, which is kHeaderSize. A field added here must be
  // added there too, or GetSerializedSize no longer matches what is appended.
  target.WriteUInt(m_nKey).WriteUInt(m_nLabel).WriteUShort(m_nPosition).WriteUInt(GetLength());
  target.WriteBytes(GetData(), GetLength());
}

// A null text is written as an empty one, so the cell still has its text part and the cells after
// it stay aligned.
void CBaseViewRow::WriteText(const char* pszText) { WriteCString(pszText ? pszText : ""); }

void CBaseViewRow::AddDWordCell(uint32_t nValue, uint8_t nAttribute, const char* pszText) {
  char sz[16];
  if (!pszText) {
    // Only the text becomes "-"; the value 0xFFFFFFFF itself still goes into the cell.
    if (nValue == 0xFFFFFFFF)
      std::strcpy(sz, "-");
    else
      FormatBounded(sz, sizeof sz, "%u", nValue);
    pszText = sz;
  }
  WriteUInt(nValue).WriteByte(nAttribute);
  WriteText(pszText);
}

void CBaseViewRow::AddIntegerCell(int32_t nValue, uint8_t nAttribute, const char* pszText) {
  char sz[16];
  if (!pszText) {
    // The longest result, "-2147483648", needs 12 bytes with its terminator, so 16 are enough.
    FormatBounded(sz, sizeof sz, "%d", nValue);
    pszText = sz;
  }
  WriteInt(nValue).WriteByte(nAttribute);
  WriteText(pszText);
}

void CBaseViewRow::AddDoubleCell(double dValue, uint8_t nAttribute, const char* pszText) {
  // Declared outside the if because pszText points into it until WriteText has run.
  std::string strText;
  if (!pszText) {
    // The test is for exact zero: 0.0 shows "-", while 0.0001 is formatted and shows "0.000".
    strText = dValue == 0.0 ? std::string("-") : DoubleText(dValue);
    pszText = strText.c_str();
  }
  WriteDouble(dValue).WriteByte(nAttribute);
  WriteText(pszText);
}

// Here the text is itself the value, so it comes before the attribute, unlike in the numeric and
// time cells.
void CBaseViewRow::AddTextCell(const char* pszText, uint8_t nAttribute) {
  WriteText(pszText);
  WriteByte(nAttribute);
}

void CBaseViewRow::AddStringCell(const std::string& strText, uint8_t nAttribute) {
  WriteString(strText);
  WriteByte(nAttribute);
}

void CBaseViewRow::AddTimeCell(int64_t nTime, uint8_t nAttribute, uint8_t nDecimals, const char* pszText,
                               uint8_t nStyle, uint8_t nPrecision) {
  char sz[64];
  if (!pszText) {
    // 255 picks the installation's setting for row times; another value, 0 included, is used as
    // the digit count.
    const int nDigits = nDecimals == kDefaultDecimals ? TextEnvTimeDecimals(kRowTimeDecimalsIndex) : nDecimals;
    FormatTime(sz, sizeof sz, nTime, true, nDigits, false, nStyle, nPrecision);
    pszText = sz;
  }
  WriteInt64(nTime).WriteByte(nAttribute);
  WriteText(pszText);
}

void CBaseViewRow::AddTimeCell(int64_t nTime, uint8_t nAttribute, uint8_t nStyle, uint8_t nPrecision) {
  AddTimeCell(nTime, nAttribute, kDefaultDecimals, nullptr, nStyle, nPrecision);
}

void CBaseViewRow::AddPlainTimeCell(int64_t nTime, uint8_t nStyle, uint8_t nPrecision) {
  AddTimeCell(nTime, 0, kDefaultDecimals, nullptr, nStyle, nPrecision);
}

void CBaseViewRow::AddRunningTimeCell(int64_t nValue, int64_t nReference, uint8_t nDirection, uint8_t nAttribute,
                                      uint8_t nDecimals, const char* pszText) {
  // Taken before pszText is pointed at the local buffer; afterwards a given text and a made one
  // could not be told apart.
  const uint8_t bFixedText = pszText ? 1 : 0;
  char sz[64];
  if (!pszText) {
    const int nDigits = nDecimals == kDefaultDecimals ? TextEnvTimeDecimals(kRowTimeDecimalsIndex) : nDecimals;
    FormatTime(sz, sizeof sz, nValue, true, nDigits, false, 0, 0);
    pszText = sz;
  }
  // The decimals go out as the caller passed them, so 255 stays 255 here although the text was
  // made with the resolved digit count.
  WriteInt64(nValue).WriteInt64(nReference).WriteByte(nDirection).WriteByte(bFixedText).WriteByte(nDecimals);
  WriteByte(nAttribute);
  WriteText(pszText);
}

void CBaseViewRow::AddDiffCell(int64_t nDiff, uint8_t nAttribute, uint8_t nDecimals, const char* pszText,
                               uint8_t nStyle, uint8_t nPrecision, int nEmptyMode) {
  char sz[64];
  if (!pszText) {
    // Differences have their own entry in the decimals table, so they can show a different
    // precision from the times beside them.
    const int nDigits = nDecimals == kDefaultDecimals ? TextEnvTimeDecimals(kDiffDecimalsIndex) : nDecimals;
    FormatDiff(sz, sizeof sz, nDiff, false, true, nDigits, nStyle, nPrecision, nEmptyMode);
    pszText = sz;
  }
  WriteInt64(nDiff).WriteByte(nAttribute);
  WriteText(pszText);
}

void CBaseViewRow::AddPlainDiffCell(int64_t nDiff, uint8_t nStyle, uint8_t nPrecision) {
  // Passes 0 decimals, not kDefaultDecimals, so the installation's setting for differences is not
  // consulted.
  AddDiffCell(nDiff, 0, 0, nullptr, nStyle, nPrecision, 0);
}

void CBaseViewRow::AddDateCell(uint32_t nSeconds, uint8_t nAttribute, const char* pszText) {
  std::string strText;
  if (!pszText) {
    strText = FormatDate(nSeconds, false);
    pszText = strText.c_str();
  }
  WriteUInt(nSeconds).WriteByte(nAttribute);
  WriteText(pszText);
}

void CBaseViewRow::AddDateTimeCell(uint32_t nSeconds, uint8_t nAttribute, const char* pszText) {
  std::string strText;
  if (!pszText) {
    strText = FormatDate(nSeconds, true);
    pszText = strText.c_str();
  }
  WriteUInt(nSeconds).WriteByte(nAttribute);
  WriteText(pszText);
}

// The numbers are written while their text is collected, and the text follows them all. A null
// competitor gives count 0 and an empty text; null data only means that no translations are found.
void CBaseViewRow::AddTransponderCell(CViewData* pData, const CBaseCompetitor* pCompetitor) {
  const int nCount = pCompetitor ? pCompetitor->GetTransponderCount() : 0;
  WriteUInt(static_cast<uint32_t>(nCount)).WriteByte(0);
  std::string strText;
  for (int i = 0; i < nCount; ++i) {
    const uint32_t nNumber = pCompetitor->GetTransponder(i);
    WriteInt(static_cast<int32_t>(nNumber));
    if (i) strText += ", ";
    const CBaseTxTranslation* pTranslation = pData ? pData->FindTxTranslation(nNumber) : nullptr;
    if (pTranslation) {
      // The translation changes the text alone, as the number is already in the cell. With two
      // transponders of which the second has the short number "7", the text is the first one
      // formatted, then ", 7".
      strText += pTranslation->GetShortNr();
    } else {
      char sz[32];
      strText += FormatTransponder(sz, sizeof sz, nNumber);
    }
  }
  WriteString(strText);
}

std::string CBaseViewRow::FormatDate(uint32_t nSeconds, bool bWithTime) const {
  struct tm broken;
  // Seconds that cannot be converted to local time give an empty text.
  if (!SecondsToLocal(nSeconds, broken)) return std::string();
  if (m_bFixedDateFormat) {
    // Digits only: the same in every locale.
    char sz[32];
    // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so it
    // must not be used then. The longer form normally takes 19 characters.
    if (std::strftime(sz, sizeof sz, bWithTime ? "%d-%m-%Y %H:%M:%S" : "%d-%m-%Y", &broken) == 0) return std::string();
    return sz;
  }
  return CViewLocale::GetInstance().Format(bWithTime ? "%c" : "%x", broken);
}

std::string CBaseViewRow::FormatPoints(double dValue) {
  // Must come before the magnitude test, which would turn an exact 0 into "--".
  if (dValue == 0.0) return "0";
  // NaN fails every comparison, so it needs its own test. The limit is inclusive: 0.0001 gives
  // "--", 0.5 gives "0.5".
  if (std::fabs(dValue) <= 0.0001 || std::isnan(dValue)) return "--";
  char sz[32];
  FormatBounded(sz, sizeof sz, "%g", dValue);
  return sz;
}

std::string CBaseViewRow::DoubleText(double dValue) {
  // %f of a huge value runs to hundreds of digits; the bounded buffer gives the empty text.
  char sz[64];
  FormatBounded(sz, sizeof sz, "%0.3f", dValue);
  return sz;
}

std::string CBaseViewRow::FlagStartText(uint8_t nKind) {
  static const char* const kKeys[] = {"lgcycleLabel_Start_Timing", "lgcycleLabel_Start_Category", "lgLabel_Yellow_Flag",
                                      "lgLabel_YellowNC_Flag", "lgLabel_Red_Flag"};
  // The bound must equal the length of kKeys; kinds from 5 up get the unknown text instead of
  // reading past the table.
  return CLanguages::GetInstance().Translate(nKind < 5 ? kKeys[nKind] : "lgText_Unknown");
}

std::string CBaseViewRow::FlagEndText(uint8_t nKind) {
  static const char* const kKeys[] = {"lgLabel_Normal_Flag", "lgcycleLabel_Prime", "lgcycleLabel_Finish_Category",
                                      "lgcycleLabel_Stop_Timing"};
  // Same rule with four entries: kind 3 is the last with a text of its own.
  return CLanguages::GetInstance().Translate(nKind < 4 ? kKeys[nKind] : "lgText_Unknown");
}
