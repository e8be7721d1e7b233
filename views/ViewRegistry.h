#pragma once
#include <functional>
#include <string>
#include <vector>

class CBaseModule;
class CBaseView;
class CPracticeTable;
class CViewData;

// What a view factory is given: the module that sends every view message, the data the views
// read and the practice table, which the practice views observe.
struct SViewContext {
  CBaseModule* pModule = nullptr;
  CViewData* pData = nullptr;
  CPracticeTable* pPracticeTable = nullptr;
};

// Makes a new view of one class, constructed but not opened; null when it cannot.
using CViewFactory = std::function<CBaseView*(const SViewContext&)>;

struct SViewRegistration {
  const char* pszName;
  CViewFactory factory;  // empty until the view class exists: opening the name is refused
};

// Every view name that consoles may open, with its factory. The names are language keys.
const std::vector<SViewRegistration>& GetViewRegistrations();
