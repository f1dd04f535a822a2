/*
 * Builds a turn's starting records from its context and wraps progress events so that a failed
 * emit cannot end the turn.
 */
#include "agent/turn_state.hpp"

#include "agent/agent_context.hpp"

namespace telva::agent {

TurnStates TurnStates::start(const AgentContext& context) {
  TurnStates states;
  states.plan = context.plan;
  states.read_only = context.kind == "read_only";
  return states;
}

void emit_agent_progress(EventEmitter& emitter, std::string_view stage, std::string_view detail) {
  try {
    emitter.emit(kAgentProgressEvent, Json{{"stage", stage}, {"detail", detail}});
  } catch (...) {
    // No page to receive it: the turn goes on.
  }
}

ProgressEmitter make_progress_emitter(EventEmitter& emitter) {
  // Captures the emitter by reference, so it must outlive the returned callable and its copies.
  return [&emitter](std::string_view stage, std::string_view detail) {
    emit_agent_progress(emitter, stage, detail);
  };
}

}  // namespace telva::agent
