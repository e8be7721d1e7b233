#pragma once
// Builders of the Data Manager's container payloads and observers that write what the
// mirrors' subjects tell into the shared call log, with the touched and removed lists as the
// notified owner holds them during the call.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dataclient/DataTestSupport.h"
#include "model/BaseAnnouncementContainer.h"
#include "model/BaseCategoryContainer.h"
#include "model/BaseCompetitorContainer.h"

namespace datactest {

// A competitor entry: id, then the record, with its number, transponder numbers and category.
inline void WriteCompetitor(CZBBuffer& b, int32_t nId, const std::string& strNumber,
                            const std::vector<uint32_t>& transponders = {}, int32_t nCategory = -1) {
  CBaseCompetitor competitor;
  competitor.SetId(nId);
  competitor.SetCategory(nCategory);
  competitor.SetNumber(strNumber);
  for (size_t i = 0; i < transponders.size(); ++i) competitor.SetTransponder(static_cast<int>(i), transponders[i]);
  competitor.Serialize(b, false);
}

inline void WriteCategory(CZBBuffer& b, int32_t nId, const std::string& strName, int32_t nParentId = -1) {
  CBaseCategory category;
  category.SetId(nId);
  category.SetName(strName);
  category.SetParentId(nParentId);
  category.Serialize(b, false);
}

inline void WriteAnnouncement(CZBBuffer& b, int32_t nId, const std::string& strText) {
  CBaseAnnouncement announcement;
  announcement.SetId(nId);
  announcement.SetText(strText);
  announcement.SetTimestamp(1000 + nId);
  announcement.Serialize(b, false);
}

template <class T>
std::string Ids(const CObjectVector<T>& list) {
  std::string s;
  for (const T* p : list) s += (s.empty() ? "" : ",") + Str(p->GetId());
  return s.empty() ? "-" : s;
}

// "<what>:<kind>:<touched>/<removed>:<tag>"; the lists are read from the containers the
// functions give, during the call.
class CContainerWatcher : public CCompetitorsObserver, public CAnnouncementsObserver, public CCategoriesObserver {
 public:
  CContainerWatcher(CallLog& log, std::function<CBaseCompetitorContainer*()> competitors,
                    std::function<CBaseAnnouncementContainer*()> announcements,
                    std::function<CBaseCategoryContainer*()> categories)
      : m_log(log), m_competitors(competitors), m_announcements(announcements), m_categories(categories) {}
  ~CContainerWatcher() override = default;

  void OnNotify(int32_t nKind, CCompetitorsSubject*, int64_t nTag) override {
    CBaseCompetitorContainer* p = m_competitors();
    Note("competitors", nKind, p ? Ids(p->GetTouched()) + "/" + Ids(p->GetRemoved()) : "none", nTag);
  }
  void OnNotify(int32_t nKind, CAnnouncementsSubject*, int64_t nTag) override {
    CBaseAnnouncementContainer* p = m_announcements();
    Note("announcements", nKind, p ? Ids(p->GetTouched()) + "/" + Ids(p->GetRemoved()) : "none", nTag);
  }
  void OnNotify(int32_t nKind, CCategoriesSubject*, int64_t nTag) override {
    CBaseCategoryContainer* p = m_categories();
    Note("categories", nKind, p ? Ids(p->GetTouched()) + "/" + Ids(p->GetRemoved()) : "none", nTag);
  }

 private:
  void Note(const char* pszWhat, int32_t nKind, const std::string& strLists, int64_t nTag) {
    m_log.push_back(std::string(pszWhat) + ":" + Str(nKind) + ":" + strLists + ":" + Str(nTag));
  }
  CallLog& m_log;
  std::function<CBaseCompetitorContainer*()> m_competitors;
  std::function<CBaseAnnouncementContainer*()> m_announcements;
  std::function<CBaseCategoryContainer*()> m_categories;
};

inline std::vector<std::string> LinesStarting(const CallLog& log, const std::vector<std::string>& starts) {
  std::vector<std::string> out;
  for (const std::string& s : log)
    for (const std::string& start : starts)
      if (s.rfind(start, 0) == 0) {
        out.push_back(s);
        break;
      }
  return out;
}

// The ids and ids of what a sent request carries after the owner id: "<id>#<inner>:<owner>".
inline std::string SentHead(CMessage& m) {
  m.Rewind();
  const int32_t nOwner = m.GetInt();
  return Str(m.m_nId) + "#" + Str(m.m_nInnerId) + ":" + Str(nOwner);
}

// The log's lines with those starts, in order, each "sent:" line as "sent:<message id>".
inline std::vector<std::string> Trace(SClient& c, const std::vector<std::string>& starts) {
  std::vector<std::string> out;
  size_t nSent = 0;
  for (const std::string& line : c.log) {
    if (line.rfind("sent:", 0) == 0) {
      if (nSent < c.module.m_sent.size()) out.push_back("sent:" + Str(c.module.m_sent[nSent++]->m_nId));
      continue;
    }
    for (const std::string& start : starts)
      if (line.rfind(start, 0) == 0) {
        out.push_back(line);
        break;
      }
  }
  return out;
}

// --- tracks ---------------------------------------------------------------------------------

inline void WriteTimeline(CZBBuffer& b, int32_t nId, uint8_t nOrder, uint8_t nFlags = 0) {
  CBaseTimeline timeline;
  timeline.SetId(nId);
  timeline.SetOrder(nOrder);
  timeline.SetFlags(nFlags);
  timeline.SetName("T" + Str(nId));
  timeline.Serialize(b, false);
}

inline void WriteSection(CZBBuffer& b, uint8_t nId, uint8_t nOrder, uint32_t nEntry, uint32_t nExit,
                         uint8_t nFlags = 0) {
  CBaseSection section;
  section.SetId(nId);
  section.SetOrder(nOrder);
  section.SetTimelines(nEntry, nExit);
  section.SetFlags(nFlags);
  section.SetName("S" + Str(nId));
  section.Serialize(b, false);
}

// A snapshot holding one track with the timelines and sections that the functions write (each
// a count and the entries), and else nothing.
inline std::function<void(CMessage&)> TrackSnapshot(int32_t nTrackId, const std::function<void(CMessage&)>& timelines,
                                                    const std::function<void(CMessage&)>& sections) {
  return [=](CMessage& m) {
    for (int i = 0; i < 4; ++i) m.WriteUInt(0);
    m.WriteUInt(1);
    Track(nTrackId, "Velodrome")->Serialize(m, false);
    timelines(m);
    sections(m);
    m.WriteUInt(0);
    m.WriteInt(0);
    m.WriteUInt(0);
    m.WriteInt(0);
    m.WriteInt(0);
    CParameters().WriteValues(m);
  };
}

}  // namespace datactest
