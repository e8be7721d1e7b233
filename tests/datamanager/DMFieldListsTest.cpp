// Field definitions: one list's requests 16 to 18 and their announcements, the default
// definitions, and the field file's content with the track, event and run lists behind the
// competitor fields.
#include <gtest/gtest.h>

#include "DMContainersTestSupport.h"
#include "datamanager/DMFieldLists.h"
#include "foundation/Checksums.h"
#include "kernel/MessageIds.h"

namespace {

using namespace dmtest;

std::vector<uint8_t> Definition(const std::string& strCaption, const std::string& strKey = "k") {
  CDMField f(strCaption, strKey, 60, 20, 1, 0);
  f.AddChoice("A");
  CZBBuffer buffer;
  f.Serialize(buffer, false);
  return Bytes(buffer);
}

// A field request as the module hands it to a list: positioned after the kind word.
std::unique_ptr<CMessage> FieldRequest(uint16_t nId, uint32_t nKind, const std::vector<uint8_t>& rest) {
  auto p = std::make_unique<CMessage>(nId, CModuleAddress(4, 0, 0));
  p->WriteUInt(nKind);
  p->WriteBytes(rest.data(), static_cast<uint32_t>(rest.size()));
  p->Seek(4);
  return p;
}

std::vector<std::string> Captions(const CDMFieldList& list) {
  std::vector<std::string> captions;
  for (int i = 0; i < list.GetCount(); ++i) captions.push_back(list.GetAt(i)->GetCaption());
  return captions;
}

TEST(DMFieldList, RequestsChangeTheListAndAnnounceToEveryClient) {
  CRecordingModule module;
  CDMFieldList list(CDMFieldList::kRunFields, &module);
  for (const char* psz : {"Weather", "Wind", "Track"}) {
    auto p = FieldRequest(MSG_FIELD_ADDED, 2, Definition(psz));
    ASSERT_TRUE(list.Add(*p));
  }
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"Weather", "Wind", "Track"}));
  ASSERT_EQ(module.sent.size(), 3u);
  EXPECT_EQ(module.sent[2].payload, CBytes().U32(2).Append(Definition("Track")).Get());

  module.Clear();
  auto remove = FieldRequest(MSG_FIELD_REMOVED, 2, CBytes().U32(1).Get());
  EXPECT_EQ(list.Remove(*remove), 1);
  ASSERT_EQ(module.SentIds(), std::vector<uint16_t>{MSG_FIELD_REMOVED});
  EXPECT_EQ(module.sent[0].payload, CBytes().U32(2).I32(1).Get());

  module.Clear();
  auto modify = FieldRequest(MSG_FIELD_MODIFIED, 2, CBytes().U32(1).Append(Definition("Surface")).Get());
  EXPECT_TRUE(list.Modify(*modify));
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"Weather", "Surface"}));
  ASSERT_EQ(module.SentIds(), std::vector<uint16_t>{MSG_FIELD_MODIFIED});
  EXPECT_EQ(module.sent[0].payload, CBytes().U32(2).I32(1).Append(Definition("Surface")).Get());

  // Indexes not held, and requests cut short, change and send nothing.
  module.Clear();
  auto far = FieldRequest(MSG_FIELD_REMOVED, 2, CBytes().U32(2).Get());
  EXPECT_EQ(list.Remove(*far), -1);
  auto farModify = FieldRequest(MSG_FIELD_MODIFIED, 2, CBytes().U32(5).Append(Definition("X")).Get());
  EXPECT_FALSE(list.Modify(*farModify));
  std::vector<uint8_t> cut = Definition("Cut");
  cut.pop_back();
  auto cutAdd = FieldRequest(MSG_FIELD_ADDED, 2, cut);
  EXPECT_FALSE(list.Add(*cutAdd));
  auto cutModify = FieldRequest(MSG_FIELD_MODIFIED, 2, CBytes().U32(0).Append(cut).Get());
  EXPECT_FALSE(list.Modify(*cutModify));
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"Weather", "Surface"}));
  EXPECT_TRUE(module.sent.empty());
}

TEST(DMFieldList, AFullListRefusesAdds) {
  CRecordingModule module;
  CDMFieldLists lists(&module);
  lists.SetDefaults();
  CDMFieldList& shared = lists.GetShared();
  ASSERT_EQ(shared.GetCount(), 8);
  module.Clear();
  auto p = FieldRequest(MSG_FIELD_ADDED, 3, Definition("Ninth"));
  EXPECT_FALSE(shared.Add(*p));
  EXPECT_EQ(shared.AddField("Ninth", "k", 50, 100, 0, 0), nullptr);
  EXPECT_EQ(shared.GetCount(), 8);
  EXPECT_TRUE(module.sent.empty());
}

// A whole list read from the form Write gives replaces the definitions, and only a whole one
// does; captions and choices change in place. None of it is announced.
TEST(DMFieldList, AWholeListReadReplacesItAndCaptionsAndChoicesChangeInPlace) {
  CRecordingModule module;
  CDMFieldList source(CDMFieldList::kEventFields, &module);
  source.AddField("Weather", "k", 60, 20, 1, 0)->AddChoice("Sunny");
  source.AddField("Wind", "k", 60, 20, 1, 0);
  CZBBuffer form;
  source.Write(form);

  CDMFieldList list(CDMFieldList::kEventFields, &module);
  list.AddField("Old", "k", 50, 30, 0, 0);
  form.Rewind();
  ASSERT_TRUE(list.Read(form));
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"Weather", "Wind"}));
  EXPECT_EQ(form.GetRemaining(), 0u);

  EXPECT_TRUE(list.SetCaption(1, "Wind speed"));
  EXPECT_TRUE(list.SetChoice(0, 0, "Rainy"));
  EXPECT_EQ(Captions(list), (std::vector<std::string>{"Weather", "Wind speed"}));
  EXPECT_EQ(list.GetAt(0)->GetChoices(), std::vector<std::string>{"Rainy"});
  // Indexes and positions not held change nothing.
  EXPECT_FALSE(list.SetCaption(2, "X"));
  EXPECT_FALSE(list.SetCaption(-1, "X"));
  EXPECT_FALSE(list.SetChoice(0, 1, "X"));
  EXPECT_FALSE(list.SetChoice(1, 0, "X"));
  EXPECT_FALSE(list.SetChoice(5, 0, "X"));
  EXPECT_EQ(list.GetAt(0)->GetChoices(), std::vector<std::string>{"Rainy"});

  // Cut short, counting more than the list may hold, or more than its bytes: nothing changes.
  const std::vector<uint8_t> whole = Bytes(form);
  CDMFieldList shared(CDMFieldList::kCompetitorFields, &module);
  shared.SetMaxCount(1);
  const struct {
    const char* pszName;
    CDMFieldList* pList;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"cut short", &list, std::vector<uint8_t>(whole.begin(), whole.end() - 1)},
      {"above the most", &shared, whole},
      {"beyond its bytes", &list, CBytes().U32(0x10000000).Append(Definition("A")).Get()},
  };
  for (const auto& c : kCases) {
    CZBBuffer in;
    in.WriteBytes(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    in.Rewind();
    const std::vector<std::string> before = Captions(*c.pList);
    EXPECT_FALSE(c.pList->Read(in)) << c.pszName;
    EXPECT_TRUE(in.IsFailed()) << c.pszName;
    EXPECT_EQ(Captions(*c.pList), before) << c.pszName;
  }
  EXPECT_TRUE(module.sent.empty());
}

TEST(DMFieldLists, DefaultsAreNoTrackFiveEventOneRunAndEightCompetitorFields) {
  CDMFieldLists lists(nullptr);
  lists.SetDefaults();
  EXPECT_EQ(lists.Get(0).GetCount(), 0);
  ASSERT_EQ(lists.Get(1).GetCount(), 5);
  EXPECT_EQ(lists.Get(1).GetAt(4)->GetKey(), "lgHeader_EventAdditional4");
  EXPECT_EQ(lists.Get(1).GetAt(0)->GetWidth(), 80u);
  ASSERT_EQ(lists.Get(2).GetCount(), 1);
  const CDMField& weather = *lists.Get(2).GetAt(0);
  EXPECT_EQ(weather.GetCaption(), "Weather");
  EXPECT_EQ(weather.GetKey(), "lgHeader_Weather");
  EXPECT_EQ(weather.GetChoices(),
            (std::vector<std::string>{"None", "Sunny", "Cloudy", "Rainy", "Windy", "Foggy", "Snowy"}));
  EXPECT_EQ(weather.GetWidth(), 60u);
  EXPECT_EQ(weather.GetFirstSettingByte(), 20);
  EXPECT_EQ(weather.GetSecondSettingByte(), 1);
  ASSERT_EQ(lists.GetShared().GetCount(), 8);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(lists.GetShared().GetAt(i)->GetKey(), "lgHeader_CarAdditional" + std::to_string(i));
    EXPECT_EQ(lists.GetShared().GetAt(i)->GetFirstSettingByte(), 100);
  }
  EXPECT_EQ(lists.Find(4), nullptr);

  // The snapshot's four parts, in kind order.
  CZBBuffer snapshot;
  lists.WriteDefinitions(snapshot);
  snapshot.Rewind();
  for (uint32_t nExpected : {0u, 5u, 1u, 8u}) {
    const uint32_t nCount = snapshot.GetUInt();
    EXPECT_EQ(nCount, nExpected);
    for (uint32_t i = 0; i < nCount; ++i) CDMField().Serialize(snapshot, true);
  }
  EXPECT_FALSE(snapshot.IsFailed());
  EXPECT_EQ(snapshot.GetRemaining(), 0u);
}

// The content written is read back whole, every list included; an older file without the
// extension, or one whose extension does not check out, gives the three lists their defaults.
TEST(DMFieldLists, TheFileKeepsEveryListAndOlderFilesKeepTheDefaults) {
  CRecordingModule module;
  CDMFieldLists written(&module);
  written.SetDefaults();
  written.Get(0).AddField("Surface", "kt", 50, 30, 0, 0);
  written.Get(2).AddField("Wind", "kw", 50, 30, 0, 0);
  written.GetShared().RemoveAt(7);
  written.GetShared().RemoveAt(6);
  CZBBuffer content;
  written.WriteContent(content);

  auto readBack = [&](const std::vector<uint8_t>& bytes, uint32_t nVersion, std::string* pStop = nullptr) {
    auto lists = std::make_unique<CDMFieldLists>(&module);
    CBytes b;
    b.Append(bytes);
    auto p = b.Buffer();
    const std::string strStop = lists->ReadContent(*p, nVersion);
    if (pStop)
      *pStop = strStop;
    else
      EXPECT_EQ(strStop, "");
    return lists;
  };
  auto whole = readBack(Bytes(content), 0x04030000);
  EXPECT_EQ(Captions(whole->Get(0)), std::vector<std::string>{"Surface"});
  EXPECT_EQ(whole->Get(1).GetCount(), 5);
  EXPECT_EQ(Captions(whole->Get(2)), (std::vector<std::string>{"Weather", "Wind"}));
  EXPECT_EQ(whole->GetShared().GetCount(), 6);

  // The older layout: the competitor fields alone.
  CZBBuffer older;
  written.GetShared().Save(older);
  // ... and the same with stale bytes behind them, as an old save that did not truncate left.
  CBytes stale;
  stale.Append(Bytes(older)).U32(CDMFieldLists::kExtensionMarker).U32(8).U32(0x12345678).Zeros(8);
  // ... and a whole extension one byte of which was changed.
  std::vector<uint8_t> tampered = Bytes(content);
  tampered.back() ^= 0x20;
  for (const std::vector<uint8_t>& bytes : {Bytes(older), stale.Get(), tampered}) {
    auto lists = readBack(bytes, 0x04030000);
    EXPECT_EQ(lists->GetShared().GetCount(), 6);
    EXPECT_EQ(lists->Get(0).GetCount(), 0);
    EXPECT_EQ(lists->Get(1).GetCount(), 5);
    EXPECT_EQ(Captions(lists->Get(2)), std::vector<std::string>{"Weather"});
  }
}

TEST(DMFieldLists, VersionsTwelveFieldsAndCutFiles) {
  // Twelve competitor fields load as the first eight.
  CDMFieldList twelve(CDMFieldList::kCompetitorFields, nullptr);
  for (int i = 0; i < 12; ++i) twelve.AddField("F" + std::to_string(i), "k", 50, 100, 0, 0);
  CZBBuffer bytes;
  twelve.Save(bytes);
  bytes.Rewind();
  CDMFieldLists lists(nullptr);
  EXPECT_EQ(lists.ReadContent(bytes, 0x03020000), "");
  ASSERT_EQ(lists.GetShared().GetCount(), 8);
  EXPECT_EQ(lists.GetShared().GetAt(7)->GetCaption(), "F7");

  // Too old a file, and competitor fields cut short: the defaults, and the stop text.
  bytes.Rewind();
  EXPECT_EQ(lists.ReadContent(bytes, 0x0201FFFF), "Unknown Version");
  EXPECT_EQ(lists.GetShared().GetAt(0)->GetKey(), "lgHeader_CarAdditional0");
  CBytes cut;
  cut.Append(std::vector<uint8_t>(bytes.GetData(), bytes.GetData() + bytes.GetLength() / 2));
  auto pCut = cut.Buffer();
  EXPECT_EQ(lists.ReadContent(*pCut, 0x04030000), "File is cut short");
  EXPECT_EQ(lists.GetShared().GetCount(), 8);
  EXPECT_EQ(lists.GetShared().GetAt(0)->GetKey(), "lgHeader_CarAdditional0");
}

}  // namespace
