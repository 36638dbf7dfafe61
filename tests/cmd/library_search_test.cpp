// Built like the program: system libraries delay-loaded, the delay import directory filled in.
#include <windows.h>
// windows.h first: delayimp.h and bcrypt.h build on its types.
#include <bcrypt.h>
#include <delayimp.h>
#include <gtest/gtest.h>

#include <vector>

#include "platform/library_search.h"

namespace {

struct DelayedSlots {
  std::vector<HMODULE*> modules;
  std::vector<ULONG_PTR*> functions;
};

DelayedSlots delayedSlots(const BYTE* base) {
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT];
  DelayedSlots slots;
  if (directory.Size == 0) return slots;
  for (const auto* d = reinterpret_cast<const ImgDelayDescr*>(base + directory.VirtualAddress); d->rvaDLLName != 0;
       ++d) {
    slots.modules.push_back(reinterpret_cast<HMODULE*>(const_cast<BYTE*>(base) + d->rvaHmod));
    for (auto* slot = reinterpret_cast<ULONG_PTR*>(const_cast<BYTE*>(base) + d->rvaIAT); *slot != 0; ++slot) {
      slots.functions.push_back(slot);
    }
  }
  return slots;
}

// binutils' delay-load thunk loses a call's floating-point arguments (xmm0-3) on the call that
// loads, so every delay-loaded function must be bound before the program calls any of them.
TEST(RestrictLibrarySearch, BindsEveryDelayLoadedFunctionAtOnce) {
  // A delay-loaded import of this test's own, so that there is one to bind.
  volatile auto imported = &BCryptCloseAlgorithmProvider;
  (void)imported;
  const auto* base = reinterpret_cast<const BYTE*>(GetModuleHandleW(nullptr));
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const auto inImage = [&](ULONG_PTR address) {
    return address >= reinterpret_cast<ULONG_PTR>(base) &&
           address < reinterpret_cast<ULONG_PTR>(base) + nt->OptionalHeader.SizeOfImage;
  };

  DelayedSlots slots = delayedSlots(base);
  ASSERT_FALSE(slots.functions.empty()) << "no delay import directory";
  for (ULONG_PTR* slot : slots.functions) ASSERT_TRUE(inImage(*slot)) << "bound before the search was restricted";

  platform::RestrictLibrarySearch();

  for (HMODULE* module : slots.modules) EXPECT_NE(*module, nullptr);
  for (ULONG_PTR* slot : slots.functions) EXPECT_FALSE(inImage(*slot)) << "still points at its thunk";
}

}  // namespace
