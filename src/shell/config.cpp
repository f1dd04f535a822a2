/*
 * Reads, checks and writes the five optional settings kept in the configuration file.
 * read_config() fetches the text and parse_config() accepts it as an object by key or as an array
 * by position; serialize_config() writes the object form. update_config() runs read, change and
 * save under one mutex. save_config() takes no lock itself, so a change that depends on the stored
 * values belongs in update_config().
 */
#include "shell/config.hpp"

#include <array>
#include <mutex>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace telva::shell {
namespace {

// The order is shared with field() and is also the order of values in the array form, so moving a
// key changes what existing array files mean. The counter's array below has the same length.
constexpr std::array<std::string_view, 5> kKeys = {
    "last_username", "auth_proxy_url", "auth_proxy_cert", "auth_proxy_key", "auth_proxy_ca"};

// config.json is a handful of short texts; anything far larger is not ours.
constexpr std::size_t kMaxConfigBytes = 1u << 20;

// Maps a position in kKeys to its member. The default case serves index 4, and callers stay below
// kKeys.size(); a new key needs its own case.
std::optional<std::string>& field(AppConfig& c, std::size_t i) {
  switch (i) {
    case 0: return c.last_username;
    case 1: return c.auth_proxy_url;
    case 2: return c.auth_proxy_cert;
    case 3: return c.auth_proxy_key;
    default: return c.auth_proxy_ca;
  }
}

const std::optional<std::string>& field(const AppConfig& c, std::size_t i) {
  // The cast lets both overloads share one switch. The result leaves as a const reference, so
  // nothing is written through it.
  return field(const_cast<AppConfig&>(c), i);
}

std::optional<std::size_t> key_index(std::string_view key) {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

// Counts the recognised keys among the members of the top-level object. The value reader keeps
// the last of repeated members, so repeats are found here.
class TopLevelKeyCounter {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // The value callbacks return true only to keep the parser going; just the keys and the nesting
  // depth matter here.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(string_t& k) {
    // Depth 1 is inside the top-level object. In {"a": {"last_username": "x"}} the inner key
    // arrives at depth 2 and is not counted.
    if (depth_ == 1) {
      if (auto i = key_index(k)) {
        if (++counts_[*i] > 1) repeated_ = true;
      }
    }
    return true;
  }
  // Returning false makes sax_parse() return false, which has_repeated_key() answers with true.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
  bool repeated() const { return repeated_; }

 private:
  int depth_ = 0;
  std::array<int, 5> counts_{};
  bool repeated_ = false;
};

// Also true when the text cannot be parsed, so parse_config() refuses it in that case too.
bool has_repeated_key(std::string_view text) {
  TopLevelKeyCounter counter;
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &counter)) return true;
  } catch (const std::exception&) {
    return true;
  }
  return counter.repeated();
}

// A recognised value: a string is present, null is absent, anything else is unreadable.
bool read_value(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// One mutex for the whole process, whatever the directory. It orders threads, not separate
// processes.
std::mutex& update_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::optional<AppConfig> parse_config(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // A leading byte-order mark is refused by the reader: JSON whitespace is only space, tab,
  // line feed and carriage return.
  auto value = json::parse(text, json::Duplicates::keep_last);
  if (!value) return std::nullopt;
  AppConfig config;
  if (value->is_object()) {
    // Only repeats of the five known keys count; other members may repeat and are ignored.
    if (has_repeated_key(text)) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      auto it = value->find(std::string(kKeys[i]));
      if (it == value->end()) continue;
      // One bad value refuses the whole text: {"auth_proxy_url": 5} gives no config at all,
      // whereas a missing key just leaves its field empty.
      if (!read_value(*it, field(config, i))) return std::nullopt;
    }
    return config;
  }
  if (value->is_array()) {
    // The array form needs all five places, with null for none: ["ana", null, null, null, null]
    // sets only last_username.
    if (value->size() != kKeys.size()) return std::nullopt;
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!read_value((*value)[i], field(config, i))) return std::nullopt;
    }
    return config;
  }
  return std::nullopt;
}

// Writes all five keys, with null for an empty field, which parse_config() reads back as empty.
// Other members that were in the file are gone after a save.
std::string serialize_config(const AppConfig& config) {
  std::string out = "{\n";
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    out += "  \"";
    out += kKeys[i];
    out += "\": ";
    const auto& v = field(config, i);
    out += v ? json::dump(Json(*v)) : "null";
    // JSON allows no comma after the last member, so indexes 0 to 3 get one and 4 does not.
    if (i + 1 < kKeys.size()) out += ',';
    out += '\n';
  }
  out += '}';
  return out;
}

ConfigRead read_config(const std::filesystem::path& dir) {
  auto bytes = fs::read_if_exists(dir / kConfigFileName, kMaxConfigBytes);
  // The result has two levels: a failed read is unreadable, while a successful one without content
  // means there is no file. Both give an empty config, so callers must look at the state to tell
  // them apart.
  if (!bytes) return {AppConfig{}, ConfigFile::unreadable};
  if (!*bytes) return {AppConfig{}, ConfigFile::missing};
  auto config = parse_config(**bytes);
  if (!config) return {AppConfig{}, ConfigFile::unreadable};
  return {std::move(*config), ConfigFile::read};
}

// Drops the file state. Saving a config obtained this way could replace an unreadable file with
// empty settings; update_config() refuses that.
AppConfig load_config(const std::filesystem::path& dir) { return read_config(dir).config; }

void remove_config_leftovers(const std::filesystem::path& dir) {
  fs::remove_atomic_leftovers(dir / kConfigFileName);
}

Status save_config(const std::filesystem::path& dir, const AppConfig& config) {
  // The directory has to exist before the write. Mode 0600 gives the file to its owner alone.
  if (auto st = fs::ensure_private_dir(dir); !st) return st;
  return fs::write_atomic(dir / kConfigFileName, serialize_config(config), 0600);
}

// The callback runs with the mutex held and must not call update_config() itself, since std::mutex
// cannot be locked twice by one thread.
Status update_config(const std::filesystem::path& dir,
                     const std::function<void(AppConfig&)>& change) {
  std::lock_guard lock(update_mutex());
  auto current = read_config(dir);
  // Returns before the callback runs and leaves the file as it is. A missing file is no error: the
  // change then starts from an empty config.
  if (current.file == ConfigFile::unreadable) return fail(std::string(kConfigUnreadable));
  change(current.config);
  return save_config(dir, current.config);
}

}  // namespace telva::shell
