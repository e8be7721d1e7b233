#pragma once
#include <cstdint>
#include <string>

#include "foundation/ObjectMap.h"
#include "foundation/ObjectVector.h"
#include "model/BaseCompetitor.h"
#include "model/TransponderIndex.h"

// The competitors of one event, run or merge, shared by the data manager's container and the
// modules' live copies. The container owns the competitors of its id map and deletes them in
// its destructor. The touched and removed lists only link competitors: the live copies fill
// them with what the current message added or changed and what it removed, and empty them
// before the message's handling ends.
//
// The transponder index maps a transponder number to the competitor that carries it, so the
// look-up that every passing makes is a search in an ordered map, never a walk over the
// competitors. It holds plain pointers into the id map: whoever adds, changes or removes
// competitors keeps it current with IndexTransponders or RebuildTransponderIndex before the
// next look-up.
class CBaseCompetitorContainer {
 public:
  CBaseCompetitorContainer() = default;
  CBaseCompetitorContainer(const CBaseCompetitorContainer&) = delete;
  CBaseCompetitorContainer& operator=(const CBaseCompetitorContainer&) = delete;
  virtual ~CBaseCompetitorContainer();

  CObjectMap<uint32_t, CBaseCompetitor>& GetCompetitors() { return m_competitors; }
  const CObjectMap<uint32_t, CBaseCompetitor>& GetCompetitors() const { return m_competitors; }
  CObjectVector<CBaseCompetitor>& GetTouched() { return m_touched; }
  CObjectVector<CBaseCompetitor>& GetRemoved() { return m_removed; }

  CBaseCompetitor* Find(int32_t nId) const { return m_competitors.Lookup(static_cast<uint32_t>(nId)); }
  // The first competitor, in ascending id order, whose registration equals the text exactly
  // (an empty text finds the first without one); null when none.
  CBaseCompetitor* FindByRegistration(const std::string& strRegistration) const;
  // The competitor indexed under the transponder number; null for 0 and 0xFFFFFFFF (no
  // transponder) and for a number nobody carries.
  CBaseCompetitor* FindByTransponder(uint32_t nNumber) const;
  // Enters every transponder number of the competitor, replacing an earlier competitor under
  // the same number; the no-transponder words are passed over. True when a number was entered.
  bool IndexTransponders(CBaseCompetitor* pCompetitor);
  // Indexes every competitor afresh in ascending id order: of two competitors that carry one
  // number, the one with the higher id wins.
  void RebuildTransponderIndex();
  void ClearTransponderIndex() { m_transponderIndex.Clear(); }
  size_t GetTransponderIndexSize() const { return m_transponderIndex.GetCount(); }

 protected:
  CObjectMap<uint32_t, CBaseCompetitor> m_competitors;
  CObjectVector<CBaseCompetitor> m_touched;
  CObjectVector<CBaseCompetitor> m_removed;
  CTransponderIndex m_transponderIndex;
};
