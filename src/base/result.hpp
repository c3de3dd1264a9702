// Errors as values. Every fallible operation returns Result<T>; the error
// carries the exact text that is logged or shown to the user.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace velmor {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& text() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace velmor
