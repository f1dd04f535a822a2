// The environment store. The process environment is read once, at start, before any thread
// runs; later changes (enrolment, set-up defaults) go through the store, never through setenv
// while threads run. Child processes receive an explicit environment built from the store.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telva {

class Env {
 public:
  Env() = default;
  // A store holding exactly these variables (tests).
  explicit Env(std::map<std::string, std::string, std::less<>> vars)
      : vars_(std::move(vars)), started_with_(vars_) {}

  // The process-wide store, filled from the process environment on first use. The first call
  // must happen before any thread starts (main does it).
  static Env& process();

  std::optional<std::string> get(std::string_view name) const;
  // The value when set and not blank (ASCII whitespace only counts as blank).
  std::optional<std::string> get_nonblank(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void set(std::string_view name, std::string value);
  void unset(std::string_view name);
  // Whether the variable holds the value it had when the store was filled (from the process
  // environment, or given to the constructor): set by whoever started the application, not by
  // the application itself since.
  bool from_start(std::string_view name) const;

  // "NAME=value" entries for a child process: the whole store with `overrides` applied
  // (an override with no value removes the variable).
  std::vector<std::string> for_child(
      const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides = {}) const;

  // A store of its own holding the variables this one holds now, for work that may outlive it
  // (and what this one was started with).
  std::unique_ptr<Env> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;
  std::map<std::string, std::string, std::less<>> started_with_;
};

// The store that options name, or the process-wide one when they name none.
inline const Env& env_of(const Env* env) { return env ? *env : Env::process(); }

}  // namespace telva
