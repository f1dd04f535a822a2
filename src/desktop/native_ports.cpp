/*
 * Shows message dialogs and folder choosers, opens addresses and paths, and quits or re-executes
 * the process. Blocking dialog calls go through blocking_dialog to show_dialog, and the answer
 * returns through the "response" signal to a nested loop or a future, depending on the calling
 * thread. GTK work reaches its thread through post_to_main or call_on_main, so callers on other
 * threads depend on a running main loop. For scripted runs, a process-wide responder answers
 * dialogs, one picker reads its folder from a file and one opener writes a log instead of opening.
 */
#include "desktop/native_ports.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>

#include "core/diag.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "desktop/main_thread.hpp"
#include "shell/opener_scope.hpp"

namespace telva::desktop {
namespace {

GtkMessageType message_type(DialogLevel level, bool question) {
  // The level outranks the button count: a warning with two buttons keeps the warning type, and
  // only the remaining levels tell a question from information.
  if (level == DialogLevel::error) return GTK_MESSAGE_ERROR;
  if (level == DialogLevel::warning) return GTK_MESSAGE_WARNING;
  return question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
}

// A button label is a mnemonic label for GTK: a literal "_" is written "__".
std::string mnemonic_escaped(const std::string& label) {
  std::string out;
  for (char c : label) {
    out += c;
    // "a_b" becomes "a__b", which GTK draws as "a_b"; undoubled, the underscore would vanish and
    // make "b" the shortcut key.
    if (c == '_') out += '_';
  }
  return out;
}

// Owned by the dialog's response handler. A dialog destroyed without an answer (its parent
// went away) still answers: closed.
struct DialogDone {
  std::function<void(std::optional<std::size_t>)> done;
  std::size_t buttons = 0;
  ~DialogDone() {
    if (done) done(std::nullopt);
  }
};

void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<DialogDone*>(data);
  std::optional<std::size_t> answer;
  // Button responses are indices from 0, while GTK's own responses are negative. With two buttons,
  // 0 and 1 pass; closing the window, or a scripted 7, leaves the answer empty.
  if (response >= 0 && static_cast<std::size_t>(response) < state->buttons) {
    answer = static_cast<std::size_t>(response);
  }
  // Destroying the dialog releases this handler and with it `state`, whose destructor answers
  // nullopt if `done` is still set. Moving `done` out and clearing it first keeps the answer
  // single; the explicit null is needed because a moved-from std::function need not be empty.
  auto done = std::move(state->done);
  state->done = nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(answer);
}

void free_dialog_done(gpointer data, GClosure*) { delete static_cast<DialogDone*>(data); }

DialogResponder& responder() {
  static DialogResponder r;  // set once at start, before the loop runs
  return r;
}

// Runs a dialog to its answer: waits off the GTK thread, runs a nested loop on it. The button
// `default_button` has the focus and answers the Enter key.
std::optional<std::size_t> blocking_dialog(const ParentWindow& parent, std::string title,
                                           std::string text, DialogLevel level,
                                           std::vector<std::string> buttons,
                                           std::size_t default_button = 0) {
  // Waiting on a future here would block the very loop that must deliver the click. The nested
  // loop keeps dispatching events, and capturing `answer` by reference works because this frame
  // stays until the callback quits the loop.
  if (on_main_thread()) {
    std::optional<std::size_t> answer;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    show_dialog(
        parent ? parent() : nullptr, title, text, level, buttons,
        [&answer, loop](std::optional<std::size_t> a) {
          answer = a;
          g_main_loop_quit(loop);
        },
        default_button);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return answer;
  }
  // Shared because std::function needs copyable captures and a promise can only be moved.
  auto promise = std::make_shared<std::promise<std::optional<std::size_t>>>();
  auto answer = promise->get_future();
  post_to_main([parent, title = std::move(title), text = std::move(text), level,
                buttons = std::move(buttons), promise, default_button] {
    show_dialog(
        parent ? parent() : nullptr, title, text, level, buttons,
        [promise](std::optional<std::size_t> a) { promise->set_value(a); }, default_button);
  });
  return answer.get();
}

// The Enter key pressed and released on `window`, through GTK's own handling of keys: what it
// activates is what the user's Enter would.
void press_enter(GtkWidget* window) {
  GdkWindow* surface = gtk_widget_get_window(window);
  // A window that is not realized has no GdkWindow, so there is nothing to send the key to.
  if (!surface) return;
  GdkDisplay* display = gdk_window_get_display(surface);
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // Looks up the physical key that produces Return in the current keymap; the code stays 0 when
  // there is none. The returned array is ours to free.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Return, &keys,
                                        &n) &&
      n > 0) {
    keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference on the event's window, so each event must hold one of its
    // own.
    event->key.window = GDK_WINDOW(g_object_ref(surface));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_Return;
    event->key.hardware_keycode = keycode;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

Status show_uri(GtkWindow* parent, const std::string& uri, std::string_view what) {
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(parent, uri.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string message = "Impossible d'ouvrir « " + std::string(what) + " » : " +
                          (error && error->message ? error->message : "erreur inconnue");
    if (error) g_error_free(error);
    return fail(std::move(message));
  }
  return {};
}

}  // namespace

void show_dialog(GtkWindow* parent, const std::string& title, const std::string& text,
                 DialogLevel level, const std::vector<std::string>& buttons,
                 std::function<void(std::optional<std::size_t>)> done,
                 std::size_t default_button) {
  const bool question = buttons.size() > 1;
  // Without a title the text moves up to the main line, and the secondary text is then left unset
  // so that it does not appear twice.
  const std::string& primary = title.empty() ? text : title;
  // The text goes in as an argument of "%s", so that a percent sign in it is not read as a format
  // directive.
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, parent ? GTK_DIALOG_DESTROY_WITH_PARENT : GtkDialogFlags(0),
                             message_type(level, question), GTK_BUTTONS_NONE, "%s", primary.c_str());
  if (!title.empty() && !text.empty()) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  }
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // The response id is the button's index, which on_dialog_response hands back as the answer.
    gtk_dialog_add_button(GTK_DIALOG(dialog), mnemonic_escaped(buttons[i]).c_str(),
                          static_cast<gint>(i));
  }
  if (default_button < buttons.size()) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(default_button));
  }
  // Ownership of the DialogDone passes to the signal connection; free_dialog_done deletes it when
  // the connection goes, whether or not a response came.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response),
                        new DialogDone{std::move(done), buttons.size()}, free_dialog_done,
                        GConnectFlags(0));
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  if (responder()) {
    if (auto response = responder()(title, text, buttons)) {
      // This reference keeps the pointer valid until the job runs, even if the parent has
      // destroyed the dialog by then; the visibility test skips a dialog that is already gone.
      g_object_ref(dialog);
      // Posted rather than sent at once: on the GTK thread blocking_dialog starts its loop only
      // after show_dialog returns, and a quit issued before that would be lost, leaving the loop
      // running.
      post_to_main([dialog, r = *response] {
        if (gtk_widget_get_visible(dialog)) {
          if (r == kPressEnter) {
            press_enter(dialog);
          } else {
            gtk_dialog_response(GTK_DIALOG(dialog), r);
          }
        }
        g_object_unref(dialog);
      });
    }
  }
}

void set_dialog_responder(DialogResponder r) { responder() = std::move(r); }

DialogResponder recording_responder(std::filesystem::path dir) {
  // The lambda is copied along with its std::function, which a mutex member would forbid; the
  // copies share this one lock, which keeps a record and the reading of its answer together.
  auto mu = std::make_shared<std::mutex>();
  return [dir = std::move(dir), mu](const std::string& title, const std::string& text,
                                    const std::vector<std::string>& buttons) -> std::optional<int> {
    std::lock_guard lock(*mu);
    const std::string line =
        json::dump(Json{{"title", title}, {"text", text}, {"buttons", buttons}}) + "\n";
    const int fd = ::open((dir / "shown.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                          0600);
    // Recording is best effort: a failed open or short write does not stop the answer from being
    // read.
    if (fd >= 0) {
      if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        diag::write(diag::kApp, "journal des dialogues : écriture incomplète");
      }
      ::close(fd);
    }
    auto answer = fs::read_if_exists(dir / "answer", 64);
    if (!answer || !*answer) return std::nullopt;
    const std::string_view a = text::trim_ascii(**answer);
    if (a == "close") return GTK_RESPONSE_DELETE_EVENT;
    if (a == "enter") return kPressEnter;
    int index = -1;
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), index);
    // The whole text must be a non-negative number: "1" picks the second button, while "1x", "-1"
    // and an empty text leave the dialog open.
    if (ec != std::errc() || p != a.data() + a.size() || index < 0) return std::nullopt;
    return index;
  };
}

// --- Dialogs ---------------------------------------------------------------------------------

void NativeDialogs::message(std::string_view title, std::string_view text, DialogLevel level) {
  blocking_dialog(parent_, std::string(title), std::string(text), level, {"OK"});
}

// « Non », the answer that changes nothing, has the focus and answers Enter.
bool NativeDialogs::ask_yes_no(std::string_view title, std::string_view text, DialogLevel level) {
  // Index 0 is « Oui ». Closing the dialog gives nullopt, which differs from 0 and so counts as a
  // no.
  return blocking_dialog(parent_, std::string(title), std::string(text), level, {"Oui", "Non"},
                         1) == std::optional<std::size_t>(0);
}

std::optional<std::size_t> NativeDialogs::ask(std::string_view title, std::string_view text,
                                              DialogLevel level,
                                              const std::vector<std::string>& buttons) {
  return blocking_dialog(parent_, std::string(title), std::string(text), level, buttons);
}

// --- Folder picker ---------------------------------------------------------------------------

namespace {
struct PickState {
  std::function<void(std::optional<std::string>)> done;
};

void on_pick_response(GtkNativeDialog* native, gint response, gpointer data) {
  // Takes back the state allocated in pick_folder, so it is freed on return, after `done` has been
  // called.
  std::unique_ptr<PickState> state(static_cast<PickState*>(data));
  std::optional<std::string> folder;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
      folder = std::string(path);
      g_free(path);
    } else {
      diag::write(diag::kApp, "sélecteur de dossier : l'emplacement choisi n'est pas local");
    }
  }
  // `data` is about to be freed, so the handler must not fire again with it.
  g_signal_handlers_disconnect_by_data(native, data);
  // Releases the reference obtained at creation, which kept the chooser alive while it was shown.
  g_object_unref(native);
  if (state->done) state->done(std::move(folder));
}
}  // namespace

void NativeFolderPicker::pick_folder(std::function<void(std::optional<std::string>)> done) {
  // The parent is looked up when the job runs, on the GTK thread. The captures are copies, so the
  // job does not depend on this picker still existing; `mutable` lets `done` be moved into the
  // state.
  post_to_main([parent = parent_, done = std::move(done)]() mutable {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        nullptr, parent ? parent() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
        nullptr);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), FALSE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect(native, "response", G_CALLBACK(on_pick_response),
                     new PickState{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

void ScriptedFolderPicker::pick_folder(std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> folder;
  if (auto content = fs::read_if_exists(file_, 64 * 1024); content && *content) {
    std::string_view line = **content;
    // Without a newline find gives npos and the whole content is kept. "/a\n/b" answers "/a"; a
    // blank first line answers nullopt.
    line = line.substr(0, line.find('\n'));
    line = text::trim_ascii(line);
    if (!line.empty()) folder = std::string(line);
  }
  // Called before pick_folder returns, on the caller's own thread, unlike the native picker.
  done(std::move(folder));
}

// --- Opener ----------------------------------------------------------------------------------

Status GioOpener::open_url(std::string_view url) {
  if (!shell::in_opener_scope(url)) {
    return fail("Adresse refusée : seules les adresses http, https, mailto et tel s'ouvrent.");
  }
  // Capturing `this` is sound because call_on_main returns only after the lambda has run.
  return call_on_main([this, uri = std::string(url)] {
    return show_uri(parent_ ? parent_() : nullptr, uri, uri);
  });
}

Status GioOpener::open_path(std::string_view path) {
  // GFile would resolve a relative path against the process's working directory, so it is refused
  // first.
  if (path.empty() || path.front() != '/') {
    return fail("Impossible d'ouvrir « " + std::string(path) + " » : chemin non absolu.");
  }
  return call_on_main([this, p = std::string(path)]() -> Status {
    GFile* file = g_file_new_for_path(p.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);
    std::string u = uri ? uri : "";
    g_free(uri);
    return show_uri(parent_ ? parent_() : nullptr, u, p);
  });
}

Status RecordingOpener::record(std::string_view kind, std::string_view value) {
  std::lock_guard lock(mu_);
  std::string line;
  line.append(kind).append(" ").append(value).append("\n");
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail("journal de l'ouvreur : " + fs::errno_text(errno));
  // The line goes out in a single append, and a short write is reported as a failure.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) return fail("journal de l'ouvreur : écriture incomplète");
  return {};
}

Status RecordingOpener::open_url(std::string_view url) {
  if (!shell::in_opener_scope(url)) {
    return fail("Adresse refusée : seules les adresses http, https, mailto et tel s'ouvrent.");
  }
  return record("url", url);
}

Status RecordingOpener::open_path(std::string_view path) { return record("path", path); }

// --- Application control ---------------------------------------------------------------------

void NativeAppControl::exit(int code) {
  if (on_main_thread()) {
    quit_(code);
  } else {
    // Off the GTK thread this returns before the quit has happened; the job holds its own copy of
    // `quit_`.
    post_to_main([quit = quit_, code] { quit(code); });
  }
}

void NativeAppControl::restart() {
  post_to_main([program = program_, argv = argv_] {
    // Nothing of this process may leak into the new one.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback when the system call is refused. Numbers that are not open fail F_GETFD and are
      // skipped. Descriptors are marked rather than closed, so they remain usable if execv fails.
      for (int fd = 3; fd < 65536; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    std::vector<char*> args;
    // The pointers refer to strings held by the job's `argv`, which outlives the call; execv
    // requires the closing null.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Replacing the process image discards unflushed stdio buffers, so they are written out first.
    std::fflush(nullptr);
    ::execv(program.c_str(), args.data());
    // Reached only when execv fails; the current process then carries on.
    diag::write(diag::kApp, "redémarrage impossible : " + fs::errno_text(errno));
  });
}

}  // namespace telva::desktop
