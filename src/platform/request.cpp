/*
 * Carries out platform requests and turns their outcome into values or messages for the user.
 * logged_send records, sends and times an exchange; two wrappers add retries, one for connections
 * that could not be made, the other for those cut on the way. A failed send is classified by the
 * predicates of http::Error and by is_connection_cut, then worded by describe_send_error. A reply
 * that did arrive goes to the readers, which parse bodies through parse_reply under kReplyLimits.
 * The reading that logged_send leaves in SendExtras can be given to parse_reply to spare a second
 * parse.
 */
#include "platform/request.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace telva::platform {

// --- Sending --------------------------------------------------------------------------------

SendResult logged_send(const http::Client& client, const http::Request& request,
                       ExchangeLog& log, const SendExtras& extras) {
  // Emptied before any return, so that a request that cannot be built or sent does not leave the
  // caller with the reading of an earlier exchange or attempt.
  if (extras.reply_reading) extras.reply_reading->reset();
  if (!request.buildable()) return std::unexpected(*request.build_error());

  ExchangeEntry entry;
  entry.method = request.method();
  entry.path = request.path_and_query();
  const std::string_view sent = request.body() ? std::string_view(*request.body()) : "";
  entry.request = LoggedRequest{extras.request_value ? log_body_text_of(sent, *extras.request_value)
                                                     : log_body_text(sent),
                                sent.size()};
  // Recorded before the send, so the entry exists while the request is under way; `id` then ties
  // the error or the response to it.
  const auto id = log.push(std::move(entry));

  const auto start = std::chrono::steady_clock::now();
  SendResult reply = client.send(request);
  if (!reply) {
    log.set_error(id, reply.error().full_text());
    return reply;
  }
  // Taken before log_body runs, so the time spent reading the body is not counted as the
  // platform's.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  LoggedResponse logged;
  logged.status = reply->status;
  // The same limits as parse_reply, so this reading can stand in for a parse of the body.
  LoggedBody body = log_body(reply->body, kReplyLimits);
  logged.body = std::move(body.text);
  if (extras.reply_reading) *extras.reply_reading = std::move(body.reading);
  logged.bytes = reply->body.size();
  logged.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  log.set_response(id, std::move(logged), trace_from_header(reply->header("X-Data-Trace")));
  return reply;
}

SendResult send_with_connect_retry(const http::Client& client,
                                   const std::function<http::Request()>& form, Sleeper& sleeper,
                                   ExchangeLog& log, const SendExtras& extras) {
  // With no connection at all, attempts 0, 1 and 2 are followed by waits of 2, 4 and 6 s; attempt
  // 3 finds 3 >= 3 and returns its error, after 12 s of waiting. A reply of any status ends the
  // loop, and so does an error other than a connect failure, since that request may already have
  // reached the platform.
  for (std::size_t attempt = 0;; ++attempt) {
    SendResult reply = logged_send(client, form(), log, extras);
    if (reply || !reply.error().is_connect() || attempt >= std::size(kConnectRetryDelays)) {
      return reply;
    }
    sleeper.sleep(kConnectRetryDelays[attempt]);
  }
}

// The platform may have acted on the first run before the cut, so the operation must bear being
// run twice. The second result is returned whatever it is, even another cut.
SendResult with_cut_retry(const std::function<SendResult()>& operation, Sleeper& sleeper) {
  SendResult first = operation();
  if (first || !is_connection_cut(first.error())) return first;
  sleeper.sleep(kCutRetryDelay);
  return operation();
}

// --- Failure wording ------------------------------------------------------------------------

bool is_connection_cut(const http::Error& error) {
  // Tested first because a failed connect may also carry an io cause such as timed_out; it must
  // not count as a cut.
  if (error.is_connect()) return false;
  for (const auto& c : error.causes) {
    if (c.kind == http::CauseKind::io) {
      switch (c.io) {
        case http::IoKind::connection_reset:
        case http::IoKind::connection_aborted:
        case http::IoKind::not_connected:
        case http::IoKind::broken_pipe:
        case http::IoKind::timed_out:
        case http::IoKind::unexpected_eof:
          return true;
        case http::IoKind::other:
          break;
      }
    }
    // Catches a cut that is told by its text alone, and is also tried for io causes of kind
    // `other`.
    if (c.text.find("connection closed before message completed") != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string describe_send_error(std::string_view context, const http::Error& error) {
  // The settings to mend, as the client that failed names them (config.json's keys otherwise).
  const auto named = [](const std::string& name, std::string_view key) {
    return name.empty() ? std::string(key) : name;
  };
  const auto& names = error.settings;
  std::string suffix;
  // The order decides when several tests hold: a certificate fault is named before an unreachable
  // platform, and a timeout with an io timed_out cause is worded as a cut. When none holds, the
  // suffix stays empty.
  if (error.is_server_certificate()) {
    suffix = " — ce poste ne peut pas vérifier le certificat de la plateforme : vérifie le "
             "réglage " + named(names.authority, "auth_proxy_ca") +
             ", l'autorité de certification fournie par ton organisation";
  } else if (error.is_client_certificate()) {
    suffix = " — le certificat de ce poste manque ou a été refusé par la plateforme : vérifie les "
             "réglages " + named(names.certificate, "auth_proxy_cert") + " et " +
             named(names.key, "auth_proxy_key");
  } else if (error.is_connect()) {
    suffix = " — la plateforme est injoignable (redémarrage en cours ou connexion internet "
             "coupée ?) ; réessaie dans un instant";
  } else if (is_connection_cut(error)) {
    suffix = " — la connexion à la plateforme a été coupée en cours de route (réseau instable : "
             "Wi-Fi, VPN, mise en veille ?) ; vérifie ta connexion puis réessaie";
  } else if (error.is_timeout()) {
    suffix = " — la plateforme n'a pas répondu à temps ; réessaie dans un instant";
  }
  std::string out(context);
  out += " : ";
  out += error.full_text();
  out += suffix;
  return out;
}

// --- Readers --------------------------------------------------------------------------------

std::optional<std::string_view> reason_phrase(int status) {
  struct Phrase {
    int code;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == status) return p.text;
  }
  return std::nullopt;
}

std::string status_text(int status) {
  return std::to_string(status) + " " +
         std::string(reason_phrase(status).value_or("<unknown status code>"));
}

std::expected<Json, json::LimitedParseError> parse_reply(std::string_view body,
                                                         json::Duplicates duplicates) {
  return json::parse_within(body, duplicates, kReplyLimits);
}

std::expected<Json, json::LimitedParseError> parse_reply(std::string_view body,
                                                         json::Duplicates duplicates,
                                                         BodyReading reading) {
  // The reading is handed on whether it holds a value or a parse error, so a body that failed once
  // is not tried again. `duplicates` counts just for a body parsed here.
  if (reading) return std::move(*reading);
  return parse_reply(body, duplicates);
}

std::string unreadable_reply(std::string_view reason) {
  return with_context("réponse de la gateway illisible", reason);
}

namespace {

// The `error` member of a failed reply's body, when the body is an object that has one as a
// string.
std::optional<std::string> error_member(std::string_view body) {
  // An unreadable body and an `error` that is not a string both give none, so
  // {"error":{"message":"x"}} ends as "erreur inconnue" in the callers. error_detail_from_body is
  // the one that looks into the nested form.
  auto v = parse_reply(body, json::Duplicates::keep_last);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("error");
  if (it == v->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string failed_status_text(const http::Response& reply) {
  return with_context(status_text(reply.status),
                      error_member(reply.body).value_or("erreur inconnue"));
}

Result<Json> read_json_value(const http::Response& reply) {
  if (reply.status == 401) return fail(std::string(UNAUTHENTICATED));
  if (reply.status < 200 || reply.status > 299) return fail(failed_status_text(reply));
  // A repeated member name is tolerated here and its last value kept, whereas read_typed_reply
  // refuses it.
  auto v = parse_reply(reply.body, json::Duplicates::keep_last);
  if (!v) return fail(unreadable_reply(v.error().message));
  return std::move(*v);
}

Result<Json> check_reply(const http::Response& reply) {
  if (reply.status == 401) return fail(std::string(UNAUTHENTICATED));
  if (reply.status < 200 || reply.status > 299) {
    return fail(error_member(reply.body).value_or("erreur inconnue"));
  }
  auto v = parse_reply(reply.body, json::Duplicates::keep_last);
  // An empty or non-JSON body must not turn a success into a failure.
  if (!v) return Json::object();
  return std::move(*v);
}

std::optional<std::string> error_detail_from_body(std::string_view body) {
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return std::nullopt;
  if (auto v = parse_reply(trimmed, json::Duplicates::keep_last)) {
    const auto pick = [](const Json* member) -> std::optional<std::string> {
      if (!member || !member->is_string()) return std::nullopt;
      const auto& s = member->get_ref<const std::string&>();
      const std::string_view t = text::trim(s);
      if (t.empty()) return std::nullopt;
      return std::string(t);
    };
    // The pointers returned point into `v`, so they are used within this block and the text picked
    // is copied out.
    const auto member = [&](std::string_view key) -> const Json* {
      if (!v->is_object()) return nullptr;
      auto it = v->find(key);
      return it == v->end() ? nullptr : &*it;
    };
    const Json* nested = nullptr;
    if (const Json* err = member("error"); err && err->is_object()) {
      auto it = err->find("message");
      if (it != err->end()) nested = &*it;
    }
    // With {"error":{"message":"quota"},"detail":"x"}, `error` is not a string and is passed over,
    // then the nested message gives "quota". A blank text is passed over in the same way.
    for (const Json* candidate : {member("error"), nested, member("detail"), member("message")}) {
      if (auto found = pick(candidate)) return found;
    }
  }
  // JSON without a usable member also gets here, so {"code":7} is shown as it stands.
  if (trimmed.starts_with("<")) return std::nullopt;
  // The body may be in any encoding; the detail is shown, so it is made UTF-8 first.
  const std::string plain = text::from_utf8_lossy(trimmed);
  constexpr std::size_t kLimit = 300;
  // Counted in characters, not bytes, so an accented letter is not split: 300 characters are kept
  // whole, 301 become the first 300 and "…". A text picked from JSON has already been returned,
  // uncut.
  if (text::char_count(plain) > kLimit) {
    return std::string(text::take_chars(plain, kLimit)) + "…";
  }
  return plain;
}

std::string http_status_message(std::string_view service, int status, std::string_view body) {
  const auto detail = error_detail_from_body(body);
  std::string out(service);
  // With service "Le modèle" and an empty body, 503 gives "Le modèle n'a pas répondu (erreur 503).
  // Réessaie dans un instant."; 504 adds the advice to split the request, which a detail would
  // replace.
  if (status == 502 || status == 503) {
    out += " n'a pas répondu (erreur " + std::to_string(status) + "). Réessaie dans un instant.";
    if (detail) out += " Détail : " + *detail;
  } else if (status == 504) {
    out += " n'a pas terminé à temps (erreur 504).";
    out += detail ? " Détail : " + *detail : std::string(" La demande est probablement trop longue : découpe-la.");
  } else {
    out += " a répondu " + status_text(status);
    if (detail) out += " : " + *detail;
  }
  return out;
}

}  // namespace telva::platform
