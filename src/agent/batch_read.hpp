// The read_files_batch tool: up to 25 files of the project folder read at once, one thread
// per file, each answered with a short extract whatever its format (text read directly, HTML
// reduced to its text, Office documents through the office worker). The sections come back
// in the order of the request; a progress event tells the user as each file finishes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "agent/agent_context.hpp"
#include "agent/office_access.hpp"
#include "agent/tool_outcome.hpp"
#include "agent/turn_state.hpp"
#include "core/json.hpp"

namespace telva::agent {

inline constexpr std::size_t kBatchMaxFiles = 25;
inline constexpr std::size_t kBatchExtractChars = 1800;
inline constexpr std::string_view kBatchCutNote = "\n[contenu tronqué]";

struct BatchReadServices {
  const OfficeWorker& office = office_worker();
  // Office readings of one batch running at the same time (each starts a worker process).
  std::size_t office_at_once = 4;
};

// One file of a batch: its text, or its error, by the reading its extension calls for. A
// success longer than 1,800 characters is cut to them and "\n[contenu tronqué]".
ToolOutcome read_batch_file(const AgentContext& context, std::string_view token,
                            std::string_view path, const OfficeWorker& office);

// The tool: checks `paths` (an array of 1 to 25 strings), reads every file on a thread of its
// own, emits ("tool", "Lecture {position}/{count} terminée : {path}") as each one arrives, and
// answers the sections "===== {path} =====\n{text}" (or "[ERREUR] {text}") in request order.
ToolOutcome read_files_batch(const AgentContext& context, std::string_view token,
                             const Json& arguments, const ProgressEmitter& progress,
                             const BatchReadServices& services = {});

}  // namespace telva::agent
