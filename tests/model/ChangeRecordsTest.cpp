// Change records and the pending-change queue, the field-definition queue of the data client
// and the track's removal requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/DataClient.h"
#include "model/ModifyRecords.h"
#include "RunTestSupport.h"

namespace {

using namespace runtest;

// A new record goes only into the walk of new records: GetFirstNew finds it, GetNextNew then ends
// with null, and the changed walk stays empty. The defaults checked here are those of a record
// made with no source to copy from.
TEST(ModifyVectorTest, AddNewWithoutSourceHasTheEntityDefaults) {
  CModifyRunVector runs;
  CModifyRun* pRun = runs.AddNew();
  EXPECT_EQ(pRun->GetName(), "New Run");
  EXPECT_EQ(pRun->GetFlags(), 0x0030);
  EXPECT_EQ(pRun->GetTypeName(), "run");
  EXPECT_EQ(runs.GetFirstNew(), pRun);
  EXPECT_EQ(runs.GetNextNew(), nullptr);
  EXPECT_EQ(runs.GetFirstChanged(), nullptr);

  // With a source, the copy must reach into the lists the entity holds: the one range added here
  // has to turn up in the record too.
  CBaseRun source;
  source.SetName("Final");
  source.AddNewRange();
  CModifyRun* pCopy = runs.AddNew(&source);
  EXPECT_EQ(pCopy->GetName(), "Final");
  EXPECT_EQ(pCopy->GetRangeCount(), 1);
  EXPECT_EQ(runs.GetNew().GetCount(), 2);

  CModifyPassingVector passings;
  EXPECT_EQ(passings.AddNew()->GetPrimeCategoryId(), -1);
  CModifyRangeVector ranges;
  EXPECT_EQ(ranges.AddNew()->GetFrom(), -1);
}

TEST(ModifyVectorTest, ListsWalkApartAndClearEmptiesAll) {
  CModifyTimelineVector queue;
  CBaseTimeline a, b, c;
  a.SetName("a");
  b.SetName("b");
  c.SetName("c");
  // AddChanged copies its argument, so the caller may alter or destroy the entity afterwards
  // without touching what is queued.
  queue.AddChanged(a);
  queue.AddChanged(b);
  queue.AddRemoved(c);
  a.SetName("changed later");  // the record is a copy
  ASSERT_NE(queue.GetFirstChanged(), nullptr);
  EXPECT_EQ(queue.GetFirstChanged()->GetName(), "a");
  EXPECT_EQ(queue.GetFirstRemoved()->GetName(), "c");  // a walk of another list
  EXPECT_EQ(queue.GetNextChanged()->GetName(), "b");  // does not disturb this one
  EXPECT_EQ(queue.GetNextChanged(), nullptr);
  EXPECT_FALSE(queue.IsEmpty());
  queue.Clear();
  EXPECT_TRUE(queue.IsEmpty());
  EXPECT_EQ(queue.GetFirstRemoved(), nullptr);
}

// Pending records go with the queue (the sanitizer's leak check sees any left behind), and
// records of entities with several bases are deleted whole through any of them.
TEST(ModifyVectorTest, RecordsDieWithTheQueueAndThroughAnyBase) {
  {
    // One record goes into each of the three lists, so that destroying the queue has to free them
    // all without a call to Clear.
    auto pQueue = std::make_unique<CModifyEventVector>();
    pQueue->AddNew();
    pQueue->AddChanged(CModifyEvent());
    pQueue->AddRemoved(CModifyEvent());
  }
  // Deleting through a base pointer is defined only when that base has a virtual destructor. Each
  // base used here therefore needs one, including those that are not the first base of the record.
  CCategoriesSubject* pSubject = new CModifyRun();
  delete pSubject;
  CCategoryContainerCallback* pCallback = new CModifyRun();
  delete pCallback;
  CSectionsSubject* pSections = new CModifyTrack();
  delete pSections;
  CCompetitorsSubject* pCompetitors = new CModifyEvent();
  delete pCompetitors;
}

// The passing's own assignment leaves out what only its binary form carries; a change record
// must not, or a change would reset a prime or a time correction at the data manager.
TEST(ModifyVectorTest, PassingRecordCarriesPrimeAndCorrection) {
  CBasePassing passing(12);
  passing.SetBits(0x10);
  passing.SetPrimeCategoryId(3);
  passing.SetPrimeId(1);
  passing.SetTimeCorrection(250000);

  // The target is built first and then assigned, because initialising it from the passing would
  // run the copy constructor and not the assignment operator under test.
  CBasePassing plain;
  plain = passing;
  EXPECT_EQ(plain.GetPrimeCategoryId(), -1);  // the entity's rule

  CModifyPassingVector queue;
  CModifyPassing* pRecord = queue.AddChanged(passing);
  EXPECT_EQ(pRecord->GetId(), 12);
  EXPECT_EQ(pRecord->GetBits(), 0x10);
  EXPECT_EQ(pRecord->GetPrimeCategoryId(), 3);
  EXPECT_EQ(pRecord->GetPrimeId(), 1);
  EXPECT_EQ(pRecord->GetTimeCorrection(), 250000u);

  // Assignment from one record to another is a separate path from taking over a plain passing, and
  // it must keep the prime fields as well.
  CModifyPassing second;
  second = *pRecord;
  EXPECT_EQ(second.GetPrimeId(), 1);

  // What goes out is the whole binary form, prime fields included.
  CZBBuffer sent;
  // False writes and true reads. The id comes first in the buffer: it is taken out with GetInt and
  // given to the constructor, and Serialize then reads the rest. Reading the whole record with
  // Serialize alone would start at the wrong place.
  pRecord->Serialize(sent, false);
  sent.Rewind();
  CBasePassing received(sent.GetInt());
  received.Serialize(sent, true);
  EXPECT_EQ(received.GetPrimeCategoryId(), 3);
  EXPECT_EQ(received.GetTimeCorrection(), 250000u);
}

// Taking over a range replaces the bounds, here 1 and 2, but leaves the position of 4 that was set
// on the record before.
TEST(ModifyVectorTest, RangeRecordKeepsItsPosition) {
  CModifyRange record;
  record.SetPosition(4);
  CBaseRange range;
  range.SetBounds(1, 2);
  record = range;
  EXPECT_EQ(record.GetPosition(), 4u);
  EXPECT_EQ(record.GetTo(), 2);
}

// --- the data client's own parts -------------------------------------------------------------

TEST(DataClientTest, FieldDefinitionQueue) {
  CallLog log;
  CFakeDataClient client(log);
  auto* pDefinition = new CBaseField();
  pDefinition->SetCaption("Club");
  // Two fields are put in the run list, so index 1 names the one with the caption and index 2 is
  // the first index past the end.
  client.m_fields[CBaseField::kListRuns].Add(new CBaseField());
  client.m_fields[CBaseField::kListRuns].Add(pDefinition);

  CModifyField* pNew = client.NewField(CBaseField::kListEvents);
  EXPECT_EQ(pNew->GetListKind(), CBaseField::kListEvents);
  EXPECT_EQ(pNew->GetCaption(), "");
  EXPECT_EQ(client.GetFieldChanges().GetFirstNew(), pNew);

  CModifyField* pChanged = client.ModifyField(CBaseField::kListRuns, 1);
  ASSERT_NE(pChanged, nullptr);
  EXPECT_EQ(pChanged->GetCaption(), "Club");
  EXPECT_EQ(pChanged->GetListKind(), CBaseField::kListRuns);
  EXPECT_EQ(pChanged->GetIndex(), 1);

  // Requests out of range return null and queue nothing: past the end, negative, an empty list and
  // an unknown list kind. The changed count below therefore stays at 1, from the one valid
  // request.
  EXPECT_EQ(client.ModifyField(CBaseField::kListRuns, 2), nullptr);
  EXPECT_EQ(client.ModifyField(CBaseField::kListRuns, -1), nullptr);
  EXPECT_EQ(client.ModifyField(CBaseField::kListTracks, 0), nullptr);
  EXPECT_EQ(client.ModifyField(7, 0), nullptr);
  EXPECT_EQ(client.GetFieldChanges().GetChanged().GetCount(), 1);
}

// The first two arguments are the event's id and its parent's id. From -12 the search goes to -11
// and then to -10, whose parent of -1 ends it. A parent that cannot be found, such as -99, gives
// null and not the last event reached.
TEST(DataClientTest, RootEventFollowsParentsAndStopsOnACircle) {
  CallLog log;
  CFakeDataClient client(log);
  CBaseEvent& root = client.AddEvent(-10, -1, 3);
  CBaseEvent& middle = client.AddEvent(-11, -10, -1);
  CBaseEvent& leaf = client.AddEvent(-12, -11, -1);
  CBaseEvent& orphan = client.AddEvent(-13, -99, -1);
  EXPECT_EQ(client.FindRootEvent(&leaf), &root);
  EXPECT_EQ(client.FindRootEvent(&middle), &root);
  EXPECT_EQ(client.FindRootEvent(&root), &root);
  EXPECT_EQ(client.FindRootEvent(&orphan), nullptr);
  EXPECT_EQ(client.FindRootEvent(nullptr), nullptr);
  // Events -20 and -21 name each other as parent, so a search that merely followed parents would
  // never return.
  CBaseEvent& a = client.AddEvent(-20, -21, -1);
  client.AddEvent(-21, -20, -1);
  EXPECT_EQ(client.FindRootEvent(&a), nullptr);
}

// CBaseTrack is listed first and so is constructed first; the requests part is then handed a
// reference to a track that already exists.
class CTestTrack : public CBaseTrack, public CTrackRequests {
 public:
  CTestTrack(CBaseModule* pModule, CDataClient* pData) : CTrackRequests(pModule, pData, *this) {}
};

TEST(DataClientTest, TrackRemovalRequests) {
  CallLog log;
  CCaptureModule module;
  CFakeDataClient client(log);
  CTestTrack track(&module, &client);
  track.SetId(7);
  CBaseTimeline timeline;
  timeline.SetId(-3);
  CBaseSection section;
  // An id of 200 needs the full unsigned range of a byte; read back as a signed one it would be
  // -56.
  section.SetId(200);
  track.RequestRemoveTimeline(timeline);
  track.RequestRemoveSection(section);
  ASSERT_EQ(module.m_sent.size(), 2u);

  CMessage& removeTimeline = *module.m_sent[0];
  EXPECT_EQ(removeTimeline.m_nId, MSG_TIMELINE_REMOVED);
  EXPECT_EQ(removeTimeline.m_To, ServerAddress());
  // Two four-byte integers, the track id and then the timeline id. The section request below is 5
  // long, since a section id takes a single byte after the track id.
  ASSERT_EQ(removeTimeline.GetLength(), 8u);
  removeTimeline.Rewind();
  EXPECT_EQ(removeTimeline.GetInt(), 7);
  EXPECT_EQ(removeTimeline.GetInt(), -3);

  CMessage& removeSection = *module.m_sent[1];
  EXPECT_EQ(removeSection.m_nId, MSG_SECTION_REMOVED);
  ASSERT_EQ(removeSection.GetLength(), 5u);
  removeSection.Rewind();
  EXPECT_EQ(removeSection.GetInt(), 7);
  EXPECT_EQ(removeSection.GetByte(), 200);
  // The track itself changes only with the data manager's broadcast.
}

}  // namespace
