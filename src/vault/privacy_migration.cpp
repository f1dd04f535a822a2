#include "vault/privacy_migration.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "core/blocking.hpp"
#include "core/diag.hpp"
#include "history/messages.hpp"
#include "history/records.hpp"
#include "platform/operations.hpp"
#include "shell/guards.hpp"
#include "shell/projects.hpp"
#include "vault/labels.hpp"
#include "vault/sealed.hpp"
#include "vault/vault_access.hpp"

namespace telva::vault {

namespace {

using shell::Args;
using shell::CommandContext;
using shell::CommandResult;

constexpr std::string_view kPlainStorage = "plain";

std::string text_member_or(const Json& value, std::string_view key, std::string_view fallback) {
  if (value.is_object()) {
    auto it = value.find(key);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The body of the project's encryption request, and the files key its header carries.
struct EncryptionRequest {
  Json body;
  std::optional<std::string> files_key;
};

// Everything is sealed with the key just made, the one whose wrapped form goes with it: the
// vault's cache may hold another key for the project by then (a pass that ran at the same
// time, before passes became exclusive, made one).
Result<EncryptionRequest> build_encryption_request(std::string_view token,
                                                   const platform::PlatformClient& platform,
                                                   const platform::SessionInfo& project,
                                                   const NewProjectKey& key,
                                                   const KeptFolders& kept) {
  const std::string label = labels::project_content(project.id);
  const auto seal = [&](std::string_view text) { return seal_text(key.key, text, label); };

  auto listed = platform::fetch_conversations(platform, token, project.id);
  if (!listed) return fail(listed.error());
  Json conversations = Json::array();
  // One conversation after the other: the whole history is read before anything is sent.
  for (const auto& conv : *listed) {
    // A conversation that cannot be addressed cannot be read, nor told apart from another one
    // in the same case; sending the rest would replace the project's history without it.
    const Json* id = conv.is_object() && conv.contains("id") ? &conv["id"] : nullptr;
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return fail(conversation_without_id_text(project.name));
    }
    const std::string& conversation_id = id->get_ref<const std::string&>();
    auto items = history::server_load_messages(platform, token, project.id, conversation_id);
    if (!items) return fail(items.error());
    Json messages = Json::array();
    for (const auto& item : *items) {
      messages.push_back(seal_migrated_message(item, key.key, project.id));
    }
    conversations.push_back(
        Json{{"id", conversation_id},
             {"messages", std::move(messages)},
             {"title", seal(text_member_or(conv, "title", history::kNewConversationTitle))}});
  }

  // The plain record's folder came from the platform in clear, and a folder in clear is refused
  // when a project opens (shell/project_folder.hpp): sealed here it would become the project's
  // own and be served. Only a folder the user ticked on this computer is sealed; the project
  // opens without any other.
  const std::string folder = folder_to_seal(project, kept);
  if (folder.empty() && !project.working_dir.empty()) {
    diag::write(diag::kVault, "dossier en clair non repris au chiffrement d'un projet");
  }
  EncryptionRequest request;
  request.body = Json{{"conversations", std::move(conversations)},
                      {"key_check", key.key_check},
                      {"name", seal(project.name)},
                      {"working_dir", folder.empty() ? std::string() : seal(folder)},
                      {"wrapped_key", key.wrapped_key}};
  if (project.kind == kUploadedFilesKind) {
    NewFilesKey files = create_files_key(key.key, project.id);
    request.body["files_wrapped_key"] = files.files_wrapped_key;
    request.body["files_key_check"] = files.files_key_check;
    request.files_key = std::move(files.files_key);
  }
  return request;
}

// Gives the project a new key and sends it sealed, with its whole history.
Status encrypt_project(std::string_view token, const platform::PlatformClient& platform,
                       const UnlockedVault& vault, const platform::SessionInfo& project,
                       const KeptFolders& kept) {
  const NewProjectKey key = create_project_key(vault, project.id);
  auto sent = [&]() -> Status {
    auto request = build_encryption_request(token, platform, project, key, kept);
    if (!request) return fail(request.error());
    std::optional<std::string_view> files_key;
    if (request->files_key) files_key = *request->files_key;
    auto reply = platform::encrypt_session_request(platform, token, project.id, request->body,
                                                   files_key);
    if (!reply) return fail(reply.error());
    return {};
  }();
  // A key the platform may never have received must not seal anything of this project: the
  // project would then hold values that nothing can open once the vault is closed.
  if (!sent) vault.forget_project_key(project.id, key.key_check);
  return sent;
}

// After a pass, the open project takes the record the platform now lists when it was sealed
// (with the folder it was opened with): the history reads its wrapped key from there.
void follow_sealed_open_project(CommandContext& ctx, const VaultSession& session) {
  auto open = ctx.state.project.get();
  if (!open || open->storage != kPlainStorage) return;
  auto listed = run_blocking(ctx.pool, kMigrationTask, [&session] {
    return platform::fetch_sessions(*session.platform, session.token);
  });
  if (!listed || !*listed) return;
  for (auto& s : **listed) {
    if (s.id != open->id || s.storage == kPlainStorage) continue;
    platform::SessionInfo opened = shell::open_project_record(*session.vault, std::move(s));
    ctx.state.project.with([&](std::shared_ptr<const platform::SessionInfo>& current) {
      if (current && current->id == opened.id) {
        current = shell::with_folder_of(*current, std::move(opened));
      }
    });
    return;
  }
}

// The command's `keepFolders`: an object of project ids to folder texts.
Result<KeptFolders> kept_folders_arg(const CommandContext& ctx, const Args& args) {
  KeptFolders kept{{}, shell::folder_places(ctx.state, ctx.env)};
  const std::optional<Json> given = args.opt_object("keepFolders");
  if (!given) return kept;
  for (const auto& [id, folder] : given->items()) {
    if (!folder.is_string()) return fail(std::string(kKeepFoldersNotTexts));
    kept.by_project.emplace(id, folder.get<std::string>());
  }
  return kept;
}

CommandResult migrate_existing(CommandContext& ctx, const Args& args) {
  auto kept = kept_folders_arg(ctx, args);
  if (!kept) return fail(kept.error());
  auto session = require_vault_session(ctx.state);
  if (!session) return fail(session.error());
  // One pass at a time: two would each give the same projects a key of their own.
  const bool started = ctx.state.migration_running.with([](bool& running) {
    return !std::exchange(running, true);
  });
  if (!started) return fail(std::string(kMigrationRunning));

  auto done = run_blocking(ctx.pool, kMigrationTask,
                           [events = ctx.ports.events, session = *session,
                            gate = &ctx.state.history_gate, kept = std::move(*kept)] {
                             return migrate_to_encryption(events.get(), session.token,
                                                          *session.platform, *session.vault, kept,
                                                          gate);
                           });
  // Projects sealed before a failure stay sealed: the open project follows in every case.
  follow_sealed_open_project(ctx, *session);
  ctx.state.migration_running.set(false);
  if (!done) return fail(done.error());
  if (!*done) return fail(done->error());
  return shell::JsonText::null();
}

}  // namespace

Result<std::string> kept_folder(std::string_view folder, const shell::FolderPlaces& places) {
  // The platform's choice is looked at first: a path through /proc is refused for that, wherever
  // it leads.
  if (auto refused = shell::platform_folder_refusal(folder, places.home)) {
    return fail(std::move(*refused));
  }
  auto decided = shell::decide_project_folder(
      {.text = folder, .source = shell::FolderSource::picked_here}, places);
  if (!decided) return fail(decided.error());
  if (!*decided) return fail(std::string(shell::msg::kFolderMissing) + std::string(folder));
  return (*decided)->string();
}

std::string folder_to_seal(const platform::SessionInfo& project, const KeptFolders& kept) {
  auto ticked = kept.by_project.find(project.id);
  if (ticked == kept.by_project.end() || project.working_dir.empty() ||
      ticked->second != project.working_dir) {
    return {};
  }
  auto folder = kept_folder(project.working_dir, kept.places);
  if (!folder) {
    diag::write(diag::kVault, "dossier coché non repris au chiffrement d'un projet : " +
                                  folder.error());
    return {};
  }
  return std::move(*folder);
}

std::string sealing_project_label(std::string_view name) {
  return "Chiffrement du projet « " + std::string(name) + " »";
}

void emit_migration_progress(EventEmitter* events, std::size_t total, std::size_t done,
                             std::string_view label) {
  if (!events) return;
  events->emit(kMigrateEvent, Json{{"done", done}, {"label", label}, {"total", total}});
}

std::string conversation_without_id_text(std::string_view project_name) {
  return "Une conversation du projet « " + std::string(project_name) +
         " » n'a pas d'identifiant lisible : ce projet n'a pas été chiffré.";
}

Json seal_migrated_message(const Json& message, const Key32& project_key,
                           std::string_view project_id) {
  std::string enc = seal_text(project_key, json::dump(history::strip_message_metadata(message)),
                              labels::project_content(project_id));
  Json id = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
  }
  return Json{{"enc", std::move(enc)}, {"id", std::move(id)}};
}

Status migrate_to_encryption(EventEmitter* events, std::string_view token,
                             const platform::PlatformClient& platform, const UnlockedVault& vault,
                             const KeptFolders& kept, shell::HistoryGate* gate) {
  auto sessions = platform::fetch_all_sessions(platform, token);
  if (!sessions) return fail(sessions.error());
  std::vector<platform::SessionInfo> projects;
  for (auto& s : *sessions) {
    if (s.storage == kPlainStorage) projects.push_back(std::move(s));
  }
  auto listed = platform::fetch_workflows(platform, token);
  if (!listed) return fail(listed.error());
  std::vector<platform::WorkflowInfo> workflows;
  for (auto& w : *listed) {
    if (!(is_sealed_text(w.title) && is_sealed_text(w.content))) workflows.push_back(std::move(w));
  }

  const std::size_t total = projects.size() + workflows.size();
  std::size_t done = 0;
  for (const auto& project : projects) {
    emit_migration_progress(events, total, done, sealing_project_label(project.name));
    // The project's history is replaced on the platform: nothing may be saved into it meanwhile.
    shell::HistoryGate::Lease lease;
    if (gate) {
      auto taken = gate->enter_move(project.id);
      if (!taken) return fail(taken.error());
      lease = std::move(*taken);
    }
    if (auto sealed = encrypt_project(token, platform, vault, project, kept); !sealed) {
      return sealed;
    }
    ++done;
  }
  // A field sealed already stays as it is: sealed twice, it would open as its sealed text.
  const auto sealed_field = [&](const std::string& value) {
    return is_sealed_text(value) ? value
                                 : seal_text(vault.account_key(), value, labels::kPersonalWorkflow);
  };
  for (const auto& w : workflows) {
    emit_migration_progress(events, total, done, kSealingWorkflowsLabel);
    const std::string title = sealed_field(w.title);
    const std::string content = sealed_field(w.content);
    auto patched = platform::patch_workflow(platform, token, w.id, title, w.kind, content);
    if (!patched) return fail(patched.error());
    ++done;
  }
  emit_migration_progress(events, total, done, kErasingPlainLabel);
  return platform::complete_encryption(platform, token);
}

void register_migration_commands(shell::Registry& registry) {
  registry.add("migrate_existing", migrate_existing);
}

}  // namespace telva::vault
