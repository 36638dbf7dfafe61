#pragma once
// Captures the process-wide log in memory for the length of a test, or sends it to standard
// error.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace testing_support {

class CapturedLog final : public base::LogSink {
 public:
  CapturedLog() { base::SetLogSink(this); }
  ~CapturedLog() override { base::SetLogSink(nullptr); }
  void write(std::string_view line) override {
    std::lock_guard lock(m_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  // The message parts (after "file:line: "), without the line feed.
  std::vector<std::string> Messages();
  bool Contains(const std::string& message);

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Writes each log line to standard error as it comes: for a death test's child, whose output
// the parent matches.
struct StderrLog final : base::LogSink {
  void write(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace testing_support
