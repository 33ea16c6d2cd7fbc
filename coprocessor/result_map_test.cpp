/*
 * Checks the firmware number tables entry by entry, then the profile bitmap, and finally the
 * Deferer helper. The table tests run each row through the map under test and also look at the
 * optional fields and the log, so a map that sets too much or complains about a known byte fails
 * as well. A new case in one of the maps needs a row here.
 */
#include "coprocessor/result_map.h"

#include <host/log_capture.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coprocessor/deferer.h"

namespace nimbra {
namespace pelorin {
namespace {

using ::android::hardware::biometrics::face::V1_0::FaceAcquiredInfo;

TEST(ResultMapTest, ResultBytes) {
  struct Case {
    int result;
    uint32_t status;
    std::optional<FaceAcquiredInfo> info;
  };
  // Covers the bytes that the status map lists or passes on as guidance. 20 is absent because it
  // has no meaning there; the next test takes it.
  const Case kCases[] = {
      {0, kStatusUnknown, std::nullopt},
      {1, kStatusOk, FaceAcquiredInfo::GOOD},
      {2, kStatusAcquisitionError, FaceAcquiredInfo::NOT_DETECTED},
      {3, kStatusAcquisitionError, FaceAcquiredInfo::INSUFFICIENT},
      {4, kStatusAcquisitionError, FaceAcquiredInfo::POOR_GAZE},
      {5, kStatusAcquisitionError, FaceAcquiredInfo::TOO_FAR},
      {6, kStatusAcquisitionError, FaceAcquiredInfo::FACE_TOO_LEFT},
      {7, kStatusAcquisitionError, FaceAcquiredInfo::FACE_TOO_RIGHT},
      {8, kStatusAcquisitionError, FaceAcquiredInfo::FACE_TOO_LOW},
      {9, kStatusAcquisitionError, FaceAcquiredInfo::FACE_TOO_HIGH},
      {10, kStatusAcquisitionError, FaceAcquiredInfo::TOO_DARK},
      {11, kStatusAcquisitionError, FaceAcquiredInfo::TOO_BRIGHT},
      {12, kStatusAcquisitionError, FaceAcquiredInfo::TILT_TOO_EXTREME},
      {13, kStatusAcquisitionError, FaceAcquiredInfo::PAN_TOO_EXTREME},
      {14, kStatusAcquisitionError, FaceAcquiredInfo::TOO_CLOSE},
      {15, kStatusAcquisitionError, FaceAcquiredInfo::TOO_FAR},
      {16, kStatusNoSpace, std::nullopt},
      {17, kStatusWorkloadError, std::nullopt},
      {18, kStatusAcquisitionError, FaceAcquiredInfo::SENSOR_DIRTY},
      {19, kStatusAcquisitionError, FaceAcquiredInfo::FACE_OBSCURED},
      {21, kStatusRejected, std::nullopt},
      {22, kStatusWorkloadError, std::nullopt},
  };
  for (const Case& c : kCases) {
    // A fresh capture for each row keeps one row's log lines from affecting the next.
    host::ScopedLogCapture capture;
    PelorinResult result = MapWorkloadResultToPelorinResult(c.result);
    EXPECT_EQ(result.status, c.status) << c.result;
    EXPECT_EQ(result.acquired_info, c.info) << c.result;
    // These fields belong to other operations, so a mapped result byte must leave them unset.
    EXPECT_FALSE(result.challenge || result.auth_token || result.profile_ids || result.debug_handle);
    EXPECT_FALSE(capture.Contains("Unknown Pelorin result")) << c.result;
    // The frame-guidance map agrees with the status map on bytes 2 to 19.
    if (c.result >= 2 && c.result <= 19) {
      EXPECT_EQ(MapWorkloadResultToFaceAcquiredInfo(c.result), c.info) << c.result;
    }
  }
  // 1 and 21 have a status but no entry in the guidance map. The GOOD that goes with 1 is set by
  // the status map itself.
  EXPECT_EQ(MapWorkloadResultToFaceAcquiredInfo(1), std::nullopt);
  EXPECT_EQ(MapWorkloadResultToFaceAcquiredInfo(21), std::nullopt);
}

TEST(ResultMapTest, UnknownResultBytesAreLoggedAsUnknown) {
  // 20 is the gap inside the table, 23 the first number past it, 255 the largest byte, and -1
  // shows that negative input takes the same path.
  for (int result : {20, 23, 255, -1}) {
    host::ScopedLogCapture capture;
    PelorinResult mapped = MapWorkloadResultToPelorinResult(result);
    EXPECT_EQ(mapped.status, kStatusUnknown);
    EXPECT_FALSE(mapped.acquired_info.has_value());
    host::LogRecord record;
    ASSERT_TRUE(capture.Find("Unknown Pelorin result! This should not happen!", &record)) << result;
    EXPECT_EQ(record.tag, "npl");
    EXPECT_EQ(record.severity, android::base::ERROR);
  }
}

TEST(ResultMapTest, ErrorWords) {
  struct Case {
    int error;
    uint32_t status;
    uint32_t migration_status;
  };
  // Each word goes through both error maps, which know different words. The first six rows
  // therefore show 9, the migration default, and the last five show kStatusWorkloadError, the
  // ordinary default; -1 is known to neither and gets both.
  const Case kCases[] = {
      {-78, kStatusNoSpace, 9},
      {-50, kStatusTimeout, 9},
      {-42, kStatusUnhandledError, 9},
      {-41, kStatusRecalibrationRequired, 9},
      {-35, kStatusRecalibrationRequired, 9},
      {-36, kStatusLockedOut, 9},
      {-1, kStatusWorkloadError, 9},
      {-80, kStatusWorkloadError, 4},
      {-52, kStatusWorkloadError, 4},
      {-79, kStatusWorkloadError, 3},
      {-47, kStatusWorkloadError, 5},
      {-46, kStatusWorkloadError, 6},
  };
  for (const Case& c : kCases) {
    PelorinResult result = MapWorkloadErrorToPelorinResult(c.error);
    EXPECT_EQ(result.status, c.status) << c.error;
    EXPECT_FALSE(result.acquired_info.has_value());
    MigrationResult migration = MapWorkloadErrorToMigrationResult(c.error);
    EXPECT_EQ(migration.status, c.migration_status) << c.error;
    // The migration map fills in the status alone and leaves the other fields at their defaults.
    EXPECT_FALSE(migration.output_flag);
    EXPECT_FALSE(migration.embedding_version || migration.workload_error);
  }
}

TEST(ResultMapTest, ProfileBitmaps) {
  EXPECT_EQ(ProfileIdsFromBitmap(0b101001), (std::vector<int8_t>{1, 4, 6}));
  // Every bit above the six profiles is set and none below, so the list must come out empty.
  EXPECT_EQ(ProfileIdsFromBitmap(0xffffffc0u), std::vector<int8_t>{});
  EXPECT_EQ(ProfileIdsFromBitmap(0xffffffffu), (std::vector<int8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(ProfileIdsFromBitmap(0), std::vector<int8_t>{});
}

// The functions run when the Deferer goes out of scope, first registered first, which is the
// reverse of how C++ destroys local objects. Cleanup steps that depend on each other must be
// registered in the order they are to run.
TEST(DefererTest, RunsInRegistrationOrder) {
  std::vector<std::string> order;
  {
    util::Deferer deferer;
    deferer.Defer([&] { order.push_back("A"); });
    deferer.Defer([&] { order.push_back("B"); });
    deferer.Defer([&] { order.push_back("C"); });
    // Registering alone must not run anything; the inner scope ends just after this.
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
  { util::Deferer empty; }
}

TEST(DefererDeathTest, EmptyFunctionIsAProgrammingError) {
  // The threadsafe style starts the test binary afresh for the child process instead of only
  // forking, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, and the text is matched against what the child writes to
  // stderr before it dies.
  EXPECT_DEATH(
      {
        util::Deferer deferer;
        deferer.Defer(std::function<void()>());
      },
      "Check failed: fn");
}

}  // namespace
}  // namespace pelorin
}  // namespace nimbra
