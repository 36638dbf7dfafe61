// Natively only (address-space limits are a POSIX matter): a body that cannot be held in
// memory ends the request with an error, never with a crash.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "platform/https.h"
#include "test_server.h"
#include "update/self_replace.h"

namespace {

// The process's address space now, from /proc/self/statm (pages).
long long AddressSpace() {
  long long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * 4096;
}

TEST(HttpGet, NoMemoryForTheBodyIsAnError) {
  std::string url = update_test::HttpUrl("/big?announce=134217728");
  EXPECT_EXIT(
      {
        // 128 MiB announced, under the 256 MiB cap, with 32 MiB of room left.
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(AddressSpace() + (32 << 20));
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        auto response = platform::HttpGet(url, update::DownloadLimits());
        if (response) std::_Exit(2);
        std::fprintf(stderr, "%s\n", response.error().text.c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "not enough memory to hold the response \\(134217728 bytes\\)");
}

}  // namespace
