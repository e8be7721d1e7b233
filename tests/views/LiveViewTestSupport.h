#pragma once
// Views over a real data client: a client bound to a far Data Manager that has read a
// snapshot, whose later broadcasts the tests deliver as the Data Manager would send them; the
// views read it as the Result Manager's views do. Each opened view sends through its own
// module, and a console's copy (CViewReader) takes every message it sends, so the tests see
// exactly what a console would hold.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dataclient/MirrorTestSupport.h"
#include "views/DataClientViewData.h"
#include "views/ViewRegistry.h"
#include "views/ViewTestSupport.h"

namespace liveview {

using namespace datactest;
using viewtest::CViewReader;
using viewtest::CViewTestModule;
using viewtest::SCell;
using viewtest::SRow;

inline const CModuleAddress kConsole(0x30, 200, 0x00000B0000000052);
constexpr uint32_t kHandle = 77;

// One open view with one console subscribed, and that console's copy of it.
struct SOpenView {
  CViewTestModule module;
  std::unique_ptr<CBaseView> pView;
  CViewReader reader;

  // Applies what the view sent since the last call to the console's copy; the message ids in
  // order.
  std::vector<uint16_t> Pump() {
    std::vector<uint16_t> ids;
    for (auto& pMessage : module.Take()) {
      reader.Apply(*pMessage);
      ids.push_back(pMessage->m_nId);
    }
    return ids;
  }
  const SRow* Row(uint32_t nKey) const {
    auto it = reader.Rows().find(nKey);
    return it == reader.Rows().end() ? nullptr : &it->second;
  }
  // The keys of the view's own rows, in sending order.
  std::vector<uint32_t> Keys() const {
    std::vector<uint32_t> keys;
    for (CBaseViewRow* pRow : pView->GetRows()) keys.push_back(pRow->m_nKey);
    return keys;
  }
  // The keys of the console's copy, ascending.
  std::vector<uint32_t> ConsoleKeys() const {
    std::vector<uint32_t> keys;
    for (const auto& entry : reader.Rows()) keys.push_back(entry.first);
    return keys;
  }
};

// A client that has read the snapshot.
struct SLive {
  SClient client;
  CDataClientViewData data{&client.data};

  // Without bRead the client is bound and waits for its snapshot.
  explicit SLive(const SSnapshot& snapshot = SSnapshot(), bool bRead = true) {
    client.Bind(kFar);
    if (bRead) client.Deliver(kFar, MSG_ALL_DATA, Snapshot(snapshot));
    client.Reset();
  }

  // A broadcast of the Data Manager: the payload as the function writes it.
  void Deliver(uint16_t nId, const std::function<void(CMessage&)>& write, int64_t nTag = 0) {
    client.Deliver(kFar, nId, write, nTag);
  }
  // A broadcast about something an owner (run, event, merge) holds: the owner id first.
  void DeliverTo(uint16_t nId, int32_t nOwner, const std::function<void(CMessage&)>& write, int64_t nTag = 0) {
    client.Deliver(kFar, nId, [&](CMessage& m) {
      m.WriteInt(nOwner);
      if (write) write(m);
    }, nTag);
  }

  // Makes the view, opens it with the parameters as the generator does, subscribes the
  // console and sends it the definition and every row.
  template <class TView, class... TArgs>
  std::unique_ptr<SOpenView> Open(const std::string& strName, const CParameters& params, TArgs... args) {
    auto p = std::make_unique<SOpenView>();
    p->pView = std::make_unique<TView>(&p->module, &data, args...);
    return Serve(std::move(p), strName, params);
  }
  // The same with the factory registered under the name; null when it has none.
  std::unique_ptr<SOpenView> OpenNamed(const std::string& strName, const CParameters& params) {
    auto p = std::make_unique<SOpenView>();
    for (const SViewRegistration& r : GetViewRegistrations())
      if (strName == r.pszName && r.factory) {
        SViewContext context;
        context.pModule = &p->module;
        context.pData = &data;
        p->pView.reset(r.factory(context));
      }
    if (!p->pView) return nullptr;
    return Serve(std::move(p), strName, params);
  }

 private:
  std::unique_ptr<SOpenView> Serve(std::unique_ptr<SOpenView> p, const std::string& strName, const CParameters& params) {
    p->pView->Open(params, strName);
    CClient* pClient = p->pView->AddClient(kConsole, kHandle);
    p->pView->SendDefinition(*pClient);
    p->pView->SendAll(*pClient);
    p->Pump();
    return p;
  }
};

inline CParameters Params(const std::vector<std::pair<std::string, std::string>>& values) {
  CParameters params;
  for (const auto& [k, v] : values) params.Set(k, v);
  return params;
}


}  // namespace liveview
