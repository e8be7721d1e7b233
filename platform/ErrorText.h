#pragma once
#include <string>

namespace platform {

// The system's message for an errno value, in the C locale's words.
std::string SystemErrorText(int nError);

}  // namespace platform
