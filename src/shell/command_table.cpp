/*
 * Turns the JSON text built into the program into the list of commands, and finds commands in it
 * by name. command_table() parses the text on first use and keeps the result for the life of the
 * process, so pointers from find_command() stay valid. parse_command_table() keeps no state and
 * returns bad input as an error; command_table() is where such an error becomes an abort.
 */
#include "shell/command_table.hpp"

#include <cstdlib>
#include <set>

#include "core/diag.hpp"
#include "core/json.hpp"

namespace telva::embedded {
// The array's bound is not known here, so its length comes as a separate symbol. Views are built
// from that length and need no terminating zero.
extern const char commands_json[];
extern const std::size_t commands_json_size;
}  // namespace telva::embedded

namespace telva::shell {
namespace {

struct TypeName {
  ArgType type;
  std::string_view name;
};
// Read in both directions: word to type while parsing, type to word in arg_type_name(). A new
// ArgType needs a row here, or its word is refused and its name comes out as "?".
constexpr TypeName kTypeNames[] = {
    {ArgType::text, "text"},           {ArgType::opt_text, "text?"},
    {ArgType::boolean, "boolean"},     {ArgType::opt_boolean, "boolean?"},
    {ArgType::integer, "integer"},     {ArgType::opt_integer, "integer?"},
    {ArgType::opt_byte, "byte?"},      {ArgType::opt_texts, "texts?"},
    {ArgType::opt_object, "object?"},  {ArgType::opt_array, "array?"},
};

struct ModeName {
  RunMode mode;
  std::string_view name;
};
constexpr ModeName kModeNames[] = {
    {RunMode::dispatcher, "dispatcher"}, {RunMode::arrival, "arrival"}, {RunMode::task, "task"}};

}  // namespace

std::string_view arg_type_name(ArgType type) {
  for (const auto& t : kTypeNames) {
    if (t.type == type) return t.name;
  }
  return "?";
}

// Names the required types, so a type added to the enum counts as optional until it is listed
// here.
bool is_optional(ArgType type) {
  return type != ArgType::text && type != ArgType::boolean && type != ArgType::integer;
}

std::string_view run_mode_name(RunMode mode) {
  for (const auto& m : kModeNames) {
    if (m.mode == mode) return m.name;
  }
  return "?";
}

// Stops at the first fault and returns no partial table. An empty `commands` array is accepted and
// gives an empty table.
Result<std::vector<CommandSpec>> parse_command_table(std::string_view json_text) {
  auto doc = json::parse_value(json_text);
  if (!doc) return fail("table des commandes illisible : " + doc.error());
  // The tests run left to right, so the member is read only from an object that has it.
  if (!doc->is_object() || !doc->contains("commands") || !(*doc)["commands"].is_array()) {
    return fail("table des commandes illisible : tableau `commands` attendu");
  }
  std::vector<CommandSpec> table;
  std::set<std::string, std::less<>> names;
  for (const auto& entry : (*doc)["commands"]) {
    auto rec = json::RecordReader::open(entry, "Command", {"name", "args", "runs"});
    if (!rec) return fail("table des commandes illisible : " + rec.error());
    auto name = rec->string("name");
    auto runs = rec->string("runs");
    auto args = rec->value("args");
    // All three fields are read before any is checked; when several are bad, the message names the
    // first in the order name, runs, args.
    if (!name || !runs || !args) {
      return fail("table des commandes illisible : " +
                  (!name ? name.error() : !runs ? runs.error() : args.error()));
    }
    // The mode is a placeholder: the search below replaces it or the function fails.
    CommandSpec spec{*name, {}, RunMode::arrival};
    if (!names.insert(*name).second) {
      return fail("table des commandes illisible : commande en double " + *name);
    }
    bool mode_found = false;
    for (const auto& m : kModeNames) {
      if (m.name == *runs) {
        spec.runs = m.mode;
        mode_found = true;
      }
    }
    if (!mode_found) return fail("table des commandes illisible : mode inconnu " + *runs);
    if (!args->is_array()) return fail("table des commandes illisible : `args` de " + *name);
    // Created anew for each command, so two commands may both have an argument called "id", but
    // one command may not have it twice.
    std::set<std::string, std::less<>> arg_names;
    for (const auto& a : *args) {
      auto arec = json::RecordReader::open(a, "Arg", {"name", "type"});
      if (!arec) return fail("table des commandes illisible : " + arec.error());
      auto aname = arec->string("name");
      auto atype = arec->string("type");
      if (!aname || !atype) {
        return fail("table des commandes illisible : " + (!aname ? aname.error() : atype.error()));
      }
      if (!arg_names.insert(*aname).second) {
        return fail("table des commandes illisible : argument en double " + *name + "." + *aname);
      }
      const TypeName* found = nullptr;
      for (const auto& t : kTypeNames) {
        if (t.name == *atype) found = &t;
      }
      if (!found) return fail("table des commandes illisible : type inconnu " + *atype);
      spec.args.push_back(ArgSpec{*aname, found->type});
    }
    table.push_back(std::move(spec));
  }
  return table;
}

std::string_view embedded_command_table_text() {
  return {embedded::commands_json, embedded::commands_json_size};
}

const std::vector<CommandSpec>& command_table() {
  // Initialising a local static runs once even when several threads arrive together; the others
  // wait for it. The diagnostic is written first because abort() does not return.
  static const std::vector<CommandSpec> table = [] {
    auto t = parse_command_table(embedded_command_table_text());
    if (!t) {
      diag::write(diag::kApp, t.error());
      std::abort();
    }
    return std::move(*t);
  }();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // A linear scan. Parsing refuses repeated names, so the first match is the only one.
  for (const auto& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace telva::shell
