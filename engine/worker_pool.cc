// worker_pool.cc - the decode workers, their jobs and the budget.
#include "worker_pool.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "devesk.h"

namespace vesk {
namespace {

// More workers than this gain nothing: the caller's thread, which checks
// and hands on every byte, is then the bound.
constexpr unsigned kMaxDefaultWorkers = 16;
constexpr unsigned kMaxWorkers = 64;

}  // namespace

bool MemoryBudget::Acquire(size_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return cancelled_ || held_ == 0 || held_ + bytes <= limit_; });
  if (cancelled_) return false;
  held_ += bytes;
  return true;
}

void MemoryBudget::Release(size_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= bytes;
  }
  room_.notify_all();
}

void MemoryBudget::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
  }
  room_.notify_all();
}

FrameJob::FrameJob(size_t storedSize, size_t decodedSize, MemoryBudget* budget)
    : stored_(storedSize), decoded_(decodedSize), budget_(budget),
      held_(storedSize + decodedSize) {}

FrameJob::~FrameJob() {
  if (budget_ != nullptr) budget_->Release(held_);
}

void FrameJob::Run(FrameDecoder& decoder) {
  FrameOutcome outcome =
      decoder.Decode(stored_.data(), stored_.size(), decoded_.data(), decoded_.size());
  const size_t storedSize = stored_.size();
  std::vector<uint8_t>().swap(stored_);
  if (budget_ != nullptr) budget_->Release(storedSize);
  Done(outcome, storedSize);
}

void FrameJob::Settle(int32_t result) { Done(FrameOutcome{0, result}, 0); }

void FrameJob::Done(FrameOutcome outcome, size_t released) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ -= released;
    outcome_ = outcome;
    done_ = true;
  }
  doneChanged_.notify_all();
}

const FrameOutcome& FrameJob::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  doneChanged_.wait(lock, [this] { return done_; });
  return outcome_;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  jobsChanged_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

bool WorkerPool::Submit(std::shared_ptr<FrameJob> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One more worker per job until all are running: a short archive starts few.
  if (threads_.size() < workers_ && threads_.size() <= jobs_.size()) {
    try {
      threads_.emplace_back(&WorkerPool::Work, this);
    } catch (const std::system_error&) {
      if (threads_.empty()) return false;
    }
  }
  jobs_.push_back(std::move(job));
  jobsChanged_.notify_one();
  return true;
}

void WorkerPool::Work() {
  std::unique_ptr<FrameDecoder> decoder;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    jobsChanged_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
    if (quit_) return;
    std::shared_ptr<FrameJob> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      if (!decoder) decoder = std::make_unique<FrameDecoder>();
      job->Run(*decoder);
    } catch (const std::bad_alloc&) {
      job->Settle(ResultNoMemory);
    }
    job.reset();
    lock.lock();
  }
}

int32_t ReadChunk(VolumeStream& stream, const EntryFixed& entry, uint64_t index,
                  uint64_t* storedRemaining, MemoryBudget* budget, std::shared_ptr<FrameJob>* job) {
  uint8_t length[kChunkLengthSize];
  if (*storedRemaining < sizeof length) return ResultBadData;
  if (const int32_t result = stream.Read(length, sizeof length); result != ResultSuccess) return result;
  *storedRemaining -= sizeof length;
  const uint32_t storedSize = Load32(length);
  if (!ChunkStoredLengthValid(storedSize, entry.chunkSize) || storedSize > *storedRemaining)
    return ResultBadData;
  const size_t decodedSize = ChunkDecodedSize(entry, index);
  if (budget != nullptr && !budget->Acquire(storedSize + decodedSize)) return ResultAborted;
  *job = std::make_shared<FrameJob>(storedSize, decodedSize, budget);
  if (const int32_t result = stream.Read((*job)->Stored(), storedSize); result != ResultSuccess)
    return result;
  *storedRemaining -= storedSize;
  const bool last = index + 1 == ChunkCount(entry);
  return last && *storedRemaining != 0 ? ResultBadData : ResultSuccess;
}

unsigned DecodeWorkerCount() {
  if (const char* setting = std::getenv("DEVESK_THREADS"); setting != nullptr) {
    const long asked = std::strtol(setting, nullptr, 10);
    if (asked >= 1) return unsigned(std::min<long>(asked, kMaxWorkers));
  }
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, kMaxDefaultWorkers);
}

}  // namespace vesk
