// An in-memory keychain for tests: items by (service, account), with switches that make it
// unavailable, refuse writes or deletions or keep its keyring locked (a call that unlocks it asks the user,
// who accepts or declines), a gate that holds every call until released, and counters of what
// was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "vault/keychain.hpp"

namespace telva::testing {

class FakeKeychain : public vault::Keychain {
 public:
  vault::KeychainResult<bool> has_item(std::string_view service,
                                       std::string_view account) override;
  vault::KeychainResult<vault::SecretText> read_secret(std::string_view service,
                                                       std::string_view account,
                                                       vault::Unlock unlock) override;
  vault::KeychainResult<void> write_secret(std::string_view service, std::string_view account,
                                           std::string_view secret, vault::Unlock unlock) override;
  vault::KeychainResult<void> delete_item(std::string_view service, std::string_view account,
                                          vault::Unlock unlock) override;

  // Back to empty and answering, counters at zero.
  void reset();
  // No keychain answers: every call fails with `unavailable`.
  void set_unavailable(bool on);
  // Writes fail with `failed` and this description.
  void refuse_writes(std::optional<std::string> detail);
  // Deleting an item that exists fails with `failed` and this description.
  void refuse_deletes(std::optional<std::string> detail);
  // The keyring is locked: reading, writing or deleting an item, when the call allows it, asks
  // the user to unlock it (counted by prompts()), who gives `answer`; accepting unlocks it.
  enum class Answer { accept, decline };
  void lock(Answer answer);
  bool locked() const;
  // Every call waits until release_calls() (or reset()); a call that waits is counted by
  // held_calls().
  void hold_calls();
  void release_calls();
  int held_calls() const;
  // Waits until `count` calls have been held; false when they did not come in `timeout`.
  bool wait_held(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  std::optional<std::string> secret(const std::string& service, const std::string& account) const;
  void put(const std::string& service, const std::string& account, const std::string& secret);
  std::size_t item_count() const;
  int checks() const;  // has_item
  int reads() const;
  int writes() const;
  int deletes() const;
  int prompts() const;

 private:
  // Waits while calls are held. Called with `lock` held.
  void wait_released(std::unique_lock<std::mutex>& lock);
  // With the keyring locked, asks the user when `unlock` allows it. Called with `lock` held.
  vault::KeychainResult<void> open(vault::Unlock unlock);

  mutable std::mutex mu_;
  mutable std::condition_variable released_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool unavailable_ = false;
  std::optional<std::string> refuse_writes_;
  std::optional<std::string> refuse_deletes_;
  bool locked_ = false;
  Answer answer_ = Answer::accept;
  bool holding_ = false;
  int held_ = 0;
  int checks_ = 0, reads_ = 0, writes_ = 0, deletes_ = 0, prompts_ = 0;
};

}  // namespace telva::testing
