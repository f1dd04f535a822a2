// The client of the platform's embeddings endpoint: texts in batches of 16, one request per
// batch, one vector of 32-bit floats per text in input order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/exchange_log.hpp"
#include "platform/request.hpp"

namespace telva::index {

inline constexpr std::string_view EMBEDDING_MODEL = "bge-multilingual-gemma2";
inline constexpr std::size_t EMBEDDING_BATCH = 16;

// The waits between retries and the log that records every attempt.
struct EmbeddingServices {
  Sleeper& sleeper = Sleeper::real();
  platform::ExchangeLog& log = platform::ExchangeLog::process();
};

using Vector = std::vector<float>;

// One request with `body` to the set-up's embeddings address, with the token and the project
// and conversation ids, under the retries of its route: sent again after 2, 4 and 6 s while no
// connection can be made, and once more 2 s after a cut connection. The reply whatever its
// status, or the transport's error.
platform::SendResult send_embeddings_request(const agent::AgentContext& context,
                                             std::string_view token, const Json& body,
                                             const EmbeddingServices& services = {},
                                             platform::BodyReading* reply_reading = nullptr);

// One vector per text, in input order, or the French text of the first failure (a 401 is
// worded like any other status). Batches go one after another; a failed batch discards the
// vectors of the earlier ones. No text: no request.
Result<std::vector<Vector>> embed_texts(const agent::AgentContext& context,
                                        const std::vector<std::string>& texts,
                                        std::string_view token,
                                        const EmbeddingServices& services = {});

}  // namespace telva::index
