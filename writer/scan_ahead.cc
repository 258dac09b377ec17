// scan_ahead.cc - the walk's entries and warnings handed over in order.
#include "scan_ahead.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "thread_pool.h"

namespace vesk {
namespace {

// How far the walk may run ahead: some hundreds of KiB of entries (names,
// paths, metadata), so that memory does not grow with the tree; it hands
// them over in batches, so that the threads do not wake each other at
// every entry.
constexpr size_t kFoundAhead = 1024;
constexpr size_t kBatch = 64;

// One thing the walk found, in its order: an entry, or a warning.
struct Found {
  ArchiveEntry entry;
  std::string warning;
  bool isWarning = false;
};

// From the walk's thread, which puts, to the calling thread, which takes.
class Handover {
 public:
  // False once the taker has stopped the walk.
  bool Put(Found&& found) {
    batch_.push_back(std::move(found));
    if (batch_.size() < kBatch) return !stopped_.load(std::memory_order_relaxed);
    return Flush();
  }

  // The batch handed over, once there is room; false once the taker has
  // stopped the walk.
  bool Flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return stopped_ || found_.size() < kFoundAhead; });
    if (stopped_) return false;
    const bool wasEmpty = found_.empty();
    if (wasEmpty) {
      found_.swap(batch_);
    } else {
      found_.insert(found_.end(), std::make_move_iterator(batch_.begin()), std::make_move_iterator(batch_.end()));
    }
    batch_.clear();
    if (wasEmpty) changed_.notify_one();
    return true;
  }

  // The walk's end: what ScanPath returned, or what it threw.
  void End(ScanResult result, std::exception_ptr thrown) {
    Flush();
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = std::move(result);
    thrown_ = std::move(thrown);
    ended_ = true;
    changed_.notify_one();
  }

  // Waits for all found since the last Take, into `taken` (empty); false
  // once the walk has ended and all it found is taken.
  bool Take(std::vector<Found>* taken) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ended_ || !found_.empty(); });
    if (found_.empty()) return false;
    const bool wasFull = found_.size() >= kFoundAhead;
    taken->swap(found_);
    if (wasFull) room_.notify_one();
    return true;
  }

  // No more is taken: the walk stops at its next entry.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    room_.notify_one();
  }

  // Once the walk has ended: its result, or its exception thrown here.
  ScanResult Result() {
    WaitForEnd();
    if (thrown_) std::rethrow_exception(thrown_);
    return result_;
  }

  void WaitForEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return ended_; });
  }

 private:
  std::mutex mutex_;  // guards every member below
  std::condition_variable changed_;  // the taker waits here: something found, or the end
  std::condition_variable room_;     // the walk waits here: room, or the stop
  std::vector<Found> found_;
  std::vector<Found> batch_;  // the walk's own, not yet handed over
  std::atomic<bool> stopped_{false};
  bool ended_ = false;
  ScanResult result_;
  std::exception_ptr thrown_;
};

// However the taker leaves, the walk is stopped and has ended before the
// handover goes: the worker outlives the call.
class StopOnLeaving {
 public:
  StopOnLeaving(Handover& handover, bool started) : handover_(handover), started_(started) {}
  ~StopOnLeaving() {
    if (!started_) return;
    handover_.Stop();
    handover_.WaitForEnd();
  }
  StopOnLeaving(const StopOnLeaving&) = delete;
  StopOnLeaving& operator=(const StopOnLeaving&) = delete;

 private:
  Handover& handover_;
  const bool started_;
};

}  // namespace

ScanResult WalkAhead::Scan(InputFiles& files, const std::string& directory, const std::string& path,
                           const ScanFilter& filter, const std::function<void(const std::string&)>& warn,
                           const EntrySink& sink) {
  Handover handover;
  const bool started = worker_.TrySubmit([&] {
    ScanResult result;
    std::exception_ptr thrown;
    try {
      const auto put = [&handover](ArchiveEntry&& entry) {
        Found found;
        found.entry = std::move(entry);
        return handover.Put(std::move(found));
      };
      const auto putWarning = [&handover](const std::string& warning) {
        Found found;
        found.warning = warning;
        found.isWarning = true;
        handover.Put(std::move(found));
      };
      result = ScanPath(files, directory, path, filter, putWarning, put);
    } catch (...) {
      thrown = std::current_exception();
    }
    handover.End(std::move(result), std::move(thrown));
  });
  const StopOnLeaving stopOnLeaving(handover, started);
  if (!started) return ScanPath(files, directory, path, filter, warn, sink);
  std::vector<Found> taken;
  bool going = true;
  while (going && handover.Take(&taken)) {
    for (Found& found : taken) {
      if (found.isWarning) {
        warn(found.warning);
      } else if (!sink(std::move(found.entry))) {
        going = false;
        break;
      }
    }
    taken.clear();
  }
  if (going) return handover.Result();
  handover.Stop();
  // The walk may have gone on past the entry that stopped it, to its end or
  // to a failure: it ends as the walk stopped there would have.
  ScanResult result = handover.Result();
  result.ok = false;
  result.stopped = true;
  result.unreadable = false;
  result.message.clear();
  return result;
}

}  // namespace vesk
