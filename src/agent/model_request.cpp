#include "agent/model_request.hpp"

#include <optional>

#include "agent/approval.hpp"
#include "agent/history_messages.hpp"
#include "agent/model_limits.hpp"
#include "agent/tool_results.hpp"
#include "core/text.hpp"

namespace telva::agent {
namespace {

// The loop writes a failed call's result after kToolErrorPrefix and a refused one as the
// refusal's text; a call cut short by an interrupted turn gets the interrupted text.
bool reports_no_success(std::string_view content) {
  return content.starts_with(kToolErrorPrefix) || content.starts_with(kRefusedReadOnly) ||
         content.starts_with(kRefusedByUser) || content == kInterruptedToolResult;
}

// The text that replaces a tool message's content, or none when it stays as it is.
std::optional<std::string> trimmed_content(const Json& m) {
  if (!m.is_object()) return std::nullopt;
  auto role = m.find("role");
  if (role == m.end() || !role->is_string() || *role != "tool") return std::nullopt;
  auto content = m.find("content");
  if (content == m.end() || !content->is_string()) return std::string(kContextPlaceholder);
  const std::string& text = content->get_ref<const std::string&>();
  if (text == kContextPlaceholder) return std::nullopt;
  if (!reports_no_success(text)) return std::string(kContextPlaceholder);
  // A failure keeps its own words: the model must not believe the action took place.
  const std::size_t cut = text::byte_offset_of_char(text, kKeptFailureChars);
  if (cut >= text.size()) return std::nullopt;
  std::string kept = text.substr(0, cut);
  kept += kCutFailureNote;
  return kept;
}

// The message with its content replaced, without copying the old content.
Json with_content(const Json& m, std::string content) {
  Json out = Json::object();
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it.key() != "content") out[it.key()] = *it;
  }
  out["content"] = std::move(content);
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
    auto content = trimmed_content(trimmed[i]);
    if (!content) continue;
    const std::uint64_t before = trimmed.estimate(i);
    trimmed.set(i, with_content(trimmed[i], std::move(*content)));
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
