// The one road of every platform request: send through `logged_send` (which records the
// exchange), word a failed send with `describe_send_error`, read the reply with one of the
// readers below. Also the retry rules: a request that could not reach the platform is sent
// again after 2, 4 and 6 s where the route allows it, and a few callers run their operation once
// more 2 s after a cut connection.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/json_limits.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/exchange_log.hpp"

namespace telva::platform {

// Every reply of status 401, and a command without a signed-in user, read this.
inline constexpr std::string_view UNAUTHENTICATED = "non authentifié";
inline constexpr std::string_view kGatewayContext = "connexion à la gateway";

inline constexpr std::chrono::seconds kConnectRetryDelays[] = {
    std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(6)};
inline constexpr std::chrono::seconds kCutRetryDelay{2};

using SendResult = std::expected<http::Response, http::Error>;

// The most values a reply body may hold once read, whatever its route (each route also bounds
// its body's bytes, reply_bytes in routes.hpp): half a million values cost at most some 80 MB,
// and no reply of the platform or of its services comes near that many. Past it, the reply is
// unreadable ("too many values (more than 524288)"). The longest number as well: no member of
// any reply needs more than the 24 characters of a double written in full, and a number of
// megabytes would cost many times its size (and seconds) to read only to be refused.
inline constexpr json::Limits kReplyLimits{.max_values = std::size_t{1} << 19,
                                           .max_number_chars = 100};

// Every reply body of the platform and of its services is read as JSON through this:
// json::parse_within kReplyLimits.
std::expected<Json, json::LimitedParseError> parse_reply(std::string_view body,
                                                         json::Duplicates duplicates);
// The same, taking the exchange log's reading of the body (SendExtras::reply_reading) when it
// has one instead of reading the body again.
std::expected<Json, json::LimitedParseError> parse_reply(std::string_view body,
                                                         json::Duplicates duplicates,
                                                         BodyReading reading);

// What a caller may give and take beside an exchange, so that no body is read twice.
struct SendExtras {
  // The value the request's body was written from (http::Request::json): the log takes its
  // text from it instead of reading the body again.
  const Json* request_value = nullptr;
  // Receives the log's reading of the reply body (see log_body); emptied first.
  BodyReading* reply_reading = nullptr;
};

// Sends the request and reads the whole reply, recording the exchange in `log`. A request that
// cannot be built is answered with its error at once: neither sent nor recorded.
SendResult logged_send(const http::Client& client, const http::Request& request,
                       ExchangeLog& log = ExchangeLog::process(), const SendExtras& extras = {});

// Forms the request afresh and sends it; while no connection could be made, waits 2, 4 then
// 6 s and sends again (at most four attempts, each one recorded).
SendResult send_with_connect_retry(const http::Client& client,
                                   const std::function<http::Request()>& form,
                                   Sleeper& sleeper = Sleeper::real(),
                                   ExchangeLog& log = ExchangeLog::process(),
                                   const SendExtras& extras = {});

// Runs the operation; when it ends on a cut connection, waits 2 s and runs it once more.
SendResult with_cut_retry(const std::function<SendResult()>& operation,
                          Sleeper& sleeper = Sleeper::real());

// Whether the connection was cut on the way (never when it could not be made at all).
bool is_connection_cut(const http::Error& error);

// "{context} : {error} (cause : {causes}){suffix}", the suffix saying which certificate setting
// to mend (the server's certificate could not be verified, this computer's was missing or
// refused), or whether the platform was unreachable, the connection was cut or the platform did
// not answer in time.
std::string describe_send_error(std::string_view context, const http::Error& error);

// --- Reply readers --------------------------------------------------------------------------

// The standard reason phrase of a status code, if it has one.
std::optional<std::string_view> reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(int status);

// 401: UNAUTHENTICATED (the body is not read); other statuses outside 2xx: "{status} : {error
// member or "erreur inconnue"}"; 2xx: the body's JSON value, or "réponse de la gateway
// illisible : {e}".
Result<Json> read_json_value(const http::Response& reply);
// For routes whose reply body does not matter: 401 as above; other failures give the `error`
// member alone (or "erreur inconnue"); a success gives the value, or an empty object when the
// body is not JSON.
Result<Json> check_reply(const http::Response& reply);

// The failure text of a reply whose status is outside 2xx, as every reader words it.
std::string failed_status_text(const http::Response& reply);
// "réponse de la gateway illisible : {e}"
std::string unreadable_reply(std::string_view reason);

// A reply read into a record: statuses as read_json_value; a success body must be one JSON
// value (only whitespace after it, no member named twice) that `from_value` accepts.
template <class T, class F>
Result<T> read_typed_reply(const http::Response& reply, F from_value) {
  if (reply.status == 401) return fail(std::string(UNAUTHENTICATED));
  if (reply.status < 200 || reply.status > 299) return fail(failed_status_text(reply));
  auto parsed = parse_reply(reply.body, json::Duplicates::refuse);
  if (!parsed) return fail(unreadable_reply(parsed.error().message));
  Result<T> value = from_value(*parsed);
  if (!value) return fail(unreadable_reply(value.error()));
  return value;
}

// A JSON array whose every element `from_value` accepts, in the reply's order.
template <class T, class F>
Result<std::vector<T>> read_typed_list(const http::Response& reply, F from_value) {
  return read_typed_reply<std::vector<T>>(reply, [&](const Json& v) -> Result<std::vector<T>> {
    if (!v.is_array()) return fail(json::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      Result<T> one = from_value(item);
      if (!one) return fail(one.error());
      out.push_back(std::move(*one));
    }
    return out;
  });
}

// A short detail from an error body: the first non-blank of `error`, `error.message`, `detail`,
// `message` of a JSON body; else the text itself (an HTML page gives none; past 300 characters
// it is cut and "…" added).
std::optional<std::string> error_detail_from_body(std::string_view body);

// The wording of a failed status from a model-side service ("Le modèle", "La recherche web"...).
std::string http_status_message(std::string_view service, int status, std::string_view body);

}  // namespace telva::platform
