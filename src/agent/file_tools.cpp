/*
 * Runs the model's file tools on the project folder. run_file_tool picks a handler by exact name;
 * the handler turns its path arguments into resolved paths, then gives the files layer both the
 * folder and the resolved path. Resolution has two stages, a lexical check and then a walk through
 * links, and renaming stops short of the last name. Handlers dereference context.folder without
 * testing it, so folder_missing has to run before that in each of them. Refusals and I/O failures
 * come back as error outcomes with text for the model, and no state outlives a call.
 */
#include "agent/file_tools.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstdio>
#include <expected>
#include <optional>
#include <vector>

#include "agent/html_text.hpp"
#include "core/text.hpp"
#include "files/fileops.hpp"
#include "files/fileops_io.hpp"

namespace telva::agent {
namespace {

using files::DirListing;
using files::IoError;

// "{io error text} : {path}"; the refusal of the folder itself names the folder already.
std::string io_error_with_path(const IoError& error, std::string_view path) {
  if (error.folder_refused) return error.text;
  // A file name may hold bytes that are not UTF-8, so the path is converted before it joins the
  // message.
  return error.text + " : " + text::from_utf8_lossy(path);
}

std::string missing_param(std::string_view name) {
  return "paramètre « " + std::string(name) + " » manquant";
}

// The tool's path argument `name` resolved inside the project folder, which the tool has found
// to be there. A missing argument, or one that is no text, reads as `fallback` when the tool has
// one and is refused as a missing parameter otherwise.
// `entry_argument` resolves only the parents, so that a link named last is the entry itself.
std::expected<SessionPath, ToolOutcome> resolved_argument(
    const AgentContext& context, const Json& arguments, std::string_view name,
    std::optional<std::string_view> fallback, bool entry_itself) {
  const std::string* given = json::string_member(arguments, name);
  // Past this test either `given` or `fallback` holds a value, which makes the dereference below
  // valid. An empty string counts as given: it is not replaced by the fallback and resolves to the
  // folder itself.
  if (!given && !fallback) return std::unexpected(ToolOutcome::error(missing_param(name)));
  const std::string_view path = given ? std::string_view(*given) : *fallback;
  auto resolved = entry_itself ? resolve_entry_in_session_dir(*context.folder, path)
                               : resolve_in_session_dir(*context.folder, path);
  if (!resolved) return std::unexpected(ToolOutcome::error(resolved.error()));
  // The two results carry different error types, so the value is moved into a new result instead
  // of returning `resolved` as it is.
  return std::move(*resolved);
}

// Follows links down to the last name, for tools that act on what the path leads to.
std::expected<SessionPath, ToolOutcome> path_argument(
    const AgentContext& context, const Json& arguments, std::string_view name,
    std::optional<std::string_view> fallback = std::nullopt) {
  return resolved_argument(context, arguments, name, fallback, false);
}

// Takes no fallback, so a move that lacks its source or destination is refused rather than applied
// to a default path.
std::expected<SessionPath, ToolOutcome> entry_argument(const AgentContext& context,
                                                       const Json& arguments,
                                                       std::string_view name) {
  return resolved_argument(context, arguments, name, std::nullopt, true);
}

// Expects an absolute path without a trailing slash: "/p/a.txt" gives "/p", and "/p" gives "/".
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Compared with the result of file_extension, so entries are lower case and have no dot. Keep the
// array size equal to the number of entries: a spare slot would be an empty string and would match
// a name that ends in a dot.
constexpr std::array<std::string_view, 12> kBinaryExtensions = {
    "xlsx", "xlsm", "docx", "pptx", "xls", "doc", "pdf", "ppt", "odt", "ods", "odp", "zip"};

// The name stays in raw bytes because open_child needs it exactly as the directory holds it; it
// becomes UTF-8 only where it is shown or matched.
struct Entry {
  std::string name;  // raw bytes
  bool is_dir = false;
};

// One directory level, sorted by the bytes of the names.
std::vector<Entry> sorted_entries(DirListing& listing) {
  // Drains the listing, which the caller can still use to open children. Directory order is
  // unspecified, so the sort is what makes the output repeatable; by bytes, "B" comes before "a".
  std::vector<Entry> entries;
  while (auto e = listing.next()) entries.push_back({std::move(e->name), e->is_dir});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// The depth-first walk of search_files.
class NameSearch {
 public:
  // `folder` is the project folder, not the place where the search starts, because results are
  // written relative to it. `pattern` must already be lower case, since only the entry names are
  // lowered during the walk.
  NameSearch(std::string folder, std::string pattern)
      : folder_(std::move(folder)), pattern_(std::move(pattern)) {}

  // An error text ends the whole search.
  std::optional<std::string> walk(DirListing& dir, const std::string& dir_path,
                                  std::uint64_t depth) {
    for (const Entry& entry : sorted_entries(dir)) {
      // Tested before counting, so a tree of exactly kSearchMaxEntries entries is examined whole
      // and not marked incomplete. Once the limit is hit, each enclosing level meets the same test
      // on its next entry and returns too, which ends the walk without an error.
      if (visited_ >= kSearchMaxEntries) {
        truncated_ = true;
        return std::nullopt;
      }
      ++visited_;
      std::string path = dir_path;
      // Only the root path "/" already ends in a slash; this avoids a double one.
      if (!path.ends_with('/')) path.push_back('/');
      path += entry.name;
      // The pattern is looked for in the entry's own name, not in its path, so a match on a folder
      // does not bring in its contents. An empty pattern matches every entry.
      if (text::to_lower(text::from_utf8_lossy(entry.name)).find(pattern_) != std::string::npos) {
        found_.push_back(relative(path));
      }
      if (!entry.is_dir) continue;
      // The start folder has depth 0, so folders at depth 64 are still listed but the folders
      // inside them are not entered. Those are still matched by name, and the walk goes on with
      // their siblings.
      if (depth + 1 > kSearchMaxDepth) {
        truncated_ = true;
        continue;
      }
      auto child = dir.open_child(entry.name);
      if (!child) return io_error_with_path(child.error(), path);
      // A failure deep in the tree is passed straight up through every level; search_files then
      // answers the error alone and the matches found so far are dropped.
      if (auto failed = walk(*child, path, depth + 1)) return failed;
    }
    return std::nullopt;
  }

  // Gives an empty text when nothing matched and the walk was complete. When it was cut short, the
  // note follows the matches, or stands alone if there are none.
  std::string result() const {
    std::string out;
    for (const auto& p : found_) {
      if (!out.empty()) out.push_back('\n');
      out += p;
    }
    if (truncated_) {
      if (!out.empty()) out.push_back('\n');
      out += "[Recherche incomplète : elle s'arrête après " + std::to_string(kSearchMaxEntries) +
             " entrées examinées et ne descend pas au-delà de " +
             std::to_string(kSearchMaxDepth) +
             " niveaux de dossiers. Précise un sous-dossier ou un motif.]";
    }
    return out;
  }

 private:
  // Skips as many names as the folder has, without comparing them, so `path` must lie below
  // folder_. With folder "/home/p", the path "/home/p/docs/a.txt" becomes "docs/a.txt".
  std::string relative(const std::string& path) const {
    const auto p = files::path_names(path);
    const auto f = files::path_names(folder_);
    std::string out;
    for (std::size_t k = f.size(); k < p.size(); ++k) {
      if (!out.empty()) out.push_back('/');
      out.append(p[k]);
    }
    return text::from_utf8_lossy(out);
  }

  std::string folder_;
  std::string pattern_;
  std::vector<std::string> found_;
  // Shared by all levels of the recursion, so the limit covers the whole search and not each
  // folder.
  std::uint64_t visited_ = 0;
  bool truncated_ = false;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 1 March of year 0. Years that start in March have their leap day at the very
  // end, which keeps the month arithmetic below regular.
  z += 719468;
  // An era is 400 years, or 146097 days. Integer division rounds toward zero, so negative days are
  // shifted first to round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days from the day of the era before dividing by 365. For day 0 of 1970, doe
  // is 135080 and yoe is (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March as 0, and every five months from there span 153 days. Continuing
  // with day 0, doy is 306, mp is 10 and d is 306 - 306 + 1 = 1, which the next line turns into
  // month 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year: 1969
  // becomes 1970 in the example.
  if (m <= 2) ++y;
}

// Gives the refusal to return at once, or none when the project has a folder and the handler may
// go on.
std::optional<ToolOutcome> folder_missing(const AgentContext& context, std::string_view name) {
  if (context.folder) return std::nullopt;
  return ToolOutcome::error(no_folder_tool_text(name));
}

}  // namespace

std::string no_folder_tool_text(std::string_view name) {
  return "Outil « " + std::string(name) + " » indisponible : ce projet n'a pas de dossier associé.";
}

namespace {

// The path joined to the folder and normalised lexically, with its names below the folder.
struct SessionNames {
  std::string joined;
  std::vector<std::string> below;  // the names after the folder's own, in order
};

Result<SessionNames> session_names(std::string_view folder, std::string_view path) {
  // System calls take a path as a C string that ends at the first NUL, so the path checked here
  // and the one opened could otherwise differ.
  if (path.find('\0') != std::string_view::npos) return fail(std::string(files::kNulInPathText));
  std::string joined;
  if (path.starts_with('/')) {
    joined = path;
  } else {
    joined = folder;
    if (!path.empty()) {
      joined.push_back('/');
      joined.append(path);
    }
  }
  // Has to come before the prefix test: "/p/../x" begins with "/p" as written but normalises to
  // "/x", which is refused.
  joined = normalize_path(joined);
  if (!files::starts_with_components(joined, folder)) {
    return fail(std::string(kOutsideSessionDirText));
  }
  SessionNames out;
  const auto names = files::path_names(joined);
  // The prefix test has passed, so `names` begins with the folder's own names and the rest are
  // those below it. `joined` is moved out only after the loop, because `names` was taken from it.
  const std::size_t skip = files::path_names(folder).size();
  for (std::size_t k = skip; k < names.size(); ++k) out.below.emplace_back(names[k]);
  out.joined = std::move(joined);
  return out;
}

// The first `count` names below the folder, resolved inside it.
Result<std::string> resolve_names(const files::ProjectFolder& folder, const SessionNames& names,
                                  std::size_t count) {
  // Stays empty when `count` is 0, which stands for the folder itself.
  std::string rel;
  for (std::size_t k = 0; k < count; ++k) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(names.below[k]);
  }
  auto resolved = files::resolve_in_folder(folder, rel);
  if (!resolved) {
    // A link that leads outside gets the same text as a path refused lexically. Other failures
    // name the joined path, since there is no resolved one to show.
    if (resolved.error().is_outside()) return fail(std::string(kOutsideSessionDirText));
    return fail(io_error_with_path(resolved.error().io, names.joined));
  }
  return std::move(*resolved);
}

}  // namespace

Result<SessionPath> resolve_in_session_dir(const files::ProjectFolder& folder,
                                           std::string_view path) {
  auto names = session_names(folder.path, path);
  if (!names) return fail(names.error());
  // The lexical rule alone would let a link inside the folder lead out of it.
  auto resolved = resolve_names(folder, *names, names->below.size());
  if (!resolved) return fail(resolved.error());
  return SessionPath{folder.path, std::move(*resolved)};
}

Result<SessionPath> resolve_entry_in_session_dir(const files::ProjectFolder& folder,
                                                 std::string_view path) {
  // Resolving the whole path first refuses an entry whose link leads out of the folder, even
  // though the result below does not follow that link.
  auto whole = resolve_in_session_dir(folder, path);
  if (!whole) return whole;
  auto names = session_names(folder.path, path);
  if (!names) return fail(names.error());
  if (names->below.empty()) return whole;  // the folder itself
  // Leaves the last name out of link resolution. If "docs/current" is a link to "a.txt" beside it,
  // the result ends in "docs/current", where resolve_in_session_dir would give "docs/a.txt".
  auto parent = resolve_names(folder, *names, names->below.size() - 1);
  if (!parent) return fail(parent.error());
  std::string entry = std::move(*parent);
  if (!entry.ends_with('/')) entry.push_back('/');
  entry.append(names->below.back());
  return SessionPath{std::move(whole->folder), std::move(entry)};
}

Result<std::string> resolve_in_work_folder(const files::ProjectFolder& folder,
                                           std::string_view path) {
  // Makes the path relative first, because resolve_in_folder works from the folder down. An error
  // of this step is passed on unchanged.
  auto rel = files::relative_to_folder(folder, path);
  if (!rel) return rel;
  auto resolved = files::resolve_in_folder(folder, *rel);
  if (!resolved) return fail(files::path_error_text(resolved.error()));
  return std::move(*resolved);
}

std::string format_utc_timestamp(std::int64_t seconds, std::int64_t nanoseconds) {
  // One negative value resets both, so no leftover fraction is added to the epoch.
  if (seconds < 0 || nanoseconds < 0) {  // before 1970: the epoch itself
    seconds = 0;
    nanoseconds = 0;
  }
  const std::int64_t days = seconds / 86400;
  // Both operands are non-negative here, so the rest lies between 0 and 86399. For example, 90061
  // s and 5000000 ns give day 1 and rest 3661, written "1970-01-02T01:01:01.005Z". Milliseconds
  // are cut, not rounded.
  const std::int64_t rest = seconds % 86400;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(year), month, day, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60),
                static_cast<long long>(nanoseconds / 1000000 % 1000));
  return buf;
}

std::optional<std::string> file_extension(std::string_view path) {
  const auto names = files::path_names(path);
  if (names.empty() || names.back() == "..") return std::nullopt;
  const std::string_view name = names.back();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".gitignore" has none. "a.tar.GZ"
  // gives "gz", and "notes." gives an empty extension rather than none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  std::string out(ext);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

ToolOutcome list_directory(const AgentContext& context, const Json& arguments) {
  if (auto missing = folder_missing(context, "list_directory")) return *missing;
  // Without a usable path argument, the project folder itself is listed.
  auto resolved = path_argument(context, arguments, "path", ".");
  if (!resolved) return resolved.error();
  auto listing = DirListing::open(*context.folder, resolved->path);
  if (!listing) return ToolOutcome::error(io_error_with_path(listing.error(), resolved->path));
  std::string out;
  for (const Entry& entry : sorted_entries(*listing)) {
    if (!out.empty()) out.push_back('\n');
    out += entry.is_dir ? "[DIR] " : "[FILE] ";
    out += text::from_utf8_lossy(entry.name);
  }
  return ToolOutcome::success(std::move(out));
}

ToolOutcome read_text_file(const AgentContext& context, const Json& arguments) {
  // The extension is judged on the path as the call wrote it and before the folder check, so a
  // binary format is refused with its own message even in a project without a folder. A missing
  // path skips this block and is refused by path_argument below.
  const std::string* path = json::string_member(arguments, "path");
  if (path) {
    if (const auto ext = file_extension(*path)) {
      if (*ext == "html" || *ext == "htm") return read_html_text(context, *path);
      if (std::find(kBinaryExtensions.begin(), kBinaryExtensions.end(), *ext) !=
          kBinaryExtensions.end()) {
        return ToolOutcome::error(
            "Lecture texte refusée pour « " + *path + " » : ce fichier est binaire (" + *ext +
            "). Le contenu ZIP/binaire ne doit pas être envoyé au modèle. Utilise un outil "
            "spécialisé pour ce format.");
      }
    }
  }
  if (auto missing = folder_missing(context, "read_text_file")) return *missing;
  auto resolved = path_argument(context, arguments, "path");
  if (!resolved) return resolved.error();
  auto bytes = files::read_regular_file(*context.folder, resolved->path);
  if (!bytes) return ToolOutcome::error(io_error_with_path(bytes.error(), resolved->path));
  // Bytes that are not valid UTF-8 are replaced, so a file in another encoding is still answered
  // but not byte for byte.
  return ToolOutcome::success(text::from_utf8_lossy(*bytes));
}

ToolOutcome read_multiple_files(const AgentContext& context, const Json& arguments) {
  if (auto missing = folder_missing(context, "read_multiple_files")) return *missing;
  const Json* paths = json::member(arguments, "paths");
  // A missing, mistyped or empty list is answered with an empty success, not with an error.
  if (!paths || !paths->is_array() || paths->empty()) return ToolOutcome::success("");
  std::string out;
  bool first = true;
  for (const Json& element : *paths) {
    // An element that is not a string is treated as an empty path and keeps its section, so
    // sections still match the request one for one.
    const std::string path = element.is_string() ? element.get<std::string>() : std::string();
    if (!first) out += "\n\n";
    first = false;
    out += "=== " + path + " ===\n";
    auto resolved = resolve_in_session_dir(*context.folder, path);
    if (!resolved) {
      // A failure is written into the file's own section and the loop goes on; the outcome as a
      // whole stays a success, so the model has to read the sections to notice it.
      out += "Erreur : " + resolved.error();
      continue;
    }
    auto bytes = files::read_regular_file(*context.folder, resolved->path);
    if (!bytes) {
      out += "Erreur : " + io_error_with_path(bytes.error(), resolved->path);
      continue;
    }
    out += text::from_utf8_lossy(*bytes);
  }
  return ToolOutcome::success(std::move(out));
}

ToolOutcome write_file(const AgentContext& context, const Json& arguments) {
  if (auto missing = folder_missing(context, "write_file")) return *missing;
  auto resolved = path_argument(context, arguments, "path");
  if (!resolved) return resolved.error();
  const std::string content = json::string_member_or(arguments, "content");
  const bool append = json::true_member(arguments, "append");
  // Taken from the resolved path, so folders are created where the links lead. They must exist
  // before the file can be created in them, and a failure here stops the call before anything is
  // written.
  const std::string parent = parent_of(resolved->path);
  if (auto made = files::create_dirs(*context.folder, parent); !made) {
    return ToolOutcome::error(io_error_with_path(made.error(), parent));
  }
  auto written =
      files::write_regular_file(*context.folder, resolved->path, content,
                                append ? files::WriteMode::append : files::WriteMode::truncate);
  if (!written) return ToolOutcome::error(io_error_with_path(written.error(), resolved->path));
  return ToolOutcome::success(append ? "Contenu ajouté à la fin du fichier." : "Fichier écrit.");
}

ToolOutcome create_directory(const AgentContext& context, const Json& arguments) {
  if (auto missing = folder_missing(context, "create_directory")) return *missing;
  auto resolved = path_argument(context, arguments, "path");
  if (!resolved) return resolved.error();
  if (auto made = files::create_dirs(*context.folder, resolved->path); !made) {
    return ToolOutcome::error(io_error_with_path(made.error(), resolved->path));
  }
  return ToolOutcome::success("Dossier créé.");
}

ToolOutcome move_file(const AgentContext& context, const Json& arguments) {
  if (auto missing = folder_missing(context, "move_file")) return *missing;
  auto from = entry_argument(context, arguments, "source");
  if (!from) return from.error();
  // Both ends are resolved before the rename, so a refused destination leaves the source
  // untouched. As entries, a link is moved itself and not its target. Unlike write_file, this
  // handler does not call create_dirs for the destination's parent.
  auto to = entry_argument(context, arguments, "destination");
  if (!to) return to.error();
  if (auto moved = files::rename_path(*context.folder, from->path, to->path); !moved) {
    // The message names the source even when the cause lies with the destination.
    return ToolOutcome::error(io_error_with_path(moved.error(), from->path));
  }
  return ToolOutcome::success("Fichier déplacé.");
}

ToolOutcome search_files(const AgentContext& context, const Json& arguments) {
  if (auto missing = folder_missing(context, "search_files")) return *missing;
  auto resolved = path_argument(context, arguments, "path", ".");
  if (!resolved) return resolved.error();
  // Lowered once here, as NameSearch requires; the walk lowers each name, which makes the match
  // ignore case.
  const std::string pattern = text::to_lower(json::string_member_or(arguments, "pattern"));
  auto start = DirListing::open(*context.folder, resolved->path);
  if (!start) return ToolOutcome::error(io_error_with_path(start.error(), resolved->path));
  // Given the project folder and not the start folder, so a search in "docs" answers "docs/a.txt",
  // a path the other tools accept as it is.
  NameSearch search(resolved->folder, pattern);
  if (auto failed = search.walk(*start, resolved->path, 0)) return ToolOutcome::error(*failed);
  return ToolOutcome::success(search.result());
}

ToolOutcome get_file_info(const AgentContext& context, const Json& arguments) {
  if (auto missing = folder_missing(context, "get_file_info")) return *missing;
  // Links are followed, so the facts describe the target and not the link.
  auto resolved = path_argument(context, arguments, "path");
  if (!resolved) return resolved.error();
  auto st = files::stat_path(*context.folder, resolved->path);
  if (!st) return ToolOutcome::error(io_error_with_path(st.error(), resolved->path));
  Json info = {
      {"isDirectory", S_ISDIR(st->st_mode)},
      {"modified", format_utc_timestamp(st->st_mtim.tv_sec, st->st_mtim.tv_nsec)},
      {"size", static_cast<std::uint64_t>(st->st_size)},
  };
  return ToolOutcome::success(json::dump(info));
}

std::optional<std::string> replacement_line(const files::ProjectFolder& folder,
                                            std::string_view name, const Json& arguments) {
  // Appending keeps the existing content, so it is not announced as a replacement.
  const bool write = name == "write_file" && !json::true_member(arguments, "append");
  if (!write && name != "move_file") return std::nullopt;
  const std::string* given = json::string_member(arguments, write ? "path" : "destination");
  if (!given) return std::nullopt;
  // The file written is what the path leads to; the entry a move replaces is the one named.
  auto resolved = write ? resolve_in_session_dir(folder, *given)
                        : resolve_entry_in_session_dir(folder, *given);
  if (!resolved) return std::nullopt;
  auto st = files::stat_path(folder, resolved->path);
  // A move replaces whatever entry is there, a link too (ELOOP: a link in its place).
  const bool there = write ? st && S_ISREG(st->st_mode) : st || st.error().code == ELOOP;
  if (!there) return std::nullopt;
  return "Le fichier « " + *given + " » existe déjà : il sera remplacé.";
}

std::optional<ToolOutcome> run_file_tool(std::string_view name, const AgentContext& context,
                                         const Json& arguments) {
  using Tool = ToolOutcome (*)(const AgentContext&, const Json&);
  // The handlers share one signature so that they fit in this table; a new tool needs an entry
  // here to be reachable by name.
  static constexpr std::pair<std::string_view, Tool> kTools[] = {
      {"list_directory", &list_directory},
      {"read_text_file", &read_text_file},
      {"read_multiple_files", &read_multiple_files},
      {"write_file", &write_file},
      {"create_directory", &create_directory},
      {"move_file", &move_file},
      {"search_files", &search_files},
      {"get_file_info", &get_file_info},
  };
  for (const auto& [tool_name, tool] : kTools) {
    if (tool_name == name) return tool(context, arguments);
  }
  // None means that the name is not a file tool, which the caller can tell apart from a tool that
  // ran and failed.
  return std::nullopt;
}

}  // namespace telva::agent
