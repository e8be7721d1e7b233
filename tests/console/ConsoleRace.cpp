#include "console/ConsoleRace.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "datamanager/DataProtocol.h"
#include "foundation/TimeText.h"
#include "kernel/MessageIds.h"
#include "model/BaseAnnouncement.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseMerge.h"
#include "model/BasePassing.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "model/BinaryFields.h"
#include "results/LapRow.h"

namespace console {

namespace {

int64_t Number(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 0); }

// The words from the index on, joined by blanks (a name or a text).
std::string Rest(const std::vector<std::string>& words, size_t nFirst) {
  std::string s;
  for (size_t i = nFirst; i < words.size(); ++i) s += (s.empty() ? "" : " ") + words[i];
  return s;
}

constexpr uint32_t kEventBit = 0x80000000u;
constexpr uint32_t kRunBit = 0x40000000u;
constexpr uint32_t kMergeBit = 0x20000000u;

}  // namespace

std::string CRaceCommands::Substitute(const std::string& strWord) const {
  const size_t n = strWord.find('$');
  if (n == std::string::npos) return strWord;
  const auto it = m_names.find(strWord.substr(n + 1));
  return it == m_names.end() ? strWord : strWord.substr(0, n) + it->second;
}

std::unique_ptr<CMessage> CRaceCommands::Ask(uint16_t nId, const std::function<void(CMessage&)>& write, uint16_t nModule) {
  return m_session.Ask(nModule, nId, write, m_nTimeout);
}

void CRaceCommands::Keep(const std::string& strWhat, const std::string& strName, int64_t nId) {
  m_names[strName] = std::to_string(static_cast<uint32_t>(nId));
  m_out(strWhat + " " + strName + " " + m_names[strName]);
}

bool CRaceCommands::Run(const std::vector<std::string>& w) {
  const std::string& c = w[0];
  const size_t n = w.size();
  std::unique_ptr<CMessage> p;
  if (c == "data" && n == 1) {
    p = Ask(MSG_SUBSCRIBE, [](CMessage& m) { m.WriteUInt(1).WriteUInt(kDataProtocolWord); });
    if (p && p->m_nId == MSG_SUBSCRIBE)
      m_out("data " + p->GetString());
    else
      m_out("error data");
  } else if (c == "track" && n >= 3) {
    p = Ask(MSG_TRACK_ADDED, [&](CMessage& m) {
      CBaseTrack track;
      track.SetName(Rest(w, 2));
      track.SetLength(250.0);
      track.Serialize(m, false);
    });
    if (p) Keep("track", w[1], p->GetInt());
  } else if (c == "timeline" && n >= 5) {
    p = Ask(MSG_TIMELINE_ADDED, [&](CMessage& m) {
      CBaseTimeline timeline;
      timeline.SetId(static_cast<int32_t>(Number(w[2])));
      timeline.SetFlags(static_cast<uint8_t>(Number(w[3])));
      timeline.SetOrder(static_cast<uint8_t>(Number(w[2]) >> 8));
      timeline.SetName(Rest(w, 4));
      m.WriteUInt(static_cast<uint32_t>(Number(w[1])));
      timeline.Serialize(m, false);
    });
    if (p) m_out("timeline " + w[2]);
  } else if (c == "section" && n >= 6) {
    p = Ask(MSG_SECTION_ADDED, [&](CMessage& m) {
      CBaseSection section;
      section.SetId(static_cast<uint8_t>(Number(w[2])));
      section.SetOrder(static_cast<uint8_t>(Number(w[2])));
      section.SetTimelines(static_cast<uint32_t>(Number(w[3])), static_cast<uint32_t>(Number(w[4])));
      section.SetLength(125.0);
      section.SetName(Rest(w, 5));
      m.WriteUInt(static_cast<uint32_t>(Number(w[1])));
      section.Serialize(m, false);
    });
    if (p) m_out("section " + w[2]);
  } else if (c == "event" && n >= 5) {
    p = Ask(MSG_EVENT_ADDED, [&](CMessage& m) {
      CBaseEvent event;
      event.SetId(0);
      event.SetName(Rest(w, 4));
      event.SetTrackId(static_cast<int32_t>(Number(w[2])));
      event.SetParentId(static_cast<int32_t>(Number(w[3])));
      event.Serialize(m, false);
    });
    if (p) Keep("event", w[1], p->GetUInt());
  } else if (c == "run" && n >= 6) {
    SRunForm form{static_cast<int32_t>(Number(w[2])), static_cast<uint8_t>(Number(w[3])),
                  static_cast<uint16_t>(Number(w[4])), Rest(w, 5)};
    p = Ask(MSG_RUN_ADDED, RunForm(0, form));
    if (p) {
      const int32_t nRun = p->GetInt();
      m_runs[nRun] = form;
      // The flags are a change of the run once it is made.
      p = Ask(MSG_RUN_MODIFIED, RunForm(nRun, form));
      if (p) Keep("run", w[1], nRun);
    }
  } else if (c == "merge" && n >= 6) {
    p = Ask(MSG_MERGE_ADDED, [&](CMessage& m) {
      CBaseMerge merge;
      merge.SetId(0);
      merge.SetName(Rest(w, 5));
      merge.SetEventId(static_cast<int32_t>(Number(w[2])));
      merge.SetType(static_cast<uint8_t>(Number(w[3])));
      merge.SetFlags(0x02);
      char szSource[16];
      std::snprintf(szSource, sizeof szSource, "%X", static_cast<uint32_t>(Number(w[4])));
      merge.GetParameters().Set("XML", std::string("<MERGE><RESULTS id=\"") + szSource + "\"/><COLLECTOR/></MERGE>");
      merge.Serialize(m, false);
    });
    if (p) Keep("merge", w[1], p->GetUInt());
  } else if (c == "follow" && n == 2) {
    const uint32_t nId = static_cast<uint32_t>(Number(w[1]));
    const uint16_t nRequest = nId & kEventBit ? MSG_EVENT_SUBSCRIBE : nId & kRunBit ? MSG_RUN_SUBSCRIBE : MSG_MERGE_SUBSCRIBE;
    p = Ask(nRequest, [&](CMessage& m) { m.WriteUInt(nId); });
    if (p) m_out("following " + w[1]);
  } else if (c == "category" && n >= 4) {
    p = Ask(MSG_CATEGORY_ADDED, [&](CMessage& m) {
      CBaseCategory category;
      category.SetName(Rest(w, 3));
      m.WriteInt(static_cast<int32_t>(Number(w[2])));
      category.Serialize(m, false);
    });
    if (p) {
      p->GetInt();
      Keep("category", w[1], p->GetInt());
    }
  } else if (c == "timetrial" && n >= 6) {
    // The first start on a whole second, that many milliseconds from now at least.
    const int64_t nFirst = ((GetNow() + Number(w[3]) * 1000) / kOneSecond + 1) * kOneSecond;
    p = Ask(MSG_CATEGORY_ADDED, [&](CMessage& m) {
      CBaseCategory category;
      category.SetName(Rest(w, 5));
      // The run's date is 0: the offset alone places the start, less the zone's shift.
      category.SetStartTimeOffset(static_cast<int32_t>(nFirst / kOneSecond + GetTimeZoneBiasSeconds()));
      category.SetCompetitorInterval(static_cast<int32_t>(Number(w[4])));
      m.WriteInt(static_cast<int32_t>(Number(w[2])));
      category.Serialize(m, false);
    });
    if (p) {
      p->GetInt();
      Keep("category", w[1], p->GetInt());
      m_nGreenTime = nFirst;
    }
  } else if ((c == "competitor" && n >= 7) || (c == "starter" && n >= 8)) {
    const bool bStarter = c == "starter";
    p = Ask(MSG_COMPETITOR_ADDED, [&](CMessage& m) {
      CBaseCompetitor rider;
      rider.SetNumber(w[3]);
      rider.SetTransponder(0, static_cast<uint32_t>(Number(w[4])));
      rider.SetCategory(static_cast<int32_t>(Number(w[5])));
      if (bStarter) rider.SetStartPosition(static_cast<uint16_t>(Number(w[6])));
      rider.SetLastName(Rest(w, bStarter ? 7 : 6));
      m.WriteInt(static_cast<int32_t>(Number(w[2]))).WriteUInt(1);
      rider.Serialize(m, false);
    });
    if (p) {
      p->GetInt();
      p->GetUInt();
      Keep("competitor", w[1], p->GetInt());
    }
  } else if (c == "announcement" && n >= 4) {
    p = Ask(MSG_ANNOUNCEMENT_ADDED, [&](CMessage& m) {
      CBaseAnnouncement announcement;
      announcement.SetKind(static_cast<uint8_t>(Number(w[2])));
      announcement.SetText(Rest(w, 3));
      announcement.SetTimestamp(1000000);
      m.WriteInt(static_cast<int32_t>(Number(w[1])));
      announcement.Serialize(m, false);
    });
    if (p) m_out("announcement " + w[1]);
  } else if (c == "translation" && n >= 3) {
    p = Ask(MSG_TX_TRANSLATION_ADDED,
            [&](CMessage& m) { m.WriteInt(static_cast<int32_t>(Number(w[1]))).WriteString(Rest(w, 2)); });
    if (p) m_out("translation " + w[1]);
  } else if (c == "decoder" && n == 2) {
    m_pDecoder = std::make_unique<CConsoleDecoder>();
    m_out(m_pDecoder->Connect(static_cast<uint16_t>(Number(w[1])), m_nTimeout) ? "decoder" : "error decoder");
    return true;
  } else if (c == "feed" && n == 2) {
    if (!Feed(w[1])) m_out("timeout feed");
    return true;
  } else if (c == "passings" && (n == 2 || n == 3)) {
    // With a count, asked again until the server holds that many.
    const int32_t nRun = static_cast<int32_t>(Number(w[1]));
    const int64_t nAtLeast = n == 3 ? Number(w[2]) : 0;
    int64_t nFirst = 0, nLast = 0, nCount = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_nTimeout);
    while ((nCount = Passings(nRun, nFirst, nLast)) < nAtLeast && nCount >= 0 &&
           std::chrono::steady_clock::now() < deadline)
      m_session.PumpUntil([] { return false; }, 100);
    if (nCount < nAtLeast)
      m_out((nCount < 0 ? "error passings " : "timeout passings ") + w[1]);
    else
      m_out("passings " + w[1] + " " + std::to_string(nCount) + " " + std::to_string(nFirst) + " " + std::to_string(nLast));
    return true;
  } else if (c == "start" && n == 2) {
    if (!Start(static_cast<int32_t>(Number(w[1])))) m_out("error start " + w[1]);
    return true;
  } else if (c == "current" && n == 2) {
    if (!MakeCurrent(static_cast<int32_t>(Number(w[1])))) m_out("error current " + w[1]);
    else m_out("current " + w[1]);
    return true;
  } else if (c == "green" && (n == 3 || n == 4)) {
    // That many milliseconds ago on the program clock: in force at once.
    const int64_t nFlag = GetNow() - Number(w[2]) * 1000;
    if (!GiveFlag(static_cast<int32_t>(Number(w[1])), nFlag, CLapRow::kFlagStateStarted,
                  n == 4 ? static_cast<int32_t>(Number(w[3])) : -1)) {
      m_out("error green " + w[1]);
    } else {
      m_nGreenTime = nFlag;
      m_out("green " + w[1] + " " + std::to_string(nFlag));
    }
    return true;
  } else if (c == "release" && n == 2) {
    // Giving a flag or a manual passing subscribed the console to the run's rows; this ends it,
    // so that the run's views alone keep its result table.
    const int32_t nRun = static_cast<int32_t>(Number(w[1]));
    if (!m_session.Post(kResultManager, MSG_RESULT_UNSUBSCRIBE, [nRun](CMessage& m) { m.WriteInt(nRun); }))
      m_out("error release " + w[1]);
    else
      m_out("released " + w[1]);
    return true;
  } else if (c == "flag" && n == 5) {
    if (!GiveFlag(static_cast<int32_t>(Number(w[1])), m_nGreenTime + Number(w[4]) * 1000,
                  static_cast<uint8_t>(Number(w[2])), static_cast<int32_t>(Number(w[3]))))
      m_out("error flag " + w[1]);
    else
      m_out("flag " + w[1]);
    return true;
  } else if (c == "manual" && n == 4) {
    // Ahead of the clock it makes its lap only when its time comes: the console does not wait.
    if (!GiveManualPassing(m_nCurrentRun, static_cast<uint32_t>(Number(w[1])), static_cast<int32_t>(Number(w[2])),
                           TimeOf(w[3]), !IsFromNow(w[3])))
      m_out("error manual " + w[1]);
    else
      m_out("manual " + w[1]);
    return true;
  } else if (c == "crossing" && n == 4) {
    if (!Cross(static_cast<uint32_t>(Number(w[1])), static_cast<int32_t>(Number(w[2])), {TimeOf(w[3])}))
      m_out("error crossing " + w[1]);
    else
      m_out("crossing " + w[1]);
    return true;
  } else if (c == "record" && n == 2) {
    // The decoder's clock moved by that much for the one passing, as a corrupted time would be.
    const uint32_t nBefore = m_pDecoder ? m_pDecoder->GetRecords() : 0;
    // The link is read meanwhile, as while the capture is fed.
    if (!m_pDecoder || !m_pDecoder->AskRecord(TimeOf(w[1]) - GetNow()) ||
        !m_session.PumpUntil([&] { return m_pDecoder->GetRecords() > nBefore || !m_pDecoder->IsConnected(); }, m_nTimeout) ||
        m_pDecoder->GetRecords() == nBefore)
      m_out("error record " + w[1]);
    else
      m_out("record " + std::to_string(m_pDecoder->GetRecordTransponder()));
    return true;
  } else if (c == "crossings" && n == 6) {
    std::vector<int64_t> times;
    for (int64_t i = 0; i < Number(w[5]); ++i) times.push_back(m_nGreenTime + (Number(w[3]) + i * Number(w[4])) * 1000);
    if (!Cross(static_cast<uint32_t>(Number(w[1])), static_cast<int32_t>(Number(w[2])), times))
      m_out("error crossings " + w[1]);
    else
      m_out("crossings " + w[1] + " " + std::to_string(times.size()));
    return true;
  } else {
    return false;
  }
  if (!p) m_out("error " + Rest(w, 0));
  return true;
}

std::function<void(CMessage&)> CRaceCommands::RunForm(int32_t nId, const SRunForm& form) const {
  return [nId, form](CMessage& m) {
    CBaseRun run;
    run.SetId(nId);
    run.SetName(form.strName);
    run.SetEventId(form.nEvent);
    run.SetType(form.nType);
    run.SetMinimumLapTime(0);
    run.SetFlags(form.nFlags);
    run.Serialize(m, false);
  };
}

bool CRaceCommands::Feed(const std::string& strCount) {
  if (!m_pDecoder) return false;
  const size_t nCount = strCount == "all" ? m_pDecoder->GetTotal() : static_cast<size_t>(Number(strCount));
  m_pDecoder->Release(nCount);
  const size_t nTarget = m_pDecoder->GetReleased();
  // The link is read meanwhile: the views follow the passings as they come.
  if (!m_session.PumpUntil([&] { return m_pDecoder->GetSent() >= nTarget || !m_pDecoder->IsConnected(); }, m_nTimeout))
    return false;
  m_out("fed " + std::to_string(m_pDecoder->GetSent()));
  return m_pDecoder->GetSent() >= nTarget;
}

int64_t CRaceCommands::Passings(int32_t nRun, int64_t& nEarliest, int64_t& nLatest) {
  std::unique_ptr<CMessage> p = Ask(MSG_RUN_PASSINGS, [nRun](CMessage& m) {
    m.WriteInt(nRun);
    if (nRun == -1) m.WriteUInt(0).WriteUInt(0xFFFFFFFF);
  });
  if (!p) return -1;
  p->GetInt();
  const uint32_t nCount = p->GetUInt();
  nEarliest = nLatest = 0;
  for (uint32_t i = 0; i < nCount && !p->IsFailed(); ++i) {
    CBasePassing passing(p->GetInt());
    ReadBinaryWhole(passing, *p);
    // The time of day as a client reckons it, from the decoder's clock and its offset.
    const int64_t nTime = passing.CalculateTimeOfDay(false);
    if (i == 0 || nTime < nEarliest) nEarliest = nTime;
    if (i == 0 || nTime > nLatest) nLatest = nTime;
  }
  if (nRun != -1) m_session.Post(kDataManager, MSG_RUN_PASSINGS_RELEASE, [nRun](CMessage& m) { m.WriteInt(nRun); });
  return p->IsFailed() ? -1 : nCount;
}

// The run becomes the current run, which takes the passings from now on (the practice table
// stops), and its green flag is given just after the latest passing the server holds: what
// came before is before the start, what comes after counts.
bool CRaceCommands::Start(int32_t nRun) {
  int64_t nEarliest = 0, nLatest = 0;
  const int64_t nCount = Passings(-1, nEarliest, nLatest);
  if (nCount <= 0 || !MakeCurrent(nRun)) return false;
  // A flag counts from its time on the server's clock; the capture's decoder clock may put its
  // passings after that, and the flag must be in force before the run's first passing.
  if (!GiveFlag(nRun, std::min(nLatest + 1000, GetNow()))) return false;
  m_out("started " + std::to_string(static_cast<uint32_t>(nRun)) + " " + std::to_string(nCount));
  return true;
}

bool CRaceCommands::Cross(uint32_t nTransponder, int32_t nTimeline, const std::vector<int64_t>& times) {
  // The Data Manager stores a client's passings for the run they name, the current one here, and
  // tells every client which it took.
  const std::unique_ptr<CMessage> p = m_session.Ask(kDataManager, MSG_PASSINGS_ADDED, [&](CMessage& m) {
    // The run and the count; each passing's form begins with its id.
    m.WriteInt(m_nCurrentRun).WriteInt(static_cast<int32_t>(times.size()));
    for (int64_t nTime : times) {
      CBasePassing passing(0);
      passing.SetTime(nTime);
      passing.SetTransponder(static_cast<int32_t>(nTransponder));
      passing.SetTimelineId(nTimeline);
      passing.SetHits(10);
      passing.SetStrength(100);
      passing.Serialize(m, false);
    }
  }, m_nTimeout, false, [&](CMessage& m) {
    // The Data Manager announces the passings of every client and its own (a flag's passing
    // that the Result Manager stores) alike: these are the run's passings of the transponder at
    // the times given.
    if (m.GetInt() != m_nCurrentRun || m.GetInt() <= 0) return false;
    CBasePassing passing(m.GetInt());
    if (!ReadBinaryWhole(passing, m)) return false;
    return passing.GetTransponder() == static_cast<int32_t>(nTransponder) && passing.GetTimelineId() == nTimeline &&
           std::find(times.begin(), times.end(), passing.GetTimeOfDay()) != times.end();
  });
  if (!p) return false;
  p->GetInt();
  return p->GetInt() == static_cast<int32_t>(times.size()) && !p->IsFailed();
}

bool CRaceCommands::MakeCurrent(int32_t nRun) {
  const auto it = m_runs.find(nRun);
  if (it == m_runs.end()) return false;
  it->second.nFlags |= CBaseRun::kFlagCurrent | CBaseRun::kFlagPassings;
  if (!Ask(MSG_RUN_MODIFIED, RunForm(nRun, it->second))) return false;
  m_nCurrentRun = nRun;
  return true;
}

bool CRaceCommands::GiveFlag(int32_t nRun, int64_t nTime, uint8_t nState, int32_t nCategory) {
  CLapRecord flag;
  flag.nFlags = static_cast<uint32_t>(CLapRow::kKindFlag) << 2 | static_cast<uint32_t>(nState) << 16;
  flag.nPassingTime = nTime;
  flag.nCategoryId = nCategory;
  return GiveLap(nRun, flag);
}

bool CRaceCommands::GiveManualPassing(int32_t nRun, uint32_t nTransponder, int32_t nTimeline, int64_t nTime,
                                      bool bWaitForLap) {
  CLapRecord passing;
  passing.nFlags = static_cast<uint32_t>(CLapRow::kKindManual) << 2;
  passing.nPassingTime = nTime;
  passing.nTransponder = nTransponder;
  passing.nTimelineId = static_cast<uint32_t>(nTimeline);
  return GiveLap(nRun, passing, bWaitForLap);
}

bool CRaceCommands::IsFromNow(const std::string& strMillis) { return !strMillis.empty() && strMillis[0] == '+'; }

int64_t CRaceCommands::TimeOf(const std::string& strMillis) const {
  return (IsFromNow(strMillis) ? GetNow() : m_nGreenTime) + Number(strMillis) * 1000;
}

bool CRaceCommands::GiveLap(int32_t nRun, CLapRecord lap, bool bWaitForLap) {
  if (!Ask(MSG_RESULT_ROWS, [&](CMessage& m) { m.WriteInt(nRun); }, kResultManager)) return false;
  if (!bWaitForLap)
    return m_session.Post(kResultManager, MSG_RESULT_LAP, [&](CMessage& m) {
      m.WriteInt(nRun);
      lap.WriteClient(m);
    });
  // A lap added is not answered but announced to the table's subscribers, as every lap the
  // table adds is: the answer is the lap of this kind at this time (cut to the millisecond on
  // its way through the Data Manager), of this transponder when it is a rider's.
  const uint8_t nKind = static_cast<uint8_t>(lap.nFlags >> 2 & 7);
  return m_session.Ask(kResultManager, MSG_RESULT_LAP, [&](CMessage& m) {
    m.WriteInt(nRun);
    lap.WriteClient(m);
  }, m_nTimeout, false, [&](CMessage& m) {
    CLapRecord added;
    if (m.GetInt() != nRun || !added.Read(m) || (added.nFlags >> 2 & 7) != nKind) return false;
    const int64_t nApart = added.nPassingTime - lap.nPassingTime;
    if (nApart <= -1000 || nApart >= 1000) return false;
    return nKind == CLapRow::kKindFlag || added.nTransponder == lap.nTransponder;
  }) != nullptr;
}

}  // namespace console
