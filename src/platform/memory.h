#pragma once
// Handing memory that the program no longer uses back to the system.

namespace platform {

// Returns the free pages of the C runtime's heaps to the system. The start-up work (the update
// phase, the first frames, the font atlas) leaves its peak behind as freed memory that the heap
// keeps private; nothing after it comes near that peak again. On Linux it also lets go of the
// pages of the read-only file mappings that nothing has copied (code and constants, the OpenGL
// driver's shader compiler the most of it): the ones used again come back from the page cache
// at their next use. A process's resident pages weigh on each of its wake-ups where the
// system's page tables are kept by a hypervisor (about 7 µs per resident MB a wake-up on a
// paravirtualised guest), and the GL driver's take most of the program's. Any thread.
void ReleaseFreeMemory();

}  // namespace platform
