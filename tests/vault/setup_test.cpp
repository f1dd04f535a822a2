/*
 * Checks validate_passphrase against a table: both entries are trimmed, the length is counted in
 * characters, and only then are the two compared.
 */
#include "vault/setup.hpp"

#include <gtest/gtest.h>

namespace telva::vault {
namespace {

TEST(PassphraseRule, Table) {
  // Written out in full, so a change of wording or of the minimum must be repeated here.
  const std::string too_short =
      "La phrase secrète doit faire au moins 10 caractères (une courte phrase facile à retenir).";
  // Trimming covers the no-break space and the line break but only at the ends: the doubled inner
  // space is a mismatch.
  const struct {
    const char *passphrase, *confirmation;
    std::string error;  // empty: accepted
  } cases[] = {
      {"  123456789  ", "  123456789  ", too_short},   // 9 characters once trimmed
      {"1234567890", "1234567890", ""},
      {"éàèùâêîôûç", "éàèùâêîôûç", ""},                 // 10 characters, 20 bytes
      {"éàèùâêîôû", "éàèùâêîôû", too_short},
      {"          ", "          ", too_short},         // only spaces: length, not mismatch
      {"", "", too_short},
      {"court", "autre chose", too_short},             // length is checked first
      {"\u00a0une phrase\n", "une phrase ", ""},       // ends trimmed on both
      {"une phrase", "Une phrase", std::string(kPassphraseMismatch)},
      {"une phrase", "une  phrase", std::string(kPassphraseMismatch)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passphrase);
    auto r = validate_passphrase(c.passphrase, c.confirmation);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace telva::vault
