// The transponder index of a competitor container with unique transponders, kept up to date in
// place by each operation: after every step of a long random run of additions, changes (told
// the former numbers or not), removals and requests, every number finds what a rebuild would
// give, the highest id that carries it.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "datamanager/DMCompetitorContainer.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"

namespace {

constexpr uint32_t kNumbers = 12;

// The competitor a rebuilt index would name for the number: the highest id held carrying it.
const CBaseCompetitor* Expected(const CDMCompetitorContainer& container, uint32_t nNumber) {
  const CBaseCompetitor* pFound = nullptr;
  for (const auto& entry : container.GetCompetitors())
    if (static_cast<const CDMCompetitor*>(entry.second)->CarriesNumber(nNumber)) pFound = entry.second;
  return pFound;
}

class CIndexRun {
 public:
  explicit CIndexRun(uint32_t nSeed) : m_random(nSeed), m_container(-7, nullptr, nullptr, true) {}

  CDMCompetitorContainer& Container() { return m_container; }

  std::vector<uint32_t> Words() {
    std::vector<uint32_t> words;
    const int nCount = Pick(3);
    for (int i = 0; i < nCount; ++i) {
      const uint32_t nNumber = 1 + static_cast<uint32_t>(Pick(kNumbers));
      // Now and then a driver in the top bits: the number is what counts.
      words.push_back(nNumber | (Pick(4) == 0 ? 0x20000000u : 0u));
    }
    return words;
  }
  std::unique_ptr<CDMCompetitor> NewCompetitor() {
    auto p = std::make_unique<CDMCompetitor>();
    if (Pick(2)) p->SetRegistration("R" + std::to_string(++m_nRegistrations));
    int nIndex = 0;
    for (uint32_t nWord : Words()) p->SetTransponderAt(nIndex++, nWord);
    return p;
  }
  CDMCompetitor* AnyHeld() {
    if (m_container.GetCount() == 0) return nullptr;
    int nSkip = Pick(static_cast<uint32_t>(m_container.GetCount()));
    for (const auto& entry : m_container.GetCompetitors())
      if (nSkip-- == 0) return static_cast<CDMCompetitor*>(entry.second);
    return nullptr;
  }
  void NewWords(CDMCompetitor& competitor) {
    competitor.ClearTransponders();
    int nIndex = 0;
    for (uint32_t nWord : Words()) competitor.SetTransponderAt(nIndex++, nWord);
  }
  int Pick(uint32_t nBelow) { return static_cast<int>(m_random() % nBelow); }

 private:
  std::mt19937 m_random;
  CDMCompetitorContainer m_container;
  int m_nRegistrations = 0;
};

TEST(DMCompetitorIndex, EveryOperationLeavesTheIndexARebuildWouldMake) {
  for (uint32_t nSeed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(nSeed);
    CIndexRun run(nSeed);
    CDMCompetitorContainer& container = run.Container();
    // A stored blob may carry a number twice; the first operations then rebuild.
    std::vector<std::unique_ptr<CDMCompetitor>> stored;
    for (int i = 0; i < 4; ++i) {
      stored.push_back(run.NewCompetitor());
      stored.back()->SetId(i * 3);
      stored.back()->SetTransponderAt(0, 5);
    }
    container.InsertAll(stored);
    for (int nStep = 0; nStep < 400; ++nStep) {
      const int nOperation = run.Pick(6);
      CDMCompetitor* pHeld = run.AnyHeld();
      switch (nOperation) {
        case 0:
        case 1:
          container.AddCompetitor(run.NewCompetitor());
          break;
        case 2:
          if (!pHeld) break;
          {
            const std::vector<uint32_t> former = pHeld->GetTransponderWords();
            run.NewWords(*pHeld);
            container.ModifyCompetitor(pHeld, &former);
          }
          break;
        case 3:
          if (!pHeld) break;
          run.NewWords(*pHeld);
          container.ModifyCompetitor(pHeld);
          break;
        case 4: {
          if (!pHeld) break;
          CMessage request(MSG_COMPETITOR_REMOVED, CModuleAddress());
          request.WriteUInt(1).WriteInt(pHeld->GetId());
          request.Rewind();
          ASSERT_TRUE(container.OnMessage(request));
          break;
        }
        case 5: {
          if (!pHeld) break;
          // A client's change, read over the one held.
          CDMCompetitor changed;
          changed.SetId(pHeld->GetId());
          changed.SetRegistration(pHeld->GetRegistration());
          run.NewWords(changed);
          CMessage request(MSG_COMPETITOR_MODIFIED, CModuleAddress());
          request.WriteUInt(1);
          changed.Serialize(request, false);
          request.Rewind();
          ASSERT_TRUE(container.OnMessage(request));
          break;
        }
      }
      for (uint32_t nNumber = 1; nNumber <= kNumbers; ++nNumber)
        ASSERT_EQ(container.FindByTransponder(nNumber), Expected(container, nNumber))
            << "step " << nStep << ", operation " << nOperation << ", number " << nNumber;
    }
  }
}

}  // namespace
