// The process-wide registry of indexing progress: for each project being indexed, the file
// the job is on and how many it has handled. The job writes it; the assistant set-up, the
// document search and the indexing status read it. One mutex of its own, held only inside each
// operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telva::index {

struct IndexProgress {
  std::string detail;       // the relative path of the file being processed; "" before the first
  std::uint64_t done = 0;   // files handled before the current one
  std::uint64_t total = 0;  // files the run will handle

  bool operator==(const IndexProgress&) const = default;
};

struct IndexCounts {
  std::uint64_t done = 0;
  std::uint64_t total = 0;

  bool operator==(const IndexCounts&) const = default;
};

// Inserts or replaces the project's entry.
void set_indexing_progress(std::string_view project_id, const IndexProgress& progress);
// The same, for the job that moves its entry on at every file: the entry is updated in place.
void set_indexing_progress(std::string_view project_id, std::string_view detail,
                           std::uint64_t done, std::uint64_t total);
// A copy of the project's entry, or none when no job is indexing it.
std::optional<IndexProgress> indexing_progress_of(std::string_view project_id);
// The entry's counts alone ({0, 0} without an entry).
IndexCounts indexing_counts_of(std::string_view project_id);
// Removes the project's entry (nothing when absent).
void clear_indexing_progress(std::string_view project_id);

}  // namespace telva::index
