#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

class CBaseModule;

// The registration record of a module, passed by value from the host through the kernel to
// the process that creates its container. Flags 0: the container runs a thread of its own
// (every module of this system); any other value: the host drains the container's queue.
struct CModuleDescriptor {
  // Creates the module; the container owns what it returns. Null means no module.
  using Factory = std::function<CBaseModule*()>;

  static constexpr size_t kNameSize = 64;

  uint16_t nModuleId = 0;
  char szName[kNameSize] = {};  // NUL-padded; at most 63 characters count
  uint32_t nFlags = 0;
  Factory pfnFactory;

  CModuleDescriptor() = default;
  CModuleDescriptor(uint16_t nId, const std::string& strName, uint32_t nFlagsWord, Factory factory)
      : nModuleId(nId), nFlags(nFlagsWord), pfnFactory(std::move(factory)) {
    std::strncpy(szName, strName.c_str(), kNameSize - 1);
  }

  std::string GetName() const { return std::string(szName, strnlen(szName, kNameSize - 1)); }
};
