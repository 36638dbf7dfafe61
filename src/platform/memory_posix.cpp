#include <malloc.h>

#include "platform/memory.h"

namespace platform {

void ReleaseFreeMemory() {
  // Every arena, each thread's too; freed pages inside the heap go back as well, not only its top.
  malloc_trim(0);
}

}  // namespace platform
