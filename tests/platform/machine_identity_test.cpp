// The machine identity's files: the first of them whose first line is not empty.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/machine_identity.h"
#include "platform/paths.h"

namespace {

namespace fs = std::filesystem;

TEST(MachineIdentity, FirstLineOfTheFirstFileThatHasOne) {
  fs::path dir = fs::path(*platform::TempDirectory()) / "zorv-machine-identity-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Writes in binary mode so that no line ends are translated, and returns the path as a string.
  auto file = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return (dir / name).string();
  };
  const std::string id = file("id", "0123456789abcdef0123456789abcdef\n");
  const std::string bare = file("bare", "fedcba9876543210fedcba9876543210");
  const std::string twoLines = file("two-lines", "first\nsecond\n");
  const std::string empty = file("empty", "");
  const std::string blankLine = file("blank-line", "\nlater\n");
  // Never created, so reading it fails.
  const std::string missing = (dir / "missing").string();
  struct Row {
    const char* name;
    std::string first, second;
    // nullopt means that neither file gives a non-empty first line.
    std::optional<std::string> want;
  } rows[] = {
      {"the first file", id, bare, "0123456789abcdef0123456789abcdef"},
      {"no line end", bare, id, "fedcba9876543210fedcba9876543210"},
      {"only the first line", twoLines, id, "first"},
      {"a missing first file", missing, id, "0123456789abcdef0123456789abcdef"},
      {"an empty first file", empty, bare, "fedcba9876543210fedcba9876543210"},
      {"a first line that is empty", blankLine, bare, "fedcba9876543210fedcba9876543210"},
      {"none", missing, empty, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Files are tried in the order given. For "a first line that is empty", blank-line's first
    // line is "", so the search goes on to bare, which has no line end and is returned whole.
    EXPECT_EQ(platform::FirstLineOfFirst({row.first.c_str(), row.second.c_str()}), row.want);
  }
  fs::remove_all(dir);
}

}  // namespace
