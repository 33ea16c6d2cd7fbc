// Requests from several client threads and control calls from the test thread at once.

#include "sim/coprocessor/test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace host {
namespace testing {
namespace {

using ThreadsTest = CoprocessorTest;

TEST_F(ThreadsTest, ConcurrentRequestsKeepEachProfilesCounts) {
  BringUp();
  // Profiles 1 and 2 are matched by their own faces; profile 3 only ever sees a stranger.
  ASSERT_EQ(EnrollFace(91), 1);
  ASSERT_EQ(EnrollFace(92), 2);
  ASSERT_EQ(EnrollFace(93), 3);
  // Frames are made up front so that the threads spend their time in the driver.
  const Frame faces[] = {MakeFrame(Face(91, 5, 5, 2)), MakeFrame(Face(92, -5, 0, 2)), MakeFrame(Face(94))};
  constexpr int kRounds = 4;  // below the lockout threshold for the stranger

  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::future<int>> workers;
  for (int t = 0; t < 3; ++t) {
    workers.push_back(std::async(std::launch::async, [&, t] {
      gate.wait();
      int expected_outcomes = 0;
      for (int i = 0; i < kRounds; ++i) {
        std::vector<uint8_t> token = VerificationToken(0, kTimestamp);
        Record r;
        r.Op(kOpAuthenticate).Profile(static_cast<int8_t>(t + 1)).Input(static_cast<uint64_t>(t)).Token(&token);
        const Answer a = Start(PutFrame(r, faces[t]));
        if (t < 2) {
          expected_outcomes += a.record.result() == 1 && sim_->VerifyHardwareAuthToken(token);
        } else {
          expected_outcomes += a.record.result() == kResultRejected;
        }
      }
      return expected_outcomes;
    }));
  }
  go.set_value();
  for (int i = 0; i < 20; ++i) {
    sim_->AdvanceTime(std::chrono::seconds(0));
    (void)sim_->GetProfile(3);
    (void)sim_->Received();
  }
  for (auto& worker : workers) EXPECT_EQ(worker.get(), kRounds);
  EXPECT_EQ(sim_->GetProfile(1).failed_attempts, 0u);
  EXPECT_EQ(sim_->GetProfile(3).failed_attempts, static_cast<uint32_t>(kRounds));
  size_t authentications = 0;
  for (const ReceivedRequest& request : sim_->Received()) {
    authentications += request.request == kPelorinIocStart && request.start.op_code == kOpAuthenticate;
  }
  EXPECT_EQ(authentications, 3u * kRounds);
}

}  // namespace
}  // namespace testing
}  // namespace host
