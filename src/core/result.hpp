// Errors as values: every fallible operation answers Result<T>, whose error is the French
// message that the user will eventually read. Callers add their own context in front.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace telva {

// A result is never dropped silently: a caller that means to ignore one says so with a cast to
// void and the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::expected;

  // Comparisons as std::expected's, which would otherwise take a Result for a value.
  template <class U>
  friend bool operator==(const Result& a, const Result<U>& b) {
    return static_cast<const Base&>(a) == static_cast<const std::expected<U, std::string>&>(b);
  }
  template <class E>
  friend bool operator==(const Result& a, const std::unexpected<E>& b) {
    return static_cast<const Base&>(a) == b;
  }
  template <class U>
    requires(!std::is_void_v<T>)
  friend bool operator==(const Result& a, const U& value) {
    return static_cast<const Base&>(a) == value;
  }
};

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
