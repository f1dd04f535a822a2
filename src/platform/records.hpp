// The platform's records: a project (work session), a workflow and a sign-in reply; how a
// reply is read into them (strict: required members, types, no member named twice) and how
// they are written for the page (members in declared order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/exchange_log.hpp"

namespace telva::platform {

// A project as the platform returns it. `name` and `working_dir` may be sealed texts.
struct SessionInfo {
  std::string id;
  std::string name;
  std::string working_dir;  // "" for a project without a folder
  std::string kind;
  double created_at = 0;
  double estimated_cost_eur = 0;
  std::string model;
  std::string storage;
  std::optional<std::string> wrapped_key;
};

// A workflow as the platform returns it. `title` and `content` may be sealed texts.
struct WorkflowInfo {
  std::string id;
  std::string title;
  std::string kind;
  std::string content;
  double created_at = 0;
  double updated_at = 0;
  bool shared = false;
  bool mine = false;
  std::optional<std::string> author;
  bool former_member = false;
  bool withdrawn = false;
  std::optional<std::int64_t> key_version;
  bool unreadable = false;
};

// The platform's answer to a sign-in.
struct LoginResult {
  std::string token;
  std::string username;
  double expires_at = 0;
};

// The defaults of a project record that lacks the member.
std::string default_session_model();    // "deepseek-v4.1-flash"
std::string default_session_storage();  // "plain"

// Readers from a parsed value (the member rules of the records; duplicates are refused by the
// strict parse of the reply, before these run).
Result<SessionInfo> session_info_from_value(const Json& value);
Result<WorkflowInfo> workflow_info_from_value(const Json& value);
Result<LoginResult> login_result_from_value(const Json& value);

// The position of a WorkflowInfo member in declared order (0..12), or none for a name the
// record does not have.
std::optional<std::size_t> workflow_info_field_index(std::string_view name);
inline constexpr std::string_view kWorkflowInfoFields[] = {
    "id",        "title",      "kind",          "content",   "created_at",
    "updated_at", "shared",    "mine",          "author",    "former_member",
    "withdrawn", "key_version", "unreadable"};

// Writers for the page: every member in declared order, a float that is not finite and an
// absent optional as null.
OJson write_session_info(const SessionInfo& s);
OJson write_workflow_info(const WorkflowInfo& w);

// Typed reply readers (statuses and unreadable bodies worded as every reader words them).
Result<SessionInfo> read_session_info(const http::Response& reply);
Result<std::vector<SessionInfo>> read_session_list(const http::Response& reply);
Result<WorkflowInfo> read_workflow_info(const http::Response& reply);
Result<std::vector<WorkflowInfo>> read_workflow_list(const http::Response& reply);
Result<LoginResult> read_login_result(const http::Response& reply);
Result<std::vector<Json>> read_value_list(const http::Response& reply);
// The same, from the body as the exchange log read it (SendExtras::reply_reading), taken over
// without reading the body again; without a reading, as above.
Result<std::vector<Json>> read_value_list_of(const http::Response& reply, BodyReading reading);

}  // namespace telva::platform
