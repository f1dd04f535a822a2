/*
 * Starts the application set-up against temporary home directories and a made-up environment, then
 * checks what it leaves behind: variables, files, database, background work and diagnostic lines.
 * Except for the test of the directory rule, which calls resolve_app_dir directly, the tests go
 * through run_setup, which returns the state, the hooks' recordings and the captured lines
 * together. Set-up writes its defaults back into the Env it is given, so tests read results from
 * the same object they passed in. Files that set-up should find must be written before run_setup
 * is called, under the path given by app_dir_under.
 */
#include "shell/setup.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/diag.hpp"
#include "history/local_history.hpp"
#include "shell/settings.hpp"
#include "shell/status.hpp"
#include "support/temp_dir.hpp"

namespace telva::shell {
namespace {

using testing::TempDir;
using testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;

// Runs the set-up with hooks that record what they were given, their threads run inline.
struct Started {
  // Names in the order the threads were asked for; bodies run inline, so this is also the order in
  // which they ran.
  std::vector<std::string> threads;
  // Empty means the warm-up hook did not run.
  std::optional<std::filesystem::path> warmup_dir;
  // The outer optional tells whether the hook ran at all, the inner one whether it was given a
  // token. Both are needed to tell "server not started" from "server started without a token".
  std::optional<std::optional<std::string>> server_token;
  std::optional<GatewaySettings> gateway;
  // Read from the environment before the thread's body runs. Once it holds a value, later threads
  // do not replace it.
  std::optional<std::string> url_seen_by_first_thread;
};

// Result of one start. The state is null when set-up failed, so a test that dereferences it
// asserts on it first.
struct Run {
  std::shared_ptr<AppState> state;
  Started started;
  std::vector<std::string> lines;
};

// The hooks hold references to env and to the local recordings, so they must not be called after
// this function returns. Running thread bodies inline keeps to that: all their work is over before
// setup() hands back control.
Run run_setup(Env& env) {
  Run run;
  SetupOptions options;
  options.env = &env;
  options.version = "1.2.3";
  auto& s = run.started;
  options.start_thread = [&](std::string_view what, std::function<void()> body) -> Status {
    if (!s.url_seen_by_first_thread) s.url_seen_by_first_thread = env.get("AUTH_PROXY_URL");
    s.threads.emplace_back(what);
    // Calling the body here instead of on a real thread means the recordings need neither a lock
    // nor a join before they are compared.
    body();
    return {};
  };
  options.hooks.python_warmup = [&](std::filesystem::path dir) { s.warmup_dir = dir; };
  options.hooks.local_server = [&](std::shared_ptr<WorkingFolderSlot>,
                                   std::optional<std::string> token) { s.server_token = token; };
  options.hooks.gateway = [&](GatewaySettings g, std::shared_ptr<WorkingFolderSlot>) {
    s.gateway = g;
  };
  options.hooks.auto_update = [] {};
  options.hooks.install_check = [] {};
  // Must be alive before setup() is called, or the lines written during the start would not be
  // caught. It is local, so the lines of one run do not mix with those of the next.
  diag::Capture capture;
  auto state = setup(options);
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
  // cannot be used in a function that returns one. The error text is read only when there is an
  // error.
  EXPECT_TRUE(state) << (state ? "" : state.error());
  if (state) run.state = *state;
  run.lines = capture.lines();
  return run;
}

// Builds the expected path by hand instead of asking resolve_app_dir, so the tests do not compare
// the code with itself. For /home/x it gives /home/x/.local/share/ followed by the application id.
std::filesystem::path app_dir_under(const std::filesystem::path& home) {
  return home / ".local/share" / std::string(settings::kAppId);
}

TEST(Setup, ApplicationDirectoryFollowsTheDataHome) {
  TempDir dir;
  const std::string home = (dir / "home").string();
  struct Case {
    const char* name;
    Vars vars;
    std::filesystem::path want;
  };
  // An absolute XDG_DATA_HOME replaces the whole .local/share part. A relative or empty one counts
  // as absent; a relative path would otherwise make the directory depend on where the program was
  // started.
  const Case cases[] = {
      {"data home", {{"HOME", home}, {"XDG_DATA_HOME", "/srv/data"}},
       std::filesystem::path("/srv/data") / std::string(settings::kAppId)},
      {"relative data home is ignored", {{"HOME", home}, {"XDG_DATA_HOME", "rel/data"}},
       app_dir_under(home)},
      {"empty data home", {{"HOME", home}, {"XDG_DATA_HOME", ""}}, app_dir_under(home)},
      {"home only", {{"HOME", home}}, app_dir_under(home)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.vars);
    auto got = resolve_app_dir(env);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // Without HOME the account's home directory is asked of the system.
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    // The braces in Vars{} matter: with parentheses this line would declare a function instead of
    // an empty environment. The block is skipped where the account has no absolute home directory,
    // since there is then nothing to compare with.
    Env env(Vars{});
    auto got = resolve_app_dir(env);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, app_dir_under(pw->pw_dir));
  }
}

// The address follows a different rule from the three file paths. A path variable that is set
// stays as it is, even empty; an address that is empty, blank or not UTF-8 gives way to the
// built-in default, not to the address in the file.
TEST(Setup, EnvironmentWinsOverTheConfigurationFile) {
  const std::string file_all =
      R"({"auth_proxy_url": "https://file:8446", "auth_proxy_cert": "/file/cert.pem",
          "auth_proxy_key": "/file/key.pem", "auth_proxy_ca": "/file/ca.pem"})";
  const std::string kDefault(settings::kDefaultServerUrl);
  struct Case {
    const char* name;
    std::optional<std::string> file;
    Vars vars;
    // Expected AUTH_PROXY_URL, _CERT, _KEY, _CA (nullopt: unset).
    std::array<std::optional<std::string>, 4> want;
  };
  // In the expected values {} demands that the variable be unset, while "" demands that it be set
  // and empty. In the third case, for instance, the certificate comes from the environment, the
  // authority stays "", and the address and key are filled from the file. A file that cannot be
  // parsed, here because of the bytes put before the JSON, supplies nothing at all, and null
  // entries count as absent.
  const Case cases[] = {
      {"no file, nothing set", std::nullopt, {}, {kDefault, {}, {}, {}}},
      {"all from the file", file_all, {},
       {"https://file:8446", "/file/cert.pem", "/file/key.pem", "/file/ca.pem"}},
      {"set variables stay, even empty", file_all,
       {{"AUTH_PROXY_CERT", "/env/cert.pem"}, {"AUTH_PROXY_CA", ""}},
       {"https://file:8446", "/env/cert.pem", "/file/key.pem", ""}},
      {"empty address: not taken from the file, then the default", file_all,
       {{"AUTH_PROXY_URL", ""}}, {kDefault, "/file/cert.pem", "/file/key.pem", "/file/ca.pem"}},
      {"address kept untrimmed", std::nullopt, {{"AUTH_PROXY_URL", "  https://h:1 "}},
       {"  https://h:1 ", {}, {}, {}}},
      {"blank address (Unicode white space)", std::nullopt,
       {{"AUTH_PROXY_URL", "\xC2\xA0\t\xE2\x80\x83"}}, {kDefault, {}, {}, {}}},
      {"address that is not UTF-8", std::nullopt, {{"AUTH_PROXY_URL", "https://\xff"}},
       {kDefault, {}, {}, {}}},
      {"unreadable file", "\xEF\xBB\xBF" + file_all, {}, {kDefault, {}, {}, {}}},
      {"file with nulls", R"({"auth_proxy_url": null, "auth_proxy_ca": null})", {},
       {kDefault, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so a config.json written for one cannot influence the next.
    TempDir dir;
    Vars vars = c.vars;
    vars["HOME"] = dir.path().string();
    // Without file text no config.json is created, which is how the "no file" cases differ from a
    // file that exists but gives nothing.
    if (c.file) write_file(app_dir_under(dir.path()) / "config.json", *c.file);
    Env env(vars);
    auto run = run_setup(env);
    const char* names[] = {"AUTH_PROXY_URL", "AUTH_PROXY_CERT", "AUTH_PROXY_KEY", "AUTH_PROXY_CA"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(env.get(names[i]), c.want[i]) << names[i];
    // Every change to the environment is made before the first thread starts.
    EXPECT_EQ(run.started.url_seen_by_first_thread, c.want[0]);
  }
}

// Here an empty value counts as a choice: the default is filled in only when the variable is
// unset, so "" survives the start.
TEST(Setup, RuntimeDirectoryDefaultsToTheApplicationDirectory) {
  TempDir dir;
  {
    Env env(Vars{{"HOME", dir.path().string()}});
    run_setup(env);
    EXPECT_EQ(env.get("TELVA_RUNTIME_DIR"), app_dir_under(dir.path()).string());
  }
  {
    Env env(Vars{{"HOME", dir.path().string()}, {"TELVA_RUNTIME_DIR", ""}});
    run_setup(env);
    EXPECT_EQ(env.get("TELVA_RUNTIME_DIR"), "");
  }
}

TEST(Setup, StartsTheBackgroundWorkWithWhatEachNeeds) {
  TempDir dir;
  Env env(Vars{{"HOME", dir.path().string()}, {"LOCAL_AGENT_WRITE_TOKEN", "w-token"}});
  auto run = run_setup(env);
  // Comparing the whole vector fixes the order of the threads and also fails if an unexpected one
  // is started.
  EXPECT_EQ(run.started.threads,
            (std::vector<std::string>{"la préparation du module Python", "le serveur local",
                                      "la mise à jour automatique",
                                      "la vérification de l'installation"}));
  EXPECT_EQ(run.started.warmup_dir, app_dir_under(dir.path()));
  ASSERT_TRUE(run.started.server_token);
  EXPECT_EQ(*run.started.server_token, "w-token");

  // The byte 0xFE cannot occur in UTF-8, so the token is treated as absent. The server must still
  // start: the outer optional is set and the inner one is empty.
  Env no_token(Vars{{"HOME", dir.path().string()}, {"LOCAL_AGENT_WRITE_TOKEN", "\xfe"}});
  auto run2 = run_setup(no_token);
  ASSERT_TRUE(run2.started.server_token);
  EXPECT_EQ(*run2.started.server_token, std::nullopt);
}

// What counts is that all four variables are present and valid UTF-8, not what they contain. Four
// empty strings therefore start the bridge, while one missing or undecodable value among four
// prevents it.
TEST(Setup, BridgeStartsOnlyWithTheFourGatewayVariables) {
  const std::string kLine =
      "[telva-desk] GATEWAY_URL/GATEWAY_CERT/GATEWAY_KEY/GATEWAY_CA non définis — connexion à la "
      "gateway désactivée pour cette session.";
  struct Case {
    const char* name;
    Vars vars;
    bool started;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"three of four",
       {{"GATEWAY_URL", "wss://g"}, {"GATEWAY_CERT", "/c"}, {"GATEWAY_CA", "/a"}}, false},
      {"one not UTF-8",
       {{"GATEWAY_URL", "wss://g"}, {"GATEWAY_CERT", "/c"}, {"GATEWAY_KEY", "/k\xff"},
        {"GATEWAY_CA", "/a"}},
       false},
      {"four empty",
       {{"GATEWAY_URL", ""}, {"GATEWAY_CERT", ""}, {"GATEWAY_KEY", ""}, {"GATEWAY_CA", ""}},
       true},
      {"four set",
       {{"GATEWAY_URL", "wss://g"}, {"GATEWAY_CERT", "/c"}, {"GATEWAY_KEY", "/k"},
        {"GATEWAY_CA", "/a"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Vars vars = c.vars;
    vars["HOME"] = dir.path().string();
    Env env(vars);
    auto run = run_setup(env);
    // The notice must appear exactly once when the bridge stays off and not at all when it starts,
    // so both a missing and a repeated line fail.
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), kLine), c.started ? 0 : 1);
    EXPECT_EQ(run.started.gateway.has_value(), c.started);
    if (c.started) {
      // vars[...] would insert an empty string for a missing key; inside this branch all four keys
      // are present, so it reads the values the case supplied.
      EXPECT_EQ(run.started.gateway->url, vars["GATEWAY_URL"]);
      EXPECT_EQ(run.started.gateway->key, vars["GATEWAY_KEY"]);
    }
  }
}

// All three identity paths are set but point to files that do not exist. The start itself must
// still succeed: it leaves the platform part empty, and the status goes on reporting the
// configured address.
TEST(Setup, DeviceWithoutAClientIsNotEnrolledButKeepsItsAddress) {
  TempDir dir;
  Env env(Vars{{"HOME", dir.path().string()},
               {"AUTH_PROXY_URL", "https://platform.test:8446"},
               {"AUTH_PROXY_CERT", (dir / "missing-cert.pem").string()},
               {"AUTH_PROXY_KEY", (dir / "missing-key.pem").string()},
               {"AUTH_PROXY_CA", (dir / "missing-ca.pem").string()}});
  auto run = run_setup(env);
  ASSERT_TRUE(run.state);
  EXPECT_FALSE(run.state->platform.has_value());
  // The prefix is 39 bytes long, so a size above 40 requires at least two bytes of actual reason
  // after it.
  const auto unavailable = std::count_if(run.lines.begin(), run.lines.end(), [](const auto& l) {
    return l.starts_with("[telva-desk] Auth Proxy indisponible : ") && l.size() > 40;
  });
  EXPECT_EQ(unavailable, 1);
  const Json status = get_status(*run.state, env);
  EXPECT_EQ(status["enrolled"], false);
  EXPECT_EQ(status["auth_proxy_url"], "https://platform.test:8446");
  EXPECT_EQ(status["version"], "1.2.3");
  EXPECT_EQ(status["working_dir"], nullptr);
  // What is wrong with this computer's set-up reaches the screen where it can be mended, the
  // setting named by the variable it came from.
  EXPECT_EQ(status["setup_error"], "lecture du certificat du poste : AUTH_PROXY_CERT : " +
                                       (dir / "missing-cert.pem").string() + " introuvable");
}

// Counterpart of the previous test: identity variables that are not set at all still lead to a
// client, whereas paths to missing files do not. The spaces around the address must reach the
// client unchanged.
TEST(Setup, BuiltClientCarriesTheAddressInForce) {
  TempDir dir;
  Env env(Vars{{"HOME", dir.path().string()}, {"AUTH_PROXY_URL", " https://platform.test:8446 "}});
  auto run = run_setup(env);
  ASSERT_TRUE(run.state);
  auto client = run.state->platform.get();
  ASSERT_TRUE(client) << "a device without identity files still has a plain client";
  EXPECT_EQ(client->base_url, " https://platform.test:8446 ");
  EXPECT_TRUE(client->http);
  EXPECT_EQ(get_status(*run.state, env)["enrolled"], true);
}

// Lists tables and indexes alike, sorted by name so that the result can be compared with a fixed
// vector. If the query cannot be prepared, the expectation fails and the list stays empty instead
// of dereferencing a missing statement.
std::vector<std::string> schema_names(HistoryDb& db) {
  return db.with([](sql::Database& d) {
    std::vector<std::string> names;
    auto st = d.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    EXPECT_TRUE(st);
    while (st && *st->step()) names.push_back(st->column_text(0));
    return names;
  });
}

// A write of config.json killed half-way leaves its temporary file behind; the next start
// removes such files and nothing else.
TEST(Setup, LeftoverTemporaryConfigFilesAreRemovedAtStart) {
  TempDir dir;
  const auto app = app_dir_under(dir.path());
  write_file(app / "config.json", R"({"auth_proxy_url": "https://file:8446"})");
  // The last name has nothing after the dash, so the prefix alone decides that a file is a
  // leftover.
  const std::vector<std::string> leftovers = {".config.json.tmp-0123456789ab",
                                              ".config.json.tmp-ffffffffffff",
                                              ".config.json.tmp-"};
  // Near misses of that prefix: no leading dot, no suffix at all, no dash, or another file's
  // temporary name. Each differs in one respect, so a looser match would delete at least one of
  // them.
  const std::vector<std::string> kept = {"config.json.tmp-0123456789ab", ".config.json",
                                         ".config.json.tmp", ".history.db.tmp-0123456789ab",
                                         "notes.txt"};
  for (const auto& name : leftovers) write_file(app / name, R"({"auth_proxy_url": "https://)");
  for (const auto& name : kept) write_file(app / name, "x");
  // Its name has the right prefix but it is a directory, and the clean-up must leave directories
  // alone.
  std::filesystem::create_directories(app / ".config.json.tmp-dossier");

  Env env(Vars{{"HOME", dir.path().string()}});
  auto run = run_setup(env);
  ASSERT_TRUE(run.state);
  // The leftovers hold JSON cut off in the middle of the address; the complete value shows that
  // the real file was the one read.
  EXPECT_EQ(env.get("AUTH_PROXY_URL"), "https://file:8446");
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(app / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(app / name)) << name;
  EXPECT_TRUE(std::filesystem::is_directory(app / ".config.json.tmp-dossier"));
}

TEST(Setup, HistoryDatabaseKeepsItsContentAcrossStarts) {
  TempDir dir;
  Env env(Vars{{"HOME", dir.path().string()}});
  auto first = run_setup(env);
  ASSERT_TRUE(first.state);
  struct stat st {};
  // The mask drops the file type bits and keeps the permissions, which must give access to the
  // owner alone.
  ASSERT_EQ(::stat(app_dir_under(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(first.state->history_db()->in_memory());
  // Tables and indexes together, in the order schema_names returns them.
  const std::vector<std::string> want = {"conversations",  "conversations_session",
                                         "history_moves",  "messages",
                                         "messages_conversation", "moves_to_server",
                                         "platform_copies"};
  EXPECT_EQ(schema_names(*first.state->history_db()), want);
  // The callback returns nothing, so ASSERT is allowed in it, but a failure there leaves only the
  // callback and not the test.
  first.state->history_db()->with([](sql::Database& d) {
    ASSERT_TRUE(d.execute(
        "INSERT INTO conversations (id, session_id, title, created_at, updated_at) "
        "VALUES ('c1', 's1', 'T', 1.5, 2.5)"));
  });
  // Lets go of the first state before the second start, so that the row is looked for in a newly
  // opened database and not through the old handle.
  first.state.reset();

  auto second = run_setup(env);
  ASSERT_TRUE(second.state);
  EXPECT_EQ(schema_names(*second.state->history_db()), want);
  second.state->history_db()->with([](sql::Database& d) {
    // The INSERT gave no auto_title, so the 1 expected below is filled in by the schema.
    auto q = d.prepare("SELECT title, auto_title FROM conversations WHERE id = 'c1'");
    ASSERT_TRUE(q);
    ASSERT_TRUE(*q->step());
    EXPECT_EQ(q->column_text(0), "T");
    EXPECT_EQ(q->column_int(1), 1);
    // SQLite keeps this setting per connection and not in the file, so it has to be switched on
    // again at each start. With 1, deleted content is overwritten with zeros.
    auto secure = d.prepare("PRAGMA secure_delete");
    ASSERT_TRUE(secure && *secure->step());
    EXPECT_EQ(secure->column_int(0), 1);
  });
}

TEST(Setup, BlockedHistoryFileFallsBackToMemory) {
  TempDir dir;
  const auto app = app_dir_under(dir.path());
  // A directory in the place of the database file makes it impossible to open, whatever the user's
  // permissions.
  std::filesystem::create_directories(app / "history.db");
  Env env(Vars{{"HOME", dir.path().string()}});
  auto run = run_setup(env);
  ASSERT_TRUE(run.state);
  EXPECT_TRUE(run.state->history_db()->in_memory());
  const auto fallback = std::find_if(run.lines.begin(), run.lines.end(), [](const auto& l) {
    return l.starts_with("[telva-desk] historique local : ");
  });
  ASSERT_NE(fallback, run.lines.end());
  EXPECT_TRUE(fallback->ends_with(
      " — conversations « sur ce poste » gardées en mémoire seulement"))
      << *fallback;
  // The checks on the beginning and the end would also pass with no reason between them; being
  // longer than both parts together proves that one is given.
  EXPECT_GT(fallback->size(), std::string("[telva-desk] historique local :  — conversations « sur "
                                          "ce poste » gardées en mémoire seulement")
                                  .size());
  // The same seven names as in the database on disk: the fallback gets the full schema.
  EXPECT_EQ(schema_names(*run.state->history_db()).size(), 7u);
  // The fallback must also accept writes. No conversation 'c' was inserted first, so the message
  // goes in without a parent row.
  run.state->history_db()->with([](sql::Database& d) {
    EXPECT_TRUE(d.execute(
        "INSERT INTO messages (conversation_id, role, enc, created_at) VALUES ('c', 'user', 'x', 1)"));
  });
}

}  // namespace
}  // namespace telva::shell
