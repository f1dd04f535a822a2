// Runs one tool call that the model asked for: picks the tool by its name, runs it and
// answers a tool outcome. Besides the choice of tool, the executor itself answers the refusal
// nudge once too many calls were refused, the folder requirement of the file tools, names that
// are no tool's, the two office tools and the running workflow's `update_plan`.
#pragma once

#include <string>
#include <string_view>

#include "agent/agent_context.hpp"
#include "agent/office_access.hpp"
#include "agent/running_workflow.hpp"
#include "agent/tool_outcome.hpp"
#include "agent/turn_state.hpp"
#include "core/env.hpp"
#include "core/json.hpp"

namespace telva::agent {

// The modules that the tools hand their work to.
struct ToolServices {
  const Env* env = &Env::process();  // RAG_MIN_SCORE for the document search
  const OfficeWorker* office = &office_worker();
  const WorkflowRules* workflows = &workflow_rules();
};

// What one call works with: the turn's states, the project's set-up, the user's token and the
// progress emitter for the tools' own steps.
struct ToolCallEnv {
  TurnStates& states;
  const AgentContext& context;
  std::string_view token;
  const ProgressEmitter& progress;
  const ToolServices& services;
};

// Never fails otherwise: every failure is an error outcome.
ToolOutcome execute_tool_call(ToolCallEnv& env, std::string_view name, const Json& arguments);

}  // namespace telva::agent
