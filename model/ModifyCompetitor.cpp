/*
 * Fills a competitor record; the whole transponder words go in after the base assignment, which
 * would overwrite them.
 */
#include "model/ModifyCompetitor.h"

CModifyCompetitor& CModifyCompetitor::operator=(const CBaseCompetitor& other) {
  if (this == &other) return *this;
  CBaseCompetitor::operator=(other);
  m_transponders = other.GetTransponderWords();
  return *this;
}
