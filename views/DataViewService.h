#pragma once
#include <functional>
#include <memory>

#include "results/ViewService.h"

class CBaseModule;
class CData;
class CPracticeTable;
class CViewGenerator;

// The Result Manager's view service: a view generator whose views read the module's data
// client. This is the factory the program hands to the module.
std::unique_ptr<CViewService> CreateDataViewService(CBaseModule* pManager, CData* pData,
                                                    CPracticeTable* pPracticeTable);
// The same, with the generator handed to prepare before any view opens (a test's own views).
std::unique_ptr<CViewService> CreateDataViewService(CBaseModule* pManager, CData* pData, CPracticeTable* pPracticeTable,
                                                    const std::function<void(CViewGenerator&)>& prepare);
