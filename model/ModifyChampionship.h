/*
 * Gives championships and transponder translations the record types that CModifyVector queues.
 * Each class only brings its base's assignment back into view, so that `record = source` accepts a
 * plain entity.
 */
#pragma once
#include "model/BaseChampionship.h"
#include "model/BaseTxTranslation.h"
#include "model/ModifyVector.h"

// Change records of championships and transponder translations.

class CModifyChampionship : public CBaseChampionship {
 public:
  using CBaseChampionship::operator=;
};

class CModifyTxTranslation : public CBaseTxTranslation {
 public:
  using CBaseTxTranslation::operator=;
};

using CModifyChampionshipVector = CModifyVector<CBaseChampionship, CModifyChampionship>;
using CModifyTxTranslationVector = CModifyVector<CBaseTxTranslation, CModifyTxTranslation>;
