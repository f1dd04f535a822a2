#include "index/rag_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <set>
#include <unordered_set>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace telva::index {
namespace {

constexpr std::array<std::string_view, 27> kIndexableExtensions = {
    "md",  "markdown", "txt",  "csv",  "tsv", "rst",  "log",  "json",  "xml",
    "yml", "yaml",     "srt",  "vtt",  "pdf", "doc",  "docx", "ppt",   "pptx",
    "xls", "xlsx",     "xlsm", "odt",  "ods", "odp",  "pages", "numbers", "key"};

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool skipped_directory(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  return name.starts_with('.') || name == "node_modules" || name == "__pycache__";
}

// The canonical form of a path (links resolved), or the system's error.
Result<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail(fs::errno_text(errno));
  return std::string(resolved.get());
}

std::int64_t whole_seconds(const struct stat& st) {
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

class Walk {
 public:
  explicit Walk(std::string root) : root_(std::move(root)) {}

  std::vector<WalkedFile> run() {
    std::vector<std::string> stack{root_};
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      if (!list(dir, stack)) break;  // the entry limit was passed
    }
    return std::move(files_);
  }

 private:
  // Lists one directory, unless it was listed already (reached again through a link); false
  // once the entry limit is passed.
  bool list(const std::string& dir, std::vector<std::string>& stack) {
    std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
    if (!d) return true;
    struct stat self{};
    if (::fstat(::dirfd(d.get()), &self) != 0 ||
        !visited_.emplace(self.st_dev, self.st_ino).second) {
      return true;
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (!e) return true;  // the end, or a listing that failed part-way
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++entries_ > kWalkEntryLimit) return false;
      // The listing's own type spares the metadata of the entries that need none: a directory
      // is entered as it would be after its metadata, and a regular file that cannot be
      // indexed is passed over either way. Other types (links, unknown) are looked at.
      if (e->d_type == DT_DIR) {
        if (!skipped_directory(name)) stack.push_back(join(dir, name));
        continue;
      }
      if (e->d_type == DT_REG && !is_indexable_name(name)) continue;
      std::string path = join(dir, name);
      struct stat own{};
      // Looked up in the open directory: no walk of the whole path for every entry.
      if (::fstatat(::dirfd(d.get()), e->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(own.st_mode)) {
        auto target = canonical(path);
        if (!target || !fs::starts_with_components(*target, root_)) continue;
        struct stat st{};
        if (::stat(target->c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          directory(*target, file_name_of(*target), stack);
        } else if (S_ISREG(st.st_mode)) {
          file(*target, file_name_of(*target), st);
        }
      } else if (S_ISDIR(own.st_mode)) {
        directory(path, name, stack);
      } else if (S_ISREG(own.st_mode)) {
        file(path, name, own);  // not a link: its own metadata is its target's
      }
    }
  }

  static std::string join(const std::string& dir, std::string_view name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path += dir;
    if (dir != "/") path += '/';
    path += name;
    return path;
  }

  void directory(const std::string& path, std::string_view name, std::vector<std::string>& stack) {
    if (!skipped_directory(name)) stack.push_back(path);
  }

  void file(const std::string& path, std::string_view name, const struct stat& st) {
    if (!is_indexable_name(name)) return;
    WalkedFile f;
    f.mtime = whole_seconds(st);
    f.size = static_cast<std::uint64_t>(st.st_size);
    if (!fs::starts_with_components(path, root_) || path.size() <= root_.size()) return;
    const std::size_t cut = root_ == "/" ? 1 : root_.size() + 1;
    f.path = text::from_utf8_lossy(std::string_view(path).substr(cut));
    // A file reached again through a link to it is listed once.
    if (!listed_.insert(f.path).second) return;
    files_.push_back(std::move(f));
  }

  const std::string root_;
  std::size_t entries_ = 0;
  std::vector<WalkedFile> files_;
  std::set<std::pair<dev_t, ino_t>> visited_;  // the directories listed
  std::unordered_set<std::string> listed_;      // the paths of files_
};

}  // namespace

bool is_indexable_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 8 || !text::is_valid_utf8(ext)) return false;
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kIndexableExtensions.begin(), kIndexableExtensions.end(), lower) !=
         kIndexableExtensions.end();
}

Result<std::vector<WalkedFile>> walk_project_files(const files::ProjectFolder& folder) {
  // The walk lists by path, from the folder found as it opened; every file it lists is then
  // read through the folder's own checks (fileops).
  if (auto held = files::open_project_folder(folder); !held) return fail(held.error().text);
  return Walk(folder.path).run();
}

}  // namespace telva::index
