// The model catalogue and a project's choice of model: reading the platform's catalogue, writing
// it for the page, and the two model commands.
#pragma once

#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "shell/dispatcher.hpp"

namespace telva::shell {

struct ModelInfo {
  std::string id;
  std::string owned_by;
  std::string label;
};

// The catalogue reply {"models": [ModelInfo...]}: `id` required; `owned_by` and `label` empty
// when absent; a member present must hold text; a member named twice makes it unreadable.
Result<std::vector<ModelInfo>> models_from_value(const Json& value);
// Statuses and unreadable bodies worded as every platform reader words them.
Result<std::vector<ModelInfo>> read_models_response(const http::Response& reply);
OJson write_models(const std::vector<ModelInfo>& models);

// Registers list_models and set_session_model.
void register_model_commands(Registry& registry);

}  // namespace telva::shell
