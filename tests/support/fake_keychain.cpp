/*
 * Answers keychain calls from a map in memory. has_item, read_secret, write_secret and delete_item
 * share one path under mu_: count the call, wait at the gate, test for unavailability, then
 * consult the item, the keyring lock and the refusals as far as each needs them. Setters and
 * getters take the same mutex, so a test thread can change or inspect the state while another
 * thread's call waits. wait_released() and open() expect mu_ to be held already and must not lock
 * it again.
 */
#include "support/fake_keychain.hpp"

namespace telva::testing {

using vault::KeychainError;

namespace {
std::unexpected<KeychainError> unavailable() {
  return std::unexpected(KeychainError{KeychainError::Kind::unavailable, "no keychain service"});
}
}  // namespace

// The wait gives up mu_, so another thread can change switches or items meanwhile; callers
// therefore test the state only after this returns. held_ grows once per waiting call and does not
// drop on release. The notify before the wait lets wait_held() see the new count.
void FakeKeychain::wait_released(std::unique_lock<std::mutex>& lock) {
  if (!holding_) return;
  ++held_;
  released_.notify_all();
  released_.wait(lock, [&] { return !holding_; });
}

// A declined prompt leaves the keyring locked, so the next call asks again, while an accepted one
// unlocks it for later calls. After lock(Answer::accept) two permitted reads of an item count one
// prompt; after lock(Answer::decline) they count two.
vault::KeychainResult<void> FakeKeychain::open(vault::Unlock unlock) {
  if (!locked_) return {};
  if (unlock == vault::Unlock::never) {
    return std::unexpected(KeychainError{KeychainError::Kind::locked, "keyring locked"});
  }
  ++prompts_;
  if (answer_ == Answer::decline) {
    return std::unexpected(KeychainError{KeychainError::Kind::declined, "prompt dismissed"});
  }
  locked_ = false;
  return {};
}

vault::KeychainResult<bool> FakeKeychain::has_item(std::string_view service,
                                                   std::string_view account) {
  std::unique_lock lock(mu_);
  // Counted before the gate, so held and failing calls are included. open() is not used here: a
  // locked keyring still tells whether an item exists.
  ++checks_;
  wait_released(lock);
  if (unavailable_) return unavailable();
  return items_.contains({std::string(service), std::string(account)});
}

vault::KeychainResult<vault::SecretText> FakeKeychain::read_secret(std::string_view service,
                                                                   std::string_view account,
                                                                   vault::Unlock unlock) {
  std::unique_lock lock(mu_);
  ++reads_;
  wait_released(lock);
  if (unavailable_) return unavailable();
  auto it = items_.find({std::string(service), std::string(account)});
  // Tested before open(), so a missing item never causes a prompt.
  if (it == items_.end()) {
    return std::unexpected(KeychainError{KeychainError::Kind::no_item, "no such item"});
  }
  if (auto opened = open(unlock); !opened) return std::unexpected(opened.error());
  return vault::SecretText(it->second);
}

vault::KeychainResult<void> FakeKeychain::write_secret(std::string_view service,
                                                       std::string_view account,
                                                       std::string_view secret,
                                                       vault::Unlock unlock) {
  std::unique_lock lock(mu_);
  ++writes_;
  wait_released(lock);
  if (unavailable_) return unavailable();
  if (auto opened = open(unlock); !opened) return opened;
  // Comes after open(), so a refused write can still count a prompt and leave the keyring
  // unlocked.
  if (refuse_writes_) {
    return std::unexpected(KeychainError{KeychainError::Kind::failed, *refuse_writes_});
  }
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

vault::KeychainResult<void> FakeKeychain::delete_item(std::string_view service,
                                                      std::string_view account,
                                                      vault::Unlock unlock) {
  std::unique_lock lock(mu_);
  ++deletes_;
  wait_released(lock);
  if (unavailable_) return unavailable();
  auto it = items_.find({std::string(service), std::string(account)});
  // Deleting a missing item succeeds without a prompt, even while deletions are refused.
  if (it == items_.end()) return {};
  if (auto opened = open(unlock); !opened) return opened;
  if (refuse_deletes_) {
    return std::unexpected(KeychainError{KeychainError::Kind::failed, *refuse_deletes_});
  }
  items_.erase(it);
  return {};
}

void FakeKeychain::reset() {
  std::lock_guard lock(mu_);
  items_.clear();
  unavailable_ = false;
  refuse_writes_.reset();
  refuse_deletes_.reset();
  locked_ = false;
  answer_ = Answer::accept;
  // Held calls wake only once this method gives up mu_, and then run against the cleared state.
  holding_ = false;
  released_.notify_all();
  held_ = 0;
  checks_ = reads_ = writes_ = deletes_ = prompts_ = 0;
}

void FakeKeychain::set_unavailable(bool on) {
  std::lock_guard lock(mu_);
  unavailable_ = on;
}

// nullopt lifts the refusal; an empty string still refuses, since only the presence of a value is
// tested.
void FakeKeychain::refuse_writes(std::optional<std::string> detail) {
  std::lock_guard lock(mu_);
  refuse_writes_ = std::move(detail);
}

void FakeKeychain::refuse_deletes(std::optional<std::string> detail) {
  std::lock_guard lock(mu_);
  refuse_deletes_ = std::move(detail);
}

void FakeKeychain::lock(Answer answer) {
  std::lock_guard lock(mu_);
  locked_ = true;
  answer_ = answer;
}

bool FakeKeychain::locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

void FakeKeychain::hold_calls() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

void FakeKeychain::release_calls() {
  std::lock_guard lock(mu_);
  holding_ = false;
  // Held calls and wait_held() share this condition variable, so waking a single waiter could pick
  // the wrong one.
  released_.notify_all();
}

int FakeKeychain::held_calls() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool FakeKeychain::wait_held(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return released_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

std::optional<std::string> FakeKeychain::secret(const std::string& service,
                                                const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

// Stores directly, past the gate, the counters and the keyring lock.
void FakeKeychain::put(const std::string& service, const std::string& account,
                       const std::string& secret) {
  std::lock_guard lock(mu_);
  items_[{service, account}] = secret;
}

std::size_t FakeKeychain::item_count() const {
  std::lock_guard lock(mu_);
  return items_.size();
}
int FakeKeychain::checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}
int FakeKeychain::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}
int FakeKeychain::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}
int FakeKeychain::deletes() const {
  std::lock_guard lock(mu_);
  return deletes_;
}
int FakeKeychain::prompts() const {
  std::lock_guard lock(mu_);
  return prompts_;
}

}  // namespace telva::testing
