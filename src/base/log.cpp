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

// Length of the well-formed UTF-8 sequence that `text` starts with (lead byte >= 0x80), with its
// code point in `cp`; 0 for an ill-formed one (overlong, surrogate, beyond U+10FFFF, cut short).
std::size_t utf8Sequence(std::string_view text, char32_t& cp) {
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    cp = lead & 0x0f;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < low || b > high) return 0;
    low = 0x80;
    high = 0xbf;
    cp = (cp << 6) | (b & 0x3f);
  }
  return n;
}

// Code points that move or break lines, or reorder what a reader sees around them.
bool mustEscape(char32_t cp) {
  return cp <= 0x9f || cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

constexpr char hexDigits[] = "0123456789abcdef";

void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
  }
  const char escape[] = {'\\', 'x', hexDigits[c >> 4], hexDigits[c & 15]};
  out.append(escape, sizeof escape);
}

void appendEscapedCodePoint(std::string& out, char32_t cp) {
  const char escape[] = {
      '\\', 'u', hexDigits[(cp >> 12) & 15], hexDigits[(cp >> 8) & 15], hexDigits[(cp >> 4) & 15], hexDigits[cp & 15]};
  out.append(escape, sizeof escape);
}

// Copies runs of plain text whole; only what needs an escape is looked at byte by byte.
void appendEscaped(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = c >= 0x80 ? utf8Sequence(text.substr(i), cp) : 0;
    if (n && !mustEscape(cp)) {
      i += n;
      continue;
    }
    out.append(text.substr(copied, i - copied));
    if (n) {
      appendEscapedCodePoint(out, cp);
      i += n;
    } else {
      appendEscapedByte(out, c);
      ++i;
    }
    copied = i;
  }
  out.append(text.substr(copied));
}

void appendEscapedLine(std::string& out, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  appendEscaped(out, message);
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
  int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                        t.tm_hour, t.tm_min, t.tm_sec);
  std::string out;
  out.reserve(static_cast<size_t>(n) + file.size() + message.size() + 16);
  out.append(head, static_cast<size_t>(n));
  out.append(baseName(file));
  out.push_back(':');
  out.append(std::to_string(line));
  out.append(": ");
  appendEscapedLine(out, message);
  out.push_back('\n');
  return out;
}

std::string EscapeLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  appendEscapedLine(out, message);
  return out;
}

std::string Clip(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t cut = max;
  // Back to the start of a sequence that the cut would split; a stray continuation byte of
  // ill-formed text is as good a place as any after three steps.
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80; ++step) --cut;
  if ((static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) cut = max;
  std::string out(text.substr(0, cut));
  out.append("\u2026");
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

void LogText(const char* file, int line, std::string_view message) {
  writeLine(localNow(), file, line, message);
}

}  // namespace base
