/*
 * Carries out the page's history requests by checking the shell's state, picking the project's
 * scope and stores, and handing the work to the storage functions. Listing, switching, renaming
 * and deleting go through open_project_history, and renaming and deleting also ask it for a write
 * lease. Rating skips that step and sends straight to the platform. The handlers share one piece
 * of state, the current conversation id, which switching sets, a new conversation clears and
 * deletion clears when it names the deleted one.
 */
#include "history/commands.hpp"

#include "core/text.hpp"
#include "history/conversations.hpp"
#include "history/messages.hpp"
#include "history/records.hpp"
#include "platform/records.hpp"
#include "shell/guards.hpp"
#include "vault/vault_access.hpp"

namespace telva::history {

namespace {

using shell::Args;
using shell::CommandContext;
using shell::CommandResult;
using shell::JsonText;

// The open project and the stores, once the project, token, platform and vault guards passed
// (in that order). A command that changes the history holds a write lease of the project
// (refused while the project's history is being moved) and reads the project under it.
struct Opened {
  HistoryScope scope;
  HistoryStores stores;
  // Default-constructed for a read. For a write it lives as long as this object, so a handler that
  // keeps `opened` until it returns holds the lease over its whole change.
  shell::HistoryGate::Lease lease;
};

enum class Access { read, write };

Result<Opened> open_project_history(shell::AppState& state, Access access = Access::read) {
  auto project = shell::require_project(state);
  if (!project) return fail(project.error());
  auto session = vault::require_vault_session(state);
  if (!session) return fail(session.error());
  shell::HistoryGate::Lease lease;
  if (access == Access::write) {
    auto write = shell::require_project_write(state);
    if (!write) return fail(write.error());
    // The first read of the project came before the lease, so it is replaced by the one read under
    // it; otherwise the scope built below could describe the project as it was before a move.
    lease = std::move(write->lease);
    *project = std::move(write->project);
  }
  return Opened{history_scope_of_project(**project),
                history_stores(state, std::move(session->platform), std::move(session->token),
                               std::move(session->vault)),
                std::move(lease)};
}

CommandResult list_conversations(CommandContext& ctx, const Args&) {
  auto opened = open_project_history(ctx.state);
  if (!opened) return fail(opened.error());
  auto records = list_project_conversations(opened->stores, opened->scope);
  if (!records) return fail(records.error());
  auto infos = conversation_infos_from_json(*records);
  if (!infos) return fail(infos.error());
  return write_conversation_infos(*infos);
}

CommandResult switch_conversation(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("conversationId");
  if (auto idle = shell::require_idle(ctx.state); !idle) return fail(idle.error());
  auto opened = open_project_history(ctx.state);
  if (!opened) return fail(opened.error());
  auto stored = load_conversation_messages(opened->stores, opened->scope, id);
  if (!stored) return fail(stored.error());
  auto messages = parse_chat_messages(std::move(*stored));
  if (!messages) return fail(messages.error());
  // Set only once the messages are loaded and parsed, so a conversation that cannot be read leaves
  // the current one selected.
  ctx.state.conversation_id.set(id);
  return JsonText::from_text(chat_messages_to_json(*messages));
}

CommandResult new_conversation(CommandContext& ctx, const Args&) {
  if (auto idle = shell::require_idle(ctx.state); !idle) return fail(idle.error());
  if (auto project = shell::require_project(ctx.state); !project) return fail(project.error());
  // No record is created here; the stored list is unchanged and the state merely has no current
  // conversation.
  ctx.state.conversation_id.set(std::nullopt);
  return JsonText::null();
}

CommandResult rename_conversation(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("conversationId");
  const std::string raw_title = args.text("title");
  // Repeated by open_project_history, but asked first here so that a missing project is reported
  // ahead of a blank title, and a blank title before any lease is taken.
  if (auto project = shell::require_project(ctx.state); !project) return fail(project.error());
  // A view into raw_title, which therefore has to outlive the rename below.
  const std::string_view title = text::trim(raw_title);
  if (title.empty()) return fail(std::string(kBlankTitle));
  auto opened = open_project_history(ctx.state, Access::write);
  if (!opened) return fail(opened.error());
  if (auto st = rename_stored_conversation(opened->stores, opened->scope, id, title); !st) {
    return fail(st.error());
  }
  return JsonText::null();
}

CommandResult delete_conversation(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("conversationId");
  if (auto idle = shell::require_idle(ctx.state); !idle) return fail(idle.error());
  auto opened = open_project_history(ctx.state, Access::write);
  if (!opened) return fail(opened.error());
  if (auto st = remove_conversation(opened->stores, opened->scope, id); !st) {
    return fail(st.error());
  }
  // Compared and cleared inside one `with`, after the removal succeeded. With "a" current,
  // deleting "a" leaves no current conversation, while deleting "b" keeps "a".
  ctx.state.conversation_id.with([&](std::optional<std::string>& current) {
    if (current && *current == id) current.reset();
  });
  return JsonText::null();
}

CommandResult rate_message(CommandContext& ctx, const Args& args) {
  const std::string project_id = args.text("sessionId");
  const std::int64_t message_id = args.integer("messageId");
  const std::optional<std::string> rating = args.opt_text("rating");
  auto token = shell::require_token(ctx.state);
  if (!token) return fail(token.error());
  auto platform = shell::require_platform(ctx.state);
  if (!platform) return fail(platform.error());
  // No project, vault or lease is asked for: only these two members are filled, so
  // send_message_rating must not come to rely on the others.
  HistoryStores stores;
  stores.platform = std::move(*platform);
  stores.token = std::move(*token);
  if (auto st = send_message_rating(stores, project_id, message_id, rating); !st) {
    return fail(st.error());
  }
  return JsonText::null();
}

}  // namespace

Status send_message_rating(const HistoryStores& stores, std::string_view project_id,
                           std::int64_t message_id, const std::optional<std::string>& rating) {
  platform::RouteArgs args;
  args.ids = {std::string(project_id), std::to_string(message_id)};
  // The member is sent even without a rating: "up" gives {"rating":"up"}, nullopt gives
  // {"rating":null}.
  args.body = Json{{"rating", rating ? Json(*rating) : Json(nullptr)}};
  auto reply = call_platform(stores, platform::RouteId::message_feedback, args,
                             platform::read_json_value);
  if (!reply) return fail(reply.error());
  return {};
}

void register_history_commands(shell::Registry& registry) {
  registry.add("list_conversations", list_conversations);
  registry.add("switch_conversation", switch_conversation);
  registry.add("new_conversation", new_conversation);
  registry.add("rename_conversation", rename_conversation);
  registry.add("delete_conversation", delete_conversation);
  registry.add("rate_message", rate_message);
}

}  // namespace telva::history
