/*
 * Runs install_bundle and extract_tar_gz on real folders under a temporary directory and compares
 * the disk afterwards with what was there before. Installed lays down the old version, make_tar_gz
 * builds the archives in memory, and tree_of, names_in and mode_of turn folders into plain values
 * that can be compared. InstallFaults chooses between the two ways of swapping folders and makes
 * one named step fail, so that both the success and the way back are exercised. After a refusal or
 * a failure the old version must still be in place.
 */
#include "shell/updater_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>

#include "support/release_signing.hpp"
#include "support/temp_dir.hpp"

namespace telva::shell {
namespace {

namespace stdfs = std::filesystem;
using testing::TarEntry;
using testing::TempDir;
using testing::make_tar_gz;
using testing::read_file;
using testing::write_file;
using Tree = std::map<std::string, std::string>;

// Every entry under `dir`: a file's content, "<dir>" or "-> target" for a link.
Tree tree_of(const stdfs::path& dir) {
  Tree t;
  // An error ends the walk instead of throwing, so a folder that does not exist yields an empty
  // tree.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = it->path().lexically_relative(dir).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be listed as "<dir>" and its target lost.
    if (it->is_symlink()) {
      t[rel] = "-> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      t[rel] = "<dir>";
    } else {
      t[rel] = read_file(it->path());
    }
  }
  return t;
}

// Directory order is unspecified, hence the sort. Names starting with a dot are listed too, so
// comparing with exactly {"telva"} also catches a leftover such as .telva.update.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const stdfs::path& p) {
  // lstat describes a link itself and not its target. The mask keeps the permission bits plus
  // setuid, setgid and sticky.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// old-only.txt has no counterpart in kNewTree, so equality with the new tree shows that the folder
// was replaced and not merged.
const Tree kOldTree = {
    {".telva-bundle", ""},
    {"telva-desk", "old program"},
    {"old-only.txt", "gone after the update"},
};

const Tree kNewTree = {
    {".telva-bundle", ""},
    {"telva-desk", "new program"},
    {"lib", "<dir>"},
    {"lib/data.txt", "v2"},
    {"lib/current", "-> data.txt"},
};

// Must unpack to exactly kNewTree, so the two change together.
std::vector<TarEntry> release_entries() {
  return {TarEntry::file(".telva-bundle", ""), TarEntry::file("telva-desk", "new program", 0755),
          TarEntry::dir("lib"), TarEntry::file("lib/data.txt", "v2"),
          TarEntry::symlink("lib/current", "data.txt")};
}

// An installation folder holding the old version, in a parent that holds nothing else.
struct Installed {
  // Members are initialised in the order they are declared: tmp has to precede the paths built
  // from it, and dir has to precede target.
  TempDir tmp;
  stdfs::path parent = tmp / "opt";
  stdfs::path dir = parent / "telva";
  stdfs::path outside = tmp / "outside";
  InstallTarget target{dir, "telva-desk"};

  Installed() {
    for (const auto& [name, content] : kOldTree) write_file(dir / name, content);
    stdfs::permissions(dir / "telva-desk", stdfs::perms(0755));
    // An unusual mode on purpose: a folder freshly created with 0755 could not pass for one that
    // kept its 0750.
    stdfs::permissions(dir, stdfs::perms(0750));
    stdfs::create_directories(outside);
  }
  // The old version is whole and nothing was left beside it or outside.
  void expect_untouched() const {
    EXPECT_EQ(tree_of(dir), kOldTree);
    EXPECT_EQ(names_in(parent), std::vector<std::string>{"telva"});
    EXPECT_TRUE(tree_of(outside).empty());
  }
};

InstallFaults failing_at(std::string step, bool without_exchange = false) {
  InstallFaults f;
  f.without_exchange = without_exchange;
  // The lambda holds its own copy of the step name because the returned faults outlive this call.
  // Steps with another name report success and the installation goes on.
  f.fail_step = [step](std::string_view s) -> Status {
    if (s == step) return fail("panne simulée");
    return {};
  };
  return f;
}

TEST(InstallBundle, ReplacesTheFolderAndLeavesNothingBeside) {
  for (bool without_exchange : {false, true}) {
    SCOPED_TRACE(without_exchange ? "two renames" : "atomic exchange");
    Installed inst;
    InstallFaults faults;
    faults.without_exchange = without_exchange;
    auto st = install_bundle(inst.target, make_tar_gz(release_entries()), faults);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(tree_of(inst.dir), kNewTree);
    EXPECT_EQ(names_in(inst.parent), std::vector<std::string>{"telva"});
    EXPECT_EQ(mode_of(inst.dir), 0750u) << "the folder keeps its permissions";
  }
}

// Each step is paired with the swap that performs it: "exchange" belongs to the atomic exchange,
// "move-old" and "move-new" to the two renames used when the exchange is switched off.
TEST(InstallBundle, FailureHalfWayLeavesTheOldVersionRunnable) {
  const struct {
    const char* step;
    bool without_exchange;
  } cases[] = {
      {"unpacked", false},
      {"exchange", false},
      {"move-old", true},
      {"move-new", true},  // the old folder had stepped aside and must come back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Installed inst;
    auto st = install_bundle(inst.target, make_tar_gz(release_entries()),
                             failing_at(c.step, c.without_exchange));
    ASSERT_FALSE(st);
    // Finding the simulated text proves that the named step was reached and that the installation
    // did not stop earlier for another reason.
    EXPECT_NE(st.error().find("panne simulée"), std::string::npos) << st.error();
    inst.expect_untouched();
    // tree_of compares contents but not modes, so the owner's execute bit is checked separately.
    EXPECT_EQ(mode_of(inst.dir / "telva-desk") & 0100, 0100u);
  }
}

TEST(InstallBundle, RefusedArchivesChangeNothing) {
  const auto base = release_entries();
  // The extra entries follow a complete, valid release, so they alone can be the reason for the
  // refusal.
  auto with = [&](std::vector<TarEntry> extra) {
    auto e = base;
    e.insert(e.end(), extra.begin(), extra.end());
    return make_tar_gz(e);
  };
  auto without = [&](std::string_view name) {
    std::vector<TarEntry> e;
    for (const auto& x : base) {
      if (x.name != name) e.push_back(x);
    }
    return make_tar_gz(e);
  };
  // Cut in the middle of a file's data (incompressible, so that half of the archive ends
  // inside it).
  std::mt19937 gen(42);
  // These 64 KiB far outweigh the small entries before them, which puts the middle of the archive
  // inside the noise. The fixed seed gives the same bytes on each run.
  std::string noise(64 * 1024, '\0');
  for (auto& ch : noise) ch = static_cast<char>(gen());
  const std::string full = with({TarEntry::file("lib/noise.bin", noise)});

  struct Case {
    const char* name;
    // A function and not a ready archive, because some entries name the outside folder, whose path
    // is known only once the loop has created its Installed.
    std::function<std::string(const Installed&)> archive;
    const char* error;  // part of the expected error
  };
  const Case cases[] = {
      {"no program", [&](const Installed&) { return without("telva-desk"); },
       "ne contient pas le programme « telva-desk »"},
      {"program not executable",
       [&](const Installed&) {
         return make_tar_gz({TarEntry::file(".telva-bundle", ""),
                             TarEntry::file("telva-desk", "x", 0644)});
       },
       "ne contient pas le programme"},
      {"program is a link",
       [&](const Installed&) {
         return make_tar_gz({TarEntry::file(".telva-bundle", ""),
                             TarEntry::file("real", "x", 0755),
                             TarEntry::symlink("telva-desk", "real")});
       },
       "ne contient pas le programme"},
      {"no marker", [&](const Installed&) { return without(".telva-bundle"); },
       "ne contient pas le fichier « .telva-bundle »"},
      {"not an archive", [&](const Installed&) { return std::string("plain text, no archive"); },
       "archive illisible"},
      {"cut short", [&](const Installed&) { return full.substr(0, full.size() / 2); },
       "archive illisible"},
      {"parent folder", [&](const Installed&) { return with({TarEntry::file("../escape", "x")}); },
       "chemin sortant du dossier refusé"},
      {"parent folder inside a name",
       [&](const Installed&) { return with({TarEntry::file("lib/../../../outside/x", "x")}); },
       "chemin sortant du dossier refusé"},
      {"absolute name",
       [&](const Installed& i) { return with({TarEntry::file((i.outside / "abs").string(), "x")}); },
       "chemin absolu refusé"},
      {"hard link out",
       [&](const Installed&) { return with({TarEntry::hardlink("h", "../../outside/x")}); },
       "chemin sortant du dossier refusé"},
      {"device", [&](const Installed&) { return with({{TarEntry::Type::char_device, "dev", {}, 0644}}); },
       "n'est ni un fichier"},
      {"fifo", [&](const Installed&) { return with({{TarEntry::Type::fifo, "pipe", {}, 0644}}); },
       "n'est ni un fichier"},
      {"write through a link",
       [&](const Installed& i) {
         // Order matters: the link is unpacked first, so following it would put "planted" in the
         // outside folder, which expect_untouched requires to be empty.
         return with({TarEntry::symlink("out", i.outside.string()),
                      TarEntry::file("out/planted", "x")});
       },
       "écriture de « out/planted » impossible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed inst;
    auto st = install_bundle(inst.target, c.archive(inst));
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
    inst.expect_untouched();
  }
}

TEST(InstallBundle, OnlyTheApplicationsOwnFolderIsReplaced) {
  Installed inst;
  stdfs::remove(inst.dir / ".telva-bundle");
  auto st = install_bundle(inst.target, make_tar_gz(release_entries()));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("fichier .telva-bundle absent"), std::string::npos) << st.error();
  EXPECT_EQ(tree_of(inst.dir).size(), kOldTree.size() - 1);
  EXPECT_EQ(names_in(inst.parent), std::vector<std::string>{"telva"});

  for (const auto& bad : {InstallTarget{"relative/telva", "telva-desk"},
                          InstallTarget{inst.dir, "../telva-desk"}, InstallTarget{inst.dir, ""},
                          InstallTarget{"/", "telva-desk"}}) {
    SCOPED_TRACE(bad.dir.string() + " " + bad.executable_name);
    EXPECT_FALSE(install_bundle(bad, make_tar_gz(release_entries())));
  }
}

TEST(InstallBundle, LeftoversOfACutShortAttemptAreCleared) {
  Installed inst;
  // Working folders stand beside the installation, named after it with a leading dot. Content left
  // in them must neither block the next attempt nor end up in the new version.
  write_file(inst.parent / ".telva.update" / "junk", "x");
  write_file(inst.parent / ".telva.previous" / "junk", "x");
  auto st = install_bundle(inst.target, make_tar_gz(release_entries()));
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(names_in(inst.parent), std::vector<std::string>{"telva"});
  EXPECT_EQ(tree_of(inst.dir), kNewTree);
}

TEST(ExtractTarGz, SpecialBitsAreNotRestored) {
  TempDir tmp;
  // 06755 is setuid and setgid on top of 0755, and 01777 is sticky on top of 0777. Masking with
  // 07000 isolates those bits: 06000 and 01000 in the archive, 0 expected on disk.
  auto st = extract_tar_gz(make_tar_gz({TarEntry::file("prog", "x", 06755),
                                        TarEntry::dir("shared", 01777)}),
                           tmp.path());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(mode_of(tmp / "prog") & 07000, 0u);
  EXPECT_EQ(mode_of(tmp / "prog") & 0100, 0100u);
  EXPECT_EQ(mode_of(tmp / "shared") & 07000, 0u);
}

TEST(ExtractTarGz, LimitsBoundWhatAnArchiveUnpacksTo) {
  const std::string archive = make_tar_gz(
      {TarEntry::file("a", std::string(1000, 'a')), TarEntry::file("b", std::string(1000, 'b'))});
  // The archive holds 2 entries and 1000 + 1000 = 2000 bytes. Both limits are inclusive: {2, 2000}
  // just fits, while one entry less or one byte less is refused.
  const struct {
    ExtractLimits limits;
    bool ok;
  } cases[] = {
      {{2, 2000}, true},
      {{1, 2000}, false},
      {{2, 1999}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.limits.max_entries) + " " + std::to_string(c.limits.max_bytes));
    TempDir tmp;
    auto st = extract_tar_gz(archive, tmp.path(), c.limits);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error());
    if (!c.ok) {
      EXPECT_NE(st.error().find("archive refusée : plus de"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace telva::shell
