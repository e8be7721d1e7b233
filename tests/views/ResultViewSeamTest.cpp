// A result view inside the Result Manager, as a console sees it: the console opens the view on
// a run whose table must first load its competitors and passings from the Data Manager; it
// gets the definition at once and the rows (competitor block and lap times) once the passings
// are in, then a change as modified rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dataclient/Data.h"
#include "dataclient/Mirrors.h"
#include "results/ResultRow.h"
#include "results/ResultTable.h"
#include "results/ResultTableTestSupport.h"
#include "views/BaseResultView.h"
#include "views/DataViewService.h"
#include "views/ViewGenerator.h"
#include "views/ViewRowChanges.h"
#include "views/ViewTestSupport.h"

using namespace tabletest;

namespace {

// A row per result row: the competitor block and the lap times.
class CSeamRow : public CBaseResultViewRow {
 public:
  using CBaseResultViewRow::CBaseResultViewRow;
  void Fill(CViewData* pData) override {
    Clear();
    AddCompetitorCells(pData, m_pResultRow->GetCompetitor(), kRun, false, 255, 0, m_pView->m_bNamesInUppercase, 0,
                       m_pView->GetCompetitorFieldCount());
    AddLaptimeCells(0);
  }
};

// Rebuilt whole on the table's kind 0, refilled on its row changes.
class CSeamView : public CBaseResultView {
 public:
  using CBaseResultView::CBaseResultView;
  void Generate() override {
    const bool bRun = GenerateBase();
    AddCompetitorColumns(false);
    AddLaptimeColumns();
    if (bRun && !m_pRun->IsLoading()) Build();
  }
  void OnRows(int32_t nKind, CResultsSubject*, int64_t) override {
    if (!m_pRun) return;
    if (nKind == kChangeAll) {
      Build();
      m_changes.Send(kChangeAll);
      return;
    }
    for (const auto& [nId, pResultRow] : m_pRun->GetChangedRows()) {
      if (CBaseViewRow* pRow = FindRow(static_cast<uint32_t>(nId))) {
        pRow->Fill(m_pData);
        m_changes.Modified(pRow);
      }
    }
    m_changes.SendInOrder({1, 2, 3});
  }
  void Build() {
    DeleteAllRows();
    for (const auto& [nId, pResultRow] : m_pRun->GetRows()) {
      auto* pRow = new CSeamRow(static_cast<uint32_t>(nId), this, pResultRow);
      pRow->Fill(m_pData);
      AddRow(pRow);
    }
  }
  CViewRowChanges m_changes{*this};
};

// The Result Manager's view service over its data client, with the seam view.
std::unique_ptr<CViewService> MakeSeamService(CBaseModule* pManager, CData* pData, CPracticeTable* pPractice) {
  return CreateDataViewService(pManager, pData, pPractice, [](CViewGenerator& generator) {
    generator.SetFactory("lgView_Results",
                         [](const SViewContext& c) -> CBaseView* { return new CSeamView(c.pModule, c.pData); });
  });
}

TEST(ResultViewSeamTest, AConsoleGetsTheRowsOnceTheRunsPassingsAreIn) {
  SManager m(&MakeSeamService);
  m.Bind();
  SRunSetup race;
  race.nFlags |= CBaseRun::kFlagStartFlag;
  m.FromDataManager(MSG_ALL_DATA, SnapshotWithTimelines(STrackSetup(), race));
  m.Clear();
  const CModuleAddress console = Console(0);
  m.Subscribe(console, 1);

  // The console opens the view on the run: the table starts loading; only the definition.
  m.Receive(console, MSG_VIEW_OPEN, [](CMessage& msg) {
    msg.WriteString("lgView_Results").WriteUInt(7);
    CParameters params;
    params.Set("UniqueID", static_cast<uint32_t>(kRun));
    params.Set("NamesInUppercase", "1");
    params.Serialize(msg, false);
  });
  viewtest::CViewReader reader;
  auto pump = [&] {
    for (const rmtest::SSeen& s : m.SentTo(console)) reader.Apply(s.nId, s.payload.data(), s.payload.size());
    m.Clear();
  };
  EXPECT_EQ(m.SentTo(kDataManager, MSG_RUN_PASSINGS).size(), 1u);
  pump();
  EXPECT_TRUE(reader.IsDefined());
  EXPECT_TRUE(reader.Messages().empty());

  // The Data Manager answers with two riders and their passings: the whole row set follows.
  std::vector<std::unique_ptr<CBaseCompetitor>> riders;
  riders.push_back(Rider(1, 1, 1001));
  riders.push_back(Rider(2, 1, 1002));
  SendRiders(m, riders);
  Passings passings;
  passings.push_back(Flag(1, kStart, CLapRow::kFlagStateStarted));
  passings.push_back(Crossing(2, 1, kStart + 60 * kSecond));
  passings.push_back(Crossing(3, 2, kStart + 61 * kSecond));
  passings.push_back(Crossing(4, 1, kStart + 118 * kSecond));
  SendPassings(m, passings);
  pump();
  ASSERT_FALSE(reader.Messages().empty());
  EXPECT_EQ(reader.Messages()[0].nId, MSG_VIEW_ROWS);
  ASSERT_EQ(reader.Rows().size(), 2u);
  const auto& cells = reader.Rows().at(1).cells;  // number, first, last, name, category, ...
  EXPECT_EQ(cells[0].strText, "1");
  EXPECT_EQ(cells[2].strText, "RIDER 1");
  const size_t nBest = reader.Definition().columns.size() - 7;
  EXPECT_EQ(reader.Definition().columns[nBest].m_sKey, "lgHeader_BestTm");
  EXPECT_EQ(cells[nBest].nValue, 58 * kSecond);

  // Another passing changes rider 2's row, which goes out as modified.
  m.FromDataManager(MSG_PASSINGS_ADDED, [](CMessage& msg) {
    msg.WriteInt(kRun);
    Passings more;
    more.push_back(Crossing(5, 2, kStart + 119 * kSecond));
    WritePassings(msg, more);
  });
  pump();
  ASSERT_FALSE(reader.Messages().empty());
  EXPECT_EQ(reader.Messages().back().nId, MSG_VIEW_ROWS_MODIFIED);
  EXPECT_EQ(reader.Rows().at(2).cells[nBest].nValue, 58 * kSecond);
}

}  // namespace
