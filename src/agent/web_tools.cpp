/*
 * Runs the two web tools of a turn in layers. The outer functions read the model's arguments,
 * apply the per-turn rules and update the counters; the run functions beneath them send one
 * request and turn its reply or failure into a ToolOutcome; the text builders format what the
 * model reads. The per-turn records are passed in by reference and carry over from call to call,
 * so a refusal is decided and counted before any request leaves. Refusals and failures alike come
 * back as error outcomes with French text.
 */
#include "agent/web_tools.hpp"

#include <string>

#include "core/text.hpp"

namespace telva::agent {
namespace {

constexpr std::string_view kSearchTool = "search_web";
constexpr std::string_view kPageTool = "read_web_page";
// Opens the empty-result text and is also what count_empty_web_result looks for, so the two must
// keep sharing this constant.
constexpr std::string_view kNoResult = "Aucun résultat";

std::string search_limit_text() {
  return "Limite de " + std::to_string(kWebSearchesPerTurn) +
         " recherches web atteinte pour cette réponse. N'effectue plus de nouvelle recherche : "
         "réponds maintenant avec les informations déjà réunies, même partielles, en précisant "
         "si besoin ce qui reste incertain.";
}

std::string no_result_text(std::string_view query, const Json& reply) {
  std::string out = std::string(kNoResult) + " pour « " + std::string(query) + " »";
  std::string engines;
  const Json* listed = json::member(reply, "unresponsive_engines");
  if (listed && listed->is_array()) {
    for (const Json& e : *listed) {
      // Entries that are not strings are skipped; if none is a string, the text reads as though no
      // engine had been listed.
      if (!e.is_string()) continue;
      if (!engines.empty()) engines += ", ";
      engines += e.get<std::string>();
    }
  }
  // Silent engines take precedence over the remark on quotation marks, because they may explain
  // the empty result by themselves.
  if (!engines.empty()) {
    out += ". Moteurs de recherche qui n'ont pas répondu : " + engines +
           " — la recherche web est peut-être partiellement indisponible.";
  } else if (query.find('"') != std::string_view::npos) {
    out += ", même sans guillemets.";
  } else {
    out += ".";
  }
  out += " Essaie au plus une requête plus courte (2 à 4 mots-clés, sans guillemets). Après " +
         std::to_string(kEmptySearchesBeforeHiding) +
         " recherches vides, la recherche web ne sera plus disponible pour cette question : "
         "réponds alors avec les documents du projet et tes connaissances, en indiquant "
         "clairement ce que tu n'as pas pu vérifier.";
  return out;
}

std::string search_results_text(std::string_view query, const Json& reply) {
  const Json* results = json::member(reply, "results");
  // A missing, non-array or empty `results` is treated as a search that found nothing, and so
  // counts towards hiding the tool.
  if (!results || !results->is_array() || results->empty()) return no_result_text(query, reply);
  std::string out;
  // This note begins with a parenthesis, not with kNoResult itself, so a widened search that found
  // something is not counted as empty.
  if (const std::string* relaxed = json::string_member(reply, "relaxed_query")) {
    out += "(Aucun résultat pour la requête exacte : résultats de la recherche élargie « " +
           *relaxed + " », sans guillemets.)\n";
  }
  std::size_t shown = 0;
  for (const Json& r : *results) {
    // With seven results the loop stops after five; the line break goes before each entry but the
    // first, so the text does not end with one.
    if (shown == kSearchResultsShown) break;
    if (shown > 0) out.push_back('\n');
    out += "- " + json::string_member_or(r, "title") + " (" + json::string_member_or(r, "url") +
           ")\n  " + json::string_member_or(r, "content");
    ++shown;
  }
  return out;
}

// A non-negative integer member of the page reply, if present.
Result<std::optional<std::uint64_t>> count_field(const json::RecordReader& reader,
                                                 std::string_view name) {
  const Json* v = reader.get(name);
  // Absent and null both give an empty optional, which page_text replaces with a default; a value
  // of the wrong kind is an error instead. For example, -3 is reported as an integer where u64 was
  // expected.
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  if (v->is_number_unsigned()) return std::optional<std::uint64_t>(v->get<std::uint64_t>());
  if (v->is_number_integer()) {
    return fail("invalid value: integer `" + std::to_string(v->get<std::int64_t>()) +
                "`, expected u64");
  }
  return fail(json::invalid_type(*v, "u64"));
}

// The first field that cannot be read ends the function with its error, so a malformed reply never
// yields a partial extract.
Result<std::string> page_text(const Json& reply) {
  auto reader = json::RecordReader::open(
      reply, "FetchReply", {"url", "title", "text", "start", "total_chars", "next_start"}, 0);
  if (!reader) return fail(reader.error());
  auto url = reader->opt_string("url");
  if (!url) return fail(url.error());
  auto title = reader->opt_string("title");
  if (!title) return fail(title.error());
  auto text = reader->opt_string("text");
  if (!text) return fail(text.error());
  auto start = count_field(*reader, "start");
  if (!start) return fail(start.error());
  auto total_chars = count_field(*reader, "total_chars");
  if (!total_chars) return fail(total_chars.error());
  auto next_start = count_field(*reader, "next_start");
  if (!next_start) return fail(next_start.error());

  const std::string body = text->value_or("");
  const std::uint64_t from = start->value_or(0);
  const std::uint64_t total = total_chars->value_or(text::char_count(body));
  std::string out;
  // A present next_start means that more text follows. With start 0, next_start 5000 and total
  // 12000 the heading gives 0 to 5000 of 12000 and tells the model to call again with start=5000.
  // Without next_start, a start of 10000 gives 10000 to 12000 and marks the end of the page. A
  // page read from 0 with nothing after it gets no heading.
  if (*next_start) {
    out += "Extrait : caractères " + std::to_string(from) + " à " + std::to_string(**next_start) +
           " sur " + std::to_string(total) + ". Pour la suite, rappelle read_web_page avec start=" +
           std::to_string(**next_start) + ".\n";
  } else if (from > 0) {
    out += "Extrait : caractères " + std::to_string(from) + " à " + std::to_string(total) +
           " sur " + std::to_string(total) + " (fin de la page).\n";
  }
  out += "[S?] " + url->value_or("");
  // A non-empty value_or result proves that the optional is set, which is what allows the
  // `**title` dereference.
  if (!title->value_or("").empty()) out += " · " + **title;
  out += "\n";
  out += body;
  return out;
}

}  // namespace

void count_empty_web_result(WebSearchState& web, const ToolOutcome& outcome) {
  // An error outcome is left out, so a failed request does not bring the turn closer to the
  // empty-search limit, although search_web has already added it to web.count.
  if (!outcome.is_error && outcome.text.starts_with(kNoResult)) ++web.empty_results;
}

void hide_tool_if(NameSet& hidden_tools, std::string_view name, bool condition) {
  // Works one way only: a false condition leaves the set alone, so a hidden tool is not offered
  // again, and hiding it twice changes nothing.
  if (condition) hidden_tools.emplace(name);
}

platform::SendResult search_web_request(const AgentContext& context, std::string_view query,
                                        std::string_view token,
                                        const WebToolServices& services,
                                        platform::BodyReading* reply_reading) {
  auto args = endpoint_args(context);
  args.query = {{"q", std::string(query)}};
  // Dereferences context.http, so callers must check it first, as run_search_web does. The target
  // is context.search_url, whereas page reads go to context.base_url.
  return platform::send_route_to(*context.http, context.search_url,
                                 platform::route(platform::RouteId::web_search), token, args,
                                 services.sleeper, services.log,
                                 {.reply_reading = reply_reading});
}

ToolOutcome run_search_web(const AgentContext& context, std::string_view query,
                           std::string_view token, const WebToolServices& services) {
  if (!context.http) return ToolOutcome::error("recherche web : client HTTP absent");
  // Lent to the send through a pointer, then moved into parse_reply together with the body, so it
  // has to exist before the request is made.
  platform::BodyReading read;
  auto sent = search_web_request(context, query, token, services, &read);
  if (!sent) return ToolOutcome::error(platform::describe_send_error("recherche web", sent.error()));
  const http::Response& reply = *sent;
  // A reply with an error status is still a completed send, so the status needs its own test
  // before the body is parsed.
  if (reply.status < 200 || reply.status > 299) {
    return ToolOutcome::error(platform::http_status_message(
        "La recherche web", reply.status, text::from_utf8_lossy(reply.body)));
  }
  auto value = platform::parse_reply(reply.body, json::Duplicates::keep_last, std::move(read));
  if (!value) {
    return ToolOutcome::error("réponse recherche web illisible : " + value.error().message);
  }
  return ToolOutcome::success(search_results_text(query, *value));
}

ToolOutcome search_web(const AgentContext& context, std::string_view token, WebSearchState& web,
                       RefusalState& refusal, const Json& arguments,
                       const WebToolServices& services) {
  const std::string query = json::string_member_or(arguments, "query");
  // Used only to compare queries: " Paris " and "paris" count as the same search, while the
  // platform receives the query as the model wrote it.
  const std::string normalised = text::to_lower(text::trim(query));

  std::optional<std::string> refusal_text;
  if (normalised.empty()) {
    // Never a repeat, never remembered; still counted.
    ++web.count;
    if (web.count > kWebSearchesPerTurn) refusal_text = search_limit_text();
  } else if (web.queries.contains(normalised)) {
    refusal_text = "Cette recherche (« " + query +
                   " ») a déjà été effectuée dans ce tour : les résultats seraient identiques. "
                   "Réponds avec les informations déjà obtenues, ou reformule une requête "
                   "nettement différente si c'est réellement nécessaire.";
  } else {
    // Remembered before the request is sent, so a search that then fails is also refused when
    // repeated within the turn.
    web.queries.insert(normalised);
    ++web.count;
    // The count already includes this call: with a limit of 8, the eighth search runs and the
    // ninth is refused.
    if (web.count > kWebSearchesPerTurn) refusal_text = search_limit_text();
  }
  if (refusal_text) ++refusal.refused;
  const auto exhausted = [&] {
    return web.count >= kWebSearchesPerTurn || web.empty_results >= kEmptySearchesBeforeHiding;
  };
  // Must precede the refusal's return, so that a refused call can hide the tool too. The eighth
  // search hides it here and still runs, since hiding only affects what is offered later.
  hide_tool_if(refusal.hidden_tools, kSearchTool, exhausted());
  if (refusal_text) return ToolOutcome::error(std::move(*refusal_text));

  ToolOutcome outcome = run_search_web(context, query, token, services);
  count_empty_web_result(web, outcome);
  // Checked again because the reply may have raised empty_results: the third empty search hides
  // the tool even when web.count is only 3.
  hide_tool_if(refusal.hidden_tools, kSearchTool, exhausted());
  return outcome;
}

platform::SendResult fetch_page_request(const AgentContext& context, std::string_view address,
                                        std::uint64_t start, std::string_view token,
                                        const WebToolServices& services,
                                        platform::BodyReading* reply_reading) {
  platform::RouteArgs args;
  // The address is trimmed just as in read_web_page's key, so two calls that differ only in outer
  // spaces would ask for the same page.
  args.query = {{"url", std::string(text::trim(address))}, {"start", std::to_string(start)}};
  return platform::send_route(*context.http, context.base_url,
                              platform::route(platform::RouteId::page_fetch), token, args,
                              services.sleeper, services.log, {.reply_reading = reply_reading});
}

ToolOutcome run_read_web_page(const AgentContext& context, std::string_view address,
                              std::uint64_t start, std::string_view token,
                              const WebToolServices& services) {
  if (text::is_blank(address)) return ToolOutcome::error("url ne peut pas être vide");
  if (!context.http) return ToolOutcome::error("lecture de la page web : client HTTP absent");
  platform::BodyReading read;
  auto sent = fetch_page_request(context, address, start, token, services, &read);
  if (!sent) {
    return ToolOutcome::error(platform::describe_send_error("lecture de la page web", sent.error()));
  }
  const http::Response& reply = *sent;
  const std::string body = text::from_utf8_lossy(reply.body);
  // Handled ahead of the general status test so that the model reads why this page could not be
  // read, or "raison inconnue" when the body gives no detail.
  if (reply.status == 422) {
    return ToolOutcome::error("Page illisible (" + std::string(address) + ") : " +
                              platform::error_detail_from_body(body).value_or("raison inconnue"));
  }
  if (reply.status < 200 || reply.status > 299) {
    return ToolOutcome::error(
        platform::http_status_message("La lecture de page web", reply.status, body));
  }
  // Parses the raw bytes of the reply; the lossily decoded copy serves only the error messages
  // above.
  auto value = platform::parse_reply(reply.body, json::Duplicates::keep_last, std::move(read));
  if (!value) {
    return ToolOutcome::error("réponse de lecture de page illisible : " + value.error().message);
  }
  // The body can be valid JSON and still have fields of the wrong type, hence a second failure
  // with the same opening words.
  auto text = page_text(*value);
  if (!text) return ToolOutcome::error("réponse de lecture de page illisible : " + text.error());
  return ToolOutcome::success(std::move(*text));
}

ToolOutcome read_web_page(const AgentContext& context, std::string_view token,
                          PageReadState& pages, RefusalState& refusal, const Json& arguments,
                          const ProgressEmitter& progress, const WebToolServices& services) {
  const std::string address = json::string_member_or(arguments, "url");
  std::uint64_t start = 0;
  if (const Json* s = json::member(arguments, "start")) {
    if (s->is_number_unsigned()) {
      start = s->get<std::uint64_t>();
    } else if (s->is_number_integer() && s->get<std::int64_t>() >= 0) {
      start = static_cast<std::uint64_t>(s->get<std::int64_t>());
    }
  }

  std::optional<std::string> refusal_text;
  // The position is part of the key, so one address may be read at 0 and again at 5000. Unlike
  // search queries, the address keeps its case.
  auto key = std::make_pair(std::string(text::trim(address)), start);
  if (pages.pages.contains(key)) {
    refusal_text = "Cette page (« " + address +
                   " ») a déjà été lue à cette position dans ce tour. Utilise le texte déjà "
                   "obtenu, ou passe `start` pour lire la suite.";
  } else {
    pages.pages.insert(std::move(key));
    ++pages.count;
    // The tenth read is allowed and the eleventh refused; a repeated page does not raise the
    // count.
    if (pages.count > kPageReadsPerTurn) {
      refusal_text = "Limite de " + std::to_string(kPageReadsPerTurn) +
                     " lectures de pages web atteinte pour cette réponse. Réponds maintenant "
                     "avec les informations déjà réunies, en citant tes sources.";
    }
  }
  if (refusal_text) ++refusal.refused;
  // One check is enough here, because the request itself does not change pages.count.
  hide_tool_if(refusal.hidden_tools, kPageTool, pages.count >= kPageReadsPerTurn);
  if (refusal_text) return ToolOutcome::error(std::move(*refusal_text));

  // Reached only by reads that were not refused; the test is needed because calling an empty
  // std::function throws.
  if (progress) progress("tool", "Lecture de la page " + address);
  return run_read_web_page(context, address, start, token, services);
}

}  // namespace telva::agent
