// The page's commands around the project index: following and stopping the indexing job,
// the list of the folder's documents with their index state, the index totals and the user's
// exclusions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "index/rag.hpp"
#include "index/rag_walk.hpp"
#include "shell/dispatcher.hpp"

namespace telva::index {

inline constexpr std::string_view kChooseProject = "Choisis d'abord une session de travail.";

// The state of a walked file shown to the user, from its row of `files` (if any).
struct ProjectFileEntry {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string status;  // pending, excluded, failed, indexed, empty, outdated
  std::uint64_t chunks = 0;
  std::optional<std::string> error;
};

ProjectFileEntry project_file_entry(const WalkedFile& file, const FileState* row);
OJson write_project_file_entry(const ProjectFileEntry& entry);

// The entries of the walk sorted by the lower-case form of the path, byte by byte, equal forms
// in walk order.
std::vector<ProjectFileEntry> project_file_entries(const std::vector<WalkedFile>& walked,
                                                   const FilesTable& files);

void register_index_commands(shell::Registry& registry);

}  // namespace telva::index
