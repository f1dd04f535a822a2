/*
 * Connects the workflow commands of the shell to the functions that do the work. A handler reads
 * its arguments, obtains what it needs from the application state (token, platform, vault), calls
 * one function and turns the outcome into a JSON reply or an error text. Commands that seal
 * nothing get by without an unlocked vault. Stopping a workflow is the longest path: it writes a
 * marker into the conversation's history and answers with the messages read back.
 */
#include "workflows/workflow_commands.hpp"

#include "core/blocking.hpp"
#include "history/messages.hpp"
#include "history/records.hpp"
#include "history/stores.hpp"
#include "shell/guards.hpp"
#include "workflows/shared_workflows.hpp"
#include "workflows/workflow_records.hpp"

namespace telva::workflows {
namespace {

using shell::Args;
using shell::CommandContext;
using shell::CommandResult;
using shell::JsonText;

// For the commands that seal nothing: the token, then the platform client (no vault).
Result<SignedAccount> token_platform(const shell::AppState& state) {
  // The vault member of the result is null, so callers must not dereference it. The token is
  // checked first, and its error is the one reported when the platform client is missing too.
  auto token = shell::require_token(state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(state);
  if (!platform) return fail(platform.error());
  return SignedAccount{std::move(*token), nullptr, std::move(*platform)};
}

// For operations with nothing to return: success becomes a JSON null, so the caller can tell it
// from a failure by the result alone.
CommandResult answer(Status done) {
  if (!done) return fail(done.error());
  return JsonText::null();
}

CommandResult list_workflows_command(CommandContext& ctx, const Args&) {
  auto s = require_signed_account(ctx.state);
  if (!s) return fail(s.error());
  // Listing also fills the vault's organisation slot, which sharing and the sharing status read
  // without asking the platform themselves.
  auto listed = list_workflows(*s->platform, s->token, *s->vault);
  if (!listed) return fail(listed.error());
  return write_workflow_list(*listed);
}

CommandResult create_workflow_command(CommandContext& ctx, const Args& args) {
  const std::string title = args.text("title");
  const std::string kind = args.text("kind");
  const std::string content = args.text("content");
  auto s = require_signed_account(ctx.state);
  if (!s) return fail(s.error());
  auto created = create_workflow(*s->platform, s->token, *s->vault, title, kind, content);
  if (!created) return fail(created.error());
  return platform::write_workflow_info(*created);
}

CommandResult update_workflow_command(CommandContext& ctx, const Args& args) {
  // The `shared` flag is handed over as an optional, so a missing argument stays distinct from
  // false.
  auto updated = save_workflow_update(ctx.state, args.text("workflowId"), args.text("title"),
                                      args.text("kind"), args.text("content"),
                                      args.opt_boolean("shared"));
  if (!updated) return fail(updated.error());
  return platform::write_workflow_info(*updated);
}

CommandResult delete_workflow_command(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("workflowId");
  auto s = token_platform(ctx.state);
  if (!s) return fail(s.error());
  return answer(delete_workflow(*s->platform, s->token, id));
}

CommandResult draft_workflow_command(CommandContext& ctx, const Args& args) {
  const Json body = draft_request_body(args.text("kind"), args.opt_text("description"),
                                       args.opt_text("title"), args.opt_text("content"),
                                       args.opt_text("instruction"));
  auto s = token_platform(ctx.state);
  if (!s) return fail(s.error());
  // The task captures its own copies of the platform handle, token and body, so it holds no
  // reference to this function's locals.
  auto drafted = run_blocking(ctx.pool, kDraftTask, [platform = s->platform, token = s->token,
                                                      body] {
    return draft_workflow_task(*platform, token, body);
  });
  // Two layers can fail: the outer result tells whether the task could be run, the inner one
  // whether the drafting itself succeeded.
  if (!drafted) return fail(drafted.error());
  if (!*drafted) return fail(drafted->error());
  return **drafted;
}

CommandResult share_workflow_command(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("workflowId");
  const std::string title = args.text("title");
  const std::string content = args.text("content");
  auto s = require_signed_account(ctx.state);
  if (!s) return fail(s.error());
  return answer(share_workflow(*s->platform, s->token, *s->vault, id, title, content));
}

CommandResult unshare_workflow_command(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("workflowId");
  const std::string title = args.text("title");
  const std::string content = args.text("content");
  auto s = require_signed_account(ctx.state);
  if (!s) return fail(s.error());
  // Title and content are needed here, and the vault with them, for the personal copy.
  // withdraw_workflow_command takes the identifier alone.
  return answer(unshare_with_personal_copy(*s->platform, s->token, *s->vault, id, title, content));
}

CommandResult withdraw_workflow_command(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("workflowId");
  auto s = token_platform(ctx.state);
  if (!s) return fail(s.error());
  return answer(withdraw_workflow(*s->platform, s->token, id));
}

CommandResult workflow_sharing_status_command(CommandContext& ctx, const Args&) {
  // The answer comes from the vault alone, so neither a token nor a platform client is required.
  // Without an organisation it is null.
  auto vault = shell::require_unlocked_vault(ctx.state);
  if (!vault) return fail(vault.error());
  return workflow_sharing_status(**vault);
}

CommandResult stop_workflow_command(CommandContext& ctx, const Args& args) {
  const std::string title = args.text("title");
  // All the checks down to the write permission come before the marker is saved, so a refusal by
  // one of them leaves the history untouched.
  if (auto idle = shell::require_idle(ctx.state); !idle) return fail(idle.error());
  auto project = shell::require_project(ctx.state);
  if (!project) return fail(project.error());
  auto conversation = ctx.state.conversation_id.get();
  if (!conversation) return fail(std::string(kNoConversation));
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  auto vault = shell::require_unlocked_vault(ctx.state);
  if (!vault) return fail(vault.error());
  // No marker goes into a history that is being moved to another store.
  auto write = shell::require_project_write(ctx.state);
  if (!write) return fail(write.error());

  // The scope comes from the project that `write` carries, not from the one checked earlier.
  // `write` stays alive until the function returns, through both the save and the reload.
  const history::HistoryScope scope = history::history_scope_of_project(*write->project);
  // The platform client, token and vault are moved into the stores here, so the locals must not be
  // used afterwards.
  const history::HistoryStores stores = history::history_stores(
      ctx.state, std::move(*platform), std::move(*token), std::move(*vault));
  if (auto saved = history::save_chat_message(stores, scope, *conversation, stop_marker(title));
      !saved) {
    return fail(saved.error());
  }
  // The marker is already stored by now. If reading back or parsing fails, the command reports an
  // error although the workflow is stopped, and a second attempt adds another marker, which the
  // replay treats as one more reset.
  auto loaded = history::load_conversation_messages(stores, scope, *conversation);
  if (!loaded) return fail(loaded.error());
  auto parsed = history::parse_chat_messages(std::move(*loaded));
  if (!parsed) return fail(parsed.error());
  return shell::JsonText::from_text(history::chat_messages_to_json(*parsed));
}

}  // namespace

// rebuild_running_workflow goes by the "user" role and the true `workflow_stop`, not by the
// sentence in the content. With another role, or with a flag that is not true, the workflow would
// go on running at the next replay.
Json stop_marker(std::string_view title) {
  return Json{{"content", "Workflow « " + std::string(title) + " » arrêté."},
              {"role", "user"},
              {"workflow_stop", true}};
}

// These names are what a caller uses to reach the handlers, so renaming one here means changing
// its callers as well.
void register_workflow_commands(shell::Registry& registry) {
  registry.add("list_workflows", list_workflows_command);
  registry.add("create_workflow", create_workflow_command);
  registry.add("update_workflow", update_workflow_command);
  registry.add("delete_workflow", delete_workflow_command);
  registry.add("draft_workflow", draft_workflow_command);
  registry.add("share_workflow", share_workflow_command);
  registry.add("unshare_workflow", unshare_workflow_command);
  registry.add("withdraw_workflow", withdraw_workflow_command);
  registry.add("workflow_sharing_status", workflow_sharing_status_command);
  registry.add("stop_workflow", stop_workflow_command);
}

}  // namespace telva::workflows
