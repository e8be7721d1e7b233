#pragma once
#include <cstddef>
#include <string>

namespace platform {

// The value of a variable of the process environment, cut to nMax bytes (the environment is
// outside input). False when the variable is not set; an empty value is set.
bool GetEnvironmentText(const char* pszName, std::string& strValue, size_t nMax = 4096);

}  // namespace platform
