/*
 * Handles the copying, binary transfer and teardown of a merge, and the walk over its source ids.
 * The walk keeps its cursor in the object, so replacing the sources also resets it.
 */
#include "model/BaseMerge.h"

#include "model/BinaryFields.h"

CBaseMerge::CBaseMerge() = default;

CBaseMerge::~CBaseMerge() {
  // The lists only link rows owned by the map, so they are emptied before the rows are deleted.
  for (auto& list : m_rowLists) list.RemoveAll();
  m_rows.DeleteAll();
}

CBaseMerge& CBaseMerge::operator=(const CBaseMerge& other) {
  if (this == &other) return *this;
  m_nId = other.m_nId;
  m_nFlags = other.m_nFlags;
  m_nEventId = other.m_nEventId;
  m_strName = other.m_strName;
  m_nType = other.m_nType;
  m_parameters = other.m_parameters;
  m_parameters.SetName(std::string());
  SetSources(other.m_sources);
  return *this;
}

void CBaseMerge::Serialize(CZBBuffer& buffer, bool bLoad) {
  if (!bLoad) {
    SerializeEntity(*this, buffer, false, m_nId);
    return;
  }
  if (ReadBinaryWhole(*this, buffer)) m_nSourceCursor = 0;
}

int32_t CBaseMerge::GetFirstSourceId() {
  m_nSourceCursor = 0;
  return m_sources.empty() ? -1 : m_sources[0];
}

int32_t CBaseMerge::GetNextSourceId() {
  // The cursor stops at the list size, so further calls keep giving -1. Sources {7, 9} give 7 from
  // GetFirstSourceId, then 9, then -1.
  if (m_nSourceCursor < m_sources.size()) ++m_nSourceCursor;
  return m_nSourceCursor < m_sources.size() ? m_sources[m_nSourceCursor] : -1;
}
