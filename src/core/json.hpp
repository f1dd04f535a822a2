// JSON for the whole system: one strict reader, writers that never throw, and a record reader
// whose messages follow the usual wording of typed JSON readers ("missing field `x`",
// "duplicate field `x`", "invalid type: string \"a\", expected i64").
//
// `Json` (nlohmann::json) keeps object keys in ascending byte order: it is the type of every
// generic value the system builds (request bodies, status objects, event payloads).
// `OJson` (nlohmann::ordered_json) keeps insertion order: records written field by field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace telva {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace json {

// What to do with an object member whose name was already seen in the same object.
enum class Duplicates {
  refuse,     // error "duplicate field `name`"
  keep_last,  // the later member replaces the earlier one
};

struct ParseError {
  std::string message;  // complete text, position included where it applies
  bool at_end = false;  // the text ended before the value was complete
  std::size_t line = 0;
  std::size_t column = 0;
};

// Reads one complete JSON text; only whitespace may follow the value. Strings must be valid
// UTF-8. Numbers keep their JSON kind: integers as integers, anything with a fraction or an
// exponent as floating point.
std::expected<Json, ParseError> parse(std::string_view text,
                                      Duplicates duplicates = Duplicates::refuse);
std::expected<OJson, ParseError> parse_ordered(std::string_view text,
                                               Duplicates duplicates = Duplicates::refuse);

// Same as parse(), with the error as its message only.
Result<Json> parse_value(std::string_view text, Duplicates duplicates = Duplicates::refuse);

// Compact JSON text. Invalid UTF-8 inside strings is replaced with U+FFFD; never throws.
std::string dump(const Json& value);
std::string dump(const OJson& value);
// Appends `text` as a JSON string, byte for byte as dump() writes a string value: for the
// writers that build a small JSON text directly instead of building a value first.
void append_string(std::string& out, std::string_view text);
// Indented JSON text (for display), same guarantees.
std::string dump_pretty(const Json& value, int indent = 2);
std::string dump_pretty(const OJson& value, int indent = 2);

// --- Typed reading -------------------------------------------------------------------------

// How a value is named in type errors: `string "abc"`, `integer `5``, `floating point `2.0``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string describe_unexpected(const Json& value);
std::string describe_unexpected(const OJson& value);
// "invalid type: {describe_unexpected(value)}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_type(const OJson& value, std::string_view expected);

// A JSON integer within the signed 64-bit range; a fraction, an exponent form or an unsigned
// value above INT64_MAX is refused.
Result<std::int64_t> as_i64(const Json& value);
Result<std::int64_t> as_i64(const OJson& value);
// An integer from 0 to 255.
Result<std::uint8_t> as_u8(const Json& value);
// Any JSON number, integers included.
Result<double> as_f64(const Json& value);
Result<double> as_f64(const OJson& value);
Result<std::string> as_string(const Json& value);
Result<std::string> as_string(const OJson& value);
Result<bool> as_bool(const Json& value);
Result<bool> as_bool(const OJson& value);

// --- Looking into values of any shape -------------------------------------------------------
//
// For values that are only looked into (tool arguments, stored messages, replies read leniently):
// a value that is no object, a missing member and a member of another type all read as absent.

// The member `name` of an object, or nullptr.
const Json* member(const Json& object, std::string_view name);
// The member when it is a string, or nullptr.
const std::string* string_member(const Json& object, std::string_view name);
// The member's text when it is a string, else `fallback`.
std::string string_member_or(const Json& object, std::string_view name,
                             std::string_view fallback = {});
// Whether the member is the boolean true.
bool true_member(const Json& object, std::string_view name);

// Reads a struct-shaped value: either an object whose members are looked up by name (other
// members are ignored) or an array holding the fields in declared order.
template <class J>
class BasicRecordReader {
 public:
  // `fields`: the declared fields in order. `min_array_len`: fewer array elements than this
  // give "invalid length {n}, expected struct {name} with {min} elements"; fields beyond the
  // array read as absent. By default every field is required in array form.
  static Result<BasicRecordReader> open(const J& value, std::string_view struct_name,
                                        std::initializer_list<std::string_view> fields,
                                        std::optional<std::size_t> min_array_len = std::nullopt);

  // The member's value, or nullptr when absent.
  const J* get(std::string_view field) const;
  bool has(std::string_view field) const { return get(field) != nullptr; }

  // Required fields: absent gives "missing field `name`"; a value of another type gives the
  // type error.
  Result<std::string> string(std::string_view field) const;
  Result<std::int64_t> i64(std::string_view field) const;
  Result<double> f64(std::string_view field) const;
  Result<bool> boolean(std::string_view field) const;
  Result<J> value(std::string_view field) const;

  // Optional fields: absent or null give nullopt.
  Result<std::optional<std::string>> opt_string(std::string_view field) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view field) const;
  Result<std::optional<double>> opt_f64(std::string_view field) const;
  Result<std::optional<bool>> opt_boolean(std::string_view field) const;

  std::string_view struct_name() const { return struct_name_; }

 private:
  std::string struct_name_;
  std::vector<std::pair<std::string, const J*>> fields_;
};

using RecordReader = BasicRecordReader<Json>;
using ORecordReader = BasicRecordReader<OJson>;

}  // namespace json
}  // namespace telva
