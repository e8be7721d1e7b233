#pragma once
#include <cstdint>
#include <string>

#include "foundation/ZBObject.h"

// Cell and column type codes of the view protocol; a cell's layout follows from its column's
// type alone (cells carry no tags).
enum EViewCellType : uint8_t {
  kCellDWord = 0,
  kCellInteger = 1,
  kCellDouble = 2,
  kCellText = 3,
  kCellTime = 4,
  kCellRunningTime = 5,
  kCellDiff = 6,
  kCellDate = 7,
  kCellDateTime = 8,
  kCellTransponders = 9,
};
constexpr uint8_t kCellTypeCount = 10;

// A column group of a view's definition. Wire form: byte id, key string; the caption is never
// sent (a reader shows the translation of the key).
class CZBColumnGroup : public CZBObject {
 public:
  CZBColumnGroup() = default;
  CZBColumnGroup(uint8_t nId, std::string strKey) : m_nId(nId), m_sKey(std::move(strKey)) {}

  void SerializeFields(CParameters&, bool, uint64_t) override {}
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  uint8_t m_nId = 0;
  std::string m_sCaption;
  std::string m_sKey;
};

// A column of a view's definition. Wire form: u32 id, byte group, byte type, caption string,
// key string, i32 width, byte option, byte flags. The option and flag bits are the consoles'
// business; the server only carries them.
class CZBColumn : public CZBObject {
 public:
  static constexpr uint8_t kNoGroup = 255;
  static constexpr uint8_t kFlagPrincipal = 0x01;
  static constexpr uint8_t kFlagSpacer = 0x02;

  CZBColumn() = default;

  void SerializeFields(CParameters&, bool, uint64_t) override {}
  void Serialize(CZBBuffer& buffer, bool bLoad) override;

  uint32_t m_nId = 0xFFFFFFFF;
  uint8_t m_nGroup = kNoGroup;
  uint8_t m_nType = kCellDWord;
  std::string m_sCaption;
  std::string m_sKey;
  int32_t m_nWidth = 0;
  uint8_t m_nOption = 0;
  uint8_t m_nFlags = 0;
};
