// ReleaseFreeMemory drops the pages of read-only file mappings that nothing copied, and keeps
// those that were changed and then made read-only (as the loader leaves relocated data).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/memory.h"

namespace {

// The resident kB of the mapping that starts at `at`, from /proc/self/smaps.
long residentKb(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  char head[32];
  std::snprintf(head, sizeof head, "%lx-", reinterpret_cast<unsigned long>(at));
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') != std::string::npos && line.find(' ') > line.find('-')) ours = line.starts_with(head);
    if (ours && line.starts_with("Rss:")) return std::atol(line.c_str() + 4);
  }
  return -1;
}

TEST(Memory, CleanFilePagesGoAndCopiedOnesStay) {
  const std::size_t size = 64 * 4096;
  std::filesystem::path file = std::filesystem::temp_directory_path() / ("zorv-memory-" + std::to_string(getpid()));
  std::ofstream(file) << std::string(size, 'f');
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto* clean = static_cast<const char*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
  auto* copied = static_cast<char*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  close(fd);
  std::filesystem::remove(file);  // mapped, the file's pages stay in the page cache
  ASSERT_NE(clean, MAP_FAILED);
  ASSERT_NE(copied, MAP_FAILED);
  long sum = 0;
  for (std::size_t i = 0; i < size; i += 4096) sum += clean[i];
  std::memset(copied, 'c', size);
  ASSERT_EQ(mprotect(copied, size, PROT_READ), 0);
  ASSERT_EQ(residentKb(clean), 256);

  platform::ReleaseFreeMemory();

  EXPECT_EQ(residentKb(clean), 0) << "the clean pages were kept";
  EXPECT_EQ(residentKb(copied), 256);
  EXPECT_EQ(copied[0], 'c');
  EXPECT_EQ(copied[size - 1], 'c');
  EXPECT_EQ(clean[size - 1], 'f') << "a dropped page did not come back from the file";
  EXPECT_EQ(sum, 64L * 'f');
  munmap(const_cast<char*>(clean), size);
  munmap(copied, size);
}

}  // namespace
