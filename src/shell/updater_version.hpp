// Semantic versions (semver 2.0) as the update manifest publishes them, and their order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace telva::shell {

struct SemVer {
  // Decimal digits without a leading zero; kept as text so that no size overflows.
  std::string major;
  std::string minor;
  std::string patch;
  std::vector<std::string> pre_release;  // the dot-separated identifiers after "-"
  std::string build;                     // after "+"; plays no part in the order
};

// Reads "MAJOR.MINOR.PATCH[-PRE.RELEASE][+BUILD]". A leading "v" is accepted, as release
// tags often carry one.
Result<SemVer> parse_semver(std::string_view text);

// Precedence order: negative when a < b, zero when equal, positive when a > b. A version with
// a pre-release comes before the same version without one; build metadata is ignored.
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace telva::shell
