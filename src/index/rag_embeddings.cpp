/*
 * Turns texts into vectors by posting them in batches and checking each reply strictly before its
 * vectors are kept. The batch loop builds a body, the sender passes it to the platform's route
 * with the token and the set-up's arguments, and the reader converts the JSON into floats. The
 * first error of any step ends the whole call, so a caller gets either a full set of vectors or
 * none.
 */
#include "index/rag_embeddings.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace telva::index {
namespace {

constexpr std::string_view kEmbeddingsContext = "appel d'embeddings";
constexpr std::string_view kEmbeddingsService = "Le service d'embeddings";

// A JSON number as the nearest 32-bit float.
std::optional<float> to_float(const Json& v) {
  if (v.is_number_integer()) {
    // Unsigned values are read as such because those above the signed 64-bit maximum would not fit
    // the other read.
    if (v.is_number_unsigned()) return static_cast<float>(v.get<std::uint64_t>());
    return static_cast<float>(v.get<std::int64_t>());
  }
  if (v.is_number_float()) return static_cast<float>(v.get<double>());
  return std::nullopt;
}

// The vectors of one batch's reply body; `read` is the body as the exchange log read it, when
// it could tell.
Result<std::vector<Vector>> read_batch_reply(const http::Response& reply, std::size_t batch,
                                             platform::BodyReading read) {
  auto value = platform::parse_reply(reply.body, json::Duplicates::keep_last, std::move(read));
  if (!value) return fail("réponse d'embeddings illisible : " + value.error().message);
  const Json& root = *value;
  if (!root.is_object()) return fail("réponse d'embeddings sans champ data");
  auto data = root.find("data");
  if (data == root.end() || !data->is_array()) return fail("réponse d'embeddings sans champ data");
  // Vectors are matched to texts by position alone, so a reply of 15 for a batch of 16 is refused
  // whole: a gap would shift each later vector onto the wrong text.
  if (data->size() != batch) {
    return fail("nombre de vecteurs renvoyés incohérent avec le lot envoyé");
  }
  std::vector<Vector> vectors;
  vectors.reserve(batch);
  for (const Json& element : *data) {
    if (!element.is_object()) return fail("passage sans vecteur dans la réponse d'embeddings");
    auto embedding = element.find("embedding");
    if (embedding == element.end() || !embedding->is_array()) {
      return fail("passage sans vecteur dans la réponse d'embeddings");
    }
    Vector v;
    v.reserve(embedding->size());
    for (const Json& n : *embedding) {
      auto f = to_float(n);
      // One element that is not a number, such as null or a string, rejects the reply.
      if (!f) return fail("vecteur invalide");
      v.push_back(*f);
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

}  // namespace

platform::SendResult send_embeddings_request(const agent::AgentContext& context,
                                             std::string_view token, const Json& body,
                                             const EmbeddingServices& services,
                                             platform::BodyReading* reply_reading) {
  // A set-up without a client gives an ordinary transport error, marked as a request that could
  // not be built, instead of a null dereference.
  if (!context.http) {
    return std::unexpected(http::Error{.text = "client HTTP absent", .causes = {}, .unbuildable = true});
  }
  auto args = agent::endpoint_args(context);
  args.body = body;
  // The log options carry the address of `body`, so it must stay alive until this call returns.
  return platform::send_route_to(*context.http, context.embeddings_url,
                                 platform::route(platform::RouteId::embeddings), token, args,
                                 services.sleeper, services.log,
                                 {.request_value = &body, .reply_reading = reply_reading});
}

Result<std::vector<Vector>> embed_texts(const agent::AgentContext& context,
                                        const std::vector<std::string>& texts,
                                        std::string_view token,
                                        const EmbeddingServices& services) {
  std::vector<Vector> result;
  result.reserve(texts.size());
  for (std::size_t start = 0; start < texts.size(); start += EMBEDDING_BATCH) {
    // The last batch may be short: 35 texts give the ranges 0–16, 16–32 and 32–35.
    const std::size_t end = std::min(texts.size(), start + EMBEDDING_BATCH);
    Json input = Json::array();
    for (std::size_t i = start; i < end; ++i) input.push_back(texts[i]);
    const Json body{{"input", std::move(input)}, {"model", EMBEDDING_MODEL}};

    // Declared inside the loop so that each batch starts with a fresh reading; it is moved into
    // the parse of its own reply.
    platform::BodyReading read;
    auto sent = send_embeddings_request(context, token, body, services, &read);
    if (!sent) return fail(platform::describe_send_error(kEmbeddingsContext, sent.error()));
    const http::Response& reply = *sent;
    // The sender returns replies of any status, so the check for 2xx belongs here. The body is
    // decoded leniently because an error page need not be valid UTF-8.
    if (reply.status < 200 || reply.status > 299) {
      return fail(platform::http_status_message(kEmbeddingsService, reply.status,
                                                text::from_utf8_lossy(reply.body)));
    }
    auto vectors = read_batch_reply(reply, end - start, std::move(read));
    if (!vectors) return fail(vectors.error());
    // Appending batch after batch keeps result[i] the vector of texts[i].
    for (auto& v : *vectors) result.push_back(std::move(v));
  }
  return result;
}

}  // namespace telva::index
