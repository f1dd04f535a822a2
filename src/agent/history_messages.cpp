/*
 * Turns stored conversation records into messages a chat model accepts, then picks the part that
 * fits the token budget. The conversion walks the records once, moving content out of them and
 * holding a list of call ids still waiting for a result; that list decides which tool results pass
 * and where placeholders go. Selection shrinks the older turns, then takes whole turns from the
 * newest backwards. A last step appends the selection to a request and rewrites repeated workflow
 * blocks.
 */
#include "agent/history_messages.hpp"

#include <algorithm>

#include "agent/model_limits.hpp"
#include "agent/running_workflow.hpp"
#include "agent/tool_results.hpp"
#include "core/text.hpp"

namespace telva::agent {
namespace {

bool has_role(const Json& m, std::string_view role) {
  const std::string* r = json::string_member(m, "role");
  return r && *r == role;
}

// Moves `key` from the stored message into the model message when present.
void carry(Json& from, Json& to, const char* key) {
  auto it = from.find(key);
  if (it != from.end()) to[key] = std::move(*it);
}

// Leaves the stored content moved-from, so a record's content can be taken once; a record without
// content gives JSON null.
Json take_content(Json& stored) {
  auto it = stored.find("content");
  return it == stored.end() ? Json(nullptr) : std::move(*it);
}

std::string content_text(const Json& stored) { return json::string_member_or(stored, "content"); }

std::vector<std::string> image_urls(const Json& stored) {
  std::vector<std::string> out;
  auto it = stored.find("images");
  if (it == stored.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string old_image_note(std::string_view text, std::size_t n) {
  std::string note(text);
  note += "\n[";
  note += std::to_string(n);
  note += " image(s) jointe(s) à ce message, plus visible(s) maintenant : si tu en as besoin, "
          "demande à l'utilisateur de la joindre à nouveau.]";
  // With an empty text the note would begin with the line feed added above; trimming removes it.
  return std::string(text::trim(note));
}

// Reads the converted message, because carry() has already moved the calls out of the stored one.
// A call without a string id is not tracked, so it gets no placeholder.
void add_pending_calls(const Json& model_message, std::vector<std::string>& pending) {
  auto calls = model_message.find("tool_calls");
  if (calls == model_message.end() || !calls->is_array()) return;
  for (const auto& call : *calls) {
    if (!call.is_object()) continue;
    if (const std::string* id = json::string_member(call, "id")) pending.push_back(*id);
  }
}

bool is_blank_text(const Json& v) { return v.is_string() && text::is_blank(v.get_ref<const std::string&>()); }

}  // namespace

void interrupted_tool_results(std::vector<std::string>& pending, ModelMessages& out) {
  for (auto& id : pending) {
    out.push_back(Json{{"role", "tool"}, {"tool_call_id", std::move(id)},
                       {"content", kInterruptedToolResult}});
  }
  pending.clear();
}

Json image_content_parts(std::string_view text, const std::vector<std::string>& images) {
  Json parts = Json::array();
  parts.push_back(Json{{"type", "text"},
                       {"text", text::is_blank(text) ? kImageOnlyText : text}});
  for (const auto& url : images) {
    parts.push_back(Json{{"type", "image_url"}, {"image_url", {{"url", url}}}});
  }
  return parts;
}

ModelMessages history_to_model_messages(std::vector<Json> stored) {
  const auto user_count = static_cast<std::size_t>(
      std::count_if(stored.begin(), stored.end(), [](const Json& m) { return has_role(m, "user"); }));
  std::size_t user_index = 0;
  std::vector<std::string> pending;
  ModelMessages out;
  out.reserve(stored.size());

  for (auto& message : stored) {
    if (!message.is_object()) continue;
    const std::string* role_text = json::string_member(message, "role");
    if (!role_text) continue;
    const std::string role = *role_text;

    Json model;
    if (role == "assistant") {
      // Calls still open must be answered before the next assistant or user message, since the
      // chat format expects results directly after their call.
      interrupted_tool_results(pending, out);
      model = Json{{"role", "assistant"}, {"content", take_content(message)}};
    } else if (role == "user") {
      interrupted_tool_results(pending, out);
      const auto images = image_urls(message);
      // With five user messages, the second has 5 - 1 - 1 = 3 after it and gets the note, while
      // the third has 2 and keeps its images.
      const std::size_t later = user_count - user_index - 1;
      ++user_index;
      Json content;
      if (images.empty()) {
        content = take_content(message);
      } else if (later >= kRecentImageMessages) {
        content = old_image_note(content_text(message), images.size());
      } else {
        content = image_content_parts(content_text(message), images);
      }
      model = Json{{"role", "user"}, {"content", std::move(content)}};
    } else if (role == "tool") {
      const std::string id = json::string_member_or(message, "tool_call_id");
      if (std::find(pending.begin(), pending.end(), id) == pending.end()) continue;  // orphan
      // Each id is answered once: a second result with the same id no longer finds it here and is
      // dropped as an orphan.
      std::erase(pending, id);
      Json content = take_content(message);
      model = Json{{"role", "tool"},
                   {"content", content.is_string()
                                   ? Json(cap_tool_result(std::move(content.get_ref<std::string&>())))
                                   : Json(nullptr)}};
    } else {
      continue;  // system, error, approval and anything else never reach the model
    }
    carry(message, model, "tool_calls");
    carry(message, model, "tool_call_id");
    carry(message, model, "reasoning_content");
    add_pending_calls(model, pending);
    out.push_back(std::move(model));
  }
  // Calls of the last assistant message have no later message to trigger their placeholders.
  interrupted_tool_results(pending, out);
  return out;
}

// Roles assistant, user, assistant, user give the spans [0,1), [1,3) and [3,4); the loop starts at
// 1 because message 0 opens the first span in any case.
std::vector<TurnSpan> split_into_turns(const ModelMessages& messages) {
  std::vector<TurnSpan> turns;
  if (messages.empty()) return turns;
  std::size_t start = 0;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (has_role(messages[i], "user")) {
      turns.push_back({start, i});
      start = i;
    }
  }
  turns.push_back({start, messages.size()});
  return turns;
}

ModelMessages select_history(const ModelMessages& fixed, const ModelMessages& history,
                             const Env& env) {
  const std::uint64_t window = model_input_window(env);
  const std::uint64_t available = window > kContextReserveTokens ? window - kContextReserveTokens : 0;
  const std::uint64_t fixed_tokens = fixed.total_estimate();
  const std::uint64_t limit = model_history_tokens(env);
  const std::uint64_t with_history =
      limit > UINT64_MAX - fixed_tokens ? UINT64_MAX : fixed_tokens + limit;
  // The budget includes the fixed messages. With the default limits the window is 262144 - 16384 =
  // 245760, of which 210760 is available; fixed messages of 10000 tokens give min(50000, 210760) =
  // 50000, which leaves 40000 for history.
  const std::uint64_t budget = std::min(with_history, available);

  // Older turns shrink to their questions and answer texts; the newest stays whole.
  const auto turns = split_into_turns(history);
  ModelMessages compacted;
  compacted.reserve(history.size());
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const bool last = t + 1 == turns.size();
    for (std::size_t i = turns[t].begin; i < turns[t].end; ++i) {
      const Json& m = history[i];
      if (last) {
        compacted.push_back_shared(history, i);
      } else if (has_role(m, "assistant")) {
        // The rebuilt message leaves out tool_calls, and the tool messages of older turns are
        // dropped too, so compaction leaves no call or result without its partner.
        auto content = m.find("content");
        if (content != m.end() && content->is_string() && !is_blank_text(*content)) {
          compacted.push_back(Json{{"role", "assistant"}, {"content", *content}});
        }
      } else if (!has_role(m, "tool")) {
        compacted.push_back_shared(history, i);
      }
    }
  }

  // Dropping messages shifted the indexes, so the spans of `history` do not fit `compacted`.
  const auto kept = split_into_turns(compacted);
  std::uint64_t total = fixed_tokens;
  std::size_t first_taken = kept.size();
  for (std::size_t t = kept.size(); t-- > 0;) {
    std::uint64_t tokens = 0;
    for (std::size_t i = kept[t].begin; i < kept[t].end; ++i) tokens += compacted.estimate(i);
    // The first test keeps `budget - tokens` from wrapping. Stopping at the first turn that does
    // not fit leaves no gap in the selection: with a budget of 50000, fixed messages of 10000 and
    // turns of 5000, 30000 and 20000, the newest brings the total to 30000, the middle one fails
    // and the oldest is not tried.
    if (tokens > budget || total > budget - tokens) break;
    total += tokens;
    first_taken = t;
  }

  ModelMessages selected;
  if (first_taken == kept.size()) return selected;
  for (std::size_t i = kept[first_taken].begin; i < compacted.size(); ++i) {
    selected.push_back_shared(compacted, i);
  }
  return selected;
}

void append_history_messages(ModelMessages& out, const ModelMessages& selected,
                             const std::optional<std::string>& workflow_text) {
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const Json& m = selected[i];
    if (workflow_text && has_role(m, "user")) {
      auto content = m.find("content");
      // Only a user text that holds a block can change; the others keep their estimate.
      if (content != m.end() && content->is_string() &&
          content->get_ref<const std::string&>().find("<workflow>") != std::string::npos) {
        out.push_back(dedupe_workflow_block(m, *workflow_text));
        continue;
      }
    }
    out.push_back_shared(selected, i);
  }
}

}  // namespace telva::agent
