// The call to the language model over the platform's chat-completion endpoint.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "agent/model_messages.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/exchange_log.hpp"
#include "platform/request.hpp"

namespace telva::agent {

// What a model call reads besides the set-up: the environment store (limits, temperature),
// the sleeper of the retry waits and the exchange log that records every attempt.
struct ModelCallServices {
  const Env& env = Env::process();
  Sleeper& sleeper = Sleeper::real();
  platform::ExchangeLog& log = platform::ExchangeLog::process();
};

// One chat-completion request with the body given, under the retries of its route: waits of
// 2, 4 and 6 s while no connection can be made, and once more 2 s after a cut connection
// (every attempt recorded). `reply_reading` receives the log's reading of the reply body.
platform::SendResult chat_completion_request(const AgentContext& context, std::string_view token,
                                             const std::string& body,
                                             const ModelCallServices& services = {},
                                             platform::BodyReading* reply_reading = nullptr);

// One model call: the messages fitted to the context window (on a copy), the nudge when
// forced, the request sent (once more 2 s after a cut connection) and the reply's JSON value;
// or the French text of the failure ("non authentifié" for a 401).
Result<Json> call_chat_model(const AgentContext& context, const ModelMessages& messages,
                             std::string_view token, const std::vector<Json>& offered_tools,
                             bool forced, const ModelCallServices& services = {});

}  // namespace telva::agent
