// What reaches the disk, and in which order, when an enrollment is recorded. This executable
// stands in for fsync and rename to see the calls and to make a flush fail.

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "biometrics/face/enroll/enroll_test_util.h"
#include "biometrics/face/enroll/global_user_store.h"
#include "biometrics/face/enroll/manager.h"

namespace {

std::mutex g_mutex;
std::vector<std::string> g_events;    // "fsync <path>" and "rename <target>", in call order
std::set<std::string> g_failing_fsyncs;  // paths whose fsync fails with EIO

std::string PathOf(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), path, sizeof(path) - 1);
  return n < 0 ? std::string() : std::string(path, static_cast<size_t>(n));
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = Next<int (*)(int)>("fsync");
  const std::string path = PathOf(fd);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back("fsync " + path);
    if (g_failing_fsyncs.count(path) != 0) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  static const auto real = Next<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  if (result == 0) {
    std::error_code ignored;
    const std::string target = std::filesystem::weakly_canonical(to, ignored).string();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.push_back("rename " + target);
  }
  return result;
}

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::testing::ElementsAre;
using testing::ExpectError;
using testing::MakeDir;
using testing::ReadStore;

constexpr int32_t kUser = 10;

class EnrollDurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDir(store_dir_);
    MakeDir(user_dir_);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events.clear();
    g_failing_fsyncs.clear();
  }
  void TearDown() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_failing_fsyncs.clear();
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_events;
  }
  static long IndexOf(const std::vector<std::string>& events, const std::string& event) {
    auto found = std::find(events.begin(), events.end(), event);
    return found == events.end() ? -1 : found - events.begin();
  }

  testing::TempDir root_;
  // Canonical, so that they compare with the paths the descriptors resolve to.
  const std::string base_ = std::filesystem::canonical(root_.path()).string();
  const std::string store_dir_ = base_ + "/store";
  const std::string user_dir_ = base_ + "/user";
};

TEST_F(EnrollDurabilityTest, EverythingIsOnTheDiskBeforeEnrollReportsSuccess) {
  auto store = std::make_shared<GlobalUserStore>(store_dir_);
  UserManager user(kUser, user_dir_, store);
  ASSERT_TRUE(user.Enroll(3, 5, 42));

  const std::vector<std::string> events = Events();
  for (const char* name : {"authenticator_id", "profile_id", "embedding_version"}) {
    EXPECT_GE(IndexOf(events, "fsync " + user_dir_ + "/" + name), 0) << name;
  }
  // The new files' names, and the store's rename, are made durable by syncing their directory.
  const long user_dir_sync = IndexOf(events, "fsync " + user_dir_);
  EXPECT_GE(user_dir_sync, 0);
  EXPECT_GT(user_dir_sync, IndexOf(events, "fsync " + user_dir_ + "/embedding_version"));
  const long store_rename = IndexOf(events, "rename " + store_dir_ + "/users.pb");
  ASSERT_GE(store_rename, 0);
  EXPECT_GT(IndexOf(events, "fsync " + store_dir_), store_rename);
}

// A flush that fails undoes the enrollment, and the store loses exactly the entry that this
// enrollment added, not an older entry of the same user.
TEST_F(EnrollDurabilityTest, FailedFlushRollsBackExactlyTheAddedStoreEntry) {
  auto store = std::make_shared<GlobalUserStore>(store_dir_);
  ASSERT_TRUE(store->AddUser(kUser, 2, user_dir_));  // stale: its files are long gone
  ASSERT_TRUE(store->AddUser(11, 4, base_ + "/other"));
  for (const char* failing : {"authenticator_id", "profile_id", "embedding_version", ""}) {
    SCOPED_TRACE(failing);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_failing_fsyncs = {std::string(failing).empty() ? user_dir_
                                                       : user_dir_ + "/" + failing};
    }
    UserManager user(kUser, user_dir_, store);
    host::ScopedLogCapture log;
    EXPECT_FALSE(user.Enroll(3, 5, 42));
    ExpectError(log, "Could not create persistant enrollment state");
    EXPECT_FALSE(user.IsEnrolled());
    EXPECT_FALSE(UserManager(kUser, user_dir_, store).IsEnrolled());

    const GlobalUsersState state = ReadStore(store_dir_ + "/users.pb");
    ASSERT_EQ(state.users_size(), 2);
    EXPECT_EQ(state.users(0).user_id(), kUser);
    EXPECT_THAT(state.users(0).profile_ids(), ElementsAre(2));
    EXPECT_EQ(state.users(1).user_id(), 11);
  }
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
