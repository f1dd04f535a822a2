#include "files/fileops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>

#include "support/file_size_limit.hpp"
#include "support/project_folder.hpp"
#include "support/temp_dir.hpp"

namespace telva::files {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

// root/proj is the working folder; root/proj2 a sibling whose name starts with it; root/outside
// holds what must never be reached from proj.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(folder_.add_ways_out());
    link(folder_.secret, "secret.txt");  // a file outside, absolute target
    link("in", "inchain");               // inchain -> in -> sub
  }

  void link(const std::string& target, const std::string& name) { folder_.link(target, name); }

  testing::ProjectBesideSecret folder_;
  const std::string& root_ = folder_.root;
  const std::string& proj_ = folder_.proj;
  const ProjectFolder pin_ = folder_.pinned();  // the folder as the project opened
};

TEST(NormalizeUnder, JoinsLexicallyAndRefusesWhatClimbsOut) {
  struct Case {
    std::string rel;
    std::optional<std::string> expected;  // none: outside the folder
  };
  const Case cases[] = {
      {"", "/base/dir"},
      {".", "/base/dir"},
      {"a/./b//c/", "/base/dir/a/b/c"},
      {"a/../b", "/base/dir/b"},
      {"a/b/../../c", "/base/dir/c"},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/../../dir/x", std::nullopt},  // climbing out and back in is still out
      {"/etc/hosts", std::nullopt},
      {"/base/dir/x", std::nullopt},  // a root component is refused even inside
  };
  for (const auto& c : cases) {
    auto got = normalize_under("/base/dir", c.rel);
    if (c.expected) {
      ASSERT_TRUE(got) << c.rel;
      EXPECT_EQ(*got, *c.expected) << c.rel;
    } else {
      ASSERT_FALSE(got) << c.rel << " gave " << *got;
      EXPECT_TRUE(got.error().is_outside()) << c.rel;
    }
  }
  auto at_root = normalize_under("/", "x/y");
  ASSERT_TRUE(at_root);
  EXPECT_EQ(*at_root, "/x/y");
}

// Expected results: a path under the canonical folder, the refusal, or an I/O error number.
struct Expect {
  enum class Kind { path, outside, io };
  Kind kind;
  std::string value;  // the path below the folder ("" for the folder itself)
  int code = 0;
  static Expect at(std::string rel) { return {Kind::path, std::move(rel)}; }
  static Expect out() { return {Kind::outside, {}}; }
  static Expect io(int code) { return {Kind::io, {}, code}; }
};

TEST_F(FolderTest, ResolveInFolderAttackTable) {
  struct Case {
    std::string rel;
    Expect expect;
  };
  const Case cases[] = {
      {"", Expect::at("")},
      {".", Expect::at("")},
      {"a/./b//c/", Expect::at("/a/b/c")},
      {"sub/../notes.txt", Expect::at("/notes.txt")},
      {"new/sub/file.txt", Expect::at("/new/sub/file.txt")},
      {"../x", Expect::out()},
      {"sub/../../x", Expect::out()},
      {"../proj2/y.md", Expect::out()},  // sibling whose name begins with the folder's
      {"/etc/hosts", Expect::out()},
      {proj_ + "/notes.txt", Expect::out()},  // absolute paths never pass on this road
      {"docs", Expect::out()},
      {"docs/secret.txt", Expect::out()},
      {"docs/x.txt", Expect::out()},  // missing below a link to outside
      {"secret.txt", Expect::out()},
      {"out_missing", Expect::io(ENOENT)},  // a dangling link, wherever it points
      {"dangling", Expect::io(ENOENT)},
      {"dangling/x", Expect::io(ENOENT)},
      {"chain1/secret.txt", Expect::out()},
      {"in/a.txt", Expect::at("/sub/a.txt")},
      {"inchain/a.txt", Expect::at("/sub/a.txt")},
      {"up", Expect::out()},
      {"up/proj/notes.txt", Expect::out()},
      {"up/proj2/y.md", Expect::out()},
      {"loop1", Expect::io(ELOOP)},
      {"notes.txt/x", Expect::io(ENOTDIR)},
      {"fifo", Expect::at("/fifo")},
      {std::string("a\0b", 3), Expect::io(0)},
  };
  for (const auto& c : cases) {
    auto got = resolve_in_folder(pin_, c.rel);
    switch (c.expect.kind) {
      case Expect::Kind::path:
        ASSERT_TRUE(got) << c.rel << ": " << path_error_text(got.error());
        EXPECT_EQ(*got, proj_ + c.expect.value) << c.rel;
        break;
      case Expect::Kind::outside:
        ASSERT_FALSE(got) << c.rel << " gave " << *got;
        EXPECT_TRUE(got.error().is_outside()) << c.rel;
        EXPECT_EQ(path_error_text(got.error()), "Chemin hors du dossier de travail autorisé");
        break;
      case Expect::Kind::io:
        ASSERT_FALSE(got) << c.rel << " gave " << *got;
        ASSERT_FALSE(got.error().is_outside()) << c.rel;
        EXPECT_EQ(got.error().io.code, c.expect.code) << c.rel;
        EXPECT_FALSE(path_error_text(got.error()).empty());
        break;
    }
  }
}

TEST_F(FolderTest, AFolderIsPinnedInItsCanonicalFormOnly) {
  // Through a link, or with "." or "..", a folder is not pinned: it is decided in its canonical
  // form first.
  stdfs::create_symlink(proj_, root_ + "/alias");
  EXPECT_EQ(pin_folder(root_ + "/alias").error().code, ELOOP);
  EXPECT_EQ(pin_folder(proj_ + "/../proj").error().code, EINVAL);
  EXPECT_EQ(pin_folder("proj").error().code, EINVAL);
  EXPECT_EQ(pin_folder(proj_ + "/notes.txt").error().code, ENOTDIR);
  EXPECT_EQ(pin_folder(root_ + "/gone").error().code, ENOENT);
  struct stat st {};
  ASSERT_EQ(::stat(proj_.c_str(), &st), 0);
  EXPECT_EQ(pin_, (ProjectFolder{proj_, st.st_dev, st.st_ino}));
  // A folder that could not be pinned is never found again.
  const ProjectFolder unknown = pinned_now(root_ + "/alias");
  EXPECT_EQ(unknown, ProjectFolder{root_ + "/alias"});
  EXPECT_EQ(path_error_text(resolve_in_folder(pinned_now(proj_ + "/../proj"), "x").error()),
            "Invalid argument (os error 22)");
  EXPECT_EQ(path_error_text(resolve_in_folder(ProjectFolder{proj_}, "x").error()),
            folder_replaced_text(proj_));
}

TEST_F(FolderTest, ErrorTextsOfTheSystem) {
  auto not_dir = resolve_in_folder(pin_, "notes.txt/x");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(path_error_text(not_dir.error()), "Not a directory (os error 20)");
}

TEST_F(FolderTest, ModelRoadMakesAbsolutePathsRelativeFirst) {
  struct Case {
    std::string path;
    Result<std::string> relative;
  };
  const Case cases[] = {
      {"", std::string()},
      {"x/../y", std::string("x/../y")},  // relative paths go on unchanged
      {proj_ + "/x/y.md", std::string("x/y.md")},
      {proj_ + "//x/./y.md", std::string("x/y.md")},
      {proj_, std::string()},
      {proj_ + "/", std::string()},
      {root_ + "/proj2/y.md", fail("Chemin hors du dossier de travail autorisé")},
      {root_, fail("Chemin hors du dossier de travail autorisé")},
      {proj_ + "/../proj2/y.md", std::string("../proj2/y.md")},  // then refused below
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_to_folder(pin_, c.path), c.relative) << c.path;
  }
  // The whole road: an absolute path inside is accepted, climbing back out is not.
  auto inside = resolve_in_folder(pin_, *relative_to_folder(pin_, proj_ + "/in/a.txt"));
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, proj_ + "/sub/a.txt");
  auto climbed = resolve_in_folder(pin_, *relative_to_folder(pin_, proj_ + "/../proj2/y.md"));
  ASSERT_FALSE(climbed);
  EXPECT_TRUE(climbed.error().is_outside());
  // A folder reached only through a link: the path is taken literally, so it is refused.
  stdfs::create_symlink(proj_, root_ + "/alias");
  EXPECT_EQ(relative_to_folder(pin_, root_ + "/alias/x"),
            Result<std::string>(fail("Chemin hors du dossier de travail autorisé")));
}

TEST(RequiredPathParam, TakesANonBlankStringUnchanged) {
  const Result<std::string> refused = fail("path doit être une chaîne non vide");
  struct Case {
    Json args;
    Result<std::string> expected;
  };
  const Case cases[] = {
      {Json{{"path", " a.txt "}}, std::string(" a.txt ")},
      {Json{{"path", "   "}}, refused},
      {Json{{"path", "\u00a0\u2003"}}, refused},  // Unicode white space
      {Json{{"path", ""}}, refused},
      {Json{{"path", 3}}, refused},
      {Json{{"other", "a"}}, refused},
      {Json::array({"a"}), refused},
      {Json("a"), refused},
  };
  for (const auto& c : cases) EXPECT_EQ(required_path_param(c.args), c.expected) << c.args.dump();
}

TEST_F(FolderTest, ReadTextReadsOnlyRegularUtf8Files) {
  write_file(proj_ + "/latin1.txt", "caf\xe9");
  auto ok = read_text(pin_, "in/a.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a");
  struct Case {
    std::string rel;
    std::string text;
  };
  const Case cases[] = {
      {"missing.txt", "Fichier ou dossier introuvable (os error 2)"},
      {"sub", "Is a directory (os error 21)"},
      {"latin1.txt", "stream did not contain valid UTF-8"},
      {"fifo", "ce n'est pas un fichier ordinaire"},  // refused, not waited on
      {"docs/secret.txt", "Chemin hors du dossier de travail autorisé"},
  };
  for (const auto& c : cases) {
    auto got = read_text(pin_, c.rel);
    ASSERT_FALSE(got) << c.rel;
    EXPECT_EQ(path_error_text(got.error()), c.text) << c.rel;
  }
}

TEST_F(FolderTest, WholeFileReadsAreBounded) {
  write_file(proj_ + "/big.txt", std::string(100, 'x'));
  auto got = read_regular_file(pin_, proj_ + "/big.txt", 64);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, too_large_text(64));
  EXPECT_TRUE(read_regular_file(pin_, proj_ + "/big.txt", 100));
}

TEST_F(FolderTest, ALinkSwappedInAfterResolutionIsNotFollowed) {
  auto read_path = resolve_in_folder(pin_, "sub/a.txt");
  auto write_path = prepare_write(pin_, "sub/new.txt");
  auto dir_path = resolve_in_folder(pin_, "sub");
  ASSERT_TRUE(read_path && write_path && dir_path);
  // sub becomes a link to outside, which has files of the same names.
  write_file(root_ + "/outside/a.txt", "dehors");
  stdfs::rename(proj_ + "/sub", proj_ + "/sub-old");
  link("../outside", "sub");

  auto read = read_text_at(pin_, *read_path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, ELOOP);
  auto written = write_regular_file(pin_, *write_path, "x", WriteMode::truncate);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, ELOOP);
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/new.txt"));
  auto listing = DirListing::open(pin_, *dir_path);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().code, ELOOP);
  EXPECT_FALSE(stat_path(pin_, *read_path));
  EXPECT_FALSE(create_dirs(pin_, *dir_path + "/deeper"));
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/deeper"));

  // The file itself replaced by a link.
  auto notes = resolve_in_folder(pin_, "notes.txt");
  ASSERT_TRUE(notes);
  stdfs::remove(proj_ + "/notes.txt");
  link(root_ + "/outside/secret.txt", "notes.txt");
  auto swapped = read_text_at(pin_, *notes);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code, ELOOP);
  EXPECT_FALSE(write_regular_file(pin_, *notes, "écrasé", WriteMode::truncate));
  EXPECT_EQ(read_file(root_ + "/outside/secret.txt"), "secret");
}

TEST_F(FolderTest, AFolderSwappedAfterResolutionIsRefusedWhereTheFileIsOpened) {
  auto read_path = resolve_in_folder(pin_, "sub/a.txt");
  auto write_path = prepare_write(pin_, "sub/new.txt");
  auto dir_path = resolve_in_folder(pin_, "sub");
  ASSERT_TRUE(read_path && write_path && dir_path);
  // Between the resolution and the opening, the folder is moved away and another directory with
  // the same names takes its place, then a link to it.
  write_file(root_ + "/outside/sub/a.txt", "dehors");
  stdfs::rename(proj_, root_ + "/proj-range");
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link" : "another directory");
    if (as_link) {
      stdfs::remove_all(proj_);
      stdfs::create_directory_symlink(root_ + "/outside", proj_);
    } else {
      stdfs::create_directories(proj_ + "/sub");
      write_file(proj_ + "/sub/a.txt", "déposé");
    }
    const std::string refused = folder_replaced_text(proj_);
    EXPECT_EQ(read_text_at(pin_, *read_path), IoResult<std::string>(std::unexpected(
                                                  IoError::refused_folder(refused))));
    EXPECT_EQ(write_regular_file(pin_, *write_path, "x", WriteMode::truncate).error().text,
              refused);
    EXPECT_EQ(DirListing::open(pin_, *dir_path).error().text, refused);
    EXPECT_EQ(stat_path(pin_, *read_path).error().text, refused);
    EXPECT_EQ(create_dirs(pin_, *dir_path + "/plus").error().text, refused);
    EXPECT_EQ(rename_path(pin_, *read_path, *write_path).error().text, refused);
  }
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/sub/new.txt"));
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/sub/plus"));
  EXPECT_EQ(read_file(root_ + "/outside/sub/a.txt"), "dehors");
}

TEST_F(FolderTest, PathsOutsideThePinnedFolderAreNotOpened) {
  for (const std::string& path : {root_ + "/outside/secret.txt", root_ + "/proj2/y.md", root_,
                                  std::string("/")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_regular_file(pin_, path).error().text, kOutsideFolderText);
    EXPECT_EQ(write_regular_file(pin_, path + "/x", "x", WriteMode::truncate).error().text,
              kOutsideFolderText);
    EXPECT_EQ(DirListing::open(pin_, path).error().text, kOutsideFolderText);
  }
  EXPECT_EQ(read_file(root_ + "/outside/secret.txt"), "secret");
}

TEST_F(FolderTest, PrepareWriteCreatesParentsInsideOnly) {
  auto path = prepare_write(pin_, "new/sub/file.txt");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, proj_ + "/new/sub/file.txt");
  EXPECT_TRUE(stdfs::is_directory(proj_ + "/new/sub"));
  EXPECT_FALSE(stdfs::exists(*path));  // the file itself is not created

  // Through a dangling link nothing is made, neither the link's target nor below it.
  auto dangling = prepare_write(pin_, "dangling/x.txt");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().io.code, ENOENT);
  auto final_link = prepare_write(pin_, "out_missing");
  ASSERT_FALSE(final_link);
  EXPECT_FALSE(stdfs::exists(proj_ + "/nowhere"));
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/missing.txt"));

  auto outside = prepare_write(pin_, "docs/new/x.txt");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().is_outside());
  EXPECT_FALSE(stdfs::exists(root_ + "/outside/new"));

  auto file_in_way = prepare_write(pin_, "notes.txt/x");
  ASSERT_FALSE(file_in_way);
  EXPECT_EQ(file_in_way.error().io.code, ENOTDIR);
}

TEST_F(FolderTest, WritesRefuseWhatIsNotARegularFile) {
  auto fifo = resolve_in_folder(pin_, "fifo");
  ASSERT_TRUE(fifo);
  auto written = write_regular_file(pin_, *fifo, "x", WriteMode::append);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text, "ce n'est pas un fichier ordinaire");
  auto dir = write_regular_file(pin_, proj_ + "/sub", "x", WriteMode::truncate);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, EISDIR);
}

// The names in the folder that begin with `prefix`: what a write may have left beside a file.
std::vector<std::string> names_beginning_with(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename());
  }
  return out;
}

// A whole write replaces the file in one step: when the disk is full the old content stays,
// nothing is left beside it and the failure is reported; a write that succeeds keeps the file's
// permissions.
TEST_F(FolderTest, WholeWritesReplaceTheFileInOneStep) {
  struct Road {
    const char* what;
    std::function<IoResult<void>(const std::string& rel)> write;
    std::function<std::string(const std::string& path)> read_back;
  };
  const std::string text(4096, 'n');
  const Road roads[] = {
      {"text",
       [&](const std::string& rel) -> IoResult<void> {
         auto written = write_text_in_folder(pin_, rel, text);
         if (!written) return std::unexpected(written.error().io);
         return {};
       },
       [](const std::string& path) { return read_file(path); }},
      {"word",
       [&](const std::string& rel) -> IoResult<void> {
         auto path = prepare_write(pin_, rel);
         if (!path) return std::unexpected(path.error().io);
         return write_docx_file(pin_, *path, {"A", "B"});
       },
       [&](const std::string& path) { return read_docx_text(pin_, path).value_or("?"); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.what);
    const std::string path = proj_ + "/cible.txt";
    write_file(path, "ancien");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    IoResult<void> full;
    {
      testing::FileSizeLimit limit(1024);
      full = road.write("cible.txt");
    }
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().code, EFBIG);
    EXPECT_EQ(full.error().text, "File too large (os error 27)");
    EXPECT_EQ(read_file(path), "ancien");
    EXPECT_EQ(names_beginning_with(proj_, ".cible.txt"), std::vector<std::string>{});

    ASSERT_TRUE(road.write("cible.txt"));
    EXPECT_NE(road.read_back(path), "ancien");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_beginning_with(proj_, ".cible.txt"), std::vector<std::string>{});

    // Only the permission bits are kept: a rewritten program does not stay set-user-ID or
    // set-group-ID, as a write in place would not.
    const struct {
      unsigned before, after;
    } modes[] = {{06755, 0755}, {04700, 0700}, {02750, 0750}, {01777, 0777}, {0604, 0604}};
    for (const auto& m : modes) {
      SCOPED_TRACE(m.before);
      ASSERT_EQ(::chmod(path.c_str(), m.before), 0);
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      ASSERT_EQ(st.st_mode & 07777, m.before);
      ASSERT_TRUE(road.write("cible.txt"));
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, m.after);
    }
  }
}

// A writer that dies in the middle of a write (here killed by the file-size signal once it has
// written 1 KiB) leaves the file as it was.
TEST_F(FolderTest, AWriterKilledInTheMiddleLeavesTheOldFile) {
  const std::string path = proj_ + "/cible.txt";
  write_file(path, "ancien");
  const auto write_until_killed = [&] {
    struct rlimit no_core {};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit small {};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    (void)write_text_in_folder(pin_, "cible.txt", std::string(1 << 20, 'n'));
    std::_Exit(0);
  };
  EXPECT_EXIT(write_until_killed(),
      ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(read_file(path), "ancien");
}

TEST_F(FolderTest, ListFolder) {
  const std::string d = proj_ + "/liste";
  for (const char* name : {"B", "a", "\xc3\x89", ".cache"}) write_file(d + "/" + name, "");
  stdfs::create_directory(d + "/vide");
  write_file(d + "/bad\xff", "");
  auto names = list_folder(pin_, "liste");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".cache", "B", "a", "bad\xef\xbf\xbd", "vide",
                                              "\xc3\x89"}));
  auto empty = list_folder(pin_, "liste/vide");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto in = list_folder(pin_, "in");
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, std::vector<std::string>{"a.txt"});

  auto file = list_folder(pin_, "notes.txt");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().io.code, ENOTDIR);
  for (const char* rel : {"docs", "up", "..", "chain1"}) {
    auto out = list_folder(pin_, rel);
    ASSERT_FALSE(out) << rel;
    EXPECT_TRUE(out.error().is_outside()) << rel;
  }
  auto missing = list_folder(pin_, "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io.code, ENOENT);
}

TEST_F(FolderTest, ARemovedFolderIsRefusedByEveryOperation) {
  const std::string gone = root_ + "/gone";
  stdfs::create_directory(gone);
  const ProjectFolder opened = *pin_folder(gone);
  stdfs::remove(gone);
  for (const auto& error :
       {resolve_in_folder(opened, "x").error(), read_text(opened, "x").error(),
        prepare_write(opened, "x").error(), list_folder(opened, "").error(),
        write_text_in_folder(opened, "x", "y").error(), check_folder(opened).error()}) {
    EXPECT_TRUE(error.is_folder_refused());
    EXPECT_EQ(path_error_text(error), folder_gone_text(gone));
  }
  EXPECT_FALSE(stdfs::exists(gone));
}

// --- Word documents ---------------------------------------------------------------------------

// A package whose main part (named by the package relationships) holds `document`.
void write_package(const std::string& path, const std::string& part, const std::string& document) {
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/)" +
      part + R"("/></Relationships>)";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : {std::pair{std::string("_rels/.rels"), &rels},
                                   std::pair{part, &document}}) {
    zip_source_t* s = zip_source_buffer(z, data->data(), data->size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, 0), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::string word_document(const std::string& prefix, const std::string& body) {
  return "<" + prefix + ":document xmlns:" + prefix +
         "=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><" + prefix +
         ":body>" + body + "</" + prefix + ":body></" + prefix + ":document>";
}

TEST_F(FolderTest, DocxWrittenThenReadGivesTheParagraphs) {
  const std::string path = proj_ + "/doc.docx";
  const std::vector<std::string> paragraphs = {
      "Bonjour « le monde » — ça va ?", "  espaces gardés  ", "", "a < b & c > d \"x\" 'y'",
      "deux\nlignes"};
  ASSERT_TRUE(write_docx_file(pin_, path, paragraphs));
  auto text = read_docx_text(pin_, path);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text,
            "Bonjour « le monde » — ça va ?\n  espaces gardés  \n\na < b & c > d \"x\" 'y'\n"
            "deuxlignes");

  // An existing file is replaced whole.
  ASSERT_TRUE(write_docx_file(pin_, path, {"court"}));
  EXPECT_EQ(read_docx_text(pin_, path), IoResult<std::string>("court"));

  ASSERT_TRUE(write_docx_file(pin_, path, {}));
  EXPECT_EQ(read_docx_text(pin_, path), IoResult<std::string>(""));
}

// The bytes of one part of a package.
std::string package_part(const std::string& path, const std::string& part) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return "?";
  std::string out;
  if (zip_file_t* f = zip_fopen(z, part.c_str(), 0)) {
    char buf[4096];
    zip_int64_t n = 0;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

// The first place where a text is not made of characters XML 1.0 allows (tab, line feed,
// carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD, U+10000 to U+10FFFF, as valid UTF-8),
// or none; a character reference counts as such a place, whatever it names.
std::optional<std::size_t> first_place_xml_refuses(std::string_view xml) {
  std::size_t i = 0;
  while (i < xml.size()) {
    const std::size_t at = i;
    const auto b = static_cast<unsigned char>(xml[i]);
    char32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, len = 4;
    } else {
      return at;
    }
    if (i + len > xml.size()) return at;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(xml[i + k]);
      if ((c & 0xC0) != 0x80) return at;
      cp = (cp << 6) | (c & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len]) return at;
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
    if (!allowed || xml.substr(at).starts_with("&#")) return at;
    i += len;
  }
  return std::nullopt;
}

// Characters that XML 1.0 does not allow are dropped, so that every reader opens the document;
// invalid UTF-8 becomes U+FFFD.
TEST_F(FolderTest, DocxDropsCharactersXmlDoesNotAllow) {
  struct Case {
    std::string paragraph;
    std::string read_back;
  };
  const Case cases[] = {
      {"saut\fde page", "sautde page"},
      {std::string("avant\0après", 12), "avantaprès"},
      {"c0 \x01\x08\x0b\x1b\x1f fin", "c0  fin"},
      {"tab\tgardée", "tab\tgardée"},
      {"non-caractères \xEF\xBF\xBE\xEF\xBF\xBF fin", "non-caractères  fin"},
      {"octet \xFF seul", "octet \xEF\xBF\xBD seul"},
      {"suite \xF0\x9F\x98\x80 émoji", "suite \xF0\x9F\x98\x80 émoji"},
  };
  std::vector<std::string> paragraphs;
  std::string expected;
  for (const auto& c : cases) {
    paragraphs.push_back(c.paragraph);
    if (!expected.empty()) expected.push_back('\n');
    expected += c.read_back;
  }
  const std::string path = proj_ + "/caracteres.docx";
  ASSERT_TRUE(write_docx_file(pin_, path, paragraphs));
  const std::string xml = package_part(path, "word/document.xml");
  const auto refused = first_place_xml_refuses(xml);
  EXPECT_EQ(refused, std::nullopt) << xml.substr(refused.value_or(0), 40);
  EXPECT_EQ(read_docx_text(pin_, path).value_or("?"), expected);
}

// Only the main part of a document is read, so only that part is bounded (64 MiB once
// inflated): a package made large by a picture is read; a main part that inflates past the
// bound is refused.
TEST_F(FolderTest, DocxReadingBoundsTheMainPartNotTheFile) {
  const std::size_t bound = std::size_t{64} << 20;
  const auto package = [&](const std::string& path, const std::string& document,
                           const std::string& picture) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : {std::pair{"word/document.xml", &document},
                                     std::pair{"word/media/image1.bin", &picture}}) {
      if (data->empty()) continue;
      zip_source_t* s = zip_source_buffer(z, data->data(), data->size(), 0);
      const zip_int64_t index = zip_file_add(z, name, s, 0);
      ASSERT_GE(index, 0);
      // The picture is stored as it is, so that the file itself is as large as it.
      const bool stored = std::string_view(name).starts_with("word/media/");
      zip_set_file_compression(z, static_cast<zip_uint64_t>(index),
                               stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    ASSERT_EQ(zip_close(z), 0);
  };

  const std::string large = proj_ + "/grand.docx";
  package(large, word_document("w", "<w:p><w:r><w:t>texte</w:t></w:r></w:p>"),
          std::string(bound + 4096, 'i'));
  ASSERT_GT(stdfs::file_size(large), bound);
  EXPECT_EQ(read_docx_text(pin_, large).value_or("?"), "texte");

  const std::string inflating = proj_ + "/gonfle.docx";
  package(inflating, word_document("w", std::string(bound, ' ') + "<w:p/>"), "");
  ASSERT_LT(stdfs::file_size(inflating), bound / 64);
  auto refused = read_docx_text(pin_, inflating);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "docx illisible : partie trop volumineuse");
}

TEST_F(FolderTest, DocxMadeByAnotherWriterReadsDirectRunsOfBodyParagraphsOnly) {
  const std::string fixture = proj_ + "/paragraphs.docx";
  stdfs::copy_file(std::string(TELVA_SOURCE_DIR) + "/tests/files/fixtures/paragraphs.docx", fixture);
  auto text = read_docx_text(pin_, fixture);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text,
            "Premier paragraphe\nABC\nVoir \nAvant  après\n\n  Fin « guillemets » & <signes>  ");
}

TEST_F(FolderTest, DocxFailures) {
  write_file(proj_ + "/faux.docx", "pas un zip");
  auto not_zip = read_docx_text(pin_, proj_ + "/faux.docx");
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().text.starts_with("docx illisible : ")) << not_zip.error().text;

  auto missing = read_docx_text(pin_, proj_ + "/absent.docx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "Fichier ou dossier introuvable (os error 2)");

  // A table followed by one empty paragraph gives the empty text.
  write_package(proj_ + "/t.docx", "word/document.xml",
                word_document("w", "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cellule</w:t></w:r></w:p>"
                                   "</w:tc></w:tr></w:tbl><w:p/>"));
  EXPECT_EQ(read_docx_text(pin_, proj_ + "/t.docx"), IoResult<std::string>(""));

  // Elements are recognised by their namespace, whatever the prefix; the main part is the one
  // the package names.
  write_package(proj_ + "/ns.docx", "doc/main.xml",
                word_document("x", "<x:p><x:r><x:t>A</x:t></x:r></x:p><x:p><x:r><x:t>B</x:t>"
                                   "</x:r></x:p><p><r><t>autre espace</t></r></p>"));
  EXPECT_EQ(read_docx_text(pin_, proj_ + "/ns.docx"), IoResult<std::string>("A\nB"));

  write_package(proj_ + "/bad.docx", "word/document.xml", "<w:document><w:body>");
  auto bad_xml = read_docx_text(pin_, proj_ + "/bad.docx");
  ASSERT_FALSE(bad_xml);
  EXPECT_TRUE(bad_xml.error().text.starts_with("docx illisible : ")) << bad_xml.error().text;

  auto dir = write_docx_file(pin_, proj_ + "/sub", {"x"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, EISDIR);
}

}  // namespace
}  // namespace telva::files
