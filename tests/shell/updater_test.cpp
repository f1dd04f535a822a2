/*
 * Exercises the updater from version comparison to the background task, against a local HTTPS
 * server and a real installation folder. The fixture publishes a manifest and an archive on the
 * fake platform; update_once then checks, downloads, verifies, installs and asks about a restart,
 * while run_auto_update repeats this between waits. Results are read from the returned outcome or
 * error text, the requests received, the files on disk, the dialogs shown and the diagnostic
 * lines. Tests that loop over cases share one fixture, so each turn must put back the state the
 * previous one changed.
 */
#include "shell/updater.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "core/diag.hpp"
#include "core/encoding.hpp"
#include "shell/settings.hpp"
#include "support/fake_platform.hpp"
#include "support/fake_ports.hpp"
#include "support/release_signing.hpp"
#include "support/temp_dir.hpp"

namespace telva::shell {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::Action;
using testing::FakePlatform;
using testing::Match;
using testing::ReleaseKey;
using testing::TarEntry;
using testing::TempDir;
using testing::make_tar_gz;
using testing::read_file;
using testing::write_file;

// --- Versions --------------------------------------------------------------------------------

TEST(SemVer, ReadsSemanticVersionsOnly) {
  // A lower-case "v" in front is tolerated, an upper-case one is not. The 30-digit number exceeds
  // any 64-bit integer and must still be read, so numbers cannot simply be converted to a machine
  // type.
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"0.0.62", true},
      {"1.2.3-rc.1+build.5", true},
      {"1.0.0-alpha-beta.0.x-y", true},
      {"v2.0.0", true},
      {"10.20.30+001", true},  // build identifiers may start with zero
      {"123456789012345678901234567890.0.0", true},
      {"1.2", false},
      {"1.2.3.4", false},
      {"01.2.3", false},
      {"1.2.3-01", false},  // numeric pre-release identifiers have no leading zero
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-a..b", false},
      {"1.2.3-é", false},
      {" 1.2.3", false},
      {"", false},
      {"V1.2.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok) << (v ? "" : v.error());
  }
  EXPECT_EQ(parse_semver("x").error(), "version « x » illisible (version sémantique attendue)");
}

TEST(SemVer, FollowsPrecedenceOrder) {
  // Strictly ascending.
  const std::vector<std::string> ascending = {
      "0.9.99",          "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",      "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",           "1.0.1",            "1.2.0",         "1.10.0",
      "2.0.0",           "99999999999999999999.0.0",
  };
  // Compares every pair in both directions, and each version with itself. For instance 1.0.0-rc.1
  // at index 7 against 1.0.0 at index 8 must give -1, and the reverse 1. 1.0.0-beta.2 before
  // 1.0.0-beta.11 shows that numeric identifiers are compared as numbers, not as text.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_semver(*parse_semver(ascending[i]), *parse_semver(ascending[j])), want)
          << ascending[i] << " vs " << ascending[j];
    }
  }
  // Neither the build part nor the leading "v" takes part in the order.
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+a"), *parse_semver("v1.2.3+b")), 0);
}

// --- The update service and the task --------------------------------------------------------

constexpr std::string_view kManifestPath = "/downloads/update/latest.json";
// The version in this path decides nothing: tests announce other versions with the same address.
constexpr std::string_view kArchivePath = "/downloads/telva-desk-1.4.0.tar.gz";

const std::map<std::string, std::string> kOldFiles = {
    {".telva-bundle", ""}, {"telva-desk", "old program"}};

// Folders are left out, so an empty folder goes unnoticed here; the tests that care about
// leftovers count the entries beside the installation as well.
std::map<std::string, std::string> files_in(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = read_file(e.path());
  }
  return out;
}

// Records each wait with the number of manifest requests made before it; asks the task to
// stop at the `stop_after`-th wait.
class CountingSleeper : public Sleeper {
 public:
  CountingSleeper(std::function<std::size_t()> attempts, std::size_t stop_after)
      : attempts_(std::move(attempts)), stop_after_(stop_after) {}
  // Returns at once, so hours of waiting cost no time. The wait is recorded before the stop is
  // requested, which is why the last wait appears in the list although no attempt follows it.
  void sleep(std::chrono::milliseconds d) override {
    waits.push_back(d);
    attempts_before.push_back(attempts_());
    if (waits.size() >= stop_after_) stop.request_stop();
  }
  std::stop_source stop;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::size_t> attempts_before;

 private:
  std::function<std::size_t()> attempts_;
  std::size_t stop_after_;
};

// Stands for a desktop on which the question cannot be displayed.
class ThrowingDialogs : public testing::FakeDialogs {
 public:
  std::optional<std::size_t> ask(std::string_view, std::string_view, DialogLevel,
                                 const std::vector<std::string>&) override {
    throw std::runtime_error("no window");
  }
};

class UpdaterTest : public testing::FakePlatformTest {
 protected:
  void SetUp() override {
    // Has to come first, since fake() is used from the next line on.
    FakePlatformTest::SetUp();
    // The updater is given roots to trust but no client certificate, so the server must not demand
    // one.
    fake().set_client_cert(FakePlatform::ClientCert::off);
    for (const auto& [name, content] : kOldFiles) write_file(install_dir / name, content);
    stdfs::permissions(install_dir / "telva-desk", stdfs::perms(0755));

    task.settings.endpoints = {fake().url(kManifestPath)};
    task.settings.pubkey = key.public_key();
    task.version = "1.2.3";
    // The fake server's certificate comes from the test authority, which the system does not know.
    // Without this extra root each HTTPS request would fail before reaching a rule.
    auto roots = http::Certificates::from_pem(read_file(testing::Pki::ca()));
    ASSERT_TRUE(roots) << roots.error();
    task.updater.extra_roots = *roots;
    task.updater.target = InstallTarget{install_dir, "telva-desk"};
    // The task uses the same port objects that the test inspects. A test that replaces fakes must
    // therefore assign dialogs and app again.
    task.dialogs = fakes.dialogs;
    task.app = fakes.app;
    task.pool = &pool;
  }

  // The form for a single system, with address and signature at the top level.
  // ManifestForSeveralSystemsAndSeveralEndpoints builds the other form, which has one entry per
  // platform.
  Json manifest(std::string version, std::string signature) {
    return Json{{"version", std::move(version)},
                {"url", fake().url(kArchivePath)},
                {"signature", std::move(signature)},
                {"notes", "Corrections"}};
  }
  void serve_manifest(const Json& m) {
    // The rule has to answer repeatedly: InstallsThenAsksToRestart publishes once and runs four
    // updates.
    fake().add_rule(Match::path("GET", std::string(kManifestPath)), Action::reply(200, m),
                    std::nullopt);
  }
  void serve_archive(std::string bytes) {
    fake().add_rule(Match::path("GET", std::string(kArchivePath)),
                    Action::reply_raw(200, std::move(bytes),
                                      {{"Content-Type", "application/octet-stream"}}),
                    std::nullopt);
  }
  // A signed release 1.4.0, published and served.
  void publish_release() {
    // Signs whatever archive holds at this moment, so a test that wants other content must assign
    // it before calling.
    serve_manifest(manifest("1.4.0", key.sign_release(archive, "1.4.0")));
    serve_archive(archive);
  }
  std::size_t manifest_requests() { return fake().requests_to(kManifestPath).size(); }
  std::size_t archive_requests() { return fake().requests_to(kArchivePath).size(); }

  TempDir tmp;
  stdfs::path install_dir = tmp / "telva";
  ReleaseKey key = ReleaseKey::generate();
  // The smallest bundle the installer accepts: the marker and an executable program. Its files
  // differ from kOldFiles in the program's content alone.
  std::string archive = make_tar_gz({TarEntry::file(".telva-bundle", ""),
                                     TarEntry::file("telva-desk", "new program", 0755)});
  testing::FakePorts fakes;
  TaskPool pool{4, 200ms};
  // Declared after pool, to which it keeps a pointer, so it is destroyed before it.
  AutoUpdate task;
};

TEST_F(UpdaterTest, OffersOnlyAGreaterVersion) {
  // 1.3.0-beta.1 is a pre-release but still greater than the running 1.2.3, so it is offered.
  // 1.2.3-rc.1 precedes 1.2.3, and 1.2.3+build.7 equals it; neither is an update.
  const struct {
    const char* published;
    bool offered;
  } cases[] = {
      {"1.2.4", true},  {"1.3.0-beta.1", true}, {"v2.0.0", true},  {"1.2.3", false},
      {"1.2.3+build.7", false}, {"1.2.3-rc.1", false}, {"1.2.2", false}, {"0.9.0", false},
  };
  auto updater = Updater::create(task.settings, task.version, task.updater);
  ASSERT_TRUE(updater) << updater.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    fake().reset();
    // Applied again after each reset instead of being expected to survive it.
    fake().set_client_cert(FakePlatform::ClientCert::off);
    // "sig" is no valid signature: check() hands it on unread, and it is examined when the archive
    // is downloaded.
    serve_manifest(manifest(c.published, "sig"));
    auto update = updater->check();
    ASSERT_TRUE(update) << update.error();
    // Two layers: the outer value tells whether the check worked, the inner one whether there is
    // something to offer. An older version is therefore not an error.
    ASSERT_EQ(update->has_value(), c.offered);
    if (c.offered) {
      // The version keeps the spelling of the manifest, so "v2.0.0" is returned with its "v".
      EXPECT_EQ((*update)->version, c.published);
      EXPECT_EQ((*update)->url, fake().url(kArchivePath));
      EXPECT_EQ((*update)->signature, "sig");
    }
  }
}

TEST_F(UpdaterTest, NothingNewerMeansNoDownloadNoDialogNoLine) {
  serve_manifest(manifest("1.2.3", key.sign_release(archive, "1.2.3")));
  // A valid archive is available, so the absence of a request for it comes from the version
  // comparison and not from something missing on the server.
  serve_archive(archive);
  diag::Capture capture;
  auto outcome = update_once(task);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, UpdateOutcome::nothing_newer);
  EXPECT_EQ(manifest_requests(), 1u);
  EXPECT_EQ(archive_requests(), 0u);
  EXPECT_TRUE(fakes.dialogs->shown().empty());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(files_in(install_dir), kOldFiles);
}

// The version comes from the unsigned manifest; only the one carried in the signature's
// trusted comment is the publisher's word. A release signed for one version cannot be announced
// as another, and none that is not newer than the running one is accepted.
TEST_F(UpdaterTest, SignedVersionMustBeTheAnnouncedOneAndNewer) {
  const std::string prefix = "téléchargement de la version ";
  // The version is a field of the trusted comment, and fields are separated by tabs. A missing
  // field and a repeated one are both refused, since neither gives one definite version.
  const struct {
    const char* name;
    const char* announced;
    std::string signature;
    std::string error;
  } cases[] = {
      {"an old release announced as a new one", "99.0.0", key.sign_release(archive, "0.0.1"),
       prefix + "99.0.0 : la signature est celle de la version 0.0.1, pas de la version 99.0.0"},
      {"a newer release announced as another", "1.4.0", key.sign_release(archive, "1.4.1"),
       prefix + "1.4.0 : la signature est celle de la version 1.4.1, pas de la version 1.4.0"},
      {"a signature without a version", "99.0.0", key.sign(archive),
       prefix + "99.0.0 : la signature ne porte pas de version"},
      {"two versions in one signature", "1.4.0",
       key.sign(archive, true, "version:1.4.0\tversion:0.0.1"),
       prefix + "1.4.0 : la signature porte plusieurs versions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fake().set_client_cert(FakePlatform::ClientCert::off);
    serve_manifest(manifest(c.announced, c.signature));
    serve_archive(archive);
    diag::Capture capture;
    auto outcome = update_once(task);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    // The count restarts with each reset. One request shows that the announced version passed the
    // check and that the refusal came in the download step.
    EXPECT_EQ(archive_requests(), 1u);
    EXPECT_EQ(files_in(install_dir), kOldFiles);
    EXPECT_TRUE(fakes.dialogs->shown().empty());
    EXPECT_EQ(fakes.app->restarts(), 0);
  }

  // The signed version is compared with the running one too, not only the announced one.
  serve_archive(archive);
  // download() is called directly because check() would not offer 1.2.3 or 1.2.2. Announced and
  // signed versions agree here, which leaves the comparison with the running version as the reason
  // to refuse.
  auto updater = Updater::create(task.settings, task.version, task.updater);
  ASSERT_TRUE(updater) << updater.error();
  for (const char* version : {"1.2.3", "1.2.2"}) {
    SCOPED_TRACE(version);
    auto bytes = updater->download(
        Update{version, fake().url(kArchivePath), key.sign_release(archive, version)});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "la version signée " + std::string(version) +
                                 " n'est pas plus récente que la version en cours 1.2.3");
  }
  // The counterpart: the same archive and address are accepted as soon as the signed version is
  // greater, and the bytes come back unchanged.
  auto newer = updater->download(
      Update{"1.2.4", fake().url(kArchivePath), key.sign_release(archive, "1.2.4")});
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_EQ(*newer, archive);
}

// Which system a release is for is not signed in the manifest either: a release signed for
// another machine, listed under this one, would install a program that cannot start. The
// signed platform and archive name decide.
TEST_F(UpdaterTest, SignedPlatformMustBeThisOne) {
  // A fixed name makes the expected texts independent of the machine running the test.
  task.updater.platform = "linux-testarch";
  const std::string prefix = "téléchargement de la version 1.4.0 : ";
  // A platform field must name this system. An archive name, where present, must fit it too, even
  // if the platform field is right. The archive name alone is enough when there is no platform
  // field, but with neither the release is refused.
  const struct {
    const char* name;
    std::string signature;
    std::string error;  // empty: installed
  } cases[] = {
      {"a release for this system", key.sign_release(archive, "1.4.0", "linux-testarch"), ""},
      {"a release for another architecture", key.sign_release(archive, "1.4.0", "linux-otherarch"),
       prefix + "la signature est celle de la plateforme linux-otherarch, pas de la plateforme "
                "linux-testarch"},
      {"an archive name of this system without a platform field",
       key.sign(archive, true, "file:telva-desk-1.4.0-linux-testarch.tar.gz\tversion:1.4.0"), ""},
      {"an archive name of another system without a platform field",
       key.sign(archive, true, "file:telva-desk-1.4.0-linux-otherarch.tar.gz\tversion:1.4.0"),
       prefix + "la signature est celle de l'archive telva-desk-1.4.0-linux-otherarch.tar.gz, pas "
                "d'une archive pour la plateforme linux-testarch"},
      {"this platform with the archive of another",
       key.sign(archive, true,
                "file:telva-desk-1.4.0-linux-otherarch.tar.gz\tversion:1.4.0\tplatform:linux-testarch"),
       prefix + "la signature est celle de l'archive telva-desk-1.4.0-linux-otherarch.tar.gz, pas "
                "d'une archive pour la plateforme linux-testarch"},
      {"neither platform nor archive name", key.sign(archive, true, "version:1.4.0"),
       prefix + "la signature ne porte pas de plateforme"},
      {"two platforms",
       key.sign(archive, true, "version:1.4.0\tplatform:linux-testarch\tplatform:linux-otherarch"),
       prefix + "la signature porte plusieurs plateformes"},
  };
  // Copied after the platform was set, so that each case starts with linux-testarch.
  const AutoUpdate pristine = task;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fake().set_client_cert(FakePlatform::ClientCert::off);
    // A case that succeeds leaves the new program on disk, so the old files are written back
    // before each run.
    for (const auto& [name, content] : kOldFiles) write_file(install_dir / name, content);
    fakes = testing::FakePorts{};
    // Answer 1 is the second button, "Plus tard", hence restart_declined in the cases that
    // install.
    fakes.dialogs->script_choice(1);
    task = pristine;
    // The pristine copy still points at the ports of the first fixture, so the task is connected
    // to the fresh ones.
    task.dialogs = fakes.dialogs;
    task.app = fakes.app;
    serve_manifest(manifest("1.4.0", c.signature));
    serve_archive(archive);
    auto outcome = update_once(task);
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, UpdateOutcome::restart_declined);
      EXPECT_EQ(read_file(install_dir / "telva-desk"), "new program");
      continue;
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(files_in(install_dir), kOldFiles);
    EXPECT_TRUE(fakes.dialogs->shown().empty());
  }
}

TEST_F(UpdaterTest, InstallsThenAsksToRestart) {
  auto throwing = std::make_shared<ThrowingDialogs>();
  // The answer is the index of the button, and no value means that the window was closed. A dialog
  // that throws counts as "later": the installation has already succeeded, so the failed question
  // must not turn the outcome into an error.
  const struct {
    const char* name;
    std::optional<std::size_t> answer;
    bool dialog_fails;
    UpdateOutcome outcome;
  } cases[] = {
      {"restart now", 0, false, UpdateOutcome::restarting},
      {"later", 1, false, UpdateOutcome::restart_declined},
      {"closed", std::nullopt, false, UpdateOutcome::restart_declined},
      {"question cannot be shown", std::nullopt, true, UpdateOutcome::restart_declined},
  };
  publish_release();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the old version back for the next case. task.version stays 1.2.3 throughout, so 1.4.0
    // is found newer each time.
    for (const auto& [name, content] : kOldFiles) write_file(install_dir / name, content);
    fakes = testing::FakePorts{};
    fakes.dialogs->script_choice(c.answer);
    task.dialogs = c.dialog_fails ? throwing : fakes.dialogs;
    task.app = fakes.app;

    auto outcome = update_once(task);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, c.outcome);
    // The new version is on disk before the question is asked, whatever the answer.
    EXPECT_EQ(files_in(install_dir),
              (std::map<std::string, std::string>{{".telva-bundle", ""},
                                                  {"telva-desk", "new program"}}));
    EXPECT_EQ(fakes.app->restarts(), c.outcome == UpdateOutcome::restarting ? 1 : 0);
    // A restart must go through the restart request alone, not through an ordinary exit.
    EXPECT_TRUE(fakes.app->exit_codes().empty());
    // The throwing dialogs replace the recording ones in that case, so there is no shown question
    // to inspect.
    if (!c.dialog_fails) {
      const auto shown = fakes.dialogs->shown();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, "Mise à jour");
      EXPECT_EQ(shown[0].text,
                "La version 1.4.0 de l’application vient d’être installée.\n\nRedémarrer "
                "maintenant pour l’utiliser ? Sinon, elle sera active au prochain lancement.");
      EXPECT_EQ(shown[0].level, DialogLevel::info);
      EXPECT_EQ(shown[0].buttons,
                (std::vector<std::string>{"Redémarrer maintenant", "Plus tard"}));
    }
  }

  const auto m = fake().requests_to(kManifestPath).at(0);
  EXPECT_EQ(m.header("Accept"), "application/json");
  // The agent names the running version, not the one being fetched.
  EXPECT_EQ(m.header("User-Agent"), "telva-desk-updater/1.2.3");
  const auto a = fake().requests_to(kArchivePath).at(0);
  EXPECT_EQ(a.header("Accept"), "application/octet-stream");
  EXPECT_EQ(a.header("User-Agent"), "telva-desk-updater/1.2.3");
}

TEST_F(UpdaterTest, FailuresAreWordedByStepAndChangeNothing) {
  const auto other = ReleaseKey::generate();
  // arrange changes the fixture through references just before the run. Only the start of the
  // error is compared, because some texts end with details of the system or of a library.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error_start;
  };
  // Ordered by the step that fails: settings, check, download, installation. From the check on,
  // the error starts with the name of its step, and with the version once it is known.
  const Case cases[] = {
      {"settings unusable", [&] { task.settings.pubkey = "pas une clé"; },
       "clé publique de mise à jour illisible : "},
      {"endpoint not https",
       [&] { task.settings.endpoints = {"http://127.0.0.1/latest.json"}; },
       "adresse de mise à jour invalide (https:// attendu) : http://127.0.0.1/latest.json"},
      {"endpoint unreachable",
       [&] { task.settings.endpoints = {FakePlatform::refused_url() + std::string(kManifestPath)}; },
       "vérification : échec de la requête GET https://127.0.0.1:"},
      {"manifest status",
       [&] {
         fake().add_rule(Match::path("GET", std::string(kManifestPath)),
                         Action::reply(500, Json{{"error", "x"}}), std::nullopt);
       },
       "vérification : réponse HTTP 500 pour " + fake().url(kManifestPath)},
      {"manifest not JSON",
       [&] {
         fake().add_rule(Match::path("GET", std::string(kManifestPath)),
                         Action::reply_raw(200, "<html>"), std::nullopt);
       },
       "vérification : manifeste illisible : "},
      {"manifest without version", [&] { serve_manifest(Json{{"url", "https://x/y"}}); },
       "vérification : manifeste illisible : missing field `version`"},
      {"manifest version unreadable", [&] { serve_manifest(manifest("latest", "s")); },
       "vérification : manifeste illisible : version « latest » illisible"},
      {"archive address not https",
       [&] {
         auto m = manifest("1.4.0", key.sign_release(archive, "1.4.0"));
         m["url"] = "http://127.0.0.1/a.tar.gz";
         serve_manifest(m);
       },
       "vérification : adresse d'archive refusée (https:// attendu)"},
      {"signature unreadable", [&] { serve_manifest(manifest("1.4.0", "Zm9v")); },
       "téléchargement de la version 1.4.0 : signature illisible : "},
      {"another key",
       [&] {
         serve_manifest(manifest("1.4.0", other.sign_release(archive, "1.4.0")));
         serve_archive(archive);
       },
       "téléchargement de la version 1.4.0 : signature invalide : signée avec une autre clé"},
      {"tampered archive",
       [&] {
         serve_manifest(manifest("1.4.0", key.sign_release(archive, "1.4.0")));
         std::string changed = archive;
         // Flipping one bit in the middle keeps the length, so it takes the signature to notice
         // the change.
         changed[changed.size() / 2] ^= 0x01;
         serve_archive(changed);
       },
       "téléchargement de la version 1.4.0 : signature invalide : la signature ne correspond "
       "pas au fichier"},
      {"archive status", [&] { serve_manifest(manifest("1.4.0", key.sign_release(archive, "1.4.0"))); },
       "téléchargement de la version 1.4.0 : réponse HTTP 404 pour " + fake().url(kArchivePath)},
      {"archive too large",
       [&] {
         publish_release();
         // The limit of 64 bytes is smaller than the archive, and the reading of the response
         // fails before any signature is verified.
         task.updater.max_archive_bytes = 64;
       },
       "téléchargement de la version 1.4.0 : échec de la lecture de la réponse à GET " +
           fake().url(kArchivePath) + " (cause : réponse de plus de 64 octets)"},
      {"connection cut during the download",
       [&] {
         serve_manifest(manifest("1.4.0", key.sign_release(archive, "1.4.0")));
         fake().add_rule(Match::path("GET", std::string(kArchivePath)),
                         Action::reply_raw(200, archive).cut(20), std::nullopt);
       },
       "téléchargement de la version 1.4.0 : échec de la lecture de la réponse à GET"},
      {"signed archive that is no bundle",
       [&] {
         // Assigned before publishing, so the signature is valid for this content. The download
         // therefore succeeds and it is the installer that refuses.
         archive = make_tar_gz({TarEntry::file("README", "x")});
         publish_release();
       },
       "installation de la version 1.4.0 : l'archive ne contient pas le programme"},
      {"install fails half-way",
       [&] {
         publish_release();
         // The archive is genuine and unpacks well; the failure comes at the swap, when the new
         // folder is ready but not yet in place.
         task.updater.faults.fail_step = [](std::string_view step) -> Status {
           if (step == "exchange") return fail("disque plein");
           return {};
         };
       },
       "installation de la version 1.4.0 : remplacement de " + install_dir.string() +
           " impossible : disque plein"},
  };
  // arrange may alter the settings, the options or the archive. Both copies are restored before
  // each case, so that no failure is inherited from the one before.
  const AutoUpdate pristine = task;
  const std::string pristine_archive = archive;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fake().set_client_cert(FakePlatform::ClientCert::off);
    task = pristine;
    archive = pristine_archive;
    c.arrange();
    auto outcome = update_once(task);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(c.error_start)) << outcome.error();
    EXPECT_EQ(files_in(install_dir), kOldFiles);
    // tmp holds the installation folder and nothing else. The installer works in folders beside
    // it, so a second entry would be one that was not cleared.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator()), 1)
        << "nothing left beside the installation folder";
    EXPECT_TRUE(fakes.dialogs->shown().empty());
    EXPECT_EQ(fakes.app->restarts(), 0);
  }
}

TEST_F(UpdaterTest, ManifestForSeveralSystemsAndSeveralEndpoints) {
  task.updater.platform = "linux-testarch";
  // The first address refuses the connection, so success shows that the next endpoint is tried and
  // that one failure does not end the check.
  task.settings.endpoints = {FakePlatform::refused_url() + "/latest.json",
                             fake().url(kManifestPath)};
  // Only the entry of the running platform may be used: the other one has an address that cannot
  // resolve and a signature that cannot be read.
  auto m = Json{{"version", "1.4.0"},
                {"platforms",
                 {{"darwin-aarch64", {{"url", "https://elsewhere.invalid/x"}, {"signature", "x"}}},
                  {"linux-testarch",
                   {{"url", fake().url(kArchivePath)},
                    {"signature", key.sign_release(archive, "1.4.0", "linux-testarch")}}}}}};
  serve_manifest(m);
  serve_archive(archive);
  fakes.dialogs->script_choice(1);
  auto outcome = update_once(task);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, UpdateOutcome::restart_declined);
  EXPECT_EQ(read_file(install_dir / "telva-desk"), "new program");

  task.updater.platform = "linux-otherarch";
  // 1.4.0-rc.1 precedes 1.4.0, so the manifest still announces something newer, and the missing
  // entry for linux-otherarch is what gets reported.
  task.version = "1.4.0-rc.1";
  outcome = update_once(task);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "vérification : le manifeste ne publie pas la version 1.4.0 pour linux-otherarch");
}

TEST_F(UpdaterTest, TaskWaitsFiveSecondsThenSixHoursBetweenAttempts) {
  // 6 x 3600 x 1000 = 21,600,000 ms.
  const auto six_hours = std::chrono::milliseconds(21'600'000);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t downloads;
    std::vector<std::string> line_starts;
  };
  const std::string failure = "[telva-desk] mise à jour automatique : ";
  // The sleeper asks to stop at the third wait, which leaves room for two attempts: hence three
  // waits, and two lines or two downloads where each attempt fails. After an installation the task
  // ends by itself, so a single wait is recorded.
  const Case cases[] = {
      {"nothing newer", [&] { serve_manifest(manifest("1.2.3", "s")); },
       {5000ms, six_hours, six_hours}, 0, {}},
      {"endpoint unreachable",
       [&] { task.settings.endpoints = {FakePlatform::refused_url() + "/latest.json"}; },
       {5000ms, six_hours, six_hours}, 0,
       {failure + "vérification : ", failure + "vérification : "}},
      {"bad signature: downloaded again each time",
       [&] {
         // Signed with a key generated on the spot, which is not the one in the settings. Nothing
         // is remembered of the refusal, so the second attempt downloads the archive again.
         serve_manifest(manifest("1.4.0", ReleaseKey::generate().sign_release(archive, "1.4.0")));
         serve_archive(archive);
       },
       {5000ms, six_hours, six_hours}, 2,
       {failure + "téléchargement de la version 1.4.0 : signature invalide",
        failure + "téléchargement de la version 1.4.0 : signature invalide"}},
      {"installed, restart declined: the task ends", [&] { publish_release(); }, {5000ms}, 1, {}},
  };
  const AutoUpdate pristine = task;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    fake().set_client_cert(FakePlatform::ClientCert::off);
    task = pristine;
    // The last case installs, and the cases before it must find the old version, so the files are
    // rewritten each time.
    for (const auto& [name, content] : kOldFiles) write_file(install_dir / name, content);
    c.arrange();
    diag::Capture capture;
    // An attempt shows as a request to the endpoint or, when it cannot be reached, a line.
    CountingSleeper sleeper(
        [&] { return fake().requests_to(kManifestPath).size() + capture.lines().size(); }, 3);
    task.sleeper = &sleeper;
    run_auto_update(task, sleeper.stop.get_token());

    EXPECT_EQ(sleeper.waits, c.waits);
    // Every wait comes before its attempt: none before the first wait, one per wait after.
    for (std::size_t i = 0; i < sleeper.waits.size(); ++i) {
      // For wait 0 the count must be zero, which proves the pause at start-up; for later waits it
      // must be positive, which proves an attempt in between.
      EXPECT_EQ(sleeper.attempts_before[i] > 0, i > 0) << "wait " << i;
    }
    EXPECT_EQ(archive_requests(), c.downloads);
    const auto lines = capture.lines();
    // Stops the test on a different count, since the loop below reads line_starts at the same
    // index as lines.
    ASSERT_EQ(lines.size(), c.line_starts.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.line_starts[i])) << lines[i];
    }
  }
}

// An installation the user cannot replace is not worth a download every 6 hours.
TEST_F(UpdaterTest, OnlyAReplaceableInstallationIsUpdated) {
  // A valid newer release is on offer, so the silence checked below comes from the state of the
  // target folder.
  publish_release();
  const stdfs::path development = tmp / "build";
  stdfs::create_directories(development);
  write_file(development / "telva-desk", "program under development");
  task.updater.target = InstallTarget{development, "telva-desk"};
  // The limit of 2 waits ends the run even if the task failed to stop by itself, so a regression
  // shows as a failed expectation and not as a hang.
  CountingSleeper sleeper([] { return 0; }, 2);
  task.sleeper = &sleeper;
  diag::Capture capture;
  run_auto_update(task, sleeper.stop.get_token());
  EXPECT_TRUE(sleeper.waits.empty());
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[telva-desk] mise à jour automatique désactivée : " +
                                     development.string() +
                                     " n'est pas le dossier d'installation de l'application "
                                     "(fichier .telva-bundle absent)"});
  // The folder is examined before anything is sent: not even the manifest is requested.
  EXPECT_TRUE(fake().requests().empty());
  EXPECT_EQ(read_file(development / "telva-desk"), "program under development");
}

// Whether the user may replace the installation: checked as an ordinary user, since the
// superuser may write anywhere.
TEST(UpdaterReplaceable, NeedsTheMarkerAndWriteAccessToTheFolderAndItsParent) {
  TempDir tmp;
  // The modes count for "others", because the child may run as a user who owns nothing here. 0555
  // takes away the right to write. The parent must be writable as well, since replacing the folder
  // changes entries in its parent.
  const struct {
    const char* name;
    unsigned parent_mode;
    unsigned dir_mode;
    bool marker;
    bool replaceable;
  } cases[] = {
      {"the user's own installation", 0777, 0777, true, true},
      {"no marker", 0777, 0777, false, false},
      {"folder not writable", 0777, 0555, true, false},
      {"parent not writable", 0555, 0777, true, false},
  };
  // Numbers the parents opt0, opt1 and so on, in table order. The last check of this test relies
  // on it: opt1 is the case without a marker.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const stdfs::path parent = tmp / ("opt" + std::to_string(i++));
    const stdfs::path dir = parent / "telva-desk";
    stdfs::create_directories(dir);
    write_file(dir / "telva-desk", "program");
    if (c.marker) write_file(dir / ".telva-bundle", "");
    // Set after the files are written: in a folder with mode 0555 an ordinary user could no longer
    // create them.
    stdfs::permissions(dir, stdfs::perms(c.dir_mode));
    stdfs::permissions(parent, stdfs::perms(c.parent_mode));
    // The folders above must let the ordinary user through.
    stdfs::permissions(tmp.path(), stdfs::perms(0755));
    // Climbs from the temporary folder's parent towards the root. A folder without the execute
    // right for others would stop the child whatever the case says, so the test is skipped there.
    for (stdfs::path p = tmp.path().parent_path(); p != p.root_path(); p = p.parent_path()) {
      if ((stdfs::status(p).permissions() & stdfs::perms::others_exec) == stdfs::perms::none) {
        GTEST_SKIP() << p << " is closed to other users";
      }
    }
    const InstallTarget target{dir, "telva-desk"};
    // Giving up the superuser's identity cannot be undone within a process, so it happens in a
    // child and the test process keeps its rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group is changed first, because after setuid the process would no longer have the
      // right to do so. Exit code 3 means that the change failed; it matches neither expected
      // code. _exit skips destructors, so the child does not delete the temporary folder that the
      // parent still uses.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      ::_exit(check_replaceable(target) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no meaningful exit code, so this is checked before reading it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.replaceable ? 0 : 1);
    // Gives back the write permission, without which an ordinary user could not delete the content
    // of these folders at clean-up.
    stdfs::permissions(parent, stdfs::perms(0755));
    stdfs::permissions(dir, stdfs::perms(0755));
  }
  const stdfs::path no_marker = tmp / "opt1" / "telva-desk";
  EXPECT_EQ(check_replaceable({no_marker, "telva-desk"}).error(),
            no_marker.string() +
                " n'est pas le dossier d'installation de l'application (fichier .telva-bundle absent)");
}

TEST_F(UpdaterTest, WithoutEndpointTheTaskSaysSoOnceAndEnds) {
  // An address made of white space counts as no address at all.
  task.settings.endpoints = {" "};
  CountingSleeper sleeper([] { return 0; }, 100);
  task.sleeper = &sleeper;
  diag::Capture capture;
  // Called without a stop token, so it returns only because the task ends by itself.
  run_auto_update(task);
  EXPECT_TRUE(sleeper.waits.empty());
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"[telva-desk] mise à jour automatique désactivée : aucune "
                                     "adresse de mise à jour n'est configurée dans cette version "
                                     "de l'application."});
  EXPECT_TRUE(fake().requests().empty());
}

TEST(UpdaterSettings, ManifestIsOnTheDefaultServersHostOverHttps) {
  const struct {
    const char* server;
    std::string endpoint;
  } cases[] = {
      {"https://auth.telva.invalid:8446", "https://auth.telva.invalid/downloads/update/latest.json"},
      {"https://platform.example.org:8446/api/v1?x=1",
       "https://platform.example.org/downloads/update/latest.json"},
      {"http://platform.example.org:8080", "https://platform.example.org/downloads/update/latest.json"},
      {"https://[2001:db8::7]:8446", "https://[2001:db8::7]/downloads/update/latest.json"},
      {"https://10.0.0.5", "https://10.0.0.5/downloads/update/latest.json"},
      {"pas une adresse", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(update_endpoint_for(c.server), c.endpoint);
  }

  // The build's own settings: the manifest beside the built-in server, and the release key.
  const auto built = UpdaterSettings::built_in();
  ASSERT_TRUE(built.has_endpoint());
  // Derived from the default server and not written out, so the test still holds when that address
  // changes.
  EXPECT_EQ(built.endpoints, std::vector<std::string>{update_endpoint_for(settings::kDefaultServerUrl)});
  // The same length as any minisign key file in Base64 whose comment has the standard form.
  EXPECT_EQ(built.pubkey.size(), 152u);
  auto key = minisign::read_public_key(built.pubkey);
  ASSERT_TRUE(key) << key.error();
  auto file = base64::decode(built.pubkey);
  ASSERT_TRUE(file);
  // The first line is 39 characters of fixed text, 16 hexadecimal digits and a line feed, 56 in
  // all. The id in this comment must be the one stored in the key itself, which catches a comment
  // and a key taken from different files.
  EXPECT_EQ(std::string(as_chars(*file)).substr(0, 56),
            "untrusted comment: minisign public key " + minisign::key_id_text(key->key_id) + "\n");
}

}  // namespace
}  // namespace telva::shell
