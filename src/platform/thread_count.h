#pragma once
// How many threads the process runs: what the tests read to tell that every owned thread ended.
#include <cstddef>

namespace platform {

// The threads of this process now, the calling one included; 0 when the system does not say.
std::size_t ThreadCount();

}  // namespace platform
