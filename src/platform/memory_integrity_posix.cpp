/*
 * Outside Windows there is no hypervisor-enforced code integrity to query, so the answer is false.
 */
#include "platform/memory_integrity.h"

namespace platform {

bool MemoryIntegrityOn() {
  return false;
}

}  // namespace platform
