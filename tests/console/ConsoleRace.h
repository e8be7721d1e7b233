#pragma once
// The test console's commands that build a race on the server over its link, and its decoder.
// Objects are made through the Data Manager (module 4) as any console makes them; the id the
// server gives an object is kept under a name of the script's choosing, and "$NAME" in a later
// word stands for it (see ViewConsoleMain.cpp for the commands).
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "console/ConsoleDecoder.h"
#include "console/ViewConsole.h"
#include "results/LapRow.h"

namespace console {

constexpr uint16_t kDataManager = 4;

class CRaceCommands {
 public:
  CRaceCommands(CViewConsole& session, LineFn out, int64_t nTimeoutMillis)
      : m_session(session), m_out(std::move(out)), m_nTimeout(nTimeoutMillis) {}

  // Runs the command when it is one of these: true, with its line written; false otherwise.
  bool Run(const std::vector<std::string>& words);
  // The word with "$NAME" replaced by the id kept under NAME (a name not kept stays as it is).
  std::string Substitute(const std::string& strWord) const;

 private:
  std::unique_ptr<CMessage> Ask(uint16_t nId, const std::function<void(CMessage&)>& write, uint16_t nModule = kDataManager);
  // Keeps the id under the name and writes "WHAT NAME ID".
  void Keep(const std::string& strWhat, const std::string& strName, int64_t nId);
  bool Start(int32_t nRun);
  // The run becomes the current run, which takes the passings from now on.
  bool MakeCurrent(int32_t nRun);
  // A flag of the state for the category (-1: every category) at the time, as a console's lap
  // of the run; the green flag for every category by default.
  bool GiveFlag(int32_t nRun, int64_t nTime, uint8_t nState = CLapRow::kFlagStateStarted, int32_t nCategory = -1);
  // A console's manual passing of the transponder at the timeline and time; it waits for the
  // passing's lap unless told not to.
  bool GiveManualPassing(int32_t nRun, uint32_t nTransponder, int32_t nTimeline, int64_t nTime, bool bWaitForLap);
  // The lap record added to the run's table by the Result Manager (which the console follows),
  // or, when not waited for, sent to it.
  bool GiveLap(int32_t nRun, CLapRecord lap, bool bWaitForLap = true);
  // A time word of a command: MILLIS after the last green flag, or +MILLIS from now on the
  // server's clock.
  static bool IsFromNow(const std::string& strMillis);
  int64_t TimeOf(const std::string& strMillis) const;
  // A transponder's passings of the timeline at the times, given to the Data Manager in one
  // message; true when the current run took them all.
  bool Cross(uint32_t nTransponder, int32_t nTimeline, const std::vector<int64_t>& times);
  // The passings the Data Manager holds for the run (-1: the passing file) with the earliest and
  // latest time of day; -1 when it does not answer.
  int64_t Passings(int32_t nRun, int64_t& nEarliest, int64_t& nLatest);
  bool Feed(const std::string& strCount);

  CViewConsole& m_session;
  LineFn m_out;
  int64_t m_nTimeout;
  // What a run was made with, to change its flags later.
  struct SRunForm {
    int32_t nEvent;
    uint8_t nType;
    uint16_t nFlags;
    std::string strName;
  };
  std::function<void(CMessage&)> RunForm(int32_t nId, const SRunForm& form) const;

  std::map<std::string, std::string> m_names;
  std::map<int32_t, SRunForm> m_runs;
  std::unique_ptr<CConsoleDecoder> m_pDecoder;
  // The time of the last green flag the console gave.
  int64_t m_nGreenTime = 0;
  // The run made current last (current RUN), for which crossings are given.
  int32_t m_nCurrentRun = -1;
};

}  // namespace console
