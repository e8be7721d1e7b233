#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "foundation/ObjectVector.h"
#include "results/ViewService.h"
#include "views/BaseView.h"
#include "views/ViewRegistry.h"

class CParameters;

// The view service of the Result Manager: it lists the registered view names, opens a view by
// name for a console (or shares an open one with the same name and equal parameters),
// subscribes the console with its handle and sends it the definition and every row, and
// removes subscriptions again, deleting the views that no console uses any more.
//
// Requests are outside input. An open is decoded whole before anything is made: name (at most
// kMaxViewName bytes), handle, then the parameter set (counts checked against the bytes
// left, at most kMaxParameters entries). A request cut short before its handle is logged and
// dropped; any later failure, an unregistered name or a view that cannot be made is logged
// and answered with MSG_VIEW_CLOSE (name, handle), and nothing is created.
//
// A console's handle names one subscription: an open with a handle the console already uses
// replaces that subscription, wherever it is. The views a console holds, the views open in all
// and the heap all open views hold are capped (module settings kMaxViewsPerConsoleKey,
// kMaxViewsKey and kMaxViewMegabytesKey); an open beyond a cap is logged and answered with
// MSG_VIEW_CLOSE, and nothing is created. A view that passes the heap cap while it fills (its
// rows come in steps) is closed for its consoles the same way. A console's dropped requests are
// logged once a minute, with their number.
//
// A console is the process at the other end of a link, whatever module its requests name: the
// link stamps the peer's process and computer on every message, so a peer cannot pass for
// several consoles by naming several modules. A module of this process is a console of its own.
// Each console holds a share of the heap cap (kMaxConsoleMegabytesKey, an eighth of it by
// default), so that whatever one console opens, the others can still open the views a race
// needs. A view is charged to the consoles that follow it in equal parts; sharing a view that is
// open already adds no heap and is never refused for it. A new view that would take a console
// beyond its share is refused as at the cap; a view that fills (or is made again) beyond the
// share of one of its consoles is closed for that console, and the others keep it.
//
// Views that fill in steps (CBaseView::IsFilling) get their steps from MSG_RESULT_VIEW_STEP,
// which the generator posts to the module's own queue: the module's other messages, other
// consoles' passings among them, are handled between two steps.
//
// A console whose link's window has no room for a change is sent the latest state of what
// changed (CBaseView) as acknowledgements open the window: the link tells the generator's room
// watch, which posts MSG_RESULT_VIEW_ROOM to the module's own queue (one at a time, however many
// links tell it), and the generator's tick looks too, so what a link waits for ends with its
// acknowledgements or the tick, whichever comes first. Either sends what the subscriptions hold,
// the holds of a link in turn.
//
// Views made before the module had its data show nothing of it: when the data arrives whole
// (RebuildAllViews), each is made again and sent again to its subscriptions; one made whole that
// passes the heap cap is closed for them.
//
// The module, the data and the practice table must outlive the generator. Everything runs on
// the module's thread.
class CViewGenerator : public CViewService {
 public:
  static constexpr uint32_t kMaxViewName = 1024;
  static constexpr size_t kMaxParameters = 4096;
  // Module setting: the largest rows message in bytes (below the link's frame cap).
  static constexpr const char* kFrameBytesKey = "viewframebytes";
  static constexpr uint32_t kMaxFrameBytes = 128u << 20;
  // Module settings: the subscriptions one console may hold, and the views open in all. The
  // defaults stand well above what twenty consoles open.
  static constexpr const char* kMaxViewsPerConsoleKey = "views/maxperconsole";
  static constexpr const char* kMaxViewsKey = "views/max";
  static constexpr uint32_t kDefaultMaxViewsPerConsole = 256;
  static constexpr uint32_t kDefaultMaxViews = 2048;
  // Module setting: the heap all open views may hold, in megabytes. The default holds twenty
  // consoles' views of a race of 300 riders over 100 laps, each console with a listing of all
  // 30,000 laps of its own (about 11 MB each) besides its result views.
  static constexpr const char* kMaxViewMegabytesKey = "views/maxmegabytes";
  static constexpr uint32_t kDefaultMaxViewMegabytes = 512;
  // Module setting: the heap the views of one console may hold, in megabytes. The default, an
  // eighth of the heap cap as a console's views are an eighth of the views in all, holds a
  // console's views of a race of 400 riders over 275 laps (a listing of all its laps is about
  // 40 MB) and leaves room for seven more consoles that take as much.
  static constexpr const char* kMaxConsoleMegabytesKey = "views/maxmegabytesperconsole";
  static constexpr uint32_t kDefaultMaxConsoleMegabytes = 64;
  // A console's dropped requests are logged at most once in this time, with their number; so
  // many consoles are followed at once (beyond them every drop is logged).
  static constexpr int64_t kDropLogMillis = 60000;
  static constexpr size_t kMaxDropRecords = 1024;

  CViewGenerator(CBaseModule* pManager, CViewData* pData, CPracticeTable* pPracticeTable);
  ~CViewGenerator() override;
  CViewGenerator(const CViewGenerator&) = delete;
  CViewGenerator& operator=(const CViewGenerator&) = delete;

  std::unique_ptr<CMessage> OnMessage(CMessage& request) override;
  void CloseClientViews(const CModuleAddress& module, int64_t nHandle) override;
  void DeleteAllViews() override;
  void RebuildAllViews() override;
  void OnTick() override;
  // One step of the views that fill in steps, for at most the step time in all; another step is
  // posted while any still fills.
  void OnFillStep();

  // The reply to MSG_VIEW_LIST: u32 count and every registered name, in byte-wise order.
  std::unique_ptr<CMessage> SendViewList(const CMessage& request);
  void OpenView(CMessage& request);
  void OnCloseView(CMessage& request);
  // The first open view with that name and parameters equal to the given ones, or null.
  CBaseView* FindView(const std::string& strName, const CParameters& params);
  void SendCloseReply(const std::string& strName, const CModuleAddress& to, uint32_t nHandle);
  void DeleteView(CBaseView* pView);
  // A line per open view (CBaseView::Describe), or "No connected views found.\r\n".
  std::string DescribeViews();

  // Puts a factory beside a registered name; false for a name that is not registered.
  bool SetFactory(const std::string& strName, CViewFactory factory);
  bool IsRegistered(const std::string& strName) const { return m_Registry.count(strName) != 0; }
  size_t GetRegisteredCount() const { return m_Registry.size(); }
  CObjectVector<CBaseView>& GetViews() { return m_Views; }
  CPracticeTable* GetPracticeTable() const { return m_pPracticeTable; }
  void SetFrameBytes(uint32_t nBytes);
  uint32_t GetFrameBytes() const { return m_nFrameBytes; }
  // Caps below 1 count as 1.
  void SetViewCaps(uint32_t nPerConsole, uint32_t nInAll);
  uint32_t GetMaxViewsPerConsole() const { return m_nMaxViewsPerConsole; }
  uint32_t GetMaxViews() const { return m_nMaxViews; }
  // The subscriptions the console (the link peer of the address) holds over every open view.
  uint32_t CountConsoleViews(const CModuleAddress& console) const;
  // The heap cap of all open views in bytes (below 1 MB counts as 1 MB), and what they hold.
  void SetMaxViewBytes(uint64_t nBytes);
  uint64_t GetMaxViewBytes() const { return m_nMaxViewBytes; }
  uint64_t GetViewBytes() const;
  // The heap one console's views may hold in bytes (below 1 MB counts as 1 MB), and the part of
  // the open views' heap charged to the console of the address: each view it follows in equal
  // parts with the other consoles that follow it.
  void SetMaxConsoleViewBytes(uint64_t nBytes);
  uint64_t GetMaxConsoleViewBytes() const { return m_nMaxConsoleViewBytes; }
  uint64_t GetConsoleViewBytes(const CModuleAddress& console) const;
  // How long a step of the filling views runs, in microseconds.
  void SetStepMicros(int64_t nMicros) { m_nStepMicros = nMicros > 0 ? nMicros : 1; }

 private:
  // Reads a counted name of at most kMaxViewName bytes; false when the request cannot give one.
  static bool ReadName(CMessage& request, std::string& strName);
  void Drop(const CMessage& request, const std::string& strWhy);
  void Drop(const CModuleAddress& from, uint16_t nMessageId, const std::string& strWhy);
  void Send(std::unique_ptr<CMessage> pMessage);
  // Takes the console's subscription with the handle out of every view, deleting the views
  // left without one, except pKeep.
  void ReplaceSubscription(const CModuleAddress& console, uint32_t nHandle, const CBaseView* pKeep);
  // A new view of the registered name, opened with the parameters; null when it cannot be made.
  CBaseView* MakeView(const std::string& strName, const CParameters& params);
  // Every subscription of the view is answered with MSG_VIEW_CLOSE (logged) and the view goes.
  void CloseView(CBaseView* pView, const std::string& strWhy);
  // The console an address belongs to: the link peer's process and computer; a module of this
  // process stands for itself.
  CModuleAddress ConsoleOf(const CModuleAddress& address) const;
  // The consoles that follow the view, each once.
  std::vector<CModuleAddress> ConsolesOf(const CBaseView& view) const;
  // Closes the view for each of its consoles that it takes beyond its share, as CloseView does
  // for all of them, until none is; the view goes when none is left. False when it went.
  bool KeepToShares(CBaseView* pView);
  // The definition and the rows to every subscription of the view.
  void SendToSubscriptions(CBaseView& view);
  void PostStep();
  // The console's dropped requests of the last minute, logged as one line at its end.
  struct SDrops {
    int64_t nSince = 0;
    uint32_t nCount = 0;
    uint16_t nMessageId = 0;
    std::string strWhy;
  };
  struct SAddressOrder {
    bool operator()(const CModuleAddress& a, const CModuleAddress& b) const {
      return std::tie(a.nComputerId, a.nProcessId, a.nModuleId) < std::tie(b.nComputerId, b.nProcessId, b.nModuleId);
    }
  };
  void LogDrop(const CModuleAddress& from, uint16_t nMessageId, const std::string& strWhy, uint32_t nMore);

  CBaseModule* m_pManager;
  CViewData* m_pData;
  CPracticeTable* m_pPracticeTable;
  CObjectVector<CBaseView> m_Views;               // owns the open views, in creation order
  std::map<std::string, CViewFactory> m_Registry;  // byte-wise order
  uint32_t m_nFrameBytes = CBaseView::kDefaultFrameBytes;
  uint32_t m_nMaxViewsPerConsole = kDefaultMaxViewsPerConsole;
  uint32_t m_nMaxViews = kDefaultMaxViews;
  uint64_t m_nMaxViewBytes = uint64_t{kDefaultMaxViewMegabytes} << 20;
  uint64_t m_nMaxConsoleViewBytes = uint64_t{kDefaultMaxConsoleMegabytes} << 20;
  int64_t m_nStepMicros = CBaseView::kDefaultStepMicros;
  bool m_bStepPosted = false;
  // Posts MSG_RESULT_VIEW_ROOM when a link the views wait for has room; told from the links'
  // threads, and cut off from the module when the generator goes.
  class CRoomWatch;
  std::shared_ptr<CRoomWatch> m_pRoomWatch;
  // What the subscriptions hold goes as their links have room.
  void CatchUpHolds();
  // The view the next step begins with, so that every filling view moves on.
  size_t m_nNextFill = 0;
  // One entry per console that had a request dropped in the last minute; entries go at the
  // minute's end.
  std::map<CModuleAddress, SDrops, SAddressOrder> m_drops;
};
