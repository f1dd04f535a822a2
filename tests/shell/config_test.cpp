/*
 * Exercises how the application's settings are read from, written to and updated in a config.json
 * inside a given directory. The tests that touch the disk each work in their own TempDir, so no
 * state passes between them. A read ends as read, missing or unreadable, and the update tests
 * build on that: an absent file is created, a readable one is rewritten in full, and an unreadable
 * one stays as it is with an error returned. The last test runs updates from several threads to
 * show that the read, change and write of one update do not interleave with another's.
 */
#include "shell/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.hpp"

namespace telva::shell {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Parameters follow the member order of AppConfig, which is also the order of the five-element
// array form. Omitted ones stay empty, so cfg("a") sets last_username alone and cfg({}) equals a
// default AppConfig.
AppConfig cfg(std::optional<std::string> user, std::optional<std::string> url = {},
              std::optional<std::string> cert = {}, std::optional<std::string> key = {},
              std::optional<std::string> ca = {}) {
  return AppConfig{std::move(user), std::move(url), std::move(cert), std::move(key), std::move(ca)};
}

TEST(ConfigFile, ReadsOnlyWhatItCanInterpret) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<AppConfig> want;  // nullopt: unreadable
  };
  // A repeated known key makes the file unreadable even when its first value is null, while
  // repeats under or inside an unknown key are ignored. The array form is positional and needs
  // exactly five elements, null standing for none.
  const Case cases[] = {
      {"only null user", R"({"last_username": null})", cfg({})},
      {"bom", "\xEF\xBB\xBF{\"last_username\": \"a\"}", std::nullopt},
      {"repeated key, first null", R"({"last_username": null, "last_username": "a"})",
       std::nullopt},
      {"repeated unknown key", R"({"x": 1, "x": 2, "last_username": "a"})", cfg("a")},
      {"repeat inside an unknown value", R"({"x": {"k": 1, "k": 2}, "auth_proxy_ca": "/ca"})",
       cfg({}, {}, {}, {}, "/ca")},
      {"number value", R"({"last_username": 3})", std::nullopt},
      {"object value", R"({"auth_proxy_url": {}})", std::nullopt},
      {"text after the object", R"({"last_username": "a"} x)", std::nullopt},
      {"whitespace after the object", "{\"last_username\": \"a\"} \r\n\t", cfg("a")},
      {"any order, missing and extra keys",
       R"({"extra": [1, {"a": null}], "auth_proxy_key": "/k", "last_username": "Bob", "auth_proxy_url": ""})",
       cfg("Bob", "", {}, "/k")},
      {"key case matters", R"({"Last_Username": "a"})", cfg({})},
      {"five-element array", R"(["u", null, "/c", "/k", "/a"])", cfg("u", {}, "/c", "/k", "/a")},
      {"four-element array", R"(["u", null, "/c", "/k"])", std::nullopt},
      {"six-element array", R"(["u", null, "/c", "/k", "/a", null])", std::nullopt},
      {"array with a number", R"(["u", 1, "/c", "/k", "/a"])", std::nullopt},
      {"a string", R"("u")", std::nullopt},
      {"empty", "", std::nullopt},
      {"invalid utf-8 outside strings", "{\"last_username\": \"a\"}\xff", std::nullopt},
      {"escaped key", R"({"last\u005fusername": "a\/b\u00e9"})", cfg("a/bé")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "config.json", c.text);
    auto got = read_config(dir.path());
    if (c.want) {
      EXPECT_EQ(got.file, ConfigFile::read);
      EXPECT_EQ(got.config, *c.want);
    } else {
      EXPECT_EQ(got.file, ConfigFile::unreadable);
      EXPECT_EQ(got.config, AppConfig{});
    }
    // load_config drops the status, so it must agree in both branches: an unreadable file gives
    // the same empty settings that read_config returns beside its status.
    EXPECT_EQ(load_config(dir.path()), got.config);
  }
}

TEST(ConfigFile, MissingFileAndDirectoryInItsPlace) {
  TempDir dir;
  EXPECT_EQ(read_config(dir.path()).file, ConfigFile::missing);
  // A directory that does not exist counts as a missing file. Something present under the file's
  // name that cannot be read as a file, here a directory, is unreadable instead.
  EXPECT_EQ(read_config(dir / "nowhere").file, ConfigFile::missing);
  std::filesystem::create_directory(dir / "config.json");
  EXPECT_EQ(read_config(dir.path()).file, ConfigFile::unreadable);
}

TEST(ConfigFile, WritesTheFiveKeysByteForByte) {
  const std::pair<AppConfig, std::string> cases[] = {
      {cfg({}),
       "{\n  \"last_username\": null,\n  \"auth_proxy_url\": null,\n  \"auth_proxy_cert\": null,\n"
       "  \"auth_proxy_key\": null,\n  \"auth_proxy_ca\": null\n}"},
      {cfg("Zoé \"Z\" \\", "https://h:8446/a/b", "/c\n", "\x01\t", ""),
       "{\n  \"last_username\": \"Zoé \\\"Z\\\" \\\\\",\n  \"auth_proxy_url\": \"https://h:8446/a/b\",\n"
       "  \"auth_proxy_cert\": \"/c\\n\",\n  \"auth_proxy_key\": \"\\u0001\\t\",\n"
       "  \"auth_proxy_ca\": \"\"\n}"},
  };
  for (const auto& [config, text] : cases) {
    EXPECT_EQ(serialize_config(config), text);
    EXPECT_EQ(parse_config(text), config);
  }
}

TEST(ConfigFile, FirstWriteCreatesThePrivateDirectoryAndTheFile) {
  TempDir dir;
  const auto app = dir / "data" / "app";
  // Neither data nor app exists yet, so both levels have to be created. The absent file counts as
  // empty settings, which is why the other four keys come out as null.
  ASSERT_TRUE(update_config(app, [](AppConfig& c) { c.last_username = "alice"; }));
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions: access for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(read_file(app / "config.json"),
            "{\n  \"last_username\": \"alice\",\n  \"auth_proxy_url\": null,\n"
            "  \"auth_proxy_cert\": null,\n  \"auth_proxy_key\": null,\n  \"auth_proxy_ca\": null\n}");
}

TEST(ConfigFile, UpdateKeepsTheOtherValuesAndDropsUnknownKeys) {
  TempDir dir;
  write_file(dir / "config.json",
             R"({"auth_proxy_ca": "/etc/ca.pem", "theme": "dark", "auth_proxy_cert": "/c.pem"})");
  // The update passes through AppConfig, which has no place for theme, so that key disappears
  // while the certificate and CA paths survive.
  ASSERT_TRUE(update_config(dir.path(), [](AppConfig& c) { c.auth_proxy_url = "https://x"; }));
  EXPECT_EQ(read_file(dir / "config.json"),
            "{\n  \"last_username\": null,\n  \"auth_proxy_url\": \"https://x\",\n"
            "  \"auth_proxy_cert\": \"/c.pem\",\n  \"auth_proxy_key\": null,\n"
            "  \"auth_proxy_ca\": \"/etc/ca.pem\"\n}");
}

// Rewriting a file that could not be read would lose the certificate paths it holds.
TEST(ConfigFile, UnreadableFileIsLeftAsItWas) {
  for (const std::string& text :
       {std::string("\xEF\xBB\xBF{\"auth_proxy_cert\": \"/c.pem\"}"),
        std::string(R"({"auth_proxy_cert": "/c.pem", "auth_proxy_cert": "/d.pem"})"),
        std::string(R"({"auth_proxy_cert": "/c.pem",)")}) {
    SCOPED_TRACE(text);
    TempDir dir;
    write_file(dir / "config.json", text);
    auto st = update_config(dir.path(), [](AppConfig& c) { c.last_username = "bob"; });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), kConfigUnreadable);
    EXPECT_EQ(read_file(dir / "config.json"), text);
    // The directory must still hold exactly one entry, config.json itself.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);  // no temporary file left behind
  }
}

TEST(ConfigFile, OverlappingWritersLoseNothing) {
  TempDir dir;
  constexpr int kRounds = 40;
  std::vector<std::thread> writers;
  // Each writer owns one field. An update that read the file before another writer's change and
  // wrote it afterwards would put an older value back into that writer's field.
  for (int k = 0; k < 5; ++k) {
    writers.emplace_back([&, k] {
      for (int n = 0; n < kRounds; ++n) {
        auto st = update_config(dir.path(), [&](AppConfig& c) {
          // The array has the same order as the parameters of cfg, so writer k fills the k-th one.
          std::optional<std::string>* fields[] = {&c.last_username, &c.auth_proxy_url,
                                                  &c.auth_proxy_cert, &c.auth_proxy_key,
                                                  &c.auth_proxy_ca};
          *fields[k] = std::to_string(k) + "-" + std::to_string(n);
        });
        // ASSERT_TRUE returns only from this lambda: the failing writer stops and the others carry
        // on.
        ASSERT_TRUE(st) << st.error();
      }
    });
  }
  for (auto& t : writers) t.join();
  // Every writer ends with round 39, so field k must hold k-39, for example 2-39 for the
  // certificate.
  const auto last = std::to_string(kRounds - 1);
  EXPECT_EQ(load_config(dir.path()),
            cfg("0-" + last, "1-" + last, "2-" + last, "3-" + last, "4-" + last));
}

}  // namespace
}  // namespace telva::shell
