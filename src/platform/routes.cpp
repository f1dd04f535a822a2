/*
 * Builds and sends HTTP requests from a constant table that is indexed by the route's enumerator.
 * A call goes through one pipeline: fill the placeholders of the path, append the query, build the
 * request from the row and the caller's arguments, then send it under the retry flags of the row.
 * Errors met while forming a URL travel inside the request, so senders report them through the
 * same result as a failed transfer. Organisation requests take a shorter way: org_path produces
 * the path and org_request sends it once, with its own reading of a 404. The table is immutable,
 * so the functions here share no changing state.
 */
#include "platform/routes.hpp"

#include <algorithm>

#include "core/encoding.hpp"

namespace telva::platform {

namespace {

using std::chrono::seconds;
// Rows that name this context and rows that leave the column empty get the same wording from
// failure_context. The difference stays visible to code that reads the context field directly.
constexpr std::string_view kGateway = kGatewayContext;
// With no value in the row, request_to does not call timeout, so the limit of the client that
// sends the request applies.
constexpr std::optional<seconds> kDefault = std::nullopt;
// Set on the request itself by request_to, so it replaces the client's limit for that route alone.
// The rows session_encrypt, conversations_import and workflow_draft use it.
constexpr std::optional<seconds> kLong = seconds(300);

// clang-format off
constexpr Route kRoutes[] = {
  // id                            method    path                                          auth          body                                             query        headers                                           context                             time-out  connect cut   org
  {RouteId::login,                 "POST",   "/auth/login",                                Auth::none,   "password,username",                             "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::logout,                "POST",   "/auth/logout",                               Auth::bearer, "",                                              "",          "",                                               "",                                 kDefault, false, false, false},
  {RouteId::auth_config,           "GET",    "/auth/config",                               Auth::none,   "",                                              "",          "",                                               "",                                 kDefault, false, false, false},
  {RouteId::oidc_exchange,         "POST",   "/auth/oidc/exchange",                        Auth::none,   "code,code_verifier",                            "",          "",                                               kGateway,                           kDefault, false, false, false},

  {RouteId::account,               "GET",    "/account",                                   Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::account_email,         "POST",   "/account/email",                             Auth::bearer, "email",                                         "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::account_email_verify,  "POST",   "/account/email/verify",                      Auth::bearer, "code",                                          "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::account_password,      "POST",   "/account/password",                          Auth::bearer, "current_password,new_password",                 "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::account_settings,      "PATCH",  "/account/settings",                          Auth::bearer, "default_storage",                               "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::account_data,          "GET",    "/account/data",                              Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::account_key_get,       "GET",    "/account/key",                               Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::account_key_create,    "POST",   "/account/key",                               Auth::bearer, "envelope",                                      "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::account_key_replace,   "PUT",    "/account/key",                               Auth::bearer, "envelope",                                      "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::encryption_complete,   "POST",   "/account/encryption/complete",               Auth::bearer, "{}",                                            "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::keypair_get,           "GET",    "/account/keypair",                           Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::keypair_put,           "PUT",    "/account/keypair",                           Auth::bearer, "private_key,public_key",                        "",          "",                                               kGateway,                           kDefault, false, false, true},

  {RouteId::sessions_list,         "GET",    "/sessions",                                  Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::sessions_all,          "GET",    "/sessions?kinds=all",                        Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::session_create,        "POST",   "/sessions",                                  Auth::bearer, "id,key_check,kind,model,name,storage,working_dir,wrapped_key", "", "",                                         kGateway,                           kDefault, false, false, false},
  {RouteId::session_rename,        "PATCH",  "/sessions/{}",                               Auth::bearer, "name",                                          "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::session_delete,        "DELETE", "/sessions/{}",                               Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::session_model,         "PATCH",  "/sessions/{}/model",                         Auth::bearer, "model",                                         "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::session_storage,       "PATCH",  "/sessions/{}/storage",                       Auth::bearer, "storage",                                       "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::session_encrypt,       "POST",   "/sessions/{}/encrypt",                       Auth::bearer, "*",                                             "",          "x-files-key",                                    "chiffrement du projet",            kLong,    false, false, false},
  {RouteId::session_costs,         "GET",    "/sessions/{}/costs",                         Auth::bearer, "",                                              "ids",       "",                                               "",                                 kDefault, false, false, false},

  {RouteId::conversations_list,    "GET",    "/sessions/{}/conversations",                 Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::conversation_create,   "POST",   "/sessions/{}/conversations",                 Auth::bearer, "{}",                                            "",          "",                                               "création de la conversation",      kDefault, true,  false, false},
  {RouteId::conversation_rename,   "PATCH",  "/sessions/{}/conversations/{}",              Auth::bearer, "title",                                         "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::conversation_delete,   "DELETE", "/sessions/{}/conversations/{}",              Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::messages_list,         "GET",    "/sessions/{}/conversations/{}/messages",     Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::message_save,          "POST",   "/sessions/{}/conversations/{}/messages",     Auth::bearer, "*",                                             "",          "",                                               "enregistrement de l’historique",   kDefault, true,  false, false},
  {RouteId::conversations_import,  "POST",   "/sessions/{}/conversations/import",          Auth::bearer, "conversations",                                 "",          "",                                               "envoi des conversations",          kLong,    false, false, false},
  {RouteId::message_feedback,      "PATCH",  "/sessions/{}/messages/{}/feedback",          Auth::bearer, "rating",                                        "",          "",                                               "enregistrement de l’avis",         kDefault, false, false, false},

  {RouteId::workflows_list,        "GET",    "/workflows",                                 Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::workflow_create,       "POST",   "/workflows",                                 Auth::bearer, "content,kind,title",                            "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::workflow_update,       "PATCH",  "/workflows/{}",                              Auth::bearer, "content,kind,title",                            "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::workflow_delete,       "DELETE", "/workflows/{}",                              Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::workflow_draft,        "POST",   "/workflows/draft",                           Auth::bearer, "content,description,instruction,kind,title",    "",          "",                                               "rédaction du workflow",            kLong,    false, false, false},
  {RouteId::shared_workflows,      "GET",    "/workflows/shared",                          Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::shared_workflows_all,  "GET",    "/workflows/shared?all=1",                    Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::workflow_share,        "POST",   "/workflows/{}/share",                        Auth::bearer, "content,key_version,title",                     "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::workflow_unshare,      "POST",   "/workflows/{}/unshare",                      Auth::bearer, "*",                                             "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::shared_workflow_update, "PATCH", "/workflows/{}",                              Auth::bearer, "content,key_version,kind,title",                "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::org_keys_get,          "GET",    "/organization/keys",                         Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::org_keys_create,       "POST",   "/organization/keys",                         Auth::bearer, "key_check,shares,version,workflows",            "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::org_key_share_delete,  "DELETE", "/organization/keys/share",                   Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, true},
  {RouteId::org_key_shares_add,    "POST",   "/organization/keys/shares",                  Auth::bearer, "shares,version",                                "",          "",                                               kGateway,                           kDefault, false, false, true},

  {RouteId::chat_completions,      "POST",   "/v1/chat/completions",                       Auth::bearer, "*",                                             "",          "X-Session-Id,X-Conversation-Id,X-Client-Timeout=600", "appel au modèle",                kDefault, true,  true,  false},
  {RouteId::web_search,            "GET",    "/v1/search",                                 Auth::bearer, "",                                              "q",         "X-Session-Id,X-Conversation-Id",                 "recherche web",                    kDefault, true,  true,  false},
  {RouteId::page_fetch,            "GET",    "/v1/fetch",                                  Auth::bearer, "",                                              "url,start", "",                                               "lecture de la page web",           kDefault, true,  true,  false},
  {RouteId::embeddings,            "POST",   "/v1/embeddings",                             Auth::bearer, "input,model",                                   "",          "X-Session-Id,X-Conversation-Id",                 "appel d'embeddings",               kDefault, true,  true,  false},

  {RouteId::models,                "GET",    "/models",                                    Auth::bearer, "",                                              "",          "",                                               kGateway,                           kDefault, false, false, false},
  {RouteId::bug_report,            "POST",   "/bug-reports",                               Auth::bearer, "app_version,arch,comment,context,conversation_id,error,excerpt,message_id,model,os,project_kind,session_id,source", "", "", "envoi du signalement", kDefault, false, false, false},
};
// clang-format on

constexpr bool table_in_id_order() {
  // Walks the rows at compile time and requires row i to hold the enumerator whose value is i.
  // This is what lets route() index the table directly instead of searching it.
  for (std::size_t i = 0; i < std::size(kRoutes); ++i) {
    // Catches a swapped, duplicated or missing row: if logout (value 1) stood in row 0, the
    // comparison 1 != 0 would end the check with false.
    if (static_cast<std::size_t>(kRoutes[i].id) != i) return false;
  }
  // The loop alone would accept a table that stops too early, so the length is checked as well:
  // bug_report has the value 52, hence 53 rows. The expression relies on bug_report being the last
  // enumerator. Whoever appends another after it must name the new one here and add its row,
  // otherwise route() would read past the end for that id.
  return std::size(kRoutes) == static_cast<std::size_t>(RouteId::bug_report) + 1;
}
// A mismatch between enumeration and table stops the build, so no check is needed when a route is
// looked up at run time.
static_assert(table_in_id_order(), "one row per RouteId, in the order of the enumeration");

}  // namespace

// A view of the static table, not a copy. It stays valid for the whole run, and its positions
// equal the enumerator values.
std::span<const Route> all_routes() { return kRoutes; }

// Constant-time lookup that rests on the compile-time order check above. There is no bounds check,
// so the id must be a real enumerator and not a number cast from outside. The reference points to
// static storage and may be kept.
const Route& route(RouteId id) { return kRoutes[static_cast<std::size_t>(id)]; }

// Chooses the bound from the id rather than from a column of the table, so a new row does not show
// its limit. request_to applies the result to each request it builds from a row.
std::size_t reply_bytes(const Route& r) {
  switch (r.id) {
    // Message lists get 128 MiB, that is 134,217,728 bytes, because they can carry pictures. Under
    // the 4 MiB default, a conversation with a few large pictures could no longer be loaded.
    case RouteId::messages_list:
      return kMessagesReplyBytes;
    // These four ids share the 16 MiB bound. An endpoint of the same sort needs its own case label
    // here, or it falls to the smaller default.
    case RouteId::chat_completions:
    case RouteId::web_search:
    case RouteId::page_fetch:
    case RouteId::embeddings:
      return kServiceReplyBytes;
    // A route added without a case gets 4 MiB, which is 4,194,304 bytes. Check that this is enough
    // for its largest reply.
    default:
      return kRecordReplyBytes;
  }
}

// Gives a usable wording for rows such as logout and session_costs, whose context is empty.
// call_route relies on it when it describes a send error.
std::string_view failure_context(const Route& r) {
  return r.context.empty() ? kGatewayContext : r.context;
}

// The items are views into the text passed in, so that text must outlive the result; the literals
// of the table do. An empty text gives an empty list. Spaces are kept, and an empty item between
// two commas is kept too, while a trailing comma adds nothing: "url,start" gives "url" and
// "start", and "a," gives just "a".
std::vector<std::string_view> route_list(std::string_view items) {
  std::vector<std::string_view> out;
  while (!items.empty()) {
    const auto comma = items.find(',');
    // When there is no comma left, the count is npos and substr takes the whole remainder, which
    // is the last item.
    out.push_back(items.substr(0, comma));
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be dropped and
    // the loop would push the last item forever.
    if (comma == std::string_view::npos) break;
    items.remove_prefix(comma + 1);
  }
  return out;
}

namespace {

// Copies the path and puts the next identifier in place of each "{}". With the identifiers "p1"
// and "m2", "/sessions/{}/messages/{}/feedback" becomes "/sessions/p1/messages/m2/feedback". The
// scan runs over the template and not over the output, so braces inside an identifier are not
// taken for a placeholder. Too few or too many identifiers are an error, since either would
// address the wrong resource.
Result<std::string> fill_path(std::string_view path, const std::vector<std::string>& ids) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // compare shortens its range at the end of the path, so testing two characters from the last
    // position is well defined and simply does not match.
    if (path.compare(i, 2, "{}") == 0) {
      // Tested before ids[used] is read; without it a short list would be indexed past its end.
      if (used >= ids.size()) return fail("identifiant manquant dans le chemin");
      // Encoding keeps an identifier within its own segment, so a slash in it cannot add a level
      // to the path. One that cannot be encoded ends the whole path with an error that quotes it.
      auto segment = url::path_segment(ids[used]);
      if (!segment) {
        return fail("identifiant « " + ids[used] + " » impossible à placer dans le chemin");
      }
      out += *segment;
      ++used;
      // Steps over the closing brace; the loop's own increment has covered the opening one.
      // Without it a stray "}" would follow each identifier.
      ++i;
    } else {
      out += path[i];
    }
  }
  // Leftover identifiers mean the caller chose the wrong route or passed a wrong list, so the path
  // is refused rather than silently shortened.
  if (used != ids.size()) return fail("identifiant en trop pour le chemin");
  return out;
}

// The URL with the query parameters appended, form-encoded.
std::string with_query(std::string out,
                       const std::vector<std::pair<std::string, std::string>>& query) {
  // A table path may already hold a literal query, as "/sessions?kinds=all" does, and further
  // parameters must then join with "&". With no "?" yet, the pairs url=a and start=0 give
  // "?url=a&start=0". An empty list leaves the URL unchanged.
  char sep = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    out += sep;
    out += url::form_value(name);
    out += '=';
    out += url::form_value(value);
    // Only the first parameter can need "?"; from the second on the separator is "&".
    sep = '&';
  }
  return out;
}

// The request of a route to a formed URL (see route_request).
http::Request request_to(const Route& r, const Result<std::string>& url,
                         std::optional<std::string_view> token, const RouteArgs& args) {
  // A failed URL becomes a request that carries the error, so callers have one return type to
  // handle and the reason reaches them through the send result.
  if (!url) return http::Request::unbuildable(r.method, url.error());
  http::Request req(r.method, *url);
  // The row decides, not the caller: a token passed to a route with Auth::none is left out of the
  // request.
  if (r.auth == Auth::bearer) {
    if (token) {
      req.bearer_auth(*token);
    } else {
      // A missing token marks the request as refused instead of letting it leave without
      // Authorization. Only absence is tested here: an empty string counts as a given token.
      req.refuse("jeton de session manquant");
    }
  }
  if (r.timeout) req.timeout(*r.timeout);
  // A structured body wins over json_text when both are given, and with neither the request gets
  // no body. The row's body column is not consulted at this point, so the caller has to supply the
  // members it lists.
  if (args.body) {
    req.json(*args.body);
  } else if (args.json_text) {
    // The text goes out exactly as the caller wrote it, so the content type has to be set by hand
    // here.
    req.header("Content-Type", "application/json").body(*args.json_text);
  }
  // The caller's headers go in first; the loop below then adds the fixed values of the row that
  // the caller has not given.
  for (const auto& h : args.headers) req.header(h.name, h.value);
  req.max_body(reply_bytes(r));
  for (const auto item : route_list(r.headers)) {
    const auto eq = item.find('=');
    // A bare name such as "X-Session-Id" has no value in the table, so nothing can be added for
    // it; it is sent when the caller puts it in args.headers.
    if (eq == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, eq);
    // The names are compared exactly, including case. To replace a fixed value, the caller must
    // spell the header as the table does.
    const bool given = std::any_of(args.headers.begin(), args.headers.end(),
                                   [&](const http::Header& h) { return h.name == name; });
    // For "X-Client-Timeout=600" this sends the value "600" under the name before the sign. The
    // split is at the first "=", so a value may itself contain one.
    if (!given) req.header(name, item.substr(eq + 1));
  }
  return req;
}

// Takes a function that builds the request rather than a finished request, so that every attempt
// can start from a fresh one. The two retry flags of the row are independent and are applied in
// layers, connection retries inside and cut retries outside.
SendResult send_formed(const http::Client& client, const Route& r,
                       const std::function<http::Request()>& form, Sleeper& sleeper,
                       ExchangeLog& log, const SendExtras& extras) {
  const auto once = [&]() -> SendResult {
    // The builder itself is handed over here, since this helper may need more than one request.
    if (r.connect_retry) return send_with_connect_retry(client, form, sleeper, log, extras);
    return logged_send(client, form(), log, extras);
  };
  // Wraps the complete inner send, so a repeat after a cut goes through the connection retries
  // again where the row has both flags, as chat_completions does. conversation_create and
  // message_save have connect_retry alone and skip this layer.
  if (r.cut_retry) return with_cut_retry(once, sleeper);
  return once();
}

}  // namespace

// Identifiers are placed first and the query is appended afterwards, so a "?" in the row's path is
// seen when the separator is chosen. Base and path are joined as they are: the paths of the table
// begin with a slash, so the base should not end with one.
Result<std::string> route_url(const Route& r, std::string_view base_url,
                              const std::vector<std::string>& ids,
                              const std::vector<std::pair<std::string, std::string>>& query) {
  auto path = fill_path(r.path, ids);
  if (!path) return fail(path.error());
  return with_query(std::string(base_url) + *path, query);
}

// Gives the path without a base, ready for the path parameter of org_request, which adds the base
// itself. A literal query of the row is kept, as in "/workflows/shared?all=1".
Result<std::string> org_path(RouteId id, const std::vector<std::string>& ids) {
  return fill_path(route(id).path, ids);
}

// The result of route_url is passed on unchecked on purpose: request_to turns a failure into an
// unbuildable request, so a bad identifier shows up when the request is sent.
http::Request route_request(const Route& r, std::string_view base_url,
                            std::optional<std::string_view> token, const RouteArgs& args) {
  return request_to(r, route_url(r, base_url, args.ids, args.query), token, args);
}

// Does not look at the row's organisation flag: a 404 comes back as an ordinary reply here, and
// reading it as no value is left to org_request.
SendResult send_route(const http::Client& client, std::string_view base_url, const Route& r,
                      std::optional<std::string_view> token, const RouteArgs& args,
                      Sleeper& sleeper, ExchangeLog& log, const SendExtras& extras) {
  // Captures everything by reference, so the function must not be kept beyond this call. The URL
  // is formed again on each attempt from the same arguments.
  const auto form = [&] { return route_request(r, base_url, token, args); };
  return send_formed(client, r, form, sleeper, log, extras);
}

// args.ids is not used, because the address already contains its identifiers. Method, token rule,
// time-out, fixed headers, reply bound and retry flags still come from the row, so the row must be
// the one that the address was made from.
SendResult send_route_to(const http::Client& client, std::string_view address, const Route& r,
                         std::optional<std::string_view> token, const RouteArgs& args,
                         Sleeper& sleeper, ExchangeLog& log, const SendExtras& extras) {
  // Formed once, outside the builder, since it is the same for each attempt. There is no path to
  // fill here, so this step cannot fail as route_url can.
  const std::string url = with_query(std::string(address), args.query);
  const auto form = [&] { return request_to(r, url, token, args); };
  return send_formed(client, r, form, sleeper, log, extras);
}

// Has three outcomes that callers must tell apart: a failure with its message, a success without a
// value for a 404, and a success holding the JSON. It works from a method and a path as text, not
// from a row, so no retry flag or row time-out applies.
Result<std::optional<Json>> org_request(const PlatformClient& platform, std::string_view token,
                                        std::string_view method, std::string_view path,
                                        const std::optional<Json>& body, bool not_found_is_none) {
  // The method arrives as free text, so its syntax is checked before a request is built from it
  // and before anything is sent.
  if (!http::is_token(method)) return fail("invalid HTTP method");
  http::Request req(method, platform.base_url + std::string(path));
  req.bearer_auth(token);
  // Set explicitly because request_to, which bounds the other requests, is not involved here.
  req.max_body(kRecordReplyBytes);
  if (body) req.json(*body);
  auto reply = logged_send(*platform.http, req);
  // Reached when no reply came back at all; an HTTP error status is a reply and is handled below.
  // The wording uses the gateway context, as there is no row to take one from.
  if (!reply) return fail(describe_send_error(kGatewayContext, reply.error()));
  // Must precede read_json_value, otherwise the 404 would be read as a reply with content. The
  // empty optional is a success: the caller learns that the resource does not exist, not that the
  // request failed.
  if (reply->status == 404 && not_found_is_none) return std::optional<Json>();
  auto value = read_json_value(*reply);
  if (!value) return fail(value.error());
  // Wrapping the value keeps it distinct from the empty optional returned for a 404.
  return std::optional<Json>(std::move(*value));
}

}  // namespace telva::platform
