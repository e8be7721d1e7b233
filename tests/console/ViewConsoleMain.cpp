// The test console: a program of its own that links to a server over loopback, subscribes to
// its Result Manager and keeps one client view per handle. It runs the commands of its standard
// input, one a line, in order; a command that waits gives up after --timeout milliseconds.
//
//   link PORT                        linked | error link
//   subscribe [FULL [VERSION]]       subscribed TEXT | refused | timeout subscribe
//   list                             views COUNT NAME...
//   open HANDLE NAME [KEY=VALUE]...  open HANDLE
//   wait HANDLE                      ready HANDLE ROWS (definition and first complete set)
//   await HANDLE KIND COUNT          seen HANDLE KIND COUNT (changes of the kind so far)
//   send MODULE ID                   sent (an empty message to a module of the server)
//   close HANDLE                     closed HANDLE NAME
//   sort HANDLE KEY asc|desc         sorted HANDLE
//   filter HANDLE MODE CONTAINS [KEY=TEXT]...   filtered HANDLE
//   dump HANDLE                      row HANDLE KEY LABEL TEXT<tab>TEXT... per display row, then end HANDLE
//   xml HANDLE | json HANDLE         xml HANDLE LENGTH, the text, a line feed
//   pump MILLIS                      pumped
//   counts                           count HANDLE NAME ALL ADDED MODIFIED REMOVED per open view
//   changed HANDLE...                changed HANDLE TOTAL per handle, once each has changed since
//                                    the last counts (all kinds together)
//   holds HANDLE COUNT               holds HANDLE ROWS, once the view holds at least COUNT rows
//   gone HANDLE                      gone HANDLE, once the server closed the view
//   ends HANDLE COUNT                holds HANDLE ROWS once the view holds at least COUNT rows, or
//                                    gone HANDLE once the server closed it, whichever comes first
//   shows HANDLE KEY TEXT [ROWS]     shows HANDLE KEY TEXT [ROWS], once that many rows (1 when not
//                                    given) read the text in the column with that language key
//   cell HANDLE ROW KEY              cell HANDLE ROW KEY TEXT (the text of the row's cell in the
//                                    column with that language key)
//   seed HANDLE FILE                 seed HANDLE (its first view messages as a fuzz input)
//   quit
//
// Building a race through the Data Manager; NAME keeps the id the server gives, "$NAME" in any
// later word stands for it; an id that the server refused writes "error ...":
//   data                             data HOST (the console's subscription to the Data Manager)
//   track NAME TEXT...               track NAME ID
//   timeline TRACK ID FLAGS TEXT...  timeline ID
//   section TRACK ID ENTRY EXIT TEXT...   section ID
//   event NAME TRACK PARENT TEXT...  event NAME ID (PARENT -1: a top event)
//   run NAME EVENT TYPE FLAGS TEXT...     run NAME ID
//   merge NAME EVENT KIND SOURCE TEXT...  merge NAME ID (one source, to be calculated)
//   follow ID                        following ID (the containers of an event, run or merge)
//   category NAME OWNER TEXT...      category NAME ID
//   competitor NAME OWNER NUMBER TRANSPONDER CATEGORY TEXT...   competitor NAME ID
//   starter NAME OWNER NUMBER TRANSPONDER CATEGORY POSITION TEXT...   competitor NAME ID (with
//                                    its start position)
//   timetrial NAME OWNER MILLIS INTERVAL TEXT...   category NAME ID (its riders start INTERVAL
//                                    seconds apart by start position, the first on the whole
//                                    second at least MILLIS from now, which later flags,
//                                    crossings and manual passings count from)
//   announcement OWNER KIND TEXT...  announcement OWNER
//   translation TRANSPONDER TEXT...  translation TRANSPONDER
//   decoder PORT                     decoder (the capture's decoder connects to the listen port)
//   feed COUNT|all                   fed SENT (that many passings more, the views followed)
//   start RUN                        started RUN PASSINGS (the run made current, its green flag
//                                    after the PASSINGS the server holds)
//   current RUN                      current RUN (the run made current, no flag given)
//   green RUN MILLIS [CATEGORY]      green RUN TIME (its green flag, that long ago; for every
//                                    category, or for the one given)
//   release RUN                      released RUN (the console's subscription to the run's rows,
//                                    which giving a flag or a manual passing makes, ends)
//   flag RUN STATE CATEGORY MILLIS   flag RUN (a flag of the state, for the category, -1 every
//                                    one, that long after the last green flag)
//   crossing TRANSPONDER TIMELINE MILLIS   crossing TRANSPONDER (a passing that long after the
//                                    last green flag, given to the run made current last)
//   crossings TRANSPONDER TIMELINE MILLIS EVERY COUNT   crossings TRANSPONDER COUNT (that many
//                                    passings, the first that long after the last green flag,
//                                    the others EVERY milliseconds apart, in one message)
//   manual TRANSPONDER TIMELINE MILLIS     manual TRANSPONDER (a console's manual passing that
//                                    long after the last green flag, of the run made current
//                                    last, once its lap came; with +MILLIS not waited for)
//   record MILLIS                    record TRANSPONDER (a made-up passing of the console's
//                                    decoder, the next of its riders 1001, 1002, ... in turn,
//                                    its time that long after the last green flag on a clock
//                                    moved for it alone)
// A MILLIS of crossing, manual or record given as +MILLIS counts from now on the server's clock.
//   passings RUN [COUNT]             passings RUN COUNT EARLIEST LATEST (-1: the passing file;
//                                    with a count, once the server holds at least that many)
//
// Whatever the server sends meanwhile is written too: definition HANDLE COLUMNS, rows HANDLE
// KIND CHANGED ROWS, closed HANDLE NAME, undecodable HANDLE ID REASON, unsubscribed, unlinked.
// A wait that times out writes "timeout ..."; a command that cannot run writes "error ...".
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "console/ConsoleRace.h"
#include "console/ViewConsole.h"

namespace {

void Out(const std::string& strLine) {
  std::fwrite(strLine.data(), 1, strLine.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<std::string> Words(const std::string& strLine) {
  std::istringstream in(strLine);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

uint32_t Number(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0)); }

// KEY=VALUE words into a parameter set.
CParameters ParametersOf(const std::vector<std::string>& words, size_t nFirst) {
  CParameters params;
  for (size_t i = nFirst; i < words.size(); ++i) {
    const size_t n = words[i].find('=');
    if (n != std::string::npos) params.Set(words[i].substr(0, n), words[i].substr(n + 1));
  }
  return params;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t nTimeout = 30000;
  uint32_t nProcess = static_cast<uint32_t>(getpid());
  int64_t nComputer = 0x00000C0C0C0C0C0CLL;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string strOption = argv[i];
    if (strOption == "--timeout")
      nTimeout = std::strtoll(argv[i + 1], nullptr, 10);
    else if (strOption == "--process")
      nProcess = Number(argv[i + 1]);
    else if (strOption == "--computer")
      nComputer = std::strtoll(argv[i + 1], nullptr, 0);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  console::CViewConsole session(nComputer, nProcess, &Out);
  console::CRaceCommands race(session, &Out, nTimeout);
  // Every view's changes of all kinds together, as at the last "counts".
  std::map<uint32_t, int> counted;
  auto total = [&](uint32_t n) {
    int nTotal = 0;
    for (int nKind = 0; nKind < 4; ++nKind) nTotal += session.ChangeCount(n, nKind);
    return nTotal;
  };
  std::string strLine;
  while (std::getline(std::cin, strLine)) {
    std::vector<std::string> w = Words(strLine);
    if (w.empty() || w[0][0] == '#') continue;
    for (std::string& strWord : w) strWord = race.Substitute(strWord);
    if (race.Run(w)) continue;
    const std::string& c = w[0];
    const uint32_t nHandle = w.size() > 1 ? Number(w[1]) : 0;
    CZBView* pView = w.size() > 1 ? session.FindView(nHandle) : nullptr;
    if (c == "quit") break;
    if (c == "link" && w.size() == 2) {
      Out(session.Link(static_cast<uint16_t>(Number(w[1]))) ? "linked" : "error link");
    } else if (c == "subscribe") {
      const uint32_t nFull = w.size() > 1 ? Number(w[1]) : 1;
      const uint32_t nVersion = w.size() > 2 ? Number(w[2]) : console::kResultProtocol;
      if (!session.Subscribe(nFull, nVersion, nTimeout)) Out("timeout subscribe");
    } else if (c == "list") {
      if (!session.List(nTimeout)) Out("timeout list");
    } else if (c == "open" && w.size() >= 3) {
      Out(session.Open(nHandle, w[2], ParametersOf(w, 3)) ? "open " + w[1] : "error open " + w[1]);
    } else if (c == "wait" && w.size() == 2) {
      const bool bReady = session.PumpUntil(
          [&] {
            CZBView* p = session.FindView(nHandle);
            return session.IsClosed(nHandle) || (p && p->HasDefinition() && !p->IsAwaitingRows());
          },
          nTimeout);
      CZBView* p = session.FindView(nHandle);
      if (!bReady)
        Out("timeout wait " + w[1]);
      else if (p)
        Out("ready " + w[1] + " " + std::to_string(p->GetRowCount()));
    } else if (c == "await" && w.size() == 4) {
      const int nKind = static_cast<int>(Number(w[2]));
      const int nCount = static_cast<int>(Number(w[3]));
      if (session.PumpUntil([&] { return session.ChangeCount(nHandle, nKind) >= nCount; }, nTimeout))
        Out("seen " + w[1] + " " + w[2] + " " + std::to_string(session.ChangeCount(nHandle, nKind)));
      else
        Out("timeout await " + w[1]);
    } else if (c == "send" && w.size() == 3) {
      Out(session.Send(static_cast<uint16_t>(Number(w[1])), static_cast<uint16_t>(Number(w[2]))) ? "sent" : "error send");
    } else if (c == "close" && w.size() == 2) {
      if (!session.Close(nHandle, nTimeout)) Out("timeout close " + w[1]);
    } else if (c == "gone" && w.size() == 2) {
      if (session.PumpUntil([&] { return session.IsClosed(nHandle); }, nTimeout))
        Out("gone " + w[1]);
      else
        Out("timeout gone " + w[1]);
    } else if (c == "ends" && w.size() == 3) {
      const int nAtLeast = static_cast<int>(Number(w[2]));
      auto rows = [&] {
        CZBView* p = session.FindView(nHandle);
        return p ? p->GetRowCount() : -1;
      };
      if (!session.PumpUntil([&] { return session.IsClosed(nHandle) || rows() >= nAtLeast; }, nTimeout))
        Out("timeout ends " + w[1]);
      else if (session.IsClosed(nHandle))
        Out("gone " + w[1]);
      else
        Out("holds " + w[1] + " " + std::to_string(rows()));
    } else if (c == "pump" && w.size() == 2) {
      session.PumpUntil([] { return false; }, Number(w[1]));
      Out("pumped");
    } else if (c == "holds" && w.size() == 3) {
      const int nAtLeast = static_cast<int>(Number(w[2]));
      auto rows = [&] {
        CZBView* p = session.FindView(nHandle);
        return p ? p->GetRowCount() : -1;
      };
      if (session.PumpUntil([&] { return rows() >= nAtLeast; }, nTimeout))
        Out("holds " + w[1] + " " + std::to_string(rows()));
      else
        Out("timeout holds " + w[1]);
    } else if (c == "shows" && (w.size() == 4 || w.size() == 5)) {
      const int nRows = w.size() == 5 ? static_cast<int>(Number(w[4])) : 1;
      auto shown = [&] {
        CZBView* p = session.FindView(nHandle);
        const int nColumn = p ? p->FindColumnIndex(w[2]) : -1;
        int nFound = 0;
        for (int i = 0; nColumn >= 0 && i < p->GetDisplayCount(); ++i)
          if (p->GetCellText(p->GetDisplayRow(i), nColumn) == w[3] && ++nFound >= nRows) return true;
        return false;
      };
      Out(session.PumpUntil(shown, nTimeout) ? strLine : "timeout " + strLine);
    } else if (c == "cell" && w.size() == 4) {
      const CZBViewRow* pRow = pView ? pView->FindRow(Number(w[2])) : nullptr;
      const int nColumn = pView ? pView->FindColumnIndex(w[3]) : -1;
      const std::string strAsked = "cell " + w[1] + " " + w[2] + " " + w[3];
      Out(pRow && nColumn >= 0 ? strAsked + " " + pView->GetCellText(pRow, nColumn) : "error " + strAsked);
    } else if (c == "seed" && w.size() == 3) {
      Out(session.WriteSeed(nHandle, w[2], 16) ? "seed " + w[1] : "error seed " + w[1]);
    } else if (c == "changed" && w.size() >= 2) {
      for (size_t i = 1; i < w.size(); ++i) {
        const uint32_t n = Number(w[i]);
        if (session.PumpUntil([&] { return total(n) > counted[n]; }, nTimeout))
          Out("changed " + w[i] + " " + std::to_string(total(n)));
        else
          Out("timeout changed " + w[i]);
      }
    } else if (c == "counts") {
      for (const uint32_t n : session.Handles()) {
        counted[n] = total(n);
        std::string s = "count " + std::to_string(n) + " " + session.FindView(n)->GetName();
        for (int nKind = 0; nKind < 4; ++nKind) s += " " + std::to_string(session.ChangeCount(n, nKind));
        Out(s);
      }
    } else if (!pView) {
      Out("error " + strLine);
    } else if (c == "sort" && w.size() == 4) {
      pView->SetSortColumn(w[2], w[3] != "desc");
      Out("sorted " + w[1]);
    } else if (c == "filter" && w.size() >= 4) {
      std::vector<std::string> keys, texts;
      for (size_t i = 4; i < w.size(); ++i) {
        const size_t n = w[i].find('=');
        keys.push_back(w[i].substr(0, n));
        texts.push_back(n == std::string::npos ? std::string() : w[i].substr(n + 1));
      }
      Out(pView->SetFilter(keys, texts, static_cast<int>(Number(w[2])), Number(w[3]) != 0) ? "filtered " + w[1]
                                                                                           : "error filter " + w[1]);
    } else if (c == "dump") {
      for (int i = 0; i < pView->GetDisplayCount(); ++i) {
        const CZBViewRow* pRow = pView->GetDisplayRow(i);
        std::string s = "row " + w[1] + " " + (pRow->m_bLabelRow ? std::string("-") : std::to_string(pRow->m_nKey)) +
                        " " + std::to_string(pRow->m_nLabel) + " ";
        for (int k = 0; k < pView->GetColumnCount(); ++k) s += (k ? "\t" : "") + pView->GetCellText(pRow, k);
        Out(s);
      }
      Out("end " + w[1]);
    } else if (c == "xml" || c == "json") {
      const std::string strText = c == "xml" ? pView->WriteXml() : pView->WriteJson();
      Out(c + " " + w[1] + " " + std::to_string(strText.size()));
      Out(strText);
    } else {
      Out("error " + strLine);
    }
  }
  return 0;
}
