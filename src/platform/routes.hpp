// Every request the application sends to the platform, as data: method, path, whether it
// carries the bearer token, its failure context, its own time-out and its retry rules. The
// requests are formed from this table: identifiers go into the path as one percent-encoded
// segment each ("." and ".." refused), query values are form-encoded, bodies are JSON.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/exchange_log.hpp"
#include "platform/platform_client.hpp"
#include "platform/request.hpp"

namespace telva::platform {

enum class RouteId {
  // Authentication
  login,
  logout,
  auth_config,
  oidc_exchange,
  // Account
  account,
  account_email,
  account_email_verify,
  account_password,
  account_settings,
  account_data,
  account_key_get,
  account_key_create,
  account_key_replace,
  encryption_complete,
  keypair_get,
  keypair_put,
  // Projects (work sessions)
  sessions_list,
  sessions_all,
  session_create,
  session_rename,
  session_delete,
  session_model,
  session_storage,
  session_encrypt,
  session_costs,
  // Conversations and messages
  conversations_list,
  conversation_create,
  conversation_rename,
  conversation_delete,
  messages_list,
  message_save,
  conversations_import,
  message_feedback,
  // Workflows and organisation
  workflows_list,
  workflow_create,
  workflow_update,
  workflow_delete,
  workflow_draft,
  shared_workflows,
  shared_workflows_all,
  workflow_share,
  workflow_unshare,
  shared_workflow_update,
  org_keys_get,
  org_keys_create,
  org_key_share_delete,
  org_key_shares_add,
  // Assistant endpoints (the assistant set-up's own client and base address)
  chat_completions,
  web_search,
  page_fetch,
  embeddings,
  // Other
  models,
  bug_report,
};

enum class Auth { none, bearer };

struct Route {
  RouteId id;
  std::string_view method;
  // Appended to the base URL; each "{}" takes one identifier (project id first, then the
  // conversation, message or workflow id). A query written here is literal.
  std::string_view path;
  Auth auth;
  // The members of the JSON body, comma-separated, in byte order; "{}" for the empty object;
  // empty for no body, "*" for a body that the caller composes.
  std::string_view body;
  // Form-encoded query parameters, comma-separated.
  std::string_view query;
  // Headers of the route besides Authorization and X-Client-Crypto, comma-separated; "name=value"
  // for a fixed value.
  std::string_view headers;
  // The failure context of a send error; empty where the caller ignores failures.
  std::string_view context;
  std::optional<std::chrono::seconds> timeout;  // in place of the client's 600 s
  bool connect_retry = false;
  bool cut_retry = false;
  bool organisation = false;  // sent through org_request: a 404 reads as no value
};

// The bounds of the replies' bodies, by what they hold: records and lists; the messages of a
// conversation, which carry its pictures (up to four of some 900,000 characters per message);
// the replies of the model, embeddings, web-search and page-reading endpoints.
inline constexpr std::size_t kRecordReplyBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMessagesReplyBytes = std::size_t{128} << 20;
inline constexpr std::size_t kServiceReplyBytes = std::size_t{16} << 20;
// The largest reply body the route reads: the transfer stops past it, and the send fails with
// "réponse de plus de {n} octets".
std::size_t reply_bytes(const Route& route);

std::span<const Route> all_routes();
const Route& route(RouteId id);

// The route's failure context, "connexion à la gateway" where it names none.
std::string_view failure_context(const Route& route);

// Comma-separated lists of the table, split.
std::vector<std::string_view> route_list(std::string_view items);

// What a call puts into a route.
struct RouteArgs {
  std::vector<std::string> ids;                             // path identifiers, in order
  std::vector<std::pair<std::string, std::string>> query;   // form-encoded, in order
  std::optional<Json> body;                                 // sent as JSON
  // A JSON text the caller wrote itself, sent as it is (when there is no `body`).
  std::optional<std::string> json_text;
  // The route's own headers that take a value from the call; those the table fixes ("name=value")
  // are added by the request unless given here.
  std::vector<http::Header> headers;
};

// The URL of a route: base URL, path with each identifier as one segment, query.
Result<std::string> route_url(const Route& route, std::string_view base_url,
                              const std::vector<std::string>& ids,
                              const std::vector<std::pair<std::string, std::string>>& query = {});

// The path that an organisation request appends to the base URL, identifiers inserted.
Result<std::string> org_path(RouteId id, const std::vector<std::string>& ids);

// Forms the request of a route: method and URL, then Authorization (when the route carries the
// token), then its time-out, its JSON body, its own headers and the bound of its reply. What
// cannot be formed makes the request unbuildable (it is then neither sent nor logged).
http::Request route_request(const Route& route, std::string_view base_url,
                            std::optional<std::string_view> token, const RouteArgs& args);

// Sends the route's request with the retries the table marks (each attempt formed afresh and
// recorded).
SendResult send_route(const http::Client& client, std::string_view base_url, const Route& route,
                      std::optional<std::string_view> token, const RouteArgs& args,
                      Sleeper& sleeper = Sleeper::real(),
                      ExchangeLog& log = ExchangeLog::process(), const SendExtras& extras = {});

// The same for a route whose address the caller holds already formed (the assistant set-up keeps
// the addresses of its endpoints, made with route_url): `address` takes the place of base URL
// and path, the query of `args` is appended to it.
SendResult send_route_to(const http::Client& client, std::string_view address, const Route& route,
                         std::optional<std::string_view> token, const RouteArgs& args,
                         Sleeper& sleeper = Sleeper::real(),
                         ExchangeLog& log = ExchangeLog::process(), const SendExtras& extras = {});

// Sends the route through the platform client and reads the reply with `read`; a send error
// is worded with the route's context.
template <class Read>
auto call_route(const PlatformClient& platform, RouteId id, std::optional<std::string_view> token,
                const RouteArgs& args, Read read, Sleeper& sleeper = Sleeper::real())
    -> decltype(read(std::declval<const http::Response&>())) {
  const Route& r = route(id);
  auto reply = send_route(*platform.http, platform.base_url, r, token, args, sleeper);
  if (!reply) return fail(describe_send_error(failure_context(r), reply.error()));
  return read(*reply);
}

// The organisation request: the method as text (not a valid method: "invalid HTTP method"),
// a path appended to the base URL, an optional JSON body; its reply is a record or a list
// (kRecordReplyBytes). No value for a 404 (its body not read) unless `not_found_is_none` is
// false, when a 404 is read like every other reply, by read_json_value.
Result<std::optional<Json>> org_request(const PlatformClient& platform, std::string_view token,
                                        std::string_view method, std::string_view path,
                                        const std::optional<Json>& body = std::nullopt,
                                        bool not_found_is_none = true);

}  // namespace telva::platform
