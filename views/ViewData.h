#pragma once
#include <cstdint>

class CBaseEvent;
class CBaseField;
class CBaseMerge;
class CBaseRun;
class CBaseTxTranslation;
class CData;

// The Result Manager's live copy of the race data as the view framework and its rows read it.
// The module that owns the views implements it over its data client; everything is called on
// that module's thread, and what it returns stays valid until the module handles its next
// message.
class CViewData {
 public:
  virtual ~CViewData() = default;

  // The live object with that id, or null.
  virtual CBaseRun* FindRun(uint32_t nId) = 0;
  virtual CBaseEvent* FindEvent(uint32_t nId) = 0;
  virtual CBaseMerge* FindMerge(uint32_t nId) = 0;
  // The user field definitions of an entity kind in definition order; 0 and null for a kind
  // or index that does not exist.
  virtual int GetFieldCount(uint32_t nEntityKind) = 0;
  virtual CBaseField* GetFieldDef(uint32_t nEntityKind, int nIndex) = 0;
  // The translation of a transponder number (without driver bits), or null.
  virtual CBaseTxTranslation* FindTxTranslation(uint32_t nTransponder) = 0;
  // The data client itself, for the views that follow its subjects, collections and
  // containers; null where only the look-ups above exist (such views then stay empty).
  virtual CData* GetDataClient() { return nullptr; }
};
