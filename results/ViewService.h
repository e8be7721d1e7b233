#pragma once
#include <cstdint>
#include <memory>

#include "kernel/Message.h"

class CBaseModule;
class CData;
class CPracticeTable;

// The Result Manager's view service as the module sees it: the views library implements it
// (the view generator), and the program hands the module a factory for it when it registers
// the module, so that the results library never includes the views.
//
// Everything runs on the Result Manager's thread. The service sends its answers through the
// module's kernel hook; only the list is returned as the reply of its request. It also takes
// MSG_RESULT_VIEW_STEP and MSG_RESULT_VIEW_ROOM, which it posts to the module's own queue.
class CViewService {
 public:
  // Handle argument of CloseClientViews meaning every handle of the module.
  static constexpr int64_t kAnyHandle = -1;

  virtual ~CViewService() = default;
  // MSG_VIEW_LIST, MSG_VIEW_OPEN and MSG_VIEW_CLOSE of a client; the list's reply or null.
  // The request stays with the caller.
  virtual std::unique_ptr<CMessage> OnMessage(CMessage& request) = 0;
  // Removes the module's subscriptions with that handle (kAnyHandle: all of them) from every
  // view and deletes the views left without one; a departing client module gets kAnyHandle.
  virtual void CloseClientViews(const CModuleAddress& module, int64_t nHandle) = 0;
  // Deletes every view without telling the consoles (the module's data was reset).
  virtual void DeleteAllViews() = 0;
  // The module's data arrived whole: every view, made before it, is made again from it and sent
  // again to its subscriptions.
  virtual void RebuildAllViews() = 0;
  // The module's timer tick.
  virtual void OnTick() = 0;
};

// Makes the service of one Result Manager: the module sends every message, the data client
// and the practice table are what the views read. All three outlive the service.
using CViewServiceFactory = std::unique_ptr<CViewService> (*)(CBaseModule* pManager, CData* pData,
                                                              CPracticeTable* pPracticeTable);
