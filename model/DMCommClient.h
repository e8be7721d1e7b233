#pragma once
#include <cstdint>
#include <memory>

#include "model/SubjectLinks.h"

class CDMCommObserver;
class CDMDecoder;
class CMessage;

// A module's client of the decoder module as the port list and the decoder list use it. The
// decoder-module client (CDMComm) derives from it and implements the pure operations; the
// observer links and the walk that calls them are the model's own and come with it.
//
// Observers are linked both ways through CDMCommObserver::Attach and Detach. A notification
// calls every attached observer once, in the order they attached. It works on the list as it
// stood when it began: an observer that detaches (or is destroyed) during it is not called
// afterwards, and one that attaches during it is first called by the next notification.
//
// Everything runs on the thread of the module that owns the client.
class CDMCommClient {
 public:
  CDMCommClient() = default;
  CDMCommClient(const CDMCommClient&) = delete;
  CDMCommClient& operator=(const CDMCommClient&) = delete;
  // Unlinks every observer still attached, without calling it.
  virtual ~CDMCommClient();

  // A new request with that id addressed to the bound decoder module (module 3), with an
  // empty payload; the caller fills it and sends it through the owning module. Unbound, it
  // goes nowhere the kernel delivers. Never null.
  virtual std::unique_ptr<CMessage> NewRequest(uint16_t nMessageId) = 0;
  // The decoder of the client's decoder list with that id, or null.
  virtual CDMDecoder* FindDecoder(uint32_t nDecoderId) = 0;

  // Calls fn(CDMCommObserver&) on every attached observer.
  template <class Fn>
  void NotifyObservers(Fn&& fn) {
    m_observers.WalkOldestFirst([&](CDMCommObserver* p) { fn(*p); });
  }

  int GetObserverCount() const { return m_observers.GetCount(); }
  bool HasObserver(const CDMCommObserver* p) const { return m_observers.Contains(p); }
  // The observer attached at that position (0 is the first), or null.
  CDMCommObserver* GetObserverAt(int nIndex) const { return m_observers.ElementAt(nIndex); }
  // A cursor over the attached observers, from the first attached to the last; null at the
  // end. An observer that detaches while the cursor stands on it ends the walk (the next step
  // gives null, never a freed observer); one that attaches or detaches elsewhere leaves the
  // cursor on the same observer.
  CDMCommObserver* GetFirstObserver();
  CDMCommObserver* GetNextObserver();

 private:
  friend class CDMCommObserver;

  void RemoveObserver(const CDMCommObserver* pObserver);

  CObserverList<CDMCommObserver> m_observers;
  // The observer the cursor stands on; null at the end.
  CDMCommObserver* m_pCursor = nullptr;
};
