// Sealing an account's plain projects and workflows through the dispatcher: what the platform
// receives, the progress events, and what a failure part-way leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/records.hpp"
#include "shell/history_gate.hpp"
#include "signed_in.hpp"
#include "support/shell_harness.hpp"
#include "support/temp_dir.hpp"
#include "vault/labels.hpp"
#include "vault/privacy_migration.hpp"
#include "vault/sealed.hpp"
#include "vault/unlocked_vault.hpp"

namespace telva::vault {
namespace {

namespace fs = std::filesystem;

using testing::Action;
using testing::Match;

const std::string kErasing = "Effacement de l’ancienne version non chiffrée";
const std::string kWorkflows = "Chiffrement de vos workflows";

Json plain_session(const std::string& id, const std::string& name, const std::string& kind,
                   const std::string& folder = "", const std::string& storage = "plain") {
  return {{"id", id},     {"name", name},      {"working_dir", folder}, {"kind", kind},
          {"created_at", 1.0}, {"storage", storage}};
}
Json workflow(const std::string& id, const std::string& title, const std::string& content) {
  return {{"id", id},           {"title", title},     {"kind", "procédure"}, {"content", content},
          {"created_at", 1.0}, {"updated_at", 2.0}};
}

class Migration : public test::SignedIn {
 protected:
  void SetUp() override {
    SignedIn::SetUp();
    fake().add_rule(Match::regex("PATCH", "/workflows/[^/]+"),
                    Action::reply(200, workflow("w", "telv1:AAAA", "telv1:AAAA")), std::nullopt);
  }

  // The platform's lists for the next pass, and the projects' conversations behind them.
  void serve(const Json& sessions, const Json& workflows = Json::array()) {
    for (const auto& s : sessions) {
      Json stored = s;
      stored["owner"] = "marie";
      fake().patch_state({{"sessions", {{s["id"].get<std::string>(), stored}}}});
    }
    fake().add_rule(Match::path("GET", "/sessions"), Action::reply(200, sessions));
    fake().add_rule(Match::path("GET", "/workflows"), Action::reply(200, workflows));
  }

  shell::Reply migrate(const Json& args = Json::object()) {
    return h.call("migrate_existing", args.dump());
  }

  std::vector<Json> progress() {
    std::vector<Json> out;
    for (const auto& e : h.fakes.events->named("vault-migrate")) out.push_back(e.payload);
    return out;
  }
  static Json event(std::size_t done, std::size_t total, const std::string& label) {
    return {{"done", done}, {"label", label}, {"total", total}};
  }

  // The body of the project's encryption request (the last one sent).
  Json encrypted_body(const std::string& id) {
    auto sent = fake().requests_to("/sessions/" + id + "/encrypt");
    EXPECT_FALSE(sent.empty()) << id;
    if (sent.empty() || !sent.back().json) return Json();
    return *sent.back().json;
  }
  // Opens a value of the request the way a later sign-in does: from the wrapped key alone.
  std::string open_for(const std::string& id, const Json& body, const Json& sealed) {
    const UnlockedVault later(account_key_);
    auto key = project_key(later, id, body["wrapped_key"].get<std::string>());
    EXPECT_TRUE(key) << key.error();
    if (!key) return {};
    auto text = open_sealed(*key, sealed.get<std::string>(), labels::project_content(id));
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
  }
  std::string open_workflow_text(const Json& sealed) {
    auto text = open_sealed(account_key_, sealed.get<std::string>(), labels::kPersonalWorkflow);
    EXPECT_TRUE(text) << text.error();
    return text ? *text : std::string();
  }
  int completions() {
    const Json s = fake().state();
    if (!s.contains("encryption_completed")) return 0;
    return s["encryption_completed"].value("marie", 0);
  }

};

TEST_F(Migration, EmptyAccountOnlyCompletes) {
  serve(Json::array({plain_session("s", "Déjà", "discussion", "", "server")}),
        Json::array({workflow("w", "telv1:AAAA", "telv1:BBBB")}));
  auto r = migrate();
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_EQ(progress(), std::vector<Json>{event(0, 0, kErasing)});
  EXPECT_EQ(completions(), 1);
  EXPECT_TRUE(fake().requests_to("/sessions/s/encrypt").empty());
}

TEST_F(Migration, SealsEveryPlainProjectWithItsHistory) {
  fs::create_directories(h.dir / "alpha");
  const std::string alpha = fs::canonical(h.dir / "alpha").string();
  serve(Json::array({plain_session("a", "Alpha", "discussion", alpha),
                     plain_session("b", "Bêta", "read_only"),
                     plain_session("s", "Serveur", "discussion", "", "server"),
                     plain_session("f", "Fichiers", "uploaded_files")}));
  fake().patch_state(
      {{"conversations",
        {{"a", Json::array({{{"id", "c1"}, {"title", "Première"}}, {{"id", "c2"}, {"title", 5}}})}}},
       {"messages",
        {{"c1", Json::array({{{"id", 7}, {"role", "user"}, {"content", "bonjour"},
                              {"created_at", 3.5}, {"feedback", "up"}},
                             {{"role", "assistant"}, {"content", "salut"}, {"tool_calls", {1, 2}}}})},
         {"c2", Json::array()}}}});

  auto r = migrate({{"keepFolders", {{"a", alpha}}}});
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(progress(), (std::vector<Json>{event(0, 3, "Chiffrement du projet « Alpha »"),
                                           event(1, 3, "Chiffrement du projet « Bêta »"),
                                           event(2, 3, "Chiffrement du projet « Fichiers »"),
                                           event(3, 3, kErasing)}));
  EXPECT_TRUE(fake().requests_to("/sessions/s/encrypt").empty());
  EXPECT_EQ(completions(), 1);

  const Json a = encrypted_body("a");
  EXPECT_EQ(open_for("a", a, a["name"]), "Alpha");
  // The folder the user kept on this computer is sealed with the rest.
  EXPECT_EQ(open_for("a", a, a["working_dir"]), alpha);
  EXPECT_EQ(a["key_check"].get<std::string>().size(), 64u);
  const Json& convs = a["conversations"];
  ASSERT_EQ(convs.size(), 2u);
  EXPECT_EQ(convs[0]["id"], "c1");
  EXPECT_EQ(open_for("a", a, convs[0]["title"]), "Première");
  EXPECT_EQ(open_for("a", a, convs[1]["title"]), "Nouvelle conversation");
  EXPECT_EQ(convs[1]["messages"], Json::array());
  const Json& msgs = convs[0]["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["id"], 7);
  EXPECT_EQ(open_for("a", a, msgs[0]["enc"]), R"({"content":"bonjour","role":"user"})");
  EXPECT_EQ(msgs[1]["id"], nullptr);
  EXPECT_EQ(open_for("a", a, msgs[1]["enc"]),
            R"({"content":"salut","role":"assistant","tool_calls":[1,2]})");
  // A project without a folder sends the empty text, not a sealed one.
  const Json b = encrypted_body("b");
  EXPECT_EQ(b["working_dir"], "");
  EXPECT_EQ(b["conversations"], Json::array());

  // Only the uploaded-files project gets a files key, in the body and in the header.
  for (const std::string id : {"a", "b"}) {
    const Json body = encrypted_body(id);
    EXPECT_FALSE(body.contains("files_wrapped_key"));
    EXPECT_FALSE(body.contains("files_key_check"));
    EXPECT_FALSE(fake().requests_to("/sessions/" + id + "/encrypt").back().header("x-files-key"));
  }
  const Json f = encrypted_body("f");
  auto header = fake().requests_to("/sessions/f/encrypt").back().header("x-files-key");
  ASSERT_TRUE(header);
  const UnlockedVault later(account_key_);
  auto pkey = project_key(later, "f", f["wrapped_key"].get<std::string>());
  ASSERT_TRUE(pkey);
  auto files_text =
      open_sealed(*pkey, f["files_wrapped_key"].get<std::string>(), labels::files_key("f"));
  ASSERT_TRUE(files_text);
  EXPECT_EQ(*files_text, *header);
  auto files_key = decode_key32(*header);
  ASSERT_TRUE(files_key);
  EXPECT_EQ(files_key_check(*files_key), f["files_key_check"]);
  // The platform now lists the projects sealed.
  EXPECT_EQ(fake().state()["sessions"]["a"]["storage"], "server");
}

// A plain project's folder came in clear from the platform, which may have chosen it: it is sealed
// into the project only when the user ticked it here, it is still the folder the platform lists,
// and it passes the rule of a folder picked on this computer. Every other project goes without
// its folder; the kept one then opens on it.
TEST_F(Migration, OnlyTickedFoldersThatAFolderPickedHereCouldBeAreSealed) {
  const fs::path base = fs::canonical(h.dir.path());
  const fs::path home = base / "maison";
  const fs::path app = h.state->app_dir();
  fs::create_directories(home / "garde");
  fs::create_directories(home / "decoche");
  fs::create_directories(base / "reel" / "sous");
  fs::create_directories(app / "rag");
  fs::create_directory_symlink(base / "reel" / "sous", base / "lien");
  h.env.set("HOME", home.string());
  const std::string through_link = (base / "lien").string() + "/..";
  const struct {
    const char* id;
    std::string listed;                 // the folder the platform lists
    std::optional<std::string> ticked;  // the folder the user kept, as the card sent it
    std::string sealed;                 // what the project's record then holds ("" : nothing)
  } cases[] = {
      {"garde", (home / "garde").string(), (home / "garde").string(), (home / "garde").string()},
      {"lien", through_link, through_link, (base / "reel").string()},
      {"decoche", (home / "decoche").string(), std::nullopt, ""},
      {"change", (home / "decoche").string(), (home / "garde").string(), ""},
      {"racine", "/", "/", ""},
      {"maison", home.string(), home.string(), ""},
      {"contient", base.string(), base.string(), ""},
      {"donnees", app.string(), app.string(), ""},
      {"dans-donnees", (app / "rag").string(), (app / "rag").string(), ""},
      {"absent", (base / "parti").string(), (base / "parti").string(), ""},
      {"relatif", "reel", "reel", ""},
  };
  Json sessions = Json::array();
  Json keep = Json::object();
  for (const auto& c : cases) {
    sessions.push_back(plain_session(c.id, c.id, "read_write", c.listed));
    if (c.ticked) keep[c.id] = *c.ticked;
  }
  serve(sessions);
  auto r = migrate({{"keepFolders", keep}});
  ASSERT_TRUE(r.ok) << r.body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json body = encrypted_body(c.id);
    if (c.sealed.empty()) {
      EXPECT_EQ(body["working_dir"], "");
    } else {
      EXPECT_EQ(open_for(c.id, body, body["working_dir"]), c.sealed);
    }
  }

  // Opened afterwards, the kept project works in its folder; one without says why.
  auto opened = h.call("switch_work_session", R"({"sessionId":"garde"})");
  ASSERT_TRUE(opened.ok) << opened.body;
  ASSERT_TRUE(h.state->working_dir()->get());
  EXPECT_EQ(h.state->working_dir()->get()->path, (home / "garde").string());
  auto dropped = h.call("switch_work_session", R"({"sessionId":"maison"})");
  ASSERT_TRUE(dropped.ok) << dropped.body;
  EXPECT_EQ(json::parse_value(dropped.body)->at("folder_notice"),
            std::string(shell::kNoFolderHere) + std::string(shell::kOpensWithoutFolderNewProject));
  EXPECT_FALSE(h.state->working_dir()->get());
}

// A folder the platform names is never one where a file written could run a program or hand out
// a secret: hidden folders of the home folder and what they hold, the system's folders, and
// what passes through /proc are refused with their reason, links followed first; an ordinary
// folder of the home folder stays offered, as the folder it leads to.
TEST(KeptFolder, RefusesWhereAWriteCouldRunAProgramOrHandOutASecret) {
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path home = base / "maison";
  for (const char* dir : {".config/autostart", ".local/bin", ".ssh", "Documents/.notes",
                          "Documents/projet"}) {
    fs::create_directories(home / dir);
  }
  fs::create_directory_symlink(home / ".ssh", home / "raccourci");
  fs::create_directory_symlink("/etc", home / "vers-etc");
  fs::create_directory_symlink("/proc/self/cwd", home / "vers-proc");
  fs::create_directory_symlink("Documents/projet", home / "lien-projet");
  const shell::FolderPlaces places{home, base / "app"};

  const auto refused = [](const std::string& named, const std::string& why) {
    return "Dossier de projet refusé : " + named + why;
  };
  const std::string hidden =
      " est un dossier caché de ton dossier personnel ou en fait partie (réglages, programmes, "
      "clés) ; un fichier écrit là pourrait lancer un programme ou livrer un secret.";
  const std::string system =
      " est un dossier du système ou en fait partie ; un fichier écrit là pourrait lancer un "
      "programme ou livrer un secret.";
  const std::string proc =
      " passe par /proc, qui décrit les programmes en cours ; un projet n'y travaille jamais.";
  const auto quoted = [](const fs::path& p) { return "« " + p.string() + " »"; };
  const auto leading = [&](const fs::path& listed, const fs::path& target) {
    return quoted(listed) + " (soit " + quoted(target) + ")";
  };
  const fs::path lib = fs::canonical("/lib");
  const struct {
    fs::path folder;
    std::string outcome;  // the folder sealed, or the refusal
  } cases[] = {
      {home / ".config/autostart", refused(quoted(home / ".config/autostart"), hidden)},
      {home / ".local/bin", refused(quoted(home / ".local/bin"), hidden)},
      {home / ".ssh", refused(quoted(home / ".ssh"), hidden)},
      {home / "raccourci", refused(leading(home / "raccourci", home / ".ssh"), hidden)},
      {"/etc", refused(quoted("/etc"), system)},
      {"/usr/share", refused(quoted("/usr/share"), system)},
      {"/var/tmp", refused(quoted("/var/tmp"), system)},
      {"/lib", refused(lib == "/lib" ? quoted(lib) : leading("/lib", lib), system)},
      {home / "vers-etc", refused(leading(home / "vers-etc", "/etc"), system)},
      {"/proc/self/cwd", refused(quoted("/proc/self/cwd"), proc)},
      {home / "vers-proc", refused(quoted(home / "vers-proc"), proc)},
      {home / "Documents/projet", (home / "Documents/projet").string()},
      {home / "Documents/.notes", (home / "Documents/.notes").string()},
      {home / "lien-projet", (home / "Documents/projet").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    auto kept = kept_folder(c.folder.string(), places);
    EXPECT_EQ(kept ? *kept : kept.error(), c.outcome);
  }
}

// The folders to keep come as an object of project ids to folder texts.
TEST_F(Migration, KeptFoldersMustBeTexts) {
  serve(Json::array({plain_session("a", "Alpha", "read_write", "/x")}));
  EXPECT_EQ(migrate({{"keepFolders", {{"a", 3}}}}).body, kKeepFoldersNotTexts);
  EXPECT_FALSE(migrate({{"keepFolders", Json::array({"a"})}}).ok);
  EXPECT_TRUE(fake().requests_to("/sessions/a/encrypt").empty());
}

TEST_F(Migration, SealsWorkflowsNotYetSealedAfterTheProjects) {
  const std::string sealed = seal_text(account_key_, "déjà", labels::kPersonalWorkflow);
  serve(Json::array({plain_session("a", "Alpha", "discussion")}),
        Json::array({workflow("w1", "Rapport", "Étapes"),
                     workflow("w2", sealed, sealed),
                     workflow("w3", "telv1:", sealed),
                     workflow("w4", sealed, "contenu en clair")}));
  auto r = migrate();
  ASSERT_TRUE(r.ok) << r.body;
  EXPECT_EQ(progress(), (std::vector<Json>{event(0, 4, "Chiffrement du projet « Alpha »"),
                                           event(1, 4, kWorkflows), event(2, 4, kWorkflows),
                                           event(3, 4, kWorkflows), event(4, 4, kErasing)}));
  EXPECT_TRUE(fake().requests_to("/workflows/w2").empty());
  const struct {
    const char* id;
    std::string title;
    std::string content;
  } expected[] = {{"w1", "Rapport", "Étapes"},
                  // A field already sealed is sent as it is: sealed twice, it would open as
                  // its sealed text.
                  {"w3", "telv1:", "déjà"},
                  {"w4", "déjà", "contenu en clair"}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    auto sent = fake().requests_to(std::string("/workflows/") + e.id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "PATCH");
    ASSERT_TRUE(sent[0].json);
    const Json& body = *sent[0].json;
    EXPECT_EQ(body["kind"], "procédure");
    EXPECT_EQ(open_workflow_text(body["title"]), e.title);
    EXPECT_EQ(open_workflow_text(body["content"]), e.content);
  }
  EXPECT_EQ((*fake().requests_to("/workflows/w3")[0].json)["content"], sealed);
  EXPECT_EQ((*fake().requests_to("/workflows/w4")[0].json)["title"], sealed);
  // Workflows come after every project.
  const auto all = fake().requests();
  std::size_t last_encrypt = 0, first_workflow = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].path.ends_with("/encrypt")) last_encrypt = i;
    if (all[i].method == "PATCH" && all[i].path.starts_with("/workflows/")) {
      first_workflow = std::min(first_workflow, i);
    }
  }
  EXPECT_LT(last_encrypt, first_workflow);
}

TEST_F(Migration, AFailureStopsThePassAndARetryTakesWhatIsLeft) {
  const Json projects = Json::array({plain_session("a", "Alpha", "discussion"),
                                     plain_session("b", "Bêta", "discussion"),
                                     plain_session("c", "Gamma", "discussion")});
  serve(projects, Json::array({workflow("w1", "Rapport", "Étapes")}));
  fake().add_rule(Match::path("POST", "/sessions/b/encrypt"), Action::reply(503, {{"error", "occupé"}}));

  auto r = migrate();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "503 Service Unavailable : occupé");
  EXPECT_EQ(progress(), (std::vector<Json>{event(0, 4, "Chiffrement du projet « Alpha »"),
                                           event(1, 4, "Chiffrement du projet « Bêta »")}));
  EXPECT_EQ(fake().state()["sessions"]["a"]["storage"], "server");
  EXPECT_TRUE(fake().requests_to("/sessions/c/encrypt").empty());
  EXPECT_TRUE(fake().requests_to("/workflows/w1").empty());
  EXPECT_EQ(completions(), 0);
  // The key made for the project that failed was never received: nothing may be sealed with it.
  EXPECT_TRUE(vault_->cached_project_key("a"));
  EXPECT_FALSE(vault_->cached_project_key("b"));
  EXPECT_EQ(seal_for_project(*vault_, "b", std::nullopt, "x").error(), "projet non chiffré");

  // The platform now lists "a" as sealed.
  Json left = projects;
  left[0]["storage"] = "server";
  testing::ShellHarness again;
  sign_in(again);
  serve(left, Json::array({workflow("w1", "Rapport", "Étapes")}));
  auto retry = again.call("migrate_existing");
  ASSERT_TRUE(retry.ok) << retry.body;
  std::vector<Json> events;
  for (const auto& e : again.fakes.events->named("vault-migrate")) events.push_back(e.payload);
  EXPECT_EQ(events, (std::vector<Json>{event(0, 3, "Chiffrement du projet « Bêta »"),
                                       event(1, 3, "Chiffrement du projet « Gamma »"),
                                       event(2, 3, kWorkflows), event(3, 3, kErasing)}));
  EXPECT_EQ(fake().requests_to("/sessions/a/encrypt").size(), 1u);
  EXPECT_EQ(completions(), 1);
}

TEST_F(Migration, FailuresOfEachRequestAreAnsweredWithTheirText) {
  const struct {
    const char* name;
    Match match;
    Action action;
    std::string error;  // a prefix for transport failures
  } cases[] = {
      {"project list", Match::path("GET", "/sessions"), Action::reply(401, {{"error", "x"}}),
       "non authentifié"},
      {"workflow list", Match::path("GET", "/workflows"), Action::reply(500, Json::object()),
       "500 Internal Server Error : erreur inconnue"},
      {"conversations", Match::path("GET", "/sessions/a/conversations"),
       Action::reply(404, {{"error", "projet introuvable"}}), "404 Not Found : projet introuvable"},
      {"encryption cut", Match::path("POST", "/sessions/a/encrypt"), Action::close(),
       "chiffrement du projet : "},
      {"encryption unreadable", Match::path("POST", "/sessions/a/encrypt"),
       Action::reply_raw(200, "pas du json"), "réponse de la gateway illisible : "},
      {"workflow update", Match::regex("PATCH", "/workflows/w1"),
       Action::reply(409, {{"error", "conflit"}}), "409 Conflict : conflit"},
      {"completion", Match::path("POST", "/account/encryption/complete"),
       Action::reply(500, {{"error", "plus tard"}}), "plus tard"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    token_ = fake().token_for("marie");
    h.state->user.set(shell::UserSession{token_, "marie", 0});
    fake().add_rule(c.match, c.action);
    fake().add_rule(Match::regex("PATCH", "/workflows/[^/]+"),
                    Action::reply(200, workflow("w", "telv1:AAAA", "telv1:AAAA")), std::nullopt);
    serve(Json::array({plain_session("a", "Alpha", "discussion")}),
          Json::array({workflow("w1", "Rapport", "Étapes")}));
    auto r = migrate();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind(c.error, 0), 0u) << r.body;
  }
}

// The values of a project are sealed with the key whose wrapped form the request carries, even
// when the vault's cache holds another key for the project by the time they are sealed.
TEST_F(Migration, ValuesAreSealedWithTheKeySentBesideThem) {
  serve(Json::array({plain_session("a", "Alpha", "discussion", "/home/marie/alpha")}));
  fake().patch_state(
      {{"conversations", {{"a", Json::array({{{"id", "c1"}, {"title", "Première"}}})}}},
       {"messages",
        {{"c1", Json::array({{{"id", 1}, {"role", "user"}, {"content", "bonjour"}}})}}}});
  fake().add_rule(Match::path("GET", "/sessions/a/conversations"), Action::pass().hold("list"));

  testing::AnswerProbe pass;
  ASSERT_TRUE(h.invoke("migrate_existing", "{}", pass));
  ASSERT_TRUE(fake().wait_held("list"));
  vault_->cache_project_key("a", Key32::random());
  fake().release("list");
  auto r = pass.wait();
  ASSERT_TRUE(r && r->ok) << (r ? r->body : "no answer");

  const Json a = encrypted_body("a");
  EXPECT_EQ(open_for("a", a, a["name"]), "Alpha");
  EXPECT_EQ(a["working_dir"], "");
  EXPECT_EQ(open_for("a", a, a["conversations"][0]["title"]), "Première");
  EXPECT_EQ(open_for("a", a, a["conversations"][0]["messages"][0]["enc"]),
            R"({"content":"bonjour","role":"user"})");
}

// A conversation without a text id cannot be addressed nor told apart from another: the
// project is not sealed (the request would replace its conversations with what could be read)
// and the pass ends with a text that says so.
TEST_F(Migration, AConversationWithoutATextIdKeepsItsProjectPlain) {
  serve(Json::array({plain_session("a", "Alpha", "discussion")}));
  fake().patch_state({{"conversations",
                       {{"a", Json::array({{{"id", "c1"}, {"title", "Bonne"}},
                                           {{"id", 12}, {"title", "Sans identifiant"}}})}}},
                      {"messages", {{"c1", Json::array()}}}});
  auto r = migrate();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body,
            "Une conversation du projet « Alpha » n'a pas d'identifiant lisible : ce projet n'a "
            "pas été chiffré.");
  EXPECT_TRUE(fake().requests_to("/sessions/a/encrypt").empty());
  EXPECT_EQ(fake().state()["sessions"]["a"]["storage"], "plain");
  EXPECT_EQ(completions(), 0);
}

// The open project, when the pass sealed it, takes its new record: the history reads its
// wrapped key from there. It keeps the folder it was opened with.
TEST_F(Migration, TheOpenProjectTakesItsSealedRecord) {
  serve(Json::array({plain_session("a", "Alpha", "discussion"),
                     plain_session("b", "Bêta", "discussion")}));
  auto open = std::make_shared<platform::SessionInfo>();
  open->id = "a";
  open->name = "Alpha";
  open->working_dir = "/dossier/ouvert";
  open->kind = "discussion";
  open->storage = "plain";
  h.state->project.set(open);
  h.state->conversation_id.set("c1");

  auto r = migrate();
  ASSERT_TRUE(r.ok) << r.body;
  auto now = h.state->project.get();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->id, "a");
  EXPECT_EQ(now->storage, "server");
  EXPECT_EQ(now->name, "Alpha");
  EXPECT_EQ(now->working_dir, "/dossier/ouvert");
  ASSERT_TRUE(now->wrapped_key);
  EXPECT_EQ(*now->wrapped_key, encrypted_body("a")["wrapped_key"]);
  EXPECT_EQ(h.state->conversation_id.get(), "c1");
  EXPECT_EQ(seal_for_project(*vault_, "a", now->wrapped_key, "x").has_value(), true);
}

// One pass at a time; while a project is being sealed, its history takes no write and does
// not move.
TEST_F(Migration, APassRunsAloneAndItsProjectTakesNoWrite) {
  serve(Json::array({plain_session("a", "Alpha", "discussion")}));
  fake().add_rule(Match::path("GET", "/sessions/a/conversations"), Action::pass().hold("list"));
  auto open = std::make_shared<platform::SessionInfo>();
  open->id = "a";
  open->kind = "discussion";
  open->storage = "plain";
  h.state->project.set(open);

  testing::AnswerProbe pass;
  ASSERT_TRUE(h.invoke("migrate_existing", "{}", pass));
  ASSERT_TRUE(fake().wait_held("list"));
  EXPECT_EQ(migrate().body, kMigrationRunning);
  auto moved = h.call("set_project_storage", R"({"sessionId":"a","storage":"local"})");
  EXPECT_EQ(moved.body, shell::msg::kHistoryMoving);
  auto renamed = h.call("rename_conversation", R"({"conversationId":"c1","title":"Autre"})");
  EXPECT_EQ(renamed.body, shell::msg::kHistoryMoving);
  fake().release("list");
  auto r = pass.wait();
  ASSERT_TRUE(r && r->ok) << (r ? r->body : "no answer");
  EXPECT_EQ(fake().requests_to("/sessions/a/encrypt").size(), 1u);
  // Once it is over, another pass runs.
  serve(Json::array());
  EXPECT_TRUE(migrate().ok);
}

TEST_F(Migration, GuardsRefuseInOrder) {
  expect_guard_order("migrate_existing", "{}",
                     {test::Guard::token, test::Guard::platform, test::Guard::vault});
  // A running turn does not stop it.
  h.state->turn.set(std::make_shared<shell::TurnControl>());
  serve(Json::array());
  EXPECT_TRUE(migrate().ok);
}

}  // namespace
}  // namespace telva::vault
