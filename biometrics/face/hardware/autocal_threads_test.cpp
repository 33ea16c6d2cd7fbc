// The statistics pool of an invocation against its destruction.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/autocal_test_support.h"

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::android::frameworks::stats::V1_0::VendorAtom;
using testing_support::DrawSet;
using testing_support::FrameOf;

// Holds the first atom until the test lets it through.
class GatedStats : public host::FakeStats {
 public:
  android::hardware::Return<void> reportVendorAtom(const VendorAtom& atom) override {
    if (!entered_once_.exchange(true)) {
      entered_.set_value();
      gate_.wait();
    }
    return FakeStats::reportVendorAtom(atom);
  }
  std::promise<void> entered_;
  std::shared_future<void> gate_;
  std::atomic<bool> entered_once_{false};
};

class AutocalThreadsTest : public testing_support::AutocalFixture {};

TEST_F(AutocalThreadsTest, DestroyedInvocationFinishesItsStatisticsAndFile) {
  host::hidl::Reset();
  ::android::sp<GatedStats> gated = new GatedStats();
  std::promise<void> open;
  gated->gate_ = open.get_future().share();
  std::future<void> entered = gated->entered_.get_future();
  ASSERT_EQ(gated->registerAsService("default"), OK);

  AutoCalibration* autocal = Loaded();
  NirFrame frame = FrameOf(DrawSet());
  std::unique_ptr<AutoCalibrationInvocation> run = autocal->Start(&frame);
  ASSERT_TRUE(run->WaitForResult());
  entered.wait();  // the pool is inside the first report; the second and the file are queued
  std::thread destroyer([&run] { run.reset(); });
  open.set_value();
  destroyer.join();
  EXPECT_EQ(2u, gated->AtomCount());
  EXPECT_TRUE(StoredResult().has_value());
  gated.clear();
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
