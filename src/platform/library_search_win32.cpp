#include "platform/library_search.h"

#include <windows.h>
// windows.h first: delayimp.h builds on its types.
#include <delayimp.h>

namespace platform {
namespace {

// Ends the delay import descriptors, which dlltool's libraries put into .text$2 and the
// linker sorts right before this (see cmake/delay_import_directory.py).
[[gnu::section(".text$3"), gnu::used]] alignas(16) const unsigned char delayImportsEnd[sizeof(ImgDelayDescr)] = {};

// Loads every delay-loaded library and binds all of its functions now. After this no call
// goes through binutils' delay-load thunk, which does not keep floating-point arguments
// (xmm0-3) across the loading: a first glClearColor or glOrtho would get garbage.
void resolveDelayLoadedImports() {
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
  if (directory.Size == 0) return;
  for (const auto* d = reinterpret_cast<const ImgDelayDescr*>(base + directory.VirtualAddress); d->rvaDLLName != 0;
       ++d) {
    // A library missing from System32 ends the process here, as a missing static import would.
    __HrLoadAllImportsForDll(reinterpret_cast<const char*>(base + d->rvaDLLName));
  }
}

}  // namespace

void RestrictLibrarySearch() {
  // Covers LoadLibrary by bare name (the toolkit's) and the delay-loaded imports alike.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Also drops the working directory from the older search order, for any call that still uses it.
  SetDllDirectoryW(L"");
  resolveDelayLoadedImports();
}

}  // namespace platform
