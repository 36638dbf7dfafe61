#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/memory.h"

namespace platform {
namespace {

// Drops the pages of every mapping of a file that is not writable and has no copied (anonymous)
// page: what the file holds is all it shows, so the page cache has every page it drops. Mappings
// that the loader relocated and then made read-only have copied pages, and are kept.
void dropCleanFilePages() {
  FILE* maps = std::fopen("/proc/self/smaps", "r");
  if (!maps) return;
  char line[4096];
  unsigned long start = 0, end = 0;
  bool clean = false;
  auto drop = [&] {
    if (clean) madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  };
  while (std::fgets(line, sizeof line, maps)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    int path = 0;
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %n", &from, &to, perms, &path) >= 3 && path > 0) {
      drop();
      start = from;
      end = to;
      clean = perms[1] != 'w' && line[path] == '/';
    } else if (std::strncmp(line, "Anonymous:", 10) == 0 && std::strtoul(line + 10, nullptr, 10) != 0) {
      clean = false;
    }
  }
  drop();
  std::fclose(maps);
}

}  // namespace

void ReleaseFreeMemory() {
  // Every arena, each thread's too; freed pages inside the heap go back as well, not only its top.
  malloc_trim(0);
  dropCleanFilePages();
}

}  // namespace platform
