#pragma once
#include <memory>
#include <vector>

#include "model/ModifyMerge.h"

// The rows a merged classification is building, owned by the list until they are committed.
// A row's summary is its total change cell and its results are its change cells.
using MergeRowList = std::vector<std::unique_ptr<CModifyMergeRow>>;
