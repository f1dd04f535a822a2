/*
 * Checks the path from a small JSON description of published Python packs to an interpreter ready
 * for use: parsing, digest comparison, unpacking, download over https, and a virtual environment
 * as the fallback. Lower steps are tested on temporary folders, then the whole installation runs
 * against a local https server that records the paths asked of it. The fallback runs a fake
 * python3 shell script that logs its calls. Readiness rests on a .ready marker beside an existing
 * interpreter, so many tests remove or falsify one of the two and look at what runs again. Request
 * counts, log lines and leftover files are the evidence, which is why cases often take a fresh
 * folder or server.
 */
#include "files/python_runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <latch>
#include <regex>

#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "files_support.hpp"
#include "support/temp_dir.hpp"

namespace telva::files {
namespace {

namespace stdfs = std::filesystem;
using testing::make_runtime_pack;
using testing::make_tar_gz;
using testing::PackServer;
using testing::read_file;
using testing::TarEntry;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Also compared with the version in the embedded description, so a new embedded version needs this
// constant and kFile changed together.
constexpr const char* kVersion = "py312-202610121540";
// Must equal the name lock_text builds for kVersion, because the server offers the pack under this
// name while the installer asks for the one in the description.
constexpr const char* kFile = "python-runtime-py312-202610121540-linux-x86_64.tar.gz";

// Builds a description with a single platform, linux-x86_64; another platform key finds no asset
// in it. The version goes into both its own field and the file name, so a blank version also
// changes the name.
std::string lock_text(const std::string& base, const std::string& sha,
                      const std::string& version = kVersion) {
  return json::dump(Json{
      {"version", version},
      {"base_url", base},
      {"platforms",
       {{"linux-x86_64",
         {{"file", "python-runtime-" + version + "-linux-x86_64.tar.gz"}, {"sha256", sha}}}}}});
}

// Looks at the entry itself, so a link whose target is missing still counts as present;
// stdfs::exists would follow it and answer false. An error other than "not found" gives a
// different file type and also counts as present, which makes the "nothing left behind" checks
// fail rather than pass by accident.
bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found;
}

// --- Description ----------------------------------------------------------------------------

TEST(RuntimeLock, EmbeddedDescriptionNamesAPackPerPlatform) {
  auto lock = parse_runtime_lock(embedded_runtime_lock());
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->version, kVersion);
  EXPECT_TRUE(lock->base_url.starts_with("https://"));
  EXPECT_TRUE(lock->base_url.ends_with("/downloads/python-runtime"));
  // Together with the three lookups in the loop, this count fixes the exact set of platforms: a
  // fourth one fails here.
  ASSERT_EQ(lock->platforms.size(), 3u);
  // Lower-case digits only; regex_match must cover the whole string, so 63 or 65 characters fail.
  const std::regex hex64("[0-9a-f]{64}");
  // No pack is published for Linux yet: its blank digest says so.
  for (const char* key : {"darwin-aarch64", "linux-x86_64", "windows-x86_64"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(lock->platforms.contains(key));
    const auto& asset = lock->platforms.find(key)->second;
    EXPECT_EQ(asset.file, "python-runtime-" + lock->version + "-" + key + ".tar.gz");
    if (std::string_view(key) == "linux-x86_64") {
      // The installation test that uses the built-in description relies on this blank digest too,
      // so both change once a Linux digest is filled in.
      EXPECT_EQ(asset.sha256, "");
    } else {
      EXPECT_TRUE(std::regex_match(asset.sha256, hex64)) << asset.sha256;
    }
  }
  // The members come in the described order in the embedded text.
  const std::string_view text = embedded_runtime_lock();
  // find gives npos, the largest value, for a missing member, so a text without "version" fails
  // here instead of passing.
  EXPECT_LT(text.find("\"version\""), text.find("\"base_url\""));
  EXPECT_LT(text.find("\"base_url\""), text.find("\"platforms\""));
}

TEST(RuntimeLock, ThisBuildLooksUpItsOwnPlatform) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platform_key(), "linux-x86_64");
#else
  GTEST_SKIP() << "clé de plateforme vérifiée sur linux-x86_64";
#endif
}

TEST(RuntimeLock, InvalidDescriptions) {
  struct Case {
    const char* what;
    std::string text;
    // A fragment looked up inside the message, so the parser may add words such as a position
    // around it.
    const char* error;
  };
  // A repeated member is an error in its own right; the last value does not silently win.
  const Case cases[] = {
      {"missing version", R"({"base_url":"b","platforms":{}})", "missing field `version`"},
      {"missing platforms", R"({"version":"v","base_url":"b"})", "missing field `platforms`"},
      {"version twice", R"({"version":"v","version":"w","base_url":"b","platforms":{}})",
       "duplicate field `version`"},
      {"asset without digest",
       R"({"version":"v","base_url":"b","platforms":{"linux-x86_64":{"file":"f"}}})",
       "missing field `sha256`"},
      {"platforms not a map", R"({"version":"v","base_url":"b","platforms":[]})", "expected"},
      {"not JSON", "{", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto lock = parse_runtime_lock(c.text);
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().find(c.error), std::string::npos) << lock.error();
  }
  // Other members are ignored.
  auto extra = parse_runtime_lock(R"({"version":"v","base_url":"b","platforms":{},"x":1})");
  EXPECT_TRUE(extra) << extra.error();
}

// --- Digest and readiness -------------------------------------------------------------------

TEST(RuntimeDigest, ComparesWithoutLetterCaseAfterTrimming) {
  const std::string digest = crypto::sha256_hex("pack");
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. Decimal digits pass through unchanged.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(check_sha256(digest, upper));
  // The blank in front and the line feed behind stand for a digest read from a text file.
  EXPECT_TRUE(check_sha256(digest, " " + digest + "\n"));

  std::string other = digest;
  // Changes one character but keeps the length and the hexadecimal alphabet: '0' becomes '1',
  // while 'a' or '7' becomes '0'. The strings therefore differ whatever the digest is, and only
  // the comparison itself can refuse them.
  other[10] = other[10] == '0' ? '1' : '0';
  auto refused = check_sha256(digest, other);
  ASSERT_FALSE(refused);
  // The message gives the first argument as the digest found and the second as the one expected;
  // swapping the arguments would swap their meaning for the user.
  EXPECT_EQ(refused.error(), "empreinte inattendue (" + digest + ", attendu " + other +
                                 ") : fichier altéré ou incomplet");
  // The last 63 of the 64 characters: a partial match is refused.
  EXPECT_FALSE(check_sha256(digest, digest.substr(1)));
}

TEST(RuntimeReady, MarkerAndInterpreterDecide) {
  const std::string digest = crypto::sha256_hex("pack");
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    // An empty optional means that no marker file is written, which differs from a marker with the
    // wrong text.
    std::optional<std::string> marker;
    // The enumerators belong to Case, hence Case::file in the table and the switch.
    enum { file, link_to_file, directory, missing } interpreter;
    bool ready;
  };
  const Case cases[] = {
      {"marker upper case with line feed", upper + "\n", Case::file, true},
      {"interpreter is a link to a file", digest, Case::link_to_file, true},
      {"no marker", std::nullopt, Case::file, false},
      {"other digest in marker", crypto::sha256_hex("other"), Case::file, false},
      {"interpreter missing", digest, Case::missing, false},
      {"interpreter is a folder", digest, Case::directory, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path pack = dir / "pack";
    const stdfs::path python = runtime_python_path(pack);
    // The path is computed before anything exists on disk, so asking for it does not depend on an
    // installed pack.
    EXPECT_EQ(python, pack / "python/bin/python3");
    // Made for the missing case as well, so there the interpreter alone is absent, not its folder.
    stdfs::create_directories(python.parent_path());
    switch (c.interpreter) {
      case Case::file:
        write_file(python, "x");
        break;
      case Case::link_to_file:
        write_file(python.parent_path() / "python3.12", "x");
        // The target is relative and resolves inside python/bin, where the real file was just
        // written.
        stdfs::create_symlink("python3.12", python);
        break;
      case Case::directory:
        // The path exists here but is a folder, so a bare existence test would wrongly call the
        // pack ready.
        stdfs::create_directories(python);
        break;
      case Case::missing:
        break;
    }
    if (c.marker) write_file(pack / ".ready", *c.marker);
    EXPECT_EQ(runtime_is_ready(python, pack, digest), c.ready);
  }
}

// --- Unpacking ------------------------------------------------------------------------------

TEST(RuntimeArchive, UnpacksTheInterpreterAndRefusesWhatLeavesTheFolder) {
  TempDir dir;
  const stdfs::path root = dir / "R";
  const stdfs::path pack = root / kVersion;
  // Only the parent is made; the pack folder itself has to come from the extraction.
  stdfs::create_directories(root);
  write_file(dir / "outside.txt", "untouched");
  // Entry order matters: the hard link comes after the file it names, and the relative links stay
  // within python/. Names with and without a leading "./" are mixed and must land in the same
  // tree. The interpreter's mode 04755 includes the set-user-id bit, checked further down.
  const std::string archive = make_tar_gz({
      TarEntry::dir("./python"),
      TarEntry::file("./python/bin/python3", "#!/bin/sh\n", 04755),
      TarEntry::symlink("python/bin/python", "python3"),
      TarEntry::symlink("python/lib/up", "../bin/python3"),
      TarEntry::file("python/lib/data.txt", "data", 0640),
      TarEntry::hardlink("python/lib/data-copy.txt", "python/lib/data.txt"),
      // Everything below would reach outside the folder, or has no place in a pack.
      TarEntry::file("../escape.txt", "evil"),
      TarEntry::file("python/../../escape2.txt", "evil"),
      TarEntry::file("/tmp/telva-absolute-entry.txt", "evil"),
      TarEntry::symlink("python/abs", "/etc"),
      TarEntry::symlink("python/climb", "../../outside.txt"),
      TarEntry::symlink("python/lib/sneaky", "up/../../../outside.txt"),
      TarEntry::hardlink("python/hard", "../outside.txt"),
      TarEntry{TarEntry::Type::fifo, "python/fifo"},
  });
  write_file(dir / "a.tar.gz", archive);
  const std::string digest = crypto::sha256_hex(archive);

  // Refused entries do not make the extraction fail: they are skipped and the rest is installed.
  // The digest is passed with a blank and a line feed around it to show that the marker gets the
  // trimmed text.
  auto st = extract_runtime_archive(dir / "a.tar.gz", pack, " " + digest + "\n");
  ASSERT_TRUE(st) << st.error();

  const stdfs::path python = runtime_python_path(pack);
  struct stat info {};
  ASSERT_EQ(::stat(python.c_str(), &info), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison. From 04755 in the archive,
  // 0755 must remain; masking with 0777 would hide a set-user-id bit that had survived.
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "permission bits kept, set-id bits dropped";
  EXPECT_EQ(read_file(pack / "python/lib/data.txt"), "data");
  EXPECT_EQ(read_file(pack / "python/lib/data-copy.txt"), "data");
  EXPECT_EQ(stdfs::read_symlink(pack / "python/bin/python"), "python3");
  EXPECT_EQ(stdfs::read_symlink(pack / "python/lib/up"), "../bin/python3");
  EXPECT_EQ(read_file(pack / ".ready"), digest);
  EXPECT_TRUE(runtime_is_ready(python, pack, digest));

  for (const char* refused : {"python/abs", "python/climb", "python/lib/sneaky", "python/hard",
                              "python/fifo"}) {
    // Needs the check that does not follow links: a climbing link whose target is missing would
    // look absent to stdfs::exists even though it had been created.
    EXPECT_FALSE(exists_no_follow(pack / refused)) << refused;
  }
  // The pack folder and its .extracting sibling both lie directly in root, so "../escape.txt"
  // taken from either one would land here.
  EXPECT_FALSE(exists_no_follow(root / "escape.txt"));
  EXPECT_FALSE(exists_no_follow(dir / "escape2.txt"));
  // This path lies outside the temporary folder, so a file of that name left by something else
  // also fails the check.
  EXPECT_FALSE(exists_no_follow("/tmp/telva-absolute-entry.txt"));
  // The staging folder is the pack's name plus ".extracting", next to the pack. It must be gone
  // after success as well as after failure.
  EXPECT_FALSE(exists_no_follow(root / (std::string(kVersion) + ".extracting")));
  EXPECT_EQ(read_file(dir / "outside.txt"), "untouched");
}

TEST(RuntimeArchive, FailuresLeaveNoStagingFolder) {
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  };
  // The four cases fail at different depths: two archives unpack but hold no interpreter file, one
  // input has no archive format at all, and the last starts like a real pack but stops after 40
  // bytes.
  const Case cases[] = {
      {"no interpreter", make_tar_gz({TarEntry::file("python/lib/x.py", "x")}),
       "archive inattendue : interpréteur Python introuvable"},
      {"interpreter is a folder", make_tar_gz({TarEntry::dir("python/bin/python3")}),
       "archive inattendue : interpréteur Python introuvable"},
      {"not an archive", "ceci n'est pas une archive", "extraction : "},
      {"cut archive", make_runtime_pack().substr(0, 40), "extraction : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const stdfs::path pack = dir / "R" / kVersion;
    // An earlier unready pack stays as it was.
    write_file(pack / "old.txt", "old");
    write_file(dir / "a.tar.gz", c.archive);
    // "abc" is not the digest of these archives, yet the errors expected concern their contents.
    // Comparing the digest is thus left to the caller; here it is just the text for the marker.
    auto st = extract_runtime_archive(dir / "a.tar.gz", pack, "abc");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(c.error)) << st.error();
    EXPECT_FALSE(exists_no_follow(dir / "R" / (std::string(kVersion) + ".extracting")));
    // The old file survives because the former pack may be replaced only after the new one has
    // unpacked and its interpreter was found.
    EXPECT_EQ(read_file(pack / "old.txt"), "old");
    EXPECT_FALSE(exists_no_follow(pack / ".ready"));
  }
}

TEST(RuntimeArchive, OtherVersionsAreRemovedFilesAndLinksKept) {
  TempDir dir;
  const stdfs::path root = dir / "R";
  write_file(root / "py311-old/python/bin/python3", "x");
  write_file(root / "current/keep.txt", "x");
  write_file(root / "notes.txt", "x");
  write_file(dir / "elsewhere/precious.txt", "x");
  // A link that looks like a former version's folder. Following it while deleting would destroy
  // precious.txt outside root, so both the link and its target are checked afterwards.
  stdfs::create_directory_symlink(dir / "elsewhere", root / "link-to-dir");

  remove_other_versions(root, "current");
  EXPECT_FALSE(exists_no_follow(root / "py311-old"));
  EXPECT_TRUE(exists_no_follow(root / "current/keep.txt"));
  EXPECT_TRUE(exists_no_follow(root / "notes.txt"));
  EXPECT_TRUE(exists_no_follow(root / "link-to-dir"));
  EXPECT_TRUE(exists_no_follow(dir / "elsewhere/precious.txt"));
  remove_other_versions(dir / "missing", "current");  // nothing to list: nothing happens
}

// --- Installation over HTTPS ----------------------------------------------------------------

class RuntimeInstall : public ::testing::Test {
 protected:
  // Offers the valid pack and points the installation into the temporary folder. Tests that need a
  // failing or redirecting server mostly create their own, leaving this one as it is.
  RuntimeInstall() {
    pack_ = make_runtime_pack();
    digest_ = crypto::sha256_hex(pack_);
    server_.serve("/downloads/python-runtime/" + std::string(kFile), pack_);
    env_.set("TELVA_RUNTIME_DIR", (dir_ / "runtime").string());
  }

  RuntimeOptions options(const std::string& lock) {
    RuntimeOptions o;
    // A pointer, not a copy: the options must not outlive the fixture, and env_ has to be set up
    // before the call that uses them.
    o.env = &env_;
    o.lock_text = lock;
    // Fixed, so that the tests behave the same whatever machine they run on.
    o.platform = "linux-x86_64";
    // The server speaks https with a test certificate, so its root has to be added for the
    // connection to be accepted.
    o.extra_roots = testing::test_roots();
    return o;
  }

  // Where the packs go when TELVA_RUNTIME_DIR is set by the constructor. Cases that set another
  // folder must build their own path, since this one keeps pointing at the fixture's.
  stdfs::path root() const { return dir_ / "runtime" / "python-runtime"; }
  // base_url() already contains /downloads/python-runtime, unlike origin(), which the redirect
  // tests use to build full addresses.
  std::string url() const { return server_.base_url() + "/" + kFile; }

  TempDir dir_;
  PackServer server_;
  // Googletest makes a new fixture for each test, so variables do not leak between tests, but they
  // do stay set from one case to the next inside a loop.
  Env env_{{}};
  std::string pack_;
  std::string digest_;
};

TEST_F(RuntimeInstall, DownloadsChecksUnpacksOnceAndRemovesFormerVersions) {
  write_file(root() / "py311-former/python/bin/python3", "x");
  write_file(root() / "leftover.txt", "x");
  std::string upper = digest_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  auto python = ensure_python_runtime(dir_ / "app", options(lock_text(server_.base_url(), upper)));
  ASSERT_TRUE(python) << python.error();
  // The result has two levels: the outer one is false on an error, the inner one is empty when
  // there is no pack for the platform. The path is therefore read with two stars, after both
  // levels were checked.
  ASSERT_TRUE(*python);
  EXPECT_EQ(**python, root() / kVersion / "python/bin/python3");
  // The marker keeps the digest as the description spells it, here in capitals; the second call
  // still finds the pack ready because the comparison ignores case.
  EXPECT_EQ(read_file(root() / kVersion / ".ready"), upper);
  EXPECT_FALSE(exists_no_follow(root() / (std::string(kFile) + ".part")));
  EXPECT_FALSE(exists_no_follow(root() / "py311-former"));
  EXPECT_TRUE(exists_no_follow(root() / "leftover.txt"));
  EXPECT_EQ(server_.requests().size(), 1u);

  // Ready now: no second download.
  auto again = ensure_python_runtime(dir_ / "app", options(lock_text(server_.base_url(), upper)));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(server_.requests().size(), 1u);

  // A pack whose marker is gone is installed again over itself.
  stdfs::remove(root() / kVersion / ".ready");
  // Lets the test tell replacing from merging: the new pack does not contain this file, so it must
  // disappear with the old folder.
  write_file(root() / kVersion / "stale.txt", "x");
  auto third = ensure_python_runtime(dir_ / "app", options(lock_text(server_.base_url(), upper)));
  // The assertion also fails when the call succeeded without a pack; there is no error to read
  // then, hence the choice of text.
  ASSERT_TRUE(third && *third) << (third ? "" : third.error());
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_FALSE(exists_no_follow(root() / kVersion / "stale.txt"));
}

TEST_F(RuntimeInstall, WithoutRuntimeDirTheApplicationDirectoryHoldsThePack) {
  env_.unset("TELVA_RUNTIME_DIR");
  auto python = ensure_python_runtime(dir_ / "app", options(lock_text(server_.base_url(), digest_)));
  ASSERT_TRUE(python && *python) << (python ? "" : python.error());
  EXPECT_EQ(**python, dir_ / "app/python-runtime" / kVersion / "python/bin/python3");
}

TEST_F(RuntimeInstall, BaseAddressFromTheEnvironment) {
  struct Case {
    const char* what;
    std::optional<std::string> variable;
    std::string lock_base;
  };
  const std::string good = server_.base_url();
  // The first case puts an unusable address in the description, so success shows that the variable
  // wins. In the second the variable holds just blanks and counts as unset.
  const Case cases[] = {
      {"two trailing slashes", good + "//", "https://127.0.0.1:1/unused"},
      {"blank variable: the description's base", "  \t", good + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir runtime;
    // A fresh folder for each case: with the pack already installed, no request would be made and
    // the count below would not rise.
    env_.set("TELVA_RUNTIME_DIR", runtime.path().string());
    if (c.variable) env_.set("PYTHON_RUNTIME_BASE_URL", *c.variable);
    const auto before = server_.requests().size();
    auto python = ensure_python_runtime(dir_ / "app", options(lock_text(c.lock_base, digest_)));
    ASSERT_TRUE(python && *python) << (python ? "" : python.error());
    ASSERT_EQ(server_.requests().size(), before + 1);
    // One slash before the file name, although the bases end in "//" or "/".
    EXPECT_EQ(server_.requests().back(), "/downloads/python-runtime/" + std::string(kFile));
  }
}

TEST_F(RuntimeInstall, FailuresAreWrappedAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    std::function<void(PackServer&)> arrange;
    // Empty means the correct digest, so that the download itself is what fails.
    std::string sha;
    // The beginning of the cause; it stops before the parts that vary, such as the port.
    std::string inner;
  };
  const std::string wrong = crypto::sha256_hex("another pack");
  const Case cases[] = {
      {"digest differs", [](PackServer&) {}, wrong, "empreinte inattendue ("},
      {"not found",
       [](PackServer& s) { s.fail_with("/downloads/python-runtime/" + std::string(kFile), 404); },
       "", "téléchargement : réponse HTTP 404 Not Found pour https://127.0.0.1:"},
      {"cut in the middle",
       [this](PackServer& s) {
         s.cut_after("/downloads/python-runtime/" + std::string(kFile), pack_.size() / 2);
       },
       "", "téléchargement interrompu : "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackServer server;
    server.serve("/downloads/python-runtime/" + std::string(kFile), pack_);
    // Runs after serve, so that the failure applies to the pack already offered.
    c.arrange(server);
    TempDir runtime;
    env_.set("TELVA_RUNTIME_DIR", runtime.path().string());
    const std::string sha = c.sha.empty() ? digest_ : c.sha;
    auto python = ensure_python_runtime(dir_ / "app", options(lock_text(server.base_url(), sha)));
    ASSERT_FALSE(python);
    // Works as a prefix because the wrapper puts the cause last: wrapping the start of the cause
    // gives the start of the whole message.
    const std::string prefix = install_error(server.base_url() + "/" + kFile, c.inner);
    EXPECT_TRUE(python.error().starts_with(prefix)) << python.error();
    const stdfs::path r = runtime.path() / "python-runtime";
    EXPECT_FALSE(exists_no_follow(r / (std::string(kFile) + ".part")));
    // A wrong digest is noticed before unpacking leaves anything: neither the pack nor its staging
    // folder may exist.
    EXPECT_FALSE(exists_no_follow(r / kVersion));
    EXPECT_FALSE(exists_no_follow(r / (std::string(kVersion) + ".extracting")));
  }
  // The wording of the wrapper itself.
  EXPECT_EQ(install_error("https://h/p.tar.gz", "boom"),
            "installation du module Python de l’application (téléchargé une seule fois depuis "
            "https://h/p.tar.gz) : boom");
}

TEST_F(RuntimeInstall, RedirectsToHttpsAreFollowed) {
  const std::string first = "/downloads/python-runtime/" + std::string(kFile);
  struct Hop {
    std::string path;
    int status;
    std::string to;
    bool absolute;  // Location "https://127.0.0.1:{port}{to}", else "{to}"
  };
  struct Case {
    const char* what;
    std::vector<Hop> hops;  // the last one leads to the pack
  };
  const Case cases[] = {
      {"one relative redirect", {{first, 302, "/downloads/mirror/pack.tar.gz", false}}},
      {"three absolute ones",
       {{first, 301, "/downloads/a", true},
        {"/downloads/a", 307, "/downloads/b", true},
        {"/downloads/b", 308, "/downloads/c/pack.tar.gz", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackServer server;
    std::vector<std::string> expected;
    for (const auto& hop : c.hops) {
      server.redirect(hop.path, hop.status, (hop.absolute ? server.origin() : "") + hop.to);
      expected.push_back(hop.path);
    }
    // Only the end of the chain holds the pack, so a hop that is skipped or misread cannot
    // succeed.
    server.serve(c.hops.back().to, pack_);
    expected.push_back(c.hops.back().to);
    TempDir runtime;
    env_.set("TELVA_RUNTIME_DIR", runtime.path().string());
    auto python =
        ensure_python_runtime(dir_ / "app", options(lock_text(server.base_url(), digest_)));
    ASSERT_TRUE(python) << python.error();
    ASSERT_TRUE(*python);
    EXPECT_TRUE(runtime_is_ready(**python, runtime / "python-runtime" / kVersion, digest_));
    // Compares paths and order. The absolute chain gives four requests: the pack's address,
    // /downloads/a, /downloads/b, then /downloads/c/pack.tar.gz.
    EXPECT_EQ(server.requests(), expected);
  }
}

TEST_F(RuntimeInstall, RedirectsElsewhereThanHttpsOrWithoutEndAreRefused) {
  const std::string first = "/downloads/python-runtime/" + std::string(kFile);
  struct Case {
    const char* what;
    std::function<void(PackServer&)> arrange;
    std::string cause;
    // An upper bound: 1 is the first request alone, 6 is that request plus five followed
    // redirects.
    std::size_t max_requests;
  };
  // origin() starts with "https"; substr(5) leaves "://" and the rest, so putting "http" in front
  // gives the same host and port in clear.
  const Case cases[] = {
      {"to http",
       [&](PackServer& s) {
         // The same server under http: nothing may be asked of it in clear.
         s.redirect(first, 302, "http" + s.origin().substr(5) + "/downloads/plain.tar.gz");
         s.serve("/downloads/plain.tar.gz", pack_);
       },
       "redirection refusée : seules les adresses https sont suivies", 1},
      {"in a loop",
       [&](PackServer& s) {
         // The loop closes between loop-a and loop-b and does not return to the first address, so
         // comparing with the starting point alone would not end it.
         s.redirect(first, 302, "/downloads/loop-a");
         s.redirect("/downloads/loop-a", 302, "/downloads/loop-b");
         s.redirect("/downloads/loop-b", 302, "/downloads/loop-a");
       },
       "trop de redirections", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PackServer server;
    server.serve(first, "not the pack");  // what a redirect taken for the pack would hold
    c.arrange(server);
    TempDir runtime;
    env_.set("TELVA_RUNTIME_DIR", runtime.path().string());
    auto python =
        ensure_python_runtime(dir_ / "app", options(lock_text(server.base_url(), digest_)));
    ASSERT_FALSE(python);
    EXPECT_TRUE(python.error().starts_with(
        install_error(server.base_url() + "/" + kFile, "téléchargement : ")))
        << python.error();
    // Searched for anywhere, since the words between the common prefix and the cause are left
    // open.
    EXPECT_NE(python.error().find(c.cause), std::string::npos) << python.error();
    EXPECT_LE(server.requests().size(), c.max_requests);
    const stdfs::path r = runtime.path() / "python-runtime";
    EXPECT_FALSE(exists_no_follow(r / (std::string(kFile) + ".part")));
    EXPECT_FALSE(exists_no_follow(r / kVersion));
  }
}

TEST_F(RuntimeInstall, OneDeadlineForTheWholeDownload) {
  // The head comes after 0.7 of the time allowed, the body 0.7 later: within the time allowed
  // for each, but not for the whole.
  const std::string path = "/downloads/python-runtime/" + std::string(kFile);
  // Each wait of 3500 ms is under the 5000 ms allowed, but together they make 7000 ms. A timer
  // restarted when the body begins would let the download through.
  server_.delay_ms(3500);
  server_.pause_body(path, 3500);
  DownloadOptions o;
  o.extra_roots = testing::test_roots();
  o.timeout = std::chrono::seconds(5);
  // Calls the download step directly because the timeout is set in its own options.
  auto digest = download_with_sha256(url(), dir_ / "pack.part", o);
  ASSERT_FALSE(digest) << "downloaded although the deadline had passed";
  EXPECT_TRUE(digest.error().starts_with("téléchargement interrompu : ")) << digest.error();
  EXPECT_NE(digest.error().find("dans le délai de 5 s"), std::string::npos) << digest.error();
}

TEST_F(RuntimeInstall, NoPackForThisPlatformOrAnInvalidDescription) {
  // A platform the description does not know gets no word from the warm-up; one whose pack
  // is not published (blank digest or version) gets one line saying so.
  const std::vector<std::string> unpublished = {
      "[telva-desk] module Python : aucun module publié pour linux-x86_64, environnement Python "
      "du poste préparé au premier usage"};
  struct Case {
    const char* what;
    std::string lock;
    std::string platform;
    std::vector<std::string> warmup_lines;
  };
  const Case cases[] = {
      {"other platform", lock_text(server_.base_url(), digest_), "darwin-x86_64", {}},
      {"blank digest", lock_text(server_.base_url(), "  "), "linux-x86_64", unpublished},
      {"blank version", lock_text(server_.base_url(), digest_, " "), "linux-x86_64", unpublished},
      {"the built-in description", std::string(embedded_runtime_lock()), "linux-x86_64",
       unpublished},
  };
  // Sends even the built-in description to the local server, so a mistaken download would appear
  // in its request list, which must be empty at the end.
  env_.set("PYTHON_RUNTIME_BASE_URL", server_.base_url());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto o = options(c.lock);
    o.platform = c.platform;
    int locked = 0;
    o.on_install_lock = [&] { ++locked; };
    auto python = ensure_python_runtime(dir_ / "app", o);
    ASSERT_TRUE(python) << python.error();
    EXPECT_FALSE(*python);
    // Started after ensure_python_runtime, so the lines compared are those of the warm-up.
    diag::Capture capture;
    python_warmup(dir_ / "app", o);
    EXPECT_EQ(capture.lines(), c.warmup_lines);
    EXPECT_EQ(locked, 0) << "no pack: the installation lock is not taken";
  }
  EXPECT_TRUE(server_.requests().empty());

  // The version is a number instead of a string. The error is expected at the outer level, unlike
  // a missing pack, which is a success with an empty result.
  auto invalid = ensure_python_runtime(dir_ / "app", options("{\"version\":1}"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("runtime.lock.json invalide : invalid type"))
      << invalid.error();
}

TEST_F(RuntimeInstall, ConcurrentCallersShareOneDownload) {
  // Holds the answer back so that the second caller probably arrives during the download. If it
  // comes later it finds the pack ready, and the count is still one.
  server_.delay_ms(200);
  const auto o = options(lock_text(server_.base_url(), digest_));
  // Without std::launch::async the calls could be deferred until get() and run one after the
  // other.
  auto first = std::async(std::launch::async, [&] { return ensure_python_runtime(dir_ / "a", o); });
  auto second = std::async(std::launch::async, [&] { return ensure_python_runtime(dir_ / "a", o); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && *a) << (a ? "" : a.error());
  ASSERT_TRUE(b && *b) << (b ? "" : b.error());
  EXPECT_EQ(**a, **b);
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(RuntimeInstall, WarmUpSaysWhatHappened) {
  {
    diag::Capture capture;
    python_warmup(dir_ / "app", options(lock_text(server_.base_url(), digest_)));
    const auto expected_path = root() / kVersion / "python/bin/python3";
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[telva-desk] module Python prêt : " +
                                       expected_path.string()});
  }
  {
    TempDir runtime;
    // A separate folder keeps the pack installed above out of this case.
    env_.set("TELVA_RUNTIME_DIR", runtime.path().string());
    diag::Capture capture;
    python_warmup(dir_ / "app",
                  options(lock_text(server_.base_url(), crypto::sha256_hex("other"))));
    const auto lines = capture.lines();
    // Must stop the test on a mismatch, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with(
        "[telva-desk] module Python non installé (nouvel essai au premier usage) : "
        "installation du module Python de l’application"))
        << lines[0];
  }
}

// --- Fallback environment -------------------------------------------------------------------

// A python3 that makes environments and "installs" packages, logging each call. With
// FAKE_VENV_HOLD set, making the environment waits until that file exists.
constexpr const char* kFakePython3 = R"(#!/bin/sh
echo "$*" >> "$FAKE_LOG"
if [ "$1 $2" = "-m venv" ]; then
  if [ -n "$FAKE_VENV_HOLD" ]; then
    while [ ! -e "$FAKE_VENV_HOLD" ]; do /bin/sleep 0.01; done
  fi
  # The interpreter comes first, as with the real venv, whose ensurepip step may then fail.
  /bin/mkdir -p "$3/bin" && /bin/cp "$0" "$3/bin/python3" || exit 1
  if [ -n "$FAKE_VENV_ERROR" ]; then echo "$FAKE_VENV_ERROR" >&2; exit 1; fi
  exit 0
fi
if [ "$1 $2 $3" = "-m pip install" ]; then
  if [ -n "$FAKE_PIP_ERROR" ]; then echo "$FAKE_PIP_ERROR" >&2; exit 1; fi
  exit 0
fi
exit 3
)";

// Runs the fallback with the fake python3 as the interpreter found on PATH. Its variables, set in
// env_, decide which step fails or waits, and its log shows what was run.
class Pyenv : public ::testing::Test {
 protected:
  Pyenv() {
    write_script(dir_ / "bin/python3", kFakePython3);
    // The first entry holds no python3, so the search must go on to the second. No system folder
    // is listed, which is why the fake script names /bin/mkdir, /bin/cp and /bin/sleep in full.
    env_.set("PATH", (dir_ / "empty").string() + ":" + (dir_ / "bin").string());
    env_.set("FAKE_LOG", (dir_ / "log").string());
  }
  PyenvOptions options() {
    PyenvOptions o;
    o.env = &env_;
    // Mixes comments, surrounding blanks and an empty line; two requirements remain,
    // python-docx>=1.1 and openpyxl>=3.1.
    o.requirements = "# office libraries\n  python-docx>=1.1  \n\nopenpyxl>=3.1\n#x\n";
    return o;
  }
  // One entry for each call of the fake interpreter. The log does not exist until the first call,
  // so a missing file reads as no calls.
  std::vector<std::string> log() {
    std::vector<std::string> out;
    std::istringstream in(stdfs::exists(dir_ / "log") ? read_file(dir_ / "log") : "");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  TempDir dir_;
  Env env_{{}};
};

TEST_F(Pyenv, PreparedOnceThenReadyUntilTheListChanges) {
  const stdfs::path app = dir_ / "app";
  const stdfs::path venv = app / "pyenv";
  auto python = ensure_pyenv(app, options());
  ASSERT_TRUE(python) << python.error();
  EXPECT_EQ(*python, venv / "bin/python3");
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "-m venv " + venv.string(),
                       "-m pip install --quiet --disable-pip-version-check python-docx>=1.1 "
                       "openpyxl>=3.1",
                   }));
  // The marker records the cleaned list, not the raw text: joined by line feeds, with none at the
  // end. Changing a comment therefore does not make the environment stale, but changing a version
  // does.
  EXPECT_EQ(read_file(venv / ".ready"), "python-docx>=1.1\nopenpyxl>=3.1");

  ASSERT_TRUE(ensure_pyenv(app, options()));
  EXPECT_EQ(log().size(), 2u) << "a ready environment runs nothing";

  // A marker from an older list: prepared again over itself.
  write_file(venv / ".ready", "python-docx>=1.0");
  ASSERT_TRUE(ensure_pyenv(app, options()));
  // Two calls from the first preparation plus two from this one; the ready environment in between
  // added none.
  EXPECT_EQ(log().size(), 4u);
  EXPECT_EQ(read_file(venv / ".ready"), "python-docx>=1.1\nopenpyxl>=3.1");
}

TEST_F(Pyenv, FailuresSayWhatToDo) {
  struct Case {
    const char* what;
    const char* variable;
    const char* value;
    std::string error;
  };
  // The Debian advice is added when the error speaks of ensurepip; other failures pass on the
  // tool's own message after the name of the step.
  const Case cases[] = {
      {"venv without ensurepip", "FAKE_VENV_ERROR",
       "The virtual environment was not created successfully because ensurepip is not available.",
       "création de l’environnement Python bureautique : The virtual environment was not "
       "created successfully because ensurepip is not available. — sur Debian/Ubuntu, installez "
       "le paquet manquant avec : sudo apt install python3-venv"},
      {"venv fails otherwise", "FAKE_VENV_ERROR", "Error: disque plein",
       "création de l’environnement Python bureautique : Error: disque plein"},
      {"pip fails", "FAKE_PIP_ERROR", "ERROR: No matching distribution",
       "installation des bibliothèques bureautiques : ERROR: No matching distribution"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir app;
    env_.set(c.variable, c.value);
    auto python = ensure_pyenv(app.path(), options());
    // Cleared before the next case: a venv error still set would stop the pip case one step too
    // early.
    env_.unset(c.variable);
    ASSERT_FALSE(python);
    EXPECT_EQ(python.error(), c.error);
    EXPECT_FALSE(exists_no_follow(app / "pyenv/.ready"));
  }

  // With no python3 on PATH the process cannot even start, which must give a hint about installing
  // Python instead of a bare system error.
  env_.set("PATH", (dir_ / "empty").string());
  auto missing = ensure_pyenv(dir_ / "app", options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "création de l’environnement Python bureautique : Fichier ou dossier introuvable (os "
            "error 2) (Python 3 est-il installé sur ce poste ?)");
}

TEST_F(Pyenv, TwoFirstUsesAtOncePrepareOneEnvironment) {
  const stdfs::path app = dir_ / "app";
  // The fake venv step loops until this file exists, so the first preparation cannot end before
  // the test allows it.
  env_.set("FAKE_VENV_HOLD", (dir_ / "release").string());
  // Both callers find the environment missing before the first one's preparation may end.
  std::latch both_found_it_missing(2);
  auto o = options();
  o.on_preparing = [&] { both_found_it_missing.count_down(); };
  auto first = std::async(std::launch::async, [&] { return ensure_pyenv(app, o); });
  auto second = std::async(std::launch::async, [&] { return ensure_pyenv(app, o); });
  both_found_it_missing.wait();
  // Written only after both callers passed the hook; earlier, the second could find a finished
  // environment and the wait between them would go untested.
  write_file(dir_ / "release", "");
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, app / "pyenv/bin/python3");
  EXPECT_EQ(*b, *a);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "-m venv " + (app / "pyenv").string(),
                       "-m pip install --quiet --disable-pip-version-check python-docx>=1.1 "
                       "openpyxl>=3.1",
                   }))
      << "one preparation; the other caller waited for it";
}

TEST_F(Pyenv, AFailedPreparationNeverLeavesAReadyMarker) {
  // An environment that was ready loses its interpreter; preparing it again fails half-way.
  // The interpreter that venv makes again must not pass for ready under the former marker.
  for (const char* variable : {"FAKE_VENV_ERROR", "FAKE_PIP_ERROR"}) {
    SCOPED_TRACE(variable);
    TempDir app;
    const stdfs::path venv = app / "pyenv";
    ASSERT_TRUE(ensure_pyenv(app.path(), options()));
    // The marker stays and still matches the list, so the missing interpreter is the sole reason
    // to prepare again.
    stdfs::remove(venv / "bin/python3");
    env_.set(variable, "en panne");
    ASSERT_FALSE(ensure_pyenv(app.path(), options()));
    env_.unset(variable);
    // The fake venv copies the interpreter back before it fails. Had the old marker been kept
    // until the end, the half-made environment would have both signs of being ready.
    EXPECT_FALSE(exists_no_follow(venv / ".ready"));
    // Starts the count afresh; the script appends and so creates the log again. Two lines then
    // mean that venv and pip both ran.
    stdfs::remove(dir_ / "log");
    auto again = ensure_pyenv(app.path(), options());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(log().size(), 2u) << "prepared again: venv and pip";
  }
}

TEST(Requirements, LinesOfTheList) {
  struct Case {
    const char* list;
    const char* lines;
  };
  // The last case covers Windows line ends, a tab behind a requirement and a final line without a
  // line feed.
  const Case cases[] = {
      {"", ""},
      {"# only a comment\n\n", ""},
      {"a>=1\r\n  b>=2\t\n# c\nd", "a>=1\nb>=2\nd"},
  };
  for (const auto& c : cases) EXPECT_EQ(requirement_lines(c.list), c.lines) << c.list;
  // The built-in list is what the fallback environment installs and what its marker records:
  // the worker's libraries with their lowest usable versions, nothing else.
  EXPECT_EQ(requirement_lines(embedded_requirements()),
            "python-docx>=1.1\npython-pptx>=1.0\nopenpyxl>=3.1\nxlrd>=2.0\nxlwt>=1.3\n"
            "pypdf>=5.0\nreportlab>=4.0\ncryptography>=42\ncertifi>=2024.2");
}

}  // namespace
}  // namespace telva::files
