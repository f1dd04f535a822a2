/*
 * Runs posted jobs on threads and supplies real and fake time sources. In both queues, post()
 * pushes under mu_ and a worker loop hands the front job to run_front(), which releases the lock
 * while the job runs. TaskPool detaches its workers, so its destructor waits for the threads_
 * count to reach zero, while SerialQueue joins its single thread. Either way, a worker told to
 * stop leaves only once the queue is empty.
 */
#include "core/runtime.hpp"

namespace telva {

// --- TaskPool ------------------------------------------------------------------------------

TaskPool::TaskPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  all_done_.wait(lock, [this] { return threads_ == 0; });
}

TaskPool& TaskPool::shared() {
  // Never destroyed: detached work may still run while the process exits.
  static TaskPool* pool = new TaskPool();
  return *pool;
}

void TaskPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  // The queue already holds the new job, and a notified worker stays counted in idle_ until it
  // wakes. With one idle worker and two queued jobs, 1 >= 2 fails, so a thread is started instead
  // of relying on a worker that the earlier job will take.
  if (idle_ >= queue_.size()) {
    cv_.notify_one();
    return;
  }
  if (threads_ < max_threads_) {
    // Counted under the lock before the thread exists, so the destructor also waits for a worker
    // that has not begun to run.
    ++threads_;
    std::thread(&TaskPool::worker, this).detach();
  } else {
    cv_.notify_one();
  }
}

namespace {

// Takes the job at the front of the queue and runs it with the lock released; the job (and
// what it holds) is destroyed before the lock is taken again.
void run_front(std::deque<std::function<void()>>& queue, std::unique_lock<std::mutex>& lock) {
  auto job = std::move(queue.front());
  queue.pop_front();
  lock.unlock();
  try {
    job();
  } catch (...) {
  }
  // What the job captured may post again from its destructor; with the lock held, that would
  // deadlock on mu_.
  job = nullptr;
  lock.lock();
}

}  // namespace

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void TaskPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const bool woke = cv_.wait_for(lock, idle_timeout_,
                                     [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    run_front(queue_, lock);
  }
  --threads_;
  // Notified with the lock held, so the destructor cannot resume and destroy all_done_ during the
  // call.
  if (threads_ == 0) all_done_.notify_all();
}

// --- SerialQueue ---------------------------------------------------------------------------

SerialQueue::SerialQueue() : thread_(&SerialQueue::run, this) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void SerialQueue::drain() {
  // A job that waited here for a later job on its own thread would block forever.
  if (on_queue_thread()) return;
  std::promise<void> done;
  auto fut = done.get_future();
  post([&done] { done.set_value(); });
  fut.wait();
}

void SerialQueue::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty() && stopping_) return;
    run_front(queue_, lock);
  }
}

// --- Sleepers and clocks -------------------------------------------------------------------

namespace {
class RealSleeper : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

class RealClock : public Clock {
 public:
  double unix_seconds() const override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::now();
  }
};
}  // namespace

Sleeper& Sleeper::real() {
  static RealSleeper s;
  return s;
}

void FakeSleeper::sleep(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  waits_.push_back(d);
}

std::vector<std::chrono::milliseconds> FakeSleeper::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

Clock& Clock::real() {
  static RealClock c;
  return c;
}

double FakeClock::unix_seconds() const {
  std::lock_guard lock(mu_);
  return unix_;
}

std::chrono::steady_clock::time_point FakeClock::steady() const {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::time_point(steady_);
}

void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  steady_ += d;
  // The count is converted to seconds: 1500 ms adds 1.5 to unix_. set_unix() moves the wall clock
  // alone and leaves steady_ as it was.
  unix_ += std::chrono::duration<double>(d).count();
}

void FakeClock::set_unix(double t) {
  std::lock_guard lock(mu_);
  unix_ = t;
}

}  // namespace telva
