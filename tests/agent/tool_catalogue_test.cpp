/*
 * Tests which tools the model is offered, and compares their definitions with a golden JSON file.
 * build_tool_catalogue chooses the tools from the folder, the conversation kind and the document
 * index; offered_tools then removes hidden ones and adds update_plan while a workflow runs. The
 * expected lists below are compared in order, so adding or moving a tool means changing both them
 * and the golden file. is_not_write_tool is checked separately on definitions built by hand.
 */
#include "agent/tool_catalogue.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace telva::agent {
namespace {

// The file is read and parsed on the first call and kept for the rest of the run, so the
// references handed out stay valid. A file that doesn't parse throws, which fails the test that
// asked for it.
const Json& golden() {
  static const Json g = [] {
    auto text = testing::read_file(std::string(TELVA_SOURCE_DIR) +
                                   "/tests/agent/golden/tool_catalogue.json");
    auto parsed = json::parse_value(text);
    if (!parsed) throw std::runtime_error(parsed.error());
    return *parsed;
  }();
  return g;
}

// Searches the "catalogue" array only; update_plan has its own key in the golden file and is read
// from there directly.
const Json& golden_tool(std::string_view name) {
  for (const auto& d : golden()["catalogue"]) {
    if (d["function"]["name"] == name) return d;
  }
  throw std::runtime_error("no golden tool " + std::string(name));
}

std::vector<std::string> names(const std::vector<Json>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.emplace_back(tool_name(t));
  return out;
}

using Names = std::vector<std::string>;
const Names kWeb = {"search_web", "read_web_page"};
// The same order as kAll without its four writing tools: write_file, create_directory, move_file
// and write_office_file.
const Names kReadOnly = {"list_directory", "read_text_file", "read_multiple_files",
                         "search_files",   "get_file_info",  "read_office_file",
                         "search_web",     "read_web_page",  "read_files_batch"};
const Names kAll = {"list_directory",    "read_text_file", "read_multiple_files", "write_file",
                    "create_directory",  "move_file",      "search_files",        "get_file_info",
                    "read_office_file",  "write_office_file", "search_web",       "read_web_page",
                    "read_files_batch"};

// Takes the list by value, so the shared constants stay unchanged.
Names plus(Names n, std::initializer_list<const char*> more) {
  for (auto m : more) n.emplace_back(m);
  return n;
}

// Runs through all 2 × 5 × 2 × 2 = 40 combinations; the trace names the one that failed.
TEST(ToolCatalogue, MatrixOfFolderKindIndexAndWorkflow) {
  for (bool folder : {false, true}) {
    // Only the exact text "read_only" restricts the tools. An empty kind or one with different
    // case gets the full set, provided there is a folder.
    for (const char* kind : {"discussion", "read_only", "unrestricted", "", "Read_only"}) {
      for (bool index : {false, true}) {
        for (bool workflow : {false, true}) {
          SCOPED_TRACE(::testing::Message() << "folder=" << folder << " kind='" << kind
                                            << "' index=" << index << " workflow=" << workflow);
          const bool read_only = std::string_view(kind) == "read_only";
          Names expected = !folder      ? kWeb
                           : read_only  ? kReadOnly
                                        : kAll;
          // An index alone isn't enough: without a folder the document search isn't offered. When
          // present, it comes after all the other catalogue tools.
          if (folder && index) expected.emplace_back("search_project_documents");

          const auto catalogue = build_tool_catalogue(
              {.has_folder = folder, .kind = kind, .offer_document_search = index});
          ASSERT_EQ(names(catalogue), expected);
          // The names have matched by now; this compares the whole definition, description and
          // parameters included.
          for (const auto& t : catalogue) EXPECT_EQ(t, golden_tool(tool_name(t)));

          const auto offered = offered_tools(catalogue, {}, workflow);
          const Names with_plan = workflow ? plus(expected, {"update_plan"}) : expected;
          ASSERT_EQ(names(offered), with_plan);
          if (workflow) {
            EXPECT_EQ(offered.back(), golden()["update_plan"]);
          }
        }
      }
    }
  }
}

// Sorted keys give each definition one fixed text: "function" before "type", and "description"
// first inside the function. The kind "x" is an unknown one, which gets the full set.
TEST(ToolCatalogue, DefinitionsSerialiseWithSortedKeys) {
  const auto catalogue = build_tool_catalogue({.has_folder = true, .kind = "x"});
  for (const auto& t : catalogue) {
    EXPECT_TRUE(json::dump(t).starts_with("{\"function\":{\"description\":")) << json::dump(t);
    EXPECT_TRUE(json::dump(t).ends_with(",\"type\":\"function\"}"));
  }
  EXPECT_EQ(json::dump(path_only_schema()),
            R"({"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"})");
  // Position 9 follows from the order in kAll; the name check after it stops the test if that
  // order changes.
  const auto& office = catalogue[9];
  ASSERT_EQ(tool_name(office), "write_office_file");
  EXPECT_EQ(office["function"]["parameters"]["properties"].size(), 16u);
  // The backquotes are characters of the description.
  EXPECT_NE(json::dump(office).find("`position`"), std::string::npos);
}

TEST(ToolCatalogue, HiddenToolsAreLeftOutButUpdatePlanStays) {
  const auto catalogue = build_tool_catalogue({.has_folder = true, .kind = "unrestricted"});
  // Holds three situations: a catalogue tool that must go, update_plan, which hiding doesn't
  // affect, and a name that matches no tool and is ignored.
  const std::set<std::string, std::less<>> hidden = {"search_web", "update_plan", "nope"};
  const auto offered = offered_tools(catalogue, hidden, true);
  Names expected = kAll;
  std::erase(expected, "search_web");
  expected.emplace_back("update_plan");
  EXPECT_EQ(names(offered), expected);
}

// The answer is false only for an exact write tool name at function.name. Other case, a name that
// isn't a string, or a definition of another shape all count as not writing, without an error.
// edit_file is recognised although the catalogue doesn't offer it.
TEST(ToolCatalogue, WriteToolRecognition) {
  struct Case {
    Json definition;
    bool not_write;
  };
  const Case cases[] = {
      {Json{{"function", {{"name", "write_file"}}}}, false},
      {Json{{"function", {{"name", "write_office_file"}}}}, false},
      {Json{{"function", {{"name", "edit_file"}}}}, false},
      {Json{{"function", {{"name", "move_file"}}}}, false},
      {Json{{"function", {{"name", "create_directory"}}}}, false},
      {Json{{"function", {{"name", "Write_file"}}}}, true},
      {Json{{"function", {{"name", "read_text_file"}}}}, true},
      {Json{{"function", {{"name", 5}}}}, true},
      {Json{{"function", "write_file"}}, true},
      {Json{{"name", "write_file"}}, true},
      {Json::array({"write_file"}), true},
      {Json("write_file"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_not_write_tool(c.definition), c.not_write) << json::dump(c.definition);
  }
}

}  // namespace
}  // namespace telva::agent
