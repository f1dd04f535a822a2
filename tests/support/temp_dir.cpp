/*
 * Creates and removes the temporary folders of tests, and writes and reads fixture files in binary
 * mode so that their bytes stay unchanged.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace telva::testing {

TempDir::TempDir() {
  std::filesystem::path base;
  if (const char* t = std::getenv("TELVA_TEST_TMP")) {
    base = t;
  } else {
    base = std::filesystem::temp_directory_path();
  }
  std::filesystem::create_directories(base);
  // mkdtemp replaces the X's in place, so `templ` must be writable and holds the real folder name
  // afterwards.
  std::string templ = (base / "t-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so that removal works after permission tests.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows symbolic links, so a link is skipped to leave its target alone,
    // which may lie outside this folder.
    if (!it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  // A bare file name has an empty parent path, which leaves nothing to create.
  if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary);
  f << content;
}

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace telva::testing
