/*
 * Builds a project folder with a secret file beside it, fills it on request with links and other
 * entries, and pins it for the code under test.
 */
#include "support/project_folder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace telva::testing {

namespace stdfs = std::filesystem;

// Each path is built from the member declared before it or from root, so the declaration order of
// tmp, root, proj and secret must stay.
ProjectBesideSecret::ProjectBesideSecret()
    : root(stdfs::canonical(tmp.path()).string()),
      proj(root + "/proj"),
      secret(root + "/outside/secret.txt") {
  stdfs::create_directories(proj);
  write_file(secret, "secret");
}

void ProjectBesideSecret::link(const std::string& target, const std::string& name) const {
  // The target need not exist, and a relative one is resolved from proj, the folder that holds the
  // link.
  stdfs::create_symlink(target, proj + "/" + name);
}

void ProjectBesideSecret::add_ways_out() const {
  write_file(proj + "/notes.txt", "notes");
  write_file(proj + "/sub/a.txt", "a");
  write_file(root + "/proj2/y.md", "voisin");
  link("../outside", "docs");
  link(root + "/outside/missing.txt", "out_missing");
  link("nowhere", "dangling");
  link("chain2", "chain1");
  link("../outside", "chain2");
  link("sub", "in");
  link("..", "up");
  link("loop2", "loop1");
  link("loop1", "loop2");
  ASSERT_EQ(::mkfifo((proj + "/fifo").c_str(), 0600), 0);
}

files::ProjectFolder ProjectBesideSecret::pinned() const {
  auto pinned = files::pin_folder(proj);
  EXPECT_TRUE(pinned) << pinned.error().text;
  return pinned.value_or(files::ProjectFolder{proj});
}

}  // namespace telva::testing
