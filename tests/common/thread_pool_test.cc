// thread_pool_test.cc - the pool and the thread budget on their own: jobs
// submitted and waited for, stops with work queued and from a job, threads
// that cannot be had, and pools that share one budget.
#include "thread_pool.h"

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vesk::ThreadBudget;
using vesk::ThreadPool;

// A flag one thread raises and others wait for.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable opened_;
  bool open_ = false;
};

// Jobs that count their runs, and those destroyed unrun.
struct Tally {
  std::atomic<int> ran{0};
  std::atomic<int> droppedUnrun{0};

  ThreadPool::Job Job() {
    struct Counted {
      explicit Counted(Tally* tally) : tally(tally) {}
      ~Counted() {
        if (!ran) ++tally->droppedUnrun;
      }
      Tally* tally;
      bool ran = false;
    };
    const auto counted = std::make_shared<Counted>(this);
    return [counted] {
      counted->ran = true;
      ++counted->tally->ran;
    };
  }
};

// The largest number of `live` seen at once.
void NoteMost(const std::atomic<int>& live, std::atomic<int>* most) {
  const int now = live;
  for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
  }
}

ThreadPool::StartThread FailingStart() {
  return [](const std::function<void()>&) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
}

struct SizeCase {
  unsigned workers;
  size_t queueSize;
};

class PoolSizes : public ::testing::TestWithParam<SizeCase> {};

// Every job runs once, whatever the size and however small the queue; a
// pool of size 0 runs each on the submitting thread before Submit returns.
TEST_P(PoolSizes, SubmitAndWaitRunEveryJob) {
  ThreadBudget budget(8);
  ThreadPool pool(GetParam().workers, GetParam().queueSize, budget);
  std::atomic<int> ran{0};
  std::atomic<int> onSubmitter{0};
  const std::thread::id submitter = std::this_thread::get_id();
  for (int i = 0; i < 2000; ++i)
    pool.Submit([&] {
      ++ran;
      if (std::this_thread::get_id() == submitter) ++onSubmitter;
    });
  pool.Wait();
  EXPECT_EQ(ran, 2000);
  EXPECT_LE(pool.Threads(), GetParam().workers);
  EXPECT_EQ(onSubmitter, GetParam().workers == 0 ? 2000 : 0);
  pool.Stop(ThreadPool::kDrain);
  EXPECT_EQ(budget.Take(8), 8u) << "every place given back";
}

INSTANTIATE_TEST_SUITE_P(Sizes, PoolSizes,
                         ::testing::Values(SizeCase{0, 4}, SizeCase{1, 1}, SizeCase{4, 2}, SizeCase{8, 1000}),
                         [](const auto& info) {
                           return std::to_string(info.param.workers) + "WorkersQueueOf" +
                                  std::to_string(info.param.queueSize);
                         });

// One worker held by a job while others queue behind it: the owner's stop
// drains them or drops them unrun, and a stopped pool takes no more.
TEST(PoolStop, WithWorkQueuedDrainsOrCancels) {
  for (const ThreadPool::StopMode mode : {ThreadPool::kDrain, ThreadPool::kCancel}) {
    SCOPED_TRACE(mode == ThreadPool::kDrain ? "drain" : "cancel");
    ThreadBudget budget(1);
    // A queue without bound: TrySubmit fails only once the pool stops.
    ThreadPool pool(1, SIZE_MAX, budget);
    Gate release;
    pool.Submit([&] { release.Pass(); });
    Tally tally;
    int queued = 0;
    for (; queued < 10; ++queued) pool.Submit(tally.Job());
    std::thread stopper([&] { pool.Stop(mode); });
    // Queues more until the stop is seen, while the worker is still held:
    // nothing queued can have run before the stop.
    while (pool.TrySubmit(tally.Job())) ++queued;
    EXPECT_EQ(tally.ran, 0);
    release.Open();
    stopper.join();
    EXPECT_EQ(tally.ran, mode == ThreadPool::kDrain ? queued : 0);
    // With the one TrySubmit refused.
    EXPECT_EQ(tally.droppedUnrun, (mode == ThreadPool::kDrain ? 0 : queued) + 1);
    EXPECT_EQ(pool.Threads(), 0u);
    EXPECT_FALSE(pool.TrySubmit(tally.Job()));
  }
}

// A job stops its own pool: the jobs behind it are drained or dropped, it
// is not joined by itself, and the destructor joins it.
TEST(PoolStop, FromAJob) {
  for (const ThreadPool::StopMode mode : {ThreadPool::kDrain, ThreadPool::kCancel}) {
    SCOPED_TRACE(mode == ThreadPool::kDrain ? "drain" : "cancel");
    ThreadBudget budget(1);
    Tally tally;
    {
      ThreadPool pool(1, 100, budget);
      Gate queuedAll;
      pool.Submit([&] {
        queuedAll.Pass();
        pool.Stop(mode);
      });
      for (int i = 0; i < 10; ++i) pool.Submit(tally.Job());
      queuedAll.Open();
      if (mode == ThreadPool::kDrain) pool.Wait();
    }
    EXPECT_EQ(tally.ran, mode == ThreadPool::kDrain ? 10 : 0);
    EXPECT_EQ(tally.droppedUnrun, mode == ThreadPool::kDrain ? 0 : 10);
    EXPECT_EQ(budget.Take(1), 1u);
  }
}

struct NoThreadCase {
  const char* name;
  unsigned places;
  bool threadsFail;
};

class NoThread : public ::testing::TestWithParam<NoThreadCase> {};

// With no place in the budget, or a system that gives no thread, the pool
// has no worker: every job runs on the submitting thread, TrySubmit
// refuses, and no place stays taken.
TEST_P(NoThread, JobsRunOnTheSubmittingThread) {
  ThreadBudget budget(GetParam().places);
  ThreadPool pool(4, 8, budget, GetParam().threadsFail ? FailingStart() : nullptr);
  int ran = 0;  // a plain int: only this thread may touch it
  for (int i = 0; i < 100; ++i) pool.Submit([&] { ++ran; });
  EXPECT_EQ(ran, 100);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.TrySubmit([] {}));
  EXPECT_EQ(budget.Take(GetParam().places), GetParam().places);
}

INSTANTIATE_TEST_SUITE_P(Causes, NoThread,
                         ::testing::Values(NoThreadCase{"NoPlace", 0, false},
                                           NoThreadCase{"ThreadsFail", 4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The system gives one thread, then none: the pool works on with that one.
TEST(PoolThreads, FailingAfterTheFirstLeaveOne) {
  ThreadBudget budget(4);
  int started = 0;
  ThreadPool pool(4, 1000, budget, [&started](const std::function<void()>& work) {
    if (started++ > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(work);
  });
  Gate release;
  std::atomic<int> ran{0};
  pool.Submit([&] { release.Pass(); });
  for (int i = 0; i < 50; ++i) pool.Submit([&] { ++ran; });
  release.Open();
  pool.Wait();
  EXPECT_EQ(ran, 50);
  EXPECT_EQ(pool.Threads(), 1u);
  EXPECT_EQ(budget.Take(4), 3u) << "the failed starts' places given back";
}

// Pools of more workers than places, all busy at once from their own
// threads: every job runs, the workers alive never outnumber the places,
// and every place comes back.
TEST(PoolBudget, ManyPoolsShareItsPlaces) {
  constexpr unsigned kPlaces = 5;
  ThreadBudget budget(kPlaces);
  std::atomic<int> alive{0};
  std::atomic<int> mostAlive{0};
  const auto counting = [&](const std::function<void()>& work) {
    return std::thread([&alive, &mostAlive, work] {
      ++alive;
      NoteMost(alive, &mostAlive);
      work();
      --alive;
    });
  };
  std::atomic<int> ran{0};
  std::vector<std::thread> owners;
  for (int p = 0; p < 8; ++p)
    owners.emplace_back([&] {
      ThreadPool pool(4, 16, budget, counting);
      for (int i = 0; i < 300; ++i)
        pool.Submit([&] {
          std::this_thread::yield();
          ++ran;
        });
      pool.Wait();
    });
  for (std::thread& owner : owners) owner.join();
  EXPECT_EQ(ran, 8 * 300);
  EXPECT_GT(mostAlive, 1);
  EXPECT_LE(mostAlive, int(kPlaces));
  EXPECT_EQ(budget.Take(kPlaces + 1), kPlaces);
}

}  // namespace
