/*
 * Hands closures from any thread to the GTK main loop and remembers which thread runs it. Until
 * mark_main_thread stores an id, on_main_thread answers false to each running thread.
 */
#include "desktop/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <exception>
#include <thread>

#include "core/diag.hpp"

namespace telva::desktop {
namespace {

std::atomic<std::thread::id> g_main_thread{};

gboolean run_job(gpointer data) {
  auto* job = static_cast<std::function<void()>*>(data);
  try {
    (*job)();
  } catch (const std::exception& e) {
    diag::write(diag::kApp, std::string("tâche de la fenêtre : ") + e.what());
  } catch (...) {
    diag::write(diag::kApp, "tâche de la fenêtre : exception inconnue");
  }
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void mark_main_thread() { g_main_thread = std::this_thread::get_id(); }

bool on_main_thread() { return g_main_thread.load() == std::this_thread::get_id(); }

void post_to_main(std::function<void()> job) {
  // The heap copy belongs to the idle source: GLib calls free_job when run_job's return value
  // removes it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::function<void()>(std::move(job)), free_job);
}

}  // namespace telva::desktop
