// An in-memory keychain for tests: items by (service, account), with switches that make it
// unavailable or refuse writes, and counters of what was asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vault/keychain.hpp"

namespace telva::testing {

class FakeKeychain : public vault::Keychain {
 public:
  vault::KeychainResult<vault::SecretText> read_secret(std::string_view service,
                                                       std::string_view account) override;
  vault::KeychainResult<void> write_secret(std::string_view service, std::string_view account,
                                           std::string_view secret) override;
  vault::KeychainResult<void> delete_item(std::string_view service,
                                          std::string_view account) override;

  // Back to empty and answering, counters at zero.
  void reset();
  // No keychain answers: every call fails with `unavailable`.
  void set_unavailable(bool on);
  // Writes fail with `failed` and this description.
  void refuse_writes(std::optional<std::string> detail);

  std::optional<std::string> secret(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, const std::string& secret);
  std::size_t item_count() const;
  int reads() const;
  int writes() const;
  int deletes() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool unavailable_ = false;
  std::optional<std::string> refuse_writes_;
  int reads_ = 0, writes_ = 0, deletes_ = 0;
};

}  // namespace telva::testing
