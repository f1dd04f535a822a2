// Reading JSON texts from outside within a bound on what their value may cost. A value can take
// far more memory than its text (`[{},{},…]` some 27 times its size), so the size of a text
// does not bound the memory its reading takes; a bound on the number of values does.
#pragma once

#include <cstddef>
#include <expected>
#include <limits>
#include <string_view>

#include "core/json.hpp"

namespace telva::json {

struct Limits {
  // The most values the text may hold: every scalar, array and object, the outer value
  // included (object keys do not count). One value more stops the reading with "too many
  // values (more than {max_values})". A value takes up to some 160 bytes once built.
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
  // The longest number the text may hold, in characters (sign, digits, point and exponent). The
  // first number longer than that stops the reading where it starts, before it is read through,
  // with "number too long (more than {max_number_chars} characters) at line {l} column {c}";
  // an error met earlier in the text is reported as it stands.
  std::size_t max_number_chars = std::numeric_limits<std::size_t>::max();
};

struct LimitedParseError : ParseError {
  // The reading stopped on one of its bounds, or because memory ran out ("mémoire
  // insuffisante"): the text was not read through, whatever it holds.
  bool over_limit = false;
};

// parse() and parse_ordered() within `limits`: the same readings, and the same errors for a
// text that stays within them.
std::expected<Json, LimitedParseError> parse_within(std::string_view text, Duplicates duplicates,
                                                    const Limits& limits);
std::expected<OJson, LimitedParseError> parse_ordered_within(std::string_view text,
                                                             Duplicates duplicates,
                                                             const Limits& limits);

// parse_within() keeping the last value of a member named twice, and telling whether a member
// was named twice before the reading ended (`named_twice`). When none was, the answer is also
// the strict reading's (Duplicates::refuse), error included: one reading serves both kinds of
// reader.
std::expected<Json, LimitedParseError> parse_within_noting_duplicates(std::string_view text,
                                                                      const Limits& limits,
                                                                      bool& named_twice);

}  // namespace telva::json
