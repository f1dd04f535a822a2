#include "agent/turn.hpp"

#include "agent/history_messages.hpp"
#include "core/text.hpp"
#include "shell/guards.hpp"

namespace telva::agent {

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

Json attach_images(Json message, const std::vector<std::string>& images) {
  if (images.empty()) return message;
  std::string text;
  if (auto it = message.find("content"); it != message.end() && it->is_string()) {
    text = it->get<std::string>();
  }
  message["content"] = image_content_parts(text, images);
  return message;
}

bool is_first_user_message(const std::vector<Json>& stored) {
  for (const auto& m : stored) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    if (role != m.end() && role->is_string() && *role == "user") return false;
  }
  return true;
}

}  // namespace telva::agent
