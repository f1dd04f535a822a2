/*
 * Runs one user message from the command to the refreshed conversation. send_message reserves the
 * single turn slot and hands the work to a pool thread, where run_send_message_turn checks the
 * request, prepares the conversation and the agent set-up, builds the model's messages, stores the
 * user's message and runs the agent loop. The set-up is taken out of a shared cache for the
 * duration and returned only after a successful run. Several steps move data out of earlier
 * variables, so their order has to be kept.
 */
#include "agent/turn.hpp"

#include "agent/history_messages.hpp"
#include "agent/model_call.hpp"
#include "agent/prompts.hpp"
#include "core/text.hpp"
#include "history/conversations.hpp"
#include "history/messages.hpp"
#include "history/records.hpp"
#include "platform/records.hpp"
#include "shell/guards.hpp"
#include "shell/project_folder.hpp"
#include "vault/vault_access.hpp"

namespace telva::agent {
namespace {

constexpr std::string_view kNoConversationId = "conversation sans identifiant";

// The current conversation, or a new one made current at once (for the session that asked
// only: a sign-out while it was being created leaves it current for nobody).
Result<std::string> current_or_new_conversation(shell::AppState& state,
                                                const history::HistoryStores& stores,
                                                const history::HistoryScope& scope) {
  if (auto current = state.conversation_id.get()) return *current;
  auto created = history::create_conversation(stores, scope);
  if (!created) return fail(created.error());
  auto id = created->find("id");
  // The type tests come before get, which would throw on an id that is not a string.
  if (!created->is_object() || id == created->end() || !id->is_string()) {
    return fail(std::string(kNoConversationId));
  }
  std::string conversation_id = id->get<std::string>();
  auto installed = shell::install_for_session(
      state, stores.token, [&] { state.conversation_id.set(conversation_id); });
  // The new conversation already exists in the store at this point; a failure here only stops it
  // from being made current, and ends the turn.
  if (!installed) return fail(installed.error());
  return conversation_id;
}

// Takes the cached set-up out of the cache, building it first when the cache is empty; the
// cache stays empty for the whole turn.
Result<shell::AgentContextCache::Taken> take_agent_context(const TurnEnvironment& environment,
                                                           const platform::SessionInfo& project) {
  shell::AppState& state = *environment.state;
  return state.agent_context.take_for_turn([&]() -> Result<std::shared_ptr<AgentContext>> {
    auto built = build_agent_context(
        project.working_dir, project.kind, state.app_dir(), project.id, project.model,
        {.env = *environment.env,
         .index = *environment.index,
         .opened_folder = shell::opened_folder(state, project.working_dir)});
    if (!built) return fail(built.error());
    return std::make_shared<AgentContext>(std::move(*built));
  });
}

// The set-up goes back into the cache only while its project is still the current one and
// nothing emptied the cache since the turn took it (a new model, the project's index changing,
// a switch and back). The project's lock is held for the check and the put-back, so no switch
// comes in between.
void cache_agent_context(shell::AppState& state, shell::AgentContextCache::Taken taken) {
  std::shared_ptr<AgentContext> dropped;  // released after the locks
  state.project.with([&](const std::shared_ptr<const platform::SessionInfo>& current) {
    // Compares the set-up's own project id with the current one, since the user may have switched
    // projects while the turn ran. On a mismatch the set-up is moved out to dropped and the cache
    // is left alone.
    if (!current || current->id != taken.context->session_id) {
      dropped = std::move(taken.context);
      return;
    }
    dropped = state.agent_context.put_back(std::move(taken));
  });
}

}  // namespace

// Refuses the whole message on the first bad image. The prefix "data:image/" is 11 characters
// long, and nothing after it is examined here.
Status check_images(const std::vector<std::string>& images) {
  if (images.size() > kMaxImages) {
    return fail(std::to_string(kMaxImages) + " images au plus par message.");
  }
  for (const auto& image : images) {
    if (image.size() < 11 || !image.starts_with("data:image/")) {
      return fail(std::string(kInvalidImage));
    }
  }
  return {};
}

// Builds the record that goes into the history, which differs from the message sent to the model.
// Title and note are stored only under a non-empty workflow id, as they mean nothing without it,
// and a note of blanks is left out.
Json user_record(const SendRequest& request) {
  Json record{{"role", "user"}, {"content", request.content}};
  if (!request.images.empty()) record["images"] = request.images;
  if (request.workflow_id && !request.workflow_id->empty()) {
    record["workflow_id"] = *request.workflow_id;
    if (request.workflow_title && !request.workflow_title->empty()) {
      record["workflow_title"] = *request.workflow_title;
    }
    if (request.workflow_note && !text::is_blank(*request.workflow_note)) {
      record["workflow_note"] = *request.workflow_note;
    }
  }
  return record;
}

// Replaces a plain text content with a list of parts holding that text and the images. Without
// images the message keeps its plain form; a content that is missing or not a string counts as
// empty text.
Json attach_images(Json message, const std::vector<std::string>& images) {
  if (images.empty()) return message;
  std::string text;
  if (auto it = message.find("content"); it != message.end() && it->is_string()) {
    text = it->get<std::string>();
  }
  message["content"] = image_content_parts(text, images);
  return message;
}

// Must be given the messages loaded before the new one is saved, otherwise the answer would be
// false for every turn. Entries that are not objects or have no string role are skipped.
bool is_first_user_message(const std::vector<Json>& stored) {
  for (const auto& m : stored) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role != m.end() && role->is_string() && *role == "user") return false;
  }
  return true;
}

// Steps up to the save can fail without leaving the user's message in the history, though a new
// conversation may already exist. An early return after the set-up was taken does not put it back,
// so the next turn builds a new one.
Result<std::vector<history::ChatMessage>> run_send_message_turn(
    const TurnEnvironment& environment, const std::shared_ptr<shell::TurnControl>& turn,
    const SendRequest& request) {
  shell::AppState& state = *environment.state;
  if (auto images = check_images(request.images); !images) return fail(images.error());

  if (!state.project.has_value()) return fail(std::string(kNoProjectForTurn));
  auto session = vault::require_vault_session(state);
  if (!session) return fail(session.error());
  const std::string& token = session->token;

  // The project's history takes no message while it is being moved to another store: the turn
  // holds a write lease from here to its end, and a move waits for none.
  auto write = shell::require_project_write(state);
  if (!write) {
    // The project can be closed between the first test and the lease, so this case gives the same
    // text as that test.
    if (write.error() == shell::msg::kNoProject) return fail(std::string(kNoProjectForTurn));
    return fail(write.error());
  }
  // A copy, so the turn keeps working on the project it started with even if the current one
  // changes meanwhile.
  const platform::SessionInfo project = *write->project;

  const history::HistoryScope scope = history::history_scope_of_project(project);
  // Only the platform and vault members are moved out of session; token refers to a member left in
  // place and is used until the turn ends.
  const history::HistoryStores stores = history::history_stores(
      state, std::move(session->platform), token, std::move(session->vault));

  auto conversation_id = current_or_new_conversation(state, stores, scope);
  if (!conversation_id) return fail(conversation_id.error());

  auto taken = take_agent_context(environment, project);
  if (!taken) return fail(taken.error());
  const std::shared_ptr<AgentContext> context = taken->context;
  set_conversation_id(*context, *conversation_id);

  auto loaded = history::load_conversation_messages(stores, scope, *conversation_id);
  if (!loaded) return fail(loaded.error());
  const bool first_user_message = is_first_user_message(*loaded);

  const Json system_message{{"role", "system"}, {"content", system_prompt_for_kind(project.kind)}};
  const Json record = user_record(request);

  const WorkflowRules& workflows = *environment.tools.workflows;
  // Works on a copy with the new record at the end, so a workflow that this very message starts is
  // found as well. The copy must be made before loaded is moved from below.
  std::vector<Json> replayed = *loaded;
  replayed.push_back(record);
  std::optional<RunningWorkflow> workflow = workflows.rebuild_running_workflow(replayed);
  // A finished workflow counts as none: it adds no system message, and the plan passed to the
  // set-up is empty.
  if (workflow && workflow->finished) workflow.reset();

  Json user_message{{"role", "user"}, {"content", request.content}};
  std::optional<Json> workflow_message;
  if (workflow) {
    workflow_message = workflows.workflow_system_message(*workflow);
    user_message = dedupe_workflow_block(user_message, workflow->text);
  }
  user_message = attach_images(std::move(user_message), request.images);

  // Holds the messages that are sent whatever history is chosen. select_history receives them
  // beside the history, so their size can be taken into account.
  ModelMessages fixed;
  fixed.push_back(system_message);
  if (workflow_message) fixed.push_back(*workflow_message);
  fixed.push_back(user_message);
  // Empties loaded, which is why first_user_message and replayed are computed earlier.
  const ModelMessages history_messages = history_to_model_messages(std::move(*loaded));
  const ModelMessages selected = select_history(fixed, history_messages, *environment.env);

  // Final order: system prompt, workflow message if there is one, selected history, then the new
  // user message at the end.
  ModelMessages messages;
  messages.push_back(system_message);
  if (workflow_message) messages.push_back(*workflow_message);
  append_history_messages(messages, selected,
                          workflow ? std::optional<std::string>(workflow->text) : std::nullopt);
  messages.push_back(user_message);

  // Moves the workflow away, so it must follow the last use of workflow->text above.
  set_context_plan(*context, std::move(workflow));

  std::optional<std::string> title;
  // Only the first user message of a conversation supplies a title; later saves pass an empty one.
  if (first_user_message) {
    title = history::first_message_title(record, request.content, request.images);
  }
  // Saved before the agent runs, so the user's message stays in the history even when the turn
  // then fails or is cancelled.
  if (auto saved = history::save_chat_message(stores, scope, *conversation_id, record, title);
      !saved) {
    return fail(saved.error());
  }

  TurnServices services;
  services.events = environment.events;
  services.dialogs = environment.dialogs;
  // Reads the setting at each call instead of once, so a change made by the user during the turn
  // takes effect.
  services.auto_approve_writes = [state_handle = environment.state] {
    return state_handle->auto_approve_writes.get();
  };
  // Captures locals of this function by reference, so services must not be used after it returns.
  services.save_message = [&](const Json& message) {
    return history::save_chat_message(stores, scope, *conversation_id, message);
  };
  services.call_model = environment.call_model;
  // A model function supplied by the environment takes precedence; the real chat call is only the
  // default.
  if (!services.call_model) {
    services.call_model = [env = environment.env](const AgentContext& c, const ModelMessages& m,
                                                  std::string_view t,
                                                  const std::vector<Json>& tools, bool forced) {
      return call_chat_model(c, m, t, tools, forced, {.env = *env});
    };
  }
  services.tools = environment.tools;
  // Overwrites the default Env of ToolServices, so the tools read the same settings as the model
  // call.
  services.tools.env = environment.env;

  auto ended = run_agent_turn(*context, std::move(messages), token, turn->cancelled, services);
  if (!ended) return fail(ended.error());  // the set-up is dropped, not cached

  cache_agent_context(state, std::move(*taken));

  // Reads the conversation again from the store, so the answer holds what was saved during the run
  // and not only what was loaded at the start.
  auto reloaded = history::load_conversation_messages(stores, scope, *conversation_id);
  if (!reloaded) return fail(reloaded.error());
  return history::parse_chat_messages(*reloaded);
}

// Admits one active turn at a time, waits for its result and converts it to JSON text. The slot is
// released on each path after admission, because both catch blocks fall through to the release.
shell::CommandResult send_message(shell::CommandContext& ctx, const shell::Args& args) {
  SendRequest request{args.text("content"), args.opt_text("workflowId"),
                      args.opt_text("workflowTitle"), args.opt_text("workflowNote"),
                      args.opt_texts("images").value_or(std::vector<std::string>{})};

  auto turn = std::make_shared<shell::TurnControl>();
  // Test and assignment happen in one locked step; done separately, two messages sent together
  // could both find the slot free.
  const bool admitted = ctx.state.turn.with([&](std::shared_ptr<shell::TurnControl>& slot) {
    if (slot && !slot->cancelled.load()) return false;
    slot = turn;  // a cancelled turn still running keeps its own handle
    return true;
  });
  if (!admitted) return fail(std::string(kTurnBusy));

  TurnEnvironment environment{.state = ctx.state_handle,
                              .events = ctx.ports.events,
                              .dialogs = ctx.ports.dialogs,
                              .env = &ctx.env};
  // A placeholder error, since a Result needs a value here; the try block or one of the handlers
  // replaces it.
  Result<std::vector<history::ChatMessage>> outcome = fail(std::string());
  try {
    // The call blocks until the pool task ends. The lambda owns its copies of the environment and
    // the turn handle, and the request is moved into it.
    outcome = ctx.pool
                  .submit([environment, turn, request = std::move(request)] {
                    return run_send_message_turn(environment, turn, request);
                  })
                  .get();
  } catch (const std::exception& e) {
    outcome = fail("traitement interrompu : " + std::string(e.what()));
  } catch (...) {
    outcome = fail(std::string("traitement interrompu : erreur inconnue"));
  }
  // Passes this turn's own handle because, after a cancellation, the slot may already belong to a
  // newer turn, which must keep it.
  ctx.state.turn.clear_if(turn);

  if (!outcome) return fail(outcome.error());
  return shell::JsonText::from_text(history::chat_messages_to_json(*outcome));
}

}  // namespace telva::agent
