// The indexing job: the folder's documents cut into passages by the office worker, embedded
// through the platform and stored file by file in the project index, with progress events,
// cancellation between files and inside a worker run, and a report at the end.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "core/json.hpp"
#include "core/ports.hpp"
#include "core/result.hpp"
#include "files/office.hpp"
#include "index/rag.hpp"
#include "index/rag_embeddings.hpp"

namespace telva::index {

inline constexpr std::size_t MAX_CHUNK_CHARS = 6000;
inline constexpr std::size_t kWindowStep = 5600;

inline constexpr std::string_view kIndexProgressEvent = "index-progress";
inline constexpr std::string_view kIndexFinishedEvent = "index-finished";

// One passage of the worker's "index_chunks" result.
struct Passage {
  std::string unit;
  std::string label;
  std::string text;

  bool operator==(const Passage&) const = default;
};

// The element at `position` of the worker's result: an object whose `text` is a non-empty
// string (`unit` and `label` taken when they are strings), else
// "passage d'indexation vide ou illisible".
Result<Passage> next_passage(const Json& result, std::size_t position);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Passages of more than MAX_CHUNK_CHARS characters replaced, in place, by windows of 6000
// characters starting every 5600, labelled "{label} ({j}/{m})". In one pass over each text;
// "Traitement annulé." as soon as the flag is seen set.
Result<std::vector<Passage>> split_long_passages(std::vector<Passage> passages,
                                                 const CancelFlag& cancel);
std::vector<Passage> split_long_passages(std::vector<Passage> passages);

// Where a run reports its progress: the page's events (none in tests that do not look) and
// the project.
struct IndexProgressSink {
  std::shared_ptr<EventEmitter> events;
  std::string project_id;
};

// Emits "index-progress" {detail, done, session_id, total}, the counts read from the project's
// registry entry (0 and 0 without one). A failure to emit is ignored.
void emit_index_progress(const IndexProgressSink& sink, std::string_view detail);

// What a run uses besides the set-up: the embeddings client's services and how the worker's
// interpreter is chosen.
struct IndexingServices {
  EmbeddingServices embeddings = {};
  files::InterpreterChoice interpreter = {};
};

// One run over the set-up's project folder.
Result<IndexReport> run_indexing_job(const agent::AgentContext& context, std::string_view token,
                                     const CancelFlag& cancel, const IndexProgressSink& sink,
                                     const IndexingServices& services = {});

}  // namespace telva::index
