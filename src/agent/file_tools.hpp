// The model's eight tools over the project folder: list_directory, read_text_file,
// read_multiple_files, write_file, create_directory, move_file, search_files, get_file_info.
// Each takes the set-up (for its folder) and the call's arguments and answers a tool outcome.
// The writing tools are reached only after the user's approval.
//
// Paths are confined to the folder: the lexical rule first (an absolute path or ".." that
// leaves the folder is refused), then what exists of the path is resolved through its symbolic
// links and must still lie in the folder, and the file is opened without following links.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_context.hpp"
#include "agent/tool_outcome.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace telva::agent {

inline constexpr std::string_view kOutsideSessionDirText =
    "chemin en dehors du répertoire de session";

// A path of the file tools, resolved.
struct SessionPath {
  std::string folder;  // the folder's path, as it was when the project opened
  std::string path;    // absolute, the folder itself or inside it

  bool operator==(const SessionPath&) const = default;
};

// The path joined to the folder (an absolute path replaces it), normalised lexically, and
// required inside the folder; then its existing part is resolved through links and required
// inside the folder. Fails with "chemin en dehors du répertoire de session", with the refusal
// of a folder that is no longer the one opened, or with "{io error} : {path}" when a component
// cannot be examined.
Result<SessionPath> resolve_in_session_dir(const files::ProjectFolder& folder,
                                           std::string_view path);

// The entry a path names, for renaming it: the path passes resolve_in_session_dir (same
// refusals), then only its parent is resolved through links and its last name is kept as
// written, so a link there is the entry itself, not what it points to.
Result<SessionPath> resolve_entry_in_session_dir(const files::ProjectFolder& folder,
                                                 std::string_view path);

// An absolute path made relative to the folder's canonical form, then resolved inside it
// through links: the office write request and the open-file command use this road. Fails with
// "Chemin hors du dossier de travail autorisé" or the I/O error's text.
Result<std::string> resolve_in_work_folder(const files::ProjectFolder& folder,
                                           std::string_view path);

// "{year:04}-{month:02}-{day:02}T{hour:02}:{minute:02}:{second:02}.{ms:03}Z" in UTC; a time
// before 1970 is written as the epoch.
std::string format_utc_timestamp(std::int64_t seconds, std::int64_t nanoseconds);

// The extension of a path's last name (after its last "." that is not the name's first
// character), ASCII letters lower-cased; none when absent or not valid UTF-8.
std::optional<std::string> file_extension(std::string_view path);

// "Outil « {name} » indisponible : ce projet n'a pas de dossier associé."
std::string no_folder_tool_text(std::string_view name);

ToolOutcome list_directory(const AgentContext& context, const Json& arguments);
ToolOutcome read_text_file(const AgentContext& context, const Json& arguments);
ToolOutcome read_multiple_files(const AgentContext& context, const Json& arguments);
ToolOutcome write_file(const AgentContext& context, const Json& arguments);
ToolOutcome create_directory(const AgentContext& context, const Json& arguments);
ToolOutcome move_file(const AgentContext& context, const Json& arguments);
ToolOutcome search_files(const AgentContext& context, const Json& arguments);
ToolOutcome get_file_info(const AgentContext& context, const Json& arguments);

// What the write approval adds to its question when the call would replace something that is
// there: "Le fichier « {path} » existe déjà : il sera remplacé." for write_file without
// `append` on an existing file and for move_file onto an existing entry ({path} as the call
// wrote it). None otherwise, and when the path cannot be resolved (the tool refuses it then).
std::optional<std::string> replacement_line(const files::ProjectFolder& folder,
                                            std::string_view name, const Json& arguments);

// The file tool of that name (compared exactly), or none for any other name.
std::optional<ToolOutcome> run_file_tool(std::string_view name, const AgentContext& context,
                                         const Json& arguments);

// Bounds of the search_files walk; past either, the walk stops and the result says so.
inline constexpr std::uint64_t kSearchMaxEntries = 100000;
inline constexpr std::uint64_t kSearchMaxDepth = 64;

}  // namespace telva::agent
