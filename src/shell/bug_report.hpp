// Problem reports sent to the platform's administrators: the report's body, the number the
// platform gives it, and the report_bug command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/records.hpp"
#include "shell/dispatcher.hpp"

namespace telva::shell {

namespace msg {
inline constexpr std::string_view kNoBugReportNumber =
    "réponse du serveur sans numéro de signalement";
}  // namespace msg

// The system the running build was made for, as reports name it ("linux", "x86_64").
std::string_view build_os();
std::string_view build_arch();

struct BugReportInput {
  std::string error;
  std::optional<std::string> comment;
  std::string source;
  std::optional<std::int64_t> message_id;
  std::optional<Json> details;
  std::optional<Json> excerpt;
};

// The body of POST /bug-reports for the current project and conversation (either may be none).
Json bug_report_body(const BugReportInput& input, std::string_view app_version,
                     const platform::SessionInfo* project,
                     const std::optional<std::string>& conversation_id);

// The report's number from the platform's reply value: an integer within i64 under `id`.
Result<std::int64_t> bug_report_number(const Json& reply);

// Registers report_bug.
void register_bug_report_command(Registry& registry);

}  // namespace telva::shell
