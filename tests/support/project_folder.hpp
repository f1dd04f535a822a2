// A project folder for the tests of paths that come from outside: {root}/proj, and beside it
// {root}/outside/secret.txt holding "secret", which nothing reached from the project may read or
// change. The root is a fresh temporary folder named by its canonical path.
#pragma once

#include <string>

#include "files/fileops_io.hpp"
#include "support/temp_dir.hpp"

namespace telva::testing {

class ProjectBesideSecret {
 public:
  ProjectBesideSecret();

  // The symbolic link proj/{name} pointing at `target`.
  void link(const std::string& target, const std::string& name) const;

  // Files in proj (notes.txt, sub/a.txt), a sibling folder whose name starts with the
  // project's (proj2/y.md), and links that try every way out: to the outside folder (docs), to
  // a missing file outside (out_missing), nowhere (dangling), through a chain (chain1 -> chain2
  // -> outside), inside (in -> sub), to the parent (up), in a loop (loop1 <-> loop2); and a
  // named pipe (fifo). Call it under ASSERT_NO_FATAL_FAILURE.
  void add_ways_out() const;

  // The project folder as a project opening on it pins it.
  files::ProjectFolder pinned() const;

  TempDir tmp;
  const std::string root;
  const std::string proj;
  const std::string secret;
};

}  // namespace telva::testing
