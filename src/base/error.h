#pragma once
// The error value that fallible operations return: the text is what gets logged.
#include <expected>
#include <optional>
#include <string>

namespace base {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that only succeed or fail.
using Status = std::optional<Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error{std::move(text)}); }

}  // namespace base
