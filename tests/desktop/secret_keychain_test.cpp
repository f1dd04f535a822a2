/*
 * Tests the keychain port against the real Secret Service without touching the user's own keyring.
 * The disabled tests make the keychain calls; the ordinary ones at the end start this same program
 * again with a filter naming one of them and a chosen session bus. Two get a private bus and a
 * keyring prepared by a script, and the third gets an address where no bus listens. The child's
 * exit status and printed summary decide the result.
 */
#include "desktop/secret_keychain.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_ports.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace telva::desktop {
namespace {

using vault::KeychainError;

// The tests named Session* talk to a real Secret Service. They are disabled in the normal run
// and started by the tests below in a child process inside a private D-Bus session, so they
// never touch the keyring of the person running them.

TEST(DISABLED_SessionKeychain, StoreReplaceReadClear) {
  SecretServiceKeychain kc;
  const std::string service = "org.example.telva-test.vault";

  auto none = kc.read_secret(service, "alice", vault::Unlock::ask);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, KeychainError::Kind::no_item) << none.error().detail;
  // Absence is an ordinary answer here, false, whereas reading a missing item is an error of kind
  // no_item.
  EXPECT_EQ(kc.has_item(service, "alice"), false);

  ASSERT_TRUE(kc.write_secret(service, "alice", "kid-one:clé==", vault::Unlock::ask));
  // The second account is a control: replacing and deleting alice's item must leave it as it was.
  ASSERT_TRUE(kc.write_secret(service, "bob", "bob's secret", vault::Unlock::ask));
  EXPECT_EQ(kc.has_item(service, "alice"), true);
  auto first = kc.read_secret(service, "alice", vault::Unlock::ask);
  ASSERT_TRUE(first) << first.error().detail;
  EXPECT_EQ(first->view(), "kid-one:clé==");

  // Writing again replaces the one item instead of adding a second.
  ASSERT_TRUE(kc.write_secret(service, "alice", "kid-two:autre", vault::Unlock::ask));
  auto second = kc.read_secret(service, "alice", vault::Unlock::ask);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->view(), "kid-two:autre");

  // Same account under another service is another item.
  EXPECT_EQ(kc.read_secret("org.example.other.vault", "alice", vault::Unlock::ask).error().kind,
            KeychainError::Kind::no_item);

  ASSERT_TRUE(kc.delete_item(service, "alice", vault::Unlock::ask));
  EXPECT_EQ(kc.read_secret(service, "alice", vault::Unlock::ask).error().kind,
            KeychainError::Kind::no_item);
  // Deletion can be repeated: the wanted state is already reached, so the call succeeds.
  EXPECT_TRUE(kc.delete_item(service, "alice", vault::Unlock::ask));  // gone: not an error
  auto bob = kc.read_secret(service, "bob", vault::Unlock::ask);
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->view(), "bob's secret");
}

// The login keyring locked (as after an automatic log-in): finding out whether an item exists
// never unlocks it, and calls that may not ask the user answer `locked` without a prompt. No
// prompt could be answered here: one would make the test fail or hang.
TEST(DISABLED_SessionKeychain, LockedKeyringIsNeverUnlockedWithoutAsking) {
  const std::string service = "org.example.telva-test.vault";
  auto waits_events = std::make_shared<testing::FakeEvents>();
  // The keychain gets an event recorder, so that the last check can show that no event was raised
  // along the way.
  SecretServiceKeychain kc(std::make_shared<vault::KeychainWaits>(waits_events));
  // The item is stored before the keyring is locked, as writing it afterwards would need an
  // unlock.
  ASSERT_TRUE(kc.write_secret(service, "alice", "kid:clé", vault::Unlock::ask));

  GError* e = nullptr;
  // The collections have to be loaded with the service, or the list requested below would not be
  // available.
  SecretService* ss = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &e);
  ASSERT_TRUE(ss) << (e ? e->message : "");
  GList* collections = secret_service_get_collections(ss);
  // The call returns how many collections it locked. Zero would leave the keyring open and make
  // the checks below meaningless.
  ASSERT_GT(secret_service_lock_sync(ss, collections, nullptr, nullptr, &e), 0)
      << (e ? e->message : "");
  // Both the list and the references in it belong to the caller.
  g_list_free_full(collections, g_object_unref);
  g_object_unref(ss);

  // An item can be found by its attributes while the keyring is locked; only its secret needs the
  // unlock. Both answers, true and false, are therefore available without a prompt.
  EXPECT_EQ(kc.has_item(service, "alice"), true);
  EXPECT_EQ(kc.has_item(service, "bob"), false);
  EXPECT_EQ(kc.read_secret(service, "alice", vault::Unlock::never).error().kind,
            KeychainError::Kind::locked);
  EXPECT_EQ(kc.write_secret(service, "alice", "x", vault::Unlock::never).error().kind,
            KeychainError::Kind::locked);
  EXPECT_EQ(kc.delete_item(service, "alice", vault::Unlock::never).error().kind,
            KeychainError::Kind::locked);
  // Nothing to delete asks nobody, locked or not.
  EXPECT_TRUE(kc.delete_item(service, "bob", vault::Unlock::never));
  // Even a call allowed to ask has no reason to do so when there is no item to unlock.
  EXPECT_EQ(kc.read_secret(service, "bob", vault::Unlock::ask).error().kind,
            KeychainError::Kind::no_item);
  EXPECT_TRUE(waits_events->events().empty());
}

TEST(DISABLED_SessionKeychain, NoSecretServiceMeansUnavailable) {
  SecretServiceKeychain kc;
  auto read = kc.read_secret("s.vault", "alice", vault::Unlock::ask);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, KeychainError::Kind::unavailable);
  // The detail must not be empty, so that the user or a log can be told why the service could not
  // be reached.
  EXPECT_FALSE(read.error().detail.empty());
  EXPECT_EQ(kc.has_item("s.vault", "alice").error().kind, KeychainError::Kind::unavailable);
  EXPECT_EQ(kc.write_secret("s.vault", "alice", "x", vault::Unlock::ask).error().kind,
            KeychainError::Kind::unavailable);
  EXPECT_EQ(kc.delete_item("s.vault", "alice", vault::Unlock::ask).error().kind,
            KeychainError::Kind::unavailable);
}

// A status of -1 means the program never started. It does not read as a normal exit, so the
// callers' checks fail and print `output`.
struct ChildRun {
  int status = -1;
  std::string output;
};

// Runs argv with `env` as its whole environment; standard output and error are collected.
ChildRun run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This must follow the opening of the log on descriptor 1, which it duplicates.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args, envp;
  // posix_spawnp takes pointers to non-const characters but does not modify them, which makes the
  // cast acceptable. The strings must outlive the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ChildRun run;
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // posix_spawnp returns the error number itself, so that value is used and not errno.
    run.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return run;
  }
  // The log is complete only once the child has ended, so the wait comes before the read.
  waitpid(pid, &run.status, 0);
  run.output = testing::read_file(log);
  return run;
}

// Copies this process's environment except the named variables.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool drop = false;
    // The equals sign makes the whole name match: "DISPLAY" drops DISPLAY=:0 but keeps a variable
    // whose name merely begins that way. WAYLAND_DISPLAY does not start with it either and has to
    // be named separately.
    for (auto n : names) drop |= entry.starts_with(std::string(n) + "=");
    if (!drop) out.emplace_back(entry);
  }
  return out;
}

// Resolved in this process, because a child following the link would find its own program.
std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

TEST(SecretServiceKeychain, WorksAgainstARealSecretService) {
  testing::TempDir dir;
  const std::string script = std::string(TELVA_SOURCE_DIR) + "/tests/desktop/keyring_session.sh";
  // dbus-run-session starts a private bus and runs the script on it, and the script receives this
  // program and its test options as arguments. The inherited bus address is dropped so that the
  // child cannot reach the user's session.
  auto run = run_child({"dbus-run-session", "--", script, self_path(),
                        "--gtest_also_run_disabled_tests",
                        "--gtest_filter=DISABLED_SessionKeychain.StoreReplaceReadClear"},
                       environment_without({"DBUS_SESSION_BUS_ADDRESS"}), dir / "log");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  // A misspelt filter would run nothing and still exit with 0, so the summary must also report one
  // passed test.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(SecretServiceKeychain, NeverUnlocksALockedKeyringWithoutAsking) {
  testing::TempDir dir;
  const std::string script = std::string(TELVA_SOURCE_DIR) + "/tests/desktop/keyring_session.sh";
  // The display variables are removed too, so that a prompt has nowhere to appear and an unwanted
  // one shows up as a failure.
  auto run = run_child(
      {"dbus-run-session", "--", script, self_path(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=DISABLED_SessionKeychain.LockedKeyringIsNeverUnlockedWithoutAsking"},
      environment_without({"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}),
      dir / "log");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(SecretServiceKeychain, ReportsUnavailableWithoutASessionBus) {
  testing::TempDir dir;
  auto env = environment_without({"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"});
  // The address names a socket that does not exist. Leaving the variable unset would not be
  // enough, since a D-Bus client may then look for the session bus in its usual place.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir / "no-bus").string());
  auto run = run_child({self_path(), "--gtest_also_run_disabled_tests",
                        "--gtest_filter=DISABLED_SessionKeychain.NoSecretServiceMeansUnavailable"},
                       env, dir / "log");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace telva::desktop
