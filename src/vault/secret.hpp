// Holders for secret bytes that wipe themselves: 32-byte keys and secret texts (passphrases,
// recovery codes, key texts read back from the keychain).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"

namespace telva::vault {

// A 32-byte symmetric key. Every copy wipes its bytes when it goes away.
class Key32 {
 public:
  static constexpr std::size_t kSize = 32;

  Key32() = default;
  explicit Key32(std::span<const std::uint8_t, kSize> bytes);
  Key32(const Key32&) = default;
  Key32& operator=(const Key32&) = default;
  ~Key32() { crypto::wipe(bytes_.data(), bytes_.size()); }

  // A new key from the system random source.
  static Key32 random();

  std::span<const std::uint8_t, kSize> bytes() const { return bytes_; }
  std::span<std::uint8_t, kSize> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  // Compared in constant time.
  friend bool operator==(const Key32& a, const Key32& b) {
    return crypto::equal_constant_time(a.bytes(), b.bytes());
  }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// Text that must not linger in memory. Move-only; the buffer is wiped when the holder goes
// away (a moved-from holder is empty and owns no buffer).
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string_view text) : chars_(text.begin(), text.end()) {}
  // Takes the text and wipes the source string.
  static SecretText take(std::string& text) {
    SecretText s(text);
    crypto::wipe(text);
    text.clear();
    return s;
  }
  SecretText(SecretText&&) noexcept = default;
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe();
      chars_ = std::move(other.chars_);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe(); }

  std::string_view view() const { return {chars_.data(), chars_.size()}; }
  std::size_t size() const { return chars_.size(); }
  bool empty() const { return chars_.empty(); }

 private:
  void wipe() { crypto::wipe(chars_.data(), chars_.size()); }
  std::vector<char> chars_;
};

// Wipes a string when the scope ends (derived texts that pass through std::string).
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { crypto::wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

}  // namespace telva::vault
