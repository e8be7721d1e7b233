// The data client in modules of a started kernel, against the real Data Manager: a seeded
// series of changes ends in a copy equal to a fresh snapshot, every broadcast applied once in
// order with its inner id; restarts and restores rebuild the same copy; and a client in one
// kernel follows Data Managers across a link.
#include <gtest/gtest.h>

#include <random>

#include "dataclient/DataKernelTestSupport.h"

namespace datakerneltest {
namespace {

constexpr int64_t kComputer = 0x0000AABBCCDD3131;
constexpr uint32_t kProcess = 3131;
constexpr uint16_t kClientA = 0x21;
constexpr uint16_t kClientB = 0x22;
constexpr uint16_t kClientC = 0x23;

// "<subject>:<kind>:<tag>" of the subject notifications in the lines, from index nFrom on.
std::vector<std::string> Notifications(const std::vector<std::string>& lines, size_t nFrom) {
  static const char* const kSubjects[] = {"tracks:", "events:", "runs:", "merges:", "translations:", "championships:",
                                          "settings:"};
  std::vector<std::string> out;
  for (size_t i = nFrom; i < lines.size(); ++i) {
    const std::string& s = lines[i];
    // The test's own markers.
    if (s.find(":sync:") != std::string::npos) continue;
    for (const char* pszSubject : kSubjects) {
      if (s.rfind(pszSubject, 0) != 0 || s == "settings:reload") continue;
      const size_t nKind = s.find(':');
      const size_t nTag = s.rfind(':');
      out.push_back(s.substr(0, nKind + 2) + s.substr(nTag));
    }
  }
  return out;
}

// What every client hears when the Data Manager sends a kind's lists again after a field was
// added or removed: each object as added, then the whole list, all with inner id 0.
std::vector<std::string> ListsResent(CData& d, uint32_t nKind) {
  std::vector<std::string> out;
  auto Resend = [&out](const char* pszSubject, int nCount) {
    for (int i = 0; i < nCount; ++i) out.push_back(std::string(pszSubject) + ":1:0");
    out.push_back(std::string(pszSubject) + ":0:0");
  };
  if (nKind == 0) Resend("tracks", d.GetTracks().GetCount());
  if (nKind == 1 || nKind == 3) Resend("events", d.GetEvents().GetCount());
  if (nKind == 2 || nKind == 3) Resend("runs", d.GetRuns().GetCount());
  if (nKind == 3) Resend("merges", d.GetMerges().GetCount());
  return out;
}

// One random change through client B's data client, with the notifications every client must
// hear for it ("<subject>:<kind>:<tag>"); a field change is heard as its callback as well.
std::vector<std::string> RandomChange(CData& d, std::mt19937& rng, int nStep) {
  const std::string strTag = ":" + Str(nStep);
  auto Pick = [&rng](auto& map) -> decltype(map.begin()->second) {
    if (map.GetCount() == 0) return nullptr;
    auto it = map.begin();
    std::advance(it, static_cast<int>(rng() % static_cast<uint32_t>(map.GetCount())));
    return it->second;
  };
  auto FlipOrRename = [&rng](auto& record, uint32_t nOldFlags) {
    if (rng() % 3 == 0) {
      record.SetFlags(static_cast<decltype(record.GetFlags())>(nOldFlags ^ 1u));
      return ChangeKindForDeletedMark(nOldFlags, nOldFlags ^ 1u);
    }
    record.SetName(record.GetName() + "+");
    return static_cast<int32_t>(kChangeModified);
  };
  for (;;) {
    switch (rng() % 19) {
      case 0: d.NewTrack()->SetName("Track " + Str(nStep)); d.SendChanges(nStep); return {"tracks:1" + strTag};
      case 1: if (CTrack* p = Pick(d.GetTracks())) {
          const int32_t nKind = FlipOrRename(*d.ModifyTrack(*p), p->GetFlags());
          d.SendChanges(nStep);
          return {"tracks:" + Str(nKind) + strTag};
        }
        break;
      case 2: d.NewEvent()->SetName("Event " + Str(nStep)); d.SendChanges(nStep); return {"events:1" + strTag};
      case 3: if (Cevent* p = Pick(d.GetEvents())) {
          const int32_t nKind = FlipOrRename(*d.ModifyEvent(*p), p->GetFlags());
          d.SendChanges(nStep);
          return {"events:" + Str(nKind) + strTag};
        }
        break;
      case 4: {
        CModifyRun* pRecord = d.NewRun();
        pRecord->SetName("Run " + Str(nStep));
        if (rng() % 2) pRecord->SetFlags(CBaseRun::kFlagCurrent);
        d.SendChanges(nStep);
        return {"runs:1" + strTag};
      }
      case 5: if (CRun* p = Pick(d.GetRuns())) {
          CModifyRun* pRecord = d.ModifyRun(*p);
          if (rng() % 2) pRecord->SetFlags(pRecord->GetFlags() ^ CBaseRun::kFlagCurrent);
          const int32_t nKind = FlipOrRename(*pRecord, pRecord->GetFlags());
          d.SendChanges(nStep);
          return {"runs:" + Str(nKind) + strTag};
        }
        break;
      case 6: d.NewMerge()->SetName("Merge " + Str(nStep)); d.SendChanges(nStep); return {"merges:1" + strTag};
      case 7: if (CMerge* p = Pick(d.GetMerges())) {
          const int32_t nKind = FlipOrRename(*d.ModifyMerge(*p), p->GetFlags());
          d.SendChanges(nStep);
          return {"merges:" + Str(nKind) + strTag};
        }
        break;
      case 8: {
        CModifyTxTranslation* pRecord = d.NewTxTranslation();
        pRecord->SetId(100000 + nStep);
        pRecord->SetShortNr(Str(nStep));
        d.SendChanges(nStep);
        return {"translations:1" + strTag};
      }
      case 9: if (CBaseTxTranslation* p = Pick(d.GetTxTranslations())) {
          d.ModifyTxTranslation(p->GetId())->SetShortNr("m" + Str(nStep));
          d.SendChanges(nStep);
          return {"translations:2" + strTag};
        }
        break;
      case 10: if (CBaseTxTranslation* p = Pick(d.GetTxTranslations())) {
          d.RemoveTxTranslation(p->GetId());
          return {"translations:3:0"};
        }
        break;
      case 11: d.NewChampionship()->SetTexts("a", "Cup " + Str(nStep), "b"); d.SendChanges(nStep); return {"championships:1" + strTag};
      case 12: if (CBaseChampionship* p = Pick(d.GetChampionships())) {
          d.ModifyChampionship(p->GetId())->SetTexts("c", "Renamed " + Str(nStep), "d");
          d.SendChanges(nStep);
          return {"championships:2" + strTag};
        }
        break;
      case 13: if (CBaseChampionship* p = Pick(d.GetChampionships())) {
          d.RemoveChampionship(p->GetId());
          return {"championships:3:0"};
        }
        break;
      case 14: d.SetSetting("key" + Str(rng() % 4), "value" + Str(nStep)); return {"settings:1:0"};
      case 15: {
        const std::string strKey = "key" + Str(rng() % 4);
        if (!d.GetSettings().Contains(strKey)) break;
        d.RemoveSetting(strKey);
        return {"settings:3:0"};
      }
      case 16: {
        const uint32_t nKind = rng() % 4;
        // The shared competitor list holds at most eight.
        if (d.GetFieldCount(nKind) >= (nKind == 3 ? 8 : 12)) break;
        d.NewField(nKind)->SetCaption("Field " + Str(nStep));
        d.SendChanges(nStep);
        return ListsResent(d, nKind);
      }
      case 17: {
        const uint32_t nKind = rng() % 4;
        if (d.GetFieldCount(nKind) == 0) break;
        d.ModifyField(nKind, static_cast<int32_t>(rng() % static_cast<uint32_t>(d.GetFieldCount(nKind))))
            ->SetCaption("Renamed " + Str(nStep));
        d.SendChanges(nStep);
        return {};
      }
      case 18: {
        const uint32_t nKind = rng() % 4;
        if (d.GetFieldCount(nKind) == 0) break;
        d.RemoveField(static_cast<int32_t>(nKind),
                      static_cast<int32_t>(rng() % static_cast<uint32_t>(d.GetFieldCount(nKind))));
        return ListsResent(d, nKind);
      }
    }
  }
}

TEST(DataClientKernel, SeededSeriesEndsAsAFreshSnapshotWithEveryBroadcastAppliedOnceInOrder) {
  SNode node(kComputer, kProcess);
  auto pStore = std::make_shared<SMemoryStore>();
  node.AddDataManager(pStore);
  auto pA = node.AddClient(kClientA);
  auto pB = node.AddClient(kClientB);
  auto pC = node.AddClient(kClientC, false);
  node.pKernel->RequestStartAllModules();
  ASSERT_TRUE(pA->WaitFor("cb:alldataloaded"));
  ASSERT_TRUE(pB->WaitFor("cb:alldataloaded"));
  EXPECT_EQ(pA->Count("cb:connected:host" + Str(kProcess)), 1u);
  const size_t nFrom = pA->Lines().size();

  auto pExpected = std::make_shared<std::vector<std::string>>();
  // One change per action, followed by a marker setting; B waits for its marker to come back,
  // and so for every broadcast of the change, before it picks the next change from its copy,
  // as a module that edits what it sees does.
  constexpr int kSteps = 80;
  auto pRng = std::make_shared<std::mt19937>(20261212);
  for (int nStep = 1; nStep <= kSteps; ++nStep) {
    node.Do(pB, [pExpected, pRng, nStep](CDataClientModule& m) {
      for (const std::string& s : RandomChange(m.Data(), *pRng, nStep)) pExpected->push_back(s);
      m.Data().SetSetting("sync", Str(nStep));
    });
    ASSERT_TRUE(pB->WaitFor("settings:1:sync:0", static_cast<size_t>(nStep))) << nStep;
  }
  ASSERT_TRUE(pA->WaitFor("settings:1:sync:0", kSteps));

  // The seed's series holds field changes of each kind, which bring whole lists.
  EXPECT_GT(pB->CountStartingWith("cb:fieldadded"), 0u);
  EXPECT_GT(pB->CountStartingWith("cb:fieldremoved"), 0u);
  EXPECT_GT(pB->CountStartingWith("cb:fieldmodified"), 0u);
  std::vector<std::string> seen = Notifications(pA->Lines(), nFrom);
  EXPECT_EQ(seen, *pExpected);

  node.Do(pC, [](CDataClientModule& m) { m.Connect(); });
  ASSERT_TRUE(pC->WaitFor("cb:alldataloaded"));
  EXPECT_EQ(pA->Mirror(), pC->Mirror());
  EXPECT_GT(pA->Mirror().size(), 100u);
}

TEST(DataClientKernel, RestartAndRestoreRebuildTheSameCopyTellingDisconnectedOnceBeforeTheClear) {
  SNode node(kComputer, kProcess);
  auto pStore = std::make_shared<SMemoryStore>();
  node.AddDataManager(pStore);
  auto pA = node.AddClient(kClientA);
  node.pKernel->RequestStartAllModules();
  ASSERT_TRUE(pA->WaitFor("cb:alldataloaded"));
  node.Do(pA, [](CDataClientModule& m) {
    CData& d = m.Data();
    d.NewTrack()->SetName(CData::kDefaultTrackName);
    d.NewEvent()->SetName("Meeting");
    d.NewRun()->SetFlags(CBaseRun::kFlagCurrent);
    d.NewMerge()->SetName("Omnium");
    d.NewTxTranslation()->SetId(4242);
    d.NewChampionship();
    d.SendChanges(1);
    d.SetSetting("Language", "en");
  });
  ASSERT_TRUE(pA->WaitFor("settings:1:Language:0"));
  const std::vector<uint8_t> before = pA->Mirror();

  node.pKernel->RequestStartStopModule(CDataManager::kModuleId, false);
  ASSERT_TRUE(pA->WaitFor("cb:disconnected:1"));
  node.pKernel->RequestStartStopModule(CDataManager::kModuleId, true);
  ASSERT_TRUE(pA->WaitFor("cb:alldataloaded", 2));
  EXPECT_EQ(pA->Mirror(), before);

  node.Do(pA, [](CDataClientModule& m) { m.Data().SetSetting(kRestoreKey, "now"); });
  ASSERT_TRUE(pA->WaitFor("cb:alldataloaded", 3));
  EXPECT_EQ(pA->Mirror(), before);
  // Each loss told once, while the copy was still whole.
  EXPECT_EQ(pA->CountStartingWith("cb:disconnected"), 2u);
  EXPECT_EQ(pA->Count("cb:disconnected:1"), 2u);
}

TEST(DataClientKernel, AClientFollowsARemoteDataManagerUntilOneStartsOnItsOwnComputer) {
  SNode server(0x00000B0000000002, 200);
  auto pRemoteStore = std::make_shared<SMemoryStore>();
  pRemoteStore->settings.Set("where", "remote");
  server.AddDataManager(pRemoteStore);
  server.pKernel->RequestStartAllModules();

  SNode local(0x00000A0000000001, 100);
  auto pA = local.AddClient(kClientA);
  local.pKernel->RequestStartAllModules();
  ASSERT_NE(server.Port(), 0);
  local.pKernel->RequestOpenConnection(0x0100007F, server.Port());
  ASSERT_TRUE(pA->WaitFor("cb:connected:host200"));
  ASSERT_TRUE(pA->WaitFor("cb:alldataloaded"));
  ASSERT_TRUE(pA->WaitFor("settings:0::0"));

  // A Data Manager starting on the client's own computer takes over.
  auto pLocalStore = std::make_shared<SMemoryStore>();
  pLocalStore->settings.Set("where", "local");
  local.AddDataManager(pLocalStore);
  local.pKernel->RequestStartStopModule(CDataManager::kModuleId, true);
  ASSERT_TRUE(pA->WaitFor("cb:connected:host100"));
  ASSERT_TRUE(pA->WaitFor("cb:alldataloaded", 2));
  EXPECT_EQ(pA->Count("cb:disconnected:0"), 1u);
  local.Do(pA, [](CDataClientModule& m) { m.Note("where:" + m.Data().GetSettingText("where")); });
  ASSERT_TRUE(pA->WaitFor("where:local"));
}

}  // namespace
}  // namespace datakerneltest
