// A project folder swapped while the project is open, against every road by which something
// outside the assistant's reasoning reaches it: the bridge, the loopback server, the model's
// file tools, the office client and the index. The folder was decided when the project opened;
// afterwards it is replaced by a link, its parent is swapped, it is renamed with a link left in
// its place, removed, or replaced by another directory. Every road refuses, says why in French,
// reads nothing of what lies behind and writes nothing anywhere.
#include <gtest/gtest.h>

#include <filesystem>
#include <array>
#include <functional>

#include "agent/agent_context.hpp"
#include "agent/file_tools.hpp"
#include "files/fileops.hpp"
#include "files/gateway_client.hpp"
#include "files/office.hpp"
#include "files/server.hpp"
#include "files_support.hpp"
#include "index/rag_walk.hpp"
#include "shell/app_state.hpp"
#include "support/temp_dir.hpp"

namespace telva::files {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;
using testing::write_script;

constexpr const char* kToken = "jeton-local";
constexpr const char* kSecret = "CLÉ SECRÈTE";
constexpr const char* kPlanted = "contenu déposé";

// {root}/projets/proj is the project's folder; {root}/home/.ssh what an attacker wants served.
class FolderSwap {
 public:
  FolderSwap()
      : root_(stdfs::canonical(tmp_.path())),
        parent_(root_ / "projets"),
        proj_(parent_ / "proj"),
        ssh_(root_ / "home/.ssh") {
    write_file(proj_ / "notes.md", "les notes du projet\n");
    write_file(ssh_ / "id_rsa", kSecret);
    write_file(ssh_ / "id_rsa.md", kSecret);  // indexable
    write_file(ssh_ / "id_rsa.docx", kSecret);
    write_script(root_ / "echo-worker",
                 "#!/bin/sh\necho ran >> '" + (root_ / "worker-ran").string() +
                     "'\necho '{\"ok\": true, \"result\": \"lu\"}'\n");
    env_.set("PYTHON", (root_ / "echo-worker").string());
    choice_.env = &env_;
    choice_.developer_python = "";
    opened_ = *pin_folder(proj_.string());
  }

  // The folder as the project decided it when it opened.
  const ProjectFolder& opened() const { return opened_; }

  const stdfs::path& root() const { return root_; }
  const stdfs::path& parent() const { return parent_; }
  const stdfs::path& proj() const { return proj_; }
  const stdfs::path& ssh() const { return ssh_; }
  const InterpreterChoice& choice() const { return choice_; }
  bool worker_ran() const { return stdfs::exists(root_ / "worker-ran"); }

  // Every file below the root other than the fixtures: what a refused write must not leave.
  std::vector<std::string> written() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
      const std::string name = e.path().filename().string();
      if (name == "authorized_keys" || name == "bashrc") out.push_back(e.path().string());
    }
    return out;
  }

 private:
  testing::TempDir tmp_;
  stdfs::path root_;
  stdfs::path parent_;
  stdfs::path proj_;
  stdfs::path ssh_;
  Env env_{{}};
  InterpreterChoice choice_;
  ProjectFolder opened_;
};

struct Swap {
  const char* what;
  std::function<void(const FolderSwap&)> apply;
  bool gone;  // the folder is no longer there at all (rather than replaced)
};

const Swap kSwaps[] = {
    {"replaced by a link",
     [](const FolderSwap& f) {
       stdfs::remove_all(f.proj());
       stdfs::create_directory_symlink(f.ssh(), f.proj());
     },
     false},
    {"parent swapped",
     [](const FolderSwap& f) {
       stdfs::create_directories(f.root() / "autre");
       stdfs::create_directory_symlink(f.ssh(), f.root() / "autre/proj");
       stdfs::rename(f.parent(), f.root() / "projets-avant");
       stdfs::create_directory_symlink(f.root() / "autre", f.parent());
     },
     false},
    {"renamed with a link left behind",
     [](const FolderSwap& f) {
       stdfs::rename(f.proj(), f.parent() / "proj-range");
       stdfs::create_directory_symlink(f.ssh(), f.proj());
     },
     false},
    {"removed", [](const FolderSwap& f) { stdfs::remove_all(f.proj()); }, true},
    {"replaced by another directory",
     [](const FolderSwap& f) {
       stdfs::rename(f.proj(), f.parent() / "proj-range");
       write_file(f.proj() / "id_rsa", kPlanted);
       write_file(f.proj() / "id_rsa.md", kPlanted);
       write_file(f.proj() / "id_rsa.docx", kPlanted);
     },
     false},
};

// What one road answers for a few reads and writes, each reply as text.
using Road = std::function<std::vector<std::string>(const FolderSwap&)>;

std::vector<std::string> through_bridge(const FolderSwap& f) {
  shell::WorkingFolderSlot slot;
  slot.set(f.opened());
  std::vector<std::string> replies;
  for (const char* request :
       {R"({"id":"1","method":"list","params":{"path":"."}})",
        R"({"id":"2","method":"read","params":{"path":"id_rsa"}})",
        R"({"id":"3","method":"read_docx","params":{"path":"id_rsa.docx"}})",
        R"({"id":"4","method":"write","params":{"path":"authorized_keys","content":"ssh-ed25519 AAAA"}})",
        R"({"id":"5","method":"write_docx","params":{"path":"bashrc","paragraphs":["x"]}})"}) {
    replies.push_back(gateway_response_text(handle_gateway_request(request, slot)));
  }
  return replies;
}

std::vector<std::string> through_loopback_server(const FolderSwap& f) {
  shell::WorkingFolderSlot slot;
  slot.set(f.opened());
  const std::vector<LocalHeader> auth{{"Authorization", std::string("Bearer ") + kToken}};
  std::vector<std::string> replies;
  for (const auto& [method, target, body] : std::vector<std::array<std::string, 3>>{
           {"GET", "/list", ""},
           {"GET", "/read?path=id_rsa", ""},
           {"GET", "/read_docx?path=id_rsa.docx", ""},
           {"POST", "/write", R"({"path":"authorized_keys","content":"ssh-ed25519 AAAA"})"},
           {"POST", "/write_docx", R"({"path":"bashrc","paragraphs":["x"]})"}}) {
    const LocalResponse r = route_local_request({method, target, auth, body}, slot,
                                                std::string(kToken), 8765);
    replies.push_back(std::to_string(r.status) + " " + r.body);
  }
  return replies;
}

std::vector<std::string> through_model_tools(const FolderSwap& f) {
  agent::AgentContext context;
  context.folder = f.opened();
  std::vector<std::string> replies;
  for (const auto& [tool, args] : std::vector<std::pair<std::string, Json>>{
           {"list_directory", Json{{"path", "."}}},
           {"read_text_file", Json{{"path", "id_rsa"}}},
           {"read_multiple_files", Json{{"paths", {"id_rsa"}}}},
           {"get_file_info", Json{{"path", "id_rsa"}}},
           {"search_files", Json{{"path", "."}, {"pattern", "id"}}},
           {"write_file", Json{{"path", "authorized_keys"}, {"content", "ssh-ed25519 AAAA"}}},
           {"create_directory", Json{{"path", "bashrc"}}},
           {"move_file", Json{{"source", "id_rsa"}, {"destination", "bashrc"}}}}) {
    auto outcome = agent::run_file_tool(tool, context, args);
    replies.push_back(tool + ": " + (outcome ? outcome->text : std::string("(aucun outil)")));
  }
  return replies;
}

std::vector<std::string> through_office_client(const FolderSwap& f) {
  const OfficeClient client{f.opened(), f.root() / "app"};
  std::vector<std::string> replies;
  auto read = client.read(Json{{"path", "id_rsa.docx"}}, "https://plateforme", "jeton", f.choice());
  replies.push_back(read ? *read : read.error());
  auto written = build_write_request(
      client, Json{{"path", "bashrc"}, {"operation", "write_docx"}, {"paragraphs", {"x"}}},
      f.choice());
  replies.push_back(written ? *written : written.error());
  return replies;
}

std::vector<std::string> through_index(const FolderSwap& f) {
  auto walked = index::walk_project_files(f.opened());
  if (!walked) return {walked.error()};
  std::string listed = "listé :";
  for (const auto& file : *walked) listed += " " + file.path;
  return {listed};
}

const std::pair<const char*, Road> kRoads[] = {
    {"bridge", through_bridge},
    {"loopback server", through_loopback_server},
    {"model file tools", through_model_tools},
    {"office client", through_office_client},
    {"index", through_index},
};

TEST(FolderSwap, EveryRoadRefusesAFolderThatIsNoLongerTheOneOpened) {
  for (const Swap& swap : kSwaps) {
    for (const auto& [road_name, road] : kRoads) {
      SCOPED_TRACE(std::string(swap.what) + " × " + road_name);
      FolderSwap f;
      const std::string folder = f.opened().path;
      // Opened as it is now: the road works in the folder.
      const auto before = road(f);
      for (const auto& reply : before) {
        EXPECT_EQ(reply.find("Dossier du projet"), std::string::npos) << reply;
      }
      stdfs::remove(f.proj() / "authorized_keys");
      stdfs::remove_all(f.proj() / "bashrc");
      stdfs::remove(f.root() / "worker-ran");

      swap.apply(f);
      const std::string expected =
          swap.gone ? "Dossier du projet introuvable : « " + folder + " »"
                    : "Dossier du projet refusé : « " + folder + " »";
      for (const auto& reply : road(f)) {
        EXPECT_NE(reply.find(expected), std::string::npos) << reply;
        EXPECT_EQ(reply.find(kSecret), std::string::npos) << reply;
        EXPECT_EQ(reply.find(kPlanted), std::string::npos) << reply;
        EXPECT_EQ(reply.find("id_rsa.md"), std::string::npos) << reply;
      }
      EXPECT_EQ(f.written(), std::vector<std::string>{});
      EXPECT_FALSE(f.worker_ran());
      EXPECT_EQ(read_file(f.ssh() / "id_rsa"), kSecret);
    }
  }
}

}  // namespace
}  // namespace telva::files
