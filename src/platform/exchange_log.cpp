/*
 * Keeps a bounded record of exchanges in memory and prepares the texts that go into it. A body
 * goes through log_body or log_body_text_of, which mask and cut it; the entry is then pushed,
 * completed later by its id, and read back as a snapshot turned into JSON. Pushing stores an entry
 * as given, so masking has to happen before it. One mutex guards the queue and the id counter,
 * while the text helpers share no mutable state.
 */
#include "platform/exchange_log.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/json_writer.hpp"
#include "core/text.hpp"

namespace telva::platform {

namespace {

// The members whose string values never appear in the log.
constexpr std::array<std::string_view, 9> kSecretKeys = {
    "code",         "token",       "password",         "new_password",  "access_token",
    "code_verifier", "current_password", "refresh_token", "id_token",
};

// The comparison is exact, so a new secret member must be added to kSecretKeys in the spelling it
// has in the bodies.
bool is_secret_key(std::string_view key) {
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end();
}

// The limit counts characters, not bytes, and the cut falls on a character boundary so that the
// UTF-8 stays whole. A text of 200000 characters is left alone; one of 200001 loses its last
// character and gains the marker.
std::string cut_logged(std::string text) {
  if (text::char_count(text) <= kLoggedBodyLimit) return text;
  text.resize(text::byte_offset_of_char(text, kLoggedBodyLimit));
  text.append(kCutMarker);
  return text;
}

// cut_logged(json::dump(value)) for an object or an array, without writing the members that
// the cut drops: a reply of megabytes is logged by its first ones.
std::string logged_json(const Json& value) {
  std::string out(1, value.is_object() ? '{' : '[');
  std::size_t chars = 1;
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The test is strict: at exactly 200000 characters the loop goes on, so that whatever follows
    // pushes the text over the limit and cut_logged adds its marker. The closing bracket is not
    // needed here, as the cut would drop it.
    if (chars > kLoggedBodyLimit) return cut_logged(std::move(out));
    const std::size_t from = out.size();
    if (!first) out += ',';
    first = false;
    if (value.is_object()) {
      json::append_string(out, it.key());
      out += ':';
    }
    json::append_value(out, *it);
    // Counts just what this round appended (comma, key and value), so the text already written is
    // not counted again for each member.
    chars += text::char_count(std::string_view(out).substr(from));
  }
  out += value.is_object() ? '}' : ']';
  return cut_logged(std::move(out));
}

// A generic value (keys in byte order) inside a record written in declared order.
OJson to_ordered(const Json& v) {
  if (v.is_object()) {
    OJson out = OJson::object();
    for (const auto& [k, item] : v.items()) out[k] = to_ordered(item);
    return out;
  }
  if (v.is_array()) {
    OJson out = OJson::array();
    for (const auto& item : v) out.push_back(to_ordered(item));
    return out;
  }
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    // Null ends up here, and any kind not listed above is written as null too.
    default: return nullptr;
  }
}

OJson opt_text(const std::optional<std::string>& s) {
  return s ? OJson(*s) : OJson(nullptr);
}

// A time before the epoch, an infinite one or a NaN (for which `ms > 0` is false) becomes 0, so an
// entry holds a finite, non-negative time.
double now_millis(const Clock& clock) {
  const double ms = clock.unix_seconds() * 1000.0;
  return ms > 0 && std::isfinite(ms) ? ms : 0.0;
}

}  // namespace

// A secret name masks a string directly; any other value under it is walked instead, so in
// {"token":{"code":"x"}} the inner "x" is what gets replaced.
void mask_secrets(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (is_secret_key(key) && member.is_string()) {
        member = std::string(kMaskedValue);
      } else {
        mask_secrets(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) mask_secrets(item);
  }
}

// Must follow the same rule as mask_secrets: on a false answer log_body skips the masking and
// log_body_text_of logs the body as it stands. The walk stops at the first hit.
bool has_secrets(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (is_secret_key(key) && member.is_string()) return true;
      if (has_secrets(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (has_secrets(item)) return true;
    }
  }
  return false;
}

LoggedBody log_body(std::string_view body, const json::Limits& limits) {
  if (body.empty()) return {};
  // Read after the invalid UTF-8 is replaced: one stray byte must not leave the secrets of an
  // otherwise readable body in the clear.
  const bool utf8 = text::is_valid_utf8(body);
  std::string plain = utf8 ? std::string() : text::from_utf8_lossy(body);
  const std::string_view readable = utf8 ? body : std::string_view(plain);
  // One reading, with the last value of a member named twice: the log shows that, and a reader
  // of the same body, which refuses such a body, must read it itself.
  bool named_twice = false;
  auto parsed = json::parse_within_noting_duplicates(readable, limits, named_twice);
  LoggedBody out;
  if (!parsed && parsed.error().over_limit) {
    // Not read through: nothing is logged.
  } else if (parsed && (parsed->is_object() || parsed->is_array())) {
    // Looking first spares a copy of the whole value when there is nothing to mask.
    if (!has_secrets(*parsed)) {
      out.text = logged_json(*parsed);
    } else {
      // The masking works on a copy because `parsed` may be handed to the caller as the reading,
      // which must keep the real values.
      Json masked = *parsed;
      mask_secrets(masked);
      out.text = logged_json(masked);
    }
  } else {
    // Text that is not JSON, and JSON that is a lone string, number, boolean or null, is logged as
    // text. `plain` can be moved from, since `readable` is not used after this point.
    out.text = cut_logged(utf8 ? std::string(body) : std::move(plain));
  }
  // Repaired text is not what a strict reader would see, and a member named twice would make it
  // refuse the body, so neither case gives a reading. A parse error is handed over like a value.
  // The move comes last because the branches above still use `parsed`.
  if (utf8 && !named_twice) out.reading = std::move(parsed);
  return out;
}

std::optional<std::string> log_body_text(std::string_view body) { return log_body(body).text; }

namespace {
// Whether every key of every object is UTF-8 (a body written from such a value reads back as
// the same value).
bool keys_are_utf8(const Json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (!text::is_valid_utf8(key) || !keys_are_utf8(member)) return false;
    }
  } else if (value.is_array()) {
    for (const auto& item : value) {
      if (!keys_are_utf8(item)) return false;
    }
  }
  return true;
}
}  // namespace

std::optional<std::string> log_body_text_of(std::string_view body, const Json& value) {
  // The checks look at `value` alone, so the caller must pass the very value the body was written
  // from. A scalar, a secret or a key that is not UTF-8 takes the longer way, which parses the
  // body again.
  if (body.empty() || !(value.is_object() || value.is_array()) || has_secrets(value) ||
      !keys_are_utf8(value)) {
    return log_body_text(body);
  }
  return cut_logged(std::string(body));
}

Json trace_from_header(std::optional<std::string_view> value) {
  if (!value) return nullptr;
  for (unsigned char c : *value) {
    // Tab and 0x20 to 0x7e pass. An "é" in UTF-8 is two bytes above 0x7e, so a single one turns
    // the whole trace into null.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return nullptr;
  }
  // A member named twice does not discard the trace: its last value counts.
  auto parsed = json::parse(*value, json::Duplicates::keep_last);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

// The order of the assignments is the order of the keys in the output. `response`, `trace` and
// `error` are written for both kinds of entry, null when unset, whereas `e.local` decides between
// the request keys and the `local` one.
OJson write_exchange_entry(const ExchangeEntry& e) {
  OJson out = OJson::object();
  out["id"] = e.id;
  out["version"] = e.version;
  out["at"] = e.at;
  if (!e.local) {
    // Unset parts still produce their keys: an empty method or path, and a request with a null
    // body and 0 bytes.
    out["method"] = e.method.value_or("");
    out["path"] = e.path.value_or("");
    OJson request = OJson::object();
    request["body"] = opt_text(e.request ? e.request->body : std::nullopt);
    request["bytes"] = e.request ? e.request->bytes : 0;
    out["request"] = std::move(request);
  }
  if (e.response) {
    OJson response = OJson::object();
    response["status"] = e.response->status;
    response["body"] = opt_text(e.response->body);
    response["bytes"] = e.response->bytes;
    response["duration_ms"] = e.response->duration_ms;
    out["response"] = std::move(response);
  } else {
    out["response"] = nullptr;
  }
  out["trace"] = to_ordered(e.trace);
  out["error"] = opt_text(e.error);
  if (e.local) {
    OJson local = OJson::object();
    local["title"] = e.local->title;
    local["where"] = e.local->where;
    local["detail"] = e.local->detail;
    OJson stored = OJson::array();
    for (const auto& item : e.local->stored) {
      OJson s = OJson::object();
      s["where"] = item.where;
      s["what"] = item.what;
      s["form"] = item.form;
      stored.push_back(std::move(s));
    }
    local["stored"] = std::move(stored);
    out["local"] = std::move(local);
  }
  return out;
}

// --- ExchangeLog ----------------------------------------------------------------------------

ExchangeLog::ExchangeLog(const Clock& clock, std::size_t capacity)
    : clock_(clock), capacity_(capacity) {}

// Built on the first call, which the language makes thread-safe, and never deleted, so code that
// still logs while the process exits finds a live object.
ExchangeLog& ExchangeLog::process() {
  static ExchangeLog* log = new ExchangeLog();
  return *log;
}

// Overwrites the id, version and time the caller may have set. The id is taken under the same lock
// as the append, which keeps ids increasing along the queue as find_locked requires; the time is
// read before the lock, so times of concurrent pushes may be slightly out of order. With a
// capacity of 300, the 301st entry pushes out the oldest.
std::uint64_t ExchangeLog::push(ExchangeEntry entry) {
  entry.at = now_millis(clock_);
  entry.version = 0;
  std::lock_guard lock(mu_);
  entry.id = next_id_++;
  const auto id = entry.id;
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_) entries_.pop_front();
  return id;
}

// The caller must hold mu_ and must not use the pointer after releasing it, since a push or a
// clear may destroy the entry. Null means the entry was dropped or cleared.
ExchangeEntry* ExchangeLog::find_locked(std::uint64_t id) {
  // Ids increase along the queue.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const ExchangeEntry& e, std::uint64_t v) { return e.id < v; });
  if (it == entries_.end() || it->id != id) return nullptr;
  return &*it;
}

// The version goes from 0 up by one per completion, which lets a reader notice that an entry it
// already has under this id has changed. An id no longer in the queue is ignored.
void ExchangeLog::set_error(std::uint64_t id, std::string error) {
  std::lock_guard lock(mu_);
  if (auto* e = find_locked(id)) {
    e->error = std::move(error);
    ++e->version;
  }
}

// An error set earlier stays in place; the response and the trace are replaced together under one
// lock.
void ExchangeLog::set_response(std::uint64_t id, LoggedResponse response, Json trace) {
  std::lock_guard lock(mu_);
  if (auto* e = find_locked(id)) {
    e->response = std::move(response);
    e->trace = std::move(trace);
    ++e->version;
  }
}

// Copies under the lock, so the caller can go through the entries without it and sees no later
// change.
std::vector<ExchangeEntry> ExchangeLog::snapshot() const {
  std::lock_guard lock(mu_);
  return {entries_.begin(), entries_.end()};
}

std::size_t ExchangeLog::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The swap keeps the lock short: the entries are destroyed with `dropped`, after the lock is
// released. As next_id_ is untouched, a late answer to a cleared entry cannot land on a new one.
void ExchangeLog::clear() {
  std::deque<ExchangeEntry> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(entries_);
  }
}

std::uint64_t ExchangeLog::record_local(std::string title, std::string where, std::string detail,
                                        std::vector<StoredItem> stored) {
  ExchangeEntry e;
  e.local = LocalExchange{std::move(title), std::move(where), std::move(detail), std::move(stored)};
  return push(std::move(e));
}

// --- The process log ------------------------------------------------------------------------

std::uint64_t push_log_entry(ExchangeEntry entry) {
  return ExchangeLog::process().push(std::move(entry));
}

std::uint64_t record_local_exchange(std::string title, std::string where, std::string detail,
                                    std::vector<StoredItem> stored) {
  return ExchangeLog::process().record_local(std::move(title), std::move(where), std::move(detail),
                                             std::move(stored));
}

std::vector<ExchangeEntry> exchange_log_snapshot() { return ExchangeLog::process().snapshot(); }

void exchange_log_clear() { ExchangeLog::process().clear(); }

Result<OJson> exchange_log_entries() {
  OJson out = OJson::array();
  // The JSON is built from a copy, so other threads can go on logging meanwhile.
  for (const auto& e : exchange_log_snapshot()) out.push_back(write_exchange_entry(e));
  return out;
}

Result<Json> clear_exchange_log() {
  exchange_log_clear();
  return Json(nullptr);
}

}  // namespace telva::platform
