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
#include <chrono>
#include <future>
#include <memory>
#include <optional>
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

PelorinDebugEntry Entry(int session, int attempt, bool images = false) {
  PelorinDebugEntry entry;
  entry.mutable_debug_data()->set_session_number(session);
  entry.mutable_debug_data()->set_attempt_number(attempt);
  if (images) {
    // Raw frames, so that each Add encodes four PNGs.
    PrivacySensitiveData* data = entry.mutable_privacy_sensitive_data();
    for (InputImage* image : {data->mutable_flood_left(), data->mutable_flood_right(),
                              data->mutable_dot_left(), data->mutable_dot_right()}) {
      image->set_buffer(std::string(640 * 480, static_cast<char>(attempt)));
    }
  }
  return entry;
}

std::vector<int> Sessions(const std::vector<PelorinDebugEntry>& entries) {
  std::vector<int> sessions;
  for (const auto& entry : entries) sessions.push_back(entry.debug_data().session_number());
  return sessions;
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

// The bound within which the main pool must be done while the worker is held. Far beyond what
// the steps take; reached only when a step waits for the worker.
constexpr auto kBound = std::chrono::seconds(10);

// Holds a pool's worker from the moment it is made until it is opened, at the latest when it
// goes (so that a failed test still drains its pools).
class Gate {
 public:
  explicit Gate(thread::ThreadPool* pool) {
    pool->Schedule([opened = open_.get_future().share()] { opened.wait(); });
  }
  ~Gate() { Open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  void Open() {
    if (!opened_) open_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> open_;
  bool opened_ = false;
};

// The service's three threads: the main pool changes the store, the worker pool adds to it.
class StoreThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearProperties();
    main_.StartWorkers(false);
    worker_.StartWorkers(false);
  }
  void TearDown() override { host::ClearProperties(); }

  // What an operation body does with an attempt's entry: take the ticket here, add there.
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
  // Returns when the worker has run everything queued so far.
  void DrainWorker() {
    std::promise<void> drained;
    worker_.Schedule([&] { drained.set_value(); });
    drained.get_future().wait();
  }
  std::string CacheOf(const host::TemporaryDirectory& user) const {
    return user.path() + "/debug_cache";
  }

  host::TemporaryDirectory user_a_{"debug_user_a"};
  host::TemporaryDirectory user_b_{"debug_user_b"};
  DebugEntryBuffer buffer_;
  // Declared after the store, so they are drained and stopped before it goes.
  thread::SerialThreadPool main_;
  thread::SerialThreadPool worker_;
};

TEST_F(StoreThreadsTest, TheMainPoolNeverWaitsForQueuedAddsAndAStateWaitsForItsFiles) {
  // A user enrolls (attempts 1 to 4, attempt 3 kept), then unlocks behind queued unlock entries,
  // all while the worker is held: no step waits for the PNG encodings queued before it.
  Gate gate(&worker_);
  std::future<void> steps = OnMain([this] {
    buffer_.Initialize(user_a_.path(), 10, 1);
    buffer_.StartEnrollment();
    for (int attempt = 1; attempt <= 4; ++attempt) PostAdd(Entry(1, attempt, true), true);
    buffer_.AddEnrollmentState({7}, {{7, 3}});
    for (int attempt = 1; attempt <= 3; ++attempt) PostAdd(Entry(2, attempt, true), false);
    buffer_.StartUnlock();
    buffer_.StartEnrollment();
    buffer_.StartUnlock();
  });
  ASSERT_EQ(steps.wait_for(kBound), std::future_status::ready);
  // The state is not written ahead of the files it names.
  EXPECT_EQ(Files(CacheOf(user_a_)).count("state_enroll.pb"), 0u);

  gate.Open();
  DrainWorker();
  EXPECT_THAT(Files(CacheOf(user_a_)),
              ElementsAre("enroll_0.pb", "enroll_1.pb", "enroll_2.pb", "enroll_3.pb",
                          "enrollment_id.pb", "state_enroll.pb"));
  std::vector<PelorinDebugEntry> selected = buffer_.GetDiskCache(20, true);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].debug_data().attempt_number(), 3);
  EXPECT_EQ(selected[0].privacy_sensitive_data().flood_left().encoding(), InputImage::PNG);
  EXPECT_EQ(buffer_.GetDiskCache(300, false).size(), 4u);
  EXPECT_THAT(Sessions(buffer_.Get(100, false)), ElementsAre(2, 2, 2));
}

TEST_F(StoreThreadsTest, NothingQueuedLandsAfterAUserSwitchOrAWithdrawnConsent) {
  OnMain([this] { buffer_.Initialize(user_a_.path(), 10, 1); }).get();
  {
    // A's entries are still queued when B becomes active: none of them reaches B.
    Gate gate(&worker_);
    std::future<void> steps = OnMain([this] {
      buffer_.StartEnrollment();
      PostAdd(Entry(1, 1), true);
      PostAdd(Entry(2, 1), false);
      buffer_.Initialize(user_b_.path(), 10, 1);
      buffer_.StartEnrollment();
      PostAdd(Entry(3, 1), true);
      PostAdd(Entry(4, 1), false);
    });
    ASSERT_EQ(steps.wait_for(kBound), std::future_status::ready);
    gate.Open();
    DrainWorker();
    EXPECT_THAT(Sessions(buffer_.Get(100, false)), ElementsAre(4));
    EXPECT_EQ(Files(CacheOf(user_b_)).count("enroll_0.pb"), 1u);
    EXPECT_EQ(Files(CacheOf(user_b_)).count("enroll_1.pb"), 0u);
  }
  {
    // B withdraws consent while B's entries are queued; the worker runs them only after Clear.
    Gate gate(&worker_);
    std::future<void> steps = OnMain([this] {
      PostAdd(Entry(5, 1), false);
      PostAdd(Entry(5, 2), true);
      buffer_.Clear();
    });
    ASSERT_EQ(steps.wait_for(kBound), std::future_status::ready);
    gate.Open();
    DrainWorker();
  }
  EXPECT_THAT(Files(CacheOf(user_b_)), IsEmpty());
  EXPECT_THAT(buffer_.Get(100, false), IsEmpty());
}

TEST_F(StoreThreadsTest, ATicketDroppedUnusedSettlesItsEnrollment) {
  buffer_.Initialize(user_a_.path(), 10, 1);
  const std::string state = CacheOf(user_a_) + "/state_enroll.pb";
  buffer_.StartEnrollment();
  DebugEntryBuffer::Ticket first = buffer_.TakeTicket();
  std::optional<DebugEntryBuffer::Ticket> dropped = buffer_.TakeTicket();
  buffer_.AddEnrollmentState({1}, {{1, 1}});
  buffer_.Add(Entry(1, 1), true, first);
  EXPECT_EQ(Files(CacheOf(user_a_)).count("state_enroll.pb"), 0u);
  dropped.reset();  // its work was dropped from a queue
  ASSERT_EQ(Files(CacheOf(user_a_)).count("state_enroll.pb"), 1u);
  std::vector<PelorinDebugEntry> selected = buffer_.GetDiskCache(20, true);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].debug_data().session_number(), 1);

  // A ticket may outlive its store.
  DebugEntryBuffer::Ticket orphan;
  {
    DebugEntryBuffer store;
    store.Initialize(user_b_.path(), 10, 1);
    store.StartEnrollment();
    orphan = store.TakeTicket();
    store.AddEnrollmentState({}, {});
  }
  EXPECT_FALSE(orphan.empty());
}

TEST_F(StoreThreadsTest, AStateCompletedLateNeverReplacesANewerOne) {
  // Adds that run out of order (a pool with several workers): the first enrollment's last Add
  // runs after the second enrollment was saved.
  buffer_.Initialize(user_a_.path(), 10, 1);
  buffer_.StartEnrollment();
  DebugEntryBuffer::Ticket late = buffer_.TakeTicket();
  buffer_.AddEnrollmentState({1}, {{1, 1}});
  buffer_.StartEnrollment();
  buffer_.Add(Entry(2, 1), true);
  buffer_.AddEnrollmentState({1}, {{1, 1}});
  buffer_.Add(Entry(1, 1), true, late);

  EXPECT_THAT(Files(CacheOf(user_a_)),
              ElementsAre("enroll_0.pb", "enrollment_id.pb", "state_enroll.pb"));
  std::vector<PelorinDebugEntry> selected = buffer_.GetDiskCache(20, true);
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].debug_data().session_number(), 2);
}

TEST_F(StoreThreadsTest, DumpsRunBesideAddsAndConsumeEachEntryOnce) {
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
