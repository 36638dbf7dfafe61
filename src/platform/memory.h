#pragma once
// Handing memory that the program no longer uses back to the system.

namespace platform {

// Returns the free pages of the C runtime's heaps to the system. The start-up work (the update
// phase, the first frames, the font atlas) leaves its peak behind as freed memory that the heap
// keeps private; nothing after it comes near that peak again. Any thread.
void ReleaseFreeMemory();

}  // namespace platform
