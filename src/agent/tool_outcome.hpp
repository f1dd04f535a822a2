// What a tool answers the loop: a text, and whether that text reports an error. An error goes
// to the model as "Erreur : {text}" and is stored with `is_error`; a success goes unchanged.
#pragma once

#include <string>
#include <utility>

namespace telva::agent {

struct ToolOutcome {
  std::string text;
  bool is_error = false;

  static ToolOutcome success(std::string text) { return {std::move(text), false}; }
  static ToolOutcome error(std::string text) { return {std::move(text), true}; }

  bool operator==(const ToolOutcome&) const = default;
};

}  // namespace telva::agent
