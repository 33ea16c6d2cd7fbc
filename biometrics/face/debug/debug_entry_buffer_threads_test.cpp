// The store between the service's threads: the main pool changes it, the worker pool adds to
// it, the binder thread dumps it.

#include "biometrics/face/debug/debug_entry_buffer.h"

#include <android-base/file.h>
#include <dirent.h>
#include <host/properties.h>
#include <host/temp_dir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "biometrics/face/thread/threadpool.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

PelorinDebugEntry Entry(int session, int attempt) {
  PelorinDebugEntry entry;
  entry.mutable_debug_data()->set_session_number(session);
  entry.mutable_debug_data()->set_attempt_number(attempt);
  return entry;
}

std::set<std::string> Files(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

// The service's three threads. The worker pool starts blocked behind a gate, so every Add runs
// after the main pool has moved on: the slowest worker possible.
class StoreThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearProperties();
    main_.StartWorkers(false);
    worker_.StartWorkers(false);
    worker_.Schedule([gate = gate_.get_future().share()] { gate.wait(); });
  }
  void TearDown() override { host::ClearProperties(); }

  // What an operation body does with an attempt's entry: take the place here, add there.
  void PostAdd(PelorinDebugEntry entry, bool is_enrollment) {
    DebugEntryBuffer::Ticket ticket = buffer_.TakeTicket();
    worker_.Schedule([this, entry, is_enrollment, ticket]() mutable {
      buffer_.Add(std::move(entry), is_enrollment, ticket);
    });
  }
  // Runs `body` on the main pool; the future is ready when it has run.
  std::future<void> OnMain(std::function<void()> body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    main_.Schedule([body = std::move(body), done] {
      body();
      done->set_value();
    });
    return future;
  }

  host::TemporaryDirectory user_a_{"debug_user_a"};
  host::TemporaryDirectory user_b_{"debug_user_b"};
  DebugEntryBuffer buffer_;
  std::promise<void> gate_;
  // Declared after the store, so they are drained and stopped before it goes.
  thread::SerialThreadPool main_;
  thread::SerialThreadPool worker_;
};

TEST_F(StoreThreadsTest, OperationsLandInTheOrderTheyWereRequested) {
  // User A enrolls (attempts 1 to 4, attempt 3 kept) and unlocks once; then user B becomes
  // active and unlocks; then B withdraws consent. Every Add is still queued behind the gate while
  // the main pool asks for the next step.
  std::future<void> steps = OnMain([this] {
    buffer_.Initialize(user_a_.path(), 10, 1);
    buffer_.StartEnrollment();
    for (int attempt = 1; attempt <= 4; ++attempt) PostAdd(Entry(1, attempt), true);
    buffer_.AddEnrollmentState({7}, {{7, 3}});
    buffer_.StartUnlock();
    PostAdd(Entry(2, 1), false);
    buffer_.Initialize(user_b_.path(), 10, 1);
    buffer_.StartEnrollment();
    PostAdd(Entry(3, 1), true);
    PostAdd(Entry(4, 1), false);
    buffer_.Clear();
  });
  gate_.set_value();
  steps.get();

  // A's enrollment is complete and its state names attempt 3; A's unlock went with A's ring.
  EXPECT_THAT(Files(user_a_.path() + "/debug_cache"),
              ElementsAre("enroll_0.pb", "enroll_1.pb", "enroll_2.pb", "enroll_3.pb",
                          "state_enroll.pb"));
  DebugEntryBuffer reader;
  reader.Initialize(user_a_.path(), 10, 1);
  std::vector<PelorinDebugEntry> selected = reader.GetDiskCache(20, true);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].debug_data().attempt_number(), 3);
  EXPECT_EQ(reader.GetDiskCache(300, false).size(), 4u);

  // B's entries were added before B's Clear: nothing of B is left, on disk or in memory.
  EXPECT_THAT(Files(user_b_.path() + "/debug_cache"), IsEmpty());
  EXPECT_THAT(buffer_.Get(100, false), IsEmpty());
}

TEST_F(StoreThreadsTest, AnAddThatNeverRunsDoesNotHoldTheStoreBack) {
  gate_.set_value();
  { DebugEntryBuffer::Ticket dropped = buffer_.TakeTicket(); }
  std::future<void> later = OnMain([this] { buffer_.Initialize(user_a_.path(), 10, 1); });
  later.get();

  // A ticket given up out of turn: the turn passes over it once the earlier one is done.
  DebugEntryBuffer::Ticket first = buffer_.TakeTicket();
  { DebugEntryBuffer::Ticket second = buffer_.TakeTicket(); }
  std::future<void> unlock = OnMain([this] { buffer_.StartUnlock(); });
  buffer_.Add(Entry(1, 1), false, first);
  unlock.get();
  EXPECT_EQ(buffer_.Get(10, false).size(), 1u);

  // A ticket may outlive its store.
  DebugEntryBuffer::Ticket orphan;
  {
    DebugEntryBuffer store;
    orphan = store.TakeTicket();
  }
  EXPECT_FALSE(orphan.empty());
}

TEST_F(StoreThreadsTest, DumpsRunBesideAddsAndConsumeEachEntryOnce) {
  gate_.set_value();
  OnMain([this] { buffer_.Initialize(user_a_.path(), 1000, 1); }).get();
  constexpr int kEntries = 400;
  std::atomic<bool> adding{true};
  std::set<int> dumped;
  std::thread binder([&] {
    for (;;) {
      const bool last = !adding.load();
      const std::vector<PelorinDebugEntry> entries = buffer_.Get(100, true);
      for (const PelorinDebugEntry& entry : entries) {
        EXPECT_TRUE(dumped.insert(entry.debug_data().attempt_number()).second);
      }
      buffer_.GetDiskCache(20, true);
      if (last && entries.empty()) return;
    }
  });
  for (int attempt = 0; attempt < kEntries; ++attempt) PostAdd(Entry(1, attempt), false);
  std::promise<void> added;
  worker_.Schedule([&] { added.set_value(); });
  added.get_future().get();
  adding = false;
  binder.join();
  EXPECT_EQ(dumped.size(), static_cast<size_t>(kEntries));
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
