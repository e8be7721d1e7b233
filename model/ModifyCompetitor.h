#pragma once
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/ModifyVector.h"

// Change records of the container entities (competitors, categories), filled from a source
// with `record = source`.

// A competitor record carries the whole transponder words. The data manager reads a change
// over the competitor it holds, so a record filled by the competitor's own assignment, which
// keeps the numbers only, would wipe every driver assignment of the competitor.
class CModifyCompetitor : public CBaseCompetitor {
 public:
  CModifyCompetitor() = default;
  CModifyCompetitor& operator=(const CBaseCompetitor& other);
  CModifyCompetitor& operator=(const CModifyCompetitor& other) {
    return *this = static_cast<const CBaseCompetitor&>(other);
  }
};

// A category record; its copy carries the primes.
class CModifyCategory : public CBaseCategory {
 public:
  using CBaseCategory::operator=;
};

using CModifyCompetitorVector = CModifyVector<CBaseCompetitor, CModifyCompetitor>;
using CModifyCategoryVector = CModifyVector<CBaseCategory, CModifyCategory>;
