// The program's module list: the decoder module follows the appliance mode of the product record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ServerModules.h"
#include "decoders/appliance/VirtualDecoderManager.h"
#include "decoders/manager/DecoderManager.h"
#include "kernel/Package.h"
#include "results/ResultManager.h"

namespace {

// Checks the module list that GetServerModules builds from a product record, identifying the
// decoder manager by the descriptor name under module id 3, since both variants share that id, and
// pinning the order of the ids.
std::string DecoderModuleName(const std::vector<CModuleDescriptor>& modules) {
  for (const CModuleDescriptor& d : modules)
    if (d.nModuleId == 3) return d.GetName();
  return "";
}

}  // namespace

TEST(ServerModulesTest, TheApplianceModeChoosesTheVirtualDecoderManager) {
  CModuleDescriptor manager;
  const std::string strManager = GetDecoderManagerDescriptor(manager).GetName();
  const std::string strVirtual = GetVirtualDecoderManagerDescriptor().GetName();
  // If both descriptors had the same name, the comparisons below would pass whichever manager was
  // listed.
  ASSERT_NE(strManager, strVirtual);

  CPackage package;
  EXPECT_EQ(DecoderModuleName(GetServerModules(&package)), strManager);
  // A null package counts as appliance mode off.
  EXPECT_EQ(DecoderModuleName(GetServerModules(nullptr)), strManager);
  package.SetApplianceMode(true);
  EXPECT_EQ(DecoderModuleName(GetServerModules(&package)), strVirtual);
}

TEST(ServerModulesTest, TheResultManagerFollowsTheDataManager) {
  CPackage package;
  std::vector<uint16_t> ids;
  for (const CModuleDescriptor& d : GetServerModules(&package)) ids.push_back(d.nModuleId);
  // Vector equality covers order and length, so an extra, missing or moved module fails here.
  EXPECT_EQ(ids, (std::vector<uint16_t>{1, 4, CResultManager::kModuleId, 3}));
  for (const CModuleDescriptor& d : GetServerModules(&package)) {
    if (d.nModuleId == CResultManager::kModuleId) {
      EXPECT_EQ(d.GetName(), "Result Manager");
    }
  }
}
