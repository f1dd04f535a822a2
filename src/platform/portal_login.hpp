// Sign-in through the organisation's web portal. The browser is sent to the portal's start
// address with a one-off loopback port, a state value and a PKCE challenge (S256); the portal
// sends it back to http://127.0.0.1:{port}/callback with the state and an authorisation code,
// which is then exchanged, with the verifier, for the same reply as a password sign-in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ports.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/loopback_listener.hpp"
#include "platform/platform_client.hpp"
#include "platform/records.hpp"

namespace telva::platform {

namespace portal_msg {
inline constexpr std::string_view kOff = "La connexion par le portail n'est pas activée sur ce serveur.";
inline constexpr std::string_view kBadStartAddress =
    "Le serveur a donné une adresse de portail invalide (adresse http:// ou https:// attendue).";
inline constexpr std::string_view kListen = "ouverture du port local impossible";
inline constexpr std::string_view kNoPort = "port local introuvable";
inline constexpr std::string_view kBrowser = "ouverture du navigateur impossible";
inline constexpr std::string_view kNoOpener = "aucune application pour ouvrir l'adresse";
inline constexpr std::string_view kTimedOut =
    "Connexion abandonnée : délai dépassé. Clique de nouveau sur « Se connecter ».";
inline constexpr std::string_view kCancelled = "Connexion annulée.";
// The device was enrolled on another server while the browser was away: the sign-in belongs to
// the former server and is not kept.
inline constexpr std::string_view kServerChanged =
    "Connexion annulée : l'adresse du serveur a changé pendant la connexion.";
inline constexpr std::string_view kListenerFailed = "serveur local interrompu";
inline constexpr std::string_view kSuccessTitle = "Connexion réussie";
inline constexpr std::string_view kSuccessText =
    "Tu peux fermer cet onglet et revenir dans l'application telva-studio.";
inline constexpr std::string_view kRefusedTitle = "Connexion refusée";
inline constexpr std::string_view kRefusedText =
    "Cette réponse ne correspond pas à la connexion lancée par l'application. Recommence depuis "
    "l'application.";
}  // namespace portal_msg

// One flag for the whole process: raised by cancel_portal_login, lowered when a wait starts,
// read by the wait after each cycle.
std::atomic<bool>& portal_cancel_flag();
void cancel_portal_login();

// `n` bytes of the system's random source in URL-safe Base64 without padding. The source
// failing stops the process (see crypto::random_bytes): nothing may go on without it.
std::string random_token_b64url(std::size_t n);
// The S256 challenge of a verifier: URL-safe Base64 (no padding) of SHA-256 of its text.
std::string code_challenge_s256(std::string_view verifier);
// "{start}?client=desktop&port={port}&state={state}&code_challenge={challenge}".
std::string portal_browser_address(std::string_view start_url, std::uint16_t port,
                                   std::string_view state, std::string_view challenge);

// What a request to the listener brings.
struct CallbackVerdict {
  enum class Kind { other_path, refused, accepted };
  Kind kind = Kind::other_path;
  std::string code;  // accepted only
};
// Judges a request target: its path must be exactly "/callback"; its query must hold a `state`
// equal to the expected one (compared in constant time) and a non-empty `code`. Values are
// percent-decoded ("+" stays "+"); a value that is not UTF-8 once decoded counts as empty; the
// last of repeated names counts.
CallbackVerdict judge_callback(std::string_view target, std::string_view expected_state);

// The small page shown in the browser.
LoopbackResponse portal_result_page(std::string_view title, std::string_view text);

struct PortalTiming {
  std::chrono::milliseconds deadline{600000};
  std::chrono::milliseconds cycle{300};
  const Clock* clock = &Clock::real();
};

// Waits for the browser's accepted return and answers its code. Other paths get 404, wrong or
// incomplete returns the refusal page; the wait goes on until an accepted return, the
// cancel flag, the deadline or a failure of the listener.
Result<std::string> wait_for_portal_callback(LoopbackListener& listener,
                                             std::string_view expected_state,
                                             const PortalTiming& timing = {});

// POST /auth/oidc/exchange {code, code_verifier}, without a token.
Result<LoginResult> exchange_portal_code(const PlatformClient& platform, std::string_view code,
                                         std::string_view verifier);

// The whole flow: configuration, listener, browser, wait, exchange. The listener is closed
// before this returns, whatever the outcome.
Result<LoginResult> portal_login_task(const PlatformClient& platform, Opener* opener,
                                      const PortalTiming& timing = {});

}  // namespace telva::platform
