#include "biometrics/face/thread/threadpool.h"

#include <host/log_capture.h>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace thread {
namespace {

// Generous bound for waits that must end quickly; reaching it means the pool is stuck.
constexpr std::chrono::seconds kStuck(20);

// A move-only callable that counts how often it runs and is destroyed.
struct Counted {
  struct Counts {
    std::atomic<int> runs{0};
    std::atomic<int> destroyed{0};
  };

  explicit Counted(std::shared_ptr<Counts> counts) : counts_(std::move(counts)) {}
  Counted(Counted&&) = default;
  Counted(const Counted&) = delete;
  ~Counted() {
    if (counts_ != nullptr) ++counts_->destroyed;
  }
  void operator()() { ++counts_->runs; }

  std::shared_ptr<Counts> counts_;
};

// Blocks the worker that runs it until Open().
class Gate {
 public:
  Gate() : future_(promise_.get_future().share()) {}
  // Call once; the worker announces that it holds the gate.
  std::function<void()> Waiter() {
    std::shared_future<void> f = future_;
    return [f, this] {
      entered_.set_value();
      f.wait();
    };
  }
  void AwaitEntered() { ASSERT_EQ(entered_.get_future().wait_for(kStuck), std::future_status::ready); }
  void Open() { promise_.set_value(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_;
  std::promise<void> entered_;
};

TEST(ThreadPoolTest, SerialPoolRunsInSchedulingOrderAlsoWhenScheduledBeforeStart) {
  SerialThreadPool pool;
  std::vector<int> order;  // written only by the single worker
  for (int i = 0; i < 50; ++i) pool.Schedule([&order, i] { order.push_back(i); });
  EXPECT_EQ(pool.queue_count(), 50u);

  pool.StartWorkers(false);
  for (int i = 50; i < 100; ++i) pool.Schedule([&order, i] { order.push_back(i); });
  std::promise<void> done;
  pool.Schedule([&done] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kStuck), std::future_status::ready);

  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(pool.queue_count(), 0u);
}

TEST(ThreadPoolTest, DestroyingAStartedPoolRunsQueuedWorkFirst) {
  std::atomic<int> ran{0};
  Gate gate;
  {
    SerialThreadPool pool;
    pool.StartWorkers(false);
    pool.Schedule(gate.Waiter());
    gate.AwaitEntered();
    for (int i = 0; i < 20; ++i) pool.Schedule([&ran] { ++ran; });
    auto counts = std::make_shared<Counted::Counts>();
    pool.ScheduleMoveOnly(new Counted(counts));
    // The worker is held by the gate, so all of this is still queued.
    EXPECT_EQ(pool.queue_count(), 21u);
    gate.Open();
    // The destructor below must let the worker empty the queue before it joins.
    pool.Schedule([&ran, counts] {
      EXPECT_EQ(counts->runs, 1);
      ++ran;
    });
  }
  EXPECT_EQ(ran, 21);
}

TEST(ThreadPoolTest, NeverStartedPoolDropsQueuedWorkWithoutRunningIt) {
  auto counts = std::make_shared<Counted::Counts>();
  auto captured = std::make_shared<int>(0);
  bool plain_ran = false;
  {
    ThreadPool pool(2);
    pool.ScheduleMoveOnly(new Counted(counts));
    pool.ScheduleMoveOnly(new Counted(counts));
    pool.Schedule([captured, &plain_ran] { plain_ran = true; });
    EXPECT_EQ(pool.queue_count(), 3u);
    EXPECT_EQ(captured.use_count(), 2);
  }
  EXPECT_EQ(counts->runs, 0);
  EXPECT_EQ(counts->destroyed, 2);  // no leak, no double destruction
  EXPECT_FALSE(plain_ran);
  EXPECT_EQ(captured.use_count(), 1);
}

TEST(ThreadPoolTest, MoveOnlyCallableRunsOnceAndIsDestroyedRightAfter) {
  SerialThreadPool pool;
  pool.StartWorkers(false);
  auto counts = std::make_shared<Counted::Counts>();
  pool.ScheduleMoveOnly(new Counted(counts));

  // A body that owns a promise: the shape the service posts its operation bodies in.
  struct Body {
    std::unique_ptr<int> value;
    std::promise<int> result;
    void operator()() { result.set_value(*value); }
  };
  auto* body = new Body{std::make_unique<int>(7), {}};
  std::future<int> result = body->result.get_future();
  pool.ScheduleMoveOnly(body);
  ASSERT_EQ(result.wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);

  // Runs after both: the first callable has run once and is gone already.
  std::promise<std::pair<int, int>> seen;
  pool.Schedule([&seen, counts] { seen.set_value({counts->runs.load(), counts->destroyed.load()}); });
  auto seen_future = seen.get_future();
  ASSERT_EQ(seen_future.wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(seen_future.get(), std::make_pair(1, 1));
}

// Waits until `count` functions of the pool run at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int count) : remaining_(count) {}
  bool Arrive() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (--remaining_ == 0) all_here_.notify_all();
    return all_here_.wait_for(lock, kStuck, [this] { return remaining_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_here_;
  int remaining_;
};

TEST(ThreadPoolTest, ZeroWorkersMeansOneAndEveryCountStartsThatManyWorkers) {
  {
    ThreadPool pool(0);
    pool.StartWorkers(false);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::promise<void> done;
    for (int i = 0; i < 20; ++i) {
      pool.Schedule([&] {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      });
    }
    pool.Schedule([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kStuck), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(threads.size(), 1u);
  }
  {
    // Three functions that each wait for the other two finish only on three workers.
    ThreadPool pool(3);
    pool.StartWorkers(false);
    Rendezvous rendezvous(3);
    std::vector<std::future<bool>> met;
    for (int i = 0; i < 3; ++i) {
      auto promise = std::make_shared<std::promise<bool>>();
      met.push_back(promise->get_future());
      pool.Schedule([&rendezvous, promise] { promise->set_value(rendezvous.Arrive()); });
    }
    for (auto& m : met) EXPECT_TRUE(m.get());
  }
}

TEST(ThreadPoolTest, FunctionsRunWithoutThePoolLockHeld) {
  SerialThreadPool pool;
  pool.StartWorkers(false);
  std::promise<uint32_t> inner_done;
  std::promise<uint32_t> count_inside;

  // The capture's destructor schedules too: the pool must not hold its lock while it runs.
  struct SchedulesOnDestruction {
    ThreadPool* pool;
    std::promise<uint32_t>* inner_done;
    ~SchedulesOnDestruction() {
      if (pool == nullptr) return;
      ThreadPool* p = pool;
      std::promise<uint32_t>* done = inner_done;
      p->Schedule([p, done] { done->set_value(p->queue_count()); });
    }
  };
  // The function is the only owner, so the capture goes on the worker after the call.
  std::shared_ptr<SchedulesOnDestruction> guard(new SchedulesOnDestruction{&pool, &inner_done});
  pool.Schedule([&pool, &count_inside, guard = std::move(guard)] {
    count_inside.set_value(pool.queue_count());
  });

  auto inside = count_inside.get_future();
  auto inner = inner_done.get_future();
  ASSERT_EQ(inside.wait_for(kStuck), std::future_status::ready);
  ASSERT_EQ(inner.wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(inside.get(), 0u);
  EXPECT_EQ(inner.get(), 0u);
}

TEST(ThreadPoolTest, ConcurrentSchedulersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<int> ran{0};
  {
    ThreadPool pool(3);
    pool.StartWorkers(false);
    std::vector<std::thread> schedulers;
    for (int t = 0; t < kThreads; ++t) {
      schedulers.emplace_back([&pool, &ran] {
        for (int i = 0; i < kEach; ++i) {
          if (i % 2 == 0) {
            pool.Schedule([&ran] { ++ran; });
          } else {
            struct Increment {
              std::atomic<int>* ran;
              std::unique_ptr<int> move_only = std::make_unique<int>(1);
              void operator()() { *ran += *move_only; }
            };
            pool.ScheduleMoveOnly(new Increment{&ran});
          }
        }
      });
    }
    for (std::thread& s : schedulers) s.join();
  }
  EXPECT_EQ(ran, kThreads * kEach);
}

TEST(ThreadPoolTest, HighPriorityWorkerRaisesItsNiceValueOrLogsAndCarriesOn) {
  host::ScopedLogCapture capture;
  std::promise<int> nice;
  {
    SerialThreadPool pool;
    pool.StartWorkers(true);
    pool.Schedule([&nice] {
      errno = 0;
      nice.set_value(getpriority(PRIO_PROCESS, 0));
    });
    auto f = nice.get_future();
    ASSERT_EQ(f.wait_for(kStuck), std::future_status::ready);
    int value = f.get();
    if (value == -20) {
      EXPECT_FALSE(capture.Contains("Unable to raise the worker's priority"));
    } else {
      // Not allowed to raise it (not root): the refusal is logged with the system's reason.
      host::LogRecord record;
      ASSERT_TRUE(capture.Find("Unable to raise the worker's priority to nice -20: ", &record));
      EXPECT_EQ(record.severity, android::base::WARNING);
      EXPECT_EQ(record.tag, "BiometricsFace@1.0");
    }
  }
  // A normal-priority pool leaves the nice value alone.
  std::promise<int> normal;
  SerialThreadPool pool;
  pool.StartWorkers(false);
  pool.Schedule([&normal] { normal.set_value(getpriority(PRIO_PROCESS, 0)); });
  EXPECT_EQ(normal.get_future().get(), getpriority(PRIO_PROCESS, 0));
}

// Runs in a child without the right to raise priorities, so the refusal path is taken also when
// the tests run as root. Returns the child's exit code: 0 when the pool logged and carried on.
int RunHighPriorityPoolUnprivileged() {
  if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) return 10;
  struct rlimit no_raise = {0, 0};
  if (setrlimit(RLIMIT_NICE, &no_raise) != 0) return 11;
  host::ScopedLogCapture capture;
  std::promise<int> nice;
  SerialThreadPool pool;
  pool.StartWorkers(true);
  pool.Schedule([&nice] { nice.set_value(getpriority(PRIO_PROCESS, 0)); });
  auto f = nice.get_future();
  if (f.wait_for(kStuck) != std::future_status::ready) return 12;
  if (f.get() == -20) return 13;
  host::LogRecord record;
  if (!capture.Find("Unable to raise the worker's priority to nice -20: Permission denied",
                    &record)) {
    return 14;
  }
  return record.severity == android::base::WARNING ? 0 : 15;
}

TEST(ThreadPoolDeathTest, RefusedPriorityIsLoggedAndTheWorkerRunsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(_exit(RunHighPriorityPoolUnprivileged()), ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPoolDeathTest, NegativeWorkerCountIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ThreadPool pool(-1), "Check failed: num_workers >= 0");
}

}  // namespace
}  // namespace thread
