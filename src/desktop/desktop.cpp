/*
 * Shows the application's page in one GTK window, its files served from the asset table under a
 * private scheme. Calls from the page arrive as JSON text and pass through on_message to the
 * command handler or the opener; the answer goes back on the GTK thread, whichever thread gave it.
 * Events travel the other way through PageEvents. One Impl holds the window, the web view and the
 * services, and the signal handlers get it as a raw pointer. Desktop::create marks the main thread
 * and builds everything; run then loads the page and blocks until quit.
 */
#include "desktop/desktop.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "core/diag.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "desktop/bridge_scripts.hpp"
#include "desktop/reply_text.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/native_ports.hpp"
#include "shell/asset_table.hpp"

namespace telva::desktop {
namespace {

constexpr const char* kScheme = "telva";
// The host "app" also stands in on_scheme_request and in the allow list of the injected scripts;
// the three must change together.
constexpr std::string_view kOrigin = "telva://app";

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return false;
  uri.remove_prefix(kOrigin.size());
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

// The value is pasted in without being parsed, so it must already be valid JSON. An empty one
// becomes null: id 7 with "" gives {"id":7,"ok":true,"value":null}.
std::string reply_ok(std::int64_t id, std::string_view value_json) {
  std::string out = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":";
  out += value_json.empty() ? std::string_view("null") : value_json;
  out += "}";
  return out;
}

// Unlike the value of reply_ok, the message is plain text; dumping it as a JSON string escapes its
// quotes and line breaks.
std::string reply_error(std::int64_t id, std::string_view message) {
  return "{\"id\":" + std::to_string(id) + ",\"ok\":false,\"error\":" +
         json::dump(Json(std::string(message))) + "}";
}

// WebKit does not take over the error, so it is freed here.
void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// (major, minor, micro) of "a.b.c…"; missing parts are 0.
std::array<guint64, 3> version_parts(std::string_view v) {
  std::array<guint64, 3> parts{0, 0, 0};
  for (auto& part : parts) {
    // A failed conversion leaves the part at 0 and ends the loop. "1.4.2-beta" gives 1, 4, 2 and
    // stops at the hyphen; "2.5" gives 2, 5, 0.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), part);
    if (ec != std::errc()) break;
    v.remove_prefix(static_cast<std::size_t>(p - v.data()));
    if (v.empty() || v.front() != '.') break;
    v.remove_prefix(1);
  }
  return parts;
}

}  // namespace

// State behind Desktop, also reached by the signal handlers through a raw pointer, so it has to
// live as long as those signals can fire. PageEvents holds it weakly, because Impl owns the
// emitter and a strong pointer would form a cycle.
struct Desktop::Impl : std::enable_shared_from_this<Desktop::Impl> {
  // A command that came before there was a handler. Its callback is kept with it, so the page's
  // promise stays pending until the call is replayed.
  struct QueuedCall {
    std::string name;
    std::string args;
    CommandCallback done;
  };

  DesktopOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  // Kept apart from the loop's own state because quit can be called before the loop runs; run
  // reads it to skip the loop.
  bool quit_requested = false;
  int exit_code = 0;
  bool view_handed_to_automation = false;

  CommandHandler handler;
  std::vector<QueuedCall> queued;

  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<FolderPicker> picker;
  std::shared_ptr<Opener> opener;
  std::shared_ptr<AppControl> app;

  // Null until build has made the window. The dialogs, the picker and the opener are given a
  // function that calls this, as they are created before the window.
  GtkWindow* parent_window() const { return window ? GTK_WINDOW(window) : nullptr; }

  // The first call wins: quit(3) followed by quit(0) leaves exit code 3.
  void quit(int code) {
    if (quit_requested) return;
    quit_requested = true;
    exit_code = code;
    if (loop && g_main_loop_is_running(loop)) g_main_loop_quit(loop);
  }

  // --- Commands ------------------------------------------------------------------------------

  void serve(std::string name, std::string args, CommandCallback done) {
    if (!handler) {
      queued.push_back({std::move(name), std::move(args), std::move(done)});
      return;
    }
    handler(std::move(name), std::move(args), std::move(done));
  }

  // A message of the bridge world: a JSON text, see bridge_scripts.hpp.
  void on_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js) {
    // Each message must be answered exactly once, because delivering the answer releases the two
    // references taken below. The callback of a command copies this closure and may call it long
    // after on_message has returned.
    auto answer = [reply, js](std::string text) {
      // Replies are handed back on the GTK thread, whichever thread answered.
      auto deliver = [reply, js, envelope = ascii_json(std::move(text))] {
        // Read with its length: an ASCII text is copied as it is, not converted.
        GBytes* bytes = g_bytes_new_static(envelope.data(), envelope.size());
        // The bytes are borrowed from the envelope, which the closure owns and keeps until the
        // call ends.
        JSCValue* value = jsc_value_new_string_from_bytes(js, bytes);
        g_bytes_unref(bytes);
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      // WebKit and JavaScriptCore objects are touched only on the GTK thread, so an answer from a
      // worker is queued there.
      if (on_main_thread()) {
        deliver();
      } else {
        post_to_main(std::move(deliver));
      }
    };
    // Both objects are only lent for the duration of the signal, while a command may finish later;
    // these references keep them alive until the answer is delivered.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);

    auto parsed = json::parse(text);
    const Json* msg = parsed && parsed->is_object() ? &*parsed : nullptr;
    // Stays 0 when the message has no usable id. The page numbers its calls from 1, so an error
    // sent with id 0 settles no promise.
    std::int64_t id = 0;
    if (msg) {
      auto it = msg->find("id");
      if (it != msg->end()) {
        if (auto n = json::as_i64(*it)) id = *n;
      }
    }
    // A member that is missing or not a string gives nullopt, which equals neither "invoke" nor
    // "open", so such a message falls through to the last error.
    auto text_member = [msg](const char* key) -> std::optional<std::string> {
      if (!msg) return std::nullopt;
      auto it = msg->find(key);
      if (it == msg->end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    const auto kind = text_member("kind");

    // Checked before the kind is looked at, and against the address the view shows now, so that no
    // command or link is served for a page outside the application.
    const gchar* page = webkit_web_view_get_uri(view);
    if (!page || !is_app_uri(page)) {
      answer(reply_error(id, "Appel refusé : la page n'est pas celle de l'application."));
      return;
    }
    if (kind == "invoke") {
      auto name = text_member("name");
      auto args = text_member("args");
      if (!name || !args) {
        answer(reply_error(id, "Appel de commande mal formé."));
        return;
      }
      // The arguments go on as JSON text, unparsed. On success the body must be JSON; on failure
      // it is a plain message.
      serve(std::move(*name), std::move(*args), [answer, id](bool ok, std::string body) {
        answer(ok ? reply_ok(id, body) : reply_error(id, body));
      });
      return;
    }
    if (kind == "open") {
      auto url = text_member("url");
      if (!url) {
        answer(reply_error(id, "Adresse manquante."));
        return;
      }
      auto st = opener->open_url(*url);
      // The page's script keeps no promise for an opened link and ignores this reply, so the log
      // is where a failure can be seen.
      if (!st) diag::write(diag::kApp, "ouverture d'un lien : " + st.error());
      answer(st ? reply_ok(id, "null") : reply_error(id, st.error()));
      return;
    }
    answer(reply_error(id, "Appel inconnu."));
  }

  // --- Events --------------------------------------------------------------------------------

  void deliver_event(const std::string& message) {
    // Events are not queued as commands are: one that comes before the application's page is
    // loaded is dropped.
    if (!view) return;
    const gchar* page = webkit_web_view_get_uri(view);
    if (!page || !is_app_uri(page)) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
    // The message is handed over as a named argument of the script rather than pasted into its
    // source, so quotes and line breaks in it need no escaping.
    g_variant_builder_add(&args, "{sv}", "message", g_variant_new_string(message.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, "telvaBridgeDispatch(message)", -1, g_variant_builder_end(&args),
        std::string(scripts::kBridgeWorld).c_str(), nullptr, nullptr, nullptr, nullptr);
  }

  // --- Set-up of the window ------------------------------------------------------------------

  Status build();
};

namespace {

// Builds the event message on the caller's thread and leaves delivery to the GTK thread. emit
// serialises its payload; emit_text takes one that is already JSON and does not check it.
class PageEvents : public EventEmitter {
 public:
  explicit PageEvents(std::weak_ptr<Desktop::Impl> impl) : impl_(std::move(impl)) {}
  void emit(std::string_view event, const Json& payload) override {
    post(event_message(event, json::dump(payload)));
  }
  void emit_text(std::string_view event, std::string_view payload_json) override {
    post(event_message(event, payload_json));
  }

 private:
  void post(std::string message) {
    // The closure copies the weak pointer and not `this`, so it can still run once the emitter is
    // gone; if Impl has gone too, the event is dropped.
    post_to_main([impl = impl_, message = std::move(message)] {
      if (auto i = impl.lock()) i->deliver_event(message);
    });
  }

  std::weak_ptr<Desktop::Impl> impl_;
};

// --- Signal handlers ---------------------------------------------------------------------------

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = uri ? g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr) : nullptr;
  if (!parsed) {
    finish_with_error(request, "adresse invalide");
    return;
  }
  // Copied because the getters return pointers into the parsed address, which is freed just below.
  const std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  const std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
  g_uri_unref(parsed);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  // A missing method counts as GET. A wrong host, a wrong method and an unknown path all give the
  // same error to the page.
  if (host != "app" || (method && std::strcmp(method, "GET") != 0)) {
    finish_with_error(request, "ressource introuvable");
    return;
  }
  auto served = impl->options.assets->serve(path);
  if (!served) {
    finish_with_error(request, "ressource introuvable");
    return;
  }
  // Read before the move on the next line, which leaves the source string without its content.
  const gsize size = served->bytes.size();
  // The body moves to a heap string that the GBytes owns and deletes with its last reference. The
  // stream takes its own reference, so the body lives until WebKit has finished reading.
  auto* copy = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             copy);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->media_type.c_str());
  // The policy goes with each asset served, not just the start page. With nosniff the media type
  // is binding, so a script listed under a wrong type would not run.
  soup_message_headers_append(headers, "Content-Security-Policy",
                              impl->options.assets->content_security_policy().c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A message that is not a string is passed on as empty text and so gets an error instead of
// silence. Returning TRUE tells WebKit that the reply is taken care of, even when it comes later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s ? s : "";
    g_free(s);
  }
  impl->on_message(text, reply, jsc_value_get_context(value));
  return TRUE;
}

// Keeps the view on the application's own pages. External links in a new context are caught
// earlier by the page's script and sent as "open"; what still arrives here is refused. Response
// decisions are left to WebKit by returning FALSE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        diag::write(diag::kApp, "navigation hors de l'application refusée");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// Refuses every request at once without asking the user; TRUE keeps WebKit's default handler from
// running.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  const std::string text = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      // The page goes on at once; the dialog stays until the user closes it.
      show_dialog(impl->parent_window(), "", text, DialogLevel::info, {"OK"}, nullptr);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      // The page waits for the answer. It asks only before what cannot be undone (conversations
      // deleted): « Annuler » has the focus, so an Enter pressed once too often changes nothing.
      webkit_script_dialog_ref(dialog);
      show_dialog(
          impl->parent_window(), "", text, DialogLevel::info, {"OK", "Annuler"},
          [dialog](std::optional<std::size_t> answer) {
            // The answer is the index of the button: 0 is « OK », 1 is « Annuler ». No answer is
            // nullopt, which differs from 0 and so counts as a refusal.
            webkit_script_dialog_confirm_set_confirmed(dialog, answer == std::size_t{0});
            // Closing is what lets the page's script go on; the reference taken before the dialog
            // was shown must last until here.
            webkit_script_dialog_close(dialog);
            webkit_script_dialog_unref(dialog);
          },
          1);
      return TRUE;
    // Prompts and before-unload questions keep WebKit's own dialogs.
    default:
      return FALSE;
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Desktop::Impl*>(data)->quit(0);
  return TRUE;  // the window is torn down after the loop has ended
}

// A page that closes itself ends the application just as the window's close button does, with code
// 0.
void on_view_close(WebKitWebView*, gpointer data) { static_cast<Desktop::Impl*>(data)->quit(0); }

// Null means that no view is provided, so a window.open from the page opens nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  diag::write(diag::kApp, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                              ? "la page a dépassé sa limite de mémoire ; rechargement"
                              : "le processus de la page s'est arrêté ; rechargement");
  // The injected scripts run again in the new document with empty maps, so the page has to
  // register its listeners anew.
  webkit_web_view_reload(view);
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  // One window only: the view is handed to the first session that asks.
  if (impl->view_handed_to_automation) return nullptr;
  impl->view_handed_to_automation = true;
  return impl->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Desktop::Impl*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, impl->options.product_name.c_str());
  const auto v = version_parts(impl->options.version);
  webkit_application_info_set_version(info, v[0], v[1], v[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // Connected here because the session object first exists when automation starts; without this
  // handler the session would get no view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), impl);
}

// A pixbuf of square RGBA pixels; null when there are none or they do not form a square.
GdkPixbuf* square_rgba_pixbuf(std::span<const std::uint8_t> rgba) {
  int side = 0;
  // Finds the largest side whose square fits, then the exact size is checked. 16 bytes give side
  // 2, as 2*2*4 = 16; 20 bytes also stop at 2, but 16 differs from 20 and the result is null.
  while (static_cast<std::size_t>(side + 1) * static_cast<std::size_t>(side + 1) * 4 <= rgba.size()) {
    ++side;
  }
  if (side == 0 || static_cast<std::size_t>(side) * static_cast<std::size_t>(side) * 4 != rgba.size()) {
    return nullptr;
  }
  // Copies the pixels, so the pixbuf does not depend on the caller's memory. Rows are packed,
  // hence a stride of four bytes per pixel.
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

// Goes by dependency: the context with its scheme, then the scripts and the message handler, then
// the view that needs both, and last the window around it.
Status Desktop::Impl::build() {
  // Web data (local storage and the rest) and caches live in the application directory. When it
  // cannot be made, the window still opens and keeps them in memory until it closes, as the
  // history does.
  const auto web_data = options.app_dir / "webview" / "data";
  const auto web_cache = options.app_dir / "webview" / "cache";
  Status folders;
  // Parents come before children, and the first failure ends the walk with its error kept for the
  // log. Disk storage is used only when all four folders are ready.
  for (const auto& dir : {options.app_dir, options.app_dir / "webview", web_data, web_cache}) {
    folders = fs::ensure_private_dir(dir);
    if (!folders) break;
  }
  WebKitWebsiteDataManager* data_manager = nullptr;
  if (folders) {
    data_manager = webkit_website_data_manager_new("base-data-directory", web_data.c_str(),
                                                   "base-cache-directory", web_cache.c_str(),
                                                   nullptr);
  } else {
    diag::write(diag::kApp, "dossier de l'application : " + folders.error() +
                                " — données de la fenêtre gardées en mémoire seulement");
    data_manager = webkit_website_data_manager_new_ephemeral();
  }
  context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure lets the page count as a secure context, and CORS-enabled lets it make cross-origin
  // style requests, such as module scripts, under this scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  content = webkit_user_content_manager_new();
  const std::string world(scripts::kBridgeWorld);
  // A document from anywhere else gets neither telvaDesk nor the bridge.
  const gchar* const allow[] = {"telva://app/*", nullptr};
  WebKitUserScript* page = webkit_user_script_new(
      std::string(scripts::kPageInterface).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      std::string(scripts::kBridge).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow, nullptr);
  // Both are injected at document start, so the call listener and telvaDesk are in place before
  // the page's own scripts run.
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_script_unref(bridge);
  webkit_user_script_unref(page);
  const std::string signal = "script-message-with-reply-received::" + std::string(scripts::kMessageHandler);
  // Connected before the handler is registered, so no message can arrive unheard. The handler is
  // registered in the bridge's world only; under another world name the bridge script would not
  // find it and would stop.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, std::string(scripts::kMessageHandler).c_str(), world.c_str())) {
    return fail("le pont de la page n'a pas pu être installé");
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);

  // Built with g_object_new because the context, the content manager and the automation flag can
  // only be set at construction.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "user-content-manager", content, "settings", settings,
                                      "is-controlled-by-automation",
                                      options.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.window.width, options.window.height);
  gtk_window_set_role(GTK_WINDOW(window), options.window.label.c_str());
  // Pixels that form no square give null, and the window then keeps no icon of its own. The window
  // holds its own reference to the pixbuf.
  if (auto icon = square_rgba_pixbuf(options.window_icon)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // The container takes the view's floating reference: the window owns the view from here on, and
  // Impl only borrows it.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
  return {};
}

// --- Desktop -------------------------------------------------------------------------------------

Desktop::Desktop(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Desktop::~Desktop() = default;

Result<std::unique_ptr<Desktop>> Desktop::create(DesktopOptions options) {
  if (!options.assets) return fail("pages de l'application absentes");
  // Makes the calling thread the GTK thread against which answers are later checked, so run must
  // be called on the same one.
  mark_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail(
        "Impossible d'ouvrir la fenêtre : aucun affichage graphique n'est disponible (DISPLAY ou "
        "WAYLAND_DISPLAY).");
  }
  // The file chooser would otherwise keep a list of recent files in the home folder.
  g_object_set(gtk_settings_get_default(), "gtk-recent-files-enabled", FALSE, nullptr);

  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  Impl* raw = impl.get();
  impl->events = std::make_shared<PageEvents>(impl);
  // Evaluated at each use, since the window does not exist yet. It captures the raw pointer
  // because Impl owns the services that hold it.
  auto parent = [raw]() { return raw->parent_window(); };
  impl->dialogs = std::make_shared<NativeDialogs>(parent);
  if (impl->options.automation && impl->options.scripted_folder) {
    impl->picker = std::make_shared<ScriptedFolderPicker>(*impl->options.scripted_folder);
  } else {
    impl->picker = std::make_shared<NativeFolderPicker>(parent);
  }
  if (impl->options.automation && impl->options.recording_opener) {
    impl->opener = std::make_shared<RecordingOpener>(*impl->options.recording_opener);
  } else {
    impl->opener = std::make_shared<GioOpener>(parent);
  }
  if (impl->options.automation && impl->options.recording_dialogs) {
    set_dialog_responder(recording_responder(*impl->options.recording_dialogs));
  }
  // The program that a restart starts again; empty when the system cannot name it.
  const std::filesystem::path program =
      process::running_program().value_or(std::filesystem::path());
  std::vector<std::string> argv = {program.string()};
  // Passed on so that a restart comes back in the same mode.
  if (impl->options.automation) argv.push_back("--automation");
  impl->app = std::make_shared<NativeAppControl>([raw](int code) { raw->quit(code); }, program,
                                                 std::move(argv));
  // Last, because on_message uses the opener without a null check and so needs the services in
  // place before any page can call.
  if (auto st = impl->build(); !st) return fail(st.error());
  return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

int Desktop::run(const std::function<void(Desktop&)>& ready) {
  Impl& impl = *impl_;
  impl.loop = g_main_loop_new(nullptr, FALSE);
  gtk_widget_show_all(impl.window);
  gtk_window_present(GTK_WINDOW(impl.window));
  const std::string start = std::string(kOrigin) + "/" + impl.options.window.page;
  webkit_web_view_load_uri(impl.view, start.c_str());
  // The load has only been started, so the caller can still install the command handler here. A
  // quit made inside this callback is caught by the test below, which then skips the loop.
  if (ready) ready(*this);
  if (!impl.quit_requested) g_main_loop_run(impl.loop);
  gtk_widget_hide(impl.window);
  return impl.exit_code;
}

void Desktop::set_command_handler(CommandHandler handler) {
  // The handler is stored before the replay, so calls made meanwhile go straight to it. The queue
  // is moved out first, so nothing can alter the list being walked; calls are replayed in order of
  // arrival.
  impl_->handler = std::move(handler);
  auto queued = std::move(impl_->queued);
  impl_->queued.clear();
  for (auto& call : queued) impl_->serve(std::move(call.name), std::move(call.args), std::move(call.done));
}

std::optional<Desktop::Icon> Desktop::window_icon() const {
  GdkPixbuf* pixbuf = gtk_window_get_icon(GTK_WINDOW(impl_->window));
  // Only 8-bit RGBA is accepted, as the copy below counts four bytes per pixel.
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    return std::nullopt;
  }
  Icon icon;
  icon.width = gdk_pixbuf_get_width(pixbuf);
  icon.height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Read-only access; asking for writable pixels would force a copy of a pixbuf made from GBytes.
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < icon.height; ++y) {
    // Rows are copied one by one because the stride may include padding: with width 3 and stride
    // 16, 12 bytes are kept and 4 skipped. The result holds exactly width * height * 4 bytes.
    icon.rgba.append(reinterpret_cast<const char*>(pixels) + static_cast<std::ptrdiff_t>(y) * stride,
                     static_cast<std::size_t>(icon.width) * 4);
  }
  return icon;
}

// An emitter kept after Impl is gone may still be called; its events are then dropped.
std::shared_ptr<EventEmitter> Desktop::events() const { return impl_->events; }
std::shared_ptr<Dialogs> Desktop::dialogs() const { return impl_->dialogs; }
std::shared_ptr<FolderPicker> Desktop::folder_picker() const { return impl_->picker; }
std::shared_ptr<Opener> Desktop::opener() const { return impl_->opener; }
std::shared_ptr<AppControl> Desktop::app_control() const { return impl_->app; }

}  // namespace telva::desktop
