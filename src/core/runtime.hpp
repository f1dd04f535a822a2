// Threads and time. Asynchronous command bodies and blocking work run on a task pool that
// grows on demand; commands that run as they arrive run one after another on a serial
// command thread. Waiting and clocks go through interfaces so tests never wait for real.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace telva {

// Runs each posted job on a free thread, starting a new thread when none is free (up to
// `max_threads`, after which jobs wait their turn). Idle threads end after a while. A job that
// throws is contained: the exception is dropped, the thread goes on.
class TaskPool {
 public:
  explicit TaskPool(std::size_t max_threads = 512,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~TaskPool();  // finishes queued jobs, then joins
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The process-wide pool for asynchronous commands and blocking work.
  static TaskPool& shared();

  void post(std::function<void()> job);

  // Runs `f` on the pool; the future carries its value or exception.
  template <class F>
  auto submit(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto fut = task->get_future();
    post([task] { (*task)(); });
    return fut;
  }

  std::size_t thread_count() const;

 private:
  void worker();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable all_done_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// One thread that runs posted jobs in order. A job that throws is contained.
class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();  // runs what is queued, then joins
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> job);
  // Blocks until every job posted before this call has run.
  void drain();
  bool on_queue_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

// Waiting between retries, polls and cycles.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // The real sleeper.
  static Sleeper& real();
};

// Records the waits and returns at once (tests).
class FakeSleeper : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds d) override;
  std::vector<std::chrono::milliseconds> waits() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

// Time: wall-clock seconds since the Unix epoch (floating point, as timestamps are stored),
// and a monotonic reading for deadlines.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double unix_seconds() const = 0;
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  static Clock& real();
};

// A clock that moves only when told to (tests).
class FakeClock : public Clock {
 public:
  explicit FakeClock(double start_unix = 1.7e9) : unix_(start_unix) {}
  double unix_seconds() const override;
  std::chrono::steady_clock::time_point steady() const override;
  void advance(std::chrono::milliseconds d);
  void set_unix(double t);

 private:
  mutable std::mutex mu_;
  double unix_;
  std::chrono::steady_clock::duration steady_{};
};

}  // namespace telva
