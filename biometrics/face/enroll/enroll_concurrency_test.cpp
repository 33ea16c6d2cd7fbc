#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "biometrics/face/enroll/enroll_test_util.h"
#include "biometrics/face/enroll/global_user_store.h"
#include "biometrics/face/enroll/manager.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using testing::MakeDir;
using testing::ReadStore;
using testing::TempDir;

constexpr int kUsers = 6;

// Managers of several users share one store; its read-modify-write of "users.pb" must not lose
// an update when they commit at the same time.
TEST(EnrollConcurrencyTest, ManagersSharingAStoreLoseNoEntry) {
  TempDir root;
  auto store = std::make_shared<GlobalUserStore>(root.path());
  std::vector<std::shared_ptr<UserManager>> users;
  for (int i = 0; i < kUsers; ++i) {
    std::string dir = root.File("user" + std::to_string(i));
    MakeDir(dir);
    users.push_back(std::make_shared<UserManager>(i, dir, store));
  }

  auto run_all = [&](auto&& body) {
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<bool>> results;
    for (int i = 0; i < kUsers; ++i) {
      results.push_back(std::async(std::launch::async, [&, i] {
        started.wait();
        return body(i);
      }));
    }
    // A reader on the binder side polls the first user meanwhile.
    auto reader = std::async(std::launch::async, [&] {
      started.wait();
      for (int n = 0; n < 200; ++n) {
        uint64_t id = users[0]->authenticator_id();
        if (id != 0 && id != 1000) return false;
      }
      return true;
    });
    go.set_value();
    for (auto& result : results) EXPECT_TRUE(result.get());
    EXPECT_TRUE(reader.get());
  };

  run_all([&](int i) { return users[i]->Enroll(static_cast<int8_t>(i + 1), 1, 1000 + i); });
  GlobalUsersState state = ReadStore(root.File("users.pb"));
  std::set<int> listed;
  for (const UserEntry& entry : state.users()) listed.insert(entry.user_id());
  EXPECT_EQ(state.users_size(), kUsers);
  EXPECT_EQ(listed.size(), static_cast<size_t>(kUsers));

  run_all([&](int i) { return users[i]->Unenroll([](int8_t) { return true; }); });
  EXPECT_EQ(ReadStore(root.File("users.pb")).users_size(), 0);
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
