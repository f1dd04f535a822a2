#include "vault/keychain.hpp"

#include "vault/sealed.hpp"

namespace telva::vault {

namespace {

class NoKeychain final : public Keychain {
 public:
  KeychainResult<bool> has_item(std::string_view, std::string_view) override {
    return unavailable();
  }
  KeychainResult<SecretText> read_secret(std::string_view, std::string_view, Unlock) override {
    return unavailable();
  }
  KeychainResult<void> write_secret(std::string_view, std::string_view, std::string_view,
                                    Unlock) override {
    return unavailable();
  }
  KeychainResult<void> delete_item(std::string_view, std::string_view, Unlock) override {
    return unavailable();
  }

 private:
  static std::unexpected<KeychainError> unavailable() {
    return std::unexpected(
        KeychainError{KeychainError::Kind::unavailable, "aucun trousseau sur ce poste"});
  }
};

}  // namespace

// One shared object is enough because it holds no state; it is built on first use, which C++ makes
// thread-safe.
Keychain& no_keychain() {
  static NoKeychain none;
  return none;
}

// --- AskOnceKeychain -------------------------------------------------------------------------

AskOnceKeychain::AskOnceKeychain(std::shared_ptr<Keychain> inner) : inner_(std::move(inner)) {}

// After a declined prompt, `ask` is passed on as `never`, so the inner keychain answers `locked`
// instead of prompting. `ask_again` and `never` go through unchanged.
Unlock AskOnceKeychain::allowed(Unlock unlock) const {
  return unlock == Unlock::ask && declined_.load() ? Unlock::never : unlock;
}

// Sets the flag that allowed() reads. Nothing clears it, not even a later success through
// `ask_again`, so it lasts as long as this object.
template <class T>
KeychainResult<T> AskOnceKeychain::noted(KeychainResult<T> result) {
  if (!result && result.error().kind == KeychainError::Kind::declined) declined_.store(true);
  return result;
}

KeychainResult<bool> AskOnceKeychain::has_item(std::string_view service,
                                               std::string_view account) {
  return inner_->has_item(service, account);
}

KeychainResult<SecretText> AskOnceKeychain::read_secret(std::string_view service,
                                                        std::string_view account, Unlock unlock) {
  return noted(inner_->read_secret(service, account, allowed(unlock)));
}

KeychainResult<void> AskOnceKeychain::write_secret(std::string_view service,
                                                   std::string_view account,
                                                   std::string_view secret, Unlock unlock) {
  return noted(inner_->write_secret(service, account, secret, allowed(unlock)));
}

KeychainResult<void> AskOnceKeychain::delete_item(std::string_view service,
                                                  std::string_view account, Unlock unlock) {
  return noted(inner_->delete_item(service, account, allowed(unlock)));
}

// --- Waiting for the prompt ------------------------------------------------------------------

KeychainWaits::KeychainWaits(std::shared_ptr<EventEmitter> events) : events_(std::move(events)) {}

// The event is sent under the lock so that "true" and "false" reach the emitter in the order of
// the count. The emitter must therefore not call started() or ended() itself, as the mutex is not
// recursive.
void KeychainWaits::started() {
  std::lock_guard lock(mu_);
  if (++waiting_ == 1 && events_) events_->emit(kKeychainWaitEvent, Json{{"waiting", true}});
}

// With two overlapping waits the count goes 1, 2, 1, 0 and only the first and last steps send an
// event. A call without a matching started() leaves the count at 0 and sends nothing.
void KeychainWaits::ended() {
  std::lock_guard lock(mu_);
  if (waiting_ > 0 && --waiting_ == 0 && events_) {
    events_->emit(kKeychainWaitEvent, Json{{"waiting", false}});
  }
}

namespace {

// Whether the keychain answered with an error of its own, which its description tells.
bool keychain_said(const KeychainError& error) {
  return error.kind == KeychainError::Kind::no_item || error.kind == KeychainError::Kind::failed;
}

}  // namespace

// `locked` and `declined` read the same to the user: in both cases the keyring stayed closed.
std::string keychain_failure_reason(const KeychainError& error) {
  switch (error.kind) {
    case KeychainError::Kind::unavailable: return "trousseau du système indisponible";
    case KeychainError::Kind::locked:
    case KeychainError::Kind::declined: return "trousseau du système verrouillé";
    case KeychainError::Kind::no_item:
    case KeychainError::Kind::failed: break;
  }
  return "erreur du trousseau du système";
}

// The detail is used only for `no_item` and `failed`. For the other kinds it is dropped, so the
// text NoKeychain supplies does not appear here.
std::string keychain_failure_text(const KeychainError& error) {
  if (keychain_said(error)) return "trousseau du système : " + error.detail;
  return keychain_failure_reason(error);
}

// --- The remembered account key --------------------------------------------------------------

std::string device_key_service(std::string_view app_id) {
  std::string s(app_id);
  s += ".vault";
  return s;
}

// key_part splits at the first ":", so a `kid` must not contain one: "a:b" would be read back as
// "a" and never match.
SecretText device_key_secret(std::string_view kid, const Key32& account_key) {
  std::string secret(kid);
  secret += ':';
  std::string text = key_text(account_key);
  secret += text;
  // `secret` now holds its own copy of the key text, so this one is wiped.
  crypto::wipe(text);
  return SecretText::take(secret);
}

namespace {

// The key part of an entry's secret when it carries `expected_kid`.
std::optional<SecretText> key_part(const SecretText& secret, std::string_view expected_kid) {
  const std::string_view s = secret.view();
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (s.substr(0, colon) != expected_kid) return std::nullopt;
  return SecretText(s.substr(colon + 1));
}

}  // namespace

// A missing entry, a locked keyring and an entry for another `kid` all give none; a caller that
// needs the reason must use read_secret itself.
std::optional<SecretText> read_device_key(Keychain& keychain, std::string_view service,
                                          std::string_view account, std::string_view expected_kid,
                                          Unlock unlock) {
  auto secret = keychain.read_secret(service, account, unlock);
  if (!secret) return std::nullopt;
  return key_part(*secret, expected_kid);
}

bool device_key_held(Keychain& keychain, std::string_view service, std::string_view account,
                     std::string_view expected_kid) {
  auto secret = keychain.read_secret(service, account, Unlock::never);
  if (secret) return key_part(*secret, expected_kid).has_value();
  // Only `locked` leaves the question open. The `kid` cannot be read then, so the entry's
  // existence is the best answer, and true may also mean an entry for another key. If that lookup
  // fails too, the answer is false.
  if (secret.error().kind != KeychainError::Kind::locked) return false;
  return keychain.has_item(service, account).value_or(false);
}

}  // namespace telva::vault
