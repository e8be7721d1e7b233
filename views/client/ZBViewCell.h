#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/ZBObject.h"

// A decoded cell of a client's copy of a view row. Every cell type of the view protocol has a
// class of its own; the column's type code alone says which, since cells carry no tags.
//
// Reading (Serialize with the load flag) takes one cell in wire form at the buffer's position
// and relies on the buffer's failure flag: the caller checks it once the row is read and drops
// the row whole when it is set. A received text is cut at its first NUL and to the cell's
// capacity less one (the text cell grows to fit instead). Getters that a type does not answer
// give 0, 0.0, the text, or no transponders.
class CZBViewCell : public CZBObject {
 public:
  CZBViewCell() = default;
  ~CZBViewCell() override;

  void SerializeFields(CParameters&, bool, uint64_t) override {}

  virtual uint32_t GetUnsigned() const { return 0; }
  virtual int64_t GetInt64() const { return 0; }
  virtual int32_t GetInteger() const { return 0; }
  virtual double GetDouble() const { return 0.0; }
  // The text to show; for a running time the current value's text.
  virtual std::string GetText() const { return m_sText; }
  virtual const std::vector<uint32_t>* GetTransponders() const { return nullptr; }
  // A new empty cell of the same class.
  virtual CZBViewCell* CreateEmpty() const = 0;
  virtual uint8_t GetType() const = 0;

  // The text exactly as received (or as the cell began).
  const std::string& GetReceivedText() const { return m_sText; }

  // A new empty cell of the type code; null for a code outside 0 to 9.
  static CZBViewCell* Create(uint8_t nType);

  uint8_t m_nAttribute = 0;

 protected:
  // Reads a counted text, cut at its first NUL and to nCapacity - 1 characters (0: no cut).
  void ReadText(CZBBuffer& buffer, uint32_t nCapacity);
  void WriteText(CZBBuffer& buffer) const;

  std::string m_sText;
};

// Type 0: u32, attribute, text (64).
class CZBDWordCell : public CZBViewCell {
 public:
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  uint32_t GetUnsigned() const override { return m_nValue; }
  int32_t GetInteger() const override { return static_cast<int32_t>(m_nValue); }
  CZBViewCell* CreateEmpty() const override { return new CZBDWordCell; }
  uint8_t GetType() const override { return 0; }
  uint32_t m_nValue = 0;
};

// Type 1: i32, attribute, text (12).
class CZBIntegerCell : public CZBViewCell {
 public:
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  uint32_t GetUnsigned() const override { return static_cast<uint32_t>(m_nValue); }
  int32_t GetInteger() const override { return m_nValue; }
  CZBViewCell* CreateEmpty() const override { return new CZBIntegerCell; }
  uint8_t GetType() const override { return 1; }
  int32_t m_nValue = 0;
};

// Type 2: double, attribute, text (32).
class CZBMDoubleCell : public CZBViewCell {
 public:
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  double GetDouble() const override { return m_dValue; }
  CZBViewCell* CreateEmpty() const override { return new CZBMDoubleCell; }
  uint8_t GetType() const override { return 2; }
  double m_dValue = 0.0;
};

// Type 3: text, attribute (the text comes first).
class CZBStringCell : public CZBViewCell {
 public:
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  CZBViewCell* CreateEmpty() const override { return new CZBStringCell; }
  uint8_t GetType() const override { return 3; }
};

// Type 4: i64 microseconds, attribute, text (25).
class CZBNGSTimeCell : public CZBViewCell {
 public:
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  int64_t GetInt64() const override { return m_nValue; }
  CZBViewCell* CreateEmpty() const override { return new CZBNGSTimeCell; }
  uint8_t GetType() const override { return 4; }
  int64_t m_nValue;
  CZBNGSTimeCell();
};

// Type 5: a clock. i64 value, i64 reference time, direction (1 counts up), fixed-text byte,
// decimals, attribute, text (25). While neither the value nor the reference is "no time" and
// the text is not fixed, the cell shows value +/- (now - reference) on the program clock.
class CZBRunningTimeCell : public CZBViewCell {
 public:
  CZBRunningTimeCell();
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  int64_t GetInt64() const override;
  // The value at the given moment of the program clock.
  int64_t GetInt64At(int64_t nNow) const;
  std::string GetText() const override;
  CZBViewCell* CreateEmpty() const override { return new CZBRunningTimeCell; }
  uint8_t GetType() const override { return 5; }
  bool IsRunning() const;
  int64_t m_nValue;
  int64_t m_nReference;
  uint8_t m_nDirection = 1;
  uint8_t m_bFixedText = 0;
  uint8_t m_nDecimals = 3;
};

// Type 6: i64 difference, attribute, text (20).
class CZBNGSDiffCell : public CZBViewCell {
 public:
  CZBNGSDiffCell();
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  int64_t GetInt64() const override { return m_nValue; }
  CZBViewCell* CreateEmpty() const override { return new CZBNGSDiffCell; }
  uint8_t GetType() const override { return 6; }
  int64_t m_nValue;
};

// Type 7: u32 seconds since 1970, attribute, text (128).
class CZBDateCell : public CZBViewCell {
 public:
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  uint32_t GetUnsigned() const override { return m_nValue; }
  CZBViewCell* CreateEmpty() const override { return new CZBDateCell; }
  uint8_t GetType() const override { return 7; }
  uint32_t m_nValue = 0;
};

// Type 8: as the date, with the time of day in the text.
class CZBDateTimeCell : public CZBDateCell {
 public:
  CZBViewCell* CreateEmpty() const override { return new CZBDateTimeCell; }
  uint8_t GetType() const override { return 8; }
};

// Type 9: u32 count, attribute, count times i32 transponder number, text (63 kept).
class CZBTransponderCell : public CZBViewCell {
 public:
  void Serialize(CZBBuffer& buffer, bool bLoad) override;
  uint32_t GetUnsigned() const override { return m_Transponders.empty() ? 0 : m_Transponders.front(); }
  const std::vector<uint32_t>* GetTransponders() const override { return &m_Transponders; }
  CZBViewCell* CreateEmpty() const override { return new CZBTransponderCell; }
  uint8_t GetType() const override { return 9; }
  std::vector<uint32_t> m_Transponders;
};
