/*
 * Checks two routes for events sent to the page when the payload is already JSON text. One puts
 * that text into a message, which must equal the dump of an object holding the event and the
 * payload. The other hands the text to an emitter that takes values, which must receive the parsed
 * value. Both tests run over the same list of payloads.
 */
#include "core/ports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace telva {
namespace {

// Payloads of the page's events, texts that need escapes and broken UTF-8 included.
const std::vector<std::pair<std::string, Json>>& events() {
  static const std::vector<std::pair<std::string, Json>> all = {
      {"index-progress", Json{{"detail", "Indexation 2/3 : docs/été \"v2\".md"},
                              {"done", 1},
                              {"session_id", "p-1"},
                              {"total", 3}}},
      {"index-finished", Json{{"session_id", "p\\1\n"}}},
      {"agent-progress", Json{{"detail", std::string("a\xff\x01")}, {"stage", "tool"}}},
      {"vault-migrate", Json::object()},
      {"ev\"ent", Json::array({1, "x", nullptr, 2.5, true})},
      {"vide", Json()},
  };
  return all;
}

TEST(PageEvents, MessageIsTheDumpOfEventAndPayload) {
  for (const auto& [name, payload] : events()) {
    EXPECT_EQ(event_message(name, json::dump(payload)),
              json::dump(Json{{"event", name}, {"payload", payload}}))
        << name;
  }
}

TEST(PageEvents, TextPayloadReachesAValueEmitterAsTheValue) {
  // Overrides the form that takes a value and no other, so whatever emit_text delivers is recorded
  // through it.
  struct Recording : EventEmitter {
    void emit(std::string_view event, const Json& payload) override {
      seen.emplace_back(std::string(event), payload);
    }
    std::vector<std::pair<std::string, Json>> seen;
  } recording;
  for (const auto& [name, payload] : events()) recording.emit_text(name, json::dump(payload));
  // Ends the test on a lost or repeated event before the loop indexes both lists together.
  ASSERT_EQ(recording.seen.size(), events().size());
  for (std::size_t i = 0; i < events().size(); ++i) {
    EXPECT_EQ(recording.seen[i].first, events()[i].first);
    // Broken UTF-8 was written as U+FFFD: the value read back is the written one.
    EXPECT_EQ(recording.seen[i].second, *json::parse_value(json::dump(events()[i].second)));
  }
}

}  // namespace
}  // namespace telva
