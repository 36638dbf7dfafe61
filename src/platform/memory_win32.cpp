#include <malloc.h>

#include "platform/memory.h"

namespace platform {

void ReleaseFreeMemory() {
  // The C runtime's heap decommits its free blocks.
  _heapmin();
}

}  // namespace platform
