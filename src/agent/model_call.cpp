/*
 * Sends the conversation to the language model and turns the reply into JSON or an error text. A
 * call checks the HTTP client, reads the limits, trims a copy of the messages, builds the body and
 * posts it through the lower-level request function. Send failures, a 401, other statuses outside
 * 200 to 299 and unreadable JSON each become a failed result with its own message.
 */
#include "agent/model_call.hpp"

#include "agent/model_limits.hpp"
#include "agent/model_request.hpp"
#include "core/text.hpp"

namespace telva::agent {
namespace {
constexpr std::string_view kModelContext = "appel au modèle";
constexpr std::string_view kModelService = "Le modèle";
}  // namespace

// Needs a non-null `context.http`; call_chat_model checks it before coming here.
platform::SendResult chat_completion_request(const AgentContext& context, std::string_view token,
                                             const std::string& body,
                                             const ModelCallServices& services,
                                             platform::BodyReading* reply_reading) {
  auto args = endpoint_args(context);
  args.json_text = body;
  return platform::send_route_to(*context.http, context.chat_url,
                                 platform::route(platform::RouteId::chat_completions), token, args,
                                 services.sleeper, services.log,
                                 {.reply_reading = reply_reading});
}

Result<Json> call_chat_model(const AgentContext& context, const ModelMessages& messages,
                             std::string_view token, const std::vector<Json>& offered_tools,
                             bool forced, const ModelCallServices& services) {
  if (!context.http) return fail(with_context(kModelContext, "client HTTP absent"));
  // The limits are read once for this call, so the budget and max_tokens agree.
  const std::uint64_t context_tokens = model_context_tokens(services.env);
  const std::uint64_t max_output = model_max_output_tokens(services.env);
  // With the defaults this is 262144 - 16384 = 245760; an output limit at or above the context
  // gives 0 instead of wrapping.
  const std::uint64_t window = context_tokens > max_output ? context_tokens - max_output : 0;
  // `trimmed` must stay alive while the body is built, which takes it by pointer; the caller's
  // `messages` are left as they are.
  const ModelMessages trimmed = trim_to_budget(messages, context_budget(context, window));
  const std::string body = chat_request_body({.model = context.model,
                                              .messages = &trimmed,
                                              .tools = &offered_tools,
                                              .forced = forced,
                                              .max_tokens = max_output,
                                              .temperature = model_temperature(services.env)});

  platform::BodyReading read;  // a long reply is read once, by the log
  auto sent = chat_completion_request(context, token, body, services, &read);
  if (!sent) return fail(platform::describe_send_error(kModelContext, sent.error()));

  const http::Response& reply = *sent;
  // Tested before the general error path, so the caller gets the fixed text and not the server's
  // body.
  if (reply.status == 401) return fail(std::string(platform::UNAUTHENTICATED));
  if (reply.status >= 200 && reply.status <= 299) {
    // If a key occurs twice in the reply, the last one counts.
    auto value =
        platform::parse_reply(reply.body, json::Duplicates::keep_last, std::move(read));
    if (!value) return fail("réponse du modèle illisible : " + value.error().message);
    return std::move(*value);
  }
  return fail(platform::http_status_message(kModelService, reply.status,
                                            text::from_utf8_lossy(reply.body)));
}

}  // namespace telva::agent
