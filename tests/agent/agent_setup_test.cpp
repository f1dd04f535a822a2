/*
 * Checks what build_agent_context makes of its folder, project kind, application directory,
 * project id, model and environment. A scripted index logs the questions put to it, so a test can
 * compare the tools offered with what the index answered. The other tests use real temporary
 * directories, since the outcome depends on the working directory and on which directory a path
 * leads to at that moment. A failed build comes back as a result whose message is read through
 * error().
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "agent/agent_context.hpp"
#include "agent/token_estimate.hpp"
#include "agent/tool_catalogue.hpp"
#include "support/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace telva::agent {
namespace {

// An index whose registry entry and file count the test decides.
class ScriptedIndex : public DocumentIndex {
 public:
  std::optional<IndexProgress> indexing_progress_of(std::string_view id) const override {
    asked_registry.push_back(std::string(id));
    if (!indexing) return std::nullopt;
    return IndexProgress{"Indexation 1/3 : a.pdf", 1, 3};
  }
  Result<std::uint64_t> indexed_file_count(const std::filesystem::path& app_dir,
                                           std::string_view id) const override {
    opened.emplace_back(app_dir.string(), std::string(id));
    return count;
  }
  // These defaults describe a project with nothing indexed and no indexation running, for which
  // search is not offered.
  bool indexing = false;
  Result<std::uint64_t> count = 0;
  // Mutable because the overrides are const. The logs hold copies, so they stay valid once the
  // string views passed in are gone.
  mutable std::vector<std::string> asked_registry;
  mutable std::vector<std::pair<std::string, std::string>> opened;
};

// Looks at the last tool only, so it also expects search to come after the others. The empty check
// must run first: back() on an empty vector is undefined.
bool offers_search(const AgentContext& ctx) {
  return !ctx.tools.empty() && tool_name(ctx.tools.back()) == "search_project_documents";
}

TEST(AgentSetUp, DocumentSearchFollowsTheIndex) {
  Env env;
  env.set("AUTH_PROXY_URL", "https://plateforme.example:8446");
  struct Case {
    bool indexing;
    Result<std::uint64_t> count;
    bool offered;
  };
  // A running indexation is enough to offer search, whatever the count; otherwise the count must
  // be readable and above zero. So {false, 1} offers it and {false, 0} does not, while a failed
  // count leaves the tool out without failing the build.
  const Case cases[] = {
      {false, 0, false},
      {false, 1, true},
      {true, 0, true},
      {true, fail("disque plein"), true},
      {false, fail("disque plein"), false},
      {false, fail("index illisible"), false},
  };
  for (const auto& c : cases) {
    ScriptedIndex index;
    index.indexing = c.indexing;
    index.count = c.count;
    auto ctx = build_agent_context("/srv/projet", "unrestricted", "/app", "p-1", "",
                                   {.env = env, .index = index});
    ASSERT_TRUE(ctx) << ctx.error();
    EXPECT_EQ(offers_search(*ctx), c.offered) << c.indexing << " " << c.count.value_or(99);
    EXPECT_EQ(index.asked_registry, std::vector<std::string>{"p-1"});
    // The count is asked for once even while an indexation runs, when it no longer changes the
    // outcome.
    ASSERT_EQ(index.opened.size(), 1u);
    EXPECT_EQ(index.opened[0], (std::pair<std::string, std::string>{"/app", "p-1"}));
  }
  // Without a folder the index is not consulted and only the web tools are offered.
  ScriptedIndex index;
  index.count = 5;
  auto ctx = build_agent_context("", "unrestricted", "/app", "p-1", "", {.env = env, .index = index});
  ASSERT_TRUE(ctx);
  ASSERT_EQ(ctx->tools.size(), 2u);
  EXPECT_TRUE(index.opened.empty());
  EXPECT_FALSE(ctx->folder);
  EXPECT_FALSE(ctx->office);
}

TEST(AgentSetUp, EndpointsModelFolderAndIds) {
  testing::TempDir cwd;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  // Read back after the change, because the system may report another path than cwd.path() if a
  // symbolic link leads to the temporary directory.
  const std::string here = std::filesystem::current_path().string();

  Env env;
  env.set("AUTH_PROXY_URL", "https://plateforme.example:8446/");
  env.set("MODEL_NAME", "");
  testing::TempDir app;  // the project's index is looked up there
  // The path is folded as text: "docs/.." cancels out although no docs directory was made, which
  // leaves projet/a under the current directory.
  auto ctx = build_agent_context("./docs/../projet/./a", "read_only", app.path(), "p-9", "  ",
                                 {.env = env});
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // process in the temporary directory.
  std::filesystem::current_path(old);
  ASSERT_TRUE(ctx) << ctx.error();

  EXPECT_EQ(ctx->base_url, "https://plateforme.example:8446/");
  // The address is joined as given: its final slash meets the one that starts the route, hence the
  // double slash.
  EXPECT_EQ(ctx->chat_url, "https://plateforme.example:8446//v1/chat/completions");
  EXPECT_EQ(ctx->search_url, "https://plateforme.example:8446//v1/search");
  EXPECT_EQ(ctx->embeddings_url, "https://plateforme.example:8446//v1/embeddings");
  EXPECT_EQ(ctx->model, "");  // blank project model, MODEL_NAME set but empty
  // Made absolute; no such folder exists, so nothing is ever served from it.
  EXPECT_EQ(ctx->folder, files::ProjectFolder{here + "/projet/a"});
  ASSERT_TRUE(ctx->office);
  EXPECT_EQ(ctx->office->folder, ctx->folder);
  EXPECT_EQ(ctx->office->app_dir, app.path());
  EXPECT_EQ(ctx->kind, "read_only");
  EXPECT_EQ(ctx->session_id, "p-9");
  EXPECT_EQ(ctx->conversation_id, "");
  EXPECT_FALSE(ctx->plan);
  EXPECT_TRUE(ctx->http);
  for (const auto& t : ctx->tools) EXPECT_TRUE(is_not_write_tool(t));
  std::uint64_t tokens = 0;
  for (const auto& t : ctx->tools) tokens += estimate_tokens(t);
  EXPECT_EQ(ctx->tools_tokens, tokens);

  // An empty address is used as it is; the client's own failure ends the build.
  Env empty;
  empty.set("AUTH_PROXY_URL", "");
  auto bare = build_agent_context("/p", "", app.path(), "p", "m", {.env = empty});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->chat_url, "/v1/chat/completions");
  EXPECT_EQ(bare->model, "m");

  Env broken;
  broken.set("AUTH_PROXY_URL", "https://p");
  broken.set("AUTH_PROXY_CERT", "/nonexistent/cert.pem");
  // The key and the authority come from the test set, so the missing certificate file is what the
  // expected message must name.
  broken.set("AUTH_PROXY_KEY", testing::Pki::client_key());
  broken.set("AUTH_PROXY_CA", testing::Pki::ca());
  auto failed = build_agent_context("/p", "", app.path(), "p", "m", {.env = broken});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("lecture du certificat du poste : ")) << failed.error();
}

TEST(AgentSetUp, TheFolderIsTheOneTheProjectOpenedOn) {
  testing::TempDir t;
  const std::string folder = std::filesystem::canonical(t.path()).string() + "/projet";
  std::filesystem::create_directory(folder);
  const files::ProjectFolder opened = *files::pin_folder(folder);
  // Replaced by another directory since the project opened.
  std::filesystem::rename(folder, folder + "-range");
  // The first directory was renamed, not deleted, so its inode stays in use and the new one cannot
  // receive the same number.
  std::filesystem::create_directory(folder);
  const files::ProjectFolder now = *files::pin_folder(folder);
  // Both were pinned from the same path, so they differ only by the directory found there.
  ASSERT_NE(opened, now);

  Env env;
  env.set("AUTH_PROXY_URL", "https://p");
  // Uses EXPECT because ASSERT cannot return from a lambda that yields a value. A failed build
  // gives nullopt, which then fails the comparison too.
  const auto built = [&](std::optional<files::ProjectFolder> pinned) {
    auto ctx = build_agent_context(folder, "read_write", t.path(), "p", "m",
                                   {.env = env, .opened_folder = std::move(pinned)});
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? ctx->folder : std::nullopt;
  };
  EXPECT_EQ(built(opened), opened);
  EXPECT_EQ(built(std::nullopt), now);  // a set-up made apart from an opening
  // The device and inode are those of the first directory but the path is not the one being built,
  // so this pin is ignored and the folder is pinned afresh.
  EXPECT_EQ(built(files::ProjectFolder{folder + "-range", opened.device, opened.inode}), now);
}

}  // namespace
}  // namespace telva::agent
