// Errors are values. An Error carries the exact user-facing text; Result<T> is either the
// value or that error. Wrapping ("text：inner") is the one helper `wrap`.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vlm {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  bool operator==(const Error&) const = default;
};

template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("入站配置不合法");`
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// "prefix：" + the wrapped error's text, the house form of "%w" wrapping.
inline Error wrap(std::string_view prefix, const Error& inner) {
  std::string t(prefix);
  t += "：";
  t += inner.text;
  return Error(std::move(t));
}

}  // namespace vlm
