// Fuzzing of the JSON reader and of the typed readers built on it: records of the platform,
// stored messages and conversations, the key envelope, config.json, the command table and the
// page's command arguments.
#include <gtest/gtest.h>

#include <set>

#include "core/json.hpp"
#include "core/json_general.hpp"
#include "core/json_limits.hpp"
#include "core/text.hpp"
#include "fuzz_driver.hpp"
#include "history/records.hpp"
#include "platform/records.hpp"
#include "shell/command_table.hpp"
#include "shell/config.hpp"
#include "shell/dispatcher.hpp"
#include "vault/envelope.hpp"

namespace telva {
namespace {

using fuzz::broken;
using fuzz::holds;
using fuzz::Verdict;

const std::vector<std::string> kJsonTokens = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\\"", "\\u", "\\u00e9", "\\ud83d\\ude00",
    "\\ud800", "null", "true", "false", "{\"a\":1}", "[1,2]", "\"k\":", " ", "\t", "\n",
    "{\"a\":1,\"a\":2}", "1.5e3", "-0.0", "[[[[", "]]]]", "{\"\":{\"\":{", "}}}"};

// Every way of reading a JSON text agrees, and a value read writes back to the same value.
Verdict check_json(std::string_view input) {
  const auto strict = json::parse(input);
  const auto lenient = json::parse(input, json::Duplicates::keep_last);
  const auto ordered = json::parse_ordered(input);
  const auto as_value = json::parse_value(input);
  // Two comparisons against strict cover the three readers. The code below relies on this
  // agreement: once it has passed, a value in ordered means there is one in strict.
  if (strict.has_value() != ordered.has_value() || strict.has_value() != as_value.has_value()) {
    return broken("parse, parse_ordered and parse_value disagree");
  }
  // The rule runs one way. A text such as {"a":1,"a":2} may be read by keep_last and refused by
  // the strict reading, but not the reverse.
  if (strict && !lenient) return broken("keep_last refused a text that refuse accepted");
  if (!strict) {
    if (auto v = fuzz::check_error_text("parse", strict.error().message)) return v;
    // The error of parse_value is the message itself, while parse wraps its message in a
    // structure, hence the different access on the two sides. Dereferencing as_value's error is
    // valid because it failed together with strict.
    if (strict.error().message != as_value.error()) {
      return broken("parse_value's error differs from parse's");
    }
  }
  // At this point strict has failed too, since a strict success with a lenient refusal returned
  // above. There is no value to write back, so the check ends once the message is verified.
  if (!lenient) {
    if (auto v = fuzz::check_error_text("parse keep_last", lenient.error().message)) return v;
    return holds();
  }
  // A text that strict accepts repeats no key, so the duplicate policy has nothing to decide and
  // must not influence the value.
  if (strict && *strict != *lenient) return broken("refuse and keep_last read different values");

  // Round trip: the compact and the indented texts read back to the same value.
  const std::string text = json::dump(*lenient);
  if (!text::is_valid_utf8(text)) return broken("dump wrote invalid UTF-8");
  // The strict reader is used even when the input itself needed keep_last: a value already read
  // holds each key once, so its text must not repeat one.
  const auto again = json::parse(text);
  if (!again) return broken("dump's text does not read back: " + again.error().message);
  if (*again != *lenient) return broken("round trip changed the value: " + text);
  // Comparing texts is sharper than comparing values, because numbers that are equal can be
  // written differently: 0.0 equals -0.0, yet losing the sign would change the text.
  if (json::dump(*again) != text) return broken("second dump differs from the first");
  const auto pretty = json::parse(json::dump_pretty(*lenient));
  if (!pretty || *pretty != *lenient) return broken("indented text does not read back the same");
  if (ordered) {
    // Going through text and the sorted type takes key order out of the comparison. Using strict
    // here is valid because ordered and strict succeed together.
    const auto from_ordered = json::parse(json::dump(*ordered));
    if (!from_ordered || *from_ordered != *strict) {
      return broken("the ordered value holds something else than the sorted one");
    }
  }

  // Typed accessors answer a value or an error, whatever the value is.
  const Json& v = *lenient;
  // An integer may still be refused, for instance one that does not fit 64 signed bits, as long as
  // the error text is proper. What must not happen is a string, a boolean or a fraction turning
  // into an integer.
  if (auto i = json::as_i64(v); i) {
    if (!v.is_number_integer()) return broken("as_i64 accepted a value that is not an integer");
  } else if (auto e = fuzz::check_error_text("as_i64", i.error())) {
    return e;
  }
  // Here the rule runs the other way: a number must be accepted, whatever its kind.
  if (auto d = json::as_f64(v); !d && v.is_number()) return broken("as_f64 refused a number");
  if (auto s = json::as_string(v); s.has_value() != v.is_string()) {
    return broken("as_string disagrees with the value's type");
  }
  // Comparing with the wide reading catches a narrowing conversion. If 300 were cut to eight bits
  // the answer would be 44, which differs from 300 and breaks the property.
  if (auto u = json::as_u8(v); u && !(v.is_number_integer() && v.get<std::int64_t>() == *u)) {
    return broken("as_u8 answered a different number");
  }
  return holds();
}

// dump never throws and replaces invalid UTF-8: any bytes as a string value read back as their
// lossy decoding.
Verdict check_dump_bytes(std::string_view input) {
  // The bytes are placed directly under a key and inside an array, so that nested strings go
  // through the same replacement as members.
  const Json value = {{"k", std::string(input)}, {"a", Json::array({std::string(input), 1})}};
  const std::string text = json::dump(value);
  const auto back = json::parse(text);
  if (!back) return broken("dump of raw bytes does not read back: " + back.error().message);
  const std::string expected = text::from_utf8_lossy(input);
  // Both names were written above, which the indexing relies on: reading a missing key from a
  // constant value is not defined in the JSON library, so the names here and in the value must
  // change together.
  if ((*back)["k"] != expected || (*back)["a"][0] != expected) {
    return broken("dump of raw bytes is not their lossy decoding");
  }
  OJson ordered;
  ordered["z"] = std::string(input);
  ordered["a"] = nullptr;
  const auto oback = json::parse_ordered(json::dump(ordered));
  // The key z is inserted before a. A writer or reader that sorted keys would put a first, so
  // finding z at the beginning proves that insertion order survived the trip.
  if (!oback || (*oback)["z"] != expected || oback->begin().key() != "z") {
    return broken("ordered dump of raw bytes is wrong");
  }
  return holds();
}

TEST(Fuzz, JsonReaderAgreesWithItselfAndRoundTrips) {
  fuzz::Target target{.name = "json", .dictionary = kJsonTokens};
  const auto stats = fuzz::run(target, check_json);
  // A run that merely replayed its seeds does not satisfy this, so the test also guards against a
  // budget that leaves no mutated input.
  EXPECT_GT(stats.executed, stats.seeds);
}

TEST(Fuzz, JsonWriterReplacesInvalidUtf8) {
  // The corpus folder is shared with the test above, but here the input is raw bytes for a string
  // and need not be JSON. With a cost of 2, the default budget of 1500 becomes 750 inputs.
  fuzz::Target target{.name = "json", .dictionary = kJsonTokens, .max_len = 512, .cost = 2};
  fuzz::run(target, check_dump_bytes);
}

// Every value of a read value, itself included.
std::size_t count_values(const Json& value) {
  // Starting at 1 counts the value itself, and keys are not counted: {"a":[1,2]} gives 4, for the
  // object, the array and the two numbers.
  std::size_t n = 1;
  // The type test is what ends the recursion. In the JSON library, iterating over a number or a
  // string yields that same value once, so without the test the function would call itself for
  // ever.
  if (value.is_object() || value.is_array()) {
    for (const auto& item : value) n += count_values(item);
  }
  return n;
}

// The two readers within the same bounds: both read the text, or both give the same error.
using Bounded = std::expected<Json, json::LimitedParseError>;
// The result has two levels. An empty optional means that the readers disagree; a filled one holds
// the agreed outcome, which may itself be an error. Callers must test the outer level before
// looking at the inner one.
std::optional<Bounded> both_readers(std::string_view input, const json::Limits& limits) {
  Bounded fast = json::parse_within(input, json::Duplicates::refuse, limits);
  const Bounded general =
      json::detail::parse_within_without_fast_path(input, json::Duplicates::refuse, limits);
  // The messages are compared only when both readers failed. The fast reader's value is handed
  // back, and the caller compares it with the unbounded reading.
  if (fast.has_value() != general.has_value() ||
      (!fast && fast.error().message != general.error().message)) {
    return std::nullopt;
  }
  return fast;
}

// A reading within a bound of values reads what the unbounded reading reads when the value
// holds no more, and otherwise stops on the bound; the fast and the general readers agree.
// Duplicates are refused, so that a value read holds every value of its text. Within a bound of
// a number's length, the same: what is read is what the unbounded reading reads, and a readable
// text is refused only on the bound.
Verdict check_json_bound(std::string_view input) {
  const auto whole = json::parse(input);
  // The bounds fall around the sizes of small inputs. A value that counts 4 must be refused at 0,
  // 1, 2 and 3 and read from 5 upwards; at 0 even a single scalar is too much.
  for (std::size_t max : {0, 1, 2, 3, 5, 8, 13, 40}) {
    const auto bounded = both_readers(input, {.max_values = max});
    if (!bounded) return broken("the fast and the general readers disagree within a bound");
    if (whole && count_values(*whole) <= max) {
      if (!*bounded || **bounded != *whole) return broken("a value within the bound was not read");
    } else if (whole) {
      // Failing is not enough: the error must carry over_limit, so that a caller can tell a text
      // that is too large from one that is damaged.
      if (*bounded || !bounded->error().over_limit) return broken("a value past the bound was read");
    } else if (*bounded) {
      // For a damaged text either error is accepted, since the bound may be reached before the
      // damage or after it. Only a success is wrong.
      return broken("a bound made a damaged text readable");
    }
  }
  // The length of a number as written cannot be recovered from the value, as 1.50e1 and 15 are the
  // same quantity. The loop therefore never predicts which bound refuses; it checks that a success
  // is faithful and that a refusal gives the right reason.
  for (std::size_t max : {0, 1, 2, 3, 5, 8, 20}) {
    const auto bounded = both_readers(input, {.max_number_chars = max});
    if (!bounded) return broken("the fast and the general readers disagree on a number's length");
    if (*bounded && (!whole || **bounded != *whole)) {
      return broken("a reading within a number's length differs from the unbounded one");
    }
    if (!*bounded && whole && !bounded->error().over_limit) {
      return broken("a readable text was refused for another reason than a number's length");
    }
  }
  return holds();
}

TEST(Fuzz, JsonReaderStopsOnItsBoundOfValues) {
  // Each input is read by two readers under 8 bounds of values and 7 of number length, up to 30
  // bounded readings, hence the cost of 4: 375 mutated inputs by default.
  fuzz::Target target{.name = "json", .dictionary = kJsonTokens, .cost = 4};
  fuzz::run(target, check_json_bound);
}

// --- Records ---------------------------------------------------------------------------------

// Reads `input` as JSON (duplicates refused, as every reply is); the reader runs on the value.
template <class F>
Verdict with_value(std::string_view input, F&& f) {
  // The callback is reached only with a value, so the record checks need no case for damaged text.
  const auto value = json::parse(input);
  if (!value) return holds();  // covered by the JSON target
  return f(*value);
}

// The same value is offered to each reader in turn, whatever the others answered, since a value
// that is no project may still be an envelope. Where a writer is used, the record must survive
// being written and read again.
Verdict check_platform_records(std::string_view input) {
  return with_value(input, [](const Json& value) -> Verdict {
    if (auto s = platform::session_info_from_value(value); s) {
      // The reference is the first written text rather than the input, so spacing, key order and
      // members that the record does not keep cannot cause a false alarm.
      const std::string text = json::dump(platform::write_session_info(*s));
      const auto reread = json::parse(text);
      if (!reread) return broken("a written project is not JSON: " + text);
      auto back = platform::session_info_from_value(*reread);
      if (!back) return broken("a written project does not read back: " + back.error());
      if (json::dump(platform::write_session_info(*back)) != text) {
        return broken("project round trip changed it: " + text);
      }
    } else if (auto e = fuzz::check_error_text("session_info", s.error())) {
      return e;
    }
    if (auto w = platform::workflow_info_from_value(value); w) {
      const std::string text = json::dump(platform::write_workflow_info(*w));
      const auto reread = json::parse(text);
      if (!reread) return broken("a written workflow is not JSON: " + text);
      auto back = platform::workflow_info_from_value(*reread);
      if (!back) return broken("a written workflow does not read back: " + back.error());
      if (json::dump(platform::write_workflow_info(*back)) != text) {
        return broken("workflow round trip changed it: " + text);
      }
    } else if (auto e = fuzz::check_error_text("workflow_info", w.error())) {
      return e;
    }
    // The login result is not written back here, so just the text of a refusal is checked; the key
    // response below is treated the same way.
    if (auto l = platform::login_result_from_value(value); !l) {
      if (auto e = fuzz::check_error_text("login_result", l.error())) return e;
    }
    if (auto env = vault::read_envelope(value); env) {
      // This trip passes the value straight to the reader, without text in between, and compares
      // the records themselves.
      auto back = vault::read_envelope(vault::envelope_to_json(*env));
      if (!back || !(*back == *env)) return broken("envelope round trip changed it");
    } else if (auto e = fuzz::check_error_text("envelope", env.error())) {
      return e;
    }
    if (auto r = vault::key_response_from_value(value); !r) {
      if (auto e = fuzz::check_error_text("key response", r.error())) return e;
    }
    return holds();
  });
}

TEST(Fuzz, PlatformRecordsAndEnvelopeReadOrRefuse) {
  fuzz::Target target{.name = "records", .dictionary = kJsonTokens};
  // The member names carry their quotes and colon, so that one insertion next to a value token
  // yields a plausible member of a record.
  for (auto f : {"\"id\":", "\"name\":", "\"created_at\":", "\"key_version\":", "\"iter\":",
                 "\"envelope\":", "\"token\":", "\"expires_at\":", "\"shared\":", "\"v\":"}) {
    target.dictionary.emplace_back(f);
  }
  fuzz::run(target, check_platform_records);
}

Verdict check_history_records(std::string_view input) {
  return with_value(input, [](const Json& value) -> Verdict {
    // The readers take a list of elements, so a value that is not an array has nothing to offer
    // them and counts as passing.
    if (!value.is_array()) return holds();
    const std::vector<Json> items(value.begin(), value.end());
    // Both readers receive the same items, and a refusal by this one does not end the check: the
    // list may still hold conversations. An empty array reaches both as an empty list.
    if (auto m = history::parse_chat_messages(items); m) {
      const std::string text = history::chat_messages_to_json(*m);
      // This writer returns text directly, whereas the conversations' writer below returns a value
      // that still has to be dumped.
      const auto reread = json::parse(text);
      if (!reread || !reread->is_array()) return broken("written messages are not a JSON array");
      auto back = history::parse_chat_messages(std::vector<Json>(reread->begin(), reread->end()));
      if (!back) return broken("written messages do not read back: " + back.error());
      if (history::chat_messages_to_json(*back) != text) {
        return broken("messages round trip changed them: " + text);
      }
    } else if (auto e = fuzz::check_error_text("chat messages", m.error())) {
      return e;
    }
    if (auto c = history::conversation_infos_from_json(items); c) {
      const std::string text = json::dump(history::write_conversation_infos(*c));
      const auto reread = json::parse(text);
      if (!reread || !reread->is_array()) return broken("written conversations are not an array");
      auto back = history::conversation_infos_from_json(std::vector<Json>(reread->begin(), reread->end()));
      if (!back) return broken("written conversations do not read back: " + back.error());
      if (json::dump(history::write_conversation_infos(*back)) != text) {
        return broken("conversations round trip changed them: " + text);
      }
    } else if (auto e = fuzz::check_error_text("conversations", c.error())) {
      return e;
    }
    return holds();
  });
}

TEST(Fuzz, StoredMessagesAndConversationsReadOrRefuse) {
  fuzz::Target target{.name = "history", .dictionary = kJsonTokens};
  for (auto f : {"\"role\":", "\"content\":", "\"created_at\":", "\"message_count\":",
                 "\"title\":", "\"updated_at\":", "\"estimated_cost_eur\":", "\"id\":"}) {
    target.dictionary.emplace_back(f);
  }
  fuzz::run(target, check_history_records);
}

Verdict check_config(std::string_view input) {
  const auto config = shell::parse_config(input);
  if (!config) return holds();
  const std::string text = shell::serialize_config(*config);
  const auto back = shell::parse_config(text);
  if (!back) return broken("a written config.json does not read back: " + text);
  // Comparing the settings themselves matters: a field that the writer dropped would be missing
  // from both texts, which would then agree with each other.
  if (!(*back == *config)) return broken("config.json round trip changed it: " + text);
  if (shell::serialize_config(*back) != text) return broken("config.json is not written stably");
  return holds();
}

TEST(Fuzz, ConfigFileReadsBackWhatItWrites) {
  fuzz::Target target{.name = "config", .dictionary = kJsonTokens};
  for (auto f : {"\"last_username\":", "\"auth_proxy_url\":", "\"auth_proxy_cert\":",
                 "\"auth_proxy_key\":", "\"auth_proxy_ca\":"}) {
    target.dictionary.emplace_back(f);
  }
  fuzz::run(target, check_config);
}

// --- Commands ----------------------------------------------------------------------------------

Verdict check_command_table(std::string_view input) {
  const auto table = shell::parse_command_table(input);
  if (!table) return fuzz::check_error_text("command table", table.error());
  std::set<std::string> names;
  for (const auto& spec : *table) {
    // insert reports false in second when the name is already there. Names must be unique over the
    // whole table, while the set of arguments is created anew for each command, so two commands
    // may share an argument name.
    if (!names.insert(spec.name).second) return broken("command table kept a repeated name");
    std::set<std::string> args;
    for (const auto& a : spec.args) {
      if (!args.insert(a.name).second) return broken("command table kept a repeated argument");
    }
  }
  return holds();
}

TEST(Fuzz, CommandTableReadsOrRefuses) {
  fuzz::Target target{.name = "command_table", .dictionary = kJsonTokens, .max_len = 8192};
  for (auto f : {"\"text\"", "\"text?\"", "\"bool\"", "\"byte?\"", "\"texts?\"", "\"task\"",
                 "\"arrival\"", "\"dispatcher\""}) {
    target.dictionary.emplace_back(f);
  }
  fuzz::run(target, check_command_table);
}

// The arguments of every command read from any text: an error naming the command, or values of
// the declared types that the accessors hand out without a fault.
Verdict check_command_args(std::string_view input) {
  const auto& table = shell::command_table();
  // Each input tries one command in seven, starting at its length modulo 7: a length of 15 selects
  // 1, 8, 15 and so on. The choice depends on the input alone, so replaying it reaches the same
  // commands, while a shrunk input of another length may reach others.
  for (std::size_t i = input.size() % 7; i < table.size(); i += 7) {
    const auto& spec = table[i];
    auto args = shell::read_args(spec, input);
    if (!args) {
      if (auto e = fuzz::check_error_text("read_args", args.error())) return e;
      if (args.error().find(spec.name) == std::string::npos) {
        return broken("argument error does not name the command: " + args.error());
      }
      // One command's refusal says nothing about the next, so the loop goes on with the same text.
      continue;
    }
    for (const auto& a : spec.args) {
      using shell::ArgType;
      // Each argument is fetched with the accessor of its declared type. Most results are
      // discarded because the call itself is the test: an exception that escapes counts as a
      // broken property. A new argument type needs its own case here, or its accessor goes
      // untested.
      switch (a.type) {
        case ArgType::text: (void)args->text(a.name); break;
        case ArgType::opt_text: (void)args->opt_text(a.name); break;
        case ArgType::boolean: (void)args->boolean(a.name); break;
        case ArgType::opt_boolean: (void)args->opt_boolean(a.name); break;
        case ArgType::integer: (void)args->integer(a.name); break;
        case ArgType::opt_integer: (void)args->opt_integer(a.name); break;
        case ArgType::opt_byte: (void)args->opt_byte(a.name); break;
        case ArgType::opt_texts: (void)args->opt_texts(a.name); break;
        case ArgType::opt_object:
          // An optional argument that is absent gives an empty result and passes; the kind is
          // checked only when a value is present.
          if (auto o = args->opt_object(a.name); o && !o->is_object()) return broken("not an object");
          break;
        case ArgType::opt_array:
          if (auto o = args->opt_array(a.name); o && !o->is_array()) return broken("not an array");
          break;
      }
    }
  }
  return holds();
}

TEST(Fuzz, CommandArgumentsReadOrAnswerAnError) {
  fuzz::Target target{.name = "command_args", .dictionary = kJsonTokens, .cost = 2};
  for (const auto& spec : shell::command_table()) {
    // Taking the names from the table itself keeps the dictionary in step when a command gains or
    // loses an argument.
    for (const auto& a : spec.args) target.dictionary.push_back("\"" + a.name + "\":");
  }
  fuzz::run(target, check_command_args);
}

}  // namespace
}  // namespace telva
