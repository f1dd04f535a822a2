/*
 * Turns callers' paths into absolute paths checked to lie inside the project folder, then hands
 * them to the calls that open, read, write, list or make directories there. A relative path is
 * first joined as text, which stops a climbing "..", then walked on disk one name at a time, which
 * stops a link leading out. Reads resolve once; writes resolve, make the parent directories, and
 * resolve again before the file is opened. Listing needs a directory that exists, so it
 * canonicalises the joined path in one step.
 */
#include "files/fileops.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/text.hpp"

namespace telva::files {
namespace {

std::unexpected<FolderPathError> io_failure(IoError error) {
  return std::unexpected(FolderPathError::from_io(std::move(error)));
}

std::unexpected<FolderPathError> outside() { return std::unexpected(FolderPathError::outside()); }

// A path that already ends in "/" gets no second one: "/" and "a" give "/a", "/p" and "a" give
// "/p/a".
void append_name(std::string& path, std::string_view name) {
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
}

}  // namespace

IoResult<std::string> canonical_path(std::string_view path) {
  // realpath takes a C string, so a NUL would cut the path short and a different path would be
  // resolved.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::other(std::string(kNulInPathText)));
  }
  const std::string p(path);
  // With a null buffer realpath allocates the result with malloc, hence std::free. It fails if a
  // component is missing.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  return std::string(resolved.get());
}

FolderResult<std::string> normalize_under(std::string_view base, std::string_view rel) {
  if (rel.starts_with('/')) return outside();
  std::string current(base);
  std::vector<std::size_t> appended;  // the length of `current` before each name appended
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Only names appended here can be removed: anything more climbs above the base.
      if (appended.empty()) return outside();
      // With base "/p" and "a/b/../c", the lengths kept are 2 and 4; ".." cuts "/p/a/b" back to 4,
      // "/p/a", and "c" then gives "/p/a/c". A link plays no part: "x/.." is dropped even where x
      // links elsewhere.
      current.resize(appended.back());
      appended.pop_back();
      continue;
    }
    appended.push_back(current.size());
    append_name(current, part);
  }
  return current;
}

FolderResult<void> check_folder(const ProjectFolder& folder) {
  auto held = open_project_folder(folder);
  if (!held) return io_failure(held.error());
  return {};
}

FolderResult<std::string> resolve_in_folder(const ProjectFolder& folder, std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) {
    return io_failure(IoError::other(std::string(kNulInPathText)));
  }
  // The folder's path, found again as the folder opened: no link on the way, so it is its
  // canonical form too.
  if (auto same = check_folder(folder); !same) return std::unexpected(same.error());
  const std::string* base = &folder.path;
  auto joined = normalize_under(*base, rel);
  if (!joined) return joined;

  std::string current = *base;
  // normalize_under only appends to the base, so what follows the base's length is just the names
  // of `rel`, with ".." already gone.
  for (const std::string_view name : path_names(std::string_view(*joined).substr(base->size()))) {
    append_name(current, name);
    struct stat st {};
    // lstat sees a link itself, so a dangling link counts as existing and then fails in
    // canonical_path instead of being taken for a missing name.
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // this name and the rest are taken as written
      return io_failure(IoError::from_errno(errno));
    }
    auto real = canonical_path(current);
    if (!real) return io_failure(real.error());
    // Checked after each name, so a link out of the folder is refused even if later names would
    // lead back in.
    if (!starts_with_components(*real, *base)) return outside();
    current = std::move(*real);
  }
  return current;
}

std::string path_error_text(const FolderPathError& error) {
  if (error.is_outside()) return std::string(kOutsideFolderText);
  return error.io.text;
}

Result<std::string> relative_to_folder(const ProjectFolder& folder, std::string_view path) {
  if (path.empty()) return std::string();
  if (!path.starts_with('/')) return std::string(path);
  if (!starts_with_components(path, folder.path)) return fail(std::string(kOutsideFolderText));
  const auto p = path_names(path);
  const auto b = path_names(folder.path);
  std::string rest;
  // For the folder "/p/q", "/p/q/a//b" has the names p, q, a, b; skipping the first two leaves
  // "a/b". The folder's own path gives "".
  for (std::size_t k = b.size(); k < p.size(); ++k) {
    if (!rest.empty()) rest.push_back('/');
    rest.append(p[k]);
  }
  return text::from_utf8_lossy(rest);
}

Result<std::string> required_path_param(const Json& args) {
  if (args.is_object()) {
    auto it = args.find("path");
    if (it != args.end() && it->is_string()) {
      const auto& value = it->get_ref<const std::string&>();
      if (!text::is_blank(value)) return value;
    }
  }
  return fail(std::string(kPathParamText));
}

IoResult<std::string> read_text_at(const ProjectFolder& folder, std::string_view resolved) {
  auto bytes = read_regular_file(folder, resolved);
  if (!bytes) return bytes;
  // One invalid byte refuses the whole file; nothing is replaced here, unlike in entry names.
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected(IoError::other(std::string(kInvalidUtf8Text)));
  }
  return bytes;
}

FolderResult<std::string> read_text(const ProjectFolder& folder, std::string_view rel) {
  auto path = resolve_in_folder(folder, rel);
  if (!path) return path;
  auto content = read_text_at(folder, *path);
  if (!content) return io_failure(content.error());
  return std::move(*content);
}

FolderResult<std::string> prepare_write(const ProjectFolder& folder, std::string_view rel) {
  // Resolved before anything is created, so a path that leads outside makes no directory.
  auto path = resolve_in_folder(folder, rel);
  if (!path) return path;
  // The folder itself has no parent to make here: what is written in its place fails later.
  if (*path != folder.path) {
    const std::size_t slash = path->rfind('/');
    const std::string parent = slash == 0 ? std::string("/") : path->substr(0, slash);
    if (auto made = create_dirs(folder, parent); !made) return io_failure(made.error());
  }
  // The directories just made pass the same test as any existing component.
  return resolve_in_folder(folder, rel);
}

FolderResult<void> write_text_in_folder(const ProjectFolder& folder, std::string_view rel,
                                        std::string_view content) {
  auto path = prepare_write(folder, rel);
  if (!path) return std::unexpected(path.error());
  auto written = write_regular_file(folder, *path, content, WriteMode::truncate);
  if (!written) return io_failure(written.error());
  return {};
}

std::optional<std::string> next_entry_name(DirListing& listing) {
  auto entry = listing.next();
  if (!entry) return std::nullopt;
  return text::from_utf8_lossy(entry->name);
}

FolderResult<std::vector<std::string>> list_folder(const ProjectFolder& folder,
                                                   std::string_view rel) {
  if (auto same = check_folder(folder); !same) return std::unexpected(same.error());
  auto joined = normalize_under(folder.path, rel);
  if (!joined) return std::unexpected(joined.error());
  auto dir = canonical_path(*joined);
  if (!dir) return io_failure(dir.error());
  // The join as text says nothing about links, so the real directory is checked again.
  if (!starts_with_components(*dir, folder.path)) return outside();
  auto listing = DirListing::open(folder, *dir);
  if (!listing) return io_failure(listing.error());
  std::vector<std::string> names;
  while (auto name = next_entry_name(*listing)) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace telva::files
