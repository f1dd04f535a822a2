#include "support/fake_keychain.hpp"

namespace telva::testing {

using vault::KeychainError;

namespace {
std::unexpected<KeychainError> unavailable() {
  return std::unexpected(KeychainError{KeychainError::Kind::unavailable, "no keychain service"});
}
}  // namespace

vault::KeychainResult<vault::SecretText> FakeKeychain::read_secret(std::string_view service,
                                                                   std::string_view account) {
  std::lock_guard lock(mu_);
  ++reads_;
  if (unavailable_) return unavailable();
  auto it = items_.find({std::string(service), std::string(account)});
  if (it == items_.end()) {
    return std::unexpected(KeychainError{KeychainError::Kind::no_item, "no such item"});
  }
  return vault::SecretText(it->second);
}

vault::KeychainResult<void> FakeKeychain::write_secret(std::string_view service,
                                                       std::string_view account,
                                                       std::string_view secret) {
  std::lock_guard lock(mu_);
  ++writes_;
  if (unavailable_) return unavailable();
  if (refuse_writes_) {
    return std::unexpected(KeychainError{KeychainError::Kind::failed, *refuse_writes_});
  }
  items_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

vault::KeychainResult<void> FakeKeychain::delete_item(std::string_view service,
                                                      std::string_view account) {
  std::lock_guard lock(mu_);
  ++deletes_;
  if (unavailable_) return unavailable();
  items_.erase({std::string(service), std::string(account)});
  return {};
}

void FakeKeychain::reset() {
  std::lock_guard lock(mu_);
  items_.clear();
  unavailable_ = false;
  refuse_writes_.reset();
  reads_ = writes_ = deletes_ = 0;
}

void FakeKeychain::set_unavailable(bool on) {
  std::lock_guard lock(mu_);
  unavailable_ = on;
}

void FakeKeychain::refuse_writes(std::optional<std::string> detail) {
  std::lock_guard lock(mu_);
  refuse_writes_ = std::move(detail);
}

std::optional<std::string> FakeKeychain::secret(const std::string& service,
                                                const std::string& account) const {
  std::lock_guard lock(mu_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

void FakeKeychain::put(const std::string& service, const std::string& account,
                       const std::string& secret) {
  std::lock_guard lock(mu_);
  items_[{service, account}] = secret;
}

std::size_t FakeKeychain::item_count() const {
  std::lock_guard lock(mu_);
  return items_.size();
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

}  // namespace telva::testing
