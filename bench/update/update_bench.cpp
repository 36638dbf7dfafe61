// update_bench sha <file>: SHA-256 throughput over the file's bytes held in memory (best of 3).
// update_bench update <url> <checksum> <target>: one whole download, verification and swap.
// update_bench get <url>: the download alone.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/sha256.h"
#include "update/self_replace.h"

namespace {

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The file is read whole before any timing, so disk reads are not counted; a file that cannot be
// opened gives zero bytes.
int Sha(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Starts far above any real time so the first of the three runs sets it; the fastest run is
  // kept.
  double best = 1e9;
  platform::Sha256Digest digest{};
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    digest = platform::Sha256(bytes);
    best = std::min(best, Seconds(std::chrono::steady_clock::now() - start));
  }
  // Throughput is bytes per second over a million: 200,000,000 bytes in 0.5 s prints mbps=400.0.
  std::printf("sha256 %s bytes=%zu seconds=%.4f mbps=%.1f\n", update::hexText(digest).c_str(), bytes.size(), best,
              bytes.size() / best / 1e6);
  return 0;
}

// Times download, checksum verification and swap as one span; on failure only the error text is
// printed and 1 returned.
int Update(const char* url, const char* checksum, const char* target) {
  auto start = std::chrono::steady_clock::now();
  auto done =
      update::downloadAndReplace(update::DownloadInfo{url, checksum}, std::string(target), update::DownloadLimits());
  double took = Seconds(std::chrono::steady_clock::now() - start);
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().text.c_str());
    return 1;
  }
  std::printf("update seconds=%.4f\n", took);
  return 0;
}

int Get(const char* url) {
  auto start = std::chrono::steady_clock::now();
  auto response = platform::HttpGet(url, update::DownloadLimits());
  double took = Seconds(std::chrono::steady_clock::now() - start);
  // A failed download returns 1 without printing anything.
  if (!response) return 1;
  std::printf("get bytes=%zu seconds=%.4f\n", response->body.size(), took);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !std::strcmp(argv[1], "sha")) return Sha(argv[2]);
  if (argc == 3 && !std::strcmp(argv[1], "get")) return Get(argv[2]);
  if (argc == 5 && !std::strcmp(argv[1], "update")) return Update(argv[2], argv[3], argv[4]);
  // Any other command or argument count ends here with exit code 2.
  std::fprintf(stderr, "usage: update_bench sha <file> | get <url> | update <url> <checksum> <target>\n");
  return 2;
}
