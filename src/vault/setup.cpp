/*
 * Checks a new passphrase against its confirmation and answers the first broken rule as a message
 * for the user.
 */
#include "vault/setup.hpp"

#include <string>

#include "core/text.hpp"

namespace telva::vault {

Status validate_passphrase(std::string_view passphrase, std::string_view confirmation) {
  const std::string_view trimmed = text::trim(passphrase);
  // Nine letters padded with spaces still count as nine and fail.
  if (text::char_count(trimmed) < kMinPassphraseChars) {
    return fail("La phrase secrète doit faire au moins " + std::to_string(kMinPassphraseChars) +
                " caractères (une courte phrase facile à retenir).");
  }
  if (text::trim(confirmation) != trimmed) return fail(std::string(kPassphraseMismatch));
  return {};
}

}  // namespace telva::vault
