/*
 * Finds the workflow block in a text, and swaps it for a placeholder in a user message that
 * repeats a given workflow. Both functions take the first opening tag and the first closing tag
 * behind it, so they agree on the same block.
 */
#include "agent/running_workflow.hpp"

namespace telva::agent {
namespace {
constexpr std::string_view kOpen = "<workflow>";
constexpr std::string_view kClose = "</workflow>";
}  // namespace

std::string extract_workflow_block(std::string_view text) {
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return {};
  std::string_view rest = text.substr(open + kOpen.size());
  const std::size_t close = rest.find(kClose);
  if (close == std::string_view::npos || close == 0) return {};
  std::string_view block = rest.substr(0, close);
  // At most one line feed is dropped at each end: a block of "\n\nA\n" comes back as "\nA".
  if (block.starts_with('\n')) block.remove_prefix(1);
  if (block.ends_with('\n')) block.remove_suffix(1);
  return std::string(block);
}

Json dedupe_workflow_block(const Json& message, std::string_view workflow_text) {
  if (!message.is_object()) return message;
  auto role = message.find("role");
  auto content = message.find("content");
  if (role == message.end() || !role->is_string() || *role != "user" ||
      content == message.end() || !content->is_string()) {
    return message;
  }
  const std::string& text = content->get_ref<const std::string&>();
  const std::size_t open = text.find(kOpen);
  // The comparison ignores those outer line feeds, so workflow_text must come in the same stripped
  // form; a message with a different block stays whole.
  if (open == std::string::npos || extract_workflow_block(text) != workflow_text) return message;

  std::string replaced = text.substr(0, open);
  replaced.append(kWorkflowBlockPlaceholder);
  const std::size_t close = text.find(kClose, open + kOpen.size());
  if (close != std::string::npos) replaced.append(text, close + kClose.size());
  Json out = message;
  out["content"] = std::move(replaced);
  return out;
}

}  // namespace telva::agent
