// signature_bench <manifest URL> [public key]: one update check as the program makes it, once
// per process (so the signature library starts cold, as at every start of the program), timed
// inside the process. With a key the manifest's signature file is fetched and verified too.
#include <chrono>
#include <cstdio>
#include <string>

#include "update/manifest.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: signature_bench <manifest URL> [public key]\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = update::checkForUpdates(argv[1], 16, update::ManifestLimits(), argc == 3 ? argv[2] : "");
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().text.c_str());
    return 1;
  }
  std::printf("check ms=%.3f\n", ms);
  return 0;
}
