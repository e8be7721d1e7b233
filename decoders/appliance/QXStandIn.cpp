/*
 * Plays the appliance library inside the process: a table of plain functions works on one shared
 * world of handles, and fake appliances change what that world holds. A call that has something to
 * report queues a callback on a library handle, and that handle's notifier thread tells the client
 * that work waits. The client then calls Process, which runs the callbacks in order on its own
 * thread. A callback looks its handles up again by number, so one whose handle has gone in the
 * meantime does nothing. One mutex guards the whole world.
 */
#include "decoders/appliance/QXStandIn.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/AddressFilter.h"
#include "platform/Clock.h"

using qx::Handle;
using Image = std::vector<uint8_t>;
using Callback = std::function<void()>;

// The data of one fake appliance, guarded by the world's mutex. The CQXFakeAppliance object and
// the handles connected to it share ownership, while the world's host map only observes it. Its
// address also serves as the appliance's identity when connections are matched.
struct CQXFakeAppliance::SState {
  // A passing or auxiliary event kept as its finished record. The time decides whether a new
  // subscription gets it, the id lets Resend find it.
  struct SKept {
    int64_t nTime;
    uint32_t nId;
    Image image;
  };

  std::string strHostIp;
  std::string strUser = "qxadmin";
  std::string strPassword = "qxadmin";
  // Empty means the platform's wall clock. It runs with the world's mutex held, so it must not
  // call a library function or a setter of a fake appliance: the mutex is not recursive.
  std::function<int64_t()> utc;
  // Added to a UTC time to get local time, so it has the same unit as the times.
  int64_t nZoneOffset = 0;
  uint32_t nSyncSource = qx::kSyncGps;
  bool bSynced = true;
  bool bHasSetup = true;
  std::string strSetupName = "Default";
  std::string strTimeZone = "UTC";
  // The most records per array when stored passings or events are delivered. Decoder and loop
  // deliveries ignore it and go out as one array.
  uint32_t nArraySize = 100;
  std::vector<SQXDecoderInfo> decoders;
  std::vector<SQXLoopInfo> loops;
  std::vector<SQXDriverInfo> driverInfo;
  // In the order they were added, which is also the order of delivery; nothing sorts them by time.
  std::vector<SKept> passings;
  std::vector<SKept> events;
  // Passings and auxiliary events draw from this one counter. An id supplied by the caller does
  // not advance it.
  uint32_t nNextId = 1;

  int64_t Utc() const { return utc ? utc() : platform::WallMicros(); }
};

namespace {

using SFake = CQXFakeAppliance::SState;

// Bounds the call log; past this many lines the oldest one goes.
constexpr size_t kMaxCallLog = 10000;

// One library handle with its callback queue and its notifier thread. Queue appends to pending and
// Process takes the whole queue at once, both under the world's mutex.
struct SLibrary {
  void* pUser = nullptr;
  qx::QueueNotice pfnQueue = nullptr;
  qx::ApplianceNotice pfnAppliance = nullptr;
  std::deque<Callback> pending;
  // Set when the queue notice goes out and cleared by Process, so that several callbacks queued in
  // between cause one notice.
  bool bAnnounced = false;
  // Tells NotifierLoop to return; SdkDealloc sets it before it waits for the thread.
  bool bStop = false;
  std::thread notifier;
  // The list as the last appliance callback left it. The walk reads this copy and not the network,
  // so a client sees a change when the pump has reached it.
  std::vector<Image> appliances;
  size_t nApplianceCursor = 0;
  // Backs the record last returned by the appliance walk; the next successful step overwrites it.
  Image heldAppliance;
};

// The client's side of one connection. The link to the fake appliance changes at once on connect
// and disconnect, whereas the state, the lists and the available flags change when the pump
// reaches the matching callback.
struct SApplianceHandle {
  Handle hLibrary = 0;
  void* pUser = nullptr;
  qx::ConnectNotice pfnConnect = nullptr;
  qx::StateNotice pfnState = nullptr;
  qx::ArrayNotice pfnDecoder = nullptr;
  qx::ArrayNotice pfnLoop = nullptr;
  qx::SetupNotice pfnSetup = nullptr;
  // The subscriptions outlast a connection: the next accepted connect delivers the subscribed
  // lists again.
  bool bDecodersSubscribed = false;
  bool bLoopsSubscribed = false;
  // The appliance this handle talks to, from an accepted connect to its end.
  std::shared_ptr<SFake> pFake;
  // The last state the pump has handled, stored even if no state notice is set.
  uint32_t nState = 0;
  // Tells a list that arrived empty from one that has not arrived yet.
  bool bDecodersAvailable = false;
  bool bLoopsAvailable = false;
  std::vector<Image> decoders;
  std::vector<Image> loops;
  // A cursor is kept when the pump replaces its list, so a walk in progress goes on at the same
  // index in the new list.
  size_t nDecoderCursor = 0;
  size_t nLoopCursor = 0;
  Image heldDecoder;
  Image heldLoop;
  Image setup;
};

// Event subscriptions hang on an appliance handle, not on one connection. The kinds stay
// subscribed over a disconnect, and live data comes again once the appliance handle is connected
// anew.
struct SEventHandle {
  Handle hAppliance = 0;
  void* pUser = nullptr;
  // The earliest time, inclusive, of stored records to deliver. Live records are not checked
  // against it.
  int64_t nStart = 0;
  qx::StatusNotice pfnStatus = nullptr;
  qx::ArrayNotice pfnAux = nullptr;
  qx::ArrayNotice pfnPassing = nullptr;
  std::set<uint32_t> kinds;
  size_t nDriverCursor = 0;
  Image driver;
  // Separate from the driver walk's buffer, so a lookup during a walk leaves the walk's current
  // record intact.
  Image found;
};

// The state shared by the library functions and the fake appliances. A pointer into its maps may
// be used only while the mutex is held, because another thread can erase the entry as soon as it
// is released.
struct SWorld {
  std::mutex mutex;
  // The notifier threads of all libraries wait on this one condition, so it must be signalled with
  // notify_all; waking a single thread could pick one whose library has nothing to do.
  std::condition_variable wake;
  std::map<Handle, std::unique_ptr<SLibrary>> libraries;
  std::map<Handle, SApplianceHandle> appliances;
  std::map<Handle, SEventHandle> events;
  // Connectable appliances by host text. The weak pointers do not keep a fake appliance alive.
  std::map<std::string, std::weak_ptr<SFake>> fakes;
  // What the appliance list shows. It is independent of the fakes, so an appliance can be listed
  // without being connectable, and the other way round.
  std::vector<SQXApplianceInfo> network;
  std::deque<std::string> log;
  // The two failure flags each work for one allocation, which clears its flag again.
  bool bFailLibrary = false;
  bool bFailAppliance = false;
  // Library, appliance and event handles all come from this counter, the first being 0x5101.
  // Numbers of freed handles are not handed out again, so a late callback cannot hit a newer
  // handle by mistake.
  Handle nNextHandle = 0x5100;
};

// Never destroyed: a library thread may still wait on it while statics go away.
SWorld& World() {
  static SWorld* s_pWorld = new SWorld;
  return *s_pWorld;
}

// The caller must hold the world's mutex.
void Log(SWorld& w, const std::string& strLine) {
  w.log.push_back(strLine);
  if (w.log.size() > kMaxCallLog) w.log.pop_front();
}

std::string Num(int64_t n) { return std::to_string(n); }

// --- record images -------------------------------------------------------------------------

void Put(Image& image, uint32_t nOffset, uint64_t nValue, uint32_t nWidth) {
  // Stores the lowest byte first, as CQXRecord reads it: 0x1234 with width 2 at offset 4 puts 0x34
  // in byte 4 and 0x12 in byte 5. Bytes beyond the image's end are dropped.
  for (uint32_t i = 0; i < nWidth && nOffset + i < image.size(); ++i)
    image[nOffset + i] = static_cast<uint8_t>(nValue >> (8 * i));
}

void PutText(Image& image, uint32_t nOffset, const std::string& strText, uint32_t nWidth) {
  // Without this return the subtraction in the next step would wrap for an offset beyond the
  // image.
  if (nOffset >= image.size()) return;
  nWidth = std::min<uint32_t>(nWidth, static_cast<uint32_t>(image.size()) - nOffset);
  // Leaves room for the closing NUL, so a field 64 bytes wide takes at most 63 bytes of text;
  // longer text is cut.
  const size_t n = std::min<size_t>(strText.size(), nWidth ? nWidth - 1 : 0);
  std::memcpy(image.data() + nOffset, strText.data(), n);
  image[nOffset + n] = 0;
}

// An array of images of one size, back to back.
Image Join(const std::vector<Image>& images, uint32_t nRecordSize) {
  Image all;
  all.reserve(images.size() * nRecordSize);
  for (const Image& image : images) {
    Image copy = image;
    // Brings the record to exactly the stride, padding with zeros or cutting, so that the reader
    // can reach record i at i times the record size.
    copy.resize(nRecordSize, 0);
    all.insert(all.end(), copy.begin(), copy.end());
  }
  return all;
}

// The returned record points into the image and owns nothing, so the image must stay alive and
// unchanged while the record is in use.
qx::SRecord RecordOf(const Image& image) {
  return qx::SRecord{image.data(), static_cast<uint32_t>(image.size())};
}

// The QXRecordImage overload for Info does the layout, so one template serves appliances,
// decoders, loops and any other type that has one.
template <class Info>
std::vector<Image> ImagesOf(const std::vector<Info>& infos) {
  std::vector<Image> images;
  for (const Info& info : infos) images.push_back(QXRecordImage(info));
  return images;
}

// --- queueing ------------------------------------------------------------------------------

// Queues a callback on a library handle. prepare runs under the stand-in's lock when the pump
// reaches the callback; it brings the handle up to date and returns the notice call, which
// runs after the lock is released (the notice may call the library again).
void Queue(SWorld& w, Handle hLibrary, std::function<Callback()> prepare) {
  auto it = w.libraries.find(hLibrary);
  // A library that has been freed gets nothing; the callback is dropped here.
  if (it == w.libraries.end()) return;
  it->second->pending.push_back([prepare = std::move(prepare)] {
    Callback call;
    {
      std::lock_guard<std::mutex> lock(World().mutex);
      call = prepare();
    }
    // Empty when prepare found its handle gone, its connection ended or no notice set.
    if (call) call();
  });
  // The notifier waits on this condition and decides itself whether the queue still needs
  // announcing.
  w.wake.notify_all();
}

// Null for an unknown handle. The result is valid only under the mutex and until the entry is
// erased.
SApplianceHandle* FindAppliance(SWorld& w, Handle h) {
  auto it = w.appliances.find(h);
  return it == w.appliances.end() ? nullptr : &it->second;
}

SEventHandle* FindEvent(SWorld& w, Handle h) {
  auto it = w.events.find(h);
  return it == w.events.end() ? nullptr : &it->second;
}

SLibrary* FindLibrary(SWorld& w, Handle h) {
  auto it = w.libraries.find(h);
  return it == w.libraries.end() ? nullptr : it->second.get();
}

// The array notice call for the images, in arrays of at most nPerArray records; at least one
// (maybe empty) array.
Callback ArrayCalls(qx::ArrayNotice pfn, Handle hSource, uint32_t nKind, const std::vector<Image>& images,
                    uint32_t nRecordSize, uint32_t nPerArray, void* pUser) {
  // An empty callback tells Queue that there is nothing to call.
  if (!pfn) return nullptr;
  std::vector<std::pair<Image, uint32_t>> arrays;
  // A size of 0 would keep the loop below from ever advancing.
  nPerArray = std::max<uint32_t>(nPerArray, 1);
  size_t i = 0;
  // Runs at least once, so an empty list still yields an array with count 0. With 250 images and
  // 100 per array the counts are 100, 100 and 50.
  do {
    const size_t nEnd = std::min(images.size(), i + nPerArray);
    std::vector<Image> part(images.begin() + static_cast<ptrdiff_t>(i), images.begin() + static_cast<ptrdiff_t>(nEnd));
    arrays.emplace_back(Join(part, nRecordSize), static_cast<uint32_t>(nEnd - i));
    i = nEnd;
  } while (i < images.size());
  // Copies the arrays and arguments into the callback, because it runs after the lock is released,
  // when the handle may already have changed or gone.
  return [=] {
    for (const auto& [bytes, nCount] : arrays) pfn(hSource, nKind, bytes.data(), nRecordSize, nCount, pUser);
  };
}

// Every appliance handle connected to that fake appliance.
std::vector<Handle> ConnectedHandles(SWorld& w, const std::shared_ptr<SFake>& pFake) {
  // Compares the shared state and not the host, so connections to an earlier fake appliance on the
  // same host are not taken for this one's.
  std::vector<Handle> handles;
  for (const auto& [h, a] : w.appliances)
    if (a.pFake == pFake) handles.push_back(h);
  return handles;
}

// Every event-data handle on a connection to that fake appliance that subscribed the kind.
std::vector<Handle> SubscribedEvents(SWorld& w, const std::shared_ptr<SFake>& pFake, uint32_t nKind) {
  std::vector<Handle> handles;
  for (const auto& [h, e] : w.events) {
    // The connection belongs to the appliance handle, so the event handle is matched through it.
    // An event handle whose appliance is not connected is left out.
    const SApplianceHandle* a = FindAppliance(w, e.hAppliance);
    if (a && a->pFake == pFake && e.kinds.count(nKind)) handles.push_back(h);
  }
  return handles;
}

// The state notice (after the state is stored), for a handle.
void QueueState(SWorld& w, Handle hAppliance, uint32_t nState) {
  SApplianceHandle* a = FindAppliance(w, hAppliance);
  if (!a) return;
  Queue(w, a->hLibrary, [hAppliance, nState]() -> Callback {
    SApplianceHandle* p = FindAppliance(World(), hAppliance);
    if (!p) return nullptr;
    // Stored here and not when queued, so GetConnectionState changes in step with the notices the
    // client receives.
    p->nState = nState;
    if (!p->pfnState) return nullptr;
    return [pfn = p->pfnState, pUser = p->pUser, hAppliance, nState] { pfn(hAppliance, nState, pUser); };
  });
}

// The end of a connection: its state, then the connect notice with 0.
void QueueEnd(SWorld& w, Handle hAppliance, uint32_t nState) {
  SApplianceHandle* a = FindAppliance(w, hAppliance);
  if (!a) return;
  // Dropped at once, not when the pump gets there. From now on new data skips this handle, and
  // data callbacks already queued deliver nothing if they run while it has no connection.
  a->pFake.reset();
  QueueState(w, hAppliance, nState);
  Queue(w, a->hLibrary, [hAppliance]() -> Callback {
    SApplianceHandle* p = FindAppliance(World(), hAppliance);
    if (!p) return nullptr;
    // The lists are emptied after the state notice has run, so a client can still walk them inside
    // that notice but no longer inside the connect notice.
    p->bDecodersAvailable = p->bLoopsAvailable = false;
    p->decoders.clear();
    p->loops.clear();
    if (!p->pfnConnect) return nullptr;
    return [pfn = p->pfnConnect, pUser = p->pUser, hAppliance] { pfn(hAppliance, 0, pUser); };
  });
}

// A full (kind 0) or changed (kind 1) delivery of decoders or loops to a connected handle;
// the handle's list becomes the appliance's list when it runs.
void QueueObjects(SWorld& w, Handle hAppliance, uint32_t nObjectKind, uint32_t nKind, std::vector<Image> images) {
  SApplianceHandle* a = FindAppliance(w, hAppliance);
  if (!a) return;
  Queue(w, a->hLibrary, [hAppliance, nObjectKind, nKind, images = std::move(images)]() -> Callback {
    SApplianceHandle* p = FindAppliance(World(), hAppliance);
    if (!p || !p->pFake) return nullptr;
    const bool bLoops = nObjectKind == qx::kObjectLoops;
    if (bLoops) {
      // Taken from the appliance when the callback runs, not when it was queued. After two
      // SetLoops calls without a Process in between, both full deliveries carry the second list.
      p->loops = ImagesOf(p->pFake->loops);
      p->bLoopsAvailable = true;
    } else {
      p->decoders = ImagesOf(p->pFake->decoders);
      p->bDecodersAvailable = true;
    }
    const uint32_t nSize = bLoops ? qx::rec::kLoopSize : qx::rec::kDecoderSize;
    // A full delivery sends the whole list just taken over. A change sends only the changed
    // records captured at queueing, although the handle's list already holds the merged result.
    const std::vector<Image>& sent = nKind == qx::kKindFull ? (bLoops ? p->loops : p->decoders) : images;
    // Using the list's own size as the array size makes it a single notice call, also for an empty
    // list.
    return ArrayCalls(bLoops ? p->pfnLoop : p->pfnDecoder, hAppliance, nKind, sent, nSize,
                      static_cast<uint32_t>(std::max<size_t>(sent.size(), 1)), p->pUser);
  });
}

void QueueSetup(SWorld& w, Handle hAppliance, uint32_t nKind) {
  SApplianceHandle* a = FindAppliance(w, hAppliance);
  if (!a) return;
  Queue(w, a->hLibrary, [hAppliance, nKind]() -> Callback {
    SApplianceHandle* p = FindAppliance(World(), hAppliance);
    if (!p || !p->pFake || !p->pfnSetup) return nullptr;
    // The notice carries only the kind of change; the client fetches the setup itself through
    // SetupInUse.
    return [pfn = p->pfnSetup, pUser = p->pUser, hAppliance, nKind] { pfn(hAppliance, nKind, 0, 0, pUser); };
  });
}

// Live (or cleared) event data to one event-data handle, if it is still on that appliance.
void QueueEvent(SWorld& w, Handle hEvent, uint32_t nEventKind, uint32_t nKind, Image bytes, uint32_t nRecordSize,
                uint32_t nCount) {
  SEventHandle* e = FindEvent(w, hEvent);
  SApplianceHandle* a = e ? FindAppliance(w, e->hAppliance) : nullptr;
  if (!a) return;
  // The record bytes travel with the callback, but the notice and the user pointer are read when
  // it runs, so a notice set in between still takes effect.
  Queue(w, a->hLibrary, [hEvent, nEventKind, nKind, bytes = std::move(bytes), nRecordSize, nCount]() -> Callback {
    SEventHandle* p = FindEvent(World(), hEvent);
    SApplianceHandle* pa = p ? FindAppliance(World(), p->hAppliance) : nullptr;
    if (!pa || !pa->pFake) return nullptr;
    void* pUser = p->pUser;
    if (nEventKind == qx::kEventStatus) {
      if (!p->pfnStatus) return nullptr;
      return [pfn = p->pfnStatus, hEvent, nKind, bytes, nRecordSize, nCount, pUser] {
        // A status notice takes one record, not an array. The count only decides whether there is
        // one: with 0 the client gets a null record of size 0, and with more than 1 only the first
        // is passed.
        const qx::SRecord record{nCount ? bytes.data() : nullptr, nCount ? nRecordSize : 0};
        pfn(hEvent, nKind, record, pUser);
      };
    }
    // Any kind other than status and auxiliary goes to the passing notice.
    qx::ArrayNotice pfn = nEventKind == qx::kEventAuxiliary ? p->pfnAux : p->pfnPassing;
    if (!pfn) return nullptr;
    return [pfn, hEvent, nKind, bytes, nRecordSize, nCount, pUser] {
      pfn(hEvent, nKind, bytes.data(), nRecordSize, nCount, pUser);
    };
  });
}

// The kept passings or events from the handle's start, as they are when it subscribes, in
// arrays; what the appliance takes in afterwards comes live.
void QueueStoredDay(SWorld& w, Handle hEvent, uint32_t nEventKind) {
  SEventHandle* e = FindEvent(w, hEvent);
  SApplianceHandle* a = e ? FindAppliance(w, e->hAppliance) : nullptr;
  // The store is read through the connection, so a subscription made without one brings no stored
  // records. An accepted Connect sets the connection at once, so subscribing right after it works
  // even before Process has run.
  if (!a || !a->pFake) return;
  const bool bAux = nEventKind == qx::kEventAuxiliary;
  // Collected at subscription and not in the callback. Otherwise a passing added between the two
  // would arrive twice, once from the store and once live.
  std::vector<Image> images;
  for (const SFake::SKept& kept : bAux ? a->pFake->events : a->pFake->passings)
    if (kept.nTime >= e->nStart) images.push_back(kept.image);
  const uint32_t nPerArray = a->pFake->nArraySize;
  Queue(w, a->hLibrary, [hEvent, bAux, images = std::move(images), nPerArray]() -> Callback {
    SEventHandle* p = FindEvent(World(), hEvent);
    SApplianceHandle* pa = p ? FindAppliance(World(), p->hAppliance) : nullptr;
    if (!pa || !pa->pFake) return nullptr;
    // Sent even if nothing qualifies: an empty array tells the client that the stored part is
    // complete.
    return ArrayCalls(bAux ? p->pfnAux : p->pfnPassing, hEvent, qx::kKindFull, images,
                      bAux ? qx::rec::kAuxSize : qx::rec::kPassingSize, nPerArray, p->pUser);
  });
}

void NotifierLoop(Handle hLibrary) {
  SWorld& w = World();
  std::unique_lock<std::mutex> lock(w.mutex);
  for (;;) {
    // Looked up again on each round, since the library may have been freed while the mutex was
    // released for the notice or the wait.
    SLibrary* pLibrary = FindLibrary(w, hLibrary);
    if (!pLibrary || pLibrary->bStop) return;
    // Announces a filled queue once. Callbacks queued before the client has set a queue notice
    // stay pending until it does.
    if (!pLibrary->pending.empty() && !pLibrary->bAnnounced && pLibrary->pfnQueue) {
      // Set before the mutex is released, so a Process call made inside the notice can clear it
      // again and callbacks queued after that are announced anew.
      pLibrary->bAnnounced = true;
      const qx::QueueNotice pfn = pLibrary->pfnQueue;
      void* pUser = pLibrary->pUser;
      // The notice may call library functions, which take this same mutex.
      lock.unlock();
      pfn(hLibrary, pUser);
      lock.lock();
      // Checks again before waiting: a wake-up sent while the notice ran found nobody waiting and
      // would be lost.
      continue;
    }
    // Needs no predicate, as the loop tests everything again after a wake-up, including one
    // without cause.
    w.wake.wait(lock);
  }
}

// --- the library functions -----------------------------------------------------------------

Handle SdkAlloc(const char* pszClient, void* pUser) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, std::string("wqz_sdk_alloc ") + (pszClient ? pszClient : ""));
  // Fails this one call and clears the flag, so the next allocation succeeds.
  if (w.bFailLibrary) {
    w.bFailLibrary = false;
    return 0;
  }
  const Handle h = ++w.nNextHandle;
  auto pLibrary = std::make_unique<SLibrary>();
  pLibrary->pUser = pUser;
  // Stays valid after the move below, which hands over the pointer but leaves the object in place.
  SLibrary& library = *pLibrary;
  w.libraries[h] = std::move(pLibrary);
  // Started after the library is in the map and while the mutex is still held. The thread blocks
  // on the mutex first, so it is sure to find its entry and the thread member is set by then.
  library.notifier = std::thread(NotifierLoop, h);
  return h;
}

void SdkNotifyQueue(Handle hLibrary, qx::QueueNotice pfn) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "wqz_sdk_notify_messagequeue");
  if (SLibrary* p = FindLibrary(w, hLibrary)) p->pfnQueue = pfn;
  // Callbacks may have been waiting for a notice to be set, so the notifier must look again.
  w.wake.notify_all();
}

// The appliance list as the network holds it, to one library handle.
void QueueApplianceList(SWorld& w, Handle hLibrary) {
  Queue(w, hLibrary, [hLibrary]() -> Callback {
    SLibrary* p = FindLibrary(World(), hLibrary);
    if (!p) return nullptr;
    // Refreshed even without an appliance notice, so the walk is up to date either way.
    p->appliances = ImagesOf(World().network);
    if (!p->pfnAppliance) return nullptr;
    // A full delivery passes an empty record; the client then walks the list with ApplianceHead
    // and ApplianceNext.
    return [pfn = p->pfnAppliance, pUser = p->pUser, hLibrary] { pfn(hLibrary, qx::kKindFull, qx::SRecord(), pUser); };
  });
}

void SdkNotifyAppliance(Handle hLibrary, qx::ApplianceNotice pfn) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "wqz_sdk_notify_appliance");
  SLibrary* p = FindLibrary(w, hLibrary);
  if (!p) return;
  p->pfnAppliance = pfn;
  // With an empty network nothing is sent now; a later SetAppliances or ChangeAppliance reaches
  // this client.
  if (!w.network.empty()) QueueApplianceList(w, hLibrary);
}

Handle HandleAlloc(Handle hLibrary, void* pUser) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "qx_handle_alloc");
  // Tested before the library handle, so a call with an unknown library uses up the requested
  // failure too.
  if (w.bFailAppliance) {
    w.bFailAppliance = false;
    return 0;
  }
  if (!FindLibrary(w, hLibrary)) return 0;
  const Handle h = ++w.nNextHandle;
  SApplianceHandle& a = w.appliances[h];
  a.hLibrary = hLibrary;
  a.pUser = pUser;
  return h;
}

// Shared body of the appliance notice setters; the member pointer picks the field. An unknown
// handle is logged and otherwise ignored. Callbacks read the field when they run, so a new value
// also applies to those already queued.
template <class Notice>
void SetNotice(const char* pszName, Handle hAppliance, Notice SApplianceHandle::*pMember, Notice pfn) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, pszName);
  if (SApplianceHandle* a = FindAppliance(w, hAppliance)) a->*pMember = pfn;
}

void NotifyConnect(Handle h, qx::ConnectNotice pfn) {
  SetNotice("qx_notify_connect", h, &SApplianceHandle::pfnConnect, pfn);
}
void NotifyState(Handle h, qx::StateNotice pfn) {
  SetNotice("qx_notify_connectionstate", h, &SApplianceHandle::pfnState, pfn);
}
void NotifyDecoder(Handle h, qx::ArrayNotice pfn) {
  SetNotice("qx_notify_decoder", h, &SApplianceHandle::pfnDecoder, pfn);
}
void NotifyLoop(Handle h, qx::ArrayNotice pfn) { SetNotice("qx_notify_loop", h, &SApplianceHandle::pfnLoop, pfn); }
void NotifySetup(Handle h, qx::SetupNotice pfn) {
  SetNotice("qx_notify_systemsetup", h, &SApplianceHandle::pfnSetup, pfn);
}

void ObjectSubscribe(Handle hAppliance, uint32_t nKind) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "qx_objectdata_subscribe " + Num(nKind));
  SApplianceHandle* a = FindAppliance(w, hAppliance);
  if (!a) return;
  // Only marks the subscription and sends nothing. The list comes with the next accepted connect
  // or the next change, so subscribe before Connect to get it right after connecting.
  if (nKind == qx::kObjectDecoders) a->bDecodersSubscribed = true;
  if (nKind == qx::kObjectLoops) a->bLoopsSubscribed = true;
}

void HandleDealloc(Handle hLibrary, Handle hAppliance) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "qx_handle_dealloc");
  SApplianceHandle* a = FindAppliance(w, hAppliance);
  // A handle can be freed only through the library it was allocated from.
  if (!a || a->hLibrary != hLibrary) return;
  // Event handles go with their appliance handle, since they reach the connection through it.
  // Callbacks still queued for either find no entry and call nothing.
  for (auto it = w.events.begin(); it != w.events.end();)
    it = it->second.hAppliance == hAppliance ? w.events.erase(it) : std::next(it);
  w.appliances.erase(hAppliance);
}

void SdkDealloc(Handle hLibrary) {
  SWorld& w = World();
  std::thread notifier;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    Log(w, "wqz_sdk_dealloc");
    SLibrary* p = FindLibrary(w, hLibrary);
    if (!p) return;
    p->bStop = true;
    // Moved out so that the join can happen without the mutex: the notifier needs it to see the
    // stop flag, and waiting with it held would deadlock. It also leaves no joinable thread in the
    // entry, whose destruction would end the program.
    notifier = std::move(p->notifier);
  }
  w.wake.notify_all();
  // From the queue notice itself it cannot wait for its own thread.
  if (notifier.joinable()) {
    // A detached notifier finishes its notice, then finds the library stopped or gone and returns.
    if (notifier.get_id() == std::this_thread::get_id())
      notifier.detach();
    else
      notifier.join();
  }
  // Taken again for the cleanup, which frees this library's appliance handles and their event
  // handles and leaves those of other libraries alone.
  std::lock_guard<std::mutex> lock(w.mutex);
  for (auto it = w.appliances.begin(); it != w.appliances.end();) {
    if (it->second.hLibrary != hLibrary) {
      ++it;
      continue;
    }
    const Handle hAppliance = it->first;
    for (auto e = w.events.begin(); e != w.events.end();)
      e = e->second.hAppliance == hAppliance ? w.events.erase(e) : std::next(e);
    it = w.appliances.erase(it);
  }
  // Callbacks still pending are destroyed with the library without being run.
  w.libraries.erase(hLibrary);
}

void Process(Handle hLibrary, uint32_t, uint32_t, uint32_t) {
  std::deque<Callback> batch;
  {
    std::lock_guard<std::mutex> lock(World().mutex);
    SLibrary* p = FindLibrary(World(), hLibrary);
    if (!p) return;
    // Takes the whole queue, so the callbacks run without the mutex and what they queue waits for
    // the next Process. The batch is local, so a notice that frees the library does not destroy
    // the callbacks being run.
    batch.swap(p->pending);
    // From here on the notifier may announce new callbacks, even while this batch is still
    // running.
    p->bAnnounced = false;
  }
  for (Callback& callback : batch) callback();
}

void Connect(Handle hAppliance, const char* pszHost, const char* pszUser, const char* pszPassword, uint32_t nFlag) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  const std::string strHost = pszHost ? pszHost : "";
  const std::string strUser = pszUser ? pszUser : "";
  // Host, user and flag go into the log; the password is left out.
  Log(w, "qx_connect " + strHost + " " + strUser + " " + Num(nFlag));
  SApplianceHandle* a = FindAppliance(w, hAppliance);
  if (!a) return;
  auto itFake = w.fakes.find(strHost);
  // An expired weak pointer counts as an unknown host.
  std::shared_ptr<SFake> pFake = itFake == w.fakes.end() ? nullptr : itFake->second.lock();
  // A refused attempt reports its state and nothing more: no connect notice follows, and a
  // connection the handle already has stays as it was.
  if (!pFake) return QueueState(w, hAppliance, qx::kStateConnectFailed);
  if (strUser != pFake->strUser || std::string(pszPassword ? pszPassword : "") != pFake->strPassword)
    return QueueState(w, hAppliance, qx::kStateAuthenticationFailed);
  // Connected from this moment, before the client has been told, so live data queued from now on
  // lands behind the notices queued below.
  a->pFake = pFake;
  // The queue order is what the client sees: the state, the connect notice with 1, the subscribed
  // decoders, the loops and last the setup.
  QueueState(w, hAppliance, qx::kStateStreaming);
  Queue(w, a->hLibrary, [hAppliance]() -> Callback {
    SApplianceHandle* p = FindAppliance(World(), hAppliance);
    if (!p || !p->pFake || !p->pfnConnect) return nullptr;
    return [pfn = p->pfnConnect, pUser = p->pUser, hAppliance] { pfn(hAppliance, 1, pUser); };
  });
  // The empty list is enough here, because a full delivery reads the appliance's own list when it
  // runs.
  if (a->bDecodersSubscribed) QueueObjects(w, hAppliance, qx::kObjectDecoders, qx::kKindFull, {});
  if (a->bLoopsSubscribed) QueueObjects(w, hAppliance, qx::kObjectLoops, qx::kKindFull, {});
  if (pFake->bHasSetup) QueueSetup(w, hAppliance, qx::kKindFull);
}

void Disconnect(Handle hAppliance) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "qx_disconnect");
  // Also reports the end for a known handle that has no connection.
  QueueEnd(w, hAppliance, qx::kStateDisconnected);
}

uint32_t GetConnectionState(Handle hAppliance) {
  std::lock_guard<std::mutex> lock(World().mutex);
  const SApplianceHandle* a = FindAppliance(World(), hAppliance);
  // Lags behind Connect and Disconnect until Process has run; 0 stands for an unknown handle and
  // for one that has had no state yet.
  return a ? a->nState : 0;
}

Handle EventAlloc(Handle hAppliance, int64_t nStart, void* pUser) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "qx_eventdata_handle_alloc_live_with_resend " + Num(nStart));
  // The appliance handle must exist, but it need not be connected.
  if (!FindAppliance(w, hAppliance)) return 0;
  const Handle h = ++w.nNextHandle;
  SEventHandle& e = w.events[h];
  e.hAppliance = hAppliance;
  e.nStart = nStart;
  e.pUser = pUser;
  return h;
}

// The counterpart of SetNotice for event handles. The notice has to be set before the pump reaches
// the data meant for it, since data without a notice is dropped.
template <class Notice>
void SetEventNotice(const char* pszName, Handle hEvent, Notice SEventHandle::*pMember, Notice pfn) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, pszName);
  if (SEventHandle* e = FindEvent(w, hEvent)) e->*pMember = pfn;
}

void NotifyStatus(Handle h, qx::StatusNotice pfn) {
  SetEventNotice("qx_notify_decoderstatus", h, &SEventHandle::pfnStatus, pfn);
}
void NotifyAux(Handle h, qx::ArrayNotice pfn) { SetEventNotice("qx_notify_auxevent", h, &SEventHandle::pfnAux, pfn); }
void NotifyPassing(Handle h, qx::ArrayNotice pfn) {
  SetEventNotice("qx_notify_passing", h, &SEventHandle::pfnPassing, pfn);
}

void EventSubscribe(Handle hEvent, uint32_t nKind, uint32_t nInterval, uint32_t nFlag) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "qx_eventdata_subscribe " + Num(nKind) + " " + Num(nInterval) + " " + Num(nFlag));
  SEventHandle* e = FindEvent(w, hEvent);
  // A repeated subscription to the same kind does nothing, so the stored records are not delivered
  // a second time.
  if (!e || !e->kinds.insert(nKind).second) return;
  // Status has no store, so a status subscription starts with the next one sent.
  if (nKind == qx::kEventPassings || nKind == qx::kEventAuxiliary) QueueStoredDay(w, hEvent, nKind);
}

void EventDealloc(Handle hAppliance, Handle hEvent) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  Log(w, "qx_eventdata_handle_dealloc");
  SEventHandle* e = FindEvent(w, hEvent);
  if (e && e->hAppliance == hAppliance) w.events.erase(hEvent);
}

// Lists: each returns a copy held in the handle, valid until its next call.
qx::SRecord NextOf(const std::vector<Image>& list, size_t& nCursor, bool bHead, Image& held) {
  if (bHead) nCursor = 0;
  // The cursor stays at the end, so further steps keep returning an empty record until the walk
  // starts over at the head.
  if (nCursor >= list.size()) return qx::SRecord();
  // Copied because the pump may replace the list while the client still reads the record.
  held = list[nCursor++];
  return RecordOf(held);
}

qx::SRecord ApplianceWalk(Handle hLibrary, bool bHead) {
  std::lock_guard<std::mutex> lock(World().mutex);
  SLibrary* p = FindLibrary(World(), hLibrary);
  if (!p) return qx::SRecord();
  return NextOf(p->appliances, p->nApplianceCursor, bHead, p->heldAppliance);
}
qx::SRecord ApplianceHead(Handle h) { return ApplianceWalk(h, true); }
qx::SRecord ApplianceNext(Handle h) { return ApplianceWalk(h, false); }

// Decoders and loops have their own cursor and buffer, so the two walks can be interleaved.
qx::SRecord ObjectWalk(Handle hAppliance, bool bLoops, bool bHead) {
  std::lock_guard<std::mutex> lock(World().mutex);
  SApplianceHandle* a = FindAppliance(World(), hAppliance);
  if (!a) return qx::SRecord();
  return bLoops ? NextOf(a->loops, a->nLoopCursor, bHead, a->heldLoop)
                : NextOf(a->decoders, a->nDecoderCursor, bHead, a->heldDecoder);
}
qx::SRecord DecoderHead(Handle h) { return ObjectWalk(h, false, true); }
qx::SRecord DecoderNext(Handle h) { return ObjectWalk(h, false, false); }
qx::SRecord LoopHead(Handle h) { return ObjectWalk(h, true, true); }
qx::SRecord LoopNext(Handle h) { return ObjectWalk(h, true, false); }

uint32_t ObjectAvailable(Handle hAppliance, uint32_t nKind) {
  std::lock_guard<std::mutex> lock(World().mutex);
  const SApplianceHandle* a = FindAppliance(World(), hAppliance);
  if (!a) return 0;
  // Becomes 1 when a delivery has run, even one with no decoders in it.
  if (nKind == qx::kObjectDecoders) return a->bDecodersAvailable;
  if (nKind == qx::kObjectLoops) return a->bLoopsAvailable;
  return 0;
}

// The fake appliance behind an event-data handle, or null.
SFake* FakeOfEvent(SWorld& w, Handle hEvent, SEventHandle** ppEvent) {
  // A non-null result implies that the event handle was found, so callers need to test only the
  // fake appliance.
  SEventHandle* e = FindEvent(w, hEvent);
  SApplianceHandle* a = e ? FindAppliance(w, e->hAppliance) : nullptr;
  *ppEvent = e;
  return a ? a->pFake.get() : nullptr;
}

qx::SRecord DriverWalk(Handle hEvent, bool bHead) {
  std::lock_guard<std::mutex> lock(World().mutex);
  SEventHandle* e = nullptr;
  SFake* pFake = FakeOfEvent(World(), hEvent, &e);
  if (!pFake) return qx::SRecord();
  // Walks the appliance's own list and not a copy in the handle, so SetDriverInfo shows at the
  // next step without Process.
  if (bHead) e->nDriverCursor = 0;
  if (e->nDriverCursor >= pFake->driverInfo.size()) return qx::SRecord();
  e->driver = QXRecordImage(pFake->driverInfo[e->nDriverCursor++]);
  return RecordOf(e->driver);
}
qx::SRecord DriverHead(Handle h) { return DriverWalk(h, true); }
qx::SRecord DriverNext(Handle h) { return DriverWalk(h, false); }

qx::SRecord DriverFind(Handle hEvent, uint32_t nTransponder) {
  std::lock_guard<std::mutex> lock(World().mutex);
  SEventHandle* e = nullptr;
  SFake* pFake = FakeOfEvent(World(), hEvent, &e);
  if (!pFake) return qx::SRecord();
  // The appliance's clock and not the caller's, so SetUtcClock decides which entries apply.
  const int64_t nNow = pFake->Utc();
  const SQXDriverInfo* pFound = nullptr;
  // Both ends of the period count as inside. The loop does not stop at a match, so the last one
  // wins: with entries for 0 to 100 and 50 to 200, time 70 finds the second.
  for (const SQXDriverInfo& info : pFake->driverInfo)
    if (info.nTransponder == nTransponder && info.nFrom <= nNow && nNow <= info.nUntil) pFound = &info;
  if (!pFound) return qx::SRecord();
  e->found = QXRecordImage(*pFound);
  return RecordOf(e->found);
}

qx::SRecord SetupInUse(Handle hAppliance) {
  std::lock_guard<std::mutex> lock(World().mutex);
  SApplianceHandle* a = FindAppliance(World(), hAppliance);
  if (!a || !a->pFake || !a->pFake->bHasSetup) return qx::SRecord();
  // Built anew in the handle's buffer, so the record of an earlier call changes with it.
  a->setup = QXSetupImage(a->pFake->strSetupName, a->pFake->strTimeZone);
  return RecordOf(a->setup);
}

// Reads a value of the connected appliance, or the fallback.
template <class T, class Read>
T ReadFake(Handle hAppliance, T fallback, Read read) {
  // The read runs under the mutex and returns a value, so nothing points into the appliance
  // afterwards.
  std::lock_guard<std::mutex> lock(World().mutex);
  const SApplianceHandle* a = FindAppliance(World(), hAppliance);
  return a && a->pFake ? read(*a->pFake) : fallback;
}

int64_t TimeUtc(Handle h) {
  return ReadFake<int64_t>(h, 0, [](const SFake& f) { return f.Utc(); });
}
uint32_t TimeSyncSource(Handle h) {
  return ReadFake<uint32_t>(h, qx::kSyncRtc, [](const SFake& f) { return f.nSyncSource; });
}
uint32_t TimeSynced(Handle h) {
  return ReadFake<uint32_t>(h, 0, [](const SFake& f) { return f.bSynced ? 1u : 0u; });
}
int64_t TimeLocal(Handle h, int64_t nUtc) {
  // Without a connection the UTC time comes back unchanged. With an offset of 50, UTC 1000 gives
  // 1050.
  return ReadFake<int64_t>(h, nUtc, [nUtc](const SFake& f) { return nUtc + f.nZoneOffset; });
}

uint32_t StringToAddress(const char* pszHost) {
  uint32_t nAddress = 0;
  // Null and text that does not parse both give 0.
  if (!pszHost || !platform::CAddressFilter::ParseAddress(pszHost, nAddress)) return 0;
  return nAddress;
}

// Filled by position, so the order must match the fields of CQuorixSDK. Entries of the same
// signature, such as DecoderHead and LoopHead, could be swapped without a compile error.
const CQuorixSDK kStandIn = {
    SdkAlloc,       SdkNotifyQueue, SdkNotifyAppliance, HandleAlloc,   NotifyConnect,      NotifyState,
    NotifyDecoder,  NotifyLoop,     NotifySetup,        ObjectSubscribe, HandleDealloc,    SdkDealloc,
    Process,        Connect,        Disconnect,         GetConnectionState, EventAlloc,    NotifyStatus,
    NotifyAux,      NotifyPassing,  EventSubscribe,     EventDealloc,  ApplianceHead,      ApplianceNext,
    DecoderHead,    DecoderNext,    LoopHead,           LoopNext,      ObjectAvailable,    DriverHead,
    DriverNext,     DriverFind,     SetupInUse,         TimeUtc,       TimeSyncSource,     TimeSynced,
    TimeLocal,      StringToAddress,
};

}  // namespace

const CQuorixSDK& GetQuorixStandIn() { return kStandIn; }

// --- record images -------------------------------------------------------------------------

std::vector<uint8_t> QXRecordImage(const SQXApplianceInfo& info) {
  namespace r = qx::rec;
  // Starts as zeros, so bytes that no field covers read as 0; the other record builders do the
  // same.
  Image image(r::kApplianceSize, 0);
  // The cast keeps the bits of a negative id, and CQXRecord::Int64 turns them back into the same
  // number.
  Put(image, r::kApplianceId, static_cast<uint64_t>(info.nId), 8);
  Put(image, r::kApplianceValue, info.nValue, 4);
  Put(image, r::kApplianceFlags, info.nFlags, 4);
  // The width includes the NUL, which leaves 63 bytes for the name.
  PutText(image, r::kApplianceName, info.strName, 64);
  return image;
}

std::vector<uint8_t> QXRecordImage(const SQXDecoderInfo& info) {
  namespace r = qx::rec;
  Image image(r::kDecoderSize, 0);
  Put(image, r::kDecoderLibraryId, static_cast<uint64_t>(info.nLibraryId), 8);
  Put(image, r::kDecoderKey, info.nKey, 4);
  Put(image, r::kDecoderType, info.nType, 4);
  Put(image, r::kDecoderAddress, info.nAddress, 4);
  Put(image, r::kDecoderSubnetMask, info.nSubnetMask, 4);
  Put(image, r::kDecoderPortValue, info.nPortValue, 4);
  PutText(image, r::kDecoderName, info.strName, 64);
  return image;
}

std::vector<uint8_t> QXRecordImage(const SQXLoopInfo& info) {
  namespace r = qx::rec;
  Image image(r::kLoopSize, 0);
  Put(image, r::kLoopId, info.nId, 4);
  Put(image, r::kLoopFlags, info.nFlags, 4);
  PutText(image, r::kLoopName, info.strName, 64);
  return image;
}

std::vector<uint8_t> QXRecordImage(const SQXPassingInfo& info) {
  namespace r = qx::rec;
  Image image(r::kPassingSize, 0);
  Put(image, r::kPassingTime, static_cast<uint64_t>(info.nTime), 8);
  Put(image, r::kPassingLocalTime, static_cast<uint64_t>(info.nLocalTime), 8);
  Put(image, r::kPassingId, info.nId, 4);
  Put(image, r::kPassingDecoderId, info.nDecoderId, 4);
  Put(image, r::kPassingTransponder, info.nTransponder, 4);
  // Must come before the kind, because these four bytes cover the kind's byte and would overwrite
  // it. A top flag byte of 0xA5 with kind 3 ends up as 0xA3.
  Put(image, r::kPassingFlags, info.nFlags, 4);
  // The kind shares its byte with the flags' top byte.
  image[r::kPassingKind] = static_cast<uint8_t>((image[r::kPassingKind] & 0xF0) | (info.nKind & 0x0F));
  // A negative strength keeps its 16-bit pattern: -5 is stored as 0xFFFB and CQXRecord::Int16
  // reads -5 again.
  Put(image, r::kPassingStrength, static_cast<uint16_t>(info.nStrength), 2);
  Put(image, r::kPassingHits, info.nHits, 2);
  return image;
}

std::vector<uint8_t> QXRecordImage(const SQXAuxInfo& info) {
  namespace r = qx::rec;
  Image image(r::kAuxSize, 0);
  // Eight bytes wide, unlike the four-byte decoder id in a passing.
  Put(image, r::kAuxDecoderId, static_cast<uint64_t>(info.nLibraryDecoderId), 8);
  Put(image, r::kAuxTime, static_cast<uint64_t>(info.nTime), 8);
  Put(image, r::kAuxLocalTime, static_cast<uint64_t>(info.nLocalTime), 8);
  Put(image, r::kAuxId, info.nId, 4);
  Put(image, r::kAuxFlags, info.nFlags, 4);
  return image;
}

std::vector<uint8_t> QXRecordImage(const SQXStatusInfo& info) {
  namespace r = qx::rec;
  Image image(r::kStatusSize, 0);
  Put(image, r::kStatusLoopId, info.nLoopId, 4);
  Put(image, r::kStatusGps, info.nGps, 1);
  Put(image, r::kStatusVoltage, info.nVoltage, 1);
  Put(image, r::kStatusNoise, info.nNoise, 1);
  return image;
}

std::vector<uint8_t> QXRecordImage(const SQXDriverInfo& info) {
  namespace r = qx::rec;
  Image image(r::kDriverSize, 0);
  Put(image, r::kDriverFrom, static_cast<uint64_t>(info.nFrom), 8);
  Put(image, r::kDriverUntil, static_cast<uint64_t>(info.nUntil), 8);
  Put(image, r::kDriverTransponder, info.nTransponder, 4);
  Put(image, r::kDriverNumber, info.nNumber, 4);
  return image;
}

std::vector<uint8_t> QXSetupImage(const std::string& strName, const std::string& strTimeZone) {
  namespace r = qx::rec;
  Image image(r::kSetupSize, 0);
  // Each text may fill the space up to the next field: the name up to the time zone, the time zone
  // up to the record's end.
  PutText(image, r::kSetupName, strName, r::kSetupTimeZone - r::kSetupName);
  PutText(image, r::kSetupTimeZone, strTimeZone, r::kSetupSize - r::kSetupTimeZone);
  return image;
}

// --- the stand-in's own state --------------------------------------------------------------

namespace qxstandin {

std::vector<std::string> TakeCallLog() {
  std::lock_guard<std::mutex> lock(World().mutex);
  // Copied and cleared under one lock, so a line logged by another thread lands in this result or
  // in the next one and is not lost.
  std::vector<std::string> lines(World().log.begin(), World().log.end());
  World().log.clear();
  return lines;
}

void FailNextLibraryAlloc() {
  std::lock_guard<std::mutex> lock(World().mutex);
  World().bFailLibrary = true;
}

void FailNextApplianceAlloc() {
  std::lock_guard<std::mutex> lock(World().mutex);
  World().bFailAppliance = true;
}

void SetAppliances(const std::vector<SQXApplianceInfo>& appliances) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.network = appliances;
  // Unlike SdkNotifyAppliance, this also delivers an empty list, which is how a client learns that
  // the appliances are gone.
  for (const auto& [h, p] : w.libraries)
    if (p->pfnAppliance) QueueApplianceList(w, h);
}

void ChangeAppliance(uint32_t nKind, const SQXApplianceInfo& appliance) {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = std::find_if(w.network.begin(), w.network.end(),
                         [&](const SQXApplianceInfo& a) { return a.nId == appliance.nId; });
  // Removing an id that is not listed leaves the network as it is, but the notice still goes out.
  if (nKind == qx::kKindRemoved) {
    if (it != w.network.end()) w.network.erase(it);
  } else if (it != w.network.end()) {
    *it = appliance;
  } else {
    w.network.push_back(appliance);
  }
  for (const auto& [hLibrary, p] : w.libraries) {
    if (!p->pfnAppliance) continue;
    // In C++17 a lambda cannot capture a structured binding, hence the plain copy.
    const Handle h = hLibrary;
    Queue(w, h, [h, nKind, image = QXRecordImage(appliance)]() -> Callback {
      SLibrary* pLibrary = FindLibrary(World(), h);
      if (!pLibrary || !pLibrary->pfnAppliance) return nullptr;
      // The list is the network as it is now, while the notice carries the record as it was when
      // the change was made.
      pLibrary->appliances = ImagesOf(World().network);
      return [pfn = pLibrary->pfnAppliance, pUser = pLibrary->pUser, h, nKind, image] {
        // The record points into the image owned by the callback, so it is valid only during the
        // notice.
        pfn(h, nKind, RecordOf(image), pUser);
      };
    });
  }
}

size_t CountLibraries() {
  std::lock_guard<std::mutex> lock(World().mutex);
  return World().libraries.size();
}

size_t CountWaiting() {
  std::lock_guard<std::mutex> lock(World().mutex);
  size_t n = 0;
  // Callbacks that Process has already taken out are not counted, even if they have not run yet.
  for (const auto& [h, p] : World().libraries) n += p->pending.size();
  return n;
}

// Clears the log, the network list and the failure flags without telling clients. Library handles,
// connections and fake appliances stay.
void Reset() {
  std::lock_guard<std::mutex> lock(World().mutex);
  World().log.clear();
  World().network.clear();
  World().bFailLibrary = World().bFailAppliance = false;
}

}  // namespace qxstandin

// --- fake appliances -----------------------------------------------------------------------

CQXFakeAppliance::CQXFakeAppliance(const std::string& strHostIp) : m_pState(std::make_shared<SState>()) {
  // Needs no lock yet, as no other thread can reach the state before it is entered in the map.
  m_pState->strHostIp = strHostIp;
  std::lock_guard<std::mutex> lock(World().mutex);
  // A second fake appliance for the same host takes over new connects; existing connections stay
  // with the first.
  World().fakes[strHostIp] = m_pState;
}

CQXFakeAppliance::~CQXFakeAppliance() {
  SWorld& w = World();
  std::lock_guard<std::mutex> lock(w.mutex);
  auto it = w.fakes.find(m_pState->strHostIp);
  // Removes the entry only if it is still this appliance's own, so a newer one on the same host
  // stays reachable.
  if (it != w.fakes.end() && it->second.lock() == m_pState) w.fakes.erase(it);
  // Gone from the network: its connections are lost.
  for (Handle h : ConnectedHandles(w, m_pState)) QueueEnd(w, h, qx::kStateLost);
}

namespace {

// Runs the change under the stand-in's lock.
template <class Change>
void Locked(Change change) {
  // The change must not call a function that takes the mutex itself, such as IsConnected, or the
  // thread would block on its own lock.
  std::lock_guard<std::mutex> lock(World().mutex);
  change(World());
}

// Replaces entries with an equal key in place and appends the others: held ids 1 and 2 merged with
// 2 and 3 give 1, the new 2, then 3.
template <class Info, class Key>
void Merge(std::vector<Info>& list, const std::vector<Info>& changed, Key key) {
  for (const Info& info : changed) {
    auto it = std::find_if(list.begin(), list.end(), [&](const Info& held) { return key(held) == key(info); });
    if (it != list.end())
      *it = info;
    else
      list.push_back(info);
  }
}

}  // namespace

void CQXFakeAppliance::SetCredentials(const std::string& strUser, const std::string& strPassword) {
  // Checked only at connect, so connections already made are not affected.
  Locked([&](SWorld&) {
    m_pState->strUser = strUser;
    m_pState->strPassword = strPassword;
  });
}

void CQXFakeAppliance::SetUtcClock(std::function<int64_t()> clock) {
  // An empty function brings back the platform clock.
  Locked([&](SWorld&) { m_pState->utc = std::move(clock); });
}

void CQXFakeAppliance::SetZoneOffset(int64_t nOffset) {
  // Applies to TimeLocal at once and to records added later; records already kept retain their
  // local time.
  Locked([&](SWorld&) { m_pState->nZoneOffset = nOffset; });
}

void CQXFakeAppliance::SetSyncSource(uint32_t nSource) {
  Locked([&](SWorld&) { m_pState->nSyncSource = nSource; });
}

void CQXFakeAppliance::SetSynced(bool bSynced) {
  Locked([&](SWorld&) { m_pState->bSynced = bSynced; });
}

void CQXFakeAppliance::SetSystemSetup(const std::string& strName, const std::string& strTimeZone) {
  Locked([&](SWorld& w) {
    m_pState->bHasSetup = true;
    m_pState->strSetupName = strName;
    m_pState->strTimeZone = strTimeZone;
    // Goes to each connected handle, as the setup has no subscription of its own.
    for (Handle h : ConnectedHandles(w, m_pState)) QueueSetup(w, h, qx::kKindLive);
  });
}

void CQXFakeAppliance::ClearSystemSetup() {
  Locked([&](SWorld& w) {
    // Enough to make SetupInUse return an empty record.
    m_pState->bHasSetup = false;
    for (Handle h : ConnectedHandles(w, m_pState)) QueueSetup(w, h, qx::kKindCleared);
  });
}

void CQXFakeAppliance::SetArraySize(uint32_t nCount) {
  // Used by subscriptions made after this call; a delivery already queued has its size captured.
  Locked([&](SWorld&) { m_pState->nArraySize = std::max<uint32_t>(nCount, 1); });
}

void CQXFakeAppliance::SetDecoders(const std::vector<SQXDecoderInfo>& decoders) {
  Locked([&](SWorld& w) {
    m_pState->decoders = decoders;
    // Handles that did not subscribe get neither the notice nor the new list.
    for (Handle h : ConnectedHandles(w, m_pState))
      if (FindAppliance(w, h)->bDecodersSubscribed) QueueObjects(w, h, qx::kObjectDecoders, qx::kKindFull, {});
  });
}

void CQXFakeAppliance::SetLoops(const std::vector<SQXLoopInfo>& loops) {
  Locked([&](SWorld& w) {
    m_pState->loops = loops;
    for (Handle h : ConnectedHandles(w, m_pState))
      if (FindAppliance(w, h)->bLoopsSubscribed) QueueObjects(w, h, qx::kObjectLoops, qx::kKindFull, {});
  });
}

void CQXFakeAppliance::ChangeDecoders(const std::vector<SQXDecoderInfo>& changed) {
  Locked([&](SWorld& w) {
    // Merged before queueing, so the list a handle takes over already includes the changes.
    Merge(m_pState->decoders, changed, [](const SQXDecoderInfo& d) { return d.nLibraryId; });
    for (Handle h : ConnectedHandles(w, m_pState))
      if (FindAppliance(w, h)->bDecodersSubscribed)
        QueueObjects(w, h, qx::kObjectDecoders, qx::kKindLive, ImagesOf(changed));
  });
}

void CQXFakeAppliance::ChangeLoops(const std::vector<SQXLoopInfo>& changed) {
  Locked([&](SWorld& w) {
    Merge(m_pState->loops, changed, [](const SQXLoopInfo& l) { return l.nId; });
    for (Handle h : ConnectedHandles(w, m_pState))
      if (FindAppliance(w, h)->bLoopsSubscribed) QueueObjects(w, h, qx::kObjectLoops, qx::kKindLive, ImagesOf(changed));
  });
}

void CQXFakeAppliance::ClearObjectData(uint32_t nObjectKind) {
  Locked([&](SWorld& w) {
    // Any kind other than loops clears the decoders.
    const bool bLoops = nObjectKind == qx::kObjectLoops;
    (bLoops ? m_pState->loops.clear() : m_pState->decoders.clear());
    // Reaches the connected handles whether or not they subscribed, unlike the deliveries of new
    // lists.
    for (Handle hAppliance : ConnectedHandles(w, m_pState)) {
      Queue(w, FindAppliance(w, hAppliance)->hLibrary, [hAppliance, bLoops]() -> Callback {
        SApplianceHandle* p = FindAppliance(World(), hAppliance);
        if (!p || !p->pFake) return nullptr;
        (bLoops ? p->loops : p->decoders).clear();
        (bLoops ? p->bLoopsAvailable : p->bDecodersAvailable) = false;
        qx::ArrayNotice pfn = bLoops ? p->pfnLoop : p->pfnDecoder;
        if (!pfn) return nullptr;
        return [pfn, hAppliance, pUser = p->pUser, bLoops] {
          // No bytes and a count of 0, but the record size is still that of the cleared kind.
          pfn(hAppliance, qx::kKindCleared, nullptr, bLoops ? qx::rec::kLoopSize : qx::rec::kDecoderSize, 0, pUser);
        };
      });
    }
  });
}

void CQXFakeAppliance::SetDriverInfo(const std::vector<SQXDriverInfo>& infos) {
  Locked([&](SWorld&) { m_pState->driverInfo = infos; });
}

uint32_t CQXFakeAppliance::AddPassing(SQXPassingInfo passing) {
  uint32_t nId = 0;
  Locked([&](SWorld& w) {
    // An id of 0 asks for the next free number. On a new appliance AddPassing and then
    // AddAuxEvent, both without ids, return 1 and 2.
    nId = passing.nId ? passing.nId : m_pState->nNextId++;
    passing.nId = nId;
    // A local time of 0 means not given and is derived: time 1000 with offset 50 becomes 1050.
    if (!passing.nLocalTime) passing.nLocalTime = passing.nTime + m_pState->nZoneOffset;
    Image image = QXRecordImage(passing);
    // Kept and sent under one lock, so a subscriber gets the passing from the store or live,
    // depending on which side of this call it subscribed.
    m_pState->passings.push_back({passing.nTime, nId, image});
    for (Handle h : SubscribedEvents(w, m_pState, qx::kEventPassings))
      QueueEvent(w, h, qx::kEventPassings, qx::kKindLive, image, qx::rec::kPassingSize, 1);
  });
  return nId;
}

uint32_t CQXFakeAppliance::AddAuxEvent(SQXAuxInfo event) {
  uint32_t nId = 0;
  Locked([&](SWorld& w) {
    nId = event.nId ? event.nId : m_pState->nNextId++;
    event.nId = nId;
    if (!event.nLocalTime) event.nLocalTime = event.nTime + m_pState->nZoneOffset;
    Image image = QXRecordImage(event);
    // Kept even without subscribers, so a later subscription can still get it from the store.
    m_pState->events.push_back({event.nTime, nId, image});
    for (Handle h : SubscribedEvents(w, m_pState, qx::kEventAuxiliary))
      QueueEvent(w, h, qx::kEventAuxiliary, qx::kKindLive, image, qx::rec::kAuxSize, 1);
  });
  return nId;
}

namespace {

void Resend(const std::shared_ptr<SFake>& pFake, uint32_t nId, bool bAux) {
  Locked([&](SWorld& w) {
    for (const SFake::SKept& kept : bAux ? pFake->events : pFake->passings) {
      if (kept.nId != nId) continue;
      // Works on a copy, so the kept record stays unmarked and later subscriptions get it without
      // the resent flag.
      Image image = kept.image;
      const uint32_t nFlagsAt = bAux ? qx::rec::kAuxFlags : qx::rec::kPassingFlags;
      // Flags are stored lowest byte first, so the second byte holds bits 8 to 15; the shift moves
      // the flag into that byte.
      image[nFlagsAt + 1] |= static_cast<uint8_t>(qx::rec::kFlagResent >> 8);
      const uint32_t nKind = bAux ? qx::kEventAuxiliary : qx::kEventPassings;
      for (Handle h : SubscribedEvents(w, pFake, nKind))
        QueueEvent(w, h, nKind, qx::kKindLive, image, static_cast<uint32_t>(image.size()), 1);
      // Stops at the first record with this id. An id that is not kept sends nothing.
      return;
    }
  });
}

}  // namespace

void CQXFakeAppliance::ResendPassing(uint32_t nId) { Resend(m_pState, nId, false); }
void CQXFakeAppliance::ResendAuxEvent(uint32_t nId) { Resend(m_pState, nId, true); }

void CQXFakeAppliance::SendStatus(const SQXStatusInfo& status) {
  // A status is not kept, so handles that subscribe later do not see it.
  Locked([&](SWorld& w) {
    for (Handle h : SubscribedEvents(w, m_pState, qx::kEventStatus))
      QueueEvent(w, h, qx::kEventStatus, qx::kKindLive, QXRecordImage(status), qx::rec::kStatusSize, 1);
  });
}

void CQXFakeAppliance::ClearEventData(uint32_t nEventKind) {
  Locked([&](SWorld& w) {
    // Only tells the subscribers; the kept passings and events stay and go to later subscriptions.
    for (Handle h : SubscribedEvents(w, m_pState, nEventKind)) QueueEvent(w, h, nEventKind, qx::kKindCleared, {}, 0, 0);
  });
}

// Sends record bytes exactly as given and leaves the lists of the appliance and of the handles
// untouched. The count is limited to the whole records present: 100 bytes with record size 32 and
// count 5 give 3.
void CQXFakeAppliance::DeliverRaw(bool bObject, uint32_t nDataKind, uint32_t nKind, const std::vector<uint8_t>& records,
                                  uint32_t nRecordSize, uint32_t nCount) {
  // A library never hands out more records than it holds.
  if (nRecordSize == 0)
    nCount = 0;
  else
    nCount = std::min<uint32_t>(nCount, static_cast<uint32_t>(records.size() / nRecordSize));
  Locked([&](SWorld& w) {
    if (!bObject) {
      // Event data needs a subscription to the kind; object data below goes to each connected
      // handle that has a notice set.
      for (Handle h : SubscribedEvents(w, m_pState, nDataKind)) QueueEvent(w, h, nDataKind, nKind, records, nRecordSize, nCount);
      return;
    }
    for (Handle hAppliance : ConnectedHandles(w, m_pState)) {
      Queue(w, FindAppliance(w, hAppliance)->hLibrary, [=]() -> Callback {
        SApplianceHandle* p = FindAppliance(World(), hAppliance);
        if (!p || !p->pFake) return nullptr;
        qx::ArrayNotice pfn = nDataKind == qx::kObjectLoops ? p->pfnLoop : p->pfnDecoder;
        if (!pfn) return nullptr;
        return [=, pUser = p->pUser] { pfn(hAppliance, nKind, records.data(), nRecordSize, nCount, pUser); };
      });
    }
  });
}

void CQXFakeAppliance::SendState(uint32_t nState) {
  Locked([&](SWorld& w) {
    for (Handle h : ConnectedHandles(w, m_pState)) {
      // These two states end the connection and bring the connect notice with 0. Any other state
      // is only reported and the connection stays.
      if (nState == qx::kStateLost || nState == qx::kStateDisconnected)
        QueueEnd(w, h, nState);
      else
        QueueState(w, h, nState);
    }
  });
}

bool CQXFakeAppliance::IsConnected() const {
  std::lock_guard<std::mutex> lock(World().mutex);
  // True as soon as Connect has been accepted and false as soon as Disconnect is called, in both
  // cases before Process has told the client.
  return !ConnectedHandles(World(), m_pState).empty();
}
