// Errors as values: every fallible operation answers Result<T>, whose error is the French
// message that the user will eventually read. Callers add their own context in front.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace telva {

template <class T>
using Result = std::expected<T, std::string>;

// A result without a value.
using Status = Result<void>;

// The error side of a Result: `return fail("message");`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// "{context} : {error}", the one way a context is put in front of an error text.
inline std::string with_context(std::string_view context, std::string_view error) {
  std::string out;
  out.reserve(context.size() + 3 + error.size());
  out.append(context);
  out.append(" : ");
  out.append(error);
  return out;
}

// Prefixes the error of `r` (if any) with `context`; a value passes through unchanged.
template <class T>
Result<T> in_context(std::string_view context, Result<T> r) {
  if (!r) return fail(with_context(context, r.error()));
  return r;
}

}  // namespace telva
