// Blocking work awaited by a command: the work runs on the task pool while the command's own
// thread waits for it. Work that throws (or is dropped without running) ends without a result;
// the command then answers "{context} : {description}", e.g. "tâche de clé : ...".
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace telva {

template <class F>
auto run_blocking(TaskPool& pool, std::string_view context, F work)
    -> Result<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "the work answers a value");
  try {
    auto done = pool.submit(std::move(work));
    return Result<R>(done.get());
  } catch (const std::exception& e) {
    return fail(with_context(context, e.what()));
  } catch (...) {
    return fail(with_context(context, "exception inconnue"));
  }
}

}  // namespace telva
