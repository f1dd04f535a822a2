/*
 * Builds small tar.gz archives in memory, unpacks them into a throwaway folder, and checks what
 * reached the disk and which error came back. A Scene supplies the destination plus a neighbouring
 * folder that must stay as it was, and the tables of hostile entries run against a fresh Scene per
 * case so that no case sees another's leftovers. Most archives come from make_tar_gz, while
 * tar_header, padded and gzip assemble one by hand for a layout that writer does not produce.
 * Errors are matched by a fragment of their French text, so rewording a message in the extractor
 * means changing the tables here.
 */
#include "core/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

#include "support/release_signing.hpp"
#include "support/temp_dir.hpp"

namespace telva::tar {
namespace {

namespace stdfs = std::filesystem;
using testing::TarEntry;
using testing::TempDir;
using testing::make_tar_gz;
using testing::read_file;
using testing::write_file;

// symlink_status looks at the name itself, so a dangling link counts as present where exists()
// would say no. A lookup that fails for some reason other than absence also yields a type
// different from not_found and counts as present, which makes the EXPECT_FALSE on it fail rather
// than pass by accident.
bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found;
}

// Uses lstat, so for a link this is the link's own mode. The mask 07777 keeps the set-id and
// sticky bits next to the nine permission bits; with 0777 the checks that those bits were dropped
// could not fail.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every name under `dir`, sorted.
std::vector<std::string> names_under(const stdfs::path& dir) {
  std::vector<std::string> out;
  // The iterator lists links but does not descend into linked folders, so a link to a folder shows
  // up as a single name.
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// A destination folder and, beside it, a folder holding one file that no archive may reach.
struct Scene {
  // Must stay the first member: dest and outside are initialised from it, and members are
  // initialised in order of declaration.
  TempDir tmp;
  stdfs::path dest = tmp / "dest";
  stdfs::path outside = tmp / "outside";
  Scene() {
    stdfs::create_directories(dest);
    write_file(outside / "secret", "keep");
  }
  // Looks for three kinds of damage: a new name in outside, changed content in secret, and a new
  // name beside dest. The last one catches an entry such as "../escape", which would land directly
  // in tmp and give dest, escape, outside. The checks are non-fatal, so one run reports all of
  // them.
  void expect_outside_untouched() const {
    EXPECT_EQ(names_under(outside), std::vector<std::string>{"secret"});
    EXPECT_EQ(read_file(outside / "secret"), "keep");
    std::vector<std::string> beside;
    for (const auto& e : stdfs::directory_iterator(tmp.path())) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"dest", "outside"}));
  }
};

struct Hostile {
  const char* what;
  // Takes the Scene because absolute names and targets depend on the temporary path, known only
  // once the Scene exists.
  std::function<std::vector<TarEntry>(const Scene&)> entries;
  const char* refusal;  // part of the error when unsafe entries are refused
};

// Relative cases are counted from where the name or link would live. "a/../../outside/secret" goes
// into a, back to dest, up to tmp, then into outside. The link a/s starts in dest/a, so
// "../../outside" is enough to get out, while "b/../../../outside" needs one more step up because
// b is undone first. A new row is run by both the refusing and the skipping test.
const Hostile kHostile[] = {
    {"parent folder", [](const Scene&) { return std::vector{TarEntry::file("../escape", "x")}; },
     "chemin sortant du dossier refusé : « ../escape »"},
    {"parent folder inside a name",
     [](const Scene&) { return std::vector{TarEntry::file("a/../../outside/secret", "x")}; },
     "chemin sortant du dossier refusé"},
    {"absolute name",
     [](const Scene& s) { return std::vector{TarEntry::file((s.outside / "abs").string(), "x")}; },
     "chemin absolu refusé"},
    {"hard link climbing out",
     [](const Scene&) { return std::vector{TarEntry::hardlink("h", "../outside/secret")}; },
     "chemin sortant du dossier refusé : « ../outside/secret »"},
    {"hard link to an absolute name",
     [](const Scene& s) {
       return std::vector{TarEntry::hardlink("h", (s.outside / "secret").string())};
     },
     "chemin absolu refusé"},
    {"hard link to the folder itself",
     [](const Scene&) { return std::vector{TarEntry::hardlink("h", "./")}; },
     "lien vers le dossier lui-même : « h »"},
    {"symbolic link to an absolute target",
     [](const Scene& s) { return std::vector{TarEntry::symlink("s", s.outside.string())}; },
     "lien symbolique sortant du dossier refusé : « s »"},
    {"symbolic link climbing above the folder",
     [](const Scene&) { return std::vector{TarEntry::symlink("a/s", "../../outside")}; },
     "lien symbolique sortant du dossier refusé : « a/s »"},
    {"symbolic link climbing after a name",
     [](const Scene&) { return std::vector{TarEntry::symlink("a/s", "b/../../../outside")}; },
     "lien symbolique sortant du dossier refusé"},
    {"symbolic link without target",
     [](const Scene&) { return std::vector{TarEntry::symlink("s", "")}; },
     "lien symbolique sans cible"},
    {"device",
     [](const Scene&) { return std::vector{TarEntry{TarEntry::Type::char_device, "dev"}}; },
     "« dev » n'est ni un fichier, ni un dossier, ni un lien"},
    {"fifo", [](const Scene&) { return std::vector{TarEntry{TarEntry::Type::fifo, "a/pipe"}}; },
     "« a/pipe » n'est ni un fichier"},
};

// The hostile entry stands between two harmless ones.
std::string archive_with(const Scene& s, const Hostile& h) {
  // The entries before the hostile one show that unpacking had begun, and last.txt after it tells
  // whether unpacking went on. Folder a also exists by then, so cases named a/s or a/pipe have
  // their parent in place.
  std::vector<TarEntry> entries = {TarEntry::dir("a"), TarEntry::file("a/first.txt", "1")};
  for (auto& e : h.entries(s)) entries.push_back(std::move(e));
  entries.push_back(TarEntry::file("last.txt", "2"));
  return make_tar_gz(entries);
}

// Each refusal must carry both the common prefix and the case's own fragment. last.txt must be
// absent, but nothing is asked about a/first.txt: entries ahead of the refused one may already be
// on disk.
TEST(ExtractTarGz, UnsafeEntriesAreRefusedAndNothingLeavesTheFolder) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.what);
    Scene s;
    auto st = extract_tar_gz(archive_with(s, h), s.dest, {.on_unsafe = OnUnsafe::refuse});
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("archive refusée : "), std::string::npos) << st.error();
    EXPECT_NE(st.error().find(h.refusal), std::string::npos) << st.error();
    EXPECT_FALSE(exists_no_follow(s.dest / "last.txt")) << "unpacking stops at the refusal";
    s.expect_outside_untouched();
  }
}

TEST(ExtractTarGz, UnsafeEntriesAreSkippedAndTheRestUnpacked) {
  for (const auto& h : kHostile) {
    SCOPED_TRACE(h.what);
    Scene s;
    auto st = extract_tar_gz(archive_with(s, h), s.dest, {.on_unsafe = OnUnsafe::skip});
    ASSERT_TRUE(st) << st.error();
    // The full listing is compared, so a skipped entry may not leave even an empty file or a
    // dangling link behind.
    EXPECT_EQ(names_under(s.dest), (std::vector<std::string>{"a", "a/first.txt", "last.txt"}));
    EXPECT_EQ(read_file(s.dest / "last.txt"), "2");
    s.expect_outside_untouched();
  }
}

TEST(ExtractTarGz, NothingIsWrittenThroughALink) {
  // Where links may lead anywhere, the link is made but writing through it still fails; and
  // a link inside the folder cannot be used to write either.
  const struct {
    const char* what;
    // False lets the link to outside be created, which leaves the later write as the thing under
    // test. True is enough for the second case, whose link stays inside the folder.
    bool confine_symlinks;
    std::function<std::vector<TarEntry>(const Scene&)> entries;
    const char* error;
  } cases[] = {
      {"link out, then a file through it", false,
       [](const Scene& s) {
         // The file entry names the secret that already exists, so a write that followed the link
         // would turn "keep" into "replaced" and show up in expect_outside_untouched.
         return std::vector{TarEntry::symlink("out", s.outside.string()),
                            TarEntry::file("out/secret", "replaced")};
       },
       "écriture de « out/secret » impossible"},
      {"link inside, then a file through it", true,
       [](const Scene&) {
         return std::vector{TarEntry::dir("real"), TarEntry::symlink("in", "real"),
                            TarEntry::file("in/x", "x")};
       },
       "écriture de « in/x » impossible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both modes must fail: skip applies to entries judged unsafe, and does not turn a write that
    // fails into a skipped entry.
    for (OnUnsafe mode : {OnUnsafe::refuse, OnUnsafe::skip}) {
      Scene s;
      auto st = extract_tar_gz(make_tar_gz(c.entries(s)), s.dest,
                               {.on_unsafe = mode, .confine_symlinks = c.confine_symlinks});
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
      s.expect_outside_untouched();
    }
  }
}

TEST(ExtractTarGz, UnpacksFilesFoldersAndLinksThatStayInside) {
  Scene s;
  // Mixes names with and without "./", and gives lib no folder entry of its own, so the extractor
  // has to create that parent. The hard link comes after lib/data.txt because the file it names
  // must exist by then.
  const std::string archive = make_tar_gz({
      TarEntry::dir("."),
      TarEntry::dir("./bin"),
      TarEntry::file("./bin/tool", "#!/bin/sh\n", 06755),
      TarEntry::dir("shared", 01777),
      TarEntry::file("lib/data.txt", "data", 0640),  // its folder comes without an entry
      TarEntry::symlink("bin/alias", "tool"),
      TarEntry::symlink("lib/up", "../bin/tool"),
      TarEntry::hardlink("lib/copy.txt", "./lib/data.txt"),
  });
  // No options are passed, so the modes below describe the defaults. With a umask of 022, for
  // instance, 0777 on shared would come out as 0755 if the default filtered permissions.
  auto st = extract_tar_gz(archive, s.dest);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_file(s.dest / "bin/tool"), "#!/bin/sh\n");
  EXPECT_EQ(mode_of(s.dest / "bin/tool"), 0755u) << "set-id bits dropped";
  EXPECT_EQ(mode_of(s.dest / "shared"), 0777u) << "sticky bit dropped";
  EXPECT_EQ(mode_of(s.dest / "lib/data.txt"), 0640u);
  EXPECT_EQ(stdfs::read_symlink(s.dest / "bin/alias"), "tool");
  EXPECT_EQ(stdfs::read_symlink(s.dest / "lib/up"), "../bin/tool");
  // equivalent compares file identity, not content, so a copy of data.txt would fail here even
  // though the next check would accept it.
  EXPECT_TRUE(stdfs::equivalent(s.dest / "lib/copy.txt", s.dest / "lib/data.txt"));
  EXPECT_EQ(read_file(s.dest / "lib/copy.txt"), "data");
  s.expect_outside_untouched();
}

TEST(ExtractTarGz, PermissionsExactOrFilteredByTheUmask) {
  const std::string archive = make_tar_gz({TarEntry::file("f", "x", 0666)});
  // The umask belongs to the whole process, so it is saved here and put back after the loop.
  // Filtering 0666 by 027 clears group write and all bits for others, which gives 0640.
  const mode_t old = ::umask(027);
  for (const auto& [exact, mode] : {std::pair{true, 0666u}, std::pair{false, 0640u}}) {
    SCOPED_TRACE(exact ? "exact" : "umask");
    Scene s;
    auto st = extract_tar_gz(archive, s.dest, {.exact_permissions = exact});
    // EXPECT rather than ASSERT: a fatal failure would return from the test before the old umask
    // is restored, and later tests would create files under 027.
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(mode_of(s.dest / "f"), mode);
  }
  ::umask(old);
}

// One 512-byte tar header block.
std::string tar_header(std::string_view name, char type, std::size_t size,
                       std::string_view link = {}) {
  // Starting from zero bytes supplies the terminators and the unused fields, so the steps below
  // write just the fields they need.
  std::string h(512, '\0');
  // Replaces as many bytes as it inserts, so the block keeps its 512 bytes as long as the value
  // fits before the end. A value longer than its field would overwrite the next one.
  auto put = [&](std::size_t at, std::string_view v) { h.replace(at, v.size(), v); };
  // Writes width - 1 zero-padded octal digits and leaves the last byte of the field alone as
  // terminator: a size of 9 in 12 bytes becomes "00000000011".
  auto octal = [](std::size_t v, int width) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*zo", width - 1, v);
    return std::string(buf);
  };
  put(0, name);
  put(100, octal(0644, 8));
  put(108, octal(0, 8));
  put(116, octal(0, 8));
  put(124, octal(size, 12));
  put(136, octal(1700000000, 12));
  // The checksum is defined with its own field read as eight spaces, so these must be in place
  // before the bytes are added up.
  put(148, "        ");
  h[156] = type;
  put(157, link);
  // The literal is split so that "\0" is not read together with the digits as the single escape
  // "\000", and the length is given because the text holds a zero byte.
  put(257, std::string_view("ustar\0" "00", 8));
  unsigned sum = 0;
  // Taken as unsigned char so that bytes above 127 add their value instead of subtracting.
  for (unsigned char c : h) sum += c;
  // Six digits go over the first six spaces; the two that remain close the field.
  put(148, octal(sum, 7));
  return h;
}

std::string padded(std::string data) {
  // Rounds up to whole 512-byte blocks: 8 bytes become 512, while 512 and 0 stay as they are.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

std::string gzip(const std::string& raw) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format writes the body of one regular entry without any framing, so the gzip stream
  // holds exactly the tar bytes passed in.
  archive_write_set_format_raw(a);
  // Returning n tells libarchive that the whole buffer was taken; a smaller count would make it
  // offer the rest again.
  auto on_write = [](struct archive*, void* ud, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(ud)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, on_write, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error("archive_write_open");
  }
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(raw.size()));
  archive_write_header(a, e);
  archive_write_data(a, raw.data(), raw.size());
  archive_entry_free(e);
  // Closing flushes what the compressor still holds into out, so it must come before out is
  // returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// An archive whose hard link carries a body of its own, as the pax format allows (the
// library's own writer never makes one).
std::string hard_link_with_body() {
  // A pax record starts with its own total length: two digits, a space, "size=9" and the newline
  // make 10.
  const std::string record = "10 size=9\n";
  // Block order matters: the 'x' header applies to the entry right after it, here the hard link,
  // and its record restates the 9 bytes of "rewritten". Two zero blocks, 1024 bytes, end the
  // archive.
  return gzip(tar_header("data.txt", '0', 8) + padded("original") +
              tar_header("PaxHeaders/copy.txt", 'x', record.size()) + padded(record) +
              tar_header("copy.txt", '1', 9, "data.txt") + padded("rewritten") +
              std::string(1024, '\0'));
}

TEST(ExtractTarGz, AHardLinkNeverRewritesTheFileItNames) {
  Scene s;
  auto st = extract_tar_gz(hard_link_with_body(), s.dest);
  ASSERT_TRUE(st) << st.error();
  // Both names share one file, so writing the link's body through copy.txt would have changed
  // data.txt too.
  EXPECT_EQ(read_file(s.dest / "data.txt"), "original");
  EXPECT_TRUE(stdfs::equivalent(s.dest / "copy.txt", s.dest / "data.txt"));
}

TEST(ExtractTarGz, DestinationReachedThroughALink) {
  Scene s;
  // The target is relative and is resolved from the link's own folder, so via leads to dest. The
  // link also stands beside dest, which is why expect_outside_untouched, with its fixed list of
  // two names, is not called here.
  stdfs::create_directory_symlink("dest", s.tmp / "via");
  auto st = extract_tar_gz(make_tar_gz({TarEntry::file("a/f", "x")}), s.tmp / "via");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_file(s.dest / "a/f"), "x");
}

TEST(ExtractTarGz, UnreadableArchivesAndFiles) {
  // Built once and shared: one case halves its compressed bytes, another unpacks it whole into a
  // folder that does not exist.
  const std::string whole = make_tar_gz({TarEntry::file("f", std::string(100000, 'x'))});
  TempDir tmp;
  write_file(tmp / "plain.txt", "not an archive");
  const struct {
    const char* what;
    std::function<Status(const stdfs::path& dest)> run;
    const char* error;
  } cases[] = {
      {"text", [](const stdfs::path& d) { return extract_tar_gz("plain text", d); },
       "archive illisible : "},
      {"cut short",
       [&](const stdfs::path& d) { return extract_tar_gz(whole.substr(0, whole.size() / 2), d); },
       "archive illisible : "},
      {"file holding text",
       [&](const stdfs::path& d) { return extract_tar_gz_file(tmp / "plain.txt", d); },
       "archive illisible : "},
      {"missing file",
       [&](const stdfs::path& d) { return extract_tar_gz_file(tmp / "absent.tar.gz", d); },
       "absent.tar.gz : Fichier ou dossier introuvable"},
      {"missing destination",
       [&](const stdfs::path&) { return extract_tar_gz(whole, tmp / "no-such-folder"); },
       "no-such-folder : Fichier ou dossier introuvable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scene s;
    auto st = c.run(s.dest);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
  }
}

}  // namespace
}  // namespace telva::tar
