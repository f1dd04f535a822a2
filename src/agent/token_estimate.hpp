// A tokenizer-free estimate of what a chat message costs in the model's context: two tokens
// for every five characters of its compact JSON text, and a flat price for each image.
#pragma once

#include <cstdint>

#include "core/json.hpp"

namespace telva::agent {

inline constexpr std::uint64_t kImageTokens = 1500;

// The number of Unicode characters of json::dump(value) (compact, keys in byte order, non-ASCII
// written as itself), counted without writing the text.
std::uint64_t compact_json_chars(const Json& value);

// 2 × ⌊c / 5⌋ + 1 for the c characters of the compact text; a message whose `content` is an
// array counts each {"type": "image_url"} part as 1500 tokens instead of its text.
std::uint64_t estimate_tokens(const Json& message);

}  // namespace telva::agent
