// The assistant set-up of the current project: the tool catalogue, the platform's assistant
// endpoints with a client of their own, the chat model, the project's kind, ids and folder,
// and the running workflow of the turn. Built on the first turn after the cache was emptied;
// only the conversation id and the workflow change afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/document_index.hpp"
#include "agent/office_access.hpp"
#include "agent/running_workflow.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "files/fileops_io.hpp"
#include "platform/routes.hpp"

namespace telva::http {
class Client;
}

namespace telva::agent {

inline constexpr std::string_view kDefaultChatModel = "deepseek-v4.1-flash";

struct AgentContext {
  std::vector<Json> tools;          // the catalogue, in order
  std::uint64_t tools_tokens = 0;   // the sum of the definitions' token estimates
  std::string base_url;             // AUTH_PROXY_URL, unchanged
  std::string chat_url;             // {base_url}/v1/chat/completions
  std::string search_url;           // {base_url}/v1/search
  std::string embeddings_url;       // {base_url}/v1/embeddings
  std::string model;
  std::shared_ptr<http::Client> http;  // with the device identity; not the platform client's
  std::filesystem::path app_dir;
  std::string kind;
  std::string session_id;       // the project id (X-Session-Id)
  std::string conversation_id;  // X-Conversation-Id; empty until set_conversation_id
  // The project's folder as decided when it opened (its absolute, lexically normalised path and
  // the directory found there); every file tool finds it again as it was.
  std::optional<files::ProjectFolder> folder;
  std::optional<OfficeClient> office;
  std::optional<RunningWorkflow> plan;  // the running workflow of the turn
};

// What the set-up is built from besides the project.
struct AgentSetupServices {
  const Env& env = Env::process();
  const DocumentIndex& index = project_document_index();
  // The folder as the project's opening pinned it; none: the folder is pinned when the set-up is
  // built.
  std::optional<files::ProjectFolder> opened_folder = std::nullopt;
};

// Builds the set-up of a project. Fails only when the device is not enrolled
// (AUTH_PROXY_URL unset) or when the HTTP client cannot be built; the index checks never fail
// the build.
Result<AgentContext> build_agent_context(std::string_view working_dir, std::string_view kind,
                                         const std::filesystem::path& app_dir,
                                         std::string_view project_id, std::string_view model,
                                         const AgentSetupServices& services = {});

void set_conversation_id(AgentContext& context, std::string_view conversation_id);

// The running workflow for the turn: none when no workflow runs or when it is finished.
void set_context_plan(AgentContext& context, std::optional<RunningWorkflow> workflow);

// The lexical normalisation of a path, without looking at the disk: the root stays, "." is
// dropped, ".." removes the last name gathered so far (and is dropped when there is none).
// "/p/a/../b/./c" becomes "/p/b/c" and "/p/../../x" becomes "/x".
std::string normalize_path(std::string_view path);

// The chat model: the project's when it is not blank, else MODEL_NAME when set (even empty),
// else the default.
std::string choose_model(std::string_view project_model, const Env& env);

// The office client of the set-up, or the error of a project without folder.
Result<OfficeClient> require_office_client(const AgentContext& context);

// What every request to one of the assistant's endpoints (model, web search, embeddings)
// carries: the project and conversation ids as X-Session-Id and X-Conversation-Id.
platform::RouteArgs endpoint_args(const AgentContext& context);

}  // namespace telva::agent
