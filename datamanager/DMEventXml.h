#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datamanager/DMList.h"
#include "foundation/XMLDocument.h"

class CDMCategory;
class CDMCategoryContainer;
class CDMCompetitor;
class CDMCompetitorContainer;
class CDMEvent;
class CDMEventList;
class CDMRun;

// The event XML import and export (slot kEventXml): the structure below an event as one text
// whose root is "groups": its sub-events ("group", the event's XML form) with their categories
// ("categories"/"category", the category's XML form), each with the competitors of that
// category ("competitors"/"competitor", the competitor's XML form), and their runs ("runs",
// the run's XML form plus "eventdatediff", with the run's categories below it).
//
// Requests, each answered to the sender only:
//   289  u32 event id -> 289: u32 event id, the text (string). Sub-events flagged deleted are
//        left out, runs flagged deleted are not.
//   288  u32 event id, the text (string) -> 288: u32 event id. Sub-events and runs are matched
//        by name (first not deleted, in id order) or made (49, 65 to every client) and then
//        read from their elements (50, 66 to every client); categories are always added under
//        the owner's next category id (so the same text twice doubles them); competitors are
//        matched by "registration" (first in id order) and read over, or added. Containers
//        announce what they change (98, 99); the blobs and the event list are marked changed.
// An unknown event or a request that does not decode is dropped with a "datarequest" item and
// no answer. A text that does not parse whole, has a document type declaration (nothing in it
// is ever honoured) or whose root is not "groups" changes nothing, is logged ("eventxml") and
// not answered.
//
// The import reads the whole text first: every element that it takes is checked through its
// XML form (numbers where the form has numbers, a run's date, "eventdatediff" as a whole number
// whose date stays within 32-bit seconds). A category or competitor whose form cannot be read
// is skipped with everything below it and logged with its line. A run is always found or made
// and takes its categories: its date is the first three numbers of "Y-M-D", whatever follows;
// a date that is no calendar day, or a "time" that is no time of day ("h:mm" or "h:mm:ss"
// within the day), leaves its start as it was, an unreadable "minimumlaptime" leaves that, and an "eventdatediff" that cannot be used is
// ignored for that run, each logged with its line. Only then is the text applied, in its order.
// Elements and attributes the import does not know are passed over.
//
// While it reads or writes an event's or run's categories and competitors, the Data Manager
// itself (module 4, process 0, computer 0) follows that object, which loads its containers and,
// when it leaves as the last follower, saves them.
//
// Everything runs on the Data Manager's thread; the owner outlives the object.
class CDMEventXml : public CDMList {
 public:
  explicit CDMEventXml(CDataManager& owner);
  ~CDMEventXml() override;

  std::unique_ptr<CMessage> OnMessage(CMessage& message) override;
  std::unique_ptr<CMessage> Import(CMessage& message);
  std::unique_ptr<CMessage> Export(CMessage& message);

  // The document of the last request (an import's text as it was loaded, an export's result).
  const CXMLDocument& GetDocument() const { return m_document; }

 private:
  // The owner of the categories and competitors being imported or exported: an event, or a
  // run; its containers while the Data Manager follows it.
  struct SOwner {
    CDMEvent* pEvent = nullptr;
    CDMRun* pRun = nullptr;
    CDMCompetitorContainer* pCompetitors = nullptr;
    CDMCategoryContainer* pCategories = nullptr;
  };

  // The import's two walks over the same elements: the first checks every form and notes what
  // is skipped; the second (bApply) changes the data, passing over what the first skipped.
  bool CheckRoot(std::string& strWhy);
  void WalkGroups(bool bApply);
  void WalkGroup(bool bApply);
  void WalkRuns(bool bApply);
  // First walk of a run element: notes and logs what of its form and its "eventdatediff"
  // cannot be used; a run is never skipped.
  void CheckRun();
  // What of the current run element CheckRun found unusable (kUnusable... bits).
  uint8_t Unusable() const;
  static constexpr uint8_t kUnusableStart = 1;
  static constexpr uint8_t kUnusableMinimumLapTime = 2;
  static constexpr uint8_t kUnusableDays = 4;
  // Second walk: the run's date moved to the target event's start day plus "eventdatediff",
  // its time of day kept; nothing when the text gives none, or one that cannot be used.
  void ShiftRunDate(CDMRun& run);
  void WalkCategories(bool bApply, const SOwner* pOwner);
  void WalkCompetitors(bool bApply, const SOwner* pOwner, int32_t nCategoryId);
  // First walk: checks the current element's form through a scratch object; false (skipped and
  // logged) when it cannot be read.
  bool CheckForm(const char* pszWhat);
  bool IsSkipped() const;
  void Skip(const std::string& strWhy);
  void LogLine(const std::string& strText);
  int LineOf(int32_t iPos) const;

  // Enters the Data Manager as a follower of the owner's containers and, for an import, makes
  // the registration index of its competitors; Leave ends both. The index lives only while the
  // containers surely do.
  bool Enter(SOwner& owner, bool bIndex);
  void Leave(SOwner& owner);
  // The owner's own changes, which mark its blob changed.
  static void AddCategory(const SOwner& owner, std::unique_ptr<CDMCategory> pCategory);
  static void AddCompetitor(const SOwner& owner, std::unique_ptr<CDMCompetitor> pCompetitor);
  static void ModifyCompetitor(const SOwner& owner, CDMCompetitor* pCompetitor, const std::vector<uint32_t>& former);
  CDMCompetitor* FindByRegistration(const std::string& strRegistration) const;

  void ExportEvent(CDMEvent& event);
  void ExportCategories(const SOwner& owner);
  void ExportRuns(uint32_t nGroupId);

  CDataManager& m_owner;
  CXMLDocument m_document;
  uint32_t m_nTargetEventId = 0;
  uint32_t m_nGroupId = 0;
  uint32_t m_nRunId = 0;
  // Element positions of the text being imported whose forms cannot be read.
  std::unordered_set<int32_t> m_skipped;
  // Run elements with what of them cannot be used (kUnusable... bits): left as it was.
  std::unordered_map<int32_t, uint8_t> m_unusable;
  // The registration index of the owner being imported into.
  std::unordered_map<std::string, CDMCompetitor*> m_registrations;
};
