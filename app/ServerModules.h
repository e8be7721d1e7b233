#pragma once
#include <vector>

#include "kernel/ModuleDescriptor.h"

class CPackage;

// The modules this server runs, in the order it registers them once the kernel's services run.
// Each module adds its descriptor at its place in ServerModules.cpp.
std::vector<CModuleDescriptor> GetServerModules(const CPackage* pPackage);
