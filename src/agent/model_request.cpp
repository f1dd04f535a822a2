#include "agent/model_request.hpp"

#include "agent/model_limits.hpp"
#include "agent/tool_results.hpp"

namespace telva::agent {
namespace {

bool is_trimmable_tool_message(const Json& m) {
  if (!m.is_object()) return false;
  auto role = m.find("role");
  if (role == m.end() || !role->is_string() || *role != "tool") return false;
  auto content = m.find("content");
  return content == m.end() || !content->is_string() ||
         content->get_ref<const std::string&>() != kContextPlaceholder;
}

// The message with its content replaced, without copying the old content.
Json with_placeholder(const Json& m) {
  Json out = Json::object();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it.key() != "content") out[it.key()] = *it;
  }
  out["content"] = kContextPlaceholder;
  return out;
}

}  // namespace

std::uint64_t context_budget(const AgentContext& context, std::uint64_t input_window) {
  const std::uint64_t reserve = kContextReserveTokens + context.tools_tokens;
  return input_window > reserve ? input_window - reserve : 0;
}

ModelMessages trim_to_budget(const ModelMessages& messages, std::uint64_t budget) {
  ModelMessages trimmed = messages;
  std::uint64_t total = trimmed.total_estimate();
  for (std::size_t i = 0; i < trimmed.size() && total > budget; ++i) {
    if (!is_trimmable_tool_message(trimmed[i])) continue;
    const std::uint64_t before = trimmed.estimate(i);
    trimmed.set(i, with_placeholder(trimmed[i]));
    const std::uint64_t after = trimmed.estimate(i);
    const std::uint64_t saved = before > after ? before - after : 0;
    total = total > saved ? total - saved : 0;
  }
  return trimmed;
}

std::string chat_request_body(const ChatRequest& r) {
  static const std::vector<Json> kNoTools;
  static const ModelMessages kNoMessages;
  const auto& tools = r.tools ? *r.tools : kNoTools;
  const auto& messages = r.messages ? *r.messages : kNoMessages;

  // Written piece by piece so that the messages are not copied into one more document; the
  // text is the one a writer of the whole object would produce.
  std::string body = "{\"max_tokens\":";
  body += std::to_string(r.max_tokens);
  body += ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body += ',';
    body += json::dump(messages[i]);
  }
  if (r.forced) {
    if (!messages.empty()) body += ',';
    body += json::dump(Json{{"role", "user"}, {"content", kFinalAnswerNudge}});
  }
  body += "],\"model\":";
  body += json::dump(Json(r.model));
  body += ",\"temperature\":";
  body += json::dump(Json(r.temperature));
  if (!tools.empty()) {
    if (r.forced) body += ",\"tool_choice\":\"none\"";
    body += ",\"tools\":";
    body += json::dump(Json(tools));
  }
  body += '}';
  return body;
}

}  // namespace telva::agent
