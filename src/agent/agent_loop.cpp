/*
 * Alternates model calls and tool runs over one growing message list until the model answers
 * without asking for a tool. run_agent_turn creates the turn's states and agent_turn_loop runs a
 * Loop over them; Loop::run sends the list and stores the reply, then handle_call takes that
 * reply's tool calls one after another. A reply or tool result is saved before it joins the list,
 * so nothing the model builds on is absent from the conversation. The states are read again before
 * each model call, to choose the tools offered and whether an answer is forced.
 */
#include "agent/agent_loop.hpp"

#include "agent/model_call.hpp"
#include "agent/sources.hpp"
#include "agent/tool_catalogue.hpp"
#include "agent/tool_results.hpp"
#include "core/json_limits.hpp"
#include "core/text.hpp"
#include "platform/request.hpp"

namespace telva::agent {
namespace {

class NoEvents final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) override {}
};

EventEmitter& events_of(const TurnServices& services) {
  // A static object, because Loop keeps the returned reference for the whole turn. It holds no
  // data, so turns on several threads can share it.
  static NoEvents none;
  return services.events ? *services.events : none;
}

std::string with_count(std::string_view before, std::uint64_t n, std::string_view after) {
  std::string out(before);
  out += std::to_string(n);
  out += after;
  return out;
}

using json::member;

// An empty list counts as no call, so a reply with "tool_calls": [] is judged by its content. When
// this is true, run() can use at("tool_calls") without a throw and walk it as an array.
bool has_tool_calls(const Json& message) {
  const Json* calls = member(message, "tool_calls");
  return calls && calls->is_array() && !calls->empty();
}

// Accepts the null pointer that member() gives for an absent key. The type test must come before
// get_ref, which throws on a value that is not a string.
bool is_non_blank_text(const Json* value) {
  return value && value->is_string() && !text::is_blank(value->get_ref<const std::string&>());
}

// A reply without tool calls answers when its content says something: a non-blank text, a
// list with a non-blank text part, or any other non-null value.
bool is_final_answer(const Json& message) {
  const Json* content = member(message, "content");
  if (!content || content->is_null()) return false;
  if (content->is_string()) return is_non_blank_text(content);
  if (content->is_array()) {
    for (const auto& part : *content) {
      if (is_non_blank_text(member(part, "text"))) return true;
    }
    // A list without usable text is an empty reply: both [] and [{"text": "  "}] end here, and
    // run() then asks again.
    return false;
  }
  return true;
}

// One tool call as the model wrote it; missing or mistyped members read as empty, and the
// arguments as "{}".
struct CallRequest {
  std::string id;
  std::string name;
  std::string arguments;
};

CallRequest read_call(const Json& call) {
  CallRequest out;
  out.id = json::string_member_or(call, "id");
  const Json* function = member(call, "function");
  out.name = function ? json::string_member_or(*function, "name") : "";
  // The "{}" lets a call without arguments reach its tool with an empty object; an empty text
  // would be a parse error.
  out.arguments = function ? json::string_member_or(*function, "arguments", "{}") : "{}";
  return out;
}

// Written for the model, as the result of its call. Only write_file is told to go on with append =
// true; the other tools get general advice to split the work. The size is given in characters, not
// bytes.
std::string cut_call_text(std::string_view name, std::string_view arguments) {
  const std::string_view hint =
      name == "write_file"
          ? "écris le fichier en plusieurs appels de write_file de moins de 15 000 caractères "
            "chacun : le premier sans append, les suivants avec append = true"
          : "découpe ce que tu veux écrire en plusieurs appels plus courts (par exemple un "
            "document par parties ou par sections)";
  std::string out = "ton appel à ";
  out += name;
  out += " a été coupé avant la fin : ses arguments (";
  out += std::to_string(text::char_count(arguments));
  out += " caractères reçus) dépassent la longueur maximale d'une réponse. Rien n'a été exécuté. "
         "Ne renvoie pas le même appel : ";
  out += hint;
  out += ".";
  return out;
}

}  // namespace

std::expected<Json, ToolOutcome> parse_tool_arguments(std::string_view name,
                                                      std::string_view arguments,
                                                      const std::optional<std::string>& finish) {
  auto parsed = json::parse_within(arguments, json::Duplicates::keep_last, platform::kReplyLimits);
  if (!parsed) {
    // Either sign is enough. A text such as {"path":"a ends early and gets the advice even when
    // the finish reason is absent; a mistake in the middle of a text gets the parser's message
    // instead, unless the finish reason is "length". Arguments that parse in full are accepted
    // whatever the finish reason.
    if (finish == "length" || parsed.error().at_end) {
      return std::unexpected(ToolOutcome::error(cut_call_text(name, arguments)));
    }
    return std::unexpected(
        ToolOutcome::error("arguments JSON invalides : " + parsed.error().message));
  }
  // Valid JSON such as [1] or "a" stops here, so the approval and the tools receive an object.
  if (!parsed->is_object()) {
    return std::unexpected(
        ToolOutcome::error("les arguments d’outil doivent être un objet JSON"));
  }
  return std::move(*parsed);
}

namespace {

// Source lines of a successful result: marked by the tool's kind, then numbered.
std::string number_result(std::string_view name, const Json& arguments, std::string text,
                          std::uint32_t& next_source) {
  // These marks must stay equal to the headings that read_files_batch writes around each path, or
  // its sections are no longer recognised.
  if (name == "read_files_batch") {
    text = mark_sections(text, "===== ", " =====");
  } else if (name == "read_multiple_files") {
    text = mark_sections(text, "=== ", " ===");
  } else if (name == "read_text_file" || name == "read_office_file") {
    // A single-file result carries no heading, so the path comes from the call's arguments.
    // Without a usable path the text is still numbered, only without its section marks.
    const Json* path = member(arguments, "path");
    if (is_non_blank_text(path)) {
      text = mark_section_parts(text::trim(path->get_ref<const std::string&>()), text);
    }
  }
  return number_source_lines(text, next_source);
}

// The text of a reply's content: a text, or the text parts of a list, one per line.
std::string content_text(const Json& message) {
  const Json* content = member(message, "content");
  if (!content) return {};
  if (content->is_string()) return content->get<std::string>();
  std::string out;
  if (content->is_array()) {
    for (const auto& part : *content) {
      const Json* text = member(part, "text");
      // Blank parts are skipped before the separator is added: the texts "a", " " and "b" give
      // "a", a line break and "b", with no empty line between.
      if (!is_non_blank_text(text)) continue;
      if (!out.empty()) out += '\n';
      out += text->get_ref<const std::string&>();
    }
  }
  return out;
}

// A reply that could not be stored ends the turn with the storage error; what the model wrote
// follows it, so that the user still reads the answer.
std::string unsaved_reply_text(const std::string& error, const Json& message) {
  const std::string text = content_text(message);
  // A reply that only asks for tools has no text to rescue, so the error stands alone.
  if (text::is_blank(text)) return error;
  return error + "\n\nRéponse de l'assistant, non enregistrée dans l'historique du projet :\n\n" +
         text;
}

// Serves for a single run, since run() moves the message list out at the end. It keeps references
// to the context, flag, states and services and a view of the token, so the caller's objects must
// outlive it.
class Loop {
 public:
  Loop(const AgentContext& context, ModelMessages messages, std::string_view token,
       const std::atomic<bool>& cancelled, TurnStates& states, const TurnServices& services)
      : context_(context),
        messages_(std::move(messages)),
        token_(token),
        cancelled_(cancelled),
        states_(states),
        services_(services),
        events_(events_of(services)),
        progress_(make_progress_emitter(events_)) {}

  Result<ModelMessages> run();

 private:
  enum class Next { call_model, done };

  // Ends the turn with an error that is also saved. Where saving itself has just failed, the code
  // uses fail() directly instead of trying the store again.
  Result<ModelMessages> stop(std::string_view text) {
    return fail(fail_turn(services_.save_message, text));
  }
  bool cancelled() const { return cancelled_.load(); }
  void emit(std::string_view stage, std::string_view detail) {
    emit_agent_progress(events_, stage, detail);
  }

  ModelMessages messages_for_call() const;
  Result<Json> call_model(const ModelMessages& messages, const std::vector<Json>& tools,
                          bool forced);
  // Handles one tool call; an error ends the turn with that text (already stored or not).
  std::optional<Result<ModelMessages>> handle_call(const Json& call,
                                                   const std::optional<std::string>& finish);

  const AgentContext& context_;
  // What the model sees, which differs from the saved conversation: tool results are capped here,
  // and the nudge after an empty reply is present only here.
  ModelMessages messages_;
  std::string_view token_;
  const std::atomic<bool>& cancelled_;
  TurnStates& states_;
  const TurnServices& services_;
  // Must be declared before progress_, which is built from it: members are initialised in the
  // order of their declaration.
  EventEmitter& events_;
  ProgressEmitter progress_;

  std::uint64_t model_calls_ = 0;
  // Counts the calls that got a stored result, including refused ones and those whose arguments
  // could not be read.
  std::uint64_t tool_calls_done_ = 0;
  // Never reset, so the one retry is for the whole turn, not for each empty reply.
  bool empty_retry_used_ = false;
  std::uint32_t next_source_ = 1;
};

// With a plan in force, message 1 is swapped for the system message built from that plan, in a
// copy only. messages_ keeps its own message 1, so each call reflects the plan of that moment. The
// swap needs a system message in that place, and services_.tools.workflows must be set whenever a
// plan exists.
ModelMessages Loop::messages_for_call() const {
  if (!states_.plan || messages_.size() < 2) return messages_;
  const Json* role = member(messages_[1], "role");
  if (!role || *role != "system") return messages_;
  ModelMessages copy = messages_;
  copy.set(1, services_.tools.workflows->workflow_system_message(*states_.plan));
  return copy;
}

Result<Json> Loop::call_model(const ModelMessages& messages, const std::vector<Json>& tools,
                              bool forced) {
  if (services_.call_model) return services_.call_model(context_, messages, token_, tools, forced);
  return call_chat_model(context_, messages, token_, tools, forced);
}

Result<ModelMessages> Loop::run() {
  next_source_ = first_source_number(messages_);
  if (cancelled()) return stop(kTurnCancelled);

  while (true) {
    // Tested before the count rises: 100 calls go out, and the round that would make the 101st
    // stops here. The retry of an empty reply counts as a call too.
    if (model_calls_ >= kMaxModelCalls) {
      return stop(with_count("Limite de ", kMaxModelCalls, " appels au modèle atteinte."));
    }
    ++model_calls_;
    emit("model", with_count("Envoi de la requête au modèle (appel n°", model_calls_, ")"));

    const bool forced = states_.refusal.refused > 3;
    // The && raises the count on forced rounds only. Starting from 0, three forced rounds bring it
    // to 1, 2 and 3 and go through; the fourth makes it 4, above kMaxStalls, and ends the turn
    // before the model is called.
    if (forced && ++states_.refusal.stalls > kMaxStalls) return stop(kStallText);

    // Built anew each round, because tools run with access to states_ and may leave other hidden
    // tools or a plan behind them.
    const std::vector<Json> tools =
        offered_tools(context_.tools, states_.refusal.hidden_tools, states_.plan.has_value());
    auto reply = call_model(messages_for_call(), tools, forced);
    if (!reply) return stop(reply.error());

    // Each step tolerates an absent or mistyped member, so a reply without choices, with an empty
    // list or without a message ends in kNoMessage.
    const Json* choices = member(*reply, "choices");
    const Json* first = choices && choices->is_array() && !choices->empty() ? &(*choices)[0]
                                                                             : nullptr;
    const Json* message_ptr = first ? member(*first, "message") : nullptr;
    if (!message_ptr) return stop(kNoMessage);
    Json message = *message_ptr;
    std::optional<std::string> finish;
    if (const std::string* f = json::string_member(*first, "finish_reason")) finish = *f;
    emit("model-response", with_count("Réponse reçue du modèle (appel n°", model_calls_, ")"));

    const bool calls = has_tool_calls(message);
    // An empty reply that arrives after a cancellation skips this branch: it is stored like the
    // others, and the check below then ends the turn as cancelled.
    if (!calls && !is_final_answer(message) && !cancelled()) {
      // A reply cut by its length is not retried, even when the retry is still unused.
      if (empty_retry_used_ || finish == "length") return stop(empty_answer_text(finish));
      emit("model", "Réponse vide du modèle : nouvelle tentative…");
      // The empty reply itself is neither stored nor added. The nudge joins the list without being
      // saved, and stays in the list that the turn returns.
      messages_.push_back(Json{{"role", "user"}, {"content", kEmptyReplyNudge}});
      empty_retry_used_ = true;
      if (cancelled()) return stop(kTurnCancelled);
      continue;
    }

    // Saved before any of its tools run, so a reply that cannot be recorded has no effects.
    if (auto stored = services_.save_message(message); !stored) {
      return fail(unsaved_reply_text(stored.error(), message));
    }
    messages_.push_back(message);
    // A final answer that arrives after a cancellation is already saved, yet the turn still
    // reports the cancellation.
    if (cancelled()) return stop(kTurnCancelled);
    if (!calls) return std::move(messages_);

    // Walks the local message, not its copy in messages_, because handle_call appends to messages_
    // during the loop.
    for (const Json& call : message.at("tool_calls")) {
      if (auto ended = handle_call(call, finish)) return std::move(*ended);
    }
    if (cancelled()) return stop(kTurnCancelled);
  }
}

// An empty result means that the turn goes on. Unreadable arguments, a refusal and a failing tool
// all become a result that the model reads; a cancellation, the call limit or a record that cannot
// be saved ends the turn.
std::optional<Result<ModelMessages>> Loop::handle_call(const Json& raw,
                                                       const std::optional<std::string>& finish) {
  if (cancelled()) return stop(kTurnCancelled);
  if (tool_calls_done_ >= kMaxToolCalls) {
    return stop(with_count("Limite de ", kMaxToolCalls, " appels d’outils atteinte."));
  }
  const CallRequest call = read_call(raw);
  emit("tool", "Exécution de l’outil " + call.name);

  Json arguments = Json::object();
  ToolOutcome outcome;
  if (auto parsed = parse_tool_arguments(call.name, call.arguments, finish); !parsed) {
    outcome = std::move(parsed.error());
  } else {
    arguments = std::move(*parsed);
    std::optional<Approval> approval;
    // For other tools approval stays empty, and the test below lets them run at once.
    if (is_write_tool_name(call.name)) {
      auto decided = approve_write_call(
          call.name, arguments, call.id, states_.read_only, cancelled_,
          {events_, services_.dialogs, services_.auto_approve_writes, services_.save_message,
           context_.folder ? &*context_.folder : nullptr});
      if (!decided) return fail(decided.error());
      approval = std::move(*decided);
    }
    // A refusal passes as a success: it gets no error prefix and goes through number_result like a
    // normal result.
    if (approval && !approval->execute) {
      outcome = ToolOutcome::success(std::move(approval->refusal));
    } else {
      ToolCallEnv env{states_, context_, token_, progress_, services_.tools};
      outcome = services_.execute_tool ? services_.execute_tool(env, call.name, arguments)
                                       : execute_tool_call(env, call.name, arguments);
    }
  }

  // An error text is not numbered and so uses up no source numbers.
  std::string text = outcome.is_error
                         ? std::string(kToolErrorPrefix) + outcome.text
                         : number_result(call.name, arguments, std::move(outcome.text),
                                         next_source_);
  // The record takes a copy of the full text; the capped version for the model is made further
  // down, where text is moved away.
  Json stored{{"role", "tool"},
              {"tool_call_id", call.id},
              {"content", text},
              {"is_error", outcome.is_error}};
  // The tool has already run, so its effects stand although its result is lost. That is why the
  // text warns against repeating the action.
  if (auto saved = services_.save_message(stored); !saved) {
    return fail("L’outil " + call.name +
                " a terminé, mais son résultat n’a pas pu être enregistré : " + saved.error() +
                ". Ne pas relancer automatiquement l’action.");
  }
  emit("result", "Résultat reçu de " + call.name);
  messages_.push_back(Json{{"role", "tool"},
                           {"tool_call_id", call.id},
                           {"content", cap_tool_result(std::move(text))}});
  ++tool_calls_done_;
  return std::nullopt;
}

}  // namespace

std::string empty_answer_text(const std::optional<std::string>& finish_reason) {
  // An absent finish reason compares unequal and falls to the general text. That text speaks of a
  // second attempt, which holds because run() gets there only once the retry is used.
  if (finish_reason == "length") {
    return "L'assistant a passé tout le temps de réponse disponible à analyser ta demande, sans "
           "parvenir à écrire sa réponse : elle est sans doute trop vaste pour être traitée en "
           "une seule fois. Découpe-la en plusieurs messages (par exemple d'abord le compte "
           "rendu, puis la liste des points qui divergent), ou choisis un autre modèle dans "
           "l'en-tête du projet.";
  }
  return "Le modèle n'a renvoyé aucune réponse, même après une nouvelle tentative. Réessaie ta "
         "question, éventuellement reformulée.";
}

std::string fail_turn(const MessageStore& save_message, std::string_view text) {
  std::string bounded(text::take_chars(text, kStoredErrorChars));
  // The cut counts characters, while this test compares bytes, which is enough to see that
  // something was removed. A text of 2500 characters becomes 2000 and the "…", 2001 in all.
  if (bounded.size() < text.size()) bounded += "…";
  auto stored = save_message(Json{{"role", "error"}, {"content", bounded}});
  if (stored) return bounded;
  return bounded + "\n\n(Cette erreur n'a pas pu être enregistrée dans l'historique du projet : " +
         stored.error() + ")";
}

Result<ModelMessages> agent_turn_loop(const AgentContext& context, ModelMessages messages,
                                      std::string_view token, const std::atomic<bool>& cancelled,
                                      TurnStates& states, const TurnServices& services) {
  return Loop(context, std::move(messages), token, cancelled, states, services).run();
}

Result<ModelMessages> run_agent_turn(const AgentContext& context, ModelMessages messages,
                                     std::string_view token, const std::atomic<bool>& cancelled,
                                     const TurnServices& services) {
  TurnStates states = TurnStates::start(context);
  return agent_turn_loop(context, std::move(messages), token, cancelled, states, services);
}

}  // namespace telva::agent
