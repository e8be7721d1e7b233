// The program's module list: the decoder module follows the appliance mode of the product record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ServerModules.h"
#include "decoders/appliance/VirtualDecoderManager.h"
#include "decoders/manager/DecoderManager.h"
#include "kernel/Package.h"

namespace {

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
  ASSERT_NE(strManager, strVirtual);

  CPackage package;
  EXPECT_EQ(DecoderModuleName(GetServerModules(&package)), strManager);
  EXPECT_EQ(DecoderModuleName(GetServerModules(nullptr)), strManager);
  package.SetApplianceMode(true);
  EXPECT_EQ(DecoderModuleName(GetServerModules(&package)), strVirtual);
}
