// One run's result table inside a Result Manager whose data client holds a track with two
// timelines (a lap line and a split) and an event, followed by a console. The input is a
// script of steps, each led by one byte (modulo 8):
// - 0, 1: passings: a byte choosing added or modified (once some were added), a count byte (up
//   to 7), then per added passing: calculated bits, timeline, competitor and category-key
//   selectors; per modified one: an index into those added; then for both the bits byte (kind
//   in bits 2-4) and a u16 time step (signed, tenths of a second);
// - 2: competitors added, 3: modified, 4: removed: id selector, category, flags and status;
// - 5: a console's request: id selector, u16 length and that many payload bytes after the run id;
// - 6: ticks (a count byte, up to 15); 7: the clock moves on (a u16 of tenths of a second);
// - 8: a category added or changed: finish method, race distance and time, start offset and
//   interval, a prime that is ignored or not;
// - 9: the run changed: its type, its flags (running, start flag, staggered, no automatic
//   finish, count from green) and its date.
// Ticks then reach the automatic finish, handicap and time-trial starts, and a console's
// flag request may be a stop flag.
// After every step, while the table follows the run, every visible row is exactly once in each
// order and in its category's vectors, every order numbers its rows 1..n, and the lists hold
// only laps of rows that exist.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/DebugPrint.h"
#include "fuzz/FuzzScript.h"
#include "fuzz/ResultManagerFuzz.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ModuleContainer.h"
#include "model/BaseCategory.h"
#include "model/BaseCompetitor.h"
#include "model/BaseEvent.h"
#include "model/BaseRun.h"
#include "model/BaseTimeline.h"
#include "model/BaseTrack.h"
#include "results/ResultManager.h"
#include "results/ResultTable.h"

namespace {

using namespace resultfuzz;

void Fail(const char* pszWhy) {
  SetDebugOutputEnabled(true);
  DebugPrint("result_table: %s\n", pszWhy);
  std::abort();
}

void CheckOnce(CResultTable::CRowVector& rows, CResultRow* pRow, const char* pszWhich) {
  int n = 0;
  for (CResultRow* p : rows) n += p == pRow;
  if (n != 1) Fail(pszWhich);
}

// Positions 1..n along the vector.
void CheckPositions(CResultTable::CRowVector& rows, int nOrder, const char* pszWhich) {
  for (int i = 0; i < rows.GetCount(); ++i)
    if (rows.ElementAt(i)->GetPosition(nOrder) != i + 1) Fail(pszWhich);
}

void CheckTable(CResultTable& table) {
  if (!table.IsActive() || table.IsLoading()) return;
  int nVisible = 0;
  std::set<const CResultRow*> rows;
  for (const auto& entry : table.GetRows()) {
    CResultRow* pRow = entry.second;
    rows.insert(pRow);
    const CBaseCompetitor* pCompetitor = pRow->GetCompetitor();
    if (!pCompetitor || pCompetitor->IsHidden()) continue;
    ++nVisible;
    CheckOnce(table.GetResultOrder(), pRow, "result order");
    CheckOnce(table.GetBestLapOrder(), pRow, "best-lap order");
    CheckOnce(table.GetOverallOrder(), pRow, "overall order");
    CResultTable::CRowVector* pCategory = table.GetGroupRows(pCompetitor->GetCategory(), CResultTable::kOrderCategoryResult);
    CResultTable::CRowVector* pBest = table.GetGroupRows(pCompetitor->GetCategory(), CResultTable::kOrderCategoryBestLap);
    if (!pCategory || !pBest) Fail("no category vectors");
    CheckOnce(*pCategory, pRow, "category result rows");
    CheckOnce(*pBest, pRow, "category best-lap rows");
  }
  if (table.GetResultOrder().GetCount() != nVisible || table.GetBestLapOrder().GetCount() != nVisible ||
      table.GetOverallOrder().GetCount() != nVisible)
    Fail("an order holds a row that is not visible");
  CheckPositions(table.GetResultOrder(), CResultTable::kOrderResult, "result positions");
  CheckPositions(table.GetBestLapOrder(), CResultTable::kOrderBestLap, "best-lap positions");
  for (const auto& entry : *table.GetGroupedRows(CResultTable::kOrderCategoryResult))
    CheckPositions(*entry.second, CResultTable::kOrderCategoryResult, "category positions");
  for (const auto& entry : *table.GetGroupedRows(CResultTable::kOrderCategoryBestLap))
    CheckPositions(*entry.second, CResultTable::kOrderCategoryBestLap, "category best-lap positions");
  for (CLapRow* pLap : table.GetAllLaps())
    if (pLap->GetRow() && !rows.count(pLap->GetRow())) Fail("a lap of a row that is gone");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  SetDebugOutputEnabled(false);
  SResultManagerSetup setup;
  setup.strHostName = "rm-host";
  CCapturingManager module(setup);
  Start(module);
  auto* pTable = static_cast<CResultTable*>(module.GetData()->FindRun(kRun));
  if (!pTable) std::abort();
  int64_t nNow = kStart + 3600 * kSecond;
  pTable->SetClock([&nNow] { return nNow; });
  Deliver(module, kConsole, MSG_RESULT_ROWS, Payload([](CZBBuffer& b) { b.WriteUInt(kRun); }));
  Deliver(module, kDataManager, MSG_RUN_PASSINGS, Payload([](CZBBuffer& b) { b.WriteInt(kRun).WriteUInt(0); }));

  CFuzzScript in(pData, nSize);
  std::vector<std::unique_ptr<CBasePassing>> added;
  int32_t nNextId = 1;
  int64_t nTime = kStart;
  while (!in.AtEnd()) {
    switch (in.Byte() % 10) {
      case 0:
      case 1: {
        const bool bModify = (in.Byte() % 2) != 0 && !added.empty();
        const uint8_t nCount = in.Byte() % 8;
        std::vector<std::unique_ptr<CBasePassing>> batch;
        for (uint8_t i = 0; i < nCount; ++i) {
          std::unique_ptr<CBasePassing> p;
          if (bModify) {
            const CBasePassing& held = *added[in.Byte() % added.size()];
            p = std::make_unique<CBasePassing>(held.GetId());
            *p = held;
            p->SetPrimeCategoryId(held.GetPrimeCategoryId());
          } else {
            p = std::make_unique<CBasePassing>(nNextId++);
            p->SetCalculatedBits(in.Byte());
            p->SetTimelineId(1 + in.Byte() % 3);
            const uint8_t nWho = in.Byte() % 6;
            p->SetCompetitorId(nWho == 5 ? -1 : nWho);
            p->SetTransponder(1000 + nWho);
            const uint8_t nKey = in.Byte() % 4;
            p->SetPrimeCategoryId(nKey == 0 ? -1 : nKey);
          }
          p->SetBits(in.Byte());
          nTime += static_cast<int64_t>(static_cast<int16_t>(in.UShort())) * 100000;
          p->SetTime(nTime);
          if (!bModify) {
            auto pCopy = std::make_unique<CBasePassing>(p->GetId());
            *pCopy = *p;
            pCopy->SetPrimeCategoryId(p->GetPrimeCategoryId());
            added.push_back(std::move(pCopy));
          }
          batch.push_back(std::move(p));
        }
        Deliver(module, kDataManager, bModify ? MSG_PASSING_MODIFIED : MSG_PASSINGS_ADDED, Payload([&](CZBBuffer& b) {
                  b.WriteInt(kRun).WriteUInt(static_cast<uint32_t>(batch.size()));
                  for (const auto& p : batch) p->Serialize(b, false);
                }));
        break;
      }
      case 2:
      case 3:
      case 4: {
        const uint8_t nWhat = in.Byte() % 3;
        CBaseCompetitor competitor;
        competitor.SetId(1 + in.Byte() % 4);
        competitor.SetCategory(1 + in.Byte() % 2);
        competitor.SetFlags(in.Byte() & 1);
        competitor.SetStatus(in.Byte() % 8);
        competitor.SetTransponder(0, 1000 + static_cast<uint32_t>(competitor.GetId()));
        const uint16_t nId = nWhat == 0 ? MSG_COMPETITOR_ADDED : nWhat == 1 ? MSG_COMPETITOR_MODIFIED : MSG_COMPETITOR_REMOVED;
        Deliver(module, kDataManager, nId, Payload([&](CZBBuffer& b) {
                  b.WriteInt(kRun).WriteUInt(1);
                  if (nWhat == 2)
                    b.WriteInt(competitor.GetId());
                  else
                    competitor.Serialize(b, false);
                }));
        break;
      }
      case 5: {
        static const uint16_t kIds[] = {MSG_RESULT_ROWS,     MSG_RESULT_LAP,           MSG_RESULT_ROWS_MODIFIED,
                                        MSG_RESULT_UNSUBSCRIBE, MSG_RUN_PASSINGS,      MSG_PASSINGS_ADDED,
                                        MSG_RUN_PASSINGS_RELEASE};
        const uint16_t nId = kIds[in.Byte() % (sizeof kIds / sizeof kIds[0])];
        const std::vector<uint8_t> bytes = in.Bytes(in.UShort() % 512);
        Deliver(module, kConsole, nId, Payload([&](CZBBuffer& b) {
                  b.WriteUInt(kRun);
                  b.WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
                }));
        break;
      }
      case 6:
        for (uint8_t n = in.Byte() % 16; n > 0; --n) module.OnTimer();
        break;
      case 8: {
        const bool bAdd = (in.Byte() & 1) != 0;
        CBaseCategory category;
        category.SetId(1 + in.Byte() % 2);
        const uint8_t nType = pTable->GetType();
        category.SetFinishMethod(in.Byte() % 7, nType);
        category.SetRaceDistance(in.UShort() % 8 == 7 ? CBaseCategory::kNoDistance : in.Byte() % 8, nType);
        const uint8_t nRaceTime = in.Byte();
        category.SetRaceTime(nRaceTime == 255 ? kNoTime : nRaceTime * 10 * kSecond, nType);
        // Near the start of the day's racing, or anywhere in the 32-bit range.
        const uint8_t nOffset = in.Byte();
        category.SetStartTimeOffset(nOffset == 255 ? static_cast<int32_t>(in.UInt())
                                                   : static_cast<int32_t>(kStart / kSecond) + static_cast<int8_t>(nOffset));
        category.SetCompetitorInterval(in.Byte() % 60);
        const uint8_t nPrime = in.Byte();
        if (nPrime & 0x80) category.AddPrime(nPrime % 4)->SetValues(kNoTime, 1, nPrime & 1, 0);
        Deliver(module, kDataManager, bAdd ? MSG_CATEGORY_ADDED : MSG_CATEGORY_MODIFIED, Payload([&](CZBBuffer& b) {
                  b.WriteInt(kRun);
                  category.Serialize(b, false);
                }));
        break;
      }
      case 9: {
        const uint8_t nType = in.Byte() % 5;
        const uint8_t nFlags = in.Byte();
        DeliverRaceChange(module, nType, nFlags, in.UInt());
        break;
      }
      default:
        nNow += static_cast<int64_t>(in.UShort()) * 100000;
        break;
    }
    CheckTable(*pTable);
  }
  return 0;
}
