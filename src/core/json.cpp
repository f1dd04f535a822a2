#include "core/json.hpp"
#include "core/json_general.hpp"
#include "core/json_limits.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <iterator>
#include <limits>
#include <new>
#include <optional>

#include "core/text.hpp"

namespace telva::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Line and column of a position, counted in bytes; `end` places it after the last byte.
void locate(std::string_view text, std::size_t index, bool end, ParseError& err) {
  if (end) index = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  err.line = line;
  err.column = end ? index - line_start : index - line_start + 1;
}

std::string position_suffix(const ParseError& err) {
  return " at line " + std::to_string(err.line) + " column " + std::to_string(err.column);
}

// What an error text quotes of a value: the value itself when it is short, otherwise its first
// and last characters around "…", so that a value of megabytes costs the text a few dozen
// characters and the error still shows where the value starts and where it stopped.
constexpr std::size_t kQuotedEnds = 16;
std::string excerpt(std::string_view value) {
  const std::size_t n = text::char_count(value);
  if (n <= 2 * kQuotedEnds + 1) return std::string(value);
  std::string out(text::take_chars(value, kQuotedEnds));
  out += "…";
  out.append(value.substr(text::byte_offset_of_char(value, n - kQuotedEnds)));
  return out;
}

// The parser's description of an error with the text it quotes ("last read: '…'", "number
// overflow parsing '…'") cut down to an excerpt.
std::string with_excerpt(std::string desc) {
  for (const std::string_view mark : {std::string_view("last read: '"), std::string_view("parsing '")}) {
    const std::size_t at = desc.find(mark);
    if (at == std::string::npos) continue;
    const std::size_t from = at + mark.size();
    std::size_t to = desc.rfind("'; expected ");
    if (to == std::string::npos || to < from) to = desc.size() > from && desc.back() == '\'' ? desc.size() - 1 : std::string::npos;
    if (to == std::string::npos) continue;
    return desc.substr(0, from) + excerpt(std::string_view(desc).substr(from, to - from)) +
           desc.substr(to);
  }
  return desc;
}

// The length of the number that starts at `at` (a minus sign or a digit), read as far as the
// grammar of JSON numbers takes it, and at most `cap` characters.
std::size_t number_length(std::string_view text, std::size_t at, std::size_t cap) {
  std::size_t i = at;
  const auto digits = [&] {
    while (i < text.size() && i - at < cap && text[i] >= '0' && text[i] <= '9') ++i;
  };
  if (i < text.size() && text[i] == '-') ++i;
  const std::size_t integer = i;
  digits();
  if (i == integer) return std::min(i - at, cap);  // no digit: no number goes further
  if (i < text.size() && i - at < cap && text[i] == '.') {
    ++i;
    digits();
  }
  if (i < text.size() && i - at < cap && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && i - at < cap && (text[i] == '+' || text[i] == '-')) ++i;
    digits();
  }
  return std::min(i - at, cap);
}

// Walks the characters of a JSON text that lie outside its strings: `step(i)` answers how many
// characters to go on by (at least one), or 0 to stop there. Where the walk stopped, or npos.
template <class Step>
std::size_t walk_outside_strings(std::string_view text, Step step) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') in_string = false;
      i += c == '\\' ? 2 : 1;
    } else if (c == '"') {
      in_string = true;
      ++i;
    } else {
      const std::size_t by = step(i);
      if (by == 0) return i;
      i += by;
    }
  }
  return std::string_view::npos;
}

// Where the first number longer than `max` characters starts, outside strings; npos when
// there is none. What lies before it is not checked: a reading of the text up to that number
// finds any error there first.
std::size_t first_long_number(std::string_view text, std::size_t max) {
  return walk_outside_strings(text, [&](std::size_t i) -> std::size_t {
    if (text[i] != '-' && (text[i] < '0' || text[i] > '9')) return 1;
    const std::size_t n = number_length(text, i, max + 1);
    return n > max ? 0 : std::max<std::size_t>(n, 1);
  });
}

LimitedParseError number_too_long(std::string_view text, std::size_t at, std::size_t max) {
  LimitedParseError err;
  locate(text, at, false, err);
  err.message = "number too long (more than " + std::to_string(max) + " characters)" +
                position_suffix(err);
  err.over_limit = true;
  return err;
}

// Where the array or object that goes one level past `depth` opens; npos when none does. The
// text up to there is JSON, read by the time the reading stops on its depth.
std::size_t opening_past_depth(std::string_view text, std::size_t depth) {
  std::size_t level = 0;
  return walk_outside_strings(text, [&](std::size_t i) -> std::size_t {
    const char c = text[i];
    if (c == '[' || c == '{') return ++level > depth ? 0 : 1;
    if ((c == ']' || c == '}') && level > 0) --level;
    return 1;
  });
}

LimitedParseError too_many_values(std::size_t max_values) {
  LimitedParseError err;
  err.message = "too many values (more than " + std::to_string(max_values) + ")";
  err.over_limit = true;
  return err;
}

// The error of a reading that threw; asked for once what the reading had built is freed.
LimitedParseError thrown_error(const std::exception_ptr& thrown) {
  LimitedParseError err;
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    err.message = "mémoire insuffisante";
    err.over_limit = true;
  } catch (const std::exception& e) {
    err.message = text::from_utf8_lossy(e.what());
  } catch (...) {
    err.message = "invalid JSON";
  }
  return err;
}

// Empties a value from its last leaves up, so that every array and object is already empty
// when it is destroyed, and nothing is allocated on the way. The library's own destructor first
// moves the children of a non-empty array or object into a vector: that allocates, and when it
// fails (memory ran out while the value was being built) the process ends. The recursion
// follows the value's depth, which the readers bound.
template <class J>
void dispose(J& value) noexcept {
  if (auto* items = value.template get_ptr<typename J::array_t*>()) {
    while (!items->empty()) {
      dispose(items->back());
      items->pop_back();
    }
  } else if (auto* members = value.template get_ptr<typename J::object_t*>()) {
    while (!members->empty()) {
      auto last = std::prev(members->end());
      dispose(last->second);
      if constexpr (requires { members->pop_back(); }) {
        members->pop_back();  // the insertion-ordered map is a vector underneath
      } else {
        members->erase(last);
      }
    }
  }
}

// Builds a value from parser events, with the duplicate rule, a depth limit and the bound of
// values. What it holds when it is dropped is freed without allocating.
template <class J>
class Builder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Builder(std::string_view text, Duplicates dup, const Limits& limits, bool* named_twice)
      : text_(text), dup_(dup), max_values_(limits.max_values), named_twice_(named_twice) {}
  ~Builder() { dispose(root_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(number_integer_t v) { return put(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
  bool string(string_t& v) { return put(J(std::move(v))); }
  bool binary(binary_t&) { return fail_here("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (!put(J::object())) return false;
    return push();
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!put(J::array())) return false;
    return push();
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    J* obj = stack_.back();
    if ((dup_ == Duplicates::refuse || named_twice_) && obj->contains(k)) {
      if (dup_ != Duplicates::refuse) {
        *named_twice_ = true;
      } else {
        error_.emplace();
        error_->message = "duplicate field `" + excerpt(k) + "`";
        return false;
      }
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    LimitedParseError err;
    const bool at_end = position > text_.size();
    err.at_end = at_end;
    locate(text_, position == 0 ? 0 : position - 1, at_end, err);
    std::string what = ex.what();
    if (at_end) {
      const char* thing = "a value";
      if (!last_token.empty() && last_token[0] == '"') {
        thing = "a string";
      } else if (!stack_.empty()) {
        thing = stack_.back()->is_object() ? "an object" : "a list";
      }
      err.message = std::string("EOF while parsing ") + thing + position_suffix(err);
    } else if (what.find("expected end of input") != std::string::npos) {
      err.message = "trailing characters" + position_suffix(err);
    } else {
      // Keep the parser's own description, without its prefix and position. It quotes the
      // bytes last read, which may end inside a character or be no UTF-8 at all.
      auto colon = what.find(": ");
      std::string desc = colon == std::string::npos ? what : what.substr(colon + 2);
      err.message = with_excerpt(text::from_utf8_lossy(desc)) + position_suffix(err);
    }
    error_ = std::move(err);
    return false;
  }

  J take() { return std::move(root_); }
  std::optional<LimitedParseError>& error() { return error_; }

 private:
  bool put(J&& v) {
    if (++values_ > max_values_) {
      error_ = too_many_values(max_values_);
      return false;
    }
    if (stack_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
      return true;
    }
    J* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      last_ = &top->back();
    } else {
      J& slot = (*top)[key_];
      slot = std::move(v);
      last_ = &slot;
    }
    return true;
  }
  bool push() {
    if (stack_.size() >= kMaxDepth) {
      LimitedParseError err;
      const std::size_t at = opening_past_depth(text_, kMaxDepth);
      if (at != std::string_view::npos) locate(text_, at, false, err);
      err.message = "recursion limit exceeded";
      if (at != std::string_view::npos) err.message += position_suffix(err);
      error_ = std::move(err);
      return false;
    }
    stack_.push_back(last_);
    return true;
  }
  bool fail_here(const char* what) {
    error_.emplace();
    error_->message = what;
    return false;
  }

  std::string_view text_;
  Duplicates dup_;
  std::size_t max_values_;
  bool* named_twice_;
  std::size_t values_ = 0;
  J root_;
  J* last_ = nullptr;
  std::vector<J*> stack_;
  string_t key_;
  std::optional<LimitedParseError> error_;
};

// A reader for the texts that make up nearly all traffic (UTF-8 strings, numbers that fit
// their type), about ten times faster than the general one on long arrays of numbers.
// It builds exactly the value the general reader builds, or gives up (nullopt) the moment the
// text holds anything else, valid or not: the general reader then reads it from the start and
// says what is wrong, in its words. It gives up as well past the bound of values (the general
// reader then stops on the same value). When memory runs out, it frees what it had built
// without allocating and keeps what was thrown.
template <class J>
class FastReader {
 public:
  FastReader(std::string_view text, Duplicates dup, const Limits& limits, bool* named_twice)
      : text_(text),
        p_(text.data()),
        end_(p_ + text.size()),
        dup_(dup),
        max_values_(limits.max_values),
        max_number_chars_(limits.max_number_chars),
        named_twice_(named_twice) {}

  std::optional<J> read() {
    J value;
    bool whole = false;
    try {
      skip_ws();
      if (value_into(value, 0)) {
        skip_ws();
        whole = p_ == end_;
      }
    } catch (...) {
      thrown_ = std::current_exception();
    }
    if (!whole) {
      dispose(value);
      return std::nullopt;
    }
    return value;
  }

  // What the reading threw, once read() has given up.
  const std::exception_ptr& thrown() const { return thrown_; }
  // The error of a number past the bound, once read() has given up on it: everything before it
  // was read, so no reader could find another error first.
  std::optional<LimitedParseError>& error() { return error_; }

 private:
  static constexpr int kMaxDepth = 64;  // well below the general reader's limit

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A string without control characters, UTF-8, its escapes decoded as the general reader
  // decodes them; p_ on its opening quote. A lone surrogate or a malformed escape gives up.
  bool string_into(std::string& out) {
    ++p_;
    const char* start = p_;
    bool ascii = true;
    bool escaped = false;
    for (;; ++p_) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\') {
        // The character after a backslash is part of the string, a quote included; what it
        // may be is checked when the escapes are decoded.
        escaped = true;
        if (++p_ == end_) return false;
        continue;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    const std::string_view body(start, static_cast<std::size_t>(p_ - start));
    if (!ascii && !text::is_valid_utf8(body)) return false;
    ++p_;
    if (!escaped) {
      out.assign(body);
      return true;
    }
    return unescape_into(body, out);
  }

  static bool hex4(std::string_view s, std::size_t at, char32_t& cp) {
    if (at + 4 > s.size()) return false;
    cp = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const char h = s[i];
      int d;
      if (h >= '0' && h <= '9') d = h - '0';
      else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
      else return false;
      cp = (cp << 4) | static_cast<char32_t>(d);
    }
    return true;
  }

  // The body of a string between its quotes (every backslash followed by a character), its
  // escapes decoded.
  static bool unescape_into(std::string_view body, std::string& out) {
    out.clear();
    out.reserve(body.size());
    std::size_t i = 0;
    while (i < body.size()) {
      const std::size_t slash = body.find('\\', i);
      if (slash == std::string_view::npos) {
        out.append(body.substr(i));
        break;
      }
      out.append(body.substr(i, slash - i));
      const char e = body[slash + 1];
      i = slash + 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(body, i, cp)) return false;
          i += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            char32_t low = 0;
            if (i + 2 > body.size() || body[i] != '\\' || body[i + 1] != 'u' ||
                !hex4(body, i + 2, low) || low < 0xDC00 || low > 0xDFFF) {
              return false;
            }
            i += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return true;
  }

  // The characters of a number up to `stop` at most: whether they make one, and whether it
  // is written as an integer.
  bool scan_number(const char* stop, bool& integer) {
    if (p_ != stop && *p_ == '-') ++p_;
    if (p_ == stop) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != stop && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ != stop && *p_ == '.') {
      integer = false;
      ++p_;
      const char* digits = p_;
      while (p_ != stop && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ != stop && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ != stop && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ != stop && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    return true;
  }

  // A number, p_ on its first character. Its digits are read no further than one character
  // past the bound: reaching that character means the number is too long, and everything
  // before it was read, so no other error comes first (what is read is the start of what
  // number_length counts).
  bool number_into(J& out) {
    const char* start = p_;
    const bool bounded = static_cast<std::size_t>(end_ - p_) > max_number_chars_;
    const char* const stop = bounded ? p_ + max_number_chars_ + 1 : end_;
    bool integer = true;
    const bool read = scan_number(stop, integer);
    if (bounded && p_ == stop) {
      error_ = number_too_long(text_, static_cast<std::size_t>(start - text_.data()),
                               max_number_chars_);
      return false;
    }
    if (!read) return false;
    if (integer && *start == '-') {
      std::int64_t v = 0;
      const auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = J(static_cast<typename J::number_integer_t>(v));
    } else if (integer) {
      std::uint64_t v = 0;
      const auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = J(static_cast<typename J::number_unsigned_t>(v));
    } else {
      double v = 0;
      const auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(v)) return false;
      out = J(static_cast<typename J::number_float_t>(v));
    }
    return true;
  }

  bool value_into(J& out, int depth) {
    if (p_ == end_ || ++values_ > max_values_) return false;
    switch (*p_) {
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        out = J::object();
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          if (p_ == end_ || *p_ != '"' || !string_into(key_)) return false;
          skip_ws();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          skip_ws();
          if ((dup_ == Duplicates::refuse || named_twice_) && out.contains(key_)) {
            if (dup_ == Duplicates::refuse) return false;
            *named_twice_ = true;
          }
          J& slot = out[key_];
          if (!value_into(slot, depth + 1)) return false;
          skip_ws();
          if (p_ == end_) return false;
          if (*p_ == '}') {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
          skip_ws();
        }
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        out = J::array();
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          out.push_back(J());
          if (!value_into(out.back(), depth + 1)) return false;
          skip_ws();
          if (p_ == end_) return false;
          if (*p_ == ']') {
            ++p_;
            return true;
          }
          if (*p_ != ',') return false;
          ++p_;
          skip_ws();
        }
      }
      case '"': {
        std::string s;
        if (!string_into(s)) return false;
        out = J(std::move(s));
        return true;
      }
      case 't':
        out = J(true);
        return literal("true");
      case 'f':
        out = J(false);
        return literal("false");
      case 'n':
        out = J(nullptr);
        return literal("null");
      default:
        return number_into(out);
    }
  }

  std::string_view text_;
  const char* p_;
  const char* end_;
  Duplicates dup_;
  std::size_t max_values_;
  std::size_t max_number_chars_;
  bool* named_twice_;
  std::size_t values_ = 0;
  std::string key_;
  std::exception_ptr thrown_;
  std::optional<LimitedParseError> error_;
};

template <class J>
std::expected<J, LimitedParseError> parse_general_text(std::string_view text, Duplicates dup,
                                                       const Limits& limits, bool* named_twice);

// Whether the error lies before the place at line `line`, column `column`.
bool before(const ParseError& err, std::size_t line, std::size_t column) {
  return err.line < line || (err.line == line && err.column < column);
}

// The general reading. A number past the bound is found first, without reading the text: the
// text is then read only as far as one character past the bound into that number, so that an
// error before it is reported as it stands and the number itself is never read through.
template <class J>
std::expected<J, LimitedParseError> parse_general(std::string_view text, Duplicates dup,
                                                  const Limits& limits,
                                                  bool* named_twice = nullptr) {
  if (limits.max_number_chars != std::numeric_limits<std::size_t>::max()) {
    const std::size_t at = first_long_number(text, limits.max_number_chars);
    if (at != std::string_view::npos) {
      LimitedParseError too_long = number_too_long(text, at, limits.max_number_chars);
      auto head =
          parse_general_text<J>(text.substr(0, at + limits.max_number_chars + 1), dup, limits,
                                named_twice);
      // Errors without a place (the bound of values, a member named twice) come from the text
      // already read, before the number.
      if (!head && (head.error().line == 0 || before(head.error(), too_long.line, too_long.column))) {
        return head;
      }
      if (head) dispose(*head);
      return std::unexpected(std::move(too_long));
    }
  }
  return parse_general_text<J>(text, dup, limits, named_twice);
}

template <class J>
std::expected<J, LimitedParseError> parse_general_text(std::string_view text, Duplicates dup,
                                                       const Limits& limits, bool* named_twice) {
  // The underlying parser skips a leading byte-order mark; JSON text has none, and a strict
  // reader treats it as the stray character it is.
  if (text.starts_with("\xEF\xBB\xBF")) {
    LimitedParseError err;
    err.message = "expected value at line 1 column 1";
    err.line = 1;
    err.column = 1;
    return std::unexpected(std::move(err));
  }
  std::exception_ptr thrown;
  {
    Builder<J> builder(text, dup, limits, named_twice);
    bool ok = false;
    try {
      ok = J::sax_parse(text.begin(), text.end(), &builder,
                        nlohmann::detail::input_format_t::json, true, false);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (ok && !thrown) return builder.take();
    if (!thrown) {
      if (builder.error()) return std::unexpected(std::move(*builder.error()));
      LimitedParseError err;
      err.message = "invalid JSON";
      return std::unexpected(std::move(err));
    }
  }  // the builder frees what it had built before the error is worded
  return std::unexpected(thrown_error(thrown));
}

// Every reading: the fast reader first, the general one when it gives up. A reading that fails,
// memory exhausted included, frees what it had built without allocating and answers the error:
// it never throws for lack of memory.
template <class J>
std::expected<J, LimitedParseError> parse_any(std::string_view text, Duplicates dup,
                                              const Limits& limits, bool* named_twice = nullptr) {
  if (!text.starts_with("\xEF\xBB\xBF")) {
    FastReader<J> fast(text, dup, limits, named_twice);
    if (auto value = fast.read()) return std::move(*value);
    if (fast.thrown()) return std::unexpected(thrown_error(fast.thrown()));
    if (fast.error()) return std::unexpected(std::move(*fast.error()));
  }
  if (named_twice) *named_twice = false;  // read again from the start
  return parse_general<J>(text, dup, limits, named_twice);
}

// A reading without a bound, its error as the plain readers answer it.
template <class J>
std::expected<J, ParseError> unbounded(std::expected<J, LimitedParseError> read) {
  if (!read) return std::unexpected(static_cast<ParseError&&>(std::move(read.error())));
  return std::move(*read);
}

template <class J>
std::string dump_any(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, J::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
}

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\"";
  return out;
}

template <class J>
std::string describe_any(const J& v) {
  switch (v.type()) {
    case nlohmann::detail::value_t::null: return "null";
    case nlohmann::detail::value_t::boolean:
      return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::detail::value_t::number_integer:
      return "integer `" + std::to_string(v.template get<std::int64_t>()) + "`";
    case nlohmann::detail::value_t::number_unsigned:
      return "integer `" + std::to_string(v.template get<std::uint64_t>()) + "`";
    case nlohmann::detail::value_t::number_float:
      return "floating point `" + format_float(v.template get<double>()) + "`";
    case nlohmann::detail::value_t::string:
      return "string " + debug_string(excerpt(v.template get_ref<const std::string&>()));
    case nlohmann::detail::value_t::array: return "sequence";
    case nlohmann::detail::value_t::object: return "map";
    default: return "value";
  }
}

template <class J>
Result<std::int64_t> i64_any(const J& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.template get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected i64");
    }
    return static_cast<std::int64_t>(u);
  }
  return fail(invalid_type(v, "i64"));
}

template <class J>
Result<double> f64_any(const J& v) {
  if (v.is_number()) return v.template get<double>();
  return fail(invalid_type(v, "f64"));
}

template <class J>
Result<std::string> string_any(const J& v) {
  if (v.is_string()) return v.template get<std::string>();
  return fail(invalid_type(v, "a string"));
}

template <class J>
Result<bool> bool_any(const J& v) {
  if (v.is_boolean()) return v.template get<bool>();
  return fail(invalid_type(v, "a boolean"));
}

}  // namespace

std::expected<Json, ParseError> parse(std::string_view text, Duplicates duplicates) {
  return unbounded(parse_any<Json>(text, duplicates, Limits{}));
}

std::expected<OJson, ParseError> parse_ordered(std::string_view text, Duplicates duplicates) {
  return unbounded(parse_any<OJson>(text, duplicates, Limits{}));
}

std::expected<Json, LimitedParseError> parse_within(std::string_view text, Duplicates duplicates,
                                                    const Limits& limits) {
  return parse_any<Json>(text, duplicates, limits);
}

std::expected<OJson, LimitedParseError> parse_ordered_within(std::string_view text,
                                                             Duplicates duplicates,
                                                             const Limits& limits) {
  return parse_any<OJson>(text, duplicates, limits);
}

std::expected<Json, LimitedParseError> parse_within_noting_duplicates(std::string_view text,
                                                                      const Limits& limits,
                                                                      bool& named_twice) {
  named_twice = false;
  return parse_any<Json>(text, Duplicates::keep_last, limits, &named_twice);
}

namespace detail {
std::expected<Json, ParseError> parse_without_fast_path(std::string_view text,
                                                        Duplicates duplicates) {
  return unbounded(parse_general<Json>(text, duplicates, Limits{}));
}
std::expected<OJson, ParseError> parse_ordered_without_fast_path(std::string_view text,
                                                                 Duplicates duplicates) {
  return unbounded(parse_general<OJson>(text, duplicates, Limits{}));
}
std::expected<Json, LimitedParseError> parse_within_without_fast_path(std::string_view text,
                                                                     Duplicates duplicates,
                                                                     const Limits& limits) {
  return parse_general<Json>(text, duplicates, limits);
}
std::expected<OJson, LimitedParseError> parse_ordered_within_without_fast_path(
    std::string_view text, Duplicates duplicates, const Limits& limits) {
  return parse_general<OJson>(text, duplicates, limits);
}
}  // namespace detail

Result<Json> parse_value(std::string_view text, Duplicates duplicates) {
  auto r = parse(text, duplicates);
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

void append_string(std::string& out, std::string_view text) {
  // Invalid UTF-8 is replaced the way the library's writer does it.
  if (!text::is_valid_utf8(text)) {
    out += dump(Json(std::string(text)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(text.substr(plain));
  out += '"';
}

std::string dump(const Json& value) { return dump_any(value, -1); }
std::string dump(const OJson& value) { return dump_any(value, -1); }
std::string dump_pretty(const Json& value, int indent) { return dump_any(value, indent); }
std::string dump_pretty(const OJson& value, int indent) { return dump_any(value, indent); }

std::string describe_unexpected(const Json& value) { return describe_any(value); }
std::string describe_unexpected(const OJson& value) { return describe_any(value); }

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_any(value) + ", expected " + std::string(expected);
}
std::string invalid_type(const OJson& value, std::string_view expected) {
  return "invalid type: " + describe_any(value) + ", expected " + std::string(expected);
}

Result<std::int64_t> as_i64(const Json& value) { return i64_any(value); }
Result<std::int64_t> as_i64(const OJson& value) { return i64_any(value); }

Result<std::uint8_t> as_u8(const Json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > 255) return fail("invalid value: integer `" + std::to_string(u) + "`, expected u8");
    return static_cast<std::uint8_t>(u);
  }
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < 0 || i > 255) {
      return fail("invalid value: integer `" + std::to_string(i) + "`, expected u8");
    }
    return static_cast<std::uint8_t>(i);
  }
  return fail(invalid_type(value, "u8"));
}

Result<double> as_f64(const Json& value) { return f64_any(value); }
Result<double> as_f64(const OJson& value) { return f64_any(value); }
Result<std::string> as_string(const Json& value) { return string_any(value); }
Result<std::string> as_string(const OJson& value) { return string_any(value); }
Result<bool> as_bool(const Json& value) { return bool_any(value); }
Result<bool> as_bool(const OJson& value) { return bool_any(value); }

// --- Looking into values of any shape -------------------------------------------------------

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

std::string string_member_or(const Json& object, std::string_view name,
                             std::string_view fallback) {
  const std::string* text = string_member(object, name);
  return text ? *text : std::string(fallback);
}

bool true_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  return value && value->is_boolean() && value->get<bool>();
}

// --- BasicRecordReader ---------------------------------------------------------------------

template <class J>
Result<BasicRecordReader<J>> BasicRecordReader<J>::open(
    const J& value, std::string_view struct_name, std::initializer_list<std::string_view> fields,
    std::optional<std::size_t> min_array_len) {
  BasicRecordReader r;
  r.struct_name_ = struct_name;
  const std::string expected = "struct " + std::string(struct_name);
  if (value.is_object()) {
    for (auto f : fields) {
      auto it = value.find(std::string(f));
      r.fields_.emplace_back(std::string(f), it == value.end() ? nullptr : &*it);
    }
    return r;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    const std::size_t min = min_array_len.value_or(fields.size());
    if (n < min) {
      return fail("invalid length " + std::to_string(n) + ", expected " + expected + " with " +
                  std::to_string(fields.size()) + " elements");
    }
    if (n > fields.size()) {
      return fail("invalid length " + std::to_string(n) + ", expected fewer elements in array");
    }
    std::size_t i = 0;
    for (auto f : fields) {
      r.fields_.emplace_back(std::string(f), i < n ? &value[i] : nullptr);
      ++i;
    }
    return r;
  }
  return fail(invalid_type(value, expected));
}

template <class J>
const J* BasicRecordReader<J>::get(std::string_view field) const {
  for (const auto& [name, ptr] : fields_) {
    if (name == field) return ptr;
  }
  return nullptr;
}

namespace {
std::string missing(std::string_view field) {
  return "missing field `" + std::string(field) + "`";
}
}  // namespace

template <class J>
Result<std::string> BasicRecordReader<J>::string(std::string_view field) const {
  const J* v = get(field);
  if (!v) return fail(missing(field));
  return string_any(*v);
}

template <class J>
Result<std::int64_t> BasicRecordReader<J>::i64(std::string_view field) const {
  const J* v = get(field);
  if (!v) return fail(missing(field));
  return i64_any(*v);
}

template <class J>
Result<double> BasicRecordReader<J>::f64(std::string_view field) const {
  const J* v = get(field);
  if (!v) return fail(missing(field));
  return f64_any(*v);
}

template <class J>
Result<bool> BasicRecordReader<J>::boolean(std::string_view field) const {
  const J* v = get(field);
  if (!v) return fail(missing(field));
  return bool_any(*v);
}

template <class J>
Result<J> BasicRecordReader<J>::value(std::string_view field) const {
  const J* v = get(field);
  if (!v) return fail(missing(field));
  return *v;
}

template <class J>
Result<std::optional<std::string>> BasicRecordReader<J>::opt_string(std::string_view field) const {
  const J* v = get(field);
  if (!v || v->is_null()) return std::optional<std::string>{};
  auto s = string_any(*v);
  if (!s) return fail(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

template <class J>
Result<std::optional<std::int64_t>> BasicRecordReader<J>::opt_i64(std::string_view field) const {
  const J* v = get(field);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  auto s = i64_any(*v);
  if (!s) return fail(std::move(s.error()));
  return std::optional<std::int64_t>(*s);
}

template <class J>
Result<std::optional<double>> BasicRecordReader<J>::opt_f64(std::string_view field) const {
  const J* v = get(field);
  if (!v || v->is_null()) return std::optional<double>{};
  auto s = f64_any(*v);
  if (!s) return fail(std::move(s.error()));
  return std::optional<double>(*s);
}

template <class J>
Result<std::optional<bool>> BasicRecordReader<J>::opt_boolean(std::string_view field) const {
  const J* v = get(field);
  if (!v || v->is_null()) return std::optional<bool>{};
  auto s = bool_any(*v);
  if (!s) return fail(std::move(s.error()));
  return std::optional<bool>(*s);
}

template class BasicRecordReader<Json>;
template class BasicRecordReader<OJson>;

}  // namespace telva::json
