/*
 * Checks how project keys are made, wrapped, unwrapped and cached, and how project fields are
 * sealed and opened with them. A project is made in one vault and read in another with the same
 * account key, whose cache starts empty, so its key has to come from the wrapped text. Once
 * unwrapped, the key is found by project id without that text, which makes the order of calls
 * inside a test matter. Vaults under another random account key supply the refusals. The last test
 * sends whole session records through the same path.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vault/labels.hpp"
#include "vault/project_fields.hpp"
#include "vault/sealed.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {
namespace {

// The ProjectFields table spells this text out again, because there open_project_fields supplies
// it itself; the two have to stay equal.
constexpr std::string_view kIllegible = "🔒 Projet illisible";

// A project made in another vault of the same account: its wrapped key and a sealed value.
struct Project {
  std::string id;
  // The project key's text, sealed under the account key with the project-key label of this id.
  std::string wrapped_key;
  std::string sealed_name;
};

// The maker vault ends with this call and its cache with it, so callers get only sealed texts and
// must unwrap the key themselves.
Project make_project(const Key32& account_key, const std::string& id, const std::string& name) {
  UnlockedVault maker(account_key);
  auto made = create_project_key(maker, id);
  // No wrapped key is passed: create_project_key has just put the key in the maker's cache.
  return {id, made.wrapped_key, *seal_for_project(maker, id, std::nullopt, name)};
}

TEST(ProjectKeys, KeyMadeInThisVaultNeedsNoWrappedKey) {
  UnlockedVault vault(Key32::random());
  auto made = create_project_key(vault, "p1");
  EXPECT_EQ(made.id, "p1");
  EXPECT_TRUE(is_sealed_text(made.wrapped_key));
  ASSERT_EQ(made.key_check.size(), 64u);
  auto key = project_key(vault, "p1", std::nullopt);
  ASSERT_TRUE(key);
  EXPECT_EQ(made.key_check, project_key_check(*key));
  // The wrapped key is the key's text under the account key and the project-key label.
  EXPECT_EQ(open_sealed(vault.account_key(), made.wrapped_key, labels::project_key("p1")).value(),
            key_text(*key));

  // Same account key, empty cache. The call without a wrapped key has to come first: the one after
  // it unwraps the key and caches it, and from then on a missing wrapped key would no longer fail.
  UnlockedVault fresh(vault.account_key());
  EXPECT_EQ(project_key(fresh, "p1", std::nullopt).error(), kProjectNotEncrypted);
  EXPECT_EQ(project_key(fresh, "p1", made.wrapped_key).value(), *key);
}

TEST(ProjectKeys, FailuresOfProjectKey) {
  const Key32 account = Key32::random();
  const Project p = make_project(account, "p1", "x");
  UnlockedVault vault(account);
  UnlockedVault other(Key32::random());
  // Sealed under the right key and label, so it opens; the refusal can then come only from
  // decoding "AAAA", which gives 3 bytes instead of 32.
  const std::string bad_key_text =
      seal_text(account, "AAAA", labels::project_key("p1"));  // 3 bytes
  // A wrapped key without the sealed form counts as none at all, hence the same error for "absent"
  // and "plain". "telv1:AAAA" has the form but decodes to 3 bytes, too few for a nonce and a tag,
  // so it is unreadable instead.
  const struct {
    const char* name;
    const UnlockedVault& vault;
    std::string id;
    std::optional<std::string> wrapped;
    std::string_view error;
  } cases[] = {
      {"absent", vault, "p1", std::nullopt, kProjectNotEncrypted},
      {"plain", vault, "p1", std::string("pas chiffré"), kProjectNotEncrypted},
      {"other account", other, "p1", p.wrapped_key, kWrongKeyOrContext},
      {"other project's label", vault, "p2", p.wrapped_key, kWrongKeyOrContext},
      {"not a 32-byte key", vault, "p1", bad_key_text, kUnreadableKey},
      {"unreadable", vault, "p1", std::string("telv1:AAAA"), kUnreadableSealed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project_key(c.vault, c.id, c.wrapped).error(), c.error);
  }
  // Failures leave nothing in the cache.
  EXPECT_FALSE(vault.cached_project_key("p1"));
  // The table asked for "p2" with p1's wrapped key; an entry here would file one project's key
  // under another's id.
  EXPECT_FALSE(vault.cached_project_key("p2"));
}

// Values without the sealed form come back unchanged, so the form alone decides between plain text
// and the fallback: the "$" makes "telv1:abc$" plain text, while "telv1:abc" has the form, fails
// to open and gives the fallback.
TEST(ProjectKeys, OpenOrFallbackTable) {
  const Key32 account = Key32::random();
  const Project a = make_project(account, "A", "Projet A");
  const Project b = make_project(account, "B", "Projet B");
  UnlockedVault vault(account);
  UnlockedVault stranger(Key32::random());
  const struct {
    const char* name;
    const UnlockedVault& vault;
    const Project& project;
    std::string value;
    std::string expected;
  } cases[] = {
      {"sealed name", vault, a, a.sealed_name, "Projet A"},
      {"plain name passes", vault, a, "Ancien projet", "Ancien projet"},
      {"tag alone passes", vault, a, "telv1:", "telv1:"},
      {"outside alphabet passes", vault, a, "telv1:abc$", "telv1:abc$"},
      {"looks sealed, does not open", vault, a, "telv1:abc", std::string(kIllegible)},
      {"other project's value", vault, a, b.sealed_name, std::string(kIllegible)},
      {"other account", stranger, a, a.sealed_name, std::string(kIllegible)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(open_or_fallback(c.vault, c.project.id, c.project.wrapped_key, c.value, kIllegible),
              c.expected);
  }
  // A project-A value under B's key and label is refused with the context error.
  auto key_b = project_key(vault, "B", b.wrapped_key);
  // The fallback hides the reason of a failure, so this opens the value directly to see the error.
  EXPECT_EQ(open_sealed(*key_b, a.sealed_name, labels::project_content("B")).error(),
            kWrongKeyOrContext);
}

TEST(ProjectKeys, SealForProjectRoundTripAndErrors) {
  const Key32 account = Key32::random();
  const Project p = make_project(account, "p", "n");
  UnlockedVault vault(account);
  auto sealed = seal_for_project(vault, "p", p.wrapped_key, "message « un »");
  ASSERT_TRUE(sealed);
  // Works without a wrapped key only because the sealing above unwrapped the key and left it in
  // the cache.
  EXPECT_EQ(open_or_fallback(vault, "p", std::nullopt, *sealed, "?"), "message « un »");
  EXPECT_EQ(seal_for_project(vault, "q", std::nullopt, "x").error(), kProjectNotEncrypted);
}

TEST(FilesKeys, NeedTheProjectKeyInTheCache) {
  const Key32 account = Key32::random();
  const Project p = make_project(account, "p", "n");
  UnlockedVault vault(account);
  // The vault could open p.wrapped_key, but create_files_key takes no wrapped key and looks in the
  // cache alone; a caller has to create or unwrap the project key first.
  EXPECT_EQ(create_files_key(vault, "p").error(), kProjectNotEncrypted);

  // Called for its effect on the cache; the returned texts are not needed.
  create_project_key(vault, "q");
  auto files = create_files_key(vault, "q");
  ASSERT_TRUE(files);
  auto files_key = decode_key32(files->files_key);
  ASSERT_TRUE(files_key);
  EXPECT_EQ(files->files_key_check, files_key_check(*files_key));
  auto pkey = project_key(vault, "q", std::nullopt);
  // The files key is wrapped under the project key, not the account key.
  EXPECT_EQ(open_sealed(*pkey, files->files_wrapped_key, labels::files_key("q")).value(),
            files->files_key);
  // The checks above would also pass if the project key itself were handed out as the files key.
  EXPECT_NE(*files_key, *pkey);
}

// The cache starts empty, so several of the eight threads may miss and unwrap the same key at
// once; whichever stores it, each must read the name.
TEST(ProjectKeys, ConcurrentMissesAgreeOnTheKey) {
  const Key32 account = Key32::random();
  const Project p = make_project(account, "p", "nom");
  UnlockedVault vault(account);
  std::vector<std::thread> threads;
  // Sized before the threads start, so that each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> names(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      names[i] = open_or_fallback(vault, "p", p.wrapped_key, p.sealed_name, "?");
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& n : names) EXPECT_EQ(n, "nom");
}

}  // namespace
}  // namespace telva::vault

namespace telva::vault {
namespace {

TEST(ProjectFields, NameAndFolderOpenedOtherFieldsKept) {
  const Key32 account = Key32::random();
  UnlockedVault maker(account);
  auto made = create_project_key(maker, "p1");
  const std::string name = *seal_for_project(maker, "p1", std::nullopt, "Projet « un »");
  const std::string folder = *seal_for_project(maker, "p1", std::nullopt, "/home/m/dossier");

  platform::SessionInfo s;
  s.id = "p1";
  s.kind = "unrestricted";
  s.created_at = 12.5;
  s.model = "m";
  s.storage = "server";
  // Travels inside the record: it is what lets a vault with an empty cache open the two fields.
  s.wrapped_key = made.wrapped_key;

  const UnlockedVault fresh(account);  // unwraps the key from the record
  const UnlockedVault stranger(Key32::random());
  // When the key does not open them, the name gives a visible marker but the folder becomes empty,
  // so neither marker nor sealed text can be taken for a path.
  const struct {
    const char* name;
    const UnlockedVault& vault;
    std::string stored_name, stored_folder;
    std::string shown_name, shown_folder;
  } cases[] = {
      {"sealed", fresh, name, folder, "Projet « un »", "/home/m/dossier"},
      {"plain", fresh, "Ancien", "/srv/x", "Ancien", "/srv/x"},
      {"wrong key", stranger, name, folder, "🔒 Projet illisible", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SessionInfo in = s;
    in.name = c.stored_name;
    in.working_dir = c.stored_folder;
    const platform::SessionInfo out = open_project_fields(c.vault, in);
    EXPECT_EQ(out.name, c.shown_name);
    EXPECT_EQ(out.working_dir, c.shown_folder);
    EXPECT_EQ(out.id, "p1");
    EXPECT_EQ(out.kind, "unrestricted");
    EXPECT_EQ(out.created_at, 12.5);
    EXPECT_EQ(out.storage, "server");
    EXPECT_EQ(out.wrapped_key, made.wrapped_key);
  }
}

}  // namespace
}  // namespace telva::vault
