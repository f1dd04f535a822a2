// The same attacks against the three roads by which a path from outside reaches the project
// folder: the bridge and loopback server (relative paths straight to resolve_in_folder), the
// office and open-file road (relative_to_folder, then resolve_in_folder), and the model's
// file tools (resolve_in_session_dir).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "agent/file_tools.hpp"
#include "core/fs.hpp"
#include "files/fileops.hpp"
#include "support/project_folder.hpp"
#include "support/temp_dir.hpp"

namespace telva::agent {
namespace {

namespace stdfs = std::filesystem;

// What one road should answer for one path: a place in the folder, a refusal as outside, or a
// system error. The last two are kept apart because a path that can't be resolved is not reported
// as one that leaves.
struct Expect {
  enum class Kind { in, out, io };
  Kind kind;
  std::string rel;  // under the canonical folder, for `in`
  int code = 0;     // errno for `io`; 0 for the NUL refusal
};
// Together with Out and Io, keeps the table below to one word per road.
Expect In(std::string rel) { return {Expect::Kind::in, std::move(rel)}; }
Expect Out() { return {Expect::Kind::out, {}}; }
Expect Io(int code) { return {Expect::Kind::io, {}, code}; }

// The refusal of a NUL byte comes from the project's own check and has no errno, so 0 stands for
// its text.
std::string io_text(int code) {
  return code == 0 ? std::string(files::kNulInPathText) : fs::errno_text(code);
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside the helper only returns from the helper; this wrapper makes SetUp
    // stop as well, so no test starts on a half-built folder.
    ASSERT_NO_FATAL_FAILURE(folder_.add_ways_out());
  }
  void link(const std::string& target, const std::string& name) { folder_.link(target, name); }

  // Must stay the first member: the two references and the pin below are initialised from it, in
  // order of declaration.
  testing::ProjectBesideSecret folder_;
  const std::string& root_ = folder_.root;
  const std::string& proj_ = folder_.proj;
  // Taken while the fixture is constructed, before SetUp adds the links, so the checks meet links
  // that are younger than the pin.
  const files::ProjectFolder pin_ = folder_.pinned();
};

TEST_F(ConfinementTest, EveryRoadRefusesWhatLeavesTheFolder) {
  struct Case {
    std::string path;
    Expect bridge;   // resolve_in_folder
    Expect model;    // relative_to_folder, then resolve_in_folder
    Expect session;  // resolve_in_session_dir
  };
  const std::string abs = proj_;
  // The roads agree on every row but one: an absolute path into the folder, which the bridge
  // refuses and the other two accept. The proj2 rows catch a check by bare text prefix, as "proj2"
  // begins with "proj". "in/a.txt" gives /sub/a.txt, since links that stay inside are followed and
  // the result names the target. The NUL row passes its length, 10, because a plain literal would
  // end at the NUL and test "sub/a" instead.
  const Case cases[] = {
      {"sub/a.txt", In("/sub/a.txt"), In("/sub/a.txt"), In("/sub/a.txt")},
      {"new/dir/f.txt", In("/new/dir/f.txt"), In("/new/dir/f.txt"), In("/new/dir/f.txt")},
      {"../x", Out(), Out(), Out()},
      {"sub/../../x", Out(), Out(), Out()},
      {abs + "/sub/a.txt", Out(), In("/sub/a.txt"), In("/sub/a.txt")},
      {abs + "/../proj2/y.md", Out(), Out(), Out()},
      {"/etc/hosts", Out(), Out(), Out()},
      {"../proj2/y.md", Out(), Out(), Out()},
      {root_ + "/proj2/y.md", Out(), Out(), Out()},
      {"docs/secret.txt", Out(), Out(), Out()},
      {"docs/new.txt", Out(), Out(), Out()},
      {abs + "/docs/secret.txt", Out(), Out(), Out()},
      {"out_missing", Io(ENOENT), Io(ENOENT), Io(ENOENT)},
      {"chain1/secret.txt", Out(), Out(), Out()},
      {"in/a.txt", In("/sub/a.txt"), In("/sub/a.txt"), In("/sub/a.txt")},
      {"up", Out(), Out(), Out()},
      {"up/proj/notes.txt", Out(), Out(), Out()},
      {"dangling", Io(ENOENT), Io(ENOENT), Io(ENOENT)},
      {"loop1", Io(ELOOP), Io(ELOOP), Io(ELOOP)},
      {"notes.txt/x", Io(ENOTDIR), Io(ENOTDIR), Io(ENOTDIR)},
      {"fifo", In("/fifo"), In("/fifo"), In("/fifo")},  // resolved; refused when opened
      {std::string("sub/a\0.txt", 10), Io(0), Io(0), Io(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Bridge.
    auto bridge = files::resolve_in_folder(pin_, c.path);
    // This road returns a typed error, so leaving the folder is checked with is_outside and not by
    // its wording.
    switch (c.bridge.kind) {
      case Expect::Kind::in:
        EXPECT_EQ(bridge, files::FolderResult<std::string>(proj_ + c.bridge.rel));
        break;
      case Expect::Kind::out:
        EXPECT_TRUE(!bridge && bridge.error().is_outside());
        break;
      case Expect::Kind::io:
        // Stops here on an unexpected success, since there would be no error to read in the next
        // line.
        ASSERT_FALSE(bridge);
        EXPECT_EQ(files::path_error_text(bridge.error()), io_text(c.bridge.code));
        break;
    }
    // Model and office.
    auto model = resolve_in_work_folder(pin_, c.path);
    switch (c.model.kind) {
      case Expect::Kind::in:
        EXPECT_EQ(model, Result<std::string>(proj_ + c.model.rel));
        break;
      case Expect::Kind::out:
        EXPECT_EQ(model, Result<std::string>(fail("Chemin hors du dossier de travail autorisé")));
        break;
      case Expect::Kind::io:
        // This road passes the system's text on alone, so the whole message is compared.
        EXPECT_EQ(model, Result<std::string>(fail(io_text(c.model.code))));
        break;
    }
    // The file tools.
    auto session = resolve_in_session_dir(pin_, c.path);
    switch (c.session.kind) {
      case Expect::Kind::in:
        ASSERT_TRUE(session) << session.error();
        EXPECT_EQ(session->path, proj_ + c.session.rel);
        break;
      case Expect::Kind::out:
        EXPECT_EQ(session, Result<SessionPath>(fail("chemin en dehors du répertoire de session")));
        break;
      case Expect::Kind::io:
        ASSERT_FALSE(session);
        // Only the beginning is compared, as the file tools add the path after the system's text.
        EXPECT_TRUE(session.error().starts_with(io_text(c.session.code))) << session.error();
        break;
    }
  }
}

TEST_F(ConfinementTest, AbsolutePathsMustUseTheFoldersCanonicalForm) {
  // The folder is decided in its canonical form: a path through a link to it is taken
  // literally, and is not in it.
  stdfs::create_symlink(proj_, root_ + "/alias");
  // The link stands beside the project and leads to it, so both spellings reach the same file on
  // disk.
  const std::string alias = root_ + "/alias";
  EXPECT_EQ(resolve_in_work_folder(pin_, alias + "/sub/a.txt"),
            Result<std::string>(fail("Chemin hors du dossier de travail autorisé")));
  // The same file in the canonical spelling is accepted, so the refusal above comes from the
  // spelling alone.
  EXPECT_EQ(resolve_in_work_folder(pin_, proj_ + "/sub/a.txt"),
            Result<std::string>(proj_ + "/sub/a.txt"));
  EXPECT_EQ(resolve_in_session_dir(pin_, alias + "/sub/a.txt"),
            Result<SessionPath>(fail("chemin en dehors du répertoire de session")));
  // A link within the folder is another matter: it is followed even in an absolute path, and the
  // path returned is that of its target in sub.
  auto session = resolve_in_session_dir(pin_, proj_ + "/in/a.txt");
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(session->path, proj_ + "/sub/a.txt");
  EXPECT_EQ(session->folder, proj_);
}

}  // namespace
}  // namespace telva::agent
