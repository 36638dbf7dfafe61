#pragma once
// The error value that fallible operations return: the text is what gets logged.
#include <expected>
#include <string>

namespace base {

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

// For operations that only succeed or fail: `return {};` is success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error{std::move(text)});
}

}  // namespace base
