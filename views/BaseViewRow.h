#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBBuffer.h"

class CBaseCompetitor;
class CViewData;

// One row of a view: its cells, already in wire form, in the row's own buffer, plus the header
// that a rows message puts in front of them (key, label id, position).
//
// A concrete row keeps what it shows and implements Fill, which starts with Clear and writes
// exactly one cell per column of its view, in column order and of the column's type: cells
// carry no tags, so a reader finds their boundaries only through the definition. Refills keep
// the buffer's storage, and sending a row is a header and one block copy.
class CBaseViewRow : public CZBBuffer {
 public:
  static constexpr uint16_t kNoPosition = 0xFFFF;
  // Decimals argument meaning the installation's default.
  static constexpr uint8_t kDefaultDecimals = 255;

  CBaseViewRow(uint32_t nKey, bool bFixedDateFormat = false);
  ~CBaseViewRow() override;

  // Rewrites the cells from the row's object; the source is what the row reads (as a rule the
  // view's data).
  virtual void Fill(CViewData* pSource) = 0;

  // Empties the cells (length 0), keeping the storage.
  void Clear() { Empty(); }
  // Gives back the storage the cells do not use, for a row written once and never again (a
  // refill would grow it in large steps).
  void Compact();
  // Appends the row's wire form to the target: u32 key, u32 label id, u16 position, u32 cell
  // byte count, the cells.
  void Serialize(CZBBuffer& target);
  // Bytes that Serialize appends.
  uint32_t GetSerializedSize() const { return kHeaderSize + GetLength(); }
  static constexpr uint32_t kHeaderSize = 14;

  // Cell writers. A null text makes the writer produce the text described with it; a given
  // text is written unchanged.
  // Type 0: u32, attribute, text ("%u"; "-" for 0xFFFFFFFF).
  void AddDWordCell(uint32_t nValue, uint8_t nAttribute = 0, const char* pszText = nullptr);
  // Type 1: i32, attribute, text ("%d").
  void AddIntegerCell(int32_t nValue, uint8_t nAttribute = 0, const char* pszText = nullptr);
  // Type 2: double, attribute, text ("%0.3f"; "-" for 0.0).
  void AddDoubleCell(double dValue, uint8_t nAttribute = 0, const char* pszText = nullptr);
  // Type 3: text, attribute.
  void AddTextCell(const char* pszText, uint8_t nAttribute = 0);
  void AddStringCell(const std::string& strText, uint8_t nAttribute = 0);
  // Type 4: i64 microseconds, attribute, text (the compact time text; empty for no time).
  void AddTimeCell(int64_t nTime, uint8_t nAttribute, uint8_t nDecimals, const char* pszText, uint8_t nStyle,
                   uint8_t nPrecision);
  void AddTimeCell(int64_t nTime, uint8_t nAttribute, uint8_t nStyle, uint8_t nPrecision);
  void AddPlainTimeCell(int64_t nTime, uint8_t nStyle, uint8_t nPrecision);
  // Type 5: i64 value, i64 reference time, direction (1 up, 0 down), fixed-text byte (1 when
  // the caller gave the text), decimals, attribute, text.
  void AddRunningTimeCell(int64_t nValue, int64_t nReference, uint8_t nDirection, uint8_t nAttribute,
                          uint8_t nDecimals, const char* pszText = nullptr);
  // Type 6: i64 difference, attribute, text (the difference without "+", compact).
  void AddDiffCell(int64_t nDiff, uint8_t nAttribute, uint8_t nDecimals, const char* pszText, uint8_t nStyle,
                   uint8_t nPrecision, int nEmptyMode);
  void AddPlainDiffCell(int64_t nDiff, uint8_t nStyle, uint8_t nPrecision);
  // Types 7 and 8: u32 seconds since 1970 UTC, attribute, the date (and time) text.
  void AddDateCell(uint32_t nSeconds, uint8_t nAttribute = 0, const char* pszText = nullptr);
  void AddDateTimeCell(uint32_t nSeconds, uint8_t nAttribute = 0, const char* pszText = nullptr);
  // Type 9: u32 count, attribute 0, the competitor's transponder numbers (without driver
  // bits), the text of them joined by ", " (a translation's short number where one exists).
  void AddTransponderCell(CViewData* pData, const CBaseCompetitor* pCompetitor);

  // The cells of the competitor block (CBaseView::AddCompetitorColumns with the same bFull).
  // The object id is the view's run, merge or event ("UniqueID"), where the competitor's
  // category is looked up (and, for a run, its start time). The driver index and name mode go
  // to the competitor's display names; the attribute marks the number and the user-field
  // cells; bUpperCase upper-cases the three names. Without a competitor every cell is there,
  // empty: empty texts, 0 with an empty text, no time, no transponders. nFieldCount is the
  // view's CBaseView::GetCompetitorFieldCount, so that field definitions that arrive after the
  // columns were made do not add cells; -1 takes the data's count.
  void AddCompetitorCells(CViewData* pData, const CBaseCompetitor* pCompetitor, uint32_t nObjectId, bool bFull,
                          uint8_t nDriver, uint8_t nAttribute, bool bUpperCase, uint8_t nNameMode, int nFieldCount = -1);
  // The translated text of a competitor status; the short form leaves "active" empty and
  // abbreviates "past champion".
  static std::string StatusText(uint8_t nStatus, bool bShort);

  // The date text of the seconds in local time: fixed day-month-year forms, or "%x" ("%c"
  // with the time) in the user's locale.
  std::string FormatDate(uint32_t nSeconds, bool bWithTime) const;

  // "%g" above a magnitude of 0.0001, "0" for exactly 0, "--" for anything smaller.
  static std::string FormatPoints(double dValue);
  static std::string DoubleText(double dValue);
  // Translated texts of a flag's start and end kinds.
  static std::string FlagStartText(uint8_t nKind);
  static std::string FlagEndText(uint8_t nKind);

  uint32_t m_nKey;
  uint16_t m_nPosition = kNoPosition;
  uint32_t m_nLabel = 0;
  bool m_bFixedDateFormat;
  // The heap its view counts for the row, set as the row joins the view (CBaseView).
  size_t m_nCountedBytes = 0;

 protected:
  // A row whose buffer starts with the given size, for one that knows what it will hold.
  CBaseViewRow(uint32_t nKey, bool bFixedDateFormat, uint32_t nInitialSize);

 private:
  void WriteText(const char* pszText);
};
