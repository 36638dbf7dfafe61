#pragma once
// The process-wide log. Every line: "YYYY/MM/DD hh:mm:ss file.cpp:LINE: message\n",
// written in one call to the destination under one lock, never buffered.
#include <cstddef>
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

// Builds one line from its pieces; `file` may hold a directory part, which is dropped. The
// message is written as EscapeLine gives it.
std::string FormatLogLine(const std::tm& local, std::string_view file, int line, std::string_view message);

// A message as its log line shows it, escaped so that it stays one line and reads as written:
// control characters as \n, \r, \t or \xNN, invalid UTF-8 as \xNN, C1 controls, line and
// paragraph separators and the bidirectional marks, embeddings, overrides and isolates as
// \uNNNN. One final line feed of the message is the line's own, and dropped. A backslash stays
// as it is: Windows paths fill the log, and a literal "\n" in a text can look like an escape but
// never makes a second line.
std::string EscapeLine(std::string_view message);

// Text from outside (a server, a file, a URL), cut to `max` bytes and "…" so that it cannot
// make a huge line; a cut never splits a UTF-8 sequence.
inline constexpr std::size_t MaxOutsideText = 1000;
std::string Clip(std::string_view text, std::size_t max = MaxOutsideText);

void Logf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogText(const char* file, int line, std::string_view message);

}  // namespace base

#define LOGF(...) ::base::Logf(__FILE__, __LINE__, __VA_ARGS__)
#define LOG_TEXT(message) ::base::LogText(__FILE__, __LINE__, (message))
