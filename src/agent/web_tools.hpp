// The web tools: search_web asks the platform's search endpoint and shows the first results;
// read_web_page asks its fetch endpoint for an extract of a page, position by position. Within
// one turn they refuse a repeated query or page and stop at fixed limits, and a tool that
// reached its limit is withdrawn from what the model is offered.
#pragma once

#include <cstdint>
#include <string_view>

#include "agent/agent_context.hpp"
#include "agent/tool_outcome.hpp"
#include "agent/turn_state.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/exchange_log.hpp"
#include "platform/request.hpp"

namespace telva::agent {

inline constexpr std::uint64_t kWebSearchesPerTurn = 8;
inline constexpr std::uint64_t kEmptySearchesBeforeHiding = 3;
inline constexpr std::uint64_t kPageReadsPerTurn = 10;
inline constexpr std::size_t kSearchResultsShown = 5;

// What the web requests use besides the set-up: the sleeper of the retry waits and the
// exchange log that records every attempt.
struct WebToolServices {
  Sleeper& sleeper = Sleeper::real();
  platform::ExchangeLog& log = platform::ExchangeLog::process();
};

// The search_web tool with its per-turn rules: argument `query` (a string, else empty).
ToolOutcome search_web(const AgentContext& context, std::string_view token, WebSearchState& web,
                       RefusalState& refusal, const Json& arguments,
                       const WebToolServices& services = {});

// The read_web_page tool with its per-turn rules: arguments `url` (a string, else empty) and
// `start` (a non-negative integer, else 0). Emits ("tool", "Lecture de la page {url}") before
// the request.
ToolOutcome read_web_page(const AgentContext& context, std::string_view token,
                          PageReadState& pages, RefusalState& refusal, const Json& arguments,
                          const ProgressEmitter& progress, const WebToolServices& services = {});

// One search against the platform and its reply read.
ToolOutcome run_search_web(const AgentContext& context, std::string_view query,
                           std::string_view token, const WebToolServices& services = {});
// GET {search_url}?q={query} with the bearer token and the project and conversation ids, under
// the retries of its route (the connect retry, then once more 2 s after a cut connection).
platform::SendResult search_web_request(const AgentContext& context, std::string_view query,
                                        std::string_view token,
                                        const WebToolServices& services = {},
                                        platform::BodyReading* reply_reading = nullptr);

// One page read and its reply read.
ToolOutcome run_read_web_page(const AgentContext& context, std::string_view address,
                              std::uint64_t start, std::string_view token,
                              const WebToolServices& services = {});
// GET {base_url}/v1/fetch?url={trimmed address}&start={start} with the bearer token, under the
// retries of its route (the connect retry, then once more 2 s after a cut connection).
platform::SendResult fetch_page_request(const AgentContext& context, std::string_view address,
                                        std::uint64_t start, std::string_view token,
                                        const WebToolServices& services = {},
                                        platform::BodyReading* reply_reading = nullptr);

// Counts a successful search that found nothing.
void count_empty_web_result(WebSearchState& web, const ToolOutcome& outcome);
void hide_tool_if(NameSet& hidden_tools, std::string_view name, bool condition);

}  // namespace telva::agent
