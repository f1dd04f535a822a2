// Writing JSON values into a text being built, byte for byte as json::dump writes them, with
// the strings (the long part of most values) written by json::append_string rather than by the
// library's writer, character by character.
#pragma once

#include <string>

#include "core/json.hpp"

namespace telva::json {

// Appends the compact JSON text of `value`: exactly what dump(value) gives.
void append_value(std::string& out, const Json& value);
void append_value(std::string& out, const OJson& value);

}  // namespace telva::json
