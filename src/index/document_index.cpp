// The index as the assistant set-up sees it.
#include "agent/document_index.hpp"

#include "index/progress.hpp"
#include "index/rag.hpp"

namespace telva::agent {
namespace {

// Passes the assistant's questions to the index functions. It holds no state, so one shared
// instance answers for every project.
class ProjectIndex final : public DocumentIndex {
 public:
  std::optional<IndexProgress> indexing_progress_of(std::string_view project_id) const override {
    return index::indexing_progress_of(project_id);
  }
  Result<std::uint64_t> indexed_file_count(const std::filesystem::path& app_dir,
                                           std::string_view project_id) const override {
    // The database is opened anew for each count; a failed open or read returns its error, never a
    // count of zero.
    auto db = index::open_index_db(app_dir, project_id);
    if (!db) return fail(db.error());
    auto stats = index::index_stats(*db);
    if (!stats) return fail(stats.error());
    return stats->total_files;
  }
};

}  // namespace

const DocumentIndex& project_document_index() {
  static const ProjectIndex index;
  return index;
}

}  // namespace telva::agent
