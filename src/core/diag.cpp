/*
 * Turns a message into one escaped line and hands it to the installed sink or, without one, to
 * standard error. Both public writers go through the same emit step, so neither can skip the
 * escaping. The sink is process-wide state behind a mutex that stays held while the sink runs, so
 * a sink must not write diagnostics or replace the sink itself.
 */
#include "core/diag.hpp"

#include <unistd.h>

#include <cerrno>

namespace telva::diag {
namespace {
std::mutex g_sink_mu;
Sink g_sink;

// One write is one line: line breaks and other control characters that would let a text
// from outside (a user name, a server's reply) start a forged line are written as escapes.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      static constexpr char digits[] = "0123456789abcdef";
      // The byte 0x1b becomes the four characters \x1b; bytes from 0x80 up are kept, which leaves
      // UTF-8 text readable.
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void emit(std::string raw) {
  std::string line = one_line(raw);
  {
    std::lock_guard lock(g_sink_mu);
    if (g_sink) {
      g_sink(line);
      return;
    }
  }
  // Added after the escaping, which would otherwise turn it into a visible \n.
  line += '\n';
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void write(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 3);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  emit(std::move(line));
}

void write_line(std::string_view line) { emit(std::string(line)); }

void set_sink(Sink sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

Capture::Capture() {
  set_sink([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

// Takes the mutex that emit holds during a sink call, so once this returns no thread is still
// appending to lines_.
Capture::~Capture() { set_sink({}); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace telva::diag
