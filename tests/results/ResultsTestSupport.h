#pragma once
// A run with a track and categories of its own for lap rows and section results, passings
// made in one line, and a log writer that keeps what it is told.
#include <memory>
#include <string>
#include <vector>

#include "kernel/KernelSender.h"
#include "kernel/Message.h"
#include "kernel/ZBLogWriter.h"
#include "model/BaseCategory.h"
#include "model/BaseCategoryContainer.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"

namespace resultstest {

constexpr int64_t kSecond = 1000000;

struct SLogItem {
  std::string label;
  std::string text;
  uint8_t nPriority;
};

class CCaptureLog : public CZBLogWriter {
 public:
  void Log(const std::string& label, const std::string& text, uint8_t nPriority, uint32_t) override {
    items.push_back({label, text, nPriority});
  }
  std::vector<SLogItem> items;
};

// The owner of a client list: keeps what the list sends and what it logs.
class CCaptureSender : public CKernelSender {
 public:
  void KernelSendMessage(CMessage* pMessage) override { sent.emplace_back(pMessage); }
  void Log(const std::string& label, const std::string& text, uint8_t nPriority, uint32_t) override {
    items.push_back({label, text, nPriority});
  }
  std::vector<std::unique_ptr<CMessage>> sent;
  std::vector<SLogItem> items;
};

// A run that holds its track and category container itself, as the live copies will.
class CTestRun : public CBaseRun {
 public:
  CTestRun() {
    m_pTrack = &track;
    m_pCategories = &categories;
    SetId(0x40000001);
  }
  ~CTestRun() override {
    m_pTrack = nullptr;
    m_pCategories = nullptr;
  }

  CBaseTimeline& AddTimeline(int32_t nId, uint8_t nOrder, uint8_t nFlags = 0x02) {
    auto* p = new CBaseTimeline();
    p->SetId(nId);
    p->SetOrder(nOrder);
    p->SetFlags(nFlags);
    track.GetTimelines().SetAt(static_cast<uint32_t>(nId), p);
    track.GetTimelineList().Add(p);
    return *p;
  }
  // A section between two non-pit timelines has a track-section index; a pit section has not.
  CBaseSection& AddSection(uint8_t nId, uint8_t nOrder, uint8_t nTrackIndex, double dLength = 0.1,
                           uint32_t nEntry = 255, uint32_t nExit = 255, uint8_t nFlags = 0x02) {
    auto* p = new CBaseSection();
    p->SetId(nId);
    p->SetOrder(nOrder);
    p->SetLength(dLength);
    p->SetTimelines(nEntry, nExit);
    p->SetFlags(nFlags);
    p->SetIndexes(nTrackIndex, nTrackIndex == 255 ? 0 : 255);
    track.GetSections().SetAt(nId, p);
    track.GetSectionList(0).Add(p);
    return *p;
  }
  CBaseTimeline* FindTimelineOf(int32_t nId) { return track.FindTimeline(static_cast<uint32_t>(nId)); }
  CBaseCategory& AddCategory(int32_t nId, uint8_t nFinishMethod, uint16_t nDistance, int64_t nRaceTime) {
    auto* p = new CBaseCategory();
    p->SetId(nId);
    p->SetFinishMethod(nFinishMethod, 255);
    p->SetRaceDistance(nDistance, 255);
    p->SetRaceTime(nRaceTime, 255);
    categories.GetCategories().SetAt(static_cast<uint32_t>(nId), p);
    return *p;
  }

  CBaseTrack track;
  CBaseCategoryContainer categories;
};

// A passing at a time of day, with its bits (kind in bits 2-4) and calculated bits.
inline std::unique_ptr<CBasePassing> MakePassing(int32_t nId, int64_t nTime, uint8_t nBits = 0, uint8_t nCalculated = 0,
                                                 uint8_t nDriver = 0) {
  auto p = std::make_unique<CBasePassing>(nId);
  p->SetTime(nTime);
  p->SetBits(nBits);
  p->SetCalculatedBits(nCalculated);
  p->SetDriver(nDriver);
  p->SetTransponder(1000 + nId);
  p->SetTimelineId(1);
  p->SetHits(12);
  p->SetStrength(90);
  p->SetNoise(3);
  return p;
}

}  // namespace resultstest
