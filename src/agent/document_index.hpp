// What the assistant set-up asks of the project document index: whether a job is indexing
// the project, and how many files the index holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "index/progress.hpp"

namespace telva::agent {

using index::IndexProgress;

class DocumentIndex {
 public:
  virtual ~DocumentIndex() = default;
  // The entry of the process-wide indexing registry for the project, or none.
  virtual std::optional<IndexProgress> indexing_progress_of(std::string_view project_id) const = 0;
  // Opens the project's index (creating it when missing), counts the distinct files of its
  // passages and closes it again.
  virtual Result<std::uint64_t> indexed_file_count(const std::filesystem::path& app_dir,
                                                   std::string_view project_id) const = 0;
};

// The projects' indexes under the application directory and the process-wide registry.
const DocumentIndex& project_document_index();

}  // namespace telva::agent
