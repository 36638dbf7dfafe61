#include "platform/library_search.h"

#include <windows.h>

namespace platform {

void RestrictLibrarySearch() {
  // Covers every later LoadLibrary by bare name, the toolkit's among them.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Also drops the working directory from the older search order, for any call that still uses it.
  SetDllDirectoryW(L"");
}

}  // namespace platform
