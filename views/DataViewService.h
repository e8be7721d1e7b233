#pragma once
#include <memory>

#include "results/ViewService.h"

class CBaseModule;
class CData;
class CPracticeTable;

// The Result Manager's view service: a view generator whose views read the module's data
// client. This is the factory the program hands to the module.
std::unique_ptr<CViewService> CreateDataViewService(CBaseModule* pManager, CData* pData,
                                                    CPracticeTable* pPracticeTable);
