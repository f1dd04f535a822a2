/*
 * Turns a project's folder, kind, ids and model, plus the environment and the document index, into
 * one AgentContext. build_agent_context fills it in dependency order: folder, office client and
 * tools first, then the proxy address and HTTP client, and last the endpoint URLs derived from
 * that address. A failure returns an error and drops the partly filled context. The small setters
 * then add the conversation id and the plan, and endpoint_args reads the ids back for request
 * headers.
 */
#include "agent/agent_context.hpp"

#include <system_error>

#include "agent/token_estimate.hpp"
#include "agent/tool_catalogue.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/platform_client.hpp"

namespace telva::agent {
namespace {

// A relative folder is taken from the process's current directory: with "/home/u" current,
// "docs/../src" gives "/home/u/src".
std::string absolute_folder(std::string_view working_dir) {
  if (working_dir.starts_with('/')) return normalize_path(working_dir);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return normalize_path(working_dir);  // the relative text alone
  std::string joined = cwd.string();
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(working_dir);
  return normalize_path(joined);
}

// Whether the catalogue offers the document search: the project is being indexed, or its
// index holds at least one file. An index that cannot be opened or counted counts as empty.
bool document_search_available(const DocumentIndex& index, const std::filesystem::path& app_dir,
                               std::string_view project_id) {
  // Progress is read before the count, so a run that ends between the two reads still counts as
  // indexing; in the other order, an empty count followed by no progress would withhold the
  // search.
  const bool indexing = index.indexing_progress_of(project_id).has_value();
  auto files = index.indexed_file_count(app_dir, project_id);
  return (files && *files >= 1) || indexing;
}

}  // namespace

// The names are views into the argument, joined before returning. Only ".." is handled here;
// dropping "." rests on fs::path_names. A relative path cannot climb above its start: "a/../../b"
// gives "b".
std::string normalize_path(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> names;
  for (const std::string_view part : fs::path_names(path)) {
    if (part != "..") {
      names.push_back(part);
    } else if (!names.empty()) {
      names.pop_back();
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(names[k]);
  }
  return out;
}

std::string choose_model(std::string_view project_model, const Env& env) {
  if (!text::is_blank(project_model)) return std::string(project_model);
  // A value that is not valid UTF-8 is passed over for the default.
  if (auto name = env.get("MODEL_NAME"); name && text::is_valid_utf8(*name)) return *name;
  return std::string(kDefaultChatModel);
}

Result<AgentContext> build_agent_context(std::string_view working_dir, std::string_view kind,
                                         const std::filesystem::path& app_dir,
                                         std::string_view project_id, std::string_view model,
                                         const AgentSetupServices& services) {
  AgentContext ctx;
  const bool has_folder = !working_dir.empty();
  if (has_folder) {
    // The folder decided when the project opened, when it is this one; otherwise (a set-up made
    // apart from an opening) the folder as it is found now.
    const std::string path = absolute_folder(working_dir);
    // The match compares path text, so the pinned path must be normalised the same way:
    // "/p/a/../b" becomes "/p/b" and matches a folder pinned as "/p/b".
    ctx.folder = services.opened_folder && services.opened_folder->path == path
                     ? *services.opened_folder
                     : files::pinned_now(path);
    ctx.office = OfficeClient{*ctx.folder, app_dir};
  }
  // Without a folder the && stops early and the index is not queried.
  ctx.tools = build_tool_catalogue(
      {.has_folder = has_folder,
       .kind = kind,
       .offer_document_search =
           has_folder && document_search_available(services.index, app_dir, project_id)});
  for (const auto& t : ctx.tools) ctx.tools_tokens += estimate_tokens(t);

  auto base = services.env.get("AUTH_PROXY_URL");
  // An address that is not valid UTF-8 is refused like an unset one.
  if (!base || !text::is_valid_utf8(*base)) {
    return fail("AUTH_PROXY_URL manquant : ce poste n'est pas enrôlé");
  }
  ctx.base_url = std::move(*base);

  auto http = platform::build_mtls_client(services.env);
  if (!http) return fail(http.error());
  ctx.http = std::move(*http);

  // The endpoints' addresses come from the route table, whose paths take no identifier.
  const auto address = [&](platform::RouteId id) {
    // Reads ctx.base_url by reference, so it must run after that field is set. A route that yields
    // no URL leaves an empty string and does not fail the build.
    return platform::route_url(platform::route(id), ctx.base_url, {}).value_or(std::string());
  };
  ctx.chat_url = address(platform::RouteId::chat_completions);
  ctx.model = choose_model(model, services.env);
  ctx.search_url = address(platform::RouteId::web_search);
  ctx.embeddings_url = address(platform::RouteId::embeddings);
  ctx.app_dir = app_dir;
  ctx.kind = std::string(kind);
  ctx.session_id = std::string(project_id);
  return ctx;
}

void set_conversation_id(AgentContext& context, std::string_view conversation_id) {
  context.conversation_id = std::string(conversation_id);
}

void set_context_plan(AgentContext& context, std::optional<RunningWorkflow> workflow) {
  // Keeps the rule that a plan held by the context is unfinished; passing none clears the previous
  // turn's plan.
  if (workflow && workflow->finished) workflow.reset();
  context.plan = std::move(workflow);
}

platform::RouteArgs endpoint_args(const AgentContext& context) {
  platform::RouteArgs args;
  args.headers = {{"X-Session-Id", context.session_id},
                  {"X-Conversation-Id", context.conversation_id}};
  return args;
}

// Returns a copy, so the caller's client does not depend on the context's lifetime.
Result<OfficeClient> require_office_client(const AgentContext& context) {
  if (!context.office) return fail(std::string(files::kNoFolderOfficeText));
  return *context.office;
}

}  // namespace telva::agent
