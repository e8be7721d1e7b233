#include "datamanager/MyParameters.h"

#include "foundation/ZBBuffer.h"

bool CMyParameters::ReadOlderForm(CZBBuffer& buffer) {
  Clear(std::string());
  // The older form is the value part of the current binary form on its own.
  if (ReadValues(buffer)) return true;
  Clear(std::string());
  return false;
}
