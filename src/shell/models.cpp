/*
 * Turns the platform's model catalogue into typed records, writes them back as JSON for the page,
 * and sends a project's choice of model to the platform. One bad entry fails the whole catalogue
 * instead of being skipped. Listing needs a token and a client, while changing a model goes
 * through project access, because the record that comes back must be opened with the vault before
 * it is used.
 */
#include "shell/models.hpp"

#include "platform/request.hpp"
#include "platform/routes.hpp"
#include "shell/guards.hpp"
#include "shell/projects.hpp"

namespace telva::shell {

namespace {

// A text member that may be absent (then empty); present, it must be text (null included).
Result<std::string> text_or_empty(const json::RecordReader& r, std::string_view field) {
  if (!r.has(field)) return std::string();
  return r.string(field);
}

Result<ModelInfo> model_info_from_value(const Json& value) {
  auto opened = json::RecordReader::open(value, "ModelInfo", {"id", "owned_by", "label"}, 1);
  if (!opened) return fail(opened.error());
  ModelInfo out;
  auto id = opened->string("id");
  if (!id) return fail(id.error());
  out.id = std::move(*id);
  auto owned_by = text_or_empty(*opened, "owned_by");
  if (!owned_by) return fail(owned_by.error());
  out.owned_by = std::move(*owned_by);
  auto label = text_or_empty(*opened, "label");
  if (!label) return fail(label.error());
  out.label = std::move(*label);
  return out;
}

}  // namespace

Result<std::vector<ModelInfo>> models_from_value(const Json& value) {
  auto opened = json::RecordReader::open(value, "ModelsResponse", {"models"});
  if (!opened) return fail(opened.error());
  auto models = opened->value("models");
  if (!models) return fail(models.error());
  // A "models" member of another type is refused here, before its size is used and its items are
  // walked.
  if (!models->is_array()) return fail(json::invalid_type(*models, "a sequence"));
  std::vector<ModelInfo> out;
  out.reserve(models->size());
  for (const Json& item : *models) {
    auto one = model_info_from_value(item);
    if (!one) return fail(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

Result<std::vector<ModelInfo>> read_models_response(const http::Response& reply) {
  return platform::read_typed_reply<std::vector<ModelInfo>>(reply, models_from_value);
}

// The three members are written even when empty, so a label the platform left out reaches the page
// as "" and not as a missing member.
OJson write_models(const std::vector<ModelInfo>& models) {
  OJson out = OJson::array();
  for (const auto& m : models) {
    OJson item = OJson::object();
    item["id"] = m.id;
    item["owned_by"] = m.owned_by;
    item["label"] = m.label;
    out.push_back(std::move(item));
  }
  return out;
}

namespace {

CommandResult list_models(CommandContext& ctx, const Args&) {
  auto token = require_token(ctx.state);
  if (!token) return fail(token.error());
  auto client = require_platform(ctx.state);
  if (!client) return fail(client.error());
  // The catalogue belongs to no project, so the route arguments stay empty.
  auto models = platform::call_route(**client, platform::RouteId::models, *token, {},
                                     read_models_response);
  if (!models) return fail(models.error());
  return write_models(*models);
}

CommandResult set_session_model(CommandContext& ctx, const Args& args) {
  const std::string id = args.text("sessionId");
  const std::string model = args.text("model");

  auto access = require_project_access(ctx.state);
  if (!access) return fail(access.error());
  platform::RouteArgs route_args;
  route_args.ids = {id};
  route_args.body = Json{{"model", model}};
  auto changed = platform::call_route(*access->client, platform::RouteId::session_model,
                                      access->token, route_args, platform::read_session_info);
  // A failed change returns before the open project is touched, so the shell keeps the record and
  // set-up it had.
  if (!changed) return fail(changed.error());
  // The platform's answer, not the requested model, becomes the new record. It is opened once for
  // both uses below, and a folder sent in clear for a project with a key is emptied on the way.
  platform::SessionInfo opened = open_project_record(*access->vault, std::move(*changed));
  // The open project's next turn builds its set-up again, with the new model; dropping the set-up
  // under the project's lock keeps a turn from pairing the new record with the old set-up.
  replace_open_project(ctx.state, id, opened, true);
  return platform::write_session_info(opened);
}

}  // namespace

void register_model_commands(Registry& registry) {
  registry.add("list_models", list_models);
  registry.add("set_session_model", set_session_model);
}

}  // namespace telva::shell
