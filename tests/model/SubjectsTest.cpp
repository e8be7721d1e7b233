/*
 * Exercises the two-way links between subjects and observers: attaching, notifying, detaching, and
 * the death of either side, also in the middle of a walk. Recorder classes stand in for real
 * observers and write each call into a log that the recorders of a test share, so the order of
 * entries shows the order of calls across observers. Hooks on the tracks recorder let a test
 * change the list while it is being walked. The later tests cover the pairs whose callbacks take
 * other arguments, and the rule that turns a change of flags into a change kind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/Subjects.h"

namespace {

using Log = std::vector<std::string>;

// A tracks observer that records its calls and may act during them.
class CRecorder : public CTracksObserver {
 public:
  // The log is held by reference, so it must be declared before the recorders and outlive them.
  CRecorder(std::string strName, Log& log) : m_strName(std::move(strName)), m_log(log) {}
  void OnNotify(int32_t nKind, CBaseTrack* pTrack, int64_t nTag) override {
    // Everything is recorded before the hook runs, since the hook may delete this object. After
    // the hook no member may be touched.
    m_log.push_back(m_strName);
    m_nKind = nKind;
    m_pTrack = pTrack;
    m_nTag = nTag;
    if (m_onNotify) {
      auto action = m_onNotify;  // the action may destroy this observer
      action();
    }
  }
  void OnSubjectRemoved(CTracksSubject* pSubject) override {
    m_removed.push_back(pSubject);
    // The hook runs in place, without the local copy OnNotify makes, so a hook set here must leave
    // its own recorder alive. Destroying another recorder is fine.
    if (m_onRemoved) m_onRemoved();
  }

  std::string m_strName;
  Log& m_log;
  int32_t m_nKind = -1;
  CBaseTrack* m_pTrack = nullptr;
  int64_t m_nTag = 0;
  std::vector<CTracksSubject*> m_removed;
  std::function<void()> m_onNotify;
  std::function<void()> m_onRemoved;
};

TEST(LinkedSubjects, NotifyCallsTheLastAttachedFirstWithKindObjectAndTag) {
  Log log;
  CTracksSubject subject;
  subject.Notify(kChangeAll, nullptr, kNoTag);  // no observers: nothing happens
  CRecorder a("A", log), b("B", log), c("C", log);
  a.Attach(&subject);
  b.Attach(&subject);
  c.Attach(&subject);
  a.Attach(&subject);  // a second attach leaves one link
  EXPECT_EQ(subject.GetObserverCount(), 3);
  EXPECT_EQ(a.GetSubjectCount(), 1);

  // A made-up address that may only be passed on and compared; reading through it would crash. The
  // tag used with it needs 33 bits, so cutting it to 32 on the way would show.
  auto* pTrack = reinterpret_cast<CBaseTrack*>(0x1000);
  subject.Notify(kChangeModified, pTrack, 0x123456789ll);
  // A comes last although it was attached again after C: the repeated attach neither adds a link
  // nor moves the old one to the front.
  EXPECT_EQ(log, (Log{"C", "B", "A"}));
  for (CRecorder* p : {&a, &b, &c}) {
    EXPECT_EQ(p->m_nKind, kChangeModified);
    EXPECT_EQ(p->m_pTrack, pTrack);
    EXPECT_EQ(p->m_nTag, 0x123456789ll);
  }
}

TEST(LinkedSubjects, UnsubscribeUnlinksBothWaysAndReportsWhetherLinked) {
  Log log;
  CTracksSubject subject, other;
  CRecorder a("A", log);
  a.Attach(&subject);
  a.Attach(&other);
  // The return value is the number of links removed: 1 the first time, 0 once the link is gone.
  // The link to the other subject must survive both calls.
  EXPECT_EQ(a.Unsubscribe(&subject), 1);
  EXPECT_EQ(a.Unsubscribe(&subject), 0);
  EXPECT_FALSE(subject.HasObserver(&a));
  EXPECT_FALSE(a.IsAttachedTo(&subject));
  EXPECT_TRUE(a.IsAttachedTo(&other));
  subject.Notify(kChangeAdded, nullptr, 1);
  EXPECT_TRUE(log.empty());

  // Detach of a subject the observer does not hold changes no list but still reports.
  a.Detach(&subject);
  // Exactly one entry also shows that the two Unsubscribe calls above did not report a removal;
  // Detach does, even without a link.
  EXPECT_EQ(a.m_removed, (std::vector<CTracksSubject*>{&subject}));
  EXPECT_TRUE(a.IsAttachedTo(&other));
}

// What one observer does to the list while it is being called; the walk must call every
// observer still attached exactly once, newest first, and never one that has left.
struct WalkCase {
  const char* name;
  // Key of the observer whose first OnNotify runs the action. The others just record.
  const char* actor;
  std::function<void(std::map<std::string, std::unique_ptr<CRecorder>>&, CTracksSubject&, Log&)> action;
  // Names logged by the walk during which the list is changed.
  Log firstWalk;
  // Names logged by a following, undisturbed walk, which shows what the action left in the list.
  Log secondWalk;
};

class WalkMutation : public testing::TestWithParam<WalkCase> {};

TEST_P(WalkMutation, CallsEachRemainingObserverOnceAndNeverOneThatLeft) {
  const WalkCase& c = GetParam();
  Log log;
  CTracksSubject subject;
  // Declared after the log and the subject, so the recorders left at the end are destroyed first
  // and can still unlink themselves from a live subject.
  std::map<std::string, std::unique_ptr<CRecorder>> observers;
  for (const char* name : {"A", "B", "C", "D"}) {
    observers[name] = std::make_unique<CRecorder>(name, log);
    observers[name]->Attach(&subject);
  }
  // Lets the action run once only. Without it the case that notifies from inside the walk would
  // recurse without end when the actor is called again, and the second walk would change the list
  // once more.
  bool bDone = false;
  observers[c.actor]->m_onNotify = [&]() {
    if (bDone) return;
    bDone = true;
    c.action(observers, subject, log);
  };
  subject.Notify(kChangeModified, nullptr, 5);
  EXPECT_EQ(log, c.firstWalk);
  log.clear();
  subject.Notify(kChangeModified, nullptr, 6);
  EXPECT_EQ(log, c.secondWalk);
}

using Observers = std::map<std::string, std::unique_ptr<CRecorder>>;

// Attaching A to D in that order makes the list D, C, B, A for each case. An observer removed
// before its turn is missing from both walks; the actor itself, or one already called, is missing
// only from the second. An observer added during a walk shows up only in the second.
INSTANTIATE_TEST_SUITE_P(
    LinkedSubjects, WalkMutation,
    testing::Values(
        WalkCase{"UnsubscribesItself", "C", [](Observers& o, CTracksSubject& s, Log&) { o["C"]->Unsubscribe(&s); },
                 {"D", "C", "B", "A"}, {"D", "B", "A"}},
        WalkCase{"DestroysItself", "C", [](Observers& o, CTracksSubject&, Log&) { o["C"].reset(); },
                 {"D", "C", "B", "A"}, {"D", "B", "A"}},
        WalkCase{"DetachesAnObserverAlreadyCalled", "B", [](Observers& o, CTracksSubject& s, Log&) { o["D"]->Unsubscribe(&s); },
                 {"D", "C", "B", "A"}, {"C", "B", "A"}},
        WalkCase{"DetachesObserversNotYetCalled", "C",
                 [](Observers& o, CTracksSubject& s, Log&) {
                   // C is being called, so B is next in line. A walk that had fetched its next
                   // link before calling C would now step onto an observer that has left.
                   o["A"]->Unsubscribe(&s);
                   o["B"]->Unsubscribe(&s);
                 },
                 {"D", "C"}, {"D", "C"}},
        WalkCase{"DestroysAnObserverNotYetCalled", "C", [](Observers& o, CTracksSubject&, Log&) { o["B"].reset(); },
                 {"D", "C", "A"}, {"D", "C", "A"}},
        WalkCase{"EmptiesTheWholeList", "D",
                 [](Observers& o, CTracksSubject&, Log&) {
                   // The map goes through A, B, C and then D, the actor, so D is destroyed while
                   // its own OnNotify is still running. The local copy of the hook keeps this
                   // loop's caller alive. The keys stay in the map with null pointers.
                   for (auto& [name, p] : o) p.reset();
                 },
                 {"D"}, {}},
        WalkCase{"AttachesANewObserver", "C",
                 [](Observers& o, CTracksSubject& s, Log& log) {
                   // E is linked in at the front, which the walk has already passed, so it has to
                   // wait for the next notification.
                   o["E"] = std::make_unique<CRecorder>("E", log);
                   o["E"]->Attach(&s);
                 },
                 {"D", "C", "B", "A"}, {"E", "D", "C", "B", "A"}},
        WalkCase{"NotifiesAgainFromInsideTheWalk", "C",
                 [](Observers&, CTracksSubject& s, Log& log) {
                   // The brackets mark off the inner walk in the log. The outer walk calls D and
                   // C, the inner one calls all four, C doing nothing more because of bDone, and
                   // then the outer one goes on with B and A as if undisturbed.
                   log.push_back("(");
                   s.Notify(kChangeAdded, nullptr, 7);
                   log.push_back(")");
                 },
                 {"D", "C", "(", "D", "C", "B", "A", ")", "B", "A"}, {"D", "C", "B", "A"}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(LinkedSubjects, DestroyingASubjectTellsEachObserverOnceFirstAttachedFirst) {
  Log log, removed;
  auto subject = std::make_unique<CTracksSubject>();
  CTracksSubject other;
  CRecorder a("A", log), b("B", log);
  auto c = std::make_unique<CRecorder>("C", log);
  // Attached in the order A, B, C, which is also the order in which they hear of the removal, the
  // reverse of the order used by Notify.
  for (CRecorder* p : {&a, &b, c.get()}) {
    p->Attach(subject.get());
    p->m_onRemoved = [&removed, p]() { removed.push_back(p->m_strName); };
  }
  b.Attach(&other);
  // An observer that, on hearing of the removal, destroys one not yet told must not make the
  // subject call a dead observer.
  a.m_onRemoved = [&]() {
    removed.push_back("A");
    c.reset();
  };
  // Kept as a bare address for the comparisons below; after the reset it must not be dereferenced.
  CTracksSubject* pDying = subject.get();
  subject.reset();
  // C is missing because A's hook destroyed it before its turn. B, which came between them, is
  // still told.
  EXPECT_EQ(removed, (Log{"A", "B"}));
  EXPECT_EQ(a.m_removed, (std::vector<CTracksSubject*>{pDying}));
  EXPECT_EQ(b.m_removed, (std::vector<CTracksSubject*>{pDying}));
  // The dying subject has removed its links from the observers' side too. B keeps its link to the
  // other subject.
  EXPECT_EQ(a.GetSubjectCount(), 0);
  EXPECT_TRUE(b.IsAttachedTo(&other));
  EXPECT_EQ(b.GetSubjectCount(), 1);
}

// An owner may go away in the middle of telling its observers (a view that closes the track
// it was told about): the walks in progress stop, the observers not yet called are told of the
// removal instead, and nothing touches the dead subject afterwards.
TEST(LinkedSubjects, SubjectDestroyedDuringItsOwnNotificationEndsEveryWalk) {
  for (const bool bNested : {false, true}) {
    SCOPED_TRACE(bNested ? "inside a nested notification" : "inside a notification");
    Log log;
    auto subject = std::make_unique<CTracksSubject>();
    CRecorder a("A", log), b("B", log), c("C", log), d("D", log);
    for (CRecorder* p : {&a, &b, &c, &d}) p->Attach(subject.get());
    // C's hook deletes the subject while one or two of the subject's own Notify calls are still on
    // the stack.
    c.m_onNotify = [&]() { subject.reset(); };
    bool bOnce = false;
    if (bNested) {
      d.m_onNotify = [&]() {
        // D is called again by the walk it starts itself; this stops it from starting another.
        if (bOnce) return;
        bOnce = true;
        subject->Notify(kChangeAdded, nullptr, 2);
      };
    }
    CTracksSubject* pDying = subject.get();
    pDying->Notify(kChangeModified, nullptr, 1);
    // Plain case: D is called, then C destroys the subject, and B and A are never notified. Nested
    // case: D starts an inner walk, which calls D again and then C. When the inner walk returns,
    // the outer one must stop as well instead of going on to C.
    EXPECT_EQ(log, bNested ? (Log{"D", "D", "C"}) : (Log{"D", "C"}));
    for (CRecorder* p : {&a, &b, &c, &d}) {
      // All four hear of the removal exactly once, including D and C, which had already been
      // notified.
      EXPECT_EQ(p->m_removed, (std::vector<CTracksSubject*>{pDying}));
      EXPECT_EQ(p->GetSubjectCount(), 0);
    }
  }
}

TEST(LinkedSubjects, DestroyingAnObserverLeavesNoLinkInAnySubject) {
  Log log;
  CTracksSubject s1, s2;
  CRecorder keep("K", log);
  keep.Attach(&s1);
  {
    // Linked to two subjects, so its destructor at the end of this block has to clean up both
    // lists. The notifications below would otherwise call a dead observer.
    CRecorder gone("G", log);
    gone.Attach(&s1);
    gone.Attach(&s2);
  }
  EXPECT_EQ(s1.GetObserverCount(), 1);
  EXPECT_EQ(s2.GetObserverCount(), 0);
  s1.Notify(kChangeAdded, nullptr, 1);
  s2.Notify(kChangeAdded, nullptr, 1);
  EXPECT_EQ(log, (Log{"K"}));
  // The death of a fellow observer is not reported as the removal of a subject.
  EXPECT_TRUE(keep.m_removed.empty());
}

// Records setting changes as one string of name, kind, key and tag, and then overwrites its key to
// show that the change goes nowhere.
class CSettingRecorder : public CSettingObserver {
 public:
  CSettingRecorder(std::string strName, Log& log) : m_strName(std::move(strName)), m_log(log) {}
  void OnNotify(int32_t nKind, std::string strKey, int64_t nTag) override {
    m_log.push_back(m_strName + ":" + std::to_string(nKind) + ":" + strKey + ":" + std::to_string(nTag));
    strKey = "changed by " + m_strName;  // each observer has its own copy
  }
  void OnReload() override { m_log.push_back(m_strName + ":reload"); }
  std::string m_strName;
  Log& m_log;
};

TEST(LinkedSubjects, SettingsPassEachObserverItsOwnKeyAndReloadNewestFirst) {
  Log log;
  CSettingSubject subject;
  CSettingRecorder a("A", log), b("B", log);
  a.Attach(&subject);
  b.Attach(&subject);
  subject.Notify(kChangeAll, "", 4);
  std::string strKey = "decimals";
  subject.Notify(kChangeModified, strKey, kNoTag);
  subject.NotifyReload();
  // An empty key leaves two colons side by side, as in "B:0::4". kNoTag prints as
  // 9223372036854775807, the largest int64_t. A is called after B has overwritten its key and
  // still gets "decimals", and the caller's string is unchanged too.
  EXPECT_EQ(log, (Log{"B:0::4", "A:0::4", "B:2:decimals:9223372036854775807", "A:2:decimals:9223372036854775807",
                      "B:reload", "A:reload"}));
  EXPECT_EQ(strKey, "decimals");
}

// The pairs whose observer slot receives something other than the notify arguments.
class CTimerRecorder : public CTimerObserver {
 public:
  void OnNotify(CTimerSubject* pSubject) override { m_calls.push_back(pSubject); }
  std::vector<CTimerSubject*> m_calls;
};
class CPassingsRecorder : public CPassingsObserver {
 public:
  void OnNotify(int32_t nKind, CObjectVector<CBasePassing>* pList, int64_t nTag) override {
    m_nKind = nKind;
    m_pList = pList;
    // The count is taken during the call and is -1 for a null list. The initial -2 means that no
    // call has come.
    m_nCount = pList ? pList->GetCount() : -1;
    m_nTag = nTag;
  }
  int32_t m_nKind = -1;
  // Starts as an address no test passes, so that a null list that was delivered differs from no
  // call at all.
  CObjectVector<CBasePassing>* m_pList = reinterpret_cast<CObjectVector<CBasePassing>*>(1);
  int m_nCount = -2;
  int64_t m_nTag = 0;
};
class CTimelinesRecorder : public CTimelinesObserver {
 public:
  void OnNotify(int32_t nKind, CBaseTimeline* pTimeline, int64_t nTag, CTimelinesSubject* pSubject) override {
    m_nKind = nKind;
    m_pTimeline = pTimeline;
    m_nTag = nTag;
    m_pSubject = pSubject;
  }
  int32_t m_nKind = -1;
  CBaseTimeline* m_pTimeline = nullptr;
  int64_t m_nTag = 0;
  CTimelinesSubject* m_pSubject = nullptr;
};
class CCategoriesRecorder : public CCategoriesObserver {
 public:
  void OnNotify(int32_t nKind, CCategoriesSubject* pSubject, int64_t nTag) override {
    m_calls.push_back(std::to_string(nKind) + ":" + std::to_string(nTag));
    m_pSubject = pSubject;
  }
  Log m_calls;
  CCategoriesSubject* m_pSubject = nullptr;
};
// A live owner that keeps an observer in its category list without a link back.
class COwnerCategories : public CCategoriesSubject {
 public:
  using CCategoriesSubject::AddToObserverList;
  using CCategoriesSubject::RemoveFromObserverList;
};

TEST(LinkedSubjects, SlotsReceiveThePairsArguments) {
  CTimerSubject timer;
  CTimerRecorder timerObserver;
  timerObserver.Attach(&timer);
  timer.Notify();
  EXPECT_EQ(timerObserver.m_calls, (std::vector<CTimerSubject*>{&timer}));

  CPassingsSubject passings;
  EXPECT_EQ(passings.GetRunId(), 0xFFFFFFFFu);
  EXPECT_FALSE(passings.IsUtc());
  CPassingsRecorder passingsObserver;
  passingsObserver.Attach(&passings);
  passings.Notify(kChangeAll, nullptr, 11);
  EXPECT_EQ(passingsObserver.m_nKind, kChangeAll);
  EXPECT_EQ(passingsObserver.m_pList, nullptr);
  EXPECT_EQ(passingsObserver.m_nTag, 11);
  CObjectVector<CBasePassing> added;
  // These made-up addresses are there to be counted. Nothing may read them, and the vector must
  // not delete them when it goes out of scope.
  added.Add(reinterpret_cast<CBasePassing*>(0x10));
  added.Add(reinterpret_cast<CBasePassing*>(0x20));
  passings.Notify(kChangeAdded, &added, 12);
  EXPECT_EQ(passingsObserver.m_pList, &added);
  EXPECT_EQ(passingsObserver.m_nCount, 2);

  CTimelinesSubject timelines;
  CTimelinesRecorder timelinesObserver;
  timelinesObserver.Attach(&timelines);
  auto* pTimeline = reinterpret_cast<CBaseTimeline*>(0x30);
  timelines.Notify(kChangeRemoved, pTimeline, 13);
  EXPECT_EQ(timelinesObserver.m_nKind, kChangeRemoved);
  EXPECT_EQ(timelinesObserver.m_pTimeline, pTimeline);
  EXPECT_EQ(timelinesObserver.m_nTag, 13);
  EXPECT_EQ(timelinesObserver.m_pSubject, &timelines);

  COwnerCategories categories;
  CCategoriesRecorder linked, listOnly;
  linked.Attach(&categories);
  // Puts the observer in the subject's list alone: it gets notified, yet its own subject count
  // stays 0.
  categories.AddToObserverList(&listOnly);
  EXPECT_EQ(listOnly.GetSubjectCount(), 0);
  categories.Notify(kChangeModified, 14);
  EXPECT_EQ(linked.m_calls, (Log{"2:14"}));
  EXPECT_EQ(listOnly.m_calls, (Log{"2:14"}));
  EXPECT_EQ(listOnly.m_pSubject, &categories);
  // Must be taken out by hand. The observer has no link back through which to unhook itself, and
  // it is destroyed before the subject.
  EXPECT_EQ(categories.RemoveFromObserverList(&listOnly), 1);
  categories.Notify(kChangeAdded, 15);
  EXPECT_EQ(listOnly.m_calls.size(), 1u);
}

TEST(LinkedSubjects, ChangeKindFollowsTheDeletedMark) {
  struct Case {
    uint32_t nOld, nNew;
    int32_t nKind;
  };
  // Bit 0 is what counts. Setting it (0 to 1) gives removed and clearing it (3 to 2) gives added.
  // If it stays the same, set or not, the result is modified, as with 1 to 5.
  for (const Case& c : {Case{0x00, 0x01, kChangeRemoved}, Case{0x03, 0x02, kChangeAdded}, Case{0x00, 0x04, kChangeModified},
                        Case{0x01, 0x05, kChangeModified}})
    EXPECT_EQ(ChangeKindForDeletedMark(c.nOld, c.nNew), c.nKind) << c.nOld << " -> " << c.nNew;
}

}  // namespace
