/*
 * Checks how one capture result is turned into a reading, entry by entry, without a running
 * camera. An exposure starts out well formed, a case changes one thing in it, and a helper
 * converts it to real metadata objects, calls the static reader and frees them again. The expected
 * values show which fields fall back to zero or false and which stay untouched by the damaged
 * entry.
 */
#include "biometrics/face/hardware/camera_helper.h"

#include <camera/NdkCameraMetadataTags.h>
#include <host/camera_metadata.h>
#include <host/camera_provider.h>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::host::camera::Metadata;

constexpr uint32_t kStatusTag = 0x80010000u;
constexpr uint32_t kTypeTag = 0x80010001u;

// A result of the left and right cameras' exposure as the rig delivers it: dot illumination, a
// converged exposure at 60 frames per second.
struct Exposure {
  Metadata logical;
  // Two results, which the cases use as left (index 0) and right (index 1).
  std::vector<Metadata> physical{2};
  Exposure() {
    logical.SetI64(ACAMERA_SENSOR_TIMESTAMP, {123456789});
    logical.SetU8(ACAMERA_CONTROL_AE_STATE, {ACAMERA_CONTROL_AE_STATE_CONVERGED});
    logical.SetI32(ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, {60, 60});
    logical.SetU8(kStatusTag, {0});
    logical.SetU8(kTypeTag, {2});
    // Both physical results must name the logical result's illumination, here 2. A single one that
    // differs or is missing makes the reading a partial drop.
    for (Metadata& m : physical) m.SetU8(kTypeTag, {2});
  }
};

// Reads the exposure through real metadata objects, with `null_physical` results handed as null.
CaptureResultReading Read(const Exposure& exposure, size_t null_physical = 0) {
  ACameraMetadata* logical = ::host::camera::NewMetadata(exposure.logical);
  // Kept apart from `physical` because freeing needs non-const pointers while the reader takes
  // const ones. Both hold the same pointers in the same order.
  std::vector<ACameraMetadata*> owned;
  std::vector<const ACameraMetadata*> physical;
  for (size_t i = 0; i < exposure.physical.size(); ++i) {
    // Nulls come first: with `null_physical` 1, the left result is null and the right one is real.
    owned.push_back(i < null_physical ? nullptr : ::host::camera::NewMetadata(exposure.physical[i]));
    physical.push_back(owned.back());
  }
  const CaptureResultReading reading =
      CameraHelper::ReadCaptureResult(logical, physical.size(), physical.data(), kTypeTag, kStatusTag);
  // The reading holds plain values and no pointers into the metadata, so the objects can go before
  // it is returned.
  ACameraMetadata_free(logical);
  for (ACameraMetadata* m : owned) ACameraMetadata_free(m);
  return reading;
}

TEST(CaptureResultTest, MalformedEntriesReadAsMissing) {
  struct Case {
    const char* name;
    std::function<void(Exposure&)> change;
    bool has_timestamp;
    uint8_t illumination;  // of the logical result
    // Differs from `illumination` only in the partial-drop rows, where the logical result still
    // says 2 but the frame gets 0.
    uint8_t frame_illumination;
    bool partial_drop;
    bool converged;
    int32_t fps;
  };
  // Read as an int32, the bits of 60.0f would give 1114636288, so the entry's type has to be
  // checked before its value is used.
  const float float_fps[] = {60.0f, 60.0f};
  const Case cases[] = {
      {"as delivered", [](Exposure&) {}, true, 2, 2, false, true, 60},
      {"timestamp as int32", [](Exposure& e) { e.logical.SetI32(ACAMERA_SENSOR_TIMESTAMP, {5}); },
       false, 2, 2, false, true, 60},
      {"timestamp without a value", [](Exposure& e) { e.logical.SetI64(ACAMERA_SENSOR_TIMESTAMP, {}); },
       false, 2, 2, false, true, 60},
      {"illumination as int32",
       [](Exposure& e) {
         e.logical.SetI32(kTypeTag, {2});
         for (Metadata& m : e.physical) m.SetI32(kTypeTag, {2});
       },
       true, 0, 0, false, true, 60},
      {"laser status as int64", [](Exposure& e) {
         e.logical.SetU8(kTypeTag, {0});
         for (Metadata& m : e.physical) m.SetU8(kTypeTag, {0});
         // The lowest byte of this int64 is 248, so on a little-endian machine a read that ignored
         // the type would report status 248 instead of the expected 0.
         e.logical.SetI64(kStatusTag, {248});
       },
       true, 0, 0, false, true, 60},
      {"frame rate as floats",
       [&](Exposure& e) { e.logical.Set(ACAMERA_CONTROL_AE_TARGET_FPS_RANGE, ACAMERA_TYPE_FLOAT, float_fps, 2, 4); },
       true, 2, 2, false, true, 0},
      {"AE state without a value", [](Exposure& e) { e.logical.SetU8(ACAMERA_CONTROL_AE_STATE, {}); },
       true, 2, 2, false, false, 60},
      {"right camera without illumination", [](Exposure& e) { e.physical[1].Erase(kTypeTag); },
       true, 2, 0, true, true, 60},
      {"right camera lit by flood", [](Exposure& e) { e.physical[1].SetU8(kTypeTag, {1}); },
       true, 2, 0, true, true, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so that one row's change does not carry over to the next.
    Exposure exposure;
    c.change(exposure);
    const CaptureResultReading reading = Read(exposure);
    EXPECT_EQ(reading.has_timestamp, c.has_timestamp);
    if (c.has_timestamp) {
      EXPECT_EQ(reading.timestamp, 123456789);
    }
    EXPECT_EQ(reading.illumination, c.illumination);
    EXPECT_EQ(reading.metadata.illumination, c.frame_illumination);
    EXPECT_EQ(reading.partial_drop, c.partial_drop);
    EXPECT_EQ(reading.metadata.ae_converged, c.converged);
    EXPECT_EQ(reading.metadata.fps, c.fps);
    EXPECT_EQ(reading.laser_status, 0);  // a status that is not one byte reads as 0
  }
}

TEST(CaptureResultTest, ResultsThatAreNotThereReadAsEmpty) {
  // A physical result handed as null names no illumination: the frame lost part of itself.
  const CaptureResultReading dropped = Read(Exposure(), /*null_physical=*/1);
  EXPECT_TRUE(dropped.partial_drop);
  EXPECT_EQ(dropped.metadata.illumination, 0);

  // No logical result, a count of 0 and a null array together must still give a reading with its
  // defaults.
  const CaptureResultReading none = CameraHelper::ReadCaptureResult(nullptr, 0, nullptr, kTypeTag, kStatusTag);
  EXPECT_FALSE(none.has_timestamp);
  EXPECT_EQ(none.illumination, 0);
  EXPECT_FALSE(none.metadata.ae_converged);
  EXPECT_EQ(none.metadata.fps, 0);
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
