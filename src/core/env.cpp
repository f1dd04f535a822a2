/*
 * Keeps the variables in a map beside a second map of their starting values, with one mutex
 * guarding access. Lookups return copies, so a result stays valid when another thread changes the
 * store. Changes made here do not reach the real process environment; a child sees them through
 * the list built for it.
 */
#include "core/env.hpp"

#include <unistd.h>

#include "core/text.hpp"

extern char** environ;

namespace telva {

Env& Env::process() {
  // Never deleted, so the store remains usable until the process ends.
  static Env* env = [] {
    auto* e = new Env();
    for (char** p = environ; p && *p; ++p) {
      std::string_view entry(*p);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      // Cut at the first "=", so "A=b=c" gives "b=c"; for a repeated name, emplace keeps the first
      // entry.
      e->vars_.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    e->started_with_ = e->vars_;
    return e;
  }();
  return *env;
}

std::optional<std::string> Env::get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Env::get_nonblank(std::string_view name) const {
  auto v = get(name);
  if (!v || text::trim_ascii(*v).empty()) return std::nullopt;
  return v;
}

void Env::set(std::string_view name, std::string value) {
  std::lock_guard lock(mu_);
  vars_.insert_or_assign(std::string(name), std::move(value));
}

void Env::unset(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = vars_.find(name);
  if (it != vars_.end()) vars_.erase(it);
}

bool Env::from_start(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto now = vars_.find(name);
  auto then = started_with_.find(name);
  // Compares values, not writes: a variable changed and then set back counts as unchanged.
  return now != vars_.end() && then != started_with_.end() && now->second == then->second;
}

std::unique_ptr<Env> Env::snapshot() const {
  std::lock_guard lock(mu_);
  auto copy = std::make_unique<Env>(vars_);
  // The constructor took the current values as starting ones; this restores the real ones for
  // from_start.
  copy->started_with_ = started_with_;
  return copy;
}

std::vector<std::string> Env::for_child(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) const {
  std::map<std::string, std::string, std::less<>> copy;
  {
    std::lock_guard lock(mu_);
    copy = vars_;
  }
  for (const auto& [k, v] : overrides) {
    if (v) {
      copy.insert_or_assign(k, *v);
    } else {
      copy.erase(k);
    }
  }
  std::vector<std::string> out;
  out.reserve(copy.size());
  for (const auto& [k, v] : copy) out.push_back(k + "=" + v);
  return out;
}

}  // namespace telva
