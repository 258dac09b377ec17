// thread_pool.cc - the process's thread budget and the pools that draw on it.
#include "thread_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace vesk {

ThreadBudget& ThreadBudget::Process() {
  // Never destroyed: a pool may end during the process's exit.
  static ThreadBudget* const budget = new ThreadBudget(std::max(1u, std::thread::hardware_concurrency()));
  return *budget;
}

unsigned ThreadBudget::Take(unsigned wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  const unsigned taken = std::min(wanted, free_);
  free_ -= taken;
  return taken;
}

void ThreadBudget::Give(unsigned places) {
  std::lock_guard<std::mutex> lock(mutex_);
  free_ += places;
}

ThreadPool::ThreadPool(unsigned workers, size_t queueSize, ThreadBudget& budget, StartThread startThread)
    : workers_(workers), queueSize_(std::max<size_t>(1, queueSize)), budget_(budget),
      startThread_(std::move(startThread)) {
  // So that a thread started is always kept, never dropped by an allocation.
  threads_.reserve(workers);
}

void ThreadPool::Submit(Job job) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (HasWorker()) {
      queueChanged_.wait(lock, [this] { return stopping_ || jobs_.size() < queueSize_; });
      if (!stopping_) {
        jobs_.push_back(std::move(job));
        jobsChanged_.notify_one();
        return;
      }
    }
  }
  job();
}

bool ThreadPool::TrySubmit(Job&& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!HasWorker() || jobs_.size() >= queueSize_) return false;
  jobs_.push_back(std::move(job));
  jobsChanged_.notify_one();
  return true;
}

// Under the lock: one more worker whenever none is free for the next job,
// until all run, so that a short run starts few.  Whether any runs.
bool ThreadPool::HasWorker() {
  if (stopping_) return false;
  if (threads_.size() < workers_ && idle_ <= jobs_.size()) StartWorker();
  return !threads_.empty();
}

// Under the lock.  A pool short of places or threads is slower, not wrong.
void ThreadPool::StartWorker() {
  if (budget_.Take(1) == 0) return;
  const auto work = [this] { Work(); };
  try {
    threads_.push_back(startThread_ ? startThread_(work) : std::thread(work));
  } catch (const std::system_error&) {
    budget_.Give(1);
  }
}

void ThreadPool::Work() {
  for (Job job; Next(&job); Finished()) {
    job();
    job = nullptr;  // what the job holds goes before it counts as finished
  }
}

// Waits for a job; false once the pool stops and no job is left to take.
bool ThreadPool::Next(Job* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++idle_;
  jobsChanged_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
  --idle_;
  if (jobs_.empty()) return false;
  const bool wasFull = jobs_.size() == queueSize_;
  *job = std::move(jobs_.front());
  jobs_.pop_front();
  ++running_;
  if (wasFull) queueChanged_.notify_all();
  return true;
}

void ThreadPool::Finished() {
  std::lock_guard<std::mutex> lock(mutex_);
  --running_;
  if (running_ == 0 && jobs_.empty()) queueChanged_.notify_all();
}

void ThreadPool::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  queueChanged_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
}

void ThreadPool::Stop(StopMode mode) {
  std::deque<Job> dropped;
  std::vector<std::thread> joining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    if (mode == kCancel) dropped.swap(jobs_);
    joining.swap(threads_);
    // From a job: its own worker cannot join itself, and stays for later.
    const auto self = std::find_if(joining.begin(), joining.end(),
                                   [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
    if (self != joining.end()) {
      threads_.reserve(1);
      threads_.push_back(std::move(*self));
      joining.erase(self);
    }
  }
  jobsChanged_.notify_all();
  queueChanged_.notify_all();
  for (std::thread& thread : joining) thread.join();
  budget_.Give(unsigned(joining.size()));
  // The dropped jobs go here, on the stopping thread, once no worker runs.
}

size_t ThreadPool::Threads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

}  // namespace vesk
