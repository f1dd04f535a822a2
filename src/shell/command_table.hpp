// The table of the page's commands: names, arguments with their types, and the way each runs.
// Its one source is src/shell/commands.json, embedded into the binary at build time; the page's
// tests read the same file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace telva::shell {

enum class ArgType {
  text,          // a string; required
  opt_text,      // a string, or absent/null for none
  boolean,       // true or false; required
  opt_boolean,
  integer,       // a JSON integer within the signed 64-bit range; required
  opt_integer,
  opt_byte,      // an integer from 0 to 255, or none
  opt_texts,     // an array of strings, or none
  opt_object,    // any object, passed on unchanged, or none
  opt_array,     // any array, passed on unchanged, or none
};

// The word used in commands.json ("text", "text?", "byte?"...).
std::string_view arg_type_name(ArgType type);
bool is_optional(ArgType type);

enum class RunMode {
  dispatcher,  // a body of the shell itself; runs to completion on the command thread
  arrival,     // runs to completion on the command thread
  task,        // runs on the task pool; may wait for blocking work or the user
};

std::string_view run_mode_name(RunMode mode);

struct ArgSpec {
  std::string name;
  ArgType type;
};

struct CommandSpec {
  std::string name;
  std::vector<ArgSpec> args;  // in reading order
  RunMode runs;
};

// Reads a command table in the format of commands.json; refuses unknown types or ways of
// running, and repeated command or argument names.
Result<std::vector<CommandSpec>> parse_command_table(std::string_view json_text);

// The embedded table (read once). A table that cannot be read is a fault of the build: the
// process stops with a diagnostic line.
const std::vector<CommandSpec>& command_table();

// The command of that exact name (byte for byte, case-sensitive), or null.
const CommandSpec* find_command(std::string_view name);

// The embedded text of commands.json.
std::string_view embedded_command_table_text();

}  // namespace telva::shell
