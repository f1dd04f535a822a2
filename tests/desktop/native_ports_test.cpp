/*
 * Tests the GTK side of the desktop ports: dialogs, opening addresses and paths, and restarting or
 * exiting the application. The dialog tests are disabled in a normal run; one ordinary test starts
 * this same program again under a virtual display and runs them there. In them, the test's thread
 * plays the GTK thread and turns the loop, while a worker, a timer or a responder supplies the
 * other side of the exchange. The remaining tests need no display and use recorded files, a forked
 * child or the default main context.
 */
#include "desktop/native_ports.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fcntl.h>
#include <future>
#include <thread>

#include "desktop/main_thread.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace telva::desktop {
namespace {

// --- Tests that need a display: run by DialogsUnderXvfb below in a child process -----------

// The visible message dialog, if any.
GtkDialog* shown_dialog() {
  // The list belongs to the caller but the windows in it do not, so only the list is freed below.
  GList* all = gtk_window_list_toplevels();
  GtkDialog* found = nullptr;
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_DIALOG(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// What a dialog displays, copied out so that it can be checked after the dialog is gone.
struct Seen {
  std::string primary;
  std::string secondary;
  std::vector<std::string> buttons;
};

// Buttons are looked up by response number, from 0 until none is found. This works because a
// dialog numbers its buttons by their position, which is also the answer that `ask` returns.
Seen describe(GtkDialog* dialog) {
  Seen seen;
  gchar* text = nullptr;
  gchar* secondary = nullptr;
  // g_object_get hands over newly allocated strings, or null for an unset text; hence the
  // fallbacks and the two g_free calls.
  g_object_get(dialog, "text", &text, "secondary-text", &secondary, nullptr);
  seen.primary = text ? text : "";
  seen.secondary = secondary ? secondary : "";
  g_free(text);
  g_free(secondary);
  for (int i = 0;; ++i) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, i);
    if (!button) break;
    seen.buttons.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  return seen;
}

// Runs the GTK loop until `answer` is ready, answering the dialog that appears with `response`.
template <class T>
T answer_from_loop(std::future<T>& answer, int response, Seen* seen) {
  // The response is sent once only, because the loop goes on turning until the worker has received
  // the answer and the future is ready.
  bool responded = false;
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // The iteration does not block: a future becoming ready does not wake the GTK loop, so this
    // thread has to poll both.
    g_main_context_iteration(nullptr, FALSE);
    if (!responded) {
      if (GtkDialog* d = shown_dialog()) {
        if (seen) *seen = describe(d);
        gtk_dialog_response(d, response);
        responded = true;
      }
    }
    if (g_get_monotonic_time() > deadline) {
      ADD_FAILURE() << "no answer";
      // Returning would not end the test: a future from std::async waits for its thread when
      // destroyed, and that thread is still waiting for the dialog.
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return answer.get();
}

// GoogleTest skips a suite whose name starts with DISABLED_ unless it is told to run disabled
// tests too, which run_under_xvfb does.
class DISABLED_Display : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    // The thread running the test is declared the GTK thread, so calls made from std::async
    // threads take the cross-thread path and direct calls the nested loop.
    mark_main_thread();
  }
  // The callback supplies the parent window; here there is none.
  NativeDialogs dialogs{[] { return static_cast<GtkWindow*>(nullptr); }};
};

TEST_F(DISABLED_Display, WorkerThreadsWaitForTheAnswer) {
  struct Case {
    int response;
    std::optional<std::size_t> expected;
  };
  // A response is the index of the pressed button, so 2 gives the third one. Closing the window
  // gives no index at all.
  const Case cases[] = {{0, 0}, {2, 2}, {GTK_RESPONSE_DELETE_EVENT, std::nullopt}};
  for (const auto& c : cases) {
    // The worker blocks inside `ask` while this thread shows and answers the dialog, so the call
    // has to be made from another thread.
    auto answer = std::async(std::launch::async, [this] {
      return dialogs.ask("Mise à jour", "Redémarrer maintenant ?", DialogLevel::info,
                         {"Redémarrer", "Plus tard", "Ne_jamais"});
    });
    Seen seen;
    EXPECT_EQ(answer_from_loop(answer, c.response, &seen), c.expected) << c.response;
    EXPECT_EQ(seen.primary, "Mise à jour");
    EXPECT_EQ(seen.secondary, "Redémarrer maintenant ?");
    // GTK reads a single underscore in a button label as the mark of a shortcut key, so
    // "Ne_jamais" is doubled to "Ne__jamais" to display as written.
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Redémarrer", "Plus tard", "Ne__jamais"}));
  }

  struct YesNo {
    int response;
    bool expected;
  };
  // Button 0 is « Oui » and button 1 « Non »; closing the window counts as a no.
  for (const auto& c : {YesNo{0, true}, YesNo{1, false}, YesNo{GTK_RESPONSE_DELETE_EVENT, false}}) {
    auto answer = std::async(std::launch::async, [this] {
      return dialogs.ask_yes_no("Question", "Continuer ?", DialogLevel::warning);
    });
    Seen seen;
    EXPECT_EQ(answer_from_loop(answer, c.response, &seen), c.expected) << c.response;
    EXPECT_EQ(seen.buttons, (std::vector<std::string>{"Oui", "Non"}));
  }

  auto shown = std::async(std::launch::async, [this] {
    dialogs.message("", "Une seule ligne", DialogLevel::error);
    return true;
  });
  Seen seen;
  EXPECT_TRUE(answer_from_loop(shown, 0, &seen));
  // With an empty title, the text moves up to the primary line and the secondary one stays empty.
  EXPECT_EQ(seen.primary, "Une seule ligne");
  EXPECT_EQ(seen.secondary, "");
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"OK"});
}

// On the GTK thread itself the call runs a nested loop instead of deadlocking.
TEST_F(DISABLED_Display, TheGtkThreadGetsItsAnswerFromANestedLoop) {
  std::atomic<int> polls{0};
  // `ask` keeps this thread busy until it has an answer, so only a source run by its nested loop
  // can give one. The timer looks for the dialog every 10 ms, presses button 1 and then removes
  // itself.
  guint source = g_timeout_add(10, [](gpointer data) -> gboolean {
    ++*static_cast<std::atomic<int>*>(data);
    if (GtkDialog* d = shown_dialog()) {
      gtk_dialog_response(d, 1);
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }, &polls);
  auto answer = dialogs.ask("Titre", "Texte", DialogLevel::info, {"A", "B"});
  EXPECT_EQ(answer, std::optional<std::size_t>(1));
  EXPECT_GT(polls.load(), 0);
  // Removal by user data does nothing if the timer has already gone, and otherwise keeps it from
  // using `polls` after the test returns.
  g_source_remove_by_user_data(&polls);
  (void)source;
}

// A dialog destroyed without an answer (its parent window closed) still answers: closed.
TEST_F(DISABLED_Display, ADialogDestroyedWithoutAnAnswerCountsAsClosed) {
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  // The outer optional tells whether the callback ran, the inner one what it was given. Closed is
  // therefore an outer value holding nullopt, distinct from no call at all.
  std::optional<std::optional<std::size_t>> answer;
  show_dialog(GTK_WINDOW(parent), "T", "X", DialogLevel::info, {"A", "B"},
              [&answer](std::optional<std::size_t> a) { answer = a; });
  // Pending events are handled first, so that the dialog is visible before its parent is
  // destroyed.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_NE(shown_dialog(), nullptr);
  gtk_widget_destroy(parent);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, std::nullopt);
}

// The Enter key answers the dialog's default button, which has the focus: the first one unless
// another is named.
TEST_F(DISABLED_Display, EnterAnswersTheDefaultButton) {
  // The responder asks for the Enter key instead of naming a button, so the answer depends on
  // which button is the default.
  set_dialog_responder([](const std::string&, const std::string&,
                          const std::vector<std::string>&) -> std::optional<int> {
    return kPressEnter;
  });
  struct Case {
    std::vector<std::string> buttons;
    std::optional<std::size_t> default_button;
    std::size_t expected;
  };
  const Case cases[] = {
      {{"OK", "Annuler"}, std::nullopt, 0},
      {{"OK", "Annuler"}, 1, 1},
      {{"Oui", "Peut-être", "Non"}, 2, 2},
  };
  for (const auto& c : cases) {
    std::optional<std::optional<std::size_t>> answer;
    auto done = [&answer](std::optional<std::size_t> a) { answer = a; };
    if (c.default_button) {
      show_dialog(nullptr, "", "Continuer ?", DialogLevel::info, c.buttons, done, *c.default_button);
    } else {
      // The last argument is left out here to test its default value, which is the first button.
      show_dialog(nullptr, "", "Continuer ?", DialogLevel::info, c.buttons, done);
    }
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!answer && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
    ASSERT_TRUE(answer.has_value()) << c.expected;
    EXPECT_EQ(*answer, std::optional<std::size_t>(c.expected));
  }
  // The responder is shared by the whole process, so it is cleared for the tests that follow.
  set_dialog_responder(nullptr);
}

// A Yes/No question (the write approval's) gives the focus and the Enter key to « Non »: an
// Enter pressed once too often changes nothing.
TEST_F(DISABLED_Display, EnterOnAYesNoQuestionAnswersNo) {
  // A false answer alone would prove little, since closing the dialog gives false as well. The
  // focus is therefore checked before Enter is pressed.
  std::atomic<bool> focus_on_no{false};
  set_dialog_responder([&focus_on_no](const std::string&, const std::string&,
                                      const std::vector<std::string>& buttons) -> std::optional<int> {
    if (GtkDialog* d = shown_dialog()) {
      GtkWidget* no = gtk_dialog_get_widget_for_response(d, 1);
      focus_on_no = buttons == std::vector<std::string>{"Oui", "Non"} && no &&
                    gtk_window_get_focus(GTK_WINDOW(d)) == no;
    }
    return kPressEnter;
  });
  auto answer = std::async(std::launch::async, [this] {
    return dialogs.ask_yes_no("Validation requise", "Écrire le fichier ?", DialogLevel::warning);
  });
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready &&
         g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_FALSE(answer.get());
  EXPECT_TRUE(focus_on_no.load());
  set_dialog_responder(nullptr);
}

// --- Tests without a display ----------------------------------------------------------------

TEST(RecordingOpener, RecordsWhatWouldBeOpenedAndKeepsTheScope) {
  testing::TempDir dir;
  RecordingOpener opener(dir / "opened.txt");
  EXPECT_TRUE(opener.open_url("https://example.org/a b"));
  auto refused = opener.open_url("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Adresse refusée : seules les adresses http, https, mailto et tel s'ouvrent.");
  EXPECT_TRUE(opener.open_path("/home/u/Projet"));
  // The refused address left no line: the scope is checked before anything is recorded.
  EXPECT_EQ(testing::read_file(dir / "opened.txt"),
            "url https://example.org/a b\npath /home/u/Projet\n");
  // The record cannot be created in a folder that does not exist, and the failure is reported to
  // the caller.
  RecordingOpener nowhere(dir / "missing" / "opened.txt");
  EXPECT_FALSE(nowhere.open_url("https://example.org"));
}

TEST(GioOpener, RefusesAddressesOutsideItsScopeBeforeAnyDesktopCall) {
  GioOpener opener([] { return static_cast<GtkWindow*>(nullptr); });
  for (const char* url : {"file:///etc/passwd", "ftp://example.org", "javascript:x", ""}) {
    EXPECT_FALSE(opener.open_url(url)) << url;
  }
  // An absolute path is required.
  EXPECT_FALSE(opener.open_path("relative/path"));
}

// Restart replaces the process with the installed program, given the same arguments, and no
// descriptor of the old process survives into the new one.
TEST(NativeAppControl, RestartExecsTheProgramWithEveryDescriptorClosed) {
  testing::TempDir dir;
  const std::string out = (dir / "out").string();
  std::fflush(nullptr);  // nothing buffered may be written twice by the child
  // The restart replaces the process that calls it, so a child makes the call and the test
  // survives to check the result. The child leaves through _exit, without running the parent's
  // cleanup, and its codes 10, 11 and 12 tell which step failed.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without O_CLOEXEC the descriptor would pass through exec by itself, so the script finds it
    // closed only if the restart closes it.
    const int leaked = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);  // no O_CLOEXEC
    if (leaked < 0) _exit(10);
    // Standard output is a second descriptor on the same file, and the script writes its findings
    // through it.
    if (::dup2(leaked, 1) < 0) _exit(11);
    mark_main_thread();
    // With `sh -c`, the arguments after the script become $0 and $1, here "zéro" and "un". The
    // output "zéro|un|closed" thus proves both the arguments and the closed descriptor.
    const std::string script = "printf '%s|%s|' \"$0\" \"$1\"; if [ -e /proc/self/fd/" +
                               std::to_string(leaked) + " ]; then echo open; else echo closed; fi";
    NativeAppControl control([](int) {}, "/bin/sh", {"sh", "-c", script, "zéro", "un"});
    control.restart();
    // The loop gets up to 1000 turns of 5 ms, about five seconds, to carry out the restart.
    for (int i = 0; i < 1000; ++i) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    _exit(12);  // the exec did not happen
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::read_file(dir / "out"), "zéro|un|closed\n");
}

// Exit hands the code to the loop's owner: at once on the GTK thread, through the loop
// elsewhere.
TEST(NativeAppControl, ExitReachesTheLoopOnTheGtkThread) {
  mark_main_thread();
  std::vector<std::pair<int, bool>> quits;  // code, on the GTK thread
  NativeAppControl control([&quits](int code) { quits.emplace_back(code, on_main_thread()); },
                           "/bin/false", {});
  control.exit(3);
  ASSERT_EQ(quits.size(), 1u);
  // The join makes sure the request has been made before the count is checked, so a count of 1
  // means queued and not late.
  std::thread([&control] { control.exit(1); }).join();
  EXPECT_EQ(quits.size(), 1u);  // not yet: it waits for the loop
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(quits, (std::vector<std::pair<int, bool>>{{3, true}, {1, true}}));
}

// Runs the tests matching `filter` in a new copy of this program on a virtual X display. It
// returns what they printed and stores the wait status, or -1 when xvfb-run cannot be started.
std::string run_under_xvfb(const std::string& filter, int* status) {
  testing::TempDir dir;
  // The link is resolved here because in another process it would name that process's program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = (dir / "log").string();
  std::vector<std::string> argv = {"xvfb-run", "-a", self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=" + filter};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    // The real display is withheld, Wayland included, so that GTK can only reach the virtual one.
    if (entry.starts_with("DISPLAY=") || entry.starts_with("WAYLAND_DISPLAY=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("NO_AT_BRIDGE=1");
  // Home, cache, data and settings all point into the temporary folder, away from those of the
  // person running the tests.
  env.push_back("HOME=" + dir.path().string());
  env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error joins standard output after the log is opened on it, so both end up in the log
  // in order.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // These arrays point into the strings of `argv` and `env`, which must not change until the spawn
  // is done. Each ends with the null pointer that the call requires.
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *status = -1;
    return "cannot start xvfb-run";
  }
  waitpid(pid, status, 0);
  return testing::read_file(dir / "log");
}

TEST(NativeDialogs, UnderXvfb) {
  int status = 0;
  const std::string output = run_under_xvfb("DISABLED_Display.*", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // The count is checked as well as the status, because a filter matching no test also exits with
  // 0. It has to follow the number of tests in the fixture.
  EXPECT_NE(output.find("[  PASSED  ] 5 tests"), std::string::npos) << output;
}

}  // namespace
}  // namespace telva::desktop
