// Reads arbitrary bytes as a list of entities in their binary forms; the first byte picks the
// kind. A list must either load whole and write back to exactly the bytes it consumed, or fail
// with nothing loaded; a single record read into an existing object must either apply whole
// or leave the object as it was. A run, whose read sets a flag and whose parameters are
// written in key order, must write back what it wrote after a second read.
//
// Kind 9 hands the bytes to a live run as a data manager message (an id from the input, then
// the payload after the run id), with the data client, its passing list and containers faked:
// whatever the message, the run must not fail, and a run update or range message that does
// not decode must leave the run as it was.
//
// The kinds after it read competitors, categories with their primes, merges, merge rows and
// cells, championships and transponder translations, and give the bytes as an XML document
// to the competitor's and the category's readers, element by element.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ObjectVector.h"
#include "foundation/ZBBuffer.h"
#include "foundation/XMLDocument.h"
#include "model/BaseAnnouncement.h"
#include "model/BaseCategory.h"
#include "model/BaseChampionship.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseField.h"
#include "model/BaseMerge.h"
#include "model/BaseMergeCell.h"
#include "model/BaseMergeRow.h"
#include "model/BasePassing.h"
#include "model/BaseRange.h"
#include "model/BaseRun.h"
#include "model/BaseSection.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "model/BaseTxTranslation.h"
#include "model/EntityList.h"
#include "model/ModifyRecords.h"
#include "model/Run.h"
#include "tests/model/RunTestSupport.h"

namespace {

bool SameBytes(const CZBBuffer& a, const uint8_t* p, size_t n) {
  return a.GetLength() == n && (n == 0 || std::memcmp(a.GetData(), p, n) == 0);
}

template <class T>
void CheckList(const uint8_t* data, size_t size) {
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  std::vector<std::unique_ptr<T>> entities;
  if (!ReadEntityList(in, entities)) {
    if (!entities.empty() || !in.IsFailed()) std::abort();
    return;
  }
  if (in.IsFailed()) std::abort();
  CObjectVector<T> list;
  for (auto& p : entities) list.Add(p.get());
  CZBBuffer out;
  WriteEntityList(out, list);
  if (!SameBytes(out, data, in.GetPosition())) std::abort();
}

// One record after its id, read into an object that already holds data.
template <class T>
void CheckRecord(const uint8_t* data, size_t size) {
  T object;
  CZBBuffer seed;
  object.Serialize(seed, false);
  seed.Rewind();
  if constexpr (sizeof(typename T::IdType) == 1)
    seed.GetByte();
  else
    seed.GetInt();
  object.Serialize(seed, true);  // a readable known state

  CZBBuffer before;
  object.Serialize(before, false);
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  object.Serialize(in, true);
  if (in.IsFailed()) {
    CZBBuffer after;
    object.Serialize(after, false);
    if (!SameBytes(after, before.GetData(), before.GetLength())) std::abort();
  }
}

// Read, write, read again and write again: the two writes must be equal.
template <class T>
void CheckCanonicalList(const uint8_t* data, size_t size) {
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  std::vector<std::unique_ptr<T>> first;
  if (!ReadEntityList(in, first)) {
    if (!first.empty() || !in.IsFailed()) std::abort();
    return;
  }
  CObjectVector<T> list;
  for (auto& p : first) list.Add(p.get());
  CZBBuffer once;
  WriteEntityList(once, list);
  once.Rewind();
  std::vector<std::unique_ptr<T>> second;
  if (!ReadEntityList(once, second)) std::abort();
  CObjectVector<T> again;
  for (auto& p : second) again.Add(p.get());
  CZBBuffer twice;
  WriteEntityList(twice, again);
  if (!SameBytes(twice, once.GetData(), once.GetLength())) std::abort();
}

// A run's ranges are replaced whole or not at all.
void CheckRunRanges(const uint8_t* data, size_t size) {
  CBaseRun run;
  run.AddNewRange()->SetBounds(1, 2);
  CZBBuffer before;
  run.WriteRanges(before);
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  const bool bRead = run.ReadRanges(in);
  CZBBuffer after;
  run.WriteRanges(after);
  if (bRead) {
    if (in.IsFailed() || !SameBytes(after, data, in.GetPosition())) std::abort();
  } else if (!in.IsFailed() || !SameBytes(after, before.GetData(), before.GetLength())) {
    std::abort();
  }
}

constexpr int32_t kRunId = 0x40000001;
const uint16_t kRunMessages[] = {MSG_RUN_MODIFIED, MSG_RANGE_ADDED, MSG_RANGE_MODIFIED, MSG_RANGE_REMOVED,
                                 MSG_ANNOUNCEMENT_ADDED, MSG_ANNOUNCEMENT_MODIFIED, MSG_ANNOUNCEMENT_REMOVED,
                                 MSG_RUN_SUBSCRIBE, MSG_RUN_RELEASE, MSG_CATEGORY_ADDED, MSG_CATEGORY_MODIFIED,
                                 MSG_CATEGORY_REMOVED, MSG_RUN_PASSINGS, MSG_PASSINGS_ADDED, MSG_PASSING_MODIFIED,
                                 MSG_COMPETITOR_ADDED, MSG_COMPETITOR_MODIFIED, MSG_COMPETITOR_REMOVED};

void CheckLiveRun(const uint8_t* data, size_t size) {
  if (size < 2) return;
  // Half the inputs name one of the run's messages, the others any id at all.
  const uint16_t nId = (data[0] & 0x80) ? static_cast<uint16_t>(data[0] << 8 | data[1])
                                        : kRunMessages[data[1] % (sizeof kRunMessages / sizeof kRunMessages[0])];
  runtest::CallLog log;
  runtest::CCaptureModule module;
  runtest::CFakeDataClient client(log);
  client.AddEvent(static_cast<int32_t>(0x80000001u), -1, 1);
  client.AddTrack(1);
  auto pRun = std::make_unique<CRun>(&module, &client);
  pRun->SetId(kRunId);
  pRun->AddNewRange()->SetBounds(10, 20);
  pRun->AddNewRange()->SetBounds(30, -1);
  runtest::CProbeObserver watcher("w", log);
  watcher.CAnnouncementsObserver::Attach(pRun.get());
  watcher.CRangesObserver::Attach(pRun.get());
  if (data[0] & 0x40) pRun->RequestPassings();

  CZBBuffer before;
  pRun->Serialize(before, false);
  pRun->WriteRanges(before);

  CMessage message(nId, 5, 0, 0);
  message.WriteBytes(data + 2, static_cast<uint32_t>(size - 2));
  message.Rewind();
  pRun->OnMessage(message);

  if (message.IsFailed() && (nId == MSG_RUN_MODIFIED || nId == MSG_RANGE_ADDED || nId == MSG_RANGE_MODIFIED ||
                             nId == MSG_RANGE_REMOVED)) {
    CZBBuffer after;
    pRun->Serialize(after, false);
    pRun->WriteRanges(after);
    if (!SameBytes(after, before.GetData(), before.GetLength())) std::abort();
  }
  // Whatever arrived can be walked and committed.
  for (CBasePassing* p = pRun->GetFirstPassing(); p; p = pRun->GetNextPassing()) p->GetId();
  pRun->ModifyPassing(0);
  pRun->CommitChanges(1);
  pRun.reset();
}

// A category that already holds primes takes a record whole, or not at all.
void CheckCategoryOverPrimes(const uint8_t* data, size_t size) {
  CBaseCategory category;
  category.AddPrime(1)->SetName("one");
  category.AddPrime(0x7FFFFFFF);
  CZBBuffer before;
  category.Serialize(before, false);
  CZBBuffer in;
  in.WriteBytes(data, static_cast<uint32_t>(size));
  in.Rewind();
  category.Serialize(in, true);
  if (!in.IsFailed()) return;
  CZBBuffer after;
  category.Serialize(after, false);
  if (!SameBytes(after, before.GetData(), before.GetLength())) std::abort();
}

// Every element of the document read as a competitor and as a category, then written into a
// document of its own, which must parse and read again.
template <class T>
void ReadWriteXml(CXMLDocument& document) {
  T object;
  object.SerializeXml(document, true);
  CXMLDocument out;
  if (!out.LoadString("<list><item/></list>") || !out.FindElement("/list/item")) std::abort();
  object.SerializeXml(out, false);
  CXMLDocument again;
  if (!again.LoadString(out.GetDocumentText()) || !again.FindElement("/list/item")) std::abort();
  T reread;
  reread.SerializeXml(again, true);
}

void CheckXmlReaders(const uint8_t* data, size_t size) {
  CXMLDocument document;
  if (!document.LoadString(std::string(reinterpret_cast<const char*>(data), size))) return;
  // Each search starts after the current element: the elements in document order.
  for (int i = 0; i < 64 && document.FindElement("//*"); ++i) {
    ReadWriteXml<CBaseCompetitor>(document);
    ReadWriteXml<CBaseCategory>(document);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t* p = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 16) {
    case 0: CheckList<CBasePassing>(p, n); CheckRecord<CBasePassing>(p, n); break;
    case 1: CheckList<CBaseTrack>(p, n); CheckRecord<CBaseTrack>(p, n); break;
    case 2: CheckList<CBaseTimeline>(p, n); CheckRecord<CBaseTimeline>(p, n); break;
    case 3: CheckList<CBaseSection>(p, n); CheckRecord<CBaseSection>(p, n); break;
    case 4: CheckList<CBaseEvent>(p, n); CheckRecord<CBaseEvent>(p, n); break;
    case 5: CheckList<CBaseField>(p, n); break;
    case 6: CheckList<CBaseAnnouncement>(p, n); CheckRecord<CBaseAnnouncement>(p, n); break;
    case 7: CheckList<CBaseRange>(p, n); CheckRunRanges(p, n); break;
    case 8: CheckCanonicalList<CBaseRun>(p, n); CheckRecord<CBaseRun>(p, n); break;
    case 9: CheckLiveRun(p, n); break;
    case 10: CheckCanonicalList<CBaseCompetitor>(p, n); CheckRecord<CBaseCompetitor>(p, n); break;
    case 11: CheckCanonicalList<CBaseCategory>(p, n); CheckRecord<CBaseCategory>(p, n); CheckCategoryOverPrimes(p, n); break;
    case 12: CheckCanonicalList<CBaseMerge>(p, n); CheckRecord<CBaseMerge>(p, n); break;
    case 13: CheckList<CBaseMergeRow>(p, n); CheckRecord<CBaseMergeRow>(p, n); CheckList<CBaseMergeCell>(p, n); break;
    case 14:
      CheckList<CBaseChampionship>(p, n);
      CheckRecord<CBaseChampionship>(p, n);
      CheckList<CBaseTxTranslation>(p, n);
      CheckRecord<CBaseTxTranslation>(p, n);
      break;
    case 15: CheckXmlReaders(p, n); break;
  }
  return 0;
}
