#pragma once
// A scratch folder holding a copy of a real executable, and small file helpers.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace update_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// A fresh folder under the build's temp directory with "<name>", a copy of this test executable.
struct Scratch {
  explicit Scratch(const std::string& test, const std::string& name) {
    dir = fs::path(*platform::TempDirectory()) / ("zorv-update-test-" + test);
    fs::remove_all(dir);
    fs::create_directories(dir);
    target = dir / name;
    fs::copy_file(fs::path(*platform::ExecutablePath()), target);
    original = ReadFile(target);
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  std::string Target() const { return target.string(); }
  fs::path Beside(const std::string& name) const { return dir / name; }

  fs::path dir;
  fs::path target;
  std::string original;
};

}  // namespace update_test
