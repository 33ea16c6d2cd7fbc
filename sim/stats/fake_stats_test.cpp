#include "fake_stats.h"

#include <host/hidl.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using android::sp;
using android::frameworks::stats::V1_0::IStats;
using android::frameworks::stats::V1_0::VendorAtom;
using D = VendorAtom::Value::hidl_discriminator;

VendorAtom MakeAtom(int32_t id) {
  VendorAtom atom;
  atom.reverseDomainName = "com.example.vendor";
  atom.atomId = id;
  atom.values.resize(4);
  atom.values[0].intValue(-1);
  atom.values[1].longValue(INT64_MAX);
  atom.values[2].floatValue(0.5f);
  atom.values[3].stringValue("face");
  return atom;
}

TEST(VendorAtomValue, HoldsOneKindAtATime) {
  VendorAtom::Value v;
  EXPECT_EQ(D::intValue, v.getDiscriminator());
  EXPECT_EQ(0, v.intValue());
  v.longValue(5);
  EXPECT_EQ(D::longValue, v.getDiscriminator());
  EXPECT_EQ(5, v.longValue());
  v.stringValue("x");
  EXPECT_EQ(D::stringValue, v.getDiscriminator());
  EXPECT_EQ("x", v.stringValue());
  v.floatValue(1.5f);
  EXPECT_EQ(D::floatValue, v.getDiscriminator());
  EXPECT_EQ(1.5f, v.floatValue());
  EXPECT_EQ(0, static_cast<int>(D::intValue));
  EXPECT_EQ(3, static_cast<int>(D::stringValue));

  VendorAtom::Value a, b;
  a.intValue(1);
  b.longValue(1);
  EXPECT_NE(a, b);  // same number, different kind
  b.intValue(1);
  EXPECT_EQ(a, b);
}

TEST(VendorAtomValueDeathTest, ReadingAnotherKindIsFatal) {
  VendorAtom::Value v;
  v.longValue(3);
  EXPECT_DEATH((void)v.intValue(), "Check failed: held != nullptr VendorAtom::Value holds discriminator 1, not 0");
}

class FakeStatsTest : public ::testing::Test {
 protected:
  void SetUp() override { host::hidl::Reset(); }
  void TearDown() override { host::hidl::Reset(); }
};

TEST_F(FakeStatsTest, AtomsReportedThroughTheRegistryArriveIntact) {
  sp<host::FakeStats> fake = new host::FakeStats();
  ASSERT_EQ(android::OK, fake->registerAsService());
  sp<IStats> stats = IStats::tryGetService("default");
  ASSERT_NE(stats, nullptr);
  EXPECT_TRUE(stats->isRemote());

  VendorAtom first = MakeAtom(100011);
  VendorAtom second = MakeAtom(100012);
  ASSERT_TRUE(stats->reportVendorAtom(first).isOk());
  std::thread([&] { EXPECT_TRUE(stats->reportVendorAtom(second).isOk()); }).join();

  VendorAtom got;
  ASSERT_TRUE(fake->WaitForAtom(1, &got));
  EXPECT_EQ(second, got);
  EXPECT_EQ((std::vector<VendorAtom>{first, second}), fake->Atoms());
  std::vector<std::thread::id> threads = fake->Threads();
  ASSERT_EQ(2u, threads.size());
  EXPECT_NE(std::this_thread::get_id(), threads[0]);  // served on the service's own thread
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_FALSE(fake->WaitForAtom(2, nullptr, std::chrono::milliseconds(1)));
  EXPECT_EQ("{.reverseDomainName = \"com.example.vendor\", .atomId = 100011, .values = "
            "[{.intValue = -1}, {.longValue = 9223372036854775807}, {.floatValue = 0.5}, "
            "{.stringValue = \"face\"}]}",
            toString(first));
  fake->Clear();
  EXPECT_EQ(0u, fake->AtomCount());
}

TEST_F(FakeStatsTest, AbsentServiceIsNotFound) {
  EXPECT_EQ(IStats::tryGetService("default"), nullptr);
  host::hidl::SetGetServiceTimeout(std::chrono::milliseconds(1));
  EXPECT_EQ(IStats::getService("default"), nullptr);
}

TEST_F(FakeStatsTest, KilledServiceReceivesNothingUntilRegisteredAgain) {
  sp<host::FakeStats> fake = new host::FakeStats();
  ASSERT_EQ(android::OK, fake->registerAsService());
  sp<IStats> stats = IStats::tryGetService();
  ASSERT_TRUE(host::hidl::KillService(IStats::descriptor));

  EXPECT_TRUE(stats->reportVendorAtom(MakeAtom(1)).isDeadObject());
  EXPECT_EQ(0u, fake->AtomCount());
  EXPECT_EQ(IStats::tryGetService(), nullptr);

  ASSERT_EQ(android::OK, fake->registerAsService());
  sp<IStats> again = IStats::tryGetService();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->reportVendorAtom(MakeAtom(2)).isOk());
  ASSERT_EQ(1u, fake->AtomCount());
  EXPECT_EQ(2, fake->Atoms()[0].atomId);
}

// The service reports on every operation: past its bound the record drops the oldest atoms
// and keeps counting, and what a test waits for is still found by its number.
TEST_F(FakeStatsTest, KeepsTheLatestAtomsAndCountsThemAll) {
  sp<host::FakeStats> fake = new host::FakeStats();
  const size_t total = host::FakeStats::kAtomsKept + 30;
  for (size_t i = 0; i < total; ++i) {
    ASSERT_TRUE(fake->reportVendorAtom(MakeAtom(static_cast<int32_t>(i))).isOk());
  }
  EXPECT_EQ(fake->AtomCount(), total);
  const std::vector<VendorAtom> atoms = fake->Atoms();
  ASSERT_EQ(atoms.size(), host::FakeStats::kAtomsKept);
  EXPECT_EQ(atoms.front().atomId, 30);
  EXPECT_EQ(atoms.back(), MakeAtom(static_cast<int32_t>(total - 1)));
  EXPECT_EQ(fake->Threads().size(), host::FakeStats::kAtomsKept);

  VendorAtom got;
  ASSERT_TRUE(fake->WaitForAtom(total - 1, &got, std::chrono::milliseconds(0)));
  EXPECT_EQ(got.atomId, static_cast<int32_t>(total - 1));
  ASSERT_TRUE(fake->WaitForAtom(30, &got, std::chrono::milliseconds(0)));
  EXPECT_EQ(got.atomId, 30);
  // An atom that went has still arrived, but can no longer be read.
  EXPECT_TRUE(fake->WaitForAtom(29, nullptr, std::chrono::milliseconds(0)));
  EXPECT_FALSE(fake->WaitForAtom(29, &got, std::chrono::milliseconds(0)));
  EXPECT_FALSE(fake->WaitForAtom(total, nullptr, std::chrono::milliseconds(1)));
}

}  // namespace
