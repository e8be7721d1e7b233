#pragma once
#include <cstddef>

namespace platform {

// Lets the allocator keep up to nBytes of freed memory at the top of its heap instead of
// handing it back to the system at every free. A server whose threads pass large messages to
// each other (one builds, a link's writer frees) otherwise pays page faults and cross-CPU TLB
// flushes for every burst. Called once at start-up, before other threads; false when the
// allocator refuses.
bool RetainFreedMemory(size_t nBytes);

// Hands the freed memory the allocator keeps (in every thread's heap) back to the system, as
// after a flood that left it with far more than the server's usual traffic needs.
void ReleaseFreedMemory();

}  // namespace platform
