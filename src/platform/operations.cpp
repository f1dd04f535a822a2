/*
 * Turns each platform operation into one call_route request and its reply into a typed value. A
 * function picks the RouteId, packs path ids and an optional JSON body into RouteArgs, and names
 * the reader that parses the reply. Where the caller needs only success or failure, as_status
 * drops the parsed value. No state is kept between calls, so the token and client are passed in
 * each time.
 */
#include "platform/operations.hpp"

#include "platform/routes.hpp"

namespace telva::platform {

namespace {

// Leaving out the second argument gives no body at all, which differs from an empty one:
// with_ids({"p1"}) has an id and a nullopt body, while with_ids({}, Json::object()) has no id and
// the body {}.
RouteArgs with_ids(std::vector<std::string> ids, std::optional<Json> body = std::nullopt) {
  RouteArgs a;
  a.ids = std::move(ids);
  a.body = std::move(body);
  return a;
}

Status as_status(Result<Json> r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<std::vector<SessionInfo>> fetch_sessions(const PlatformClient& platform,
                                                std::string_view token) {
  return call_route(platform, RouteId::sessions_list, token, {}, read_session_list);
}

Result<std::vector<SessionInfo>> fetch_all_sessions(const PlatformClient& platform,
                                                    std::string_view token) {
  // Shares its reader with fetch_sessions, so a change to read_session_list affects both lists.
  return call_route(platform, RouteId::sessions_all, token, {}, read_session_list);
}

Result<SessionInfo> patch_session_storage(const PlatformClient& platform, std::string_view token,
                                          std::string_view project_id, std::string_view storage) {
  return call_route(platform, RouteId::session_storage, token,
                    with_ids({std::string(project_id)}, Json{{"storage", storage}}),
                    read_session_info);
}

Result<std::vector<Json>> fetch_conversations(const PlatformClient& platform,
                                              std::string_view token, std::string_view project_id) {
  return call_route(platform, RouteId::conversations_list, token,
                    with_ids({std::string(project_id)}), read_value_list);
}

Result<SessionInfo> encrypt_session_request(const PlatformClient& platform, std::string_view token,
                                            std::string_view project_id, const Json& body,
                                            std::optional<std::string_view> files_key) {
  auto args = with_ids({std::string(project_id)}, body);
  // Tests whether a key was given, not what it contains. The header has to be added before
  // call_route, hence the named args.
  if (files_key) args.headers.push_back(http::Header{"x-files-key", std::string(*files_key)});
  return call_route(platform, RouteId::session_encrypt, token, args, read_session_info);
}

Status upload_key_envelope(const PlatformClient& platform, std::string_view token,
                           const Json& envelope, bool replace) {
  // The flag changes only the route; the body has the same shape for a first envelope and a
  // replacement.
  return as_status(call_route(platform,
                              replace ? RouteId::account_key_replace : RouteId::account_key_create,
                              token, with_ids({}, Json{{"envelope", envelope}}), check_reply));
}

Result<std::vector<WorkflowInfo>> fetch_workflows(const PlatformClient& platform,
                                                  std::string_view token) {
  return call_route(platform, RouteId::workflows_list, token, {}, read_workflow_list);
}

Result<WorkflowInfo> patch_workflow(const PlatformClient& platform, std::string_view token,
                                    std::string_view workflow_id, std::string_view title,
                                    std::string_view kind, std::string_view content) {
  // All three fields go out in each request, even if only one has changed; an empty view is sent
  // as an empty string, not left out.
  return call_route(platform, RouteId::workflow_update, token,
                    with_ids({std::string(workflow_id)},
                             Json{{"content", content}, {"kind", kind}, {"title", title}}),
                    read_workflow_info);
}

Status complete_encryption(const PlatformClient& platform, std::string_view token) {
  return as_status(call_route(platform, RouteId::encryption_complete, token,
                              with_ids({}, Json::object()), check_reply));
}

}  // namespace telva::platform
