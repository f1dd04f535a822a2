// The process entry: builds the application context, opens the window, runs the set-up hook
// and serves the page's commands until the user quits.
//
// Exit codes: 0 when the user quits; 1 when start-up cannot go on (no display, no application
// directory, a fatal set-up failure); 101 when the application context cannot be built.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/diag.hpp"
#include "core/encoding.hpp"
#include "core/env.hpp"
#include "core/fs.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "desktop/desktop.hpp"
#include "desktop/secret_keychain.hpp"
#include "vault/keychain.hpp"
#include "files/gateway_client.hpp"
#include "files/office.hpp"
#include "files/python_runtime.hpp"
#include "files/server.hpp"
#include "shell/context.hpp"
#include "shell/dispatcher.hpp"
#include "shell/install_check.hpp"
#include "shell/settings.hpp"
#include "shell/setup.hpp"
#include "shell/updater.hpp"

namespace {

using namespace telva;

[[noreturn]] void end_process(int code) {
  // Background threads and tasks are not waited for.
  std::fflush(nullptr);
  std::_Exit(code);
}

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
std::optional<shell::ShellContext> build_context() {
  struct Job {
    std::optional<shell::ShellContext> context;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} << 20);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* j = static_cast<Job*>(data);
        auto context = shell::generate_context();
        if (context) {
          j->context = std::move(*context);
        } else {
          j->error = context.error();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    diag::write(diag::kApp, std::string("configuration de l'application : ") + std::strerror(rc));
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (!job.context) diag::write(diag::kApp, "configuration de l'application : " + job.error);
  return std::move(job.context);
}

// The loopback server's port: the fixed one, except in a test run, where it is
// TELVA_AUTOMATION_LOCAL_PORT or any free port, so that test runs never meet each other or an
// instance in use.
std::uint16_t local_server_port(const Env& env, bool automation) {
  if (!automation) return settings::kLocalServerPort;
  if (auto text = env.get_nonblank("TELVA_AUTOMATION_LOCAL_PORT")) {
    try {
      const unsigned long port = std::stoul(*text);
      if (port <= 65535) return static_cast<std::uint16_t>(port);
    } catch (const std::exception&) {
    }
    diag::write(diag::kApp, "TELVA_AUTOMATION_LOCAL_PORT ignoré : port invalide");
  }
  return 0;
}

// Test hooks, present only with --automation: an event emitted from a thread that is not the
// window's, as the assistant's work does; the icon the window carries.
bool automation_command(const std::string& name, const std::string& args,
                        desktop::Desktop& desktop, const desktop::CommandCallback& done) {
  if (std::string_view(name) == "automation_window_icon") {
    Json reply;  // null when the window has no icon
    if (const auto icon = desktop.window_icon()) {
      reply["width"] = icon->width;
      reply["height"] = icon->height;
      reply["rgba"] = base64::encode(as_bytes(icon->rgba));
    }
    done(true, json::dump(reply));
    return true;
  }
  if (name != "automation_emit_from_worker") return false;
  const auto events = desktop.events();
  auto parsed = json::parse(args);
  if (!parsed || !parsed->is_object() || !parsed->contains("event") ||
      !(*parsed)["event"].is_string()) {
    done(false, "Commande « automation_emit_from_worker » : argument « event » manquant.");
    return true;
  }
  std::string event = (*parsed)["event"].get<std::string>();
  Json payload = parsed->value("payload", Json());
  std::thread([events, event = std::move(event), payload = std::move(payload)] {
    events->emit(event, payload);
  }).detach();
  done(true, "null");
  return true;
}

// Test switches of the update, present only with --automation: the manifest's address
// (TELVA_AUTOMATION_UPDATE_ENDPOINT), the release key (TELVA_AUTOMATION_UPDATE_PUBKEY) and a
// PEM file of certificates trusted for the downloads (TELVA_AUTOMATION_UPDATE_CA).
std::function<void(shell::AutoUpdate&)> automation_update_settings(const Env& env, bool automation) {
  if (!automation) return [](shell::AutoUpdate&) {};
  auto endpoint = env.get_nonblank("TELVA_AUTOMATION_UPDATE_ENDPOINT");
  auto pubkey = env.get_nonblank("TELVA_AUTOMATION_UPDATE_PUBKEY");
  std::optional<http::Certificates> roots;
  if (auto ca = env.get_nonblank("TELVA_AUTOMATION_UPDATE_CA")) {
    auto pem = fs::read_if_exists(*ca, 1u << 20);
    auto certs = pem && *pem ? http::Certificates::from_pem(**pem)
                             : Result<http::Certificates>(fail("fichier illisible"));
    if (certs) {
      roots = std::move(*certs);
    } else {
      diag::write(diag::kApp, "TELVA_AUTOMATION_UPDATE_CA ignoré : " + certs.error());
    }
  }
  return [endpoint, pubkey, roots](shell::AutoUpdate& task) {
    if (endpoint) task.settings.endpoints = {*endpoint};
    if (pubkey) task.settings.pubkey = *pubkey;
    if (roots) task.updater.extra_roots = roots;
  };
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") automation = true;
  }
  if (!automation) {
    // Only a test run may expose the page to an inspector or a driver.
    ::unsetenv("WEBKIT_INSPECTOR_SERVER");
    ::unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
  }
  Env& env = Env::process();  // read once, before any thread starts

  auto context = build_context();
  if (!context) end_process(101);

  auto app_dir = shell::resolve_app_dir(env);
  if (!app_dir) {
    diag::write(diag::kApp, app_dir.error());
    end_process(1);
  }

  desktop::DesktopOptions options;
  options.automation = automation;
  options.app_dir = *app_dir;
  options.assets = context->assets;
  options.window = context->window;
  options.product_name = context->product_name;
  options.version = context->version;
  options.window_icon = context->window_icon;
  if (automation) {
    if (auto log = env.get_nonblank("TELVA_AUTOMATION_OPENER_LOG")) options.recording_opener = *log;
    if (auto dir = env.get_nonblank("TELVA_AUTOMATION_DIALOGS")) options.recording_dialogs = *dir;
    if (auto file = env.get_nonblank("TELVA_AUTOMATION_FOLDER")) options.scripted_folder = *file;
  }
  auto desktop = desktop::Desktop::create(std::move(options));
  if (!desktop) {
    diag::write(diag::kApp, desktop.error());
    end_process(1);
  }

  std::shared_ptr<shell::Dispatcher> dispatcher;
  const int code = (*desktop)->run([&](desktop::Desktop& d) {
    shell::SetupOptions setup_options;
    setup_options.hooks.python_warmup = files::python_warmup_thread;
    // The first document read or indexed after sign-in does not wait for the worker's imports.
    setup_options.hooks.vault_opened = [](std::filesystem::path app_dir) {
      files::keep_warm_parent(app_dir);
    };
    setup_options.hooks.folder_opened = [](std::filesystem::path app_dir) {
      files::keep_warm_parent(app_dir, {}, files::warm::Priority::normal);
    };
    setup_options.hooks.signed_out = files::drop_warm_parent;
    setup_options.hooks.auto_update = [dialogs = d.dialogs(), app = d.app_control(),
                                       test_settings = automation_update_settings(env, automation)] {
      shell::AutoUpdate task;
      task.dialogs = dialogs;
      task.app = app;
      test_settings(task);
      shell::run_auto_update(task);
    };
    setup_options.hooks.install_check = [] { shell::ensure_installed_in_applications(); };
    setup_options.hooks.local_server =
        [dialogs = d.dialogs(), app = d.app_control(), port = local_server_port(env, automation)](
            std::shared_ptr<shell::WorkingFolderSlot> working_dir,
            std::optional<std::string> write_token) {
          files::local_server_main({std::move(working_dir), std::move(write_token), port},
                                   *dialogs, *app);
        };
    setup_options.hooks.gateway = [](shell::GatewaySettings gateway,
                                     std::shared_ptr<shell::WorkingFolderSlot> working_dir) {
      files::gateway_thread_main(
          {std::move(gateway.url), std::move(gateway.cert), std::move(gateway.key),
           std::move(gateway.ca)},
          std::move(working_dir));
    };
    auto state = shell::setup(setup_options);
    if (!state) {
      diag::write(diag::kApp, "démarrage impossible : " + state.error());
      d.dialogs()->message("Impossible de démarrer", state.error(), DialogLevel::error);
      d.app_control()->exit(1);
      return;
    }
    shell::Ports ports{d.events(), d.dialogs(), d.folder_picker(), d.opener(), d.app_control()};
    // One prompt of the keyring at most per run, unless the user asks again; the page is told
    // while a call waits for the user's answer.
    ports.keychain = std::make_shared<vault::AskOnceKeychain>(
        std::make_shared<desktop::SecretServiceKeychain>(
            std::make_shared<vault::KeychainWaits>(d.events())));
    shell::Registry registry;
    shell::register_all_commands(registry);
    dispatcher = std::make_shared<shell::Dispatcher>(std::move(*state), std::move(ports),
                                                     std::move(registry));
    d.set_command_handler([dispatcher, automation, desktop = &d](
                              std::string name, std::string args, desktop::CommandCallback done) {
      if (automation && automation_command(name, args, *desktop, done)) return;
      const bool known = dispatcher->invoke(name, std::move(args), [done](shell::Reply reply) {
        done(reply.ok, std::move(reply.body));
      });
      if (!known) done(false, shell::unknown_command_message(name));
    });
  });
  end_process(code);
}
