/*
 * Builds a problem report from the command's arguments and the shell's current state, sends it to
 * the platform and returns the number found in the reply. report_bug gathers the input,
 * bug_report_body shapes it from its parameters alone, and bug_report_number reads the answer. A
 * failure at any step ends the command with that step's error.
 */
#include "shell/bug_report.hpp"

#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "shell/guards.hpp"

namespace telva::shell {

std::string_view build_os() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "macos";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// Compilers name their targets differently (_M_X64 is MSVC's, __x86_64__ is GCC's and Clang's), so
// both spellings lead to one word. RISC-V counts only with 64-bit registers; a 32-bit build
// reports "unknown".
std::string_view build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Json bug_report_body(const BugReportInput& input, std::string_view app_version,
                     const platform::SessionInfo* project,
                     const std::optional<std::string>& conversation_id) {
  Json context = Json::object();
  context["app_version"] = app_version;
  context["os"] = build_os();
  context["arch"] = build_arch();
  // Without a project these two keys stay unset, and the caller's details may then supply them.
  if (project) {
    context["model"] = project->model;
    context["project_kind"] = project->kind;
  }
  // Facts from the caller never replace the ones above.
  if (input.details && input.details->is_object()) {
    for (const auto& [key, value] : input.details->items()) {
      // On Linux, details of {"os": "x", "zoom": 2} add only zoom, since os is already set.
      if (!context.contains(key)) context[key] = value;
    }
  }

  // The message id goes out only for an open project whose storage is "plain" or "server"; with
  // any other storage the report carries null instead.
  const bool message_id_kept =
      input.message_id && project && (project->storage == "plain" || project->storage == "server");
  Json body = Json::object();
  // An absent comment is sent as an empty string, not as null.
  body["comment"] = input.comment.value_or("");
  body["context"] = std::move(context);
  // A conversation id without a project is dropped. The key is still sent, with null, as are
  // message_id and session_id.
  body["conversation_id"] =
      (project && conversation_id) ? Json(*conversation_id) : Json(nullptr);
  body["error"] = input.error;
  // Unlike the ids, the excerpt is left out altogether when it is absent, empty or not an array.
  if (input.excerpt && input.excerpt->is_array() && !input.excerpt->empty()) {
    body["excerpt"] = *input.excerpt;
  }
  body["message_id"] = message_id_kept ? Json(*input.message_id) : Json(nullptr);
  body["session_id"] = project ? Json(project->id) : Json(nullptr);
  body["source"] = input.source;
  return body;
}

// A reply that is not an object, has no id, or has an id that as_i64 does not accept gives the
// same error.
Result<std::int64_t> bug_report_number(const Json& reply) {
  if (reply.is_object()) {
    auto id = reply.find("id");
    if (id != reply.end()) {
      if (auto n = json::as_i64(*id)) return *n;
    }
  }
  return fail(std::string(msg::kNoBugReportNumber));
}

namespace {

CommandResult report_bug(CommandContext& ctx, const Args& args) {
  BugReportInput input;
  input.error = args.text("error");
  input.comment = args.opt_text("comment");
  input.source = args.text("source");
  input.message_id = args.opt_integer("messageId");
  input.details = args.opt_object("details");
  input.excerpt = args.opt_array("excerpt");

  auto token = require_token(ctx.state);
  if (!token) return fail(token.error());
  // One part at a time: the project, then the conversation.
  const auto project = ctx.state.project.get();
  const auto conversation = ctx.state.conversation_id.get();
  Json body = bug_report_body(input, ctx.state.version(), project.get(), conversation);
  auto client = require_platform(ctx.state);
  if (!client) return fail(client.error());

  platform::RouteArgs route_args;
  route_args.body = std::move(body);
  auto reply = platform::call_route(**client, platform::RouteId::bug_report, *token, route_args,
                                    platform::read_json_value);
  if (!reply) return fail(reply.error());
  auto number = bug_report_number(*reply);
  if (!number) return fail(number.error());
  // The page receives the bare number, not the platform's whole reply.
  return Json(*number);
}

}  // namespace

void register_bug_report_command(Registry& registry) { registry.add("report_bug", report_bug); }

}  // namespace telva::shell
