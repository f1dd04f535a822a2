#include "shell/projects.hpp"

#include <future>
#include <mutex>
#include <system_error>

#include "core/blocking.hpp"
#include "core/crypto.hpp"
#include "core/diag.hpp"
#include "core/encoding.hpp"
#include "core/json_writer.hpp"
#include "core/text.hpp"
#include "history/conversations.hpp"
#include "history/local_history.hpp"
#include "history/messages.hpp"
#include "history/moving.hpp"
#include "history/stores.hpp"
#include "platform/operations.hpp"
#include "platform/routes.hpp"
#include "shell/guards.hpp"
#include "shell/project_folder.hpp"
#include "shell/setup.hpp"
#include "vault/project_fields.hpp"
#include "vault/sealed.hpp"

namespace telva::shell {

// --- Shared pieces ----------------------------------------------------------------------------

const platform::SessionInfo* find_session(const std::vector<platform::SessionInfo>& list,
                                          std::string_view id) {
  for (const auto& s : list) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

std::optional<std::string> find_conversation_id(const std::vector<history::ConversationInfo>& list,
                                                std::string_view wanted) {
  for (const auto& c : list) {
    if (c.id == wanted) return std::string(wanted);
  }
  return std::nullopt;
}

Result<ProjectAccess> require_project_access(const AppState& state) {
  auto token = require_token(state);
  if (!token) return fail(token.error());
  auto vault = require_unlocked_vault(state);
  if (!vault) return fail(vault.error());
  auto client = require_platform(state);
  if (!client) return fail(client.error());
  return ProjectAccess{std::move(*token), std::move(*vault), std::move(*client)};
}

Result<platform::SessionInfo> listed_project(const platform::PlatformClient& client,
                                             std::string_view token, std::string_view id) {
  auto sessions = platform::fetch_sessions(client, token);
  if (!sessions) return fail(sessions.error());
  const platform::SessionInfo* found = find_session(*sessions, id);
  if (!found) return fail(std::string(msg::kProjectNotFound));
  return *found;
}

void replace_open_project(AppState& state, std::string_view id,
                          const platform::SessionInfo& record, bool drop_set_up) {
  // Released after the locks.
  std::shared_ptr<const platform::SessionInfo> replaced;
  std::shared_ptr<agent::AgentContext> dropped;
  state.project.with([&](std::shared_ptr<const platform::SessionInfo>& current) {
    if (!current || current->id != id) return;
    replaced = std::exchange(current, with_folder_of(*current, record));
    if (drop_set_up) dropped = state.agent_context.take();
  });
}

std::string new_project_id() { return hex::encode(crypto::random_bytes(16)); }

PickedFolder picked_folder(std::string_view path) {
  // The last component that is a name: empty components and "." are skipped, as a path library
  // does when it looks for the file name.
  std::string_view last;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  PickedFolder out;
  out.path = text::from_utf8_lossy(path);
  if (last.empty() || last == ".." || !text::is_valid_utf8(last)) {
    out.suggested_name = std::string(msg::kNewProjectName);
  } else {
    out.suggested_name = std::string(last);
  }
  return out;
}

OJson write_picked_folder(const PickedFolder& picked) {
  OJson out = OJson::object();
  out["path"] = picked.path;
  out["suggested_name"] = picked.suggested_name;
  return out;
}

namespace {

using platform::SessionInfo;

// Sets the four parts that make a project current, one at a time, in their fixed order.
void make_project_current(AppState& state, std::optional<files::ProjectFolder> folder,
                          const SessionInfo& project, std::optional<std::string> conversation) {
  const bool with_folder = folder.has_value();
  state.working_dir()->set(std::move(folder));
  state.project.set(std::make_shared<const SessionInfo>(project));
  state.conversation_id.set(std::move(conversation));
  state.agent_context.clear();
  if (with_folder) state.folder_opened();
}

CommandResult list_work_sessions(CommandContext& ctx, const Args&) {
  auto access = require_project_access(ctx.state);
  if (!access) return fail(access.error());
  auto sessions = platform::fetch_sessions(*access->client, access->token);
  if (!sessions) return fail(sessions.error());
  remember_sealed_projects(ctx.state, *sessions);
  OJson out = OJson::array();
  for (auto& s : *sessions) {
    out.push_back(platform::write_session_info(open_project_record(*access->vault, std::move(s))));
  }
  return out;
}

CommandResult create_work_session(CommandContext& ctx, const Args& args) {
  const std::string kind = args.text("kind");
  const std::string name = args.text("name");
  const std::string folder = args.opt_text("workingDir").value_or("");
  const std::string model = args.text("model");
  const std::optional<std::string> storage = args.opt_text("storage");

  if (auto idle = require_idle(ctx.state); !idle) return fail(idle.error());
  auto token = require_token(ctx.state);
  if (!token) return fail(token.error());
  auto vault = require_unlocked_vault(ctx.state);
  if (!vault) return fail(vault.error());
  if (kind != "discussion" && folder.empty()) return fail(std::string(msg::kKindNeedsFolder));
  // Resolved once here: the folder sealed into the record, installed and given to the
  // assistant is this canonical one. A project on a refused folder would never open again.
  auto install = picked_project_folder(folder, folder_places(ctx.state, ctx.env));
  if (!install) return fail(install.error());
  const std::string canonical = *install ? (*install)->path : std::string();
  auto client = require_platform(ctx.state);
  if (!client) return fail(client.error());

  const std::string id = new_project_id();
  const vault::NewProjectKey key = vault::create_project_key(**vault, id);
  const std::optional<std::string> wrapped = key.wrapped_key;
  auto sealed_name = vault::seal_for_project(**vault, id, wrapped, name);
  if (!sealed_name) return fail(sealed_name.error());
  Json body = {{"id", id},
               {"key_check", key.key_check},
               {"kind", kind},
               {"model", model},
               {"name", *sealed_name},
               {"working_dir", ""},
               {"wrapped_key", key.wrapped_key}};
  if (!canonical.empty()) {
    auto sealed_folder = vault::seal_for_project(**vault, id, wrapped, canonical);
    if (!sealed_folder) return fail(sealed_folder.error());
    body["working_dir"] = *sealed_folder;
  }
  if (storage && !storage->empty()) body["storage"] = *storage;

  auto created = run_blocking(
      ctx.pool, msg::kCreateTask, [client = *client, token = *token, body = std::move(body)] {
        platform::RouteArgs route_args;
        route_args.body = body;
        return platform::call_route(*client, platform::RouteId::session_create, token,
                                    route_args, platform::read_session_info);
      });
  if (!created) return fail(created.error());
  if (!*created) return fail(created->error());
  // Made here with a project key: sealed, whatever the answer says.
  ctx.state.sealed_projects()->remember({id});

  const SessionInfo record = std::move(**created);
  // The folder is the one the user picked, whatever the answer says of it.
  const SessionInfo opened = with_served_folder(open_project_record(**vault, record), *install);
  // Whoever signed in since the request left does not inherit the project or its folder.
  if (auto installed = install_for_session(ctx.state, *token, [&] {
        make_project_current(ctx.state, std::move(*install), opened, std::nullopt);
      });
      !installed) {
    return fail(installed.error());
  }
  return platform::write_session_info(opened);
}

// The answer of the folder picker, handed from its callback to the waiting command. When every
// copy of the callback is dropped without an answer, the waiting side learns that the channel
// closed.
class PickerChannel {
 public:
  using Answer = std::optional<std::optional<std::string>>;  // none: closed unanswered

  std::future<Answer> receiver() { return promise_.get_future(); }
  void send(std::optional<std::string> folder) { deliver(Answer(std::move(folder))); }
  ~PickerChannel() { deliver(std::nullopt); }

 private:
  void deliver(Answer answer) {
    std::lock_guard lock(mu_);
    if (sent_) return;
    sent_ = true;
    promise_.set_value(std::move(answer));
  }
  std::mutex mu_;
  bool sent_ = false;
  std::promise<Answer> promise_;
};

CommandResult pick_project_folder(CommandContext& ctx, const Args&) {
  if (auto idle = require_idle(ctx.state); !idle) return fail(idle.error());
  if (!ctx.ports.folder_picker) return fail("Le sélecteur de dossier n'est pas disponible.");
  auto channel = std::make_shared<PickerChannel>();
  auto answer = channel->receiver();
  ctx.ports.folder_picker->pick_folder(
      [channel](std::optional<std::string> folder) { channel->send(std::move(folder)); });
  channel.reset();
  const PickerChannel::Answer got = answer.get();
  if (!got) return fail(std::string(msg::kChannelClosed));
  if (!*got) return JsonText::null();
  const std::string& path = **got;
  if (path.empty() || path.front() != '/') {
    return fail("Le dossier choisi n'est pas un dossier de cet ordinateur : " +
                text::from_utf8_lossy(path));
  }
  return write_picked_folder(picked_folder(path));
}

CommandResult switch_work_session(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("sessionId");
  const std::optional<std::string> wanted = args.opt_text("conversationId");

  if (auto idle = require_idle(ctx.state); !idle) return fail(idle.error());
  auto token = require_token(ctx.state);
  if (!token) return fail(token.error());
  auto client = require_platform(ctx.state);
  if (!client) return fail(client.error());
  auto vault = require_unlocked_vault(ctx.state);
  if (!vault) return fail(vault.error());

  auto found = listed_project(**client, *token, id);
  if (!found) return fail(found.error());
  remember_sealed_projects(ctx.state, {*found});
  SessionInfo opened = open_project_record(**vault, *found);
  // A folder that cannot be used is not a reason to keep the project closed: it opens without
  // it, and says why. If it is the open project, its folder goes at once, whatever follows.
  OpeningFolder folder = served_project_folder(ctx.state, ctx.env, *found, opened);
  if (!folder.folder) drop_open_project_folder(ctx.state, id);
  // The assistant, the office client and the index read the same canonical folder.
  opened = with_served_folder(std::move(opened), folder.folder);

  const history::HistoryScope scope = history::history_scope_of_project(opened);
  const history::HistoryStores stores = history::history_stores(ctx.state, *client, *token, *vault);
  // A move of this project's history that this computer started and that stopped half-way
  // (the application was killed, or a failed move could not learn its outcome) is finished
  // before the project shows, unless a move of it runs now. Its failure does not keep the
  // project from showing, but keeps it from taking writes until the next opening, or a new
  // move, finishes it: a message stored before would land in a store that the end of the move
  // erases or overwrites.
  if (auto lease = ctx.state.history_gate.enter_move(id)) {
    if (auto finished = history::finish_interrupted_move(stores, scope); !finished) {
      diag::write(diag::kApp, "déplacement inachevé des conversations d'un projet : " +
                                  finished.error());
      ctx.state.history_gate.unsettle(id);
    } else {
      ctx.state.history_gate.settle(id);
    }
  }
  // Conversations this computer keeps in a store that the project's mode, changed elsewhere,
  // does not name: they stay, and the window says so.
  auto kept = history::kept_here(stores, scope);
  if (!kept) return fail(kept.error());
  auto records = history::list_project_conversations(stores, scope);
  if (!records) return fail(records.error());
  auto conversations = history::conversation_infos_from_json(*records);
  if (!conversations) return fail(conversations.error());

  std::optional<std::string> chosen;
  if (wanted) chosen = find_conversation_id(*conversations, *wanted);
  if (!chosen && !conversations->empty()) chosen = conversations->front().id;

  std::vector<history::ChatMessage> messages;
  if (chosen) {
    auto stored = history::load_conversation_messages(stores, scope, *chosen);
    if (!stored) return fail(stored.error());
    auto parsed = history::parse_chat_messages(std::move(*stored));
    if (!parsed) return fail(parsed.error());
    messages = std::move(*parsed);
  }

  make_project_current(ctx.state, std::move(folder.folder), opened, chosen);

  // Written directly: the messages of a long conversation are megabytes of text.
  std::string out = "{\"conversations\":";
  json::append_value(out, history::write_conversation_infos(*conversations));
  out += ",\"conversation_id\":";
  if (chosen) {
    json::append_string(out, *chosen);
  } else {
    out += "null";
  }
  out += ",\"messages\":";
  history::append_chat_messages(out, messages);
  // The record as the platform lists it now: the window shows its mode, whatever its list says.
  out += ",\"session\":";
  json::append_value(out, platform::write_session_info(opened));
  if (scope.storage == history::kStorageLocal && *kept == 0 && conversations->empty()) {
    // Kept on the computers where it was written: none of it here.
    out += ",\"kept_here\":";
    json::append_string(out, history::kKeptElsewhere);
  }
  if (*kept > 0) {
    out += ",\"kept_here\":";
    json::append_string(out, history::kept_here_notice(*kept, scope.storage));
    if (auto action = history::kept_here_action(scope.storage)) {
      out += ",\"kept_here_action\":";
      json::append_string(out, *action);
    }
  }
  if (!folder.notice.empty()) {
    out += ",\"folder_notice\":";
    json::append_string(out, folder.notice);
  }
  out += '}';
  return JsonText::from_text(std::move(out));
}

CommandResult rename_work_session(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("sessionId");
  const std::string name = args.text("name");

  auto access = require_project_access(ctx.state);
  if (!access) return fail(access.error());
  auto found = listed_project(*access->client, access->token, id);
  if (!found) return fail(found.error());
  auto sealed = vault::seal_for_project(*access->vault, id, found->wrapped_key, text::trim(name));
  if (!sealed) return fail(sealed.error());

  // The client as it is now: enrolment may have replaced it meanwhile.
  auto client = require_platform(ctx.state);
  if (!client) return fail(client.error());
  platform::RouteArgs route_args;
  route_args.ids = {id};
  route_args.body = Json{{"name", *sealed}};
  auto renamed = platform::call_route(**client, platform::RouteId::session_rename, access->token,
                                      route_args, platform::read_session_info);
  if (!renamed) return fail(renamed.error());
  SessionInfo opened = open_project_record(*access->vault, std::move(*renamed));
  replace_open_project(ctx.state, id, opened, false);
  return platform::write_session_info(opened);
}

CommandResult delete_work_session(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("sessionId");

  if (auto idle = require_idle(ctx.state); !idle) return fail(idle.error());
  // Asked before the other checks, so the project's indexing stops even when they refuse.
  cancel_indexing_job(ctx.state, id);
  auto token = require_token(ctx.state);
  if (!token) return fail(token.error());
  auto client = require_platform(ctx.state);
  if (!client) return fail(client.error());
  // Not while the project's history is being moved: the move would write it again. A project
  // whose last move is unsettled may go: nothing of it is kept.
  auto write = ctx.state.history_gate.enter_write(id, HistoryGate::WhenUnsettled::allow);
  if (!write) return fail(write.error());

  platform::RouteArgs route_args;
  route_args.ids = {id};
  auto deleted = platform::call_route(**client, platform::RouteId::session_delete, *token,
                                      route_args, platform::read_json_value);
  if (!deleted) return fail(deleted.error());

  // The platform no longer has the project: what this computer keeps of it goes too. A local
  // failure is not the user's concern any more.
  if (const auto& db = ctx.state.history_db()) (void)history::local_purge_project(*db, id);
  if (auto memory = ctx.state.memory_history.get()) history::drop_memory_conversations(*memory, id);
  ctx.state.history_gate.settle(id);

  std::shared_ptr<const SessionInfo> removed;
  ctx.state.project.with([&](std::shared_ptr<const SessionInfo>& current) {
    if (current && current->id == id) removed = std::exchange(current, nullptr);
  });
  if (removed) {
    ctx.state.conversation_id.set(std::nullopt);
    ctx.state.working_dir()->clear();
    ctx.state.agent_context.clear();
  }
  return JsonText::null();
}

}  // namespace

void register_project_commands(Registry& registry) {
  registry.add("list_work_sessions", list_work_sessions);
  registry.add("create_work_session", create_work_session);
  registry.add("pick_project_folder", pick_project_folder);
  registry.add("switch_work_session", switch_work_session);
  registry.add("rename_work_session", rename_work_session);
  registry.add("delete_work_session", delete_work_session);
}

}  // namespace telva::shell
