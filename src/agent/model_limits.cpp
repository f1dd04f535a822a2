#include "agent/model_limits.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "core/text.hpp"

namespace telva::agent {
namespace {

std::uint64_t limit_from_env(const Env& env, std::string_view name, std::uint64_t fallback) {
  auto value = env.get(name);
  if (!value || !text::is_valid_utf8(*value)) return fallback;
  return parse_token_count(*value).value_or(fallback);
}

// A decimal floating-point number: an optional sign, digits with an optional fraction (or a
// fraction alone), an optional exponent; also the infinities and NaN, which the range check
// then refuses. The whole text must be the number.
std::optional<double> parse_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') {
    body.remove_prefix(1);
    // from_chars takes its own "-"; a "+-" is no number.
    if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value,
                                   std::chars_format::general);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint64_t> parse_token_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;  // overflow
  return value;
}

std::uint64_t model_context_tokens(const Env& env) {
  return limit_from_env(env, "MODEL_CONTEXT_TOKENS", kDefaultContextTokens);
}

std::uint64_t model_max_output_tokens(const Env& env) {
  return limit_from_env(env, "MODEL_MAX_OUTPUT_TOKENS", kDefaultMaxOutputTokens);
}

std::uint64_t model_history_tokens(const Env& env) {
  return limit_from_env(env, "MODEL_HISTORY_TOKENS", kDefaultHistoryTokens);
}

double model_temperature(const Env& env) {
  auto value = env.get("MODEL_TEMPERATURE");
  if (!value || !text::is_valid_utf8(*value)) return kDefaultTemperature;
  auto t = parse_float(text::trim(*value));
  if (!t || !std::isfinite(*t) || *t < 0.0 || *t > 2.0) return kDefaultTemperature;
  return *t;
}

std::uint64_t model_input_window(const Env& env) {
  const std::uint64_t context = model_context_tokens(env);
  const std::uint64_t output = model_max_output_tokens(env);
  return context > output ? context - output : 0;
}

}  // namespace telva::agent
