#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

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
// replaces that subscription, wherever it is. The views a console holds, and the views open in
// all, are capped (module settings kMaxViewsPerConsoleKey and kMaxViewsKey); an open beyond
// either cap is logged and answered with MSG_VIEW_CLOSE, and nothing is created.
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

  CViewGenerator(CBaseModule* pManager, CViewData* pData, CPracticeTable* pPracticeTable);
  ~CViewGenerator() override;
  CViewGenerator(const CViewGenerator&) = delete;
  CViewGenerator& operator=(const CViewGenerator&) = delete;

  std::unique_ptr<CMessage> OnMessage(CMessage& request) override;
  void CloseClientViews(const CModuleAddress& module, int64_t nHandle) override;
  void DeleteAllViews() override;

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
  // The subscriptions the console holds over every open view.
  uint32_t CountConsoleViews(const CModuleAddress& console) const;

 private:
  // Reads a counted name of at most kMaxViewName bytes; false when the request cannot give one.
  static bool ReadName(CMessage& request, std::string& strName);
  void Drop(const CMessage& request, const std::string& strWhy);
  void Send(std::unique_ptr<CMessage> pMessage);
  // Takes the console's subscription with the handle out of every view, deleting the views
  // left without one, except pKeep.
  void ReplaceSubscription(const CModuleAddress& console, uint32_t nHandle, const CBaseView* pKeep);

  CBaseModule* m_pManager;
  CViewData* m_pData;
  CPracticeTable* m_pPracticeTable;
  CObjectVector<CBaseView> m_Views;               // owns the open views, in creation order
  std::map<std::string, CViewFactory> m_Registry;  // byte-wise order
  uint32_t m_nFrameBytes = CBaseView::kDefaultFrameBytes;
  uint32_t m_nMaxViewsPerConsole = kDefaultMaxViewsPerConsole;
  uint32_t m_nMaxViews = kDefaultMaxViews;
};
