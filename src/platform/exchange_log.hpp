// The exchange log: what the application sent to the platform and received from it, and what
// it kept on this computer instead. One log per process, in memory only, at most 300 entries.
// Secret members of logged JSON bodies are masked and long bodies are cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_limits.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace telva::platform {

// Where a piece of data is stored, what it is, and in which form.
struct StoredItem {
  std::string where;
  std::string what;
  std::string form;
};

// An entry that describes data kept on this computer rather than sent.
struct LocalExchange {
  std::string title;
  std::string where;
  std::string detail;
  std::vector<StoredItem> stored;
};

struct LoggedRequest {
  std::optional<std::string> body;  // the logged text of the body; none without a body
  std::uint64_t bytes = 0;          // the body's length in bytes
};

struct LoggedResponse {
  int status = 0;
  std::optional<std::string> body;
  std::uint64_t bytes = 0;
  std::uint64_t duration_ms = 0;  // from just before sending to the end of the body
};

struct ExchangeEntry {
  std::uint64_t id = 0;
  std::uint32_t version = 0;
  double at = 0;  // milliseconds since the Unix epoch
  // Platform entries:
  std::optional<std::string> method;
  std::optional<std::string> path;
  std::optional<LoggedRequest> request;
  // Both kinds:
  std::optional<LoggedResponse> response;
  Json trace;  // null, or the reply's X-Data-Trace value
  std::optional<std::string> error;
  // Local entries:
  std::optional<LocalExchange> local;
};

// The entry as the page reads it, keys in declared order; the keys a kind of entry does not
// have are left out.
OJson write_exchange_entry(const ExchangeEntry& entry);

class ExchangeLog {
 public:
  static constexpr std::size_t kCapacity = 300;

  explicit ExchangeLog(const Clock& clock = Clock::real(), std::size_t capacity = kCapacity);
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  // The log of this process.
  static ExchangeLog& process();

  // Stamps the entry with the next id and the current time, appends it, drops the oldest
  // beyond the capacity. Returns the id.
  std::uint64_t push(ExchangeEntry entry);
  // Completes the entry with this id, when it is still there.
  void set_error(std::uint64_t id, std::string error);
  void set_response(std::uint64_t id, LoggedResponse response, Json trace);
  // All entries, oldest first.
  std::vector<ExchangeEntry> snapshot() const;
  std::size_t size() const;
  // Drops every entry; ids go on from where they were.
  void clear();

  std::uint64_t record_local(std::string title, std::string where, std::string detail,
                             std::vector<StoredItem> stored);

 private:
  ExchangeEntry* find_locked(std::uint64_t id);

  const Clock& clock_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<ExchangeEntry> entries_;
  std::uint64_t next_id_ = 1;
};

// --- Logged texts ---------------------------------------------------------------------------

inline constexpr std::string_view kMaskedValue = "•••••• (masqué)";
inline constexpr std::size_t kLoggedBodyLimit = 200000;  // characters
inline constexpr std::string_view kCutMarker = "\n[… tronqué dans le journal]";

// Replaces the string value of every secret member, at any depth, with kMaskedValue.
void mask_secrets(Json& value);
// Whether mask_secrets would change the value.
bool has_secrets(const Json& value);
// The logged text of a body: none when empty; a JSON object or array masked and written
// compactly; anything else as text with invalid UTF-8 replaced. Cut to kLoggedBodyLimit
// characters followed by kCutMarker.
std::optional<std::string> log_body_text(std::string_view body);

// A body as one reading found it, for a reader of the same body that need not read it again:
// the value, or the error, that the strict reader (json::parse_within, no member named twice)
// gives for it. Empty when the log cannot tell (the body is empty, is not UTF-8 as it stands,
// or names a member twice): the reader then reads the body itself.
using BodyReading = std::optional<std::expected<Json, json::LimitedParseError>>;

// The logged text of a body, and its reading (above). The body is read once, within `limits`; a
// JSON text too large to read within them is not logged (its text may hold secrets that only
// reading would mask).
struct LoggedBody {
  std::optional<std::string> text;
  BodyReading reading;
};
LoggedBody log_body(std::string_view body, const json::Limits& limits = {});

// The logged text of a body written by json::dump(value), from the value: the body itself when
// masking would change nothing, without reading it again.
std::optional<std::string> log_body_text_of(std::string_view body, const Json& value);
// The trace of a reply: the X-Data-Trace value when it is printable ASCII (tabs allowed) and
// JSON; otherwise null.
Json trace_from_header(std::optional<std::string_view> value);

// --- The process log, by the names the rest of the application uses -------------------------

std::uint64_t push_log_entry(ExchangeEntry entry);
std::uint64_t record_local_exchange(std::string title, std::string where, std::string detail,
                                    std::vector<StoredItem> stored);
std::vector<ExchangeEntry> exchange_log_snapshot();
void exchange_log_clear();

// Command bodies: every entry, oldest first; and emptying the log (answers null).
Result<OJson> exchange_log_entries();
Result<Json> clear_exchange_log();

}  // namespace telva::platform
