// thread_pool.h - the one way work goes to other threads: pools of
// workers, started as jobs come, that share the process's thread budget.
#ifndef VESK_THREAD_POOL_H
#define VESK_THREAD_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace vesk {

// Places for worker threads.  The process has one budget, as many places
// as cores, that every pool and zstd's own workers draw from, so that the
// workers running at once never outnumber the cores whoever starts them.
class ThreadBudget {
 public:
  explicit ThreadBudget(unsigned places) : places_(places), free_(places) {}
  ThreadBudget(const ThreadBudget&) = delete;
  ThreadBudget& operator=(const ThreadBudget&) = delete;

  // The process's: one place per core, at least one.
  static ThreadBudget& Process();
  unsigned Places() const { return places_; }
  // Up to `wanted` places, as many as are free (perhaps none); each is
  // held until given back.
  unsigned Take(unsigned wanted);
  void Give(unsigned places);

 private:
  const unsigned places_;
  std::mutex mutex_;  // guards free_
  unsigned free_;
};

// Places of a budget held for as long as the lease lives.
class ThreadLease {
 public:
  ThreadLease(ThreadBudget& budget, unsigned wanted) : budget_(budget), places_(budget.Take(wanted)) {}
  ~ThreadLease() { budget_.Give(places_); }
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;
  unsigned Places() const { return places_; }

 private:
  ThreadBudget& budget_;
  const unsigned places_;
};

// At most `workers` threads run the jobs, in the order given.  A worker is
// started when a job comes and none is idle, if the budget has a place for
// it and the system a thread; a pool that has none (size 0, no place, no
// thread) runs each job on the thread that submits it.  Jobs must not
// throw.  The owner ends the pool with Stop, or lets the destructor do it
// (Stop(kCancel)): nothing then runs on behalf of the pool, and its places
// are given back.  Neither the destructor nor Wait may be called from a job.
class ThreadPool {
 public:
  using Job = std::function<void()>;
  // Starts a thread that runs `work`; like the system, it may throw
  // std::system_error.  Null: as std::thread does.
  using StartThread = std::function<std::thread(const std::function<void()>& work)>;
  enum StopMode {
    kDrain,   // the queued jobs run first
    kCancel,  // the queued jobs are destroyed unrun: one that must answer
              // for itself does so in its destructor
  };

  ThreadPool(unsigned workers, size_t queueSize, ThreadBudget& budget = ThreadBudget::Process(),
             StartThread startThread = nullptr);
  ~ThreadPool() { Stop(kCancel); }
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the job, waiting while `queueSize` jobs are waiting already;
  // runs it on the calling thread when the pool has no worker or is
  // stopped.
  void Submit(Job job);
  // Queues the job when a worker can take it and the queue has room;
  // false otherwise, the job neither run nor kept.
  bool TrySubmit(Job&& job);
  // Returns once every job submitted has run.
  void Wait();
  // No job is taken from then on; then, except from a job, joins every
  // worker and gives their places back.  From a job, the job's own worker
  // ends after it and the owner's Stop or the destructor joins it.
  void Stop(StopMode mode);
  // Threads started and not yet joined.
  size_t Threads();

 private:
  bool HasWorker();
  void StartWorker();
  void Work();
  bool Next(Job* job);
  void Finished();

  const unsigned workers_;
  const size_t queueSize_;
  ThreadBudget& budget_;
  const StartThread startThread_;
  std::mutex mutex_;  // guards every member below
  std::condition_variable jobsChanged_;   // workers wait here: a job, or the stop
  std::condition_variable queueChanged_;  // Submit waits here for room, Wait for the end of the jobs
  std::deque<Job> jobs_;
  size_t idle_ = 0;     // workers waiting for a job
  size_t running_ = 0;  // jobs taken and not yet finished
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Things costly to make (a zstd context) lent to the threads that run a
// pool's jobs, each kept for the next job that needs one.
template <typename T>
class Spares {
 public:
  // A spare one, or null when none is left.
  std::unique_ptr<T> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return nullptr;
    std::unique_ptr<T> item = std::move(spare_.back());
    spare_.pop_back();
    return item;
  }
  // Kept for the next Take, unless there is no memory to keep it.
  void Give(std::unique_ptr<T> item) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      spare_.push_back(std::move(item));
    } catch (const std::bad_alloc&) {
      // Let go: the next job makes another.
    }
  }

 private:
  std::mutex mutex_;  // guards spare_
  std::vector<std::unique_ptr<T>> spare_;
};

}  // namespace vesk

#endif  // VESK_THREAD_POOL_H
