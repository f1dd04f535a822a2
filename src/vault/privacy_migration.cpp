#include "vault/privacy_migration.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/blocking.hpp"
#include "history/messages.hpp"
#include "history/records.hpp"
#include "platform/operations.hpp"
#include "shell/guards.hpp"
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

Result<EncryptionRequest> build_encryption_request(std::string_view token,
                                                   const platform::PlatformClient& platform,
                                                   const UnlockedVault& vault,
                                                   const platform::SessionInfo& project,
                                                   const NewProjectKey& key) {
  const auto seal = [&](std::string_view text) {
    return seal_for_project(vault, project.id, key.wrapped_key, text);
  };

  auto listed = platform::fetch_conversations(platform, token, project.id);
  if (!listed) return fail(listed.error());
  Json conversations = Json::array();
  // One conversation after the other: the whole history is read before anything is sent.
  for (const auto& conv : *listed) {
    const std::string id = text_member_or(conv, "id", "");
    auto items = history::server_load_messages(platform, token, project.id, id);
    if (!items) return fail(items.error());
    Json messages = Json::array();
    for (const auto& item : *items) {
      auto sealed = seal_migrated_message(item, vault, project);
      if (!sealed) return fail(sealed.error());
      messages.push_back(std::move(*sealed));
    }
    auto title = seal(text_member_or(conv, "title", history::kNewConversationTitle));
    if (!title) return fail(title.error());
    conversations.push_back(
        Json{{"id", id}, {"messages", std::move(messages)}, {"title", std::move(*title)}});
  }

  auto name = seal(project.name);
  if (!name) return fail(name.error());
  std::string working_dir;
  if (!project.working_dir.empty()) {
    auto sealed = seal(project.working_dir);
    if (!sealed) return fail(sealed.error());
    working_dir = std::move(*sealed);
  }
  EncryptionRequest request;
  request.body = Json{{"conversations", std::move(conversations)},
                      {"key_check", key.key_check},
                      {"name", std::move(*name)},
                      {"working_dir", std::move(working_dir)},
                      {"wrapped_key", key.wrapped_key}};
  if (project.kind == kUploadedFilesKind) {
    auto files = create_files_key(vault, project.id);
    if (!files) return fail(files.error());
    request.body["files_wrapped_key"] = files->files_wrapped_key;
    request.body["files_key_check"] = files->files_key_check;
    request.files_key = std::move(files->files_key);
  }
  return request;
}

// Gives the project a new key and sends it sealed, with its whole history.
Status encrypt_project(std::string_view token, const platform::PlatformClient& platform,
                       const UnlockedVault& vault, const platform::SessionInfo& project) {
  const NewProjectKey key = create_project_key(vault, project.id);
  auto sent = [&]() -> Status {
    auto request = build_encryption_request(token, platform, vault, project, key);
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

CommandResult migrate_existing(CommandContext& ctx, const Args&) {
  auto session = require_vault_session(ctx.state);
  if (!session) return fail(session.error());

  auto done = run_blocking(ctx.pool, kMigrationTask,
                           [events = ctx.ports.events, session = std::move(*session)] {
                             return migrate_to_encryption(events.get(), session.token,
                                                          *session.platform, *session.vault);
                           });
  if (!done) return fail(done.error());
  if (!*done) return fail(done->error());
  return shell::JsonText::null();
}

}  // namespace

std::string sealing_project_label(std::string_view name) {
  return "Chiffrement du projet « " + std::string(name) + " »";
}

void emit_migration_progress(EventEmitter* events, std::size_t total, std::size_t done,
                             std::string_view label) {
  if (!events) return;
  events->emit(kMigrateEvent, Json{{"done", done}, {"label", label}, {"total", total}});
}

Result<Json> seal_migrated_message(const Json& message, const UnlockedVault& vault,
                                   const platform::SessionInfo& project) {
  auto enc = seal_for_project(vault, project.id, project.wrapped_key,
                              json::dump(history::strip_message_metadata(message)));
  if (!enc) return fail(enc.error());
  Json id = nullptr;
  if (message.is_object()) {
    if (auto it = message.find("id"); it != message.end()) id = *it;
  }
  return Json{{"enc", std::move(*enc)}, {"id", std::move(id)}};
}

Status migrate_to_encryption(EventEmitter* events, std::string_view token,
                             const platform::PlatformClient& platform, const UnlockedVault& vault) {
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
    if (auto sealed = encrypt_project(token, platform, vault, project); !sealed) return sealed;
    ++done;
  }
  for (const auto& w : workflows) {
    emit_migration_progress(events, total, done, kSealingWorkflowsLabel);
    const std::string title = seal_text(vault.account_key(), w.title, labels::kPersonalWorkflow);
    const std::string content = seal_text(vault.account_key(), w.content, labels::kPersonalWorkflow);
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
