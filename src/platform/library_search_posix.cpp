/*
 * Supplies a RestrictLibrarySearch that does nothing, so main's call needs no per-platform guard.
 */
#include "platform/library_search.h"

namespace platform {

void RestrictLibrarySearch() {}

}  // namespace platform
