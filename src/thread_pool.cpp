// The worker pool. Between runs the workers spin for a short while before they sleep: the passes
// over the observations come back to back, a few microseconds apart, and waking a sleeping
// thread costs about as much as a small pass.
#include "thread_pool.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace quorle {

namespace {

// About 20-50 microseconds of polling on current x86-64 CPUs before a worker sleeps.
constexpr int spin_rounds = 4000;
// Every this many rounds the polling thread offers its core to another: on a machine with more
// runnable threads than cores, the thread being waited for may be one that is not running.
constexpr int yield_every = 64;

inline void relax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

thread_pool::thread_pool(std::size_t threads) {
  if (threads < 2) return;
#if !defined(_WIN32)
  // Workers start with every signal blocked, so that R's interrupt (SIGINT) and other handlers
  // always run on R's own thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
#endif
  try {
    workers_.reserve(threads - 1);
    for (std::size_t k = 0; k + 1 < threads; ++k) workers_.emplace_back([this] { work(); });
  } catch (...) {
    // Too few threads is not an error: the tasks run on those that started.
  }
#if !defined(_WIN32)
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
}

thread_pool::~thread_pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    generation_.fetch_add(1);
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void thread_pool::take_tasks() {
  for (;;) {
    const std::size_t k = next_.fetch_add(1);
    if (k >= n_) return;
    try {
      (*task_)(k);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_ || k < error_task_) {
        error_ = std::current_exception();
        error_task_ = k;
      }
      // Tasks not yet handed out are skipped; every lower-numbered one has been handed out.
      next_.store(n_);
    }
  }
}

void thread_pool::work() {
  std::uint64_t seen = 0;
  for (;;) {
    int spins = 0;
    while (generation_.load(std::memory_order_acquire) == seen && spins < spin_rounds) {
      if (++spins % yield_every == 0)
        std::this_thread::yield();
      else
        relax();
    }
    if (generation_.load(std::memory_order_acquire) == seen) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return generation_.load() != seen; });
    }
    seen = generation_.load();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    take_tasks();
    if (busy_.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_one();
    }
  }
}

void thread_pool::run(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (workers_.empty() || n < 2) {
    for (std::size_t k = 0; k < n; ++k) task(k);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    n_ = n;
    error_ = nullptr;
    next_.store(0);
    busy_.store(workers_.size());
    generation_.fetch_add(1, std::memory_order_release);
  }
  wake_.notify_all();
  take_tasks();
  int spins = 0;
  while (busy_.load(std::memory_order_acquire) != 0 && spins < spin_rounds) {
    if (++spins % yield_every == 0)
      std::this_thread::yield();
    else
      relax();
  }
  if (busy_.load(std::memory_order_acquire) != 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return busy_.load() == 0; });
  }
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error = error_;
    error_ = nullptr;
    task_ = nullptr;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace quorle
