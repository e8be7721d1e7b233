// The track list in the Data Manager on a temporary data folder: 33 to 40 with their
// deliveries, the default track after every load, "Tracks.data" in its layouts, the snapshot
// part and the track field values.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DataManagerTestSupport.h"
#include "datamanager/DMTrackList.h"
#include "foundation/DebugPrint.h"

namespace {

using namespace datatest;
namespace fs = std::filesystem;

const CModuleAddress kClientA = ClientAddress(0x21);
const CModuleAddress kClientB = ClientAddress(0x22);

// The serialized track starts with its four-byte id, which is cut off here so that a request can
// write an id of its own in front.
std::vector<uint8_t> TrackAfterId(const std::string& strName, uint8_t nFlags = 0) {
  CBaseTrack t;
  t.SetName(strName);
  t.SetFlags(nFlags);
  CZBBuffer b;
  t.Serialize(b, false);
  return std::vector<uint8_t>(b.GetData() + 4, b.GetData() + b.GetLength());
}

// "Tracks.data" of that version word holding tracks of these ids and names.
void WriteTracksFile(const std::string& strPath, uint32_t nVersion,
                     const std::vector<std::pair<int32_t, std::string>>& tracks) {
  // WriteRecord knows nothing of nVersion and uses the current layout. That fits older version
  // words only because these tracks have no sections: the layouts differ in the timeline ids and
  // the stop timeout of a section. A test that adds sections needs records built for the version.
  CZBBuffer b;
  b.WriteUInt(nVersion).WriteUInt(static_cast<uint32_t>(tracks.size()));
  for (const auto& [nId, strName] : tracks) {
    CDMTrack t(nullptr);
    t.SetId(nId);
    t.SetName(strName);
    t.WriteRecord(b);
  }
  fs::create_directories(fs::path(strPath).parent_path());
  std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.GetData()), b.GetLength());
}

class DMTrackListTest : public CDirectModuleTest {
 protected:
  // The module with the system's own lists, two clients subscribed.
  CDirectDataManager& Start() { return StartFor({kClientA, kClientB}); }
  // Valid only while the current module lives, so fetch it again after a reset.
  CDMTrackList& Tracks() { return *dynamic_cast<CDMTrackList*>(m_pModule->GetList(kTrackList)); }
  std::string TracksFile() const { return m_folder.DataFolder() + "Data/Tracks.data"; }
  // Each entry reads "id:name" in the order of the container, so the expected lists check ids,
  // names and sequence together.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& entry : Tracks().GetTracks())
      names.push_back(std::to_string(entry.first) + ":" + entry.second->GetName());
    return names;
  }
  // Returns copies, which stay usable after m_sent is cleared. A reply handed back by Receive is
  // not among them.
  std::vector<SSeen> Sent(uint16_t nId) const {
    std::vector<SSeen> out;
    for (const SSeen& s : m_pModule->m_sent)
      if (s.nId == nId) out.push_back(s);
    return out;
  }
  bool Logged(const std::string& strLine) const {
    for (const std::string& s : m_pModule->m_logs)
      if (s.find(strLine) != std::string::npos) return true;
    return false;
  }

};

TEST_F(DMTrackListTest, AFreshFolderHasTheDefaultTrackWhichTheFirstSaveWrites) {
  CDirectDataManager& dm = Start();
  EXPECT_EQ(Names(), std::vector<std::string>{"0:Def@ult Track Properties"});
  EXPECT_TRUE(Logged("Error loading track data. Not found"));
  // The default track exists only in memory until the first tick, although the list already counts
  // as changed.
  EXPECT_FALSE(fs::exists(TracksFile()));
  dm.OnTimer();
  EXPECT_TRUE(fs::exists(TracksFile()));
  EXPECT_TRUE(Logged("1 tracks saved"));
  // Nothing changed: the next tick writes nothing.
  dm.m_logs.clear();
  // Without clearing the log first, the line of the earlier save would still be found.
  dm.OnTimer();
  EXPECT_FALSE(Logged("tracks saved"));
}

TEST_F(DMTrackListTest, LoadsEndWithOneDefaultTrack) {
  struct SCase {
    const char* pszName;
    uint32_t nVersion;
    std::vector<std::pair<int32_t, std::string>> tracks;
    std::vector<std::string> names;
  };
  // A default track made after loading takes the id after the highest one held: with Oval under 2
  // it gets 3, and with two records under 5, where the second wins, it gets 6. The older file with
  // Oval under 4 keeps the default already made under 0. The newer file yields none of its tracks,
  // just a default under 0.
  const std::vector<SCase> cases = {
      {"current", 0x04030000, {{0, "Def@ult Track Properties"}, {7, "Oval"}},
       {"0:Def@ult Track Properties", "7:Oval"}},
      {"current without default", 0x04030000, {{2, "Oval"}}, {"2:Oval", "3:Def@ult Track Properties"}},
      // The older file's default comes first; its record 0 replaces it, then one is made.
      {"older, record 0", 0x03000000, {{0, "Oval"}}, {"0:Oval", "1:Def@ult Track Properties"}},
      {"older, own default", 0x03000000, {{4, "Oval"}}, {"0:Def@ult Track Properties", "4:Oval"}},
      {"twice under one id", 0x04030000, {{5, "First"}, {5, "Second"}}, {"5:Second", "6:Def@ult Track Properties"}},
      {"newer", 0x04030001, {{0, "Future"}}, {"0:Def@ult Track Properties"}},
  };
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    m_pModule.reset();
    fs::remove_all(m_folder.DataFolder() + "Data");
    WriteTracksFile(TracksFile(), c.nVersion, c.tracks);
    Start();
    EXPECT_EQ(Names(), c.names);
    // This holds even for the first case, whose file already had its default track, so every one
    // of these loads is followed by a save.
    EXPECT_TRUE(Tracks().IsChanged());
  }
  // The log belongs to the module of the last pass, so these two checks speak for "newer" alone,
  // and that case has to stay last in the table.
  EXPECT_TRUE(Logged("Error loading track data. File is newer than current version"));
  EXPECT_EQ(m_pModule->CountLog("fileaside"), 1u);
}

TEST_F(DMTrackListTest, AddedTracksTakeTheNextIdAndReachEveryClientTagged) {
  WriteTracksFile(TracksFile(), 0x04030000, {{0, "Def@ult Track Properties"}, {7, "Oval"}});
  CDirectDataManager& dm = Start();
  // The id 99 in the request is ignored. The highest id held is 7, so the track is stored and
  // announced as 8.
  auto pReply = dm.Receive(kClientA, MSG_TRACK_ADDED, [](CMessage& m) {
    m.WriteUInt(99);
    const std::vector<uint8_t> rest = TrackAfterId("Velodrome");
    m.WriteBytes(rest.data(), static_cast<uint32_t>(rest.size()));
  }, 0x4242);
  // There is no direct reply. The requester gets the same message as the other client, and the
  // inner id lets it recognise its own request, while the first word tells it the id given.
  EXPECT_EQ(pReply, nullptr);
  EXPECT_EQ(Tracks().FindTrack(8)->GetName(), "Velodrome");
  const std::vector<SSeen> added = Sent(MSG_TRACK_ADDED);
  ASSERT_EQ(added.size(), 2u);
  for (const SSeen& s : added) {
    EXPECT_EQ(s.nInnerId, 0x4242);
    EXPECT_EQ(Words(s.payload).front(), 8u);
  }
}

// The module's own track: the next id, no name, the track fields' values; every client hears
// it untagged and the file holds it after a restart.
TEST_F(DMTrackListTest, TheModulesOwnTrackTakesTheNextIdAndReachesTheClientsAndTheFile) {
  WriteTracksFile(TracksFile(), 0x04030000, {{0, "Def@ult Track Properties"}, {7, "Oval"}});
  CDirectDataManager& dm = Start();
  // The field is defined before the track is made, so CreateTrack has to give the new track a
  // value for it, hence the count of 1 below.
  dm.Receive(kClientA, MSG_FIELD_ADDED, [](CMessage& m) {
    m.WriteUInt(CDMFieldList::kTrackFields);
    CDMField("Surface", "lgHeader_Surface", 50, 30, 0, 0).Serialize(m, false);
  });
  dm.m_sent.clear();
  CDMTrack* pTrack = Tracks().CreateTrack();
  ASSERT_NE(pTrack, nullptr);
  EXPECT_EQ(pTrack->GetId(), 8);
  EXPECT_EQ(pTrack->GetName(), "");
  EXPECT_EQ(pTrack->GetAdditionalCount(), 1);
  const std::vector<SSeen> added = Sent(MSG_TRACK_ADDED);
  ASSERT_EQ(added.size(), 2u);
  for (const SSeen& s : added) {
    // No request lies behind this track, so there is no inner id to return.
    EXPECT_EQ(s.nInnerId, 0);
    EXPECT_EQ(Words(s.payload).front(), 8u);
  }
  // The next id counts tracks that are not yet saved: 8 is held only in memory, and the second
  // call gets 9.
  EXPECT_EQ(Tracks().CreateTrack()->GetId(), 9);
  dm.OnTimer();
  m_pModule.reset();
  Start();
  EXPECT_EQ(Names(), (std::vector<std::string>{"0:Def@ult Track Properties", "7:Oval", "8:", "9:"}));
  // Ids are right-aligned in four columns under a rule of 46 signs. A track without a name keeps
  // the blank after its id.
  EXPECT_EQ(Tracks().GetListing(), "  ID Name\r\n" + std::string(46, '=') +
                                       "\r\n   0 Def@ult Track Properties\r\n   7 Oval\r\n   8 \r\n   9 \r\n");
}

TEST_F(DMTrackListTest, ADeletedTrackIsLoggedOnceSentInSnapshotsAndNotSaved) {
  CDirectDataManager& dm = Start();
  // Sends the same change to track 0 each time, with the deleted flag set. Only the inner id
  // differs, so the second call repeats a deletion that has already been made.
  auto modify = [&](int64_t nInner) {
    return dm.Receive(kClientA, MSG_TRACK_MODIFIED, [](CMessage& m) {
      m.WriteUInt(0);
      const std::vector<uint8_t> rest = TrackAfterId("Gone", CDMTrackList::kFlagDeleted);
      m.WriteBytes(rest.data(), static_cast<uint32_t>(rest.size()));
    }, nInner);
  };
  std::unique_ptr<CMessage> pReply = modify(0x51);
  ASSERT_NE(pReply, nullptr);
  EXPECT_EQ(pReply->m_nId, MSG_TRACK_MODIFIED);
  EXPECT_EQ(pReply->m_nInnerId, 0x51);
  // The reply to the requester, a copy to the other client.
  const std::vector<SSeen> copies = Sent(MSG_TRACK_MODIFIED);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].to, kClientB);
  EXPECT_EQ(dm.CountLog("trackdelete"), 1u);
  // The repeated request is answered like the first, but the log count stays at 1, because the
  // line is written when the flag becomes set and not whenever it is present.
  ASSERT_NE(modify(0x52), nullptr);
  EXPECT_EQ(dm.CountLog("trackdelete"), 1u);

  CZBBuffer snapshot;
  Tracks().WriteSnapshot(snapshot);
  snapshot.Rewind();
  // The deleted track stays in the list and is still counted for clients, while the save leaves it
  // out: 1 in the snapshot, 0 in the file.
  EXPECT_EQ(snapshot.GetUInt(), 1u);
  // Written by the request itself, without it.
  EXPECT_TRUE(Logged("0 tracks saved"));
}

TEST_F(DMTrackListTest, TimelineRequestsReachTheirTrackAndUnknownTracksAreDropped) {
  CDirectDataManager& dm = Start();
  // Writes the track id and then the timeline, since the list needs the id to find the track that
  // handles the rest. The inner lambda holds nTrack by value because it outlives this call.
  auto timeline = [](uint32_t nTrack) {
    return [nTrack](CMessage& m) {
      m.WriteUInt(nTrack);
      CBaseTimeline t;
      t.SetId(257);
      t.SetName("S/F");
      t.Serialize(m, false);
    };
  };
  EXPECT_EQ(dm.Receive(kClientA, MSG_TIMELINE_ADDED, timeline(0), 0x77), nullptr);
  ASSERT_EQ(Sent(MSG_TIMELINE_ADDED).size(), 2u);
  // Unlike an added track, an added timeline is announced untagged: the request carried 0x77, yet
  // the clients see 0.
  EXPECT_EQ(Sent(MSG_TIMELINE_ADDED)[0].nInnerId, 0);
  EXPECT_NE(Tracks().FindTrack(0)->FindTimeline(257), nullptr);
  dm.m_sent.clear();
  // Only track 0 exists. The request for track 5 sends nothing to anyone and leaves one log line.
  EXPECT_EQ(dm.Receive(kClientA, MSG_TIMELINE_ADDED, timeline(5)), nullptr);
  EXPECT_TRUE(dm.m_sent.empty());
  EXPECT_EQ(dm.CountLog("datarequest"), 1u);

  // The snapshot carries the track with its timeline; a restart keeps it.
  dm.OnTimer();
  // From here on dm refers to a module that is gone, so the checks go through Tracks(), which asks
  // the new one.
  m_pModule.reset();
  Start();
  ASSERT_NE(Tracks().FindTrack(0), nullptr);
  EXPECT_NE(Tracks().FindTrack(0)->FindTimeline(257), nullptr);
}

TEST_F(DMTrackListTest, TrackFieldsReachEveryTrackAndTheTracksAreSentAgain) {
  CDirectDataManager& dm = Start();
  // The first word selects the field list, and the field follows it. Adding to list 0 gives the
  // existing default track a value at once.
  dm.Receive(kClientA, MSG_FIELD_ADDED, [](CMessage& m) {
    m.WriteUInt(0);
    CDMField("Surface", "lgHeader_Surface", 50, 30, 0, 0).Serialize(m, false);
  });
  EXPECT_EQ(Tracks().FindTrack(0)->GetAdditionalCount(), 1);
  const std::vector<SSeen> lists = Sent(MSG_TRACK_LIST);
  // One complete track list for each client, with the same bytes as the snapshot part, so clients
  // can read both in the same way.
  ASSERT_EQ(lists.size(), 2u);
  CZBBuffer part;
  Tracks().WriteSnapshot(part);
  EXPECT_EQ(lists[0].payload, Bytes(part));
  // Removing the field takes its value out of the existing track too, and the count falls from 1
  // back to 0.
  dm.Receive(kClientA, MSG_FIELD_REMOVED, [](CMessage& m) { m.WriteUInt(0).WriteUInt(0); });
  EXPECT_EQ(Tracks().FindTrack(0)->GetAdditionalCount(), 0);
}

}  // namespace
