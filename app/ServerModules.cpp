#include "app/ServerModules.h"

#include "datamanager/DataManager.h"
#include "decoders/appliance/VirtualDecoderManager.h"
#include "decoders/manager/DecoderManager.h"
#include "kernel/Package.h"
#include "kernel/WebFileManager.h"
#include "results/ResultManager.h"
#include "views/DataViewService.h"

std::vector<CModuleDescriptor> GetServerModules(const CPackage* pPackage) {
  std::vector<CModuleDescriptor> modules;
  CModuleDescriptor descriptor;
  // 1. The File Server (id 1).
  modules.push_back(CWebFileManager::GetModuleDescriptor(descriptor));
  // 2. The Data Manager (id 4).
  modules.push_back(GetDataManagerModuleInfo(descriptor));
  // 3. The Result Manager (id 5), with the view generator's factory.
  modules.push_back(GetResultManagerDescriptor(&CreateDataViewService));
  // 4. The decoder module (id 3): the Virtual Decoder Manager when the product record's
  //    appliance mode is on, else the Decoder Manager.
  if (pPackage && pPackage->IsApplianceMode())
    modules.push_back(GetVirtualDecoderManagerDescriptor());
  else
    modules.push_back(GetDecoderManagerDescriptor(descriptor));
  return modules;
}
