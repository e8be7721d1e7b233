// The Data Manager's category and announcement containers: requests 305 to 307 and 70 to 72,
// ids, logs, announcements, the time stamp of an announcement without one, and their stored
// parts.
#include <gtest/gtest.h>

#include "DMContainersTestSupport.h"
#include "datamanager/DMAnnouncementContainer.h"
#include "datamanager/DMCategoryContainer.h"
#include "foundation/TextEnvironment.h"
#include "kernel/MessageIds.h"

namespace {

using namespace dmtest;

// The owner passed with each request; the broadcasts carry it in front of the item.
constexpr int32_t kOwner = 0x20000003;

// The item as a request carries it. Primes are numbered from 1 but named from 0: with nPrimes 2
// they are prime 1 "P0" and prime 2 "P1".
std::vector<uint8_t> CategoryItem(int32_t nId, const std::string& strName, int nPrimes = 0) {
  CDMCategory c;
  c.SetId(nId);
  c.SetName(strName);
  for (int i = 0; i < nPrimes; ++i) c.AddPrime(i + 1)->SetName("P" + std::to_string(i));
  CZBBuffer buffer;
  c.Serialize(buffer, false);
  return Bytes(buffer);
}

// Serves as the request's item and also as the expected bytes of a broadcast and of a stored
// record, so these tests require the three forms to agree.
std::vector<uint8_t> AnnouncementItem(int32_t nId, int64_t nStamp, const std::string& strText) {
  CBaseAnnouncement a;
  a.SetId(nId);
  a.SetTimestamp(nStamp);
  a.SetText(strText);
  CZBBuffer buffer;
  a.Serialize(buffer, false);
  return Bytes(buffer);
}

int32_t FirstIdOf(const SBroadcast& b) {
  CBytes bytes;
  bytes.Append(b.payload);
  auto p = bytes.Buffer();
  // Reading the owner also moves on to the item's id behind it. The check is an EXPECT because an
  // ASSERT can only be used in a function that returns void.
  EXPECT_EQ(p->GetInt(), kOwner);
  return p->GetInt();
}

TEST(DMCategoryContainer, AddsNumberFromTheFirstIdAndAnnounceEachWithInnerIdZero) {
  CRecordingModule module;
  CDMCategoryContainer container(&module);
  for (const char* psz : {"Elite", "Juniors"}) {
    // The id 0x7777 and the inner id 0x99 are the sender's and must both be disregarded: the
    // container numbers the categories itself, and the broadcasts go out with inner id 0.
    auto p = Request(MSG_CATEGORY_ADDED, kOwner, CategoryItem(0x7777, psz, 2), 0x99);
    ASSERT_TRUE(container.OnMessage(kOwner, *p));
  }
  ASSERT_EQ(module.SentIds(), (std::vector<uint16_t>{305, 305}));
  EXPECT_EQ(FirstIdOf(module.sent[0]), 0x10000001);
  EXPECT_EQ(FirstIdOf(module.sent[1]), 0x10000002);
  for (const SBroadcast& b : module.sent) EXPECT_EQ(b.nInnerId, 0);
  EXPECT_EQ(container.Find(0x10000002)->GetName(), "Juniors");
  EXPECT_EQ(container.Find(0x10000002)->GetPrimes().GetCount(), 2);
  EXPECT_EQ(module.Lines("datamanager", "Category added:").size(), 2u);

  // After a load of 0x10000001 and 0x10000005 the next one is 0x10000006.
  CDMCategoryContainer loaded(&module);
  // A stored part is a count followed by that many records. It is rewound before the load, since
  // writing leaves the position behind the last record.
  CZBBuffer part;
  part.WriteUInt(2);
  for (int32_t nId : {0x10000001, 0x10000005}) {
    CDMCategory c;
    c.SetId(nId);
    c.WriteRecord(part);
  }
  part.Rewind();
  ASSERT_TRUE(loaded.Load(part, 0x04030000));
  // The gap from 0x10000002 to 0x10000004 is not filled; numbering continues from the highest id
  // loaded.
  EXPECT_EQ(loaded.GetNextId(), 0x10000006);
  ASSERT_TRUE(loaded.AddCategory(std::make_unique<CDMCategory>()));
  EXPECT_NE(loaded.Find(0x10000006), nullptr);
}

TEST(DMCategoryContainer, ModifyAndRemoveActOnlyOnCategoriesHeld) {
  CRecordingModule module;
  CDMCategoryContainer container(&module);
  auto held = std::make_unique<CDMCategory>();
  held->SetName("Old");
  // Added directly and not by a request, so nothing is logged or sent; the checks for an empty log
  // below count on that.
  container.AddCategory(std::move(held));

  // Ids not held: nothing changes, nothing is logged or sent.
  for (uint16_t nId : {MSG_CATEGORY_MODIFIED, MSG_CATEGORY_REMOVED}) {
    // A modification carries the whole category, a removal nothing but the id.
    auto p = Request(nId, kOwner, nId == MSG_CATEGORY_MODIFIED ? CategoryItem(0x10000009, "X") : CBytes().I32(0x10000009).Get());
    // True although nothing happened: the request was read completely, and an unknown id is no
    // failure. False is what a request cut short gives, as at the end of this test.
    EXPECT_TRUE(container.OnMessage(kOwner, *p));
  }
  EXPECT_TRUE(module.sent.empty());
  EXPECT_TRUE(module.logged.empty());

  auto modify = Request(MSG_CATEGORY_MODIFIED, kOwner, CategoryItem(0x10000001, "New"));
  ASSERT_TRUE(container.OnMessage(kOwner, *modify));
  EXPECT_EQ(container.Find(0x10000001)->GetName(), "New");
  EXPECT_EQ(module.Lines("datamanager", "Category modified:").size(), 1u);

  CZBBuffer id;
  id.WriteInt(0x10000001);
  auto remove = Request(MSG_CATEGORY_REMOVED, kOwner, Bytes(id));
  ASSERT_TRUE(container.OnMessage(kOwner, *remove));
  EXPECT_EQ(container.GetCount(), 0);
  // Only the two requests for the held category were sent on; those for 0x10000009 would have
  // stood in front of them.
  ASSERT_EQ(module.SentIds(), (std::vector<uint16_t>{306, 307}));
  EXPECT_EQ(module.sent[1].payload, CBytes().I32(kOwner).I32(0x10000001).Get());
  EXPECT_EQ(module.Lines("datamanager", "Category removed:").size(), 1u);

  // A category cut short is dropped whole.
  module.Clear();
  std::vector<uint8_t> cut = CategoryItem(0, "Cut", 1);
  // Three bytes off the end leave the id and the name whole, so this catches a container that adds
  // a category before it has read all of it.
  cut.resize(cut.size() - 3);
  auto pCut = Request(MSG_CATEGORY_ADDED, kOwner, cut);
  EXPECT_FALSE(container.OnMessage(kOwner, *pCut));
  EXPECT_TRUE(module.sent.empty());
  EXPECT_EQ(container.GetCount(), 0);
  // The refusal leaves one line under "datarequest", not under "datamanager" where the changes are
  // logged.
  EXPECT_EQ(module.Lines("datarequest").size(), 1u);
}

// The owner's own removals: quiet, and only of what is held.
TEST(DMCategoryContainer, RemoveDeletesAHeldCategoryWithoutAWord) {
  CRecordingModule module;
  CDMCategoryContainer container(&module);
  for (const char* psz : {"Elite", "Juniors"}) {
    auto p = std::make_unique<CDMCategory>();
    p->SetName(psz);
    ASSERT_TRUE(container.AddCategory(std::move(p)));
  }
  // The result says whether the category was held: true once, then false for the same id and for
  // one that never existed.
  EXPECT_TRUE(container.Remove(0x10000001));
  EXPECT_FALSE(container.Remove(0x10000001));
  EXPECT_FALSE(container.Remove(0x10000009));
  EXPECT_EQ(container.Find(0x10000001), nullptr);
  EXPECT_EQ(container.Find(0x10000002)->GetName(), "Juniors");
  EXPECT_TRUE(module.sent.empty());
  EXPECT_TRUE(module.logged.empty());
  // Ids go on above the highest ever held.
  ASSERT_TRUE(container.AddCategory(std::make_unique<CDMCategory>()));
  EXPECT_NE(container.Find(0x10000003), nullptr);
}

TEST(DMCategory, AssignmentReplacesThePrimes) {
  CDMCategory event, run;
  event.SetName("Elite");
  event.AddPrime(1)->SetName("Sprint");
  // A prime of its own before the assignment, which must be gone afterwards: the count of 1 below
  // would be 2 if the primes were merged.
  run.AddPrime(9)->SetName("Own");
  run = event;
  EXPECT_EQ(run.GetName(), "Elite");
  ASSERT_EQ(run.GetPrimes().GetCount(), 1);
  EXPECT_EQ(run.FindPrime(1)->GetName(), "Sprint");
  // The prime is a copy with an address of its own, so a later change to the event's prime does
  // not reach the run's.
  EXPECT_NE(run.FindPrime(1), event.FindPrime(1));
}

// Gives the tests a fixed clock and time zone through the text environment. That setting is shared
// by the whole process, so TearDown takes it away again before other tests run.
class DMAnnouncementContainer : public ::testing::Test {
 protected:
  // Local time in microseconds, the same unit as the clock shift below, where 3600000000 is one
  // hour.
  static constexpr int64_t kClock = 1700000000000000ll;
  void SetUp() override {
    STextEnvironment env;
    env.pfnServerTime = [] { return kClock; };
    // A zone one hour east of Greenwich, no daylight saving: UTC is local time minus an hour.
    env.pfnClockShift = [] { return int64_t{-3600000000}; };
    SetTextEnvironment(&env);
  }
  void TearDown() override { SetTextEnvironment(nullptr); }
};

TEST_F(DMAnnouncementContainer, AnAnnouncementWithoutTimeIsStampedInUtc) {
  CRecordingModule module;
  CDMAnnouncementContainer container(&module);
  for (int64_t nStamp : {int64_t{0}, int64_t{123456}}) {
    // Id 40 and inner id 7 are the sender's and are replaced: announcements are numbered from 0,
    // and the broadcast has inner id 0.
    auto p = Request(MSG_ANNOUNCEMENT_ADDED, kOwner, AnnouncementItem(40, nStamp, "Bell lap"), 7);
    ASSERT_TRUE(container.OnMessage(kOwner, *p));
  }
  // The stamp of 0 was replaced by the clock less one hour, 1700000000000000 - 3600000000 =
  // 1699996400000000. The second announcement brought a time and keeps it.
  EXPECT_EQ(container.Find(0)->GetTimestamp(), kClock - 3600000000ll);
  EXPECT_EQ(container.Find(1)->GetTimestamp(), 123456);
  ASSERT_EQ(module.SentIds(), (std::vector<uint16_t>{70, 70}));
  EXPECT_EQ(module.sent[0].nInnerId, 0);
  // The broadcast carries the id and the time given by the container, not those of the request, so
  // receivers show what is held here.
  EXPECT_EQ(module.sent[0].payload, CBytes().I32(kOwner).Append(AnnouncementItem(0, kClock - 3600000000ll, "Bell lap")).Get());
  EXPECT_TRUE(module.logged.empty());  // the requests log nothing

  // A change keeps a time of 0.
  auto modify = Request(MSG_ANNOUNCEMENT_MODIFIED, kOwner, AnnouncementItem(1, 0, "Last lap"));
  ASSERT_TRUE(container.OnMessage(kOwner, *modify));
  EXPECT_EQ(container.Find(1)->GetTimestamp(), 0);
  EXPECT_EQ(container.Find(1)->GetText(), "Last lap");
}

TEST_F(DMAnnouncementContainer, IdsFollowTheHighestLoadedAndUnknownIdsSendNothing) {
  CRecordingModule module;
  CDMAnnouncementContainer container(&module);
  CZBBuffer part;
  part.WriteUInt(2);
  for (int32_t nId : {0, 4}) {
    CDMAnnouncement a;
    a.SetId(nId);
    a.SetTimestamp(9);
    a.WriteRecord(part);
  }
  part.Rewind();
  ASSERT_TRUE(container.Load(part, 0x04030000));
  EXPECT_EQ(module.Lines("datamanager"), std::vector<std::string>{"2 announcements loaded"});
  // One above the highest id loaded, 4; the free ids 1 to 3 are passed over.
  EXPECT_EQ(container.GetNextId(), 5);

  for (uint16_t nId : {MSG_ANNOUNCEMENT_MODIFIED, MSG_ANNOUNCEMENT_REMOVED}) {
    auto p = Request(nId, kOwner, nId == MSG_ANNOUNCEMENT_MODIFIED ? AnnouncementItem(2, 5, "x") : CBytes().I32(2).Get());
    // An id that is not held still counts as handled, as with the categories.
    EXPECT_TRUE(container.OnMessage(kOwner, *p));
  }
  EXPECT_TRUE(module.sent.empty());

  auto remove = Request(MSG_ANNOUNCEMENT_REMOVED, kOwner, CBytes().I32(4).Get());
  ASSERT_TRUE(container.OnMessage(kOwner, *remove));
  EXPECT_EQ(module.SentIds(), std::vector<uint16_t>{72});
  EXPECT_EQ(container.GetCount(), 1);

  module.Clear();
  CZBBuffer saved;
  container.Save(saved);
  EXPECT_EQ(module.Lines("datamanager"), std::vector<std::string>{"1 announcements saved"});
  // What remains is announcement 0 with its time of 9 and no text, behind a count of 1.
  EXPECT_EQ(Bytes(saved), CBytes().U32(1).Append(AnnouncementItem(0, 9, "")).Get());
}

TEST_F(DMAnnouncementContainer, RemoveDeletesAHeldAnnouncementWithoutAWord) {
  CRecordingModule module;
  CDMAnnouncementContainer container(&module);
  for (int32_t nId : {0, 1}) {
    auto p = std::make_unique<CDMAnnouncement>();
    p->SetId(nId);
    // Insert keeps the id set by the caller, unlike AddCategory, which assigns one.
    container.Insert(std::move(p));
  }
  // Id 0 is an ordinary announcement id, the first one given, and must not be taken for "none".
  EXPECT_TRUE(container.Remove(0));
  EXPECT_FALSE(container.Remove(0));
  EXPECT_FALSE(container.Remove(7));
  EXPECT_EQ(container.Find(0), nullptr);
  EXPECT_EQ(container.GetCount(), 1);
  EXPECT_TRUE(module.sent.empty());
  EXPECT_TRUE(module.logged.empty());
}

}  // namespace
