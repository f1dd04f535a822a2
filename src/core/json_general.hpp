// The general JSON reader alone, without the fast path that json::parse tries first: for the
// tests that hold the two to the same results.
#pragma once

#include <string_view>

#include "core/json.hpp"
#include "core/json_limits.hpp"

namespace telva::json::detail {

std::expected<Json, ParseError> parse_without_fast_path(std::string_view text,
                                                        Duplicates duplicates = Duplicates::refuse);
std::expected<OJson, ParseError> parse_ordered_without_fast_path(
    std::string_view text, Duplicates duplicates = Duplicates::refuse);
std::expected<Json, LimitedParseError> parse_within_without_fast_path(std::string_view text,
                                                                     Duplicates duplicates,
                                                                     const Limits& limits);
std::expected<OJson, LimitedParseError> parse_ordered_within_without_fast_path(
    std::string_view text, Duplicates duplicates, const Limits& limits);

}  // namespace telva::json::detail
