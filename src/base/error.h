#pragma once
// The error value that fallible operations return: the text is what gets logged; the facts
// beside it are what the player is told to do about a failure that ends the program.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace base {

// The part of the program that failed, where that is known.
enum class Part { Unknown, UpdatePhase, Capture, Launcher, Window };

struct Error {
  Error() = default;
  explicit Error(std::string text, Part part = Part::Unknown) : text(std::move(text)), part(part) {}

  std::string text;
  Part part = Part::Unknown;
  // A new build that did not start and was taken back: the version that runs again.
  std::optional<std::int64_t> versionBack;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that only succeed or fail: `return {};` is success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

// `error`, said to be a failure of `part`.
inline Error Of(Part part, Error error) {
  error.part = part;
  return error;
}

}  // namespace base
