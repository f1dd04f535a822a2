#include "core/fs.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/process.hpp"
#include "core/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace telva::fs {
namespace {

void on_signal(int) {}

// Reads everything from `fd` until the writer closes it. A few times while the pipe is full
// (the writer blocked), the writer is interrupted by signals: the first cuts its write short,
// the next ones find it blocked before it wrote anything.
std::string read_interrupting(int fd, pthread_t writer) {
  std::string got;
  char buf[4096];
  int rounds = 0;
  for (;;) {
    int queued = 0;
    if (rounds < 5 && ::ioctl(fd, FIONREAD, &queued) == 0 &&
        queued >= ::fcntl(fd, F_GETPIPE_SZ)) {
      for (int k = 0; k < 10; ++k) {
        pthread_kill(writer, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ++rounds;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(WriteAll, GoesOnAfterShortWritesAndInterruptions) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = on_signal;  // without SA_RESTART: a blocked write is interrupted
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  for (bool as_status : {false, true}) {
    SCOPED_TRACE(as_status ? "Status" : "errno");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Fd r(fds[0]);
    Fd w(fds[1]);
    int err = -1;
    bool ok = false;
    std::thread writer([&] {
      if (as_status) {
        ok = write_all(w.get(), data).has_value();
      } else {
        err = write_all_errno(w.get(), data);
      }
      w.reset();
    });
    const std::string got = read_interrupting(r.get(), writer.native_handle());
    writer.join();
    if (as_status) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

TEST(WriteAll, AFailedWriteGivesItsError) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Fd r(fds[0]);
  Fd w(fds[1]);
  EXPECT_EQ(write_all_errno(r.get(), "x"), EBADF) << "a pipe's reading end";
  auto st = write_all(r.get(), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), errno_text(EBADF));
  EXPECT_EQ(write_all_errno(-1, ""), 0) << "nothing to write, nothing written";
}

// The common causes that reach the user are said in French: a full disk, a refused permission,
// a missing file, a name too long, with the system's number, or before the database's own words. The others
// keep the system's or the database's words.
TEST(SystemCauses, TheCommonOnesInFrench) {
  testing::TempDir dir;
  {
    auto seed = sql::Database::open((dir / "lecture.db").string());
    ASSERT_TRUE(seed) << seed.error();
    ASSERT_TRUE(seed->exec("CREATE TABLE t (v TEXT)"));
  }
  const auto not_executable = dir / "outil";
  testing::write_file(not_executable, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(not_executable.c_str(), 0600), 0);
  const auto spawn_text = [](const std::filesystem::path& program) {
    auto child = process::spawn({.program = program});
    return child ? std::string("lancé") : child.error();
  };
  struct Case {
    const char* what;
    std::function<std::string()> cause;
    std::string text;
  };
  const Case cases[] = {
      {"a full disk",
       [] {
         Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
         auto st = write_all(full.get(), "x");
         return st ? std::string("écrit") : st.error();
       },
       "Plus d’espace libre sur le disque (os error 28)"},
      {"a program that may not run", [&] { return spawn_text(not_executable); },
       "Permission refusée (os error 13)"},
      {"a missing program", [&] { return spawn_text(dir / "absent"); },
       "Fichier ou dossier introuvable (os error 2)"},
      {"a name too long", [&] { return spawn_text(dir / std::string(300, 'n')); },
       "Nom de fichier trop long (os error 36)"},
      {"an operation refused", [] { return errno_text(EPERM); },
       "Opération non permise (os error 1)"},
      {"any other cause", [] { return errno_text(EISDIR); }, "Is a directory (os error 21)"},
      {"a full database disk",
       [&] {
         auto db = sql::Database::open((dir / "plein.db").string());
         if (!db) return db.error();
         if (auto st = db->exec("CREATE TABLE t (v BLOB); PRAGMA max_page_count = 3"); !st) {
           return st.error();
         }
         auto st = db->execute("INSERT INTO t VALUES (zeroblob(100000))");
         return st ? std::string("écrit") : st.error();
       },
       "Plus d’espace libre sur le disque (database or disk is full)"},
      {"a refused database write",
       [&] {
         auto db = sql::Database::open("file:" + (dir / "lecture.db").string() + "?mode=ro");
         if (!db) return db.error();
         auto st = db->exec("INSERT INTO t VALUES ('x')");
         return st ? std::string("écrit") : st.error();
       },
       "Écriture refusée (attempt to write a readonly database)"},
      {"a database that cannot be opened",
       [&] {
         auto db = sql::Database::open((dir / "absent/base.db").string());
         return db ? std::string("ouvert") : db.error();
       },
       "Fichier de base de données impossible à ouvrir (unable to open database file)"},
      {"any other database cause",
       [] {
         auto db = sql::Database::open_memory();
         auto st = db->prepare("SELEC 1");
         return st ? std::string("préparé") : st.error();
       },
       "near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.cause(), c.text);
  }
  EXPECT_EQ(error_code_text(std::make_error_code(std::errc::no_space_on_device)),
            "Plus d’espace libre sur le disque (os error 28)");
  EXPECT_EQ(error_code_text(std::error_code(ENOENT, std::system_category())),
            "Fichier ou dossier introuvable (os error 2)");
}

TEST(StartsWithComponents, WholeNamesOnly) {
  struct Case {
    const char* path;
    const char* folder;
    bool under;
  };
  const Case cases[] = {
      {"/a/proj", "/a/proj", true},
      {"/a/proj/x/y.txt", "/a/proj", true},
      {"/a/proj/", "/a/proj", true},
      {"/a//proj/./x", "/a/proj/", true},
      {"/a/proj2", "/a/proj", false},
      {"/a/proj2/x", "/a/proj", false},
      {"/a/pro", "/a/proj", false},
      {"/a", "/a/proj", false},
      {"/b/proj/x", "/a/proj", false},
      {"/anything", "/", true},
      {"/", "/", true},
      {"a/proj/x", "a/proj", true},
      // Taken literally: resolving ".." is the caller's part.
      {"/a/proj/../secret", "/a/proj", true},
      {"/a/../proj/x", "/a/proj", false},
      // An absolute path is never under a relative folder, nor the other way round.
      {"a/proj/x", "/a/proj", false},
      {"/a/proj/x", "a/proj", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(starts_with_components(c.path, c.folder), c.under) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace telva::fs
