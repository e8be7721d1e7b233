// Every entity of tracks, events, runs and passings through each of its forms: one table of
// (entity, form).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EntityFormsSupport.h"
#include "model/BaseAnnouncement.h"
#include "model/BaseEvent.h"
#include "model/BaseField.h"
#include "model/BasePassing.h"
#include "model/BaseRange.h"
#include "model/BaseRun.h"
#include "model/ModifyRecords.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "platform/Clock.h"

namespace entityforms {

// The masks decide what a case expects of the target: id is marked kBNT (1 | 2 | 4 = 7), so the
// binary, named and text cases expect the source's 7, while flags is marked kBinary, so the named
// and text cases expect the flags of a freshly built timeline. A new member needs a line in
// Members and a non-default value in Populate, or its carried cases fail.
template <>
struct Traits<CBaseTimeline> {
  static void Populate(CBaseTimeline& t) {
    t.SetId(7);
    t.SetFlags(0x1D);
    // The space, ampersand, quotes and angle brackets are there for the text form, which has to
    // give the name back unchanged although such characters often act as separators or markup.
    t.SetName("Finish & \"line\" <1>");
    t.SetShortName("FIN");
    t.SetOrder(4);
    // Bits compares the doubles by bit pattern, so nearly equal is not enough. 123.25, -1.5 and
    // 2.75 are sums of powers of two and have short exact decimals, so a form that writes decimal
    // digits can still return the same bits.
    t.SetDistanceFromSF(123.25);
    t.SetPosition(-1.5, 2.75);
  }
  // The getters turn each value into a string so that members of different types share one
  // comparison. Member::get takes a const T&, so auto& binds to a const object and a getter can
  // call only const methods.
  static std::vector<Member<CBaseTimeline>> Members() {
    return {{"id", kBNT, [](auto& t) { return std::to_string(t.GetId()); }},
            {"flags", kBinary, [](auto& t) { return std::to_string(t.GetFlags()); }},
            {"name", kBNT, [](auto& t) { return t.GetName(); }},
            {"shortname", kBNT, [](auto& t) { return t.GetShortName(); }},
            {"order", kBNT, [](auto& t) { return std::to_string(t.GetOrder()); }},
            {"distancefromsf", kBNT, [](auto& t) { return Bits(t.GetDistanceFromSF()); }},
            {"xpos", kBNT, [](auto& t) { return Bits(t.GetXPos()); }},
            {"ypos", kBNT, [](auto& t) { return Bits(t.GetYPos()); }}};
  }
};

template <>
struct Traits<CBaseSection> {
  static void Populate(CBaseSection& s) {
    // 200 needs the eighth bit of a byte: an id passed through a signed byte would come back as
    // -56.
    s.SetId(200);
    s.SetFlags(0x12);
    s.SetName("Back straight");
    s.SetShortName("BS");
    s.SetLength(0.5);
    // The second id has its top bit set: 0xFFFFFFF0 is 4294967280 unsigned but -16 as a signed
    // 32-bit number, so a form that parses it with a signed limit would change it.
    s.SetTimelines(3, 0xFFFFFFF0u);
    s.SetOrder(9);
    s.SetStopTimeout(5000000);
    // These have mask 0 in Members. They are set on the source so that a form which did carry them
    // would be noticed, because the target must still show the indexes of a fresh section.
    s.SetIndexes(1, 2);
  }
  static std::vector<Member<CBaseSection>> Members() {
    return {{"id", kBNT, [](auto& s) { return std::to_string(s.GetId()); }},
            {"flags", kBinary, [](auto& s) { return std::to_string(s.GetFlags()); }},
            {"name", kBNT, [](auto& s) { return s.GetName(); }},
            {"shortname", kBNT, [](auto& s) { return s.GetShortName(); }},
            {"length", kBNT, [](auto& s) { return Bits(s.GetLength()); }},
            {"entry", kBNT, [](auto& s) { return std::to_string(s.GetEntryTimelineId()); }},
            {"exit", kBNT, [](auto& s) { return std::to_string(s.GetExitTimelineId()); }},
            {"order", kBNT, [](auto& s) { return std::to_string(s.GetOrder()); }},
            {"stoptimeout", kBNT, [](auto& s) { return std::to_string(s.GetStopTimeout()); }},
            {"indexes", 0, [](auto& s) { return std::to_string(s.GetOrdinaryIndex()) + "," + std::to_string(s.GetSpecialIndex()); }}};
  }
};

template <>
struct Traits<CBaseTrack> {
  static void Populate(CBaseTrack& t) {
    t.SetId(-5);
    // 0x03 sets the metres bit 0x02 and one other bit. Members splits the flags in two because the
    // forms treat them differently: after a named or text transfer the metres part must read 2
    // while the remaining bits keep their default; after a binary transfer they must read 2 and 1.
    t.SetFlags(0x03);
    t.SetName("Velodrome");
    t.SetVenue("Apeldoorn");
    t.SetLength(1234.5);
    t.SetRemoteStartLength(10.125);
    t.SetPhotocellSeparation(600);
    t.SetPhotocellTimeout(700);
    t.SetDecimals(2);
    t.SetFurtherTexts("first", "second");
    // The two texts differ so that swapping them in the stream shows up; the getter joins them as
    // "first/second".
    t.SetAdditional(0, "a");
    // Index 1 is skipped on purpose, so the binary form has to keep the position of a gap. If the
    // gap reads as an empty text and three entries are counted, the getter gives "3:a||c|".
    t.SetAdditional(2, "c");
  }
  static std::vector<Member<CBaseTrack>> Members() {
    return {{"id", kBinary, [](auto& t) { return std::to_string(t.GetId()); }},
            {"metres flag", kBNT, [](auto& t) { return std::to_string(t.GetFlags() & 0x02); }},
            {"other flags", kBinary, [](auto& t) { return std::to_string(t.GetFlags() & ~0x02); }},
            {"name", kBNT, [](auto& t) { return t.GetName(); }},
            {"venue", kBNT, [](auto& t) { return t.GetVenue(); }},
            {"length", kBNT, [](auto& t) { return Bits(t.GetLength()); }},
            {"remotestartlength", kBNT, [](auto& t) { return Bits(t.GetRemoteStartLength()); }},
            {"photocellseparation", kBNT, [](auto& t) { return std::to_string(t.GetPhotocellSeparation()); }},
            {"photocelltimeout", kBNT, [](auto& t) { return std::to_string(t.GetPhotocellTimeout()); }},
            {"decimals", kBNT, [](auto& t) { return std::to_string(t.GetDecimals()); }},
            {"further texts", kBinary, [](auto& t) { return t.GetFirstFurtherText() + "/" + t.GetSecondFurtherText(); }},
            {"additional", kBinary, [](auto& t) {
               std::vector<std::string> v;
               for (int i = 0; i < t.GetAdditionalCount(); ++i) v.push_back(t.GetAdditional(i));
               // The count in front removes an ambiguity of Join, which ends each text with a bar:
               // the single text "a|b" and the two texts "a" and "b" both join to "a|b|", but give
               // 1 and 2 as counts.
               return std::to_string(v.size()) + ":" + Join(v);
             }}};
  }
};

template <>
struct Traits<CBaseEvent> {
  static void Populate(CBaseEvent& e) {
    // The id has its sign bit set and reads as -2147483643, so the forms must keep negative ids.
    // The parent id below does the same with -2147483647.
    e.SetId(static_cast<int32_t>(0x80000005u));
    e.SetFlags(0x03);
    e.SetName("Six Days");
    e.SetShortName("6D");
    // The description is also carried by the XML form, where the angle brackets, ampersand and
    // quotes must be escaped on writing and restored on parsing. Transfer reparses the written
    // text, so broken escaping fails the case either there or in the comparison.
    e.SetDescription("Winter <series> & \"finals\"");
    // The dates lie 86400 apart, so exchanging start and end is visible. Both must also differ
    // from the fixed clock's 1600000000, which fresh events take as their default; otherwise the
    // check for non-default values would fail.
    e.SetDates(1700000000u, 1700086400u);
    e.SetTrackId(12);
    e.SetParentId(static_cast<int32_t>(0x80000001u));
    // Fills indexes 0 to 3 with "w", "x", "y" and "z", which the getter joins to "w|x|y|z|";
    // distinct letters reveal a changed order.
    for (int i = 0; i < 4; ++i) e.SetAdditional(i, std::string(1, static_cast<char>('w' + i)));
  }
  static std::vector<Member<CBaseEvent>> Members() {
    return {{"id", kBNT, [](auto& e) { return std::to_string(e.GetId()); }},
            {"flags", kBinary, [](auto& e) { return std::to_string(e.GetFlags()); }},
            {"name", kBNT | kXml, [](auto& e) { return e.GetName(); }},
            {"shortname", kBNT, [](auto& e) { return e.GetShortName(); }},
            {"description", kBNT | kXml, [](auto& e) { return e.GetDescription(); }},
            {"startdate", kBNT, [](auto& e) { return std::to_string(e.GetStartDate()); }},
            {"enddate", kBNT, [](auto& e) { return std::to_string(e.GetEndDate()); }},
            {"trackid", kBNT, [](auto& e) { return std::to_string(e.GetTrackId()); }},
            {"parentid", kBNT, [](auto& e) { return std::to_string(e.GetParentId()); }},
            {"additional", kBinary, [](auto& e) {
               std::vector<std::string> v;
               for (int i = 0; i < e.GetAdditionalCount(); ++i) v.push_back(e.GetAdditional(i));
               return Join(v);
             }}};
  }
};

template <>
struct Traits<CBasePassing> {
  // Many values here are chosen for their width or sign, so that a field read back too narrow or
  // with the wrong signedness changes. 300 does not fit in one byte, 65000 is above the signed
  // 16-bit limit of 32767, and 45296000000 is above the 32-bit limit of 4294967295.
  static void Populate(CBasePassing& p) {
    p.SetId(9);
    p.SetBits(0x13);
    p.SetDecoderPassingId(-77);
    p.SetDecoderId(0x00ABCDEF);
    // With the top bit set this is -536870907 as a signed number, which the named and text forms
    // must return as well as the binary one.
    p.SetTransponder(static_cast<int32_t>(0xE0000005u));
    p.SetDriver(2);
    p.SetTimeOfDay(45296000000);
    p.SetHits(300);
    p.SetStrength(65000);
    p.SetNoise(250);
    p.SetPassingBits(0x81);
    p.SetTimelineId(3);
    p.SetPrimeCategoryId(17);
    p.SetPrimeId(4);
    p.SetRtcTime(-123456789);
    p.SetUtcTime(1700000000123456);
    p.SetOffsetTime(3600000000);
    // Negative and too large for 32 bits at once, so both the sign and the upper half have to
    // survive.
    p.SetUtcOffsetTime(-7200000000);
    p.SetTimeCorrection(0xFFFFFF00u);
    p.SetCompetitorId(42);
    p.SetCalculatedBits(0x3F);
  }
  static std::vector<Member<CBasePassing>> Members() {
    using P = CBasePassing;
    // One generic helper serves all integer widths: std::to_string promotes 8-bit values to int,
    // so they print as numbers and not as characters. The getters capture it by copy because the
    // returned std::function objects outlive this local variable.
    auto n = [](auto v) { return std::to_string(v); };
    return {{"id", kBNT, [=](const P& p) { return n(p.GetId()); }},
            {"bits", kBNT, [=](const P& p) { return n(p.GetBits()); }},
            {"decoderpassingid", kBNT, [=](const P& p) { return n(p.GetDecoderPassingId()); }},
            {"decoderid", kBNT, [=](const P& p) { return n(p.GetDecoderId()); }},
            {"transponder", kBNT, [=](const P& p) { return n(p.GetTransponder()); }},
            {"driver", kBNT, [=](const P& p) { return n(p.GetDriver()); }},
            {"timeofday", kBNT, [=](const P& p) { return n(p.GetTimeOfDay()); }},
            {"hits", kBNT, [=](const P& p) { return n(p.GetHits()); }},
            {"strength", kBNT, [=](const P& p) { return n(p.GetStrength()); }},
            {"noise", kBNT, [=](const P& p) { return n(p.GetNoise()); }},
            {"passingbits", kBNT, [=](const P& p) { return n(p.GetPassingBits()); }},
            {"timelineid", kBNT, [=](const P& p) { return n(p.GetTimelineId()); }},
            {"prime category id", kBinary, [=](const P& p) { return n(p.GetPrimeCategoryId()); }},
            {"prime id", kBinary, [=](const P& p) { return n(p.GetPrimeId()); }},
            {"rtctime", kBNT, [=](const P& p) { return n(p.GetRtcTime()); }},
            {"utctime", kBNT, [=](const P& p) { return n(p.GetUtcTime()); }},
            {"offsettime", kBNT, [=](const P& p) { return n(p.GetOffsetTime()); }},
            {"utcoffsettime", kBNT, [=](const P& p) { return n(p.GetUtcOffsetTime()); }},
            {"time correction", kBinary, [=](const P& p) { return n(p.GetTimeCorrection()); }},
            {"competitorid", kBNT, [=](const P& p) { return n(p.GetCompetitorId()); }},
            {"calculatedbits", kBNT, [=](const P& p) { return n(p.GetCalculatedBits()); }}};
  }
};

template <>
struct Traits<CBaseField> {
  static void Populate(CBaseField& f) {
    f.SetCaption("Club");
    f.SetKey("lgHeader_Club");
    f.SetWidth(120);
    // Three different values, so that reading the setting bytes in another order is caught: the
    // getter expects "7,8,9".
    f.SetSettingBytes(7, 8, 9);
    f.SetColumnOption(0x80000001u);
    // The empty choice in the middle must survive as an entry of its own. The getter then gives
    // "3:A||C|", whereas dropping it would give "2:A|C|".
    f.SetChoices({"A", "", "C"});
    // The list kind and the index have mask 0, so the binary form must leave both at their
    // defaults in the target.
    f.SetListKind(CBaseField::kListRuns);
    f.SetIndex(5);
  }
  static std::vector<Member<CBaseField>> Members() {
    return {{"caption", kBinary, [](auto& f) { return f.GetCaption(); }},
            {"key", kBinary, [](auto& f) { return f.GetKey(); }},
            {"width", kBinary, [](auto& f) { return std::to_string(f.GetWidth()); }},
            {"settings", kBinary, [](auto& f) {
               return std::to_string(f.GetFirstSettingByte()) + "," + std::to_string(f.GetSecondSettingByte()) + "," +
                      std::to_string(f.GetThirdSettingByte());
             }},
            {"column option", kBinary, [](auto& f) { return std::to_string(f.GetColumnOption()); }},
            {"choices", kBinary, [](auto& f) { return std::to_string(f.GetChoices().size()) + ":" + Join(f.GetChoices()); }},
            {"list kind and index", 0, [](auto& f) { return std::to_string(f.GetListKind()) + "," + std::to_string(f.GetIndex()); }}};
  }
};

template <>
struct Traits<CBaseAnnouncement> {
  static void Populate(CBaseAnnouncement& a) {
    a.SetId(-2);
    // The final 1 needs all 16 digits, so a form that rounds or shortens the number loses it.
    a.SetTimestamp(1700000000000001);
    a.SetKind(5);
    // The embedded tab and spaces must come back as part of the text and not end it early in the
    // text form.
    a.SetText("Yellow flag\tturn 3");
  }
  static std::vector<Member<CBaseAnnouncement>> Members() {
    return {{"id", kBNT, [](auto& a) { return std::to_string(a.GetId()); }},
            {"timestamp", kBNT, [](auto& a) { return std::to_string(a.GetTimestamp()); }},
            {"kind", kBinary, [](auto& a) { return std::to_string(a.GetKind()); }},
            {"text", kBNT, [](auto& a) { return a.GetText(); }}};
  }
};

template <>
struct Traits<CBaseRange> {
  static void Populate(CBaseRange& r) {
    r.SetBounds(100, 250);
    r.SetValue(-9);
  }
  static std::vector<Member<CBaseRange>> Members() {
    return {{"from", kBinary, [](auto& r) { return std::to_string(r.GetFrom()); }},
            {"to", kBinary, [](auto& r) { return std::to_string(r.GetTo()); }},
            {"value", kBinary, [](auto& r) { return std::to_string(r.GetValue()); }}};
  }
};

template <>
struct Traits<CBaseRun> {
  // Flags that only the binary form carries: deleted, current, passings, UTC passings and two
  // that nothing names.
  static constexpr uint16_t kBinaryOnlyFlags = 0x0001 | 0x0002 | 0x0004 | 0x0080 | 0x0200 | 0x0800;
  static void Populate(CBaseRun& r) {
    r.SetId(static_cast<int32_t>(0x40000011u));
    // The result is 0x3FD7. Bits 0x08 and 0x20 stay clear, so the start method getter gives "01"
    // and the count-first getter gives 3 through 0x1000. The cast is needed because | works on
    // int.
    r.SetFlags(static_cast<uint16_t>(kBinaryOnlyFlags | 0x0010 | 0x0040 | 0x0100 | 0x0400 | 0x1000 | 0x2000));
    r.SetEventId(static_cast<int32_t>(0x80000003u));
    r.SetName("Points race \"A\" <final>");
    r.SetDateTime(1720017000u);  // 2024-07-03 14:30:00 UTC
    r.SetMinimumLapTime(65432000);
    r.SetType(CBaseRun::kTypeRace);
    r.SetPreamble("PR");
    r.SetQualification(CBaseRun::kQualifyMaxAvgBestLapTime, 2.5);
    r.SetOptionByte(0xA5);
    r.SetAdditional(0, "x");
    r.SetAdditional(2, "z");
    // One text and one three-byte blob put two value types into the parameters; the getter reduces
    // them to "Classified:3". They have the binary mask, so the other forms must leave the
    // target's parameters at their default.
    r.GetParameters().Set("ClassifiedText", std::string("Classified"));
    r.GetParameters().Set("logo", std::vector<uint8_t>{1, 2, 3});
    // Ranges have mask 0: the source now holds one more range, yet the target's count must equal
    // that of a fresh run.
    r.AddNewRange()->SetBounds(1, 2);
  }
  static std::vector<Member<CBaseRun>> Members() {
    using R = CBaseRun;
    auto n = [](auto v) { return std::to_string(v); };
    // Gives "1" or "0" for a single bit. The flag word is tested piece by piece because the named,
    // text and XML forms carry only parts of it, so comparing the whole word would fail there.
    auto flag = [](const R& r, uint16_t nBit) { return std::to_string((r.GetFlags() & nBit) != 0); };
    return {{"id", kBNT, [=](const R& r) { return n(r.GetId()); }},
            {"binary-only flags", kBinary, [=](const R& r) { return n(r.GetFlags() & kBinaryOnlyFlags); }},
            {"startmethod", kBNT | kXml, [=](const R& r) { return flag(r, 0x20) + flag(r, 0x40); }},
            // The rule that counts: "laptimefromgreen" first.
            {"countfirst", kBNT | kXml, [=](const R& r) { return n((r.GetFlags() & 0x1000) ? 3 : (r.GetFlags() & 0x08) ? 2 : 1); }},
            {"countlapsred", kBNT, [=](const R& r) { return flag(r, 0x400); }},
            {"counttimered", kBNT, [=](const R& r) { return flag(r, 0x100); }},
            {"copyfromgroup", kBNT, [=](const R& r) { return flag(r, 0x2000); }},
            {"eventid", kBNT, [=](const R& r) { return n(r.GetEventId()); }},
            {"name", kBNT | kXml, [=](const R& r) { return r.GetName(); }},
            {"datetime", kBNT | kXml, [=](const R& r) { return n(r.GetDateTime()); }},
            {"minimumlaptime", kBNT | kXml, [=](const R& r) { return n(r.GetMinimumLapTime()); }},
            {"type", kBNT | kXml, [=](const R& r) { return n(r.GetType()); }},
            {"preamble", kBNT | kXml, [=](const R& r) { return r.GetPreamble(); }},
            {"qualificationtype", kBNT | kXml, [=](const R& r) { return n(r.GetQualificationType()); }},
            {"qualificationvalue", kBNT | kXml, [=](const R& r) { return Bits(r.GetQualificationValue()); }},
            {"option byte", kBinary, [=](const R& r) { return n(r.GetOptionByte()); }},
            {"additional", kBinary, [=](const R& r) {
               std::vector<std::string> v;
               for (int i = 0; i < r.GetAdditionalCount(); ++i) v.push_back(r.GetAdditional(i));
               return std::to_string(v.size()) + ":" + Join(v);
             }},
            {"parameters", kBinary, [=](const R& r) {
               std::string s = r.GetParameter("ClassifiedText");
               // Starts empty, so a lookup that writes nothing is counted as 0 bytes.
               std::vector<uint8_t> blob;
               r.GetParameters().Get("logo", blob);
               return s + ":" + n(blob.size());
             }},
            {"ranges", 0, [=](const R& r) { return n(r.GetRangeCount()); }}};
  }
};

}  // namespace entityforms

namespace {

using namespace entityforms;

// The clock must be fixed before RoundTrip builds its source, target and fresh objects, which is
// why it is done in SetUp and not in the test body.
class EntityFormsTest : public testing::TestWithParam<FormCase> {
 protected:
  // Events stamp their dates from the wall clock; a fixed clock keeps fresh objects equal.
  void SetUp() override { platform::SetWallClockForTest([]() -> int64_t { return 1600000000ll * 1000000; }); }
  // GoogleTest also runs this after a failed assertion, so the fixed clock is not left in place
  // for later tests in the same process.
  void TearDown() override { platform::SetWallClockForTest(nullptr); }
};

// The case supplies both the instantiated RoundTrip and the form to pass to it. A new entity needs
// a Traits specialisation and one FormCase per form; CaseName joins entity and form, as in
// "TimelineBinary", so the pair must be unique and the entity name free of spaces. Listing kXml
// for a type without SerializeXml compiles, but fails with "no XML form".
TEST_P(EntityFormsTest, RoundTripCarriesExactlyTheFormsMembers) { GetParam().run(GetParam().form); }

// Field definitions and ranges have only the binary form; of these entities only the event and
// the run have an XML form.
INSTANTIATE_TEST_SUITE_P(
    Entities, EntityFormsTest,
    testing::Values(FormCase{"Timeline", kBinary, RoundTrip<CBaseTimeline>}, FormCase{"Timeline", kNamed, RoundTrip<CBaseTimeline>},
                    FormCase{"Timeline", kText, RoundTrip<CBaseTimeline>}, FormCase{"Section", kBinary, RoundTrip<CBaseSection>},
                    FormCase{"Section", kNamed, RoundTrip<CBaseSection>}, FormCase{"Section", kText, RoundTrip<CBaseSection>},
                    FormCase{"Track", kBinary, RoundTrip<CBaseTrack>}, FormCase{"Track", kNamed, RoundTrip<CBaseTrack>},
                    FormCase{"Track", kText, RoundTrip<CBaseTrack>}, FormCase{"Event", kBinary, RoundTrip<CBaseEvent>},
                    FormCase{"Event", kNamed, RoundTrip<CBaseEvent>}, FormCase{"Event", kText, RoundTrip<CBaseEvent>},
                    FormCase{"Event", kXml, RoundTrip<CBaseEvent>},
                    FormCase{"Passing", kBinary, RoundTrip<CBasePassing>}, FormCase{"Passing", kNamed, RoundTrip<CBasePassing>},
                    FormCase{"Passing", kText, RoundTrip<CBasePassing>}, FormCase{"Field", kBinary, RoundTrip<CBaseField>},
                    FormCase{"Announcement", kBinary, RoundTrip<CBaseAnnouncement>},
                    FormCase{"Announcement", kNamed, RoundTrip<CBaseAnnouncement>},
                    FormCase{"Announcement", kText, RoundTrip<CBaseAnnouncement>}, FormCase{"Range", kBinary, RoundTrip<CBaseRange>},
                    FormCase{"Run", kBinary, RoundTrip<CBaseRun>}, FormCase{"Run", kNamed, RoundTrip<CBaseRun>},
                    FormCase{"Run", kText, RoundTrip<CBaseRun>}, FormCase{"Run", kXml, RoundTrip<CBaseRun>}),
    CaseName);

}  // namespace
