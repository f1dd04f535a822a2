#include "core/diag.hpp"

#include <unistd.h>

#include <cerrno>

namespace telva::diag {
namespace {
std::mutex g_sink_mu;
Sink g_sink;

void emit(std::string line) {
  {
    std::lock_guard lock(g_sink_mu);
    if (g_sink) {
      g_sink(line);
      return;
    }
  }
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
