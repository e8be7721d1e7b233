/*
 * Checks that an owner can act on subscriptions by overriding its subject's AddObserver and
 * RemoveObserver. Attach on the observer calls the owner's AddObserver, and Unsubscribe and the
 * observer's destructor go through RemoveObserver, so the owners here can load, drop or refuse at
 * those points. Notifications travel the other way and end in text logs compared as a whole, so
 * the order of calls counts too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/OverridableSubjects.h"

namespace {

using Log = std::vector<std::string>;

// An owner that loads its data for the first observer and drops it after the last, and that
// tells an observer arriving while the data exists about it at once.
class COwner : public CCompetitorsSubject {
 public:
  // The state is sampled before it is set below: the first arrival must not be told of data that
  // exists only because of it. The callback comes last, once the observer is linked.
  void AddObserver(CCompetitorsObserver* p) override {
    const bool bHadData = m_bLoaded;
    CCompetitorsSubject::AddObserver(p);
    m_log.push_back("add:" + std::to_string(GetObserverCount()));
    if (GetObserverCount() > 0) m_bLoaded = true;
    if (bHadData) p->OnNotify(kChangeAll, this, kNoTag);
  }
  // The count is read after the base call, so the last departure sees 0 and drops the data.
  int RemoveObserver(CCompetitorsObserver* p) override {
    const int nFound = CCompetitorsSubject::RemoveObserver(p);
    m_log.push_back("remove:" + std::to_string(nFound) + ":" + std::to_string(GetObserverCount()));
    if (GetObserverCount() == 0) m_bLoaded = false;
    return nFound;
  }
  bool m_bLoaded = false;
  Log m_log;
};

// Logs each call as name:kind:tag. With m_pLeave set it unsubscribes inside the callback, while
// the subject is still walking its observers.
class CWatcher : public CCompetitorsObserver {
 public:
  CWatcher(std::string strName, Log& log) : m_strName(std::move(strName)), m_log(log) {}
  void OnNotify(int32_t nKind, CCompetitorsSubject* pSubject, int64_t nTag) override {
    m_log.push_back(m_strName + ":" + std::to_string(nKind) + ":" + std::to_string(nTag));
    m_pSubject = pSubject;
    if (m_pLeave) Unsubscribe(m_pLeave);
  }
  std::string m_strName;
  Log& m_log;
  CCompetitorsSubject* m_pSubject = nullptr;
  CCompetitorsSubject* m_pLeave = nullptr;
};

TEST(OverridableSubjects, OwnerSeesEveryArrivalAndDeparture) {
  Log calls;
  COwner owner;
  CWatcher first("first", calls);
  first.Attach(&owner);
  EXPECT_TRUE(owner.m_bLoaded);
  EXPECT_TRUE(calls.empty());  // the first observer finds no data yet

  first.Attach(&owner);  // one link, but the owner's step runs again
  EXPECT_EQ(owner.GetObserverCount(), 1);
  EXPECT_EQ(first.GetSubjectCount(), 1);
  // Kind 0 is kChangeAll, and the long number is kNoTag, the largest int64_t.
  EXPECT_EQ(calls, (Log{"first:0:9223372036854775807"}));
  calls.clear();

  {
    CWatcher second("second", calls);
    second.Attach(&owner);
    EXPECT_EQ(calls, (Log{"second:0:9223372036854775807"}));
    EXPECT_EQ(second.m_pSubject, &owner);
  }  // the destructor leaves through the owner's RemoveObserver
  EXPECT_EQ(first.Unsubscribe(&owner), 1);
  EXPECT_EQ(first.Unsubscribe(&owner), 0);
  EXPECT_FALSE(owner.m_bLoaded);
  // The repeated attach logs "add:1" again because the count does not grow. "remove:1:1" is the
  // destructor of the second watcher, "remove:1:0" the real departure of the first, and
  // "remove:0:0" its second Unsubscribe, which still reaches the owner but finds nothing.
  EXPECT_EQ(owner.m_log, (Log{"add:1", "add:1", "add:2", "remove:1:1", "remove:1:0", "remove:0:0"}));
}

// An owner that refuses observers until it can serve them; a refused observer keeps the
// subject in its own list but hears nothing.
class CRefusingOwner : public CResultsSubject {
 public:
  void AddObserver(CResultsObserver* p) override {
    if (m_bReady) CResultsSubject::AddObserver(p);
  }
  bool m_bReady = false;
};

class CResultsRecorder : public CResultsObserver {
 public:
  explicit CResultsRecorder(Log& log) : m_log(log) {}
  void OnRows(int32_t k, CResultsSubject* s, int64_t t) override { Record("rows", k, s, t); }
  void OnNewRows(int32_t k, CResultsSubject* s, int64_t t) override { Record("newrows", k, s, t); }
  void OnUnknownTransponders(int32_t k, CResultsSubject* s, int64_t t) override { Record("unknown", k, s, t); }
  void OnRun(int32_t k, CResultsSubject* s, int64_t t) override { Record("run", k, s, t); }
  void Record(const char* slot, int32_t nKind, CResultsSubject* pSubject, int64_t nTag) {
    m_log.push_back(std::string(slot) + ":" + std::to_string(nKind) + ":" + std::to_string(nTag));
    m_pSubject = pSubject;
  }
  Log& m_log;
  CResultsSubject* m_pSubject = nullptr;
};

TEST(OverridableSubjects, ResultNotificationsReachTheirOwnSlots) {
  Log log;
  CRefusingOwner table;
  CResultsRecorder observer(log);
  observer.Attach(&table);
  EXPECT_TRUE(observer.IsAttachedTo(&table));
  EXPECT_EQ(table.GetObserverCount(), 0);
  table.NotifyRun(kChangeModified, 0);
  EXPECT_TRUE(log.empty());
  // The result is what the subject's list gave up, so a refused observer yields 0.
  EXPECT_EQ(observer.Unsubscribe(&table), 0);

  table.m_bReady = true;
  observer.Attach(&table);
  table.NotifyRows(kChangeModified, 0);
  table.NotifyNewRows(kChangeAdded, 0);
  table.NotifyUnknownTransponders(kChangeAdded, 3);
  table.NotifyRun(kChangeModified, 0);
  EXPECT_EQ(log, (Log{"rows:2:0", "newrows:1:0", "unknown:1:3", "run:2:0"}));
  EXPECT_EQ(observer.m_pSubject, &table);
}

TEST(OverridableSubjects, WalkSurvivesAnObserverLeavingAndSubjectDeathDetachesAll) {
  Log calls;
  auto owner = std::make_unique<COwner>();
  CWatcher a("A", calls), b("B", calls), c("C", calls);
  a.Attach(owner.get());
  b.Attach(owner.get());
  c.Attach(owner.get());
  calls.clear();
  c.m_pLeave = owner.get();  // leaves during its own call
  owner->Notify(kChangeRemoved, 21);
  // The walk runs from the newest observer to the oldest, and C dropping out during its own call
  // makes it skip neither B nor A.
  EXPECT_EQ(calls, (Log{"C:3:21", "B:3:21", "A:3:21"}));
  EXPECT_FALSE(owner->HasObserver(&c));

  owner.reset();
  EXPECT_EQ(a.GetSubjectCount(), 0);
  EXPECT_EQ(b.GetSubjectCount(), 0);
}

}  // namespace
