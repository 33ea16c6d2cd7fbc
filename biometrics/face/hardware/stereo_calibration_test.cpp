/*
 * Checks the stereo calibration conversions against hand-worked numbers, and file loading and
 * saving against real files in a temporary directory. The co-processor tests start from one simple
 * camera pair whose words are known, change one property and compare the resulting words, so a
 * difference points at that property. The record tests send a `_calibration` in and out again and
 * compare bytes, except for rotations, whose angle is narrowed on the way in. The file tests build
 * messages, write them through the fixture, load them and inspect the result as a record, because
 * the class exposes no fields of its own.
 */
#include "biometrics/face/hardware/stereo_calibration.h"

#include "calibration/geometric_calibration.pb.h"

#include <host/temp_dir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace android {
namespace biometrics {
namespace face {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

// Runs the whole path from record to co-processor words and returns a vector, so that two sets can
// be compared with one EXPECT_EQ and a mismatch prints its elements.
std::vector<int32_t> Words(const _calibration& calibration) {
  const SOSCalibration sos = StereoCalibration::FromCalibrationStruct(&calibration).AsSOSCalibration();
  return std::vector<int32_t>(sos.values, sos.values + kSOSCalibrationValueCount);
}

// The memset clears any padding as well as the fields, which the tests that memcmp whole records
// rely on. A zero rotation vector has length 0 and therefore loads as the identity.
_calibration Zero() {
  _calibration calibration;
  std::memset(&calibration, 0, sizeof(calibration));
  return calibration;
}

// Two 640 x 480 cameras, focal lengths 500, principal point (320, 240), no distortion, identity
// rotations, 5 cm apart along x.
_calibration StereoPair() {
  _calibration calibration = Zero();
  // Only the stereo pair is filled in and the third camera stays zero. The numbers give a round
  // half diagonal: 320 / 500 = 0.64 and 240 / 500 = 0.48, and sqrt(0.64² + 0.48²) = 0.8.
  for (int i = 0; i < 2; ++i) {
    _camera_intrinsics& in = calibration.intrinsics[i];
    in.fx = 500;
    in.fy = 500;
    in.cx = 320;
    in.cy = 240;
    in.width = 640;
    in.height = 480;
  }
  calibration.extrinsics[1].translation[0] = 0.05;
  return calibration;
}

// The rectified focal lengths are scaled by 2^-9 and the matrix words by 2^30, so a focal length
// of 500 becomes the whole number 500 · 2^21 = 1048576000, which still fits an int32.
constexpr int32_t kFocalUnit = 500 * (1 << 21);  // (500 / 512) · 2^30

// The co-processor record of StereoPair(), worked out by hand.
const std::vector<int32_t>& StereoPairWords() {
  // Words 0-8 and 9-17 are the cameras, 18-26 and 27-35 the matrices by rows, 36 the depth factor,
  // 37-38 the focal lengths and 39-40 the rectified principal point. With the baseline along x and
  // the optical axes along z, the rows of Mᵀ are -y, x and z, which puts the focal terms off the
  // diagonal. The first two entries of each matrix's last row are 0, so the principal point stays
  // at (320, 240).
  static const std::vector<int32_t> kWords = {
      // Camera 0: fx·r, fy·r, cx, cy (r = 0.8) and no distortion.
      400 << 21, 400 << 21, 320 << 21, 240 << 21, 0, 0, 0, 0, 0,
      // Camera 1.
      400 << 21, 400 << 21, 320 << 21, 240 << 21, 0, 0, 0, 0, 0,
      // H0 and H1: (500/512)² · 0.8 · 2^30 in the corner.
      0, -kFocalUnit, 0, kFocalUnit, 0, 0, 0, 0, 819200000,
      0, -kFocalUnit, 0, kFocalUnit, 0, 0, 0, 0, 819200000,
      // trunc(0.05 · 1000 · 400 / ((500/512)² · 0.8)).
      26214,
      500 << 16, 500 << 16,
      320 << 16, 240 << 16};
  return kWords;
}

TEST(SOSCalibrationTest, StereoPairGivesTheWorkedWords) {
  EXPECT_EQ(Words(StereoPair()), StereoPairWords());
}

// Only camera 1 gets distortion. Its block starts at word 9 and the five distortion words follow
// the four focal and centre words, so they are words 13 to 17.
TEST(SOSCalibrationTest, DistortionWordsScaleByPowersOfTheHalfDiagonal) {
  _calibration calibration = StereoPair();
  _camera_intrinsics& in = calibration.intrinsics[1];
  in.k1 = 0.1;
  in.k2 = 0.01;
  in.k3 = 0.001;
  in.p1 = 0.002;
  in.p2 = -0.003;
  const std::vector<int32_t> words = Words(calibration);
  // r = 0.8; the tangential terms come before the r^6 term.
  const double expected[5] = {0.1 * 0.64, 0.01 * 0.4096, 0.002 * 0.8, -0.003 * 0.8,
                              0.001 * 0.262144};
  // The conversion truncates instead of rounding, so a word may lie up to one unit from the exact
  // product.
  for (int k = 0; k < 5; ++k) {
    EXPECT_NEAR(words[13 + k], std::ldexp(expected[k], 30), 1.0) << "word " << 13 + k;
  }
  // Words before the distortion block must not move: camera 0 keeps its zeros, and camera 1's
  // focal and centre words do not depend on distortion.
  for (int k = 0; k < 13; ++k) EXPECT_EQ(words[k], StereoPairWords()[k]) << "word " << k;
}

// The values are chosen to show up if they leaked into a sum or product: a NaN focal length, a
// huge coefficient, a negative height and a large rotation.
TEST(SOSCalibrationTest, ThirdCameraContributesNothing) {
  _calibration calibration = StereoPair();
  _camera_intrinsics& third = calibration.intrinsics[2];
  third.name = 0x1122334455667788u;
  third.fx = 1234;
  third.fy = kNaN;
  third.cx = -7;
  third.k1 = 0.5;
  third.p2 = 1e300;
  third.width = 1;
  third.height = -3;
  calibration.extrinsics[2].translation[0] = 9;
  calibration.extrinsics[2].rotation[1] = 2.5;
  EXPECT_EQ(Words(calibration), StereoPairWords());
}

// Sizes are halved in integers, so 641 / 2 = 320 and 481 / 2 = 240. A half size of 320.5 would
// change the half diagonal, and with it the focal words, as well as words 39 and 40.
TEST(SOSCalibrationTest, OddSizesUseTruncatedHalfSizes) {
  _calibration calibration = StereoPair();
  for (int i = 0; i < 2; ++i) {
    calibration.intrinsics[i].width = 641;
    calibration.intrinsics[i].height = 481;
  }
  EXPECT_EQ(Words(calibration), StereoPairWords());
}

// Zero focal lengths make the half diagonal 0 / 0, a NaN that spreads through the camera, matrix
// and depth terms. Each of these must come out as 0, and the later ratios of zero words must do
// the same.
TEST(SOSCalibrationTest, AllZeroRecordGivesAllZeroWords) {
  EXPECT_EQ(Words(Zero()), std::vector<int32_t>(kSOSCalibrationValueCount, 0));
}

TEST(SOSCalibrationTest, WordsTruncateTowardZeroAndSaturate) {
  // Each case changes one field of the worked pair and checks the single word that shows the
  // effect. The lambdas capture nothing, so they convert to plain function pointers. As an
  // example, a centre of 2000 scaled by 2^21 is about 4.19e9, beyond the int32 limit of about
  // 2.15e9, while 1.9 / 2^21 scales back to 1.9 and truncates to 1.
  struct Case {
    const char* name;
    void (*change)(_calibration*);
    int word;
    int32_t expected;
  };
  const Case cases[] = {
      {"above range", [](_calibration* c) { c->intrinsics[0].cx = 2000; }, 2, kInt32Max},
      {"below range", [](_calibration* c) { c->intrinsics[0].cx = -2000; }, 2, kInt32Min},
      {"NaN", [](_calibration* c) { c->intrinsics[0].cx = kNaN; }, 2, 0},
      {"positive fraction", [](_calibration* c) { c->intrinsics[0].cy = 1.9 / (1 << 21); }, 3, 1},
      {"negative fraction", [](_calibration* c) { c->intrinsics[0].cy = -1.9 / (1 << 21); }, 3, -1},
      {"infinite focal length", [](_calibration* c) { c->intrinsics[0].fx = kInfinity; }, 37,
       kInt32Max},
      {"huge width", [](_calibration* c) { c->intrinsics[0].width = kInt32Max; }, 39, kInt32Max},
      {"huge negative width", [](_calibration* c) { c->intrinsics[0].width = kInt32Min; }, 39,
       kInt32Min},
      {"zero baseline", [](_calibration* c) { c->extrinsics[1].translation[0] = 0; }, 36, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _calibration calibration = StereoPair();
    c.change(&calibration);
    EXPECT_EQ(Words(calibration)[c.word], c.expected);
  }
}

// Words of H1 after turning camera 1 by `angle` about its optical axis: the rotation must enter
// H as R, not as its transpose.
TEST(SOSCalibrationTest, RotationAboutTheOpticalAxisEntersH) {
  const double angle = 0.5;  // exact in single precision, so the record keeps it unchanged
  _calibration calibration = StereoPair();
  calibration.extrinsics[1].rotation[2] = angle;
  const std::vector<int32_t> words = Words(calibration);

  // Turning about z leaves the optical axis in place, so M is the same as for the unrotated pair.
  // The first row of Mᵀ · R is then minus R's second row, (-sin, -cos, 0), and the second row is
  // R's first, (cos, -sin, 0). A transposed R would flip the sign of both sine terms.
  const double unit = std::ldexp(500.0 / 512.0, 30);
  const double expected_h1[9] = {-unit * std::sin(angle), -unit * std::cos(angle), 0,
                                 unit * std::cos(angle),  -unit * std::sin(angle), 0,
                                 0, 0, 819200000};
  // The nine H1 words are checked with a tolerance and then copied into the expectation, so that
  // the final comparison demands exact equality from all the other words. They stay fixed because
  // the last row of H1 is unchanged, and the depth factor and principal point read only that row.
  std::vector<int32_t> expected = StereoPairWords();
  for (int k = 0; k < 9; ++k) {
    EXPECT_NEAR(words[27 + k], expected_h1[k], 1.0) << "word " << 27 + k;
    expected[27 + k] = words[27 + k];
  }
  EXPECT_EQ(words, expected);
}

// A rig turned as a whole keeps its rectifying homographies: the common rotation cancels.
TEST(SOSCalibrationTest, CommonPitchOfTheRigCancels) {
  _calibration calibration = StereoPair();
  // The baseline lies along x, the axis of this pitch, so the translations need no change to
  // describe the turned rig. A common turn about another axis would have to turn the baseline too.
  calibration.extrinsics[0].rotation[0] = 0.25;
  calibration.extrinsics[1].rotation[0] = 0.25;
  const std::vector<int32_t> words = Words(calibration);
  // The sines and cosines cancel only up to rounding, and a value just below a whole number
  // truncates to the one before it, hence the tolerance of one unit.
  for (int k = 0; k < kSOSCalibrationValueCount; ++k) {
    EXPECT_NEAR(words[k], StereoPairWords()[k], 1) << "word " << k;
  }
}

TEST(CalibrationStructTest, RoundTripKeepsBytesAndNarrowsAngles) {
  _calibration in = Zero();
  for (int i = 0; i < kCalibrationCameraCount; ++i) {
    _camera_intrinsics& block = in.intrinsics[i];
    block.name = 0x0102030405060708u + i;
    double _camera_intrinsics::*const fields[] = {
        &_camera_intrinsics::fx, &_camera_intrinsics::fy, &_camera_intrinsics::cx,
        &_camera_intrinsics::cy, &_camera_intrinsics::k1, &_camera_intrinsics::k2,
        &_camera_intrinsics::k3, &_camera_intrinsics::p1, &_camera_intrinsics::p2,
        &_camera_intrinsics::extra};
    // Every field gets its own value within a camera, and the camera index shifts it, so a swapped
    // field or camera changes the bytes.
    for (int k = 0; k < 10; ++k) block.*fields[k] = 0.1 * (k + 1) + i;
    block.width = 640 + i;
    block.height = -480 - i;
    for (int k = 0; k < 3; ++k) in.extrinsics[i].translation[k] = -0.01 * (k + 1) - i;
  }
  // A NaN with a payload must survive the copy bit for bit.
  const uint64_t nan_bits = 0x7ff8000000012345u;
  // The payload can only be checked with memcmp, since a NaN never compares equal to itself.
  std::memcpy(&in.intrinsics[1].k2, &nan_bits, sizeof(nan_bits));
  std::memcpy(&in.extrinsics[2].translation[1], &nan_bits, sizeof(nan_bits));

  const _calibration out = StereoCalibration::FromCalibrationStruct(&in).AsCalibrationStruct();
  EXPECT_EQ(std::memcmp(out.intrinsics, in.intrinsics, sizeof(in.intrinsics)), 0);
  for (int i = 0; i < kCalibrationCameraCount; ++i) {
    EXPECT_EQ(std::memcmp(out.extrinsics[i].translation, in.extrinsics[i].translation,
                          sizeof(in.extrinsics[i].translation)),
              0);
  }

  // These vectors lie along one axis or are zero, so the results can be compared exactly. For {0,
  // -0.3, 0} the axis is (0, -1, 0) and the angle is 0.3 as a float, which returns as minus that
  // float widened to double.
  struct Case {
    double in[3];
    double out[3];
  };
  const double tenth = static_cast<double>(0.1f);
  const Case cases[] = {
      {{0, 0, 0.1}, {0, 0, tenth}},
      {{0, -0.3, 0}, {0, -static_cast<double>(0.3f), 0}},
      {{0, 0, 0}, {0, 0, 0}},
      {{1e-50, 0, 0}, {0, 0, 0}},  // its length narrows to 0: the identity
      {{-4, 0, 0}, {-4, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<double>(c.in, c.in + 3)));
    _calibration record = Zero();
    std::memcpy(record.extrinsics[0].rotation, c.in, sizeof(c.in));
    const _calibration back = StereoCalibration::FromCalibrationStruct(&record).AsCalibrationStruct();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(back.extrinsics[0].rotation[k], c.out[k]) << k;
  }
  // Guards the table above: if 0.1 were the same in both precisions, the first case could not tell
  // a narrowed angle from an untouched one.
  EXPECT_NE(tenth, 0.1);

  // A general direction keeps its direction and gets a single-precision length.
  _calibration record = Zero();
  const double w[3] = {0.3, -0.4, 1.2};
  std::memcpy(record.extrinsics[0].rotation, w, sizeof(w));
  const _calibration back = StereoCalibration::FromCalibrationStruct(&record).AsCalibrationStruct();
  // The length is sqrt(1.69), about 1.3. Narrowing it to float shifts it by roughly 5e-8, far more
  // than the 1e-15 tolerance below, so an angle kept in double precision would fail here.
  const double length = std::sqrt(0.09 + 0.16 + 1.44);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(back.extrinsics[0].rotation[k], w[k] / length * static_cast<float>(length), 1e-15);
  }
}

// --- calibration files ---

struct CameraSpec {
  std::string name;
  double focal;
  // How many calibrations the camera entry carries. The loader accepts exactly one for a rig
  // camera, so 0 and 2 produce malformed entries.
  int calibrations = 1;
};

// Sets just the name, the image size and the focal length. Everything else stays absent from the
// message and loads as zero.
CalibratedCamera MakeCamera(const CameraSpec& spec) {
  CalibratedCamera camera;
  camera.mutable_camera_info()->set_name(spec.name);
  camera.mutable_camera_info()->mutable_active_array()->set_width(640);
  camera.mutable_camera_info()->mutable_active_array()->set_height(480);
  for (int n = 0; n < spec.calibrations; ++n) {
    Camera* model = camera.add_calibration()->mutable_camera();
    model->mutable_intrinsic()->set_focal_length(spec.focal);
  }
  return camera;
}

// GoogleTest creates a new fixture object for each test, so the directory member and the file
// counter start afresh every time.
class CalibrationFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.File(name); }

  // The counter gives each file its own name, so a test can write several files and use them side
  // by side. The stream is closed before its state is checked because buffered bytes may fail only
  // when they are flushed. EXPECT is used since ASSERT cannot appear in a function that returns a
  // value.
  std::string WriteBytes(const std::string& bytes) {
    const std::string path = Path("calibration_" + std::to_string(files_++) + ".pb");
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    out.close();
    EXPECT_TRUE(out.good());
    return path;
  }

  std::string Write(const GeometricCalibration& message) {
    return WriteBytes(message.SerializeAsString());
  }

  std::string Write(const std::vector<CameraSpec>& cameras) {
    GeometricCalibration message;
    for (const CameraSpec& spec : cameras) *message.add_camera() = MakeCamera(spec);
    return Write(message);
  }

  host::TemporaryDirectory dir_{"stereo_calibration"};
  int files_ = 0;
};

TEST_F(CalibrationFileTest, LoadsEachRigCameraOnceInAnyOrder) {
  const std::vector<std::vector<CameraSpec>> files = {
      {{"ov7251_master", 500}, {"ov7251_slave", 501}, {"imx520", 502}},
      {{"imx520", 502}, {"ov7251_master", 500}, {"ov7251_slave", 501}},
      // Cameras outside the rig are skipped, however malformed.
      {{"ov7251_slave", 501}, {"tof", 1, 0}, {"imx520", 502}, {"ov7251", 1, 2},
       {"ov7251_master", 500}},
  };
  // The focal length identifies the camera, so 500 + i in slot i shows that cameras are placed by
  // name and not by their position in the file. The name "ov7251" also shows that a prefix of a
  // rig name is no match.
  for (const auto& cameras : files) {
    SCOPED_TRACE(cameras.size());
    const auto [loaded, calibration] = StereoCalibration::LoadFromProto(Write(cameras).c_str());
    ASSERT_TRUE(loaded);
    const _calibration record = calibration.AsCalibrationStruct();
    for (int i = 0; i < kCalibrationCameraCount; ++i) {
      EXPECT_EQ(record.intrinsics[i].fx, 500 + i);
      EXPECT_EQ(record.intrinsics[i].fy, 500 + i);
    }
  }
}

// There are two ways to fail. A rig camera with zero or two calibrations is refused as soon as it
// is met, while duplicates and gaps show up in the final count, which must be 1 for each rig
// camera. "OV7251_master" is skipped as a stranger and leaves the master's count at 0.
TEST_F(CalibrationFileTest, RejectsRigsWithoutExactlyOneCalibrationPerCamera) {
  struct Case {
    const char* name;
    std::vector<CameraSpec> cameras;
  };
  const Case cases[] = {
      {"master twice",
       {{"ov7251_master", 500}, {"ov7251_slave", 501}, {"imx520", 502}, {"ov7251_master", 500}}},
      {"slave missing", {{"ov7251_master", 500}, {"imx520", 502}}},
      {"names are case-sensitive",
       {{"OV7251_master", 500}, {"ov7251_slave", 501}, {"imx520", 502}}},
      {"two calibrations", {{"ov7251_master", 500}, {"ov7251_slave", 501, 2}, {"imx520", 502}}},
      {"no calibration", {{"ov7251_master", 500}, {"ov7251_slave", 501}, {"imx520", 502, 0}}},
      {"no cameras", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(StereoCalibration::LoadFromProto(Write(c.cameras).c_str()).first);
  }
}

TEST_F(CalibrationFileTest, RejectsUnreadableAndMalformedFiles) {
  GeometricCalibration valid;
  for (const char* name : {"ov7251_master", "ov7251_slave", "imx520"}) {
    *valid.add_camera() = MakeCamera({name, 500});
  }
  const std::string bytes = valid.SerializeAsString();
  // The undamaged bytes must load first, otherwise the rejections below would prove nothing about
  // the damage.
  ASSERT_TRUE(StereoCalibration::LoadFromProto(WriteBytes(bytes).c_str()).first);

  const std::string paths[] = {
      Path("missing.pb"),
      dir_.path(),  // a directory
      WriteBytes(""),
      WriteBytes(bytes.substr(0, bytes.size() - 3)),  // truncated
      WriteBytes(bytes + "\x0a\x7f"),                 // a length past the end
      WriteBytes("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"),
      WriteBytes(std::string("\x0a\x02\x0a\x05", 4)),  // nested length overruns its parent
  };
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(StereoCalibration::LoadFromProto(path.c_str()).first);
  }
  // Null is tested apart from the table because its std::string entries cannot hold a null
  // pointer.
  EXPECT_FALSE(StereoCalibration::LoadFromProto(nullptr).first);
}

TEST_F(CalibrationFileTest, ReadsEveryValueAndFlipsTheRotation) {
  GeometricCalibration message;
  for (const char* name : {"ov7251_master", "ov7251_slave", "imx520"}) {
    *message.add_camera() = MakeCamera({name, 1});
  }
  CalibratedCamera* master = message.mutable_camera(0);
  master->mutable_camera_info()->mutable_active_array()->set_width(641);
  master->mutable_camera_info()->mutable_active_array()->set_height(479);
  Camera* model = master->mutable_calibration(0)->mutable_camera();
  Camera_CameraIntrinsic* intrinsic = model->mutable_intrinsic();
  intrinsic->set_focal_length(512.5);
  intrinsic->set_extra(0.25);
  intrinsic->mutable_principal_point()->set_x(321.5);
  intrinsic->mutable_principal_point()->set_y(238.25);
  // Four radial values are given but only the first three have a field to go to, so 99.0 must
  // appear nowhere.
  for (double k : {0.1, -0.2, 0.3, 99.0}) intrinsic->mutable_distortion()->add_radial(k);
  for (double p : {0.01, -0.02}) intrinsic->mutable_distortion()->add_tangential(p);
  model->mutable_position()->set_x(0.5);
  model->mutable_position()->set_y(-1.5);
  model->mutable_position()->set_z(2.5);
  model->mutable_rotation_vector()->set_z(0.3);
  // The slave's rotation keeps full double precision, unlike the shared record's.
  message.mutable_camera(1)->mutable_calibration(0)->mutable_camera()->mutable_rotation_vector()->set_y(0.1);
  // The third camera has only a short distortion list: what is missing reads as 0.
  message.mutable_camera(2)
      ->mutable_calibration(0)
      ->mutable_camera()
      ->mutable_intrinsic()
      ->mutable_distortion()
      ->add_radial(0.7);

  const auto [loaded, calibration] = StereoCalibration::LoadFromProto(Write(message).c_str());
  ASSERT_TRUE(loaded);
  // The loader stores a unit axis with the negated length as angle, and the record multiplies them
  // again: (0, 0, 0.3) becomes axis (0, 0, 1) with angle -0.3, so z reads -0.3.
  const _calibration record = calibration.AsCalibrationStruct();
  const _camera_intrinsics& in = record.intrinsics[0];
  EXPECT_EQ(in.name, 0u);
  EXPECT_EQ(in.fx, 512.5);
  EXPECT_EQ(in.fy, 512.5);
  EXPECT_EQ(in.cx, 321.5);
  EXPECT_EQ(in.cy, 238.25);
  EXPECT_EQ(in.k1, 0.1);
  EXPECT_EQ(in.k2, -0.2);
  EXPECT_EQ(in.k3, 0.3);
  EXPECT_EQ(in.p1, 0.01);
  EXPECT_EQ(in.p2, -0.02);
  EXPECT_EQ(in.extra, 0.25);
  EXPECT_EQ(in.width, 641);
  EXPECT_EQ(in.height, 479);
  EXPECT_THAT(record.extrinsics[0].translation, ::testing::ElementsAre(0.5, -1.5, 2.5));
  EXPECT_THAT(record.extrinsics[0].rotation, ::testing::ElementsAre(0, 0, -0.3));
  EXPECT_THAT(record.extrinsics[1].rotation, ::testing::ElementsAre(0, -0.1, 0));
  EXPECT_THAT(record.extrinsics[2].rotation, ::testing::ElementsAre(0, 0, 0));
  const _camera_intrinsics& third = record.intrinsics[2];
  EXPECT_EQ(third.k1, 0.7);
  EXPECT_EQ(third.k2, 0.0);
  EXPECT_EQ(third.k3, 0.0);
  EXPECT_EQ(third.p1, 0.0);
  EXPECT_EQ(third.p2, 0.0);

  // Written back, the rotation vectors turn the file's way again.
  const GeometricCalibration out = calibration.AsGeometricCalibration();
  // This reference points into `out`, which must therefore stay alive as a named variable until
  // the checks are done.
  const Vector3d& v0 = out.camera(0).calibration(0).camera().rotation_vector();
  EXPECT_EQ(v0.x(), 0.0);
  EXPECT_EQ(v0.y(), 0.0);
  EXPECT_EQ(v0.z(), 0.3);
  const Vector3d& v2 = out.camera(2).calibration(0).camera().rotation_vector();
  EXPECT_EQ(v2.x(), 0.0);
  EXPECT_EQ(v2.y(), 0.0);
  EXPECT_EQ(v2.z(), 0.0);
}

TEST_F(CalibrationFileTest, AbsentSubMessagesReadAsZeros) {
  GeometricCalibration message;
  for (const char* name : {"ov7251_master", "ov7251_slave", "imx520"}) {
    CalibratedCamera* camera = message.add_camera();
    camera->mutable_camera_info()->set_name(name);
    camera->add_calibration();
  }
  const auto [loaded, calibration] = StereoCalibration::LoadFromProto(Write(message).c_str());
  ASSERT_TRUE(loaded);
  const _calibration record = calibration.AsCalibrationStruct();
  const _calibration zero = Zero();
  // A byte comparison also tells 0.0 from -0.0. It holds because a zero rotation vector loads as
  // the identity with angle 0.0, without being divided by its length or negated.
  EXPECT_EQ(std::memcmp(&record, &zero, sizeof(record)), 0);
}

TEST_F(CalibrationFileTest, WritesTheRigAndReadsItBack) {
  _calibration record = StereoPair();
  for (int i = 0; i < kCalibrationCameraCount; ++i) {
    _camera_intrinsics& in = record.intrinsics[i];
    in.name = 0xdeadbeefu;  // not a name: the file always carries the rig's names
    in.fx = 500 + i;
    in.fy = 502 + i;
    in.k1 = 0.1 * (i + 1);
    in.k2 = 0.2;
    in.k3 = 0.3;
    in.p1 = 0.4;
    in.p2 = 0.5;
    in.extra = -1;
    in.width = 640 + i;
    in.height = 480 + i;
    record.extrinsics[i].translation[2] = 0.01 * i;
  }
  record.extrinsics[1].rotation[2] = 0.5;
  const StereoCalibration calibration = StereoCalibration::FromCalibrationStruct(&record);

  const GeometricCalibration message = calibration.AsGeometricCalibration();
  // Fatal on purpose: the loop below indexes cameras 0 to 2, which must exist.
  ASSERT_EQ(message.camera_size(), 3);
  const char* names[] = {"ov7251_master", "ov7251_slave", "imx520"};
  for (int i = 0; i < 3; ++i) {
    const CalibratedCamera& camera = message.camera(i);
    EXPECT_EQ(camera.camera_info().name(), names[i]);
    EXPECT_EQ(camera.camera_info().active_array().width(), 640 + i);
    ASSERT_EQ(camera.calibration_size(), 1);
    const Camera_CameraIntrinsic& intrinsic = camera.calibration(0).camera().intrinsic();
    EXPECT_EQ(intrinsic.focal_length(), 501 + i);  // mean of fx and fy
    EXPECT_EQ(intrinsic.distortion().radial_size(), 3);
    EXPECT_EQ(intrinsic.distortion().tangential_size(), 2);
  }

  // Over an older, longer file: it must be truncated.
  const std::string path = WriteBytes(std::string(4096, '\x01'));
  ASSERT_TRUE(calibration.WriteAsProto(path.c_str()));
  const auto [loaded, reloaded] = StereoCalibration::LoadFromProto(path.c_str());
  ASSERT_TRUE(loaded);
  // The expectation differs from the input only where the file format loses something. It has no
  // place for the numeric name, and its single focal length holds the mean, (500 + 502) / 2 = 501
  // for camera 0. The rotation survives bit for bit because 0.5 is exact in single precision.
  _calibration expected = record;
  for (int i = 0; i < 3; ++i) {
    expected.intrinsics[i].name = 0;
    expected.intrinsics[i].fx = 501 + i;
    expected.intrinsics[i].fy = 501 + i;
  }
  const _calibration back = reloaded.AsCalibrationStruct();
  EXPECT_EQ(std::memcmp(&back, &expected, sizeof(back)), 0);

  // The temporary file is created beside the target, so a missing directory already makes the
  // first open fail.
  EXPECT_FALSE(calibration.WriteAsProto(Path("no/such/dir/autocal.pb").c_str()));
  EXPECT_FALSE(calibration.WriteAsProto(nullptr));
}

TEST_F(CalibrationFileTest, WriteReplacesTheFileWholeOrNotAtAll) {
  const _calibration record = StereoPair();
  const StereoCalibration calibration = StereoCalibration::FromCalibrationStruct(&record);
  const std::string old_bytes(4096, '\x01');
  const std::string path = WriteBytes(old_bytes);
  // Reads from offset 0 whatever the descriptor's position, with a buffer twice the size of the
  // old file so that extra bytes would be noticed. A failed read gives an empty string.
  const auto read_all = [](int fd) {
    std::string bytes(8192, '\0');
    const ssize_t n = pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return bytes;
  };

  // A reader of the old file keeps reading the whole old file: the new one took its place
  // instead of overwriting it.
  android::base::unique_fd old_reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(old_reader.ok());
  ASSERT_TRUE(calibration.WriteAsProto(path.c_str()));
  // The rename gives the path to a new file, while the open descriptor still refers to the old one
  // and keeps its contents alive.
  EXPECT_EQ(read_all(old_reader.get()), old_bytes);
  EXPECT_TRUE(StereoCalibration::LoadFromProto(path.c_str()).first);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

  // Every write fails (file size limit): the old file stays whole, no temporary file remains.
  const std::string previous = [&] {
    android::base::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return read_all(fd.get());
  }();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the size limit raises SIGXFSZ, which ends the process by default. While it is
  // ignored, the write fails with an error that WriteAsProto can handle.
  struct sigaction ignore = {}, saved_action;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved_action), 0);
  struct rlimit tiny = saved;
  // The three camera names alone take more than 16 bytes, so the message cannot fit. Only the soft
  // limit is lowered, which allows the saved value to be restored afterwards.
  tiny.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The result is only stored here and checked once the limit and the signal action are back. Both
  // apply to the whole process, so a failure report written to a file in between could hit the
  // limit itself.
  const bool written = calibration.WriteAsProto(path.c_str());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &saved_action, nullptr), 0);
  EXPECT_FALSE(written);
  android::base::unique_fd after(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_all(after.get()), previous);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);

  // A directory in the way of the rename: refused, and the temporary file is gone again.
  const std::string in_the_way = Path("in_the_way");
  ASSERT_EQ(mkdir(in_the_way.c_str(), 0700), 0);
  // Here the temporary file is written in full and the rename is the step that fails, since a
  // regular file cannot replace a directory. This covers the clean-up after a late failure.
  EXPECT_FALSE(calibration.WriteAsProto(in_the_way.c_str()));
  EXPECT_NE(access((in_the_way + ".tmp").c_str(), F_OK), 0);
}

TEST_F(CalibrationFileTest, SerializesTheSameBytesAsTheMessage) {
  const _calibration record = StereoPair();
  const StereoCalibration calibration = StereoCalibration::FromCalibrationStruct(&record);
  // The vector starts with stale content to show that the serialized bytes replace it and are not
  // appended to it.
  std::vector<char> bytes(3, 'x');
  ASSERT_TRUE(calibration.SerializeAsProtoBytes(&bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            calibration.AsGeometricCalibration().SerializeAsString());

  const std::string path = WriteBytes(std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(StereoCalibration::LoadFromProto(path.c_str()).first);
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
