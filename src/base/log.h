#pragma once
// The process-wide log. Every line: "YYYY/MM/DD hh:mm:ss file.cpp:LINE: message\n",
// written in one call to the destination under one lock, never buffered.
#include <ctime>
#include <string>
#include <string_view>

namespace base {

// Where log lines go. write() gets one whole line per call.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

// Points the log at `sink` (not owned; it must live until the process ends).
void SetLogSink(LogSink* sink);

// Builds one line from its pieces; `file` may hold a directory part, which is dropped.
std::string FormatLogLine(const std::tm& local, std::string_view file, int line, std::string_view message);

void Logf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogText(const char* file, int line, std::string_view message);

// Writes the message as a line, then ends the process with exit status 1 at once.
[[noreturn]] void Fatal(const char* file, int line, std::string_view message);

// Ends the process at once: no static destructors, no thread joins.
[[noreturn]] void ExitNow(int status);

}  // namespace base

#define LOGF(...) ::base::Logf(__FILE__, __LINE__, __VA_ARGS__)
#define LOG_TEXT(message) ::base::LogText(__FILE__, __LINE__, (message))
#define LOG_FATAL(message) ::base::Fatal(__FILE__, __LINE__, (message))
