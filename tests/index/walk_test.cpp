/*
 * Builds small folder trees on disk and checks which files the project walk lists, under which
 * path, with which time and size. Each tree is pinned first and then walked, and the paths are
 * compared in sorted order, because the file system gives no fixed order of entries. The trees
 * cover names and skipped folders, links that leave the project or form loops, and the limit on
 * the number of entries.
 */
#include "index/rag_walk.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.hpp"

namespace telva::index {
namespace {

// The folder as a project opening on it pins it.
files::ProjectFolder pinned(const std::filesystem::path& folder) {
  // canonical() throws for a folder that does not exist, so the test of an absent folder calls
  // pinned_now directly.
  return files::pinned_now(std::filesystem::canonical(folder).string());
}

using testing::TempDir;
using testing::write_file;

// Sorting keeps duplicates, so a file listed twice still makes the comparison fail.
std::vector<std::string> sorted_paths(const std::vector<WalkedFile>& files) {
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Sets access and modification time alike. On a link it would change the link itself, not its
// target.
void set_mtime(const std::filesystem::path& p, std::int64_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(Walk, IndexableNames) {
  // The last suffix decides, in any case, so "notes.tar.gz" and "a.md.bak" are out. A leading dot
  // does not exclude a name, but ".bashrc" has no suffix that counts.
  const std::pair<std::string, bool> cases[] = {
      {"a.md", true},        {"B.PDF", true},        {"c.Docx", true},   {"t.numbers", true},
      {".hidden.md", true},  {"..x.txt", true},      {".bashrc", false}, {"notes.tar.gz", false},
      {"a.", false},         {"md", false},          {"a.md.bak", false}, {"a.\xff", false},
      {"été.KEY", true},     {"x.markdown", true},   {"x.mdx", false},
  };
  for (const auto& [name, indexable] : cases) EXPECT_EQ(is_indexable_name(name), indexable) << name;
}

TEST(Walk, FilesDirectoriesAndMetadata) {
  TempDir tmp;
  const auto root = tmp / "projet";
  // Files in .git, node_modules, __pycache__ and .cache must not be listed, and node_modules is
  // skipped below the top as well. A dot in front is not enough to skip a folder: the one named
  // "." and a stray byte is walked.
  for (const char* f : {"a.md", "B.PDF", ".bashrc", "notes.tar.gz", ".hidden.md", "sub/c.docx",
                        "sub/deep/d.txt", ".git/x.md", "node_modules/y.md", "__pycache__/z.md",
                        ".cache/w.md", "sub/node_modules/v.md", "noext", "caf\xe9.md",
                        ".\xff/dans-dossier-illisible.md"}) {
    write_file(root / f, "contenu");
  }
  // A pipe with an indexable name: only its type keeps it out of the list, and opening it to read
  // would block until a writer came.
  ASSERT_EQ(::mkfifo((root / "tube.md").c_str(), 0600), 0);
  // One nanosecond short of the next second: the expected time is 1700000000, so the fraction is
  // cut off, not rounded. The size 7 is that of "contenu".
  set_mtime(root / "a.md", 1700000000, 999999999);
  set_mtime(root / "B.PDF", -5);

  auto walked = walk_project_files(pinned(root));
  ASSERT_TRUE(walked) << walked.error();
  // Bytes that are not UTF-8 come out as U+FFFD, the three bytes EF BF BD, so a listed path is not
  // always the name on disk.
  EXPECT_EQ(sorted_paths(*walked),
            (std::vector<std::string>{".hidden.md", ".\xEF\xBF\xBD/dans-dossier-illisible.md",
                                      "B.PDF", "a.md", "caf\xEF\xBF\xBD.md", "sub/c.docx",
                                      "sub/deep/d.txt"}));
  for (const auto& f : *walked) {
    if (f.path == "a.md") {
      EXPECT_EQ(f, (WalkedFile{"a.md", 1700000000, 7}));
    } else if (f.path == "B.PDF") {
      EXPECT_EQ(f.mtime, 0);  // before the epoch
    }
  }
  // Last directory found, first walked: a directory's files come before those of the
  // directories it holds.
  const auto pos = [&](std::string_view p) {
    return std::find_if(walked->begin(), walked->end(), [&](auto& f) { return f.path == p; }) -
           walked->begin();
  };
  // Compares places in the unsorted result, as the sorted copy would hide the order of the walk.
  EXPECT_LT(pos("sub/c.docx"), pos("sub/deep/d.txt"));

  const std::string absent = std::filesystem::canonical(tmp.path()).string() + "/absent";
  auto missing = walk_project_files(files::pinned_now(absent));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), files::folder_gone_text(absent));
  // The string has 7 characters with a NUL in the middle. Read as a C string it would be "/tmp", a
  // folder that exists, so the walk must fail rather than list that one.
  EXPECT_FALSE(walk_project_files(files::pinned_now(std::string("/tmp\0/x", 7))));
}

TEST(Walk, Links) {
  TempDir tmp;
  const auto root = tmp / "projet";
  write_file(root / "sub/c.md", "x");
  write_file(tmp / "dehors/secret.md", "x");
  // This link and the next lead out of the project, one to a file and one to a folder; neither may
  // bring in secret.md.
  std::filesystem::create_symlink(tmp / "dehors/secret.md", root / "fuite.md");
  std::filesystem::create_symlink(tmp / "dehors", root / "fuite");
  std::filesystem::create_symlink(root / "sub/c.md", root / "lien.md");
  // A relative target is resolved from the folder that holds the link, so this one reaches
  // root/sub.
  std::filesystem::create_symlink("sub", root / "raccourci");
  std::filesystem::create_symlink(root / "absent.md", root / "cassé.md");
  std::filesystem::create_symlink(root / "sub/c.md", root / "lien.bin");  // the target's name counts

  auto walked = walk_project_files(pinned(root));
  ASSERT_TRUE(walked) << walked.error();
  // Through a link, a file is listed under its own path, once (reached directly, by the two
  // file links and by the directory link); nothing outside the folder.
  EXPECT_EQ(sorted_paths(*walked), (std::vector<std::string>{"sub/c.md"}));
}

TEST(Walk, EachFolderIsListedOnceHoweverALinkReachesIt) {
  TempDir tmp;
  const auto root = tmp / "projet";
  for (const char* f : {"a.md", "b.pdf", "sub/c.docx", "sub/deep/d.txt", "autre/e.md"}) {
    write_file(root / f, "x");
  }
  // boucle leads back to the root and remonte from sub/deep up to sub. A walk that entered them
  // afresh each time would go round in circles, and vers-sub and profond would list the same files
  // again.
  std::filesystem::create_symlink(".", root / "boucle");
  std::filesystem::create_symlink("..", root / "sub/deep/remonte");
  std::filesystem::create_symlink("../sub", root / "autre/vers-sub");
  std::filesystem::create_symlink("sub/deep", root / "profond");
  auto walked = walk_project_files(pinned(root));
  ASSERT_TRUE(walked) << walked.error();
  EXPECT_EQ(sorted_paths(*walked), (std::vector<std::string>{"a.md", "autre/e.md", "b.pdf",
                                                             "sub/c.docx", "sub/deep/d.txt"}));
}

// Runs at the limit exactly, then one file above it. Both give kWalkEntryLimit files and no error:
// the walk stops there and keeps what it has.
TEST(Walk, EntryLimit) {
  for (std::size_t extra : {0u, 1u}) {
    // A new folder for each pass, so the files of the first are not counted in the second.
    TempDir tmp;
    const auto root = tmp / "projet";
    std::filesystem::create_directories(root);
    for (std::size_t i = 0; i < kWalkEntryLimit + extra; ++i) {
      // Empty files are enough, as only entries are counted. Each descriptor is closed at once, or
      // a large limit could use up those the process may hold.
      const int fd = ::open((root / (std::to_string(i) + ".txt")).c_str(),
                            O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    auto walked = walk_project_files(pinned(root));
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->size(), kWalkEntryLimit) << extra;
  }
}

}  // namespace
}  // namespace telva::index
