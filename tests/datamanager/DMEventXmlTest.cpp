// The event XML import and export (288, 289) in the Data Manager on a temporary data folder:
// the export of an event's sub-events with their categories and competitors, the import of such
// a text below another event (twice, and across a restart), texts that change nothing, and
// elements whose forms cannot be read; and both through a real kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMCategoryContainer.h"
#include "datamanager/DMCompetitorContainer.h"
#include "datamanager/DMEventList.h"
#include "datamanager/DMEventXml.h"
#include "datamanager/DMRunList.h"
#include "foundation/DebugPrint.h"
#include "foundation/XMLDocument.h"
#include "kernel/LogItem.h"

namespace {

using namespace datatest;

// Client A makes the requests. Client B is counted as the bystander, and it follows an event or
// run when a test has to look into its containers.
const CModuleAddress kClientA = ClientAddress(0x21);
const CModuleAddress kClientB = ClientAddress(0x22);
// The first id a container gives to an added category; later ones count up from it.
constexpr uint32_t kFirstCategory = 0x10000001;

// Writes the body of an event request: the id, then the event's form without its own id. Id 0 asks
// for a new event. The start date also serves as the end date.
std::function<void(CMessage&)> EventRequest(uint32_t nId, const std::string& strName, int32_t nParent,
                                            uint8_t nFlags = 0, uint32_t nStart = 0) {
  return [=](CMessage& m) {
    m.WriteUInt(nId);
    CBaseEvent e;
    e.SetName(strName);
    e.SetParentId(nParent);
    e.SetFlags(nFlags);
    e.SetDates(nStart, nStart);
    CZBBuffer b;
    e.Serialize(b, false);
    m.WriteBytes(b.GetData() + 4, b.GetLength() - 4);
  };
}

// The part of a competitor that the outlines print, so that one line of text shows whether it
// survived an export or import.
struct SRider {
  std::string strRegistration;
  std::string strLastName;
  uint32_t nTransponder;
};

// The categories element at the document's current position, entered:
// "|category Elite: R1 Moreau 101, R2 Dubois 102|category Junior:".
std::string CategoriesOutline(CXMLDocument& doc) {
  std::string out;
  doc.EnterElement();
  while (doc.FindElement()) {
    out += "|" + doc.GetNodeName() + " " + doc.GetAttribute("name") + ":";
    doc.EnterElement();
    while (doc.FindElement("competitors")) {
      doc.EnterElement();
      // The first competitor follows the colon after a space, the later ones after a comma.
      std::string strSeparator = " ";
      while (doc.FindElement()) {
        out += strSeparator + doc.GetAttribute("registration") + " " + doc.GetAttribute("lastname") + " " +
               doc.GetAttribute("transponders");
        strSeparator = ", ";
      }
      doc.LeaveElement();
    }
    doc.LeaveElement();
  }
  doc.LeaveElement();
  return out;
}

// "group Round 1 (Heats)|categories|category Elite: R1 Moreau 101|runs|run Heat 1 +2|categories"
// for the structure of a text of root "groups": what the import and export agree on.
std::string Outline(const std::string& strText) {
  CXMLDocument doc;
  if (!doc.LoadString(strText)) return "(not a document: " + doc.GetResultText() + ")";
  if (!doc.FindElement("/groups") || !doc.EnterElement()) return "(no groups)";
  std::string out;
  while (doc.FindElement()) {
    out += (out.empty() ? "" : "|") + doc.GetNodeName() + " " + doc.GetAttribute("name");
    // Printed only if the attribute is there, so an export without a description gives the bare
    // name.
    if (doc.HasAttribute("description")) out += " (" + doc.GetAttribute("description") + ")";
    doc.EnterElement();
    while (doc.FindElement()) {
      out += "|" + doc.GetNodeName();
      if (doc.GetNodeName() == "categories") out += CategoriesOutline(doc);
      // The categories were handled by the helper, which left the cursor where it was; of the
      // other elements only "runs" has a further level to enter.
      if (doc.GetNodeName() != "runs") continue;
      doc.EnterElement();
      // Takes elements of whatever name below "runs" and prints that name, so an unexpected one
      // would show up in the outline.
      while (doc.FindElement()) {
        out += "|" + doc.GetNodeName() + " " + doc.GetAttribute("name") + " " + doc.GetAttribute("eventdatediff");
        doc.EnterElement();
        while (doc.FindElement("categories")) out += "|categories" + CategoriesOutline(doc);
        doc.LeaveElement();
      }
      doc.LeaveElement();
    }
    doc.LeaveElement();
  }
  return out;
}

class DMEventXmlTest : public CDirectModuleTest {
 protected:
  CDirectDataManager& Start() { return StartFor({kClientA, kClientB}); }
  CDMEventList& Events() { return *m_pModule->GetEventList(); }
  // Returns the id of the new event, or 0 when the module gave no reply.
  uint32_t AddEvent(const std::string& strName, int32_t nParent = -1, uint8_t nFlags = 0, uint32_t nStart = 0) {
    auto pReply = m_pModule->Receive(kClientA, MSG_EVENT_ADDED, EventRequest(0, strName, nParent, nFlags, nStart));
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  // The module returns its lists by a common base type. The cast must succeed, since its result is
  // dereferenced at once.
  CDMRunList& Runs() { return *dynamic_cast<CDMRunList*>(m_pModule->GetList(kRunList)); }
  // A run added (65) or rewritten (66) by client A; its id.
  uint32_t PutRun(uint16_t nId, uint32_t nRunId, const std::string& strName, uint32_t nEvent, uint32_t nDateTime,
                  uint16_t nFlags = 0) {
    auto pReply = m_pModule->Receive(kClientA, nId, [&](CMessage& m) {
      CBaseRun run;
      run.SetId(static_cast<int32_t>(nRunId));
      run.SetName(strName);
      run.SetEventId(static_cast<int32_t>(nEvent));
      run.SetDateTime(nDateTime);
      run.SetFlags(nFlags);
      run.Serialize(m, false);
    });
    return pReply ? Words(Bytes(*pReply)).front() : 0;
  }
  // A category with one rider in the run, added while client A follows the run.
  void FillRun(uint32_t nRun, const std::string& strCategory, const SRider& rider) {
    CDirectDataManager& dm = *m_pModule;
    dm.Receive(kClientA, MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nRun); });
    // Read before the category is added: this is the id it will get, and the rider below refers to
    // it.
    const int32_t nCategory = Runs().FindRun(nRun)->GetCategories()->GetNextId();
    dm.Receive(kClientA, MSG_CATEGORY_ADDED, [&](CMessage& m) {
      m.WriteInt(static_cast<int32_t>(nRun));
      CBaseCategory c;
      c.SetName(strCategory);
      c.Serialize(m, false);
    });
    dm.Receive(kClientA, MSG_COMPETITOR_ADDED, [&](CMessage& m) {
      m.WriteInt(static_cast<int32_t>(nRun)).WriteUInt(1);
      CBaseCompetitor c;
      c.SetRegistration(rider.strRegistration);
      c.SetLastName(rider.strLastName);
      c.SetCategory(nCategory);
      c.SetTransponder(0, rider.nTransponder);
      c.Serialize(m, false);
    });
    dm.Receive(kClientA, MSG_RUN_RELEASE, [=](CMessage& m) { m.WriteUInt(nRun); });
    // Forgets the messages of the preparation, so that a test counts only its own.
    dm.m_sent.clear();
  }
  // Categories with their riders, added by client A while it follows the event, which it then
  // releases: nobody holds the event afterwards.
  void Fill(uint32_t nEvent, const std::vector<std::pair<std::string, std::vector<SRider>>>& categories) {
    CDirectDataManager& dm = *m_pModule;
    dm.Receive(kClientA, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nEvent); });
    // Read once and then counted along with the additions. In a new event Elite gets 0x10000001,
    // Junior 0x10000002 and Masters 0x10000003, and each rider is given the matching id.
    int32_t nCategory = Events().FindEvent(nEvent)->GetCategories()->GetNextId();
    for (const auto& category : categories) {
      // Named, not bound: a lambda may not capture a structured binding before C++20.
      const std::string& strName = category.first;
      const std::vector<SRider>& riders = category.second;
      dm.Receive(kClientA, MSG_CATEGORY_ADDED, [&](CMessage& m) {
        m.WriteInt(static_cast<int32_t>(nEvent));
        CBaseCategory c;
        c.SetName(strName);
        c.Serialize(m, false);
      });
      dm.Receive(kClientA, MSG_COMPETITOR_ADDED, [&](CMessage& m) {
        // One request carries all riders of the category, with their number ahead of them.
        m.WriteInt(static_cast<int32_t>(nEvent)).WriteUInt(static_cast<uint32_t>(riders.size()));
        for (const SRider& r : riders) {
          CBaseCompetitor c;
          c.SetRegistration(r.strRegistration);
          c.SetLastName(r.strLastName);
          c.SetCategory(nCategory);
          c.SetTransponder(0, r.nTransponder);
          c.Serialize(m, false);
        }
      });
      ++nCategory;
    }
    dm.Receive(kClientA, MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nEvent); });
    // Checks the state the tests build on: with nobody following, an export or import has to load
    // the containers itself.
    ASSERT_FALSE(Events().FindEvent(nEvent)->HasContainers());
    dm.m_sent.clear();
  }
  // 289 from client A: the text, or "(no answer)".
  std::string Export(uint32_t nEvent) {
    auto pReply = m_pModule->Receive(kClientA, MSG_EVENT_GROUPS_EXPORT, [=](CMessage& m) { m.WriteUInt(nEvent); });
    if (!pReply) return "(no answer)";
    pReply->Rewind();
    EXPECT_EQ(pReply->GetUInt(), nEvent);
    std::string strText;
    pReply->ReadString(strText);
    EXPECT_EQ(pReply->GetRemaining(), 0u);
    return strText;
  }
  // 288 from client A; true when answered with the event id.
  bool Import(uint32_t nEvent, const std::string& strText) {
    auto pReply = m_pModule->Receive(kClientA, MSG_EVENT_GROUPS_IMPORT, [&](CMessage& m) {
      m.WriteUInt(nEvent).WriteString(strText);
    }, 0x2882);
    if (!pReply) return false;
    EXPECT_EQ(pReply->m_To, kClientA);
    EXPECT_EQ(pReply->m_nInnerId, 0x2882);
    EXPECT_EQ(Words(Bytes(*pReply)), std::vector<uint32_t>{nEvent});
    return true;
  }
  // The sub-event's competitors as "registration:category name", in id order, read while
  // client B follows it.
  std::vector<std::string> Riders(uint32_t nEvent) {
    m_pModule->Receive(kClientB, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nEvent); });
    CDMEvent& event = *Events().FindEvent(nEvent);
    std::vector<std::string> out;
    for (const auto& entry : event.GetCompetitors()->GetCompetitors()) {
      const CBaseCategory* pCategory = event.GetCategories()->Find(entry.second->GetCategory());
      // A category id that leads nowhere gives "?", so a rider with a broken link fails the
      // comparison instead of crashing the test.
      out.push_back(entry.second->GetRegistration() + ":" + (pCategory ? pCategory->GetName() : "?"));
    }
    m_pModule->Receive(kClientB, MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nEvent); });
    return out;
  }
  // In id order, so categories added by a later import come after those of an earlier one.
  std::vector<std::string> CategoryNames(uint32_t nEvent) {
    m_pModule->Receive(kClientB, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nEvent); });
    std::vector<std::string> out;
    for (const auto& entry : Events().FindEvent(nEvent)->GetCategories()->GetCategories())
      out.push_back(entry.second->GetName());
    m_pModule->Receive(kClientB, MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nEvent); });
    return out;
  }
  size_t SentToB(uint16_t nId) const {
    size_t n = 0;
    for (const SSeen& s : m_pModule->m_sent) n += s.nId == nId && s.to == kClientB;
    return n;
  }
  // Returns whole lines, so that a test can look at the message too. Searching backwards from
  // position 0 matches at the very start only, and the colon keeps a longer label from matching.
  std::vector<std::string> Logs(const std::string& strLabel) const {
    std::vector<std::string> out;
    for (const std::string& s : m_pModule->m_logs)
      if (s.rfind(strLabel + ":", 0) == 0) out.push_back(s);
    return out;
  }

};

// A season with one live round of three categories and one deleted round.
class DMEventXmlSeasonTest : public DMEventXmlTest {
 protected:
  void SetUp() override {
    DMEventXmlTest::SetUp();
    Start();
    m_nSeason = AddEvent("Season");
    m_nRound = AddEvent("Round 1", static_cast<int32_t>(m_nSeason));
    m_nGone = AddEvent("Round 0", static_cast<int32_t>(m_nSeason));
    // The request carries the whole record, so name and parent are repeated and only the flag is
    // new.
    m_pModule->Receive(kClientA, MSG_EVENT_MODIFIED,
                       EventRequest(m_nGone, "Round 0", static_cast<int32_t>(m_nSeason), CDMEvent::kFlagDeleted));
    ASSERT_NO_FATAL_FAILURE(Fill(m_nRound, {{"Elite", {{"R1", "Moreau", 101}, {"R2", "Dubois", 102}}},
                                            {"Junior", {{"R3", "Petit", 103}}},
                                            {"Masters", {{"R4", "Lefevre", 104}, {"R5", "Garnier", 105}}}}));
    // An empty event beside the season, used as the target of the imports.
    m_nOther = AddEvent("Season 2027");
    m_pModule->m_sent.clear();
  }
  uint32_t m_nSeason = 0, m_nRound = 0, m_nGone = 0, m_nOther = 0;
};

// The deleted "Round 0" is absent. The same outline is expected of the season and of the event it
// was imported into, which shows that nothing got lost on the way.
const char* const kSeasonOutline =
    "group Round 1|categories|category Elite: R1 Moreau 101, R2 Dubois 102|category Junior: R3 Petit 103"
    "|category Masters: R4 Lefevre 104, R5 Garnier 105|runs";

TEST_F(DMEventXmlSeasonTest, AnExportListsTheLiveSubEventsWithEveryCategoryAndItsCompetitors) {
  const std::string strText = Export(m_nSeason);
  EXPECT_EQ(Outline(strText), kSeasonOutline) << strText;
  // Written while nobody followed the round: its containers are gone again.
  EXPECT_FALSE(Events().FindEvent(m_nRound)->HasContainers());
  // An export only reads, so no client is told anything, although the containers were loaded for
  // it.
  EXPECT_TRUE(m_pModule->m_sent.empty());
  // An event without sub-events exports an empty list; an unknown one is not answered.
  EXPECT_EQ(Outline(Export(m_nOther)), "");
  EXPECT_EQ(Export(0x80000777), "(no answer)");
}

TEST_F(DMEventXmlSeasonTest, AnExportImportedTwiceBelowAnotherEventMatchesAllButTheCategories) {
  const std::string strText = Export(m_nSeason);
  ASSERT_TRUE(Import(m_nOther, strText));
  // The name below the target event is what links the text to a sub-event; the id is a new one.
  const CDMEvent* pRound = Events().FindChildByName(m_nOther, "Round 1");
  ASSERT_NE(pRound, nullptr);
  const uint32_t nRound = pRound->GetEventId();
  // Made (49) and read from its element (50), to every client; its riders added (98).
  EXPECT_EQ(SentToB(MSG_EVENT_ADDED), 1u);
  EXPECT_EQ(SentToB(MSG_EVENT_MODIFIED), 1u);
  EXPECT_EQ(SentToB(MSG_COMPETITOR_ADDED), 5u);
  EXPECT_EQ(SentToB(MSG_COMPETITOR_MODIFIED), 0u);
  // Written by the import's own save.
  EXPECT_FALSE(Events().IsChanged());
  EXPECT_FALSE(Events().FindEvent(nRound)->HasContainers());
  // The riders have to point to the categories of the new event, so each name is looked up there
  // and not in the season.
  EXPECT_EQ(Riders(nRound), (std::vector<std::string>{"R1:Elite", "R2:Elite", "R3:Junior", "R4:Masters", "R5:Masters"}));
  EXPECT_EQ(Outline(Export(m_nOther)), kSeasonOutline);

  // Again: the sub-event and every rider are found; the categories are added a second time and
  // the riders move to the new ones.
  m_pModule->m_sent.clear();
  ASSERT_TRUE(Import(m_nOther, strText));
  EXPECT_EQ(SentToB(MSG_EVENT_ADDED), 0u);
  EXPECT_EQ(SentToB(MSG_COMPETITOR_ADDED), 0u);
  // One message for each rider found again, because its category changed. None is added, as they
  // are recognised by what the text says of them.
  EXPECT_EQ(SentToB(MSG_COMPETITOR_MODIFIED), 5u);
  EXPECT_EQ(Events().FindChildByName(m_nOther, "Round 1")->GetEventId(), nRound);
  // The first three come from the first import and the last three from the second: categories are
  // not matched by name.
  EXPECT_EQ(CategoryNames(nRound), (std::vector<std::string>{"Elite", "Junior", "Masters", "Elite", "Junior", "Masters"}));
  // The containers have to be in memory for the loop below, which goes through the riders
  // directly.
  m_pModule->Receive(kClientB, MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nRound); });
  for (const auto& entry : Events().FindEvent(nRound)->GetCompetitors()->GetCompetitors())
    EXPECT_GE(entry.second->GetCategory(), static_cast<int32_t>(kFirstCategory + 3)) << entry.second->GetRegistration();
  m_pModule->Receive(kClientB, MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nRound); });

  // Everything reaches the files and the store.
  m_pModule->OnTimer();
  m_pModule.reset();
  Start();
  ASSERT_NE(Events().FindEvent(nRound), nullptr);
  EXPECT_EQ(Events().FindEvent(nRound)->GetParentId(), static_cast<int32_t>(m_nOther));
  // Three categories from each of the two imports. The riders below are still five, since the
  // second import matched them.
  EXPECT_EQ(CategoryNames(nRound).size(), 6u);
  EXPECT_EQ(Riders(nRound).size(), 5u);
}

TEST_F(DMEventXmlSeasonTest, TextsThatAreNoImportChangeNothingAndAreNotAnswered) {
  const std::string strText = Export(m_nSeason);
  const size_t nGroup = strText.find("<group ");
  ASSERT_NE(nGroup, std::string::npos);
  // Declares an entity whose content would come from outside the text. The whole text is to be
  // refused, so neither the entity nor the group that uses it may have any effect.
  const std::string strDoctype =
      "<?xml version=\"1.0\"?>\r\n<!DOCTYPE groups [<!ENTITY rider SYSTEM \"file:///etc/passwd\">]>\r\n"
      "<groups><group name=\"&rider;\"/></groups>";
  // One text that must be refused, with the event it is meant for and the label under which the
  // refusal is logged.
  struct SCase {
    const char* pszName;
    uint32_t nEvent;
    std::string strText;
    const char* pszLabel;
  };
  // The first text is a good export that stops before the first "<competitors", with its elements
  // still open. In the last case the text is a complete export, so the event id is the only reason
  // to refuse it, and the label is that of a bad request.
  const std::vector<SCase> cases = {
      {"cut inside a group", m_nOther, strText.substr(0, strText.find("<competitors", nGroup)), "eventxml"},
      {"a document type with an outside entity", m_nOther, strDoctype, "eventxml"},
      {"another root", m_nOther, "<events><group name=\"Round 9\"/></events>", "eventxml"},
      {"two roots", m_nOther, "<groups/><groups/>", "eventxml"},
      {"empty", m_nOther, "", "eventxml"},
      {"unknown event", 0x80000777, strText, "datarequest"},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const int nEvents = Events().GetCount();
    // Cleared for each case, as exactly one line is expected from each.
    m_pModule->m_logs.clear();
    EXPECT_FALSE(Import(c.nEvent, c.strText));
    EXPECT_TRUE(m_pModule->m_sent.empty());
    EXPECT_EQ(Events().GetCount(), nEvents);
    EXPECT_EQ(Logs(c.pszLabel).size(), 1u);
  }
  // The cut text did name "Round 1" before it broke off. The group must not have been made from
  // the part that could still be read.
  EXPECT_EQ(Events().FindChildByName(m_nOther, "Round 1"), nullptr);
}

TEST_F(DMEventXmlTest, ElementsWhoseFormsCannotBeReadAreSkippedWithTheirLineAndTheRestIsImported) {
  Start();
  const uint32_t nEvent = AddEvent("Season");
  const std::string strText =
      "<groups>\r\n"                                                                      // 1
      "<group name=\"Round 1\">\r\n"                                                       // 2
      "<categories>\r\n"                                                                  // 3
      "<category name=\"Elite\">\r\n"                                                     // 4
      "<competitors>\r\n"                                                                 // 5
      "<competitor registration=\"R1\" lastname=\"Moreau\" startpos=\"3\"/>\r\n"          // 6
      "<competitor registration=\"R2\" lastname=\"Dubois\" startpos=\"third\"/>\r\n"      // 7
      "<competitor lastname=\"Nobody\"/>\r\n"                                             // 8
      "<competitor registration=\"R3\" lastname=\"Petit\" points=\"1,5\"/>\r\n"           // 9
      "<competitor registration=\"R4\" points=\"2.5e+06\" unknown=\"x\"><extra/></competitor>\r\n"    // 10
      "</competitors>\r\n"                                                                // 11
      "</category>\r\n"                                                                   // 12
      "<category name=\"Junior\" image=\"300\">\r\n"                                      // 13
      "<competitors><competitor registration=\"R5\"/></competitors>\r\n"                  // 14
      "</category>\r\n"                                                                   // 15
      "<somethingelse/>\r\n"                                                              // 16
      "</categories>\r\n"                                                                 // 17
      "</group>\r\n"                                                                      // 18
      "</groups>\r\n";
  ASSERT_TRUE(Import(nEvent, strText));
  const CDMEvent* pRound = Events().FindChildByName(nEvent, "Round 1");
  ASSERT_NE(pRound, nullptr);
  // R2 and R3 were skipped for a value that can't be read. R5 is absent because the category
  // around it was skipped, and its competitors go with it.
  EXPECT_EQ(Riders(pRound->GetEventId()), (std::vector<std::string>{"R1:Elite", "R4:Elite"}));
  EXPECT_EQ(CategoryNames(pRound->GetEventId()), std::vector<std::string>{"Elite"});
  const std::vector<std::string> logs = Logs("eventxml");
  ASSERT_EQ(logs.size(), 3u);
  // The message names the line, the element and the attribute at fault, so that whoever wrote the
  // text can find the place.
  EXPECT_NE(logs[0].find("line 7: <competitor> skipped: the competitor's \"startpos\""), std::string::npos) << logs[0];
  // A decimal comma is not accepted: "1,5" isn't cut down to 1, the competitor is left out
  // instead.
  EXPECT_NE(logs[1].find("line 9: <competitor> skipped: the competitor's \"points\""), std::string::npos) << logs[1];
  EXPECT_NE(logs[2].find("line 13: <category> skipped: the category's \"image\""), std::string::npos) << logs[2];
}

// The season starts 2026-05-01, the next one 2027-06-10 (00:00 UTC).
constexpr uint32_t kSeasonStart = 1777593600;
// Both starts are whole days since 1970, so a start plus some days plus a time of day can be
// written as a plain sum. This one lies 405 days after the other.
constexpr uint32_t kNextSeasonStart = 1812585600;
constexpr uint32_t kDay = 86400;

TEST_F(DMEventXmlTest, RunsTravelWithTheirDayInTheEventAndTheirCategories) {
  Start();
  const uint32_t nSeason = AddEvent("Season", -1, 0, kSeasonStart);
  // The round itself has no start date. The days of its runs are counted from the season, the
  // event that is exported.
  const uint32_t nRound = AddEvent("Round 1", static_cast<int32_t>(nSeason));
  // Day 2 of the season at 14:30, since 52200 seconds are 14.5 hours. The final is on day 3 at
  // 10:00.
  const uint32_t nHeat = PutRun(MSG_RUN_ADDED, 0, "Heat 1", nRound, kSeasonStart + 2 * kDay + 52200);
  const uint32_t nGone = PutRun(MSG_RUN_ADDED, 0, "Heat 0", nRound, kSeasonStart + 600);
  // The run is made first and then rewritten with the deleted flag; the other values are repeated,
  // as the request replaces the whole run.
  PutRun(MSG_RUN_MODIFIED, nGone, "Heat 0", nRound, kSeasonStart + 600, CBaseRun::kFlagDeleted);
  PutRun(MSG_RUN_ADDED, 0, "Final", nRound, kSeasonStart + 3 * kDay + 36000);
  ASSERT_NO_FATAL_FAILURE(FillRun(nHeat, "Elite", {"R1", "Moreau", 101}));
  const std::string strText = Export(nSeason);
  // Deleted runs are exported, unlike deleted sub-events.
  EXPECT_EQ(Outline(strText),
            "group Round 1|categories|runs|run Heat 1 2|categories|category Elite: R1 Moreau 101"
            "|run Heat 0 0|categories|run Final 3|categories")
      << strText;

  const uint32_t nNext = AddEvent("Season 2027", -1, 0, kNextSeasonStart);
  m_pModule->m_sent.clear();
  ASSERT_TRUE(Import(nNext, strText));
  const uint32_t nNewRound = Events().FindChildByName(nNext, "Round 1")->GetEventId();
  // Made (65) and read from the text (66); the deleted one, found by nobody, is made as well.
  EXPECT_EQ(SentToB(MSG_RUN_ADDED), 3u);
  EXPECT_EQ(SentToB(MSG_RUN_MODIFIED), 3u);
  // The import saved the runs itself; no tick came in between.
  EXPECT_FALSE(Runs().IsChanged());
  CDMRun* pHeat = Runs().FindRunByName(nNewRound, "Heat 1");
  ASSERT_NE(pHeat, nullptr);
  // The day number is kept and the date is not: day 2 of the new season is 12 June 2027, at the
  // same 14:30.
  EXPECT_EQ(pHeat->GetDateTime(), kNextSeasonStart + 2 * kDay + 52200);
  EXPECT_EQ(Runs().FindRunByName(nNewRound, "Final")->GetDateTime(), kNextSeasonStart + 3 * kDay + 36000);

  // A final that has started keeps its settings and date, but takes its categories; nothing is
  // made twice.
  CDMRun* pFinal = Runs().FindRunByName(nNewRound, "Final");
  const uint32_t nFinal = static_cast<uint32_t>(pFinal->GetId());
  // Gives the run a start of its own and marks it as started, so that a change by the next import
  // would show.
  PutRun(MSG_RUN_MODIFIED, nFinal, "Final", nNewRound, 1800000000, CDMRunList::kFlagStarted);
  m_pModule->m_sent.clear();
  // Date, time and the day difference would each move the start if they were applied. The element
  // is called "heat" and not "run", and is matched to the final by its name attribute all the
  // same.
  const std::string strFinalText =
      "<groups><group name=\"Round 1\"><runs><heat name=\"Final\" date=\"2027-06-20\" time=\"12:00:00\" "
      "eventdatediff=\"9\"><categories><category name=\"Elite\"/></categories></heat></runs></group></groups>";
  ASSERT_TRUE(Import(nNext, strFinalText));
  EXPECT_EQ(SentToB(MSG_RUN_ADDED), 0u);
  // Still the start set above: nothing of the text's date reached the started run.
  EXPECT_EQ(Runs().FindRun(nFinal)->GetDateTime(), 1800000000u);
  // The run's categories can only be counted while someone follows it.
  m_pModule->Receive(kClientB, MSG_RUN_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nFinal); });
  // The final had no categories in the export, so this one comes from the second text.
  EXPECT_EQ(Runs().FindRun(nFinal)->GetCategories()->GetCount(), 1);
  m_pModule->Receive(kClientB, MSG_RUN_RELEASE, [=](CMessage& m) { m.WriteUInt(nFinal); });
}

TEST_F(DMEventXmlTest, EventDateDiffMovesTheRunToItsDayOfTheEventOnlyWhenItCan) {
  Start();
  const uint32_t nSeason = AddEvent("Season", -1, 0, kSeasonStart);
  // The date the run's own form gives, whatever the zone the test runs in.
  CXMLDocument form;
  // Goes through the same reading code as the import, without "eventdatediff", and so gives the
  // start that the import falls back on.
  ASSERT_TRUE(form.LoadString("<run date=\"2026-07-04\" time=\"09:15:00\"/>"));
  ASSERT_TRUE(form.FindElement("run"));
  CBaseRun scratch;
  ASSERT_TRUE(scratch.SerializeXml(form, true));
  const uint32_t nOwn = scratch.GetDateTime();
  // The seconds since midnight UTC. A usable difference replaces the day and keeps this part.
  const uint32_t nTimeOfDay = nOwn % kDay;
  struct SCase {
    const char* pszDiff;
    uint32_t nExpected;
    bool bLogged;
  };
  // With "2" the run moves from 4 July to day 2 of the season, 3 May, and with "-1" to 30 April.
  // An empty value is no error and leaves the date alone. The season starts on day 20574 since
  // 1970: 40000 more days give 5233593600 seconds, above the 4294967295 that 32 bits hold, and
  // 20575 fewer give day -1.
  const std::vector<SCase> cases = {
      {"2", kSeasonStart + 2 * kDay + nTimeOfDay, false},
      {"-1", kSeasonStart - kDay + nTimeOfDay, false},
      {"", nOwn, false},
      {"2x", nOwn, true},
      {"99999999999", nOwn, true},
      {"40000", nOwn, true},    // beyond the 32-bit seconds
      {"-20575", nOwn, true},   // before 1970
  };
  int nGroup = 0;
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszDiff);
    m_pModule->m_logs.clear();
    // A new group for each case, so the run is made anew and can't keep the start of the case
    // before.
    const std::string strGroup = "G" + std::to_string(++nGroup);
    ASSERT_TRUE(Import(nSeason, "<groups><group name=\"" + strGroup + "\"><runs><run name=\"R\" date=\"2026-07-04\" "
                                    "time=\"09:15:00\" eventdatediff=\"" + std::string(c.pszDiff) +
                                    "\"/></runs></group></groups>"));
    const CDMRun* pRun = Runs().FindRunByName(Events().FindChildByName(nSeason, strGroup)->GetEventId(), "R");
    ASSERT_NE(pRun, nullptr);
    // After a value that can't be used the run is still there with its own date; only the move to
    // another day is dropped.
    EXPECT_EQ(pRun->GetDateTime(), c.nExpected);
    EXPECT_EQ(Logs("eventxml").size(), c.bLogged ? 1u : 0u);
  }
}

// --- through a real kernel -------------------------------------------------------------------------

class DMEventXmlKernelTest : public DataManagerKernelTest {
 protected:
  void StartTwoClients() {
    SSetup setup;
    setup.clients = {SClientOptions(), SClientOptions()};
    ASSERT_NO_FATAL_FAILURE(StartKernel(setup));
    ASSERT_TRUE(Client(0).WaitSubscribed());
    ASSERT_TRUE(Client(1).WaitSubscribed());
  }
  // Waits for the answer with the number of this question. The message id is returned unchecked,
  // and tests for which a refusal matters compare it themselves.
  SSeen Ask(uint16_t nId, std::function<void(CMessage&)> write) {
    Client(0).Ask(nId, std::move(write), ++m_nAsk);
    SSeen answer;
    EXPECT_TRUE(Client(0).WaitAnswer(m_nAsk, answer));
    return answer;
  }
  // Raised before each use, so that each question has its own number, also after a restart within
  // a test.
  int64_t m_nAsk = 2800;
};

TEST_F(DMEventXmlKernelTest, AConsoleCopiesASeasonBelowAnotherAndFindsItAgainAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(StartTwoClients());
  const uint32_t nSeason = Words(Ask(MSG_EVENT_ADDED, EventRequest(0, "Season", -1)).payload).front();
  const uint32_t nRound = Words(Ask(MSG_EVENT_ADDED, EventRequest(0, "Round 1", static_cast<int32_t>(nSeason))).payload).front();
  const uint32_t nOther = Words(Ask(MSG_EVENT_ADDED, EventRequest(0, "Season 2027", -1)).payload).front();
  // Followed so that the round's containers are loaded before the category and the rider are sent.
  ASSERT_EQ(Ask(MSG_EVENT_SUBSCRIBE, [=](CMessage& m) { m.WriteUInt(nRound); }).nId, MSG_EVENT_SUBSCRIBE);
  Client(0).Send(MSG_CATEGORY_ADDED, [=](CMessage& m) {
    m.WriteInt(static_cast<int32_t>(nRound));
    CBaseCategory c;
    c.SetName("Elite");
    c.Serialize(m, false);
  });
  Client(0).Send(MSG_COMPETITOR_ADDED, [=](CMessage& m) {
    m.WriteInt(static_cast<int32_t>(nRound)).WriteUInt(1);
    CBaseCompetitor c;
    c.SetRegistration("R1");
    c.SetLastName("Moreau");
    // The round is new, so the category sent just before gets the first id.
    c.SetCategory(static_cast<int32_t>(kFirstCategory));
    c.SetTransponder(0, 101);
    c.Serialize(m, false);
  });
  // Seen at client 1, the message shows that the module has handled the rider, so the release that
  // follows can't come too early.
  ASSERT_TRUE(Client(1).WaitReceived(MSG_COMPETITOR_ADDED));
  Client(0).Send(MSG_EVENT_RELEASE, [=](CMessage& m) { m.WriteUInt(nRound); });

  const SSeen exported = Ask(MSG_EVENT_GROUPS_EXPORT, [=](CMessage& m) { m.WriteUInt(nSeason); });
  ASSERT_EQ(exported.nId, MSG_EVENT_GROUPS_EXPORT);
  // The first four bytes are the event id; the text starts after them.
  const std::string strText = StringAt(std::vector<uint8_t>(exported.payload.begin() + 4, exported.payload.end()));
  EXPECT_EQ(Outline(strText), "group Round 1|categories|category Elite: R1 Moreau 101|runs");
  const SSeen imported = Ask(MSG_EVENT_GROUPS_IMPORT, [=](CMessage& m) { m.WriteUInt(nOther).WriteString(strText); });
  EXPECT_EQ(imported.nId, MSG_EVENT_GROUPS_IMPORT);
  // The answer is the event id alone, four bytes with the lowest first.
  EXPECT_EQ(imported.payload, (std::vector<uint8_t>{static_cast<uint8_t>(nOther), static_cast<uint8_t>(nOther >> 8),
                                                    static_cast<uint8_t>(nOther >> 16), static_cast<uint8_t>(nOther >> 24)}));
  // The other console sees the new sub-event and its rider announced.
  ASSERT_TRUE(Client(1).WaitReceived(MSG_EVENT_ADDED, 4));
  ASSERT_TRUE(Client(1).WaitReceived(MSG_COMPETITOR_ADDED, 2));

  m_pKernel.reset();
  m_clients.clear();
  ASSERT_NO_FATAL_FAILURE(StartTwoClients());
  // Asked of the new kernel, so the text is built from what the import had written to disk.
  const SSeen again = Ask(MSG_EVENT_GROUPS_EXPORT, [=](CMessage& m) { m.WriteUInt(nOther); });
  EXPECT_EQ(Outline(StringAt(std::vector<uint8_t>(again.payload.begin() + 4, again.payload.end()))),
            "group Round 1|categories|category Elite: R1 Moreau 101|runs");
}

// Runs whose start the text gives in every form a console may send: each is found or made and
// takes its category; a date read as its first three numbers, whatever follows, sets the
// start; what cannot be read leaves it as it was, one "eventxml" line each.
TEST_F(DMEventXmlKernelTest, EveryRunOfAnImportArrivesWithItsCategoriesWhateverItsDate) {
  ASSERT_NO_FATAL_FAILURE(StartTwoClients());
  const uint32_t nSeason = Words(Ask(MSG_EVENT_ADDED, EventRequest(0, "Season", -1, 0, kSeasonStart)).payload).front();
  const uint32_t nRound =
      Words(Ask(MSG_EVENT_ADDED, EventRequest(0, "Round 1", static_cast<int32_t>(nSeason))).payload).front();
  // Ten minutes into the season's first day, far from the date in the texts, so a start that was
  // kept can't be mistaken for one that was read.
  constexpr uint32_t kBefore = kSeasonStart + 600;
  // The start that the text's "2026-07-04" at "09:15:00" names, and kBefore, as the export
  // writes them in the zone the test runs in.
  const auto formOf = [](uint32_t nStart) {
    CXMLDocument doc;
    doc.LoadString("<run/>");
    doc.FindElement("run");
    CBaseRun run;
    run.SetDateTime(nStart);
    run.SerializeXml(doc, false);
    return doc.GetAttribute("date") + " " + doc.GetAttribute("time");
  };
  // The exporter writes the hour without a leading zero, hence "9:15:00" for a text that says
  // "09:15:00". The table below keeps pointers into both strings, so they must live as long as it
  // does.
  const std::string kRead = "2026-07-04 9:15:00", kKept = formOf(kBefore);
  // One run of the text with its expected outcome. The name is also the key by which the run is
  // found in the import and again in the export.
  const struct {
    const char* pszName;
    const char* pszAttributes;
    bool bHeld;  // added before the import, starting at kBefore
    bool bLogged;
    const char* pszStart;  // null: a new run's own start, which the test does not know
  } cases[] = {
      {"plain", "date=\"2026-07-04\" time=\"09:15:00\"", true, false, kRead.c_str()},
      {"with a time of day", "date=\"2026-07-04T09:00\" time=\"09:15:00\"", true, false, kRead.c_str()},
      {"made, with a time of day", "date=\"2026-07-04T09:00\" time=\"09:15:00\"", false, false, kRead.c_str()},
      {"day first", "date=\"04.07.2026\" time=\"09:15:00\"", true, true, kKept.c_str()},
      {"no calendar day", "date=\"2026-02-30\" time=\"09:15:00\"", true, true, kKept.c_str()},
      {"words", "date=\"soon\" time=\"09:15:00\"", true, true, kKept.c_str()},
      {"made, words", "date=\"soon\"", false, true, nullptr},
      {"no time of day", "date=\"2026-07-04\" time=\"nine\"", true, true, kKept.c_str()},
      {"no lap time", "date=\"2026-07-04\" time=\"09:15:00\" minimumlaptime=\"fast\"", true, true, kRead.c_str()},
  };
  std::string strText = "<groups><group name=\"Round 1\"><runs>";
  size_t nLogged = 0;
  for (const auto& c : cases) {
    if (c.bHeld) {
      const SSeen added = Ask(MSG_RUN_ADDED, [&](CMessage& m) {
        CBaseRun run;
        run.SetId(0);
        run.SetName(c.pszName);
        run.SetEventId(static_cast<int32_t>(nRound));
        run.SetDateTime(kBefore);
        // Given in microseconds: 20 seconds, which the export shows as "0:00:20.000". The case
        // with an unreadable lap time must leave this value in place.
        run.SetMinimumLapTime(20'000'000);
        run.Serialize(m, false);
      });
      ASSERT_EQ(added.nId, MSG_RUN_ADDED) << c.pszName;
    }
    // The category's name contains the run's, so a category that ended up in another run would be
    // noticed.
    strText += std::string("<run name=\"") + c.pszName + "\" " + c.pszAttributes + "><categories><category name=\"" +
               c.pszName + " riders\"/></categories></run>";
    nLogged += c.bLogged;
  }
  strText += "</runs></group></groups>";
  const SSeen imported = Ask(MSG_EVENT_GROUPS_IMPORT, [&](CMessage& m) { m.WriteUInt(nSeason).WriteString(strText); });
  ASSERT_EQ(imported.nId, MSG_EVENT_GROUPS_IMPORT);
  ASSERT_EQ(imported.bNoAnswer, 0u);
  // Log lines reach the test on their own way, not with the answer, so they have to be waited for.
  EXPECT_TRUE(WaitLog("eventxml", nLogged));

  const SSeen exported = Ask(MSG_EVENT_GROUPS_EXPORT, [=](CMessage& m) { m.WriteUInt(nSeason); });
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadString(StringAt(std::vector<uint8_t>(exported.payload.begin() + 4, exported.payload.end()))));
  std::map<std::string, std::vector<std::string>> runs;  // name: start, lap time, categories
  ASSERT_TRUE(doc.FindElement("/groups/group/runs"));
  doc.EnterElement();
  while (doc.FindElement("run")) {
    std::vector<std::string>& seen = runs[doc.GetAttribute("name")];
    // Assigned, not appended: the start and the lap time take places 0 and 1, and the categories
    // follow from place 2.
    seen = {doc.GetAttribute("date") + " " + doc.GetAttribute("time"), doc.GetAttribute("minimumlaptime")};
    doc.EnterElement();
    doc.FindElement("categories");
    doc.EnterElement();
    while (doc.FindElement("category")) seen.push_back(doc.GetAttribute("name"));
    // Two levels were entered, the run and its categories, so two have to be left before the next
    // run can be found.
    doc.LeaveElement();
    doc.LeaveElement();
  }
  // Each case must be there under its own name, whether it was added before or made by the import.
  EXPECT_EQ(runs.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_EQ(runs.count(c.pszName), 1u);
    const std::vector<std::string>& seen = runs[c.pszName];
    // The start, the lap time and exactly one category; a run that lost its category or took a
    // second one stops the test here.
    ASSERT_EQ(seen.size(), 3u);
    if (c.pszStart) EXPECT_EQ(seen[0], c.pszStart);
    // Checked for the cases with an unreadable date too: a bad attribute costs the run that value
    // and not its category.
    EXPECT_EQ(seen[2], std::string(c.pszName) + " riders");
  }
  // In this case the date was good and was applied, while the lap time alone kept its old value.
  EXPECT_EQ(runs["no lap time"][1], "0:00:20.000");
  // Counted again at the end, so that a line beyond the expected ones would be noticed.
  EXPECT_EQ(CountLog("eventxml"), nLogged);
}

// The "time" of an imported run as an organiser writes it, a spreadsheet's "hh:mm" too: hours
// and minutes alone are that time of day; a time past the day's last second (hours of 24 or
// more, minutes or seconds of 60 or more) or none at all leaves the start as it was, with one
// "eventxml" line that names its line and the text. The exporter's "h:mm:ss" reads as before.
TEST_F(DMEventXmlKernelTest, AnImportedTimeOfDayIsReadAsAnOrganiserWritesItOrLeavesTheStart) {
  ASSERT_NO_FATAL_FAILURE(StartTwoClients());
  const uint32_t nSeason = Words(Ask(MSG_EVENT_ADDED, EventRequest(0, "Season", -1, 0, kSeasonStart)).payload).front();
  const uint32_t nRound =
      Words(Ask(MSG_EVENT_ADDED, EventRequest(0, "Round 1", static_cast<int32_t>(nSeason))).payload).front();
  constexpr uint32_t kBefore = kSeasonStart + 600;
  CXMLDocument kept;
  ASSERT_TRUE(kept.LoadString("<run/>"));
  ASSERT_TRUE(kept.FindElement("run"));
  CBaseRun before;
  before.SetDateTime(kBefore);
  before.SerializeXml(kept, false);
  // The old start in the export's own writing and time zone, for comparison with the runs that
  // keep it.
  const std::string kKept = kept.GetAttribute("date") + " " + kept.GetAttribute("time");
  // The rows without a start are the times to be refused: "24:00" is one step past the last hour
  // and "9:15:60" one past the last second, while "23:59:59" just passes. An empty time is not
  // refused and means midnight.
  const struct {
    const char* pszTime;
    const char* pszStart;  // as the export writes it; null: kept as it was, and logged
    // Defaults to true, so a row says so only when its run is to be made by the import.
    bool bHeld = true;     // added before the import, starting at kBefore
  } cases[] = {
      {"09:15", "2026-07-04 9:15:00"},
      {"9:15", "2026-07-04 9:15:00"},
      {"09:15", "2026-07-04 9:15:00", false},
      {"9:15:30", "2026-07-04 9:15:30"},  // the exporter's form
      {"09:15:30", "2026-07-04 9:15:30"},
      {"0:00:00", "2026-07-04 0:00:00"},
      {"23:59:59", "2026-07-04 23:59:59"},
      {"", "2026-07-04 0:00:00"},
      {"24:00:00", nullptr},
      {"25:00:00", nullptr},
      {"24:00", nullptr},
      {"09:75:00", nullptr},
      {"9:99:00", nullptr},
      {"9:75", nullptr},
      {"9:15:60", nullptr},
      {"-9:15:00", nullptr},
      {"9", nullptr},
  };
  // One run a line; the runs' names are their rows.
  std::string strText = "<groups><group name=\"Round 1\"><runs>";
  // Filled while the text is built and compared at the end with the lines the log really names.
  std::map<int, std::string> logged;  // line: time
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string strName = "Row " + std::to_string(i);
    if (cases[i].bHeld) {
      const SSeen added = Ask(MSG_RUN_ADDED, [&](CMessage& m) {
        CBaseRun run;
        run.SetId(0);
        run.SetName(strName);
        run.SetEventId(static_cast<int32_t>(nRound));
        run.SetDateTime(kBefore);
        run.Serialize(m, false);
      });
      ASSERT_EQ(added.nId, MSG_RUN_ADDED) << strName;
    }
    strText += "\n<run name=\"" + strName + "\" date=\"2026-07-04\" time=\"" + cases[i].pszTime +
               "\"><categories><category name=\"" + strName + " riders\"/></categories></run>";
    if (!cases[i].pszStart) logged[static_cast<int>(i) + 2] = cases[i].pszTime;
  }
  strText += "\n</runs></group></groups>";
  const SSeen imported = Ask(MSG_EVENT_GROUPS_IMPORT, [&](CMessage& m) { m.WriteUInt(nSeason).WriteString(strText); });
  ASSERT_EQ(imported.nId, MSG_EVENT_GROUPS_IMPORT);
  ASSERT_EQ(imported.bNoAnswer, 0u);
  EXPECT_TRUE(WaitLog("eventxml", logged.size()));

  const SSeen exported = Ask(MSG_EVENT_GROUPS_EXPORT, [=](CMessage& m) { m.WriteUInt(nSeason); });
  CXMLDocument doc;
  ASSERT_TRUE(doc.LoadString(StringAt(std::vector<uint8_t>(exported.payload.begin() + 4, exported.payload.end()))));
  std::map<std::string, std::pair<std::string, std::string>> runs;  // name: start, first category
  ASSERT_TRUE(doc.FindElement("/groups/group/runs"));
  doc.EnterElement();
  while (doc.FindElement("run")) {
    // A reference into the map, so both values below are stored under the run's name.
    auto& seen = runs[doc.GetAttribute("name")];
    seen.first = doc.GetAttribute("date") + " " + doc.GetAttribute("time");
    doc.EnterElement();
    // Enters the categories only if there are some, so the matching LeaveElement is inside the
    // condition; the run's own is outside.
    if (doc.FindElement("categories") && doc.EnterElement()) {
      if (doc.FindElement("category")) seen.second = doc.GetAttribute("name");
      doc.LeaveElement();
    }
    doc.LeaveElement();
  }
  EXPECT_EQ(runs.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string strName = "Row " + std::to_string(i);
    SCOPED_TRACE(strName + ": \"" + cases[i].pszTime + "\"");
    ASSERT_EQ(runs.count(strName), 1u);
    // A refused time keeps the whole old start: the date beside it could be read, but it isn't
    // applied on its own.
    EXPECT_EQ(runs[strName].first, cases[i].pszStart ? cases[i].pszStart : kKept);
    // Refused or not, the run has to arrive with the category from its own line.
    EXPECT_EQ(runs[strName].second, strName + " riders");
  }

  // One line for each time that was no time of day, naming its line and its text.
  std::map<int, std::string> lines;
  for (const SSeen& item : m_logging.Items()) {
    if (item.strLabel != "eventxml") continue;
    // The payload is copied into a buffer and rewound so that the log item can be read back with
    // its own Serialize. One word stands ahead of the item and is read past first.
    CZBBuffer buffer;
    buffer.WriteBytes(item.payload.data(), static_cast<uint32_t>(item.payload.size()));
    buffer.Rewind();
    buffer.GetUInt();
    CLogItem logItem;
    logItem.Serialize(buffer, true);
    const std::string& strMessage = logItem.GetMessage();
    const size_t nAt = strMessage.find(", line ");
    ASSERT_NE(nAt, std::string::npos) << strMessage;
    // The 7 is the length of ", line ", so the conversion starts at the first digit and stops
    // after the last.
    const int nLine = std::atoi(strMessage.c_str() + nAt + 7);
    // The map would silently replace an earlier entry, so a second log line for the same run has
    // to be caught here.
    EXPECT_EQ(lines.count(nLine), 0u) << strMessage;
    lines[nLine] = strMessage;
  }
  // Together with the loop below this makes the match exact: each refused time has its line, and
  // no other run was logged.
  ASSERT_EQ(lines.size(), logged.size());
  for (const auto& [nLine, strTime] : logged) {
    ASSERT_EQ(lines.count(nLine), 1u) << "line " << nLine;
    // The message quotes the time as it was written, such as "9:75", and not a value worked out
    // from it.
    EXPECT_NE(lines[nLine].find("\"time\" \"" + strTime + "\" is not a time of day"), std::string::npos)
        << lines[nLine];
  }
}

}  // namespace
