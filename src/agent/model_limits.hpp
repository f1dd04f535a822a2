// The model's limits and temperature, read from the environment store at every use so that
// a change of the store reaches the next call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/env.hpp"

namespace telva::agent {

inline constexpr std::uint64_t kDefaultContextTokens = 262144;
inline constexpr std::uint64_t kDefaultMaxOutputTokens = 16384;
inline constexpr std::uint64_t kDefaultHistoryTokens = 40000;
inline constexpr double kDefaultTemperature = 0.3;
// Tokens kept free for the system prompt's surroundings and the tool definitions' framing.
inline constexpr std::uint64_t kContextReserveTokens = 35000;

// Decimal digits with at most one leading "+", within 64 bits; anything else is no number.
std::optional<std::uint64_t> parse_token_count(std::string_view text);

// MODEL_CONTEXT_TOKENS, MODEL_MAX_OUTPUT_TOKENS, MODEL_HISTORY_TOKENS: the value when it parses
// (see parse_token_count; "0" included), the default otherwise.
std::uint64_t model_context_tokens(const Env& env = Env::process());
std::uint64_t model_max_output_tokens(const Env& env = Env::process());
std::uint64_t model_history_tokens(const Env& env = Env::process());

// MODEL_TEMPERATURE trimmed of white space: a finite number from 0 to 2 (both included), else
// 0.3.
double model_temperature(const Env& env = Env::process());

// The context window less the output, saturating at 0.
std::uint64_t model_input_window(const Env& env = Env::process());

}  // namespace telva::agent
