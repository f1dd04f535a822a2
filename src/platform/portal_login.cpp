/*
 * Signs the user in through the system's browser with a loopback callback and PKCE.
 * portal_login_task opens the listener first, because its port is part of the address the browser
 * is sent to, then waits for a callback carrying the expected state. The code from that callback
 * is exchanged together with the verifier, of which the browser saw only the hash. A process-wide
 * atomic flag lets a cancel end the wait.
 */
#include "platform/portal_login.hpp"

#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "platform/auth_config.hpp"
#include "platform/routes.hpp"
#include "platform/signin.hpp"

namespace telva::platform {

namespace {

constexpr std::string_view kCallbackPath = "/callback";
// 24 bytes become 32 base64url characters.
constexpr std::size_t kStateBytes = 24;
// 32 bytes become 43 characters before any padding, the shortest verifier PKCE allows.
constexpr std::size_t kVerifierBytes = 32;
constexpr std::size_t kRandomPiece = 256;

LoopbackResponse not_found() {
  return {404, {{"Content-Type", "text/plain; charset=UTF-8"}}, {}};
}

// The secrets of one flow, wiped when it ends.
struct FlowSecrets {
  std::string state;
  std::string verifier;
  // Being a destructor, this also covers the early returns of portal_login_task, such as a browser
  // that cannot be opened or a wait that times out.
  ~FlowSecrets() {
    crypto::wipe(state);
    crypto::wipe(verifier);
  }
};

}  // namespace

std::atomic<bool>& portal_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Only raises the flag; the wait sees it once its current listener.next() returns. Relaxed order
// is enough because no other data is published through the flag.
void cancel_portal_login() { portal_cancel_flag().store(true, std::memory_order_relaxed); }

std::string random_token_b64url(std::size_t n) {
  Bytes bytes(n);
  // Fills the buffer in pieces of at most kRandomPiece: 600 bytes would take calls of 256, 256 and
  // 88.
  for (std::size_t at = 0; at < n; at += kRandomPiece) {
    crypto::random_bytes(std::span(bytes).subspan(at, std::min(kRandomPiece, n - at)));
  }
  std::string out = base64::encode_url(bytes);
  crypto::wipe(bytes);
  return out;
}

// Hashes the verifier's encoded text, not the random bytes behind it, since that text is what
// exchange_portal_code sends later.
std::string code_challenge_s256(std::string_view verifier) {
  const auto digest = crypto::sha256(verifier);
  return base64::encode_url(digest);
}

// The "?" is added unconditionally, so start_url must have no query or fragment of its own. State
// and challenge go in unescaped, which relies on their base64url alphabet.
std::string portal_browser_address(std::string_view start_url, std::uint16_t port,
                                   std::string_view state, std::string_view challenge) {
  std::string out(start_url);
  out += "?client=desktop&port=";
  out += std::to_string(port);
  out += "&state=";
  out += state;
  out += "&code_challenge=";
  out += challenge;
  return out;
}

// Splits the target by hand: "/callback?state=a%2Db&code=x" gives the path "/callback", the state
// "a-b" and the code "x". The path must match exactly, so "/callback/" is other_path.
CallbackVerdict judge_callback(std::string_view target, std::string_view expected_state) {
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (path != kCallbackPath) return {CallbackVerdict::Kind::other_path, {}};

  std::optional<std::string> state;
  std::optional<std::string> code;
  std::string_view rest = query;
  // An empty query still makes one pass, with an empty piece that matches no name. Names are
  // compared undecoded, and when one is repeated the last value wins.
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    const std::string_view raw = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    if (name == "state" || name == "code") {
      std::string value = url::percent_decode(raw);
      // Invalid UTF-8 is turned into an empty value, so such a code fails the non-empty check
      // below.
      if (!text::is_valid_utf8(value)) value.clear();
      (name == "state" ? state : code) = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }

  // Lengths are not secret; the bytes are compared in full before the result is read.
  const bool state_ok = state && state->size() == expected_state.size() &&
                        crypto::equal_constant_time(*state, expected_state);
  if (state) crypto::wipe(*state);
  // A matching state alone is not enough: a callback that brings no code, for instance one
  // reporting an error, is refused.
  if (state_ok && code && !code->empty()) {
    return {CallbackVerdict::Kind::accepted, std::move(*code)};
  }
  return {CallbackVerdict::Kind::refused, {}};
}

// Title and text are inserted without HTML escaping, so pass fixed texts, as
// wait_for_portal_callback does with its portal_msg constants.
LoopbackResponse portal_result_page(std::string_view title, std::string_view text) {
  std::string html = "<!DOCTYPE html><meta charset=\"utf-8\"><title>";
  html += title;
  html +=
      "</title><style>"
      "body{font:16px system-ui;background:#f5f7fb;color:#172033;display:grid;"
      "place-items:center;min-height:100vh;margin:0}"
      "main{background:#fff;border-radius:14px;box-shadow:0 2px 12px #0002;padding:28px 32px;"
      "max-width:440px}"
      "h1{font-size:20px;margin:0 0 12px}"
      "</style><main><h1>";
  html += title;
  html += "</h1><p>";
  html += text;
  html += "</p></main>";
  return {200,
          {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
          std::move(html)};
}

Result<std::string> wait_for_portal_callback(LoopbackListener& listener,
                                             std::string_view expected_state,
                                             const PortalTiming& timing) {
  auto& cancel = portal_cancel_flag();
  // Clears a cancel left over from an earlier flow, which would otherwise end this wait after its
  // first cycle.
  cancel.store(false, std::memory_order_relaxed);
  const auto deadline = timing.clock->steady() + timing.deadline;
  for (;;) {
    // Checked only between cycles, so the wait can overrun: with a 10 s deadline, a 3 s cycle and
    // no requests, it ends at about 12 s.
    if (timing.clock->steady() >= deadline) return fail(std::string(portal_msg::kTimedOut));
    auto next = listener.next(timing.cycle);
    if (!next) return fail(with_context(portal_msg::kListenerFailed, next.error()));
    if (*next) {
      auto& request = **next;
      auto verdict = judge_callback(request.target(), expected_state);
      switch (verdict.kind) {
        case CallbackVerdict::Kind::other_path:
          request.respond(not_found());
          break;
        case CallbackVerdict::Kind::refused:
          // A refusal does not end the wait, so a stray request with a wrong state cannot use up
          // the flow; the real callback may still follow.
          request.respond(portal_result_page(portal_msg::kRefusedTitle, portal_msg::kRefusedText));
          break;
        case CallbackVerdict::Kind::accepted:
          // The success page is sent before the code is exchanged, so it confirms the callback
          // only; the sign-in can still fail afterwards. Returning here also means an accepted
          // callback wins over a cancel raised meanwhile.
          request.respond(portal_result_page(portal_msg::kSuccessTitle, portal_msg::kSuccessText));
          return std::move(verdict.code);
      }
    }
    if (cancel.load(std::memory_order_relaxed)) return fail(std::string(portal_msg::kCancelled));
  }
}

Result<LoginResult> exchange_portal_code(const PlatformClient& platform, std::string_view code,
                                         std::string_view verifier) {
  RouteArgs args;
  args.body = Json{{"code", code}, {"code_verifier", verifier}};
  auto result = call_route(platform, RouteId::oidc_exchange, std::nullopt, args, read_login_result);
  // get_ref reaches the string inside the JSON body, so the wipe hits that copy rather than a
  // temporary. It must come after call_route, which reads the body.
  crypto::wipe(args.body->at("code_verifier").get_ref<std::string&>());
  return result;
}

Result<LoginResult> portal_login_task(const PlatformClient& platform, Opener* opener,
                                      const PortalTiming& timing) {
  const AuthConfig config = fetch_auth_config(platform);
  if (!config.oidc || !config.desktop_start_url) return fail(std::string(portal_msg::kOff));
  // The address goes to the system's opener: only a web address may, never a file or a
  // program's own scheme.
  if (!is_openable_web_address(*config.desktop_start_url)) {
    return fail(std::string(portal_msg::kBadStartAddress));
  }

  auto listener = LoopbackListener::open();
  if (!listener) return fail(with_context(portal_msg::kListen, listener.error()));
  const auto port = (*listener)->port();
  if (!port) return fail(std::string(portal_msg::kNoPort));

  FlowSecrets secrets;
  secrets.state = random_token_b64url(kStateBytes);
  secrets.verifier = random_token_b64url(kVerifierBytes);
  const std::string address = portal_browser_address(
      *config.desktop_start_url, *port, secrets.state, code_challenge_s256(secrets.verifier));

  // On this return and the next, the listener's destructor releases the port.
  if (!opener) return fail(with_context(portal_msg::kBrowser, portal_msg::kNoOpener));
  if (auto opened = opener->open_url(address); !opened) {
    return fail(with_context(portal_msg::kBrowser, opened.error()));
  }

  auto code = wait_for_portal_callback(**listener, secrets.state, timing);
  // No request is taken once the wait is over: the port is released before the exchange.
  (*listener)->close();
  if (!code) return fail(code.error());
  auto result = exchange_portal_code(platform, *code, secrets.verifier);
  // Wiped whether or not the exchange succeeded.
  crypto::wipe(*code);
  return result;
}

}  // namespace telva::platform
