#include "base/log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace base {
namespace {

std::mutex& lineLock() {
  static auto* m = new std::mutex;  // never destroyed: lines may be written while the process exits
  return *m;
}

LogSink* destination = nullptr;

std::tm localNow() {
  // std::localtime shares one buffer; this lock only guards the conversion, not the line.
  static auto* conversion = new std::mutex;
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(*conversion);
  return *std::localtime(&now);
}

std::string_view baseName(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void writeLine(const std::tm& when, const char* file, int line, std::string_view message) {
  std::string text = file ? FormatLogLine(when, file, line, message) : FormatLogLine(when, "???", 0, message);
  std::lock_guard lock(lineLock());
  if (destination) destination->write(text);
}

}  // namespace

void SetLogSink(LogSink* sink) {
  std::lock_guard lock(lineLock());
  destination = sink;
}

std::string FormatLogLine(const std::tm& t, std::string_view file, int line, std::string_view message) {
  char head[64];
  int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string out;
  out.reserve(static_cast<size_t>(n) + file.size() + message.size() + 16);
  out.append(head, static_cast<size_t>(n));
  out.append(baseName(file));
  out.push_back(':');
  out.append(std::to_string(line));
  out.append(": ");
  out.append(message);
  if (message.empty() || message.back() != '\n') out.push_back('\n');
  return out;
}

void Logf(const char* file, int line, const char* format, ...) {
  std::tm when = localNow();
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof small) {
    va_end(again);
    writeLine(when, file, line, std::string_view(small, static_cast<size_t>(n)));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  writeLine(when, file, line, std::string_view(big.data(), static_cast<size_t>(n)));
}

void LogText(const char* file, int line, std::string_view message) { writeLine(localNow(), file, line, message); }

void Fatal(const char* file, int line, std::string_view message) {
  LogText(file, line, message);
  ExitNow(1);
}

void ExitNow(int status) { std::_Exit(status); }

}  // namespace base
