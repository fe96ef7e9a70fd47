// A small pool of worker threads that run numbered tasks beside the calling thread. It knows
// nothing of R: a task must not call R (no console, no interrupt check, no R allocation), and a
// task's exception is carried back to the caller of run() and thrown there.
#ifndef QUORLE_THREAD_POOL_H
#define QUORLE_THREAD_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quorle {

class thread_pool {
 public:
  // `threads` counts the caller: threads - 1 workers are started (none for 0 or 1).
  explicit thread_pool(std::size_t threads);
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  // Threads that take tasks, the caller included.
  std::size_t size() const { return workers_.size() + 1; }

  // Calls task(k) once for each k in 0 .. n - 1, on the caller and the workers, and returns when
  // every call has returned. Tasks are handed out in increasing k. When tasks throw, those not
  // yet started are skipped and the exception of the lowest-numbered failing task is rethrown
  // here, once no task runs any more: the one a serial loop over k would have thrown.
  // Not reentrant: a task must not call run() on the same pool.
  void run(std::size_t n, const std::function<void(std::size_t)>& task);

 private:
  void work();
  void take_tasks();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> busy_{0};  // workers still in the current generation
  std::size_t n_ = 0;
  const std::function<void(std::size_t)>* task_ = nullptr;
  std::exception_ptr error_;
  std::size_t error_task_ = 0;
  bool stop_ = false;
};

}  // namespace quorle

#endif
