// The tool definitions offered to the model: the fixed catalogue of a project, chosen by its
// folder, its kind and the state of its document index, and the `update_plan` definition that
// a running workflow adds to each request.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace telva::agent {

// The schema with the one required string property `path` (a new value on each call).
Json path_only_schema();

// The function envelope {type: "function", function: {name, description, parameters}}.
Json tool_definition(std::string_view name, std::string_view description, Json parameters);

// What decides the catalogue.
struct CatalogueChoice {
  bool has_folder = false;          // the project's working_dir is not empty
  std::string_view kind;            // the project's kind, compared byte for byte
  bool offer_document_search = false;  // the index holds a passage, or is being indexed
};

// The catalogue, in catalogue order.
std::vector<Json> build_tool_catalogue(const CatalogueChoice& choice);

// The definition's `function`.`name` when it is a text; the empty text otherwise.
std::string_view tool_name(const Json& definition);

// The names of the tools that change files, compared byte for byte (`edit_file` included,
// though it is never offered).
bool is_write_tool_name(std::string_view name);

// False for a definition whose function name is a writing tool's; true otherwise, also for a
// definition that is not an object or has no string name.
bool is_not_write_tool(const Json& definition);

// The definition of `update_plan`, offered while a workflow runs.
const Json& update_plan_tool_definition();

// The tools offered for one model call: the catalogue without the hidden names, in order,
// then `update_plan` (never hidden) while a workflow runs.
std::vector<Json> offered_tools(const std::vector<Json>& catalogue,
                                const std::set<std::string, std::less<>>& hidden_tools,
                                bool workflow_running);

}  // namespace telva::agent
