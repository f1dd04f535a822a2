// The GTK thread: every GTK and WebKit call happens there. Other threads hand work to it with
// post_to_main, or call_on_main when they need an answer back.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace telva::desktop {

// Remembers the calling thread as the GTK thread. Called once by the desktop before the loop.
void mark_main_thread();
bool on_main_thread();

// Runs `job` on the GTK thread from its main loop, later, wherever it is called from. A job
// that throws is contained (a line on standard error).
void post_to_main(std::function<void()> job);

// Runs `f` on the GTK thread and answers its value. On the GTK thread it runs `f` at once
// (a blocking dialog then runs a nested loop there); elsewhere the caller waits.
template <class F>
auto call_on_main(F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_main_thread()) return f();
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
  auto done = task->get_future();
  post_to_main([task] { (*task)(); });
  return done.get();
}

}  // namespace telva::desktop
