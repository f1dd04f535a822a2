// The one list of the subsystems' command registrations. A subsystem that builds command bodies
// adds its register_<subsystem>_commands here; every command left without a body answers
// "Cette fonction n'est pas encore disponible.".
#include "agent/turn_commands.hpp"
#include "history/commands.hpp"
#include "index/rag_commands.hpp"
#include "platform/commands.hpp"
#include "shell/bug_report.hpp"
#include "shell/dispatcher.hpp"
#include "shell/models.hpp"
#include "shell/open_commands.hpp"
#include "shell/projects.hpp"
#include "vault/privacy_commands.hpp"
#include "workflows/workflow_commands.hpp"

namespace telva::shell {

void register_all_commands(Registry& registry) {
  register_shell_commands(registry);
  register_project_commands(registry);
  register_model_commands(registry);
  register_bug_report_command(registry);
  register_opener_commands(registry);
  platform::register_platform_commands(registry);
  history::register_history_commands(registry);
  vault::register_vault_commands(registry);
  index::register_index_commands(registry);
  agent::register_agent_commands(registry);
  workflows::register_workflow_commands(registry);
}

}  // namespace telva::shell
