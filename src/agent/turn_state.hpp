// The small records that one assistant turn keeps for its own duration, and the progress
// events through which it tells the page what it is doing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agent/running_workflow.hpp"
#include "core/ports.hpp"

namespace telva::agent {

struct AgentContext;

using NameSet = std::set<std::string, std::less<>>;

// Tools the loop no longer offers, and how many calls were refused.
struct RefusalState {
  NameSet hidden_tools;
  std::uint64_t refused = 0;
  std::uint64_t stalls = 0;  // model calls begun while refused exceeds 3
};

struct WebSearchState {
  NameSet queries;  // normalised queries already searched
  std::uint64_t count = 0;
  std::uint64_t empty_results = 0;
};

struct PageReadState {
  std::set<std::pair<std::string, std::uint64_t>> pages;  // trimmed address, start position
  std::uint64_t count = 0;
};

struct DocSearchState {
  NameSet queries;
  std::uint64_t count = 0;
};

// Everything a turn keeps; created empty at the start of every turn and dropped at its end.
// States only grow during a turn. Touched by the turn's thread only.
struct TurnStates {
  RefusalState refusal;
  WebSearchState web;
  PageReadState pages;
  DocSearchState documents;
  std::optional<RunningWorkflow> plan;  // the turn's copy of the set-up's workflow
  bool read_only = false;

  static TurnStates start(const AgentContext& context);
};

inline constexpr std::string_view kAgentProgressEvent = "agent-progress";

// Emits "agent-progress" {detail, stage}. A failure to emit is ignored.
void emit_agent_progress(EventEmitter& emitter, std::string_view stage, std::string_view detail);

// The callable that a turn hands to its tools for their own progress events.
using ProgressEmitter = std::function<void(std::string_view stage, std::string_view detail)>;
ProgressEmitter make_progress_emitter(EventEmitter& emitter);

}  // namespace telva::agent
