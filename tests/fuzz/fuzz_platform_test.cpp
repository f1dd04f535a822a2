// Fuzzing of what the platform's replies and the server settings go through: reply readers for
// every status, the exchange log's masking, the sign-in configuration and server address, and
// the small text readers of the assistant's turn.
#include <gtest/gtest.h>

#include <array>

#include "agent/agent_context.hpp"
#include "agent/model_limits.hpp"
#include "agent/running_workflow.hpp"
#include "agent/sources.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fuzz_driver.hpp"
#include "platform/auth_config.hpp"
#include "platform/exchange_log.hpp"
#include "platform/records.hpp"
#include "platform/request.hpp"
#include "platform/signin.hpp"

namespace telva {
namespace {

using fuzz::broken;
using fuzz::holds;
using fuzz::Verdict;

// The tokens favour member names that the reply readers and the masking look for; <html> leads to
// bodies that are not JSON, as a gateway's error page would be.
const std::vector<std::string> kJsonTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\u00e9", "null", "true", "false", "\"error\":",
    "\"detail\":", "\"message\":", "\"token\":", "\"password\":", "\"code\":", "\"items\":",
    "\"id\":", "\"username\":", "\"expires_at\":", "<html>", " "};

// The reply's status is chosen by the input's first byte; the rest is the body.
constexpr std::array<int, 8> kStatuses = {200, 201, 204, 400, 401, 404, 500, 503};

// The callers return the verdict as soon as it is filled, so an empty one means that the next
// reader may run. A refusal is acceptable on any status if its text is proper, but a success
// outside 200 to 299 is not.
template <class T>
Verdict read_or_refuse(std::string_view what, int status, const Result<T>& r) {
  if (r) {
    if (status < 200 || status > 299) return broken(std::string(what) + " succeeded on an error status");
    return holds();
  }
  return fuzz::check_error_text(what, r.error());
}

bool secrets_masked(const Json& v) {
  static constexpr std::array<std::string_view, 9> kSecret = {
      "code", "token", "password", "new_password", "access_token", "code_verifier",
      "current_password", "refresh_token", "id_token"};
  if (v.is_object()) {
    for (const auto& [k, m] : v.items()) {
      const bool secret = std::find(kSecret.begin(), kSecret.end(), k) != kSecret.end();
      // A string under one of these names must be exactly the mask. An object or array found there
      // is searched by the recursive call that follows, so {"token":{"password":"x"}} is still
      // caught.
      if (secret && m.is_string() && m.get<std::string>() != platform::kMaskedValue) return false;
      if (!secrets_masked(m)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& item : v) {
      if (!secrets_masked(item)) return false;
    }
  }
  return true;
}

Verdict check_platform_reply(std::string_view input) {
  // The first byte selects the status, so an empty input describes no reply; the indexing and the
  // substr below depend on this test.
  if (input.empty()) return holds();
  http::Response reply;
  // The remainder keeps the index within the eight statuses. For example, a leading brace is byte
  // 123, and 123 % 8 = 3 selects 400; that brace is then not part of the body.
  reply.status = kStatuses[static_cast<unsigned char>(input[0]) % kStatuses.size()];
  reply.body = std::string(input.substr(1));
  const int s = reply.status;
  if (auto v = read_or_refuse("read_json_value", s, platform::read_json_value(reply))) return v;
  if (auto v = read_or_refuse("check_reply", s, platform::check_reply(reply))) return v;
  if (auto v = read_or_refuse("session list", s, platform::read_session_list(reply))) return v;
  if (auto v = read_or_refuse("workflow list", s, platform::read_workflow_list(reply))) return v;
  if (auto v = read_or_refuse("workflow", s, platform::read_workflow_info(reply))) return v;
  if (auto v = read_or_refuse("login", s, platform::read_login_result(reply))) return v;
  if (auto v = read_or_refuse("value list", s, platform::read_value_list(reply))) return v;
  // The detail is extracted from the body alone, whatever the status. Having none is a valid
  // answer, but one that is present must be fit to show.
  if (auto d = platform::error_detail_from_body(reply.body); d) {
    if (d->empty() || !text::is_valid_utf8(*d)) return broken("error detail empty or not UTF-8");
    // A body that is not JSON is shown cut to 300 characters and "…".
    const bool json_body =
        json::parse(text::trim(text::from_utf8_lossy(reply.body)), json::Duplicates::keep_last)
            .has_value();
    // The count is in characters, so the ellipsis adds one, not its three UTF-8 bytes: 300 + 1 =
    // 301. The limit is not applied to a JSON body, whose detail may be longer.
    if (!json_body && text::char_count(*d) > 301) {
      return broken("error detail longer than 300 characters");
    }
  }
  // 502 and 504 are not among the statuses drawn above, so they are tried with each body.
  for (int status : {s, 502, 504}) {
    const std::string message = platform::http_status_message("La passerelle", status, reply.body);
    if (!text::is_valid_utf8(message)) return broken("status message is not UTF-8");
  }
  if (auto logged = platform::log_body_text(reply.body); logged) {
    if (!text::is_valid_utf8(*logged)) return broken("logged body is not UTF-8");
    // The marker comes on top of the limit, so its size is added to what a cut body may measure.
    if (text::char_count(*logged) > platform::kLoggedBodyLimit + platform::kCutMarker.size()) {
      return broken("logged body not cut");
    }
    // A body that was cut usually stops in the middle of a value and no longer parses, so the
    // masking is examined on uncut texts that read as JSON.
    if (!logged->ends_with(platform::kCutMarker)) {
      if (auto v = json::parse(*logged); v && !secrets_masked(*v)) {
        return broken("a secret reached the log: " + *logged);
      }
    }
  } else if (!reply.body.empty()) {
    return broken("a body that is not empty was not logged");
  }
  return holds();
}

TEST(Fuzz, PlatformRepliesReadOrRefuseAndLogMasked) {
  fuzz::Target target{.name = "platform_reply", .dictionary = kJsonTokens, .cost = 3};
  fuzz::run(target, check_platform_reply);
}

// The address functions are tested separately and need not agree on which inputs they accept. The
// sign-in configuration is read at the end just to show that no text makes it throw or hang.
Verdict check_server_settings(std::string_view input) {
  if (auto a = platform::check_server_address(input); a) {
    // The comparison is case-sensitive, so an input with HTTPS in capitals must either come back
    // in lower case or be refused.
    if (!a->starts_with("https://") && !a->starts_with("http://")) {
      return broken("accepted an address that is neither https nor http: " + *a);
    }
    if (a->find('\0') != std::string::npos) return broken("accepted an address with NUL");
    if (text::trim(*a).size() != a->size()) return broken("address not trimmed");
  } else if (auto e = fuzz::check_error_text("server address", a.error())) {
    return e;
  }
  const std::string scheme = text::to_lower(input.substr(0, input.find(':')));
  if (platform::is_openable_web_address(input) && scheme != "http" && scheme != "https") {
    return broken("an address that is not http(s) may be opened: " + fuzz::escaped(input));
  }
  if (auto address = http::parse_web_address(input); address) {
    if (address->scheme != "http" && address->scheme != "https") return broken("scheme not http(s)");
    if (address->host.empty()) return broken("address without a host");
    // The unsigned type matters: where char is signed, the bytes of a non-ASCII host would be
    // negative and pass for control characters.
    for (unsigned char c : address->host) {
      if (c <= 0x20 || c == 0x7f) return broken("host with a space or a control character");
    }
  }
  (void)platform::parse_auth_config(input);
  return holds();
}

TEST(Fuzz, ServerSettingsReadOrRefuse) {
  // The tokens \xC2\xA0 form a no-break space in UTF-8, which tests trimming beyond ASCII blanks;
  // the file and javascript schemes must not be openable.
  fuzz::Target target{.name = "server_settings",
                      .dictionary = {"https://", "http://", "localhost", "127.0.0.1", "[::1]",
                                     ":8443", "/", "@", "\xC2\xA0", " ", "file://", "javascript:",
                                     "\"desktop_start_url\":", "{", "}", "null", "\"", ":"}};
  fuzz::run(target, check_server_settings);
}

Verdict check_turn_texts(std::string_view input) {
  const std::string path = agent::normalize_path(input);
  if (agent::normalize_path(path) != path) return broken("normalize_path is not idempotent: " + path);
  if (input.starts_with('/') && !path.starts_with('/')) return broken("the root was lost");
  // The bound is inclusive so that an empty last component is visited too. For a/b, of size 3,
  // start takes the values 0 and 2, then 4, which ends the loop.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const auto part = std::string_view(path).substr(start, end - start);
    if (part == "." || part == "..") return broken("a dot component survived: " + path);
    start = end + 1;
  }
  if (auto n = agent::parse_token_count(input); n) {
    const std::string digits = std::string(input.starts_with('+') ? input.substr(1) : input);
    // Leading zeros are dropped before comparing: +007 becomes 7, and 000 keeps its last digit, 0.
    // If a lone + were accepted, digits would be empty, substr would throw and the driver would
    // report it. A count that wrapped round also fails here.
    if (std::to_string(*n) != digits.substr(digits.find_first_not_of('0') == std::string::npos
                                                ? digits.size() - 1
                                                : digits.find_first_not_of('0'))) {
      return broken("token count is not the number written");
    }
  }
  const std::string block = agent::extract_workflow_block(input);
  if (block.size() > input.size()) return broken("workflow block longer than the text");
  (void)agent::max_source_marker(input);
  // The label is held to UTF-8 only if the input was valid, which catches a cut in the middle of a
  // character without blaming the reader for bytes it was given.
  if (auto label = agent::section_label(input); label && !text::is_valid_utf8(*label) &&
                                                  text::is_valid_utf8(input)) {
    return broken("section label of UTF-8 text is not UTF-8");
  }
  return holds();
}

TEST(Fuzz, TurnTextReadersStayInBounds) {
  // The two long numbers are the largest unsigned 64-bit value and the one after it, so the token
  // count is tried on both sides of overflow.
  fuzz::Target target{.name = "turn_texts",
                      .dictionary = {"/", "..", ".", "//", "<workflow>", "</workflow>", "\n",
                                     "[S", "]", "[S1]", "page ", "feuille ", "diapositive ", "+",
                                     "0", "18446744073709551615", "18446744073709551616"},
                      .max_len = 1024};
  fuzz::run(target, check_turn_texts);
}

}  // namespace
}  // namespace telva
