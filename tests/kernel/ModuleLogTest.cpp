/*
 * Checks that CreateLogItemMessage gives a message only when the item's priority does not exceed
 * the level passed first, and that the payload reads back through CLogItem with nothing left over.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kernel/LogItem.h"
#include "kernel/Message.h"
#include "kernel/MessageIds.h"
#include "kernel/ZBLogWriter.h"

namespace {

TEST(ModuleLog, OnlyItemsWithinTheModulesLevelAreSent) {
  struct Case {
    uint8_t nLevel, nPriority;
    bool bSent;
  };
  const Case cases[] = {
      {100, 100, true}, {100, 101, false}, {100, 10, true},
      {50, 60, false},  {50, 50, true},    // the level before the settings are read
      {44, 45, false},  {44, 1, true},     // "maxpriority" 300 keeps its low 8 bits
      {0, 0, true},     {0, 1, false},     {255, 255, true},
  };
  for (const Case& c : cases) {
    // A null result means the item was filtered out; the limit is inclusive, so 100 against 100
    // yields a message and 101 against 100 yields null.
    std::unique_ptr<CMessage> p = CreateLogItemMessage(c.nLevel, "lbl", "txt", c.nPriority, 9);
    EXPECT_EQ(p != nullptr, c.bSent) << int(c.nLevel) << "/" << int(c.nPriority);
  }
}

TEST(ModuleLog, TheItemTravelsToTheKernelAsALogItem) {
  std::unique_ptr<CMessage> p = CreateLogItemMessage(100, "portopen", "COM3", 100, 0xAB);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->m_nId, MSG_LOG_ITEM);
  EXPECT_EQ(p->m_To, CModuleAddress(0, 0, 0));
  EXPECT_EQ(p->m_From, CModuleAddress(0, 0, 0));  // the module's hook stamps it
  p->Rewind();
  // A zero word precedes the item, so it has to be read off before Serialize can parse the rest.
  EXPECT_EQ(p->GetUInt(), 0u);
  CLogItem item("unchanged", "", 1, 1);
  item.Serialize(*p, true);
  ASSERT_FALSE(p->IsFailed());
  EXPECT_EQ(p->GetRemaining(), 0u);
  EXPECT_EQ(item.GetModuleId(), 0);
  EXPECT_EQ(item.GetLabel(), "portopen");
  EXPECT_EQ(item.GetMessage(), "COM3");
  EXPECT_EQ(item.GetPriority(), 100);
  EXPECT_EQ(item.GetUserField(), 0xABu);
}

}  // namespace
