#include "biometrics/face/hardware/stereo_calibration.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include <Eigen/Dense>
#include <android-base/logging.h>
#include <android-base/unique_fd.h>
#include <fcntl.h>
#include <unistd.h>

#include "calibration/geometric_calibration.pb.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

constexpr const char* kCameraNames[kCalibrationCameraCount] = {"ov7251_master", "ov7251_slave",
                                                               "imx520"};

int CameraIndex(const std::string& name) {
  for (int i = 0; i < kCalibrationCameraCount; ++i) {
    if (name == kCameraNames[i]) return i;
  }
  return -1;
}

// Toward zero, saturating at the int32 limits; NaN gives 0. The plain conversion is undefined
// outside the int32 range, and degenerate calibrations do reach it.
int32_t ToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483649.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// value * 2^fraction_bits as a fixed-point word.
int32_t ToFixed(double value, int fraction_bits) {
  return ToInt32(value * std::ldexp(1.0, fraction_bits));
}

// IEEE narrowing, also for values beyond the float range (where the plain conversion is undefined).
float NarrowToFloat(double value) {
  // FLT_MAX plus half an ulp: from here on (ties to even) the value rounds to infinity.
  constexpr double kRoundsToInfinity = 0x1.ffffffp+127;
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double magnitude = std::fabs(value);
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  if (magnitude >= kRoundsToInfinity) return value > 0 ? kInfinity : -kInfinity;
  if (magnitude > FLT_MAX) return value > 0 ? FLT_MAX : -FLT_MAX;
  return static_cast<float>(value);
}

double ListValue(const google::protobuf::RepeatedField<double>& list, int index) {
  // Values missing from a short list read as 0, like every other absent part of the message.
  return index < list.size() ? list.Get(index) : 0.0;
}

// Rodrigues: R = cos θ · I + (1 − cos θ) · a·aᵀ + sin θ · [a]×.
Matrix3d RotationMatrix(const double axis[3], double angle) {
  const Vector3d a(axis[0], axis[1], axis[2]);
  Matrix3d cross;
  cross << 0.0, -a.z(), a.y(),
           a.z(), 0.0, -a.x(),
           -a.y(), a.x(), 0.0;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const Matrix3d outer = a * a.transpose();
  return c * Matrix3d::Identity() + (1.0 - c) * outer + s * cross;
}

}  // namespace

StereoCalibration::StereoCalibration() {
  std::memset(intrinsics_, 0, sizeof(intrinsics_));
  std::memset(translations_, 0, sizeof(translations_));
  for (Rotation& rotation : rotations_) {
    rotation.axis[0] = 1.0;
    rotation.axis[1] = 0.0;
    rotation.axis[2] = 0.0;
    rotation.angle = 0.0;
  }
}

std::pair<bool, StereoCalibration> StereoCalibration::LoadFromProto(const char* path) {
  const std::pair<bool, StereoCalibration> not_loaded(false, StereoCalibration());
  if (path == nullptr) return not_loaded;

  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return not_loaded;
  GeometricCalibration message;
  if (!message.ParseFromIstream(&in)) return not_loaded;

  StereoCalibration calibration;
  int counts[kCalibrationCameraCount] = {};
  for (const CalibratedCamera& camera : message.camera()) {
    const int index = CameraIndex(camera.camera_info().name());
    if (index < 0) continue;  // cameras outside the rig are not ours to judge
    ++counts[index];
    if (camera.calibration_size() != 1) return not_loaded;

    const Camera& model = camera.calibration(0).camera();
    const Camera_CameraIntrinsic& intrinsic = model.intrinsic();
    const Camera_CameraIntrinsic_Distortion& distortion = intrinsic.distortion();
    _camera_intrinsics& out = calibration.intrinsics_[index];
    out.name = 0;
    out.fx = intrinsic.focal_length();
    out.fy = intrinsic.focal_length();
    out.cx = intrinsic.principal_point().x();
    out.cy = intrinsic.principal_point().y();
    out.k1 = ListValue(distortion.radial(), 0);
    out.k2 = ListValue(distortion.radial(), 1);
    out.k3 = ListValue(distortion.radial(), 2);
    out.p1 = ListValue(distortion.tangential(), 0);
    out.p2 = ListValue(distortion.tangential(), 1);
    out.extra = intrinsic.extra();
    out.width = camera.camera_info().active_array().width();
    out.height = camera.camera_info().active_array().height();

    calibration.translations_[index][0] = model.position().x();
    calibration.translations_[index][1] = model.position().y();
    calibration.translations_[index][2] = model.position().z();

    // The file's rotation vector turns the other way: it stands for the transposed rotation.
    const Vector3d v(model.rotation_vector().x(), model.rotation_vector().y(),
                     model.rotation_vector().z());
    const double n = v.norm();
    Rotation& rotation = calibration.rotations_[index];
    if (n == 0.0) {
      rotation = Rotation{{1.0, 0.0, 0.0}, 0.0};
    } else {
      const Vector3d axis = v / n;
      rotation = Rotation{{axis.x(), axis.y(), axis.z()}, -n};
    }
  }
  for (int count : counts) {
    if (count != 1) return not_loaded;
  }
  return std::make_pair(true, calibration);
}

StereoCalibration StereoCalibration::FromCalibrationStruct(const _calibration* calibration) {
  CHECK(calibration != nullptr);
  StereoCalibration result;
  for (int i = 0; i < kCalibrationCameraCount; ++i) {
    std::memcpy(&result.intrinsics_[i], &calibration->intrinsics[i], sizeof(_camera_intrinsics));
    std::memcpy(result.translations_[i], calibration->extrinsics[i].translation,
                sizeof(result.translations_[i]));

    // The record's peers work in single precision, so the angle is kept at that precision.
    const double* w = calibration->extrinsics[i].rotation;
    const Vector3d vector(w[0], w[1], w[2]);
    const float angle = NarrowToFloat(vector.norm());
    Rotation& rotation = result.rotations_[i];
    if (angle == 0.0f) {
      rotation = Rotation{{1.0, 0.0, 0.0}, 0.0};
    } else {
      const Vector3d axis = vector.normalized();
      rotation = Rotation{{axis.x(), axis.y(), axis.z()}, static_cast<double>(angle)};
    }
  }
  return result;
}

_calibration StereoCalibration::AsCalibrationStruct() const {
  _calibration calibration;
  std::memset(&calibration, 0, sizeof(calibration));
  for (int i = 0; i < kCalibrationCameraCount; ++i) {
    std::memcpy(&calibration.intrinsics[i], &intrinsics_[i], sizeof(_camera_intrinsics));
    std::memcpy(calibration.extrinsics[i].translation, translations_[i],
                sizeof(translations_[i]));
    for (int k = 0; k < 3; ++k) {
      calibration.extrinsics[i].rotation[k] = rotations_[i].axis[k] * rotations_[i].angle;
    }
  }
  return calibration;
}

SOSCalibration StereoCalibration::AsSOSCalibration() const {
  // Camera 2 is not part of the co-processor's stereo pair and contributes nothing.
  SOSCalibration sos;
  std::memset(&sos, 0, sizeof(sos));
  int32_t* words = sos.values;

  // Rectified frame: e1 along the baseline, e3 the mean optical axis made orthogonal to it.
  const Vector3d t0(translations_[0][0], translations_[0][1], translations_[0][2]);
  const Vector3d t1(translations_[1][0], translations_[1][1], translations_[1][2]);
  const Vector3d baseline = t1 - t0;
  const Vector3d e1 = baseline.normalized();
  const Matrix3d rotations[2] = {RotationMatrix(rotations_[0].axis, rotations_[0].angle),
                                 RotationMatrix(rotations_[1].axis, rotations_[1].angle)};
  const Vector3d s = rotations[0].col(2) + rotations[1].col(2);
  const Vector3d e3 = (s - s.dot(e1) * e1).normalized();
  const Vector3d e2 = e3.cross(e1);
  Matrix3d m;
  m.col(0) = -e2;
  m.col(1) = e1;
  m.col(2) = e3;

  // Camera 0's focal lengths define the rectified view.
  const double fx_rect = intrinsics_[0].fx * std::ldexp(1.0, -9);
  const double fy_rect = intrinsics_[0].fy * std::ldexp(1.0, -9);
  const Vector3d rect_scale(fy_rect, fx_rect, fx_rect * fy_rect);

  double r[2];
  Matrix3d h[2];
  for (int i = 0; i < 2; ++i) {
    const _camera_intrinsics& in = intrinsics_[i];
    const int32_t half_width = in.width / 2;
    const int32_t half_height = in.height / 2;
    const double x = half_width / in.fx;
    const double y = half_height / in.fy;
    // Half diagonal of the image in focal units; the co-processor works in units of it.
    r[i] = std::sqrt(x * x + y * y);
    const double r2 = r[i] * r[i];
    const double r4 = r2 * r2;
    const double r6 = r2 * r4;

    int32_t* camera = words + 9 * i;
    camera[0] = ToFixed(in.fx * r[i], 21);
    camera[1] = ToFixed(in.fy * r[i], 21);
    camera[2] = ToFixed(in.cx, 21);
    camera[3] = ToFixed(in.cy, 21);
    camera[4] = ToFixed(in.k1 * r2, 30);
    camera[5] = ToFixed(in.k2 * r4, 30);
    camera[6] = ToFixed(in.p1 * r[i], 30);
    camera[7] = ToFixed(in.p2 * r[i], 30);
    camera[8] = ToFixed(in.k3 * r6, 30);

    // H = diag(f'y, f'x, f'x·f'y) · Mᵀ · R · diag(1, 1, r), evaluated left to right.
    const Matrix3d scaled = rect_scale.asDiagonal() * m.transpose();
    const Matrix3d rotated = scaled * rotations[i];
    h[i] = rotated * Vector3d(1.0, 1.0, r[i]).asDiagonal();
    int32_t* matrix = words + 18 + 9 * i;
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) matrix[3 * row + col] = ToFixed(h[i](row, col), 30);
    }
  }

  const double focal = (intrinsics_[0].fx * r[0] + intrinsics_[0].fy * r[0] +
                        intrinsics_[1].fx * r[1] + intrinsics_[1].fy * r[1]) *
                       0.25;
  const double depth_scale = (h[0](2, 2) + h[1](2, 2)) * 0.5;
  words[36] = ToInt32(baseline.norm() * 1000.0 * focal / depth_scale);
  words[37] = ToFixed(intrinsics_[0].fx, 16);
  words[38] = ToFixed(intrinsics_[0].fy, 16);

  // The rectified principal point follows the words as the co-processor will read them.
  const double to_pixels = std::ldexp(1.0, -21);
  const auto w = [words](int k) { return static_cast<double>(words[k]); };
  const double u0 = ((w(24) / w(26)) * w(0) + w(2)) * to_pixels;
  const double u1 = ((w(33) / w(35)) * w(9) + w(11)) * to_pixels;
  const double v0 = ((w(25) / w(26)) * w(1) + w(3)) * to_pixels;
  const double v1 = ((w(34) / w(35)) * w(10) + w(12)) * to_pixels;
  // Relative to the centre of a 640 x 480 image, whatever camera 0's size.
  const double half_width0 = static_cast<double>(intrinsics_[0].width / 2);
  const double half_height0 = static_cast<double>(intrinsics_[0].height / 2);
  words[39] = ToInt32(half_width0 * 65536.0 - (320.0 - (u0 + u1) * 0.5) * 65536.0);
  words[40] = ToInt32(half_height0 * 65536.0 - (240.0 - (v0 + v1) * 0.5) * 65536.0);
  return sos;
}

GeometricCalibration StereoCalibration::AsGeometricCalibration() const {
  GeometricCalibration message;
  for (int i = 0; i < kCalibrationCameraCount; ++i) {
    const _camera_intrinsics& in = intrinsics_[i];
    CalibratedCamera* camera = message.add_camera();
    CalibratedCamera_CameraInfo* info = camera->mutable_camera_info();
    info->set_name(kCameraNames[i]);
    info->mutable_active_array()->set_width(in.width);
    info->mutable_active_array()->set_height(in.height);

    Camera* model = camera->add_calibration()->mutable_camera();
    Camera_CameraIntrinsic* intrinsic = model->mutable_intrinsic();
    intrinsic->set_focal_length((in.fx + in.fy) * 0.5);
    intrinsic->set_extra(in.extra);
    intrinsic->mutable_principal_point()->set_x(in.cx);
    intrinsic->mutable_principal_point()->set_y(in.cy);
    Camera_CameraIntrinsic_Distortion* distortion = intrinsic->mutable_distortion();
    distortion->add_radial(in.k1);
    distortion->add_radial(in.k2);
    distortion->add_radial(in.k3);
    distortion->add_tangential(in.p1);
    distortion->add_tangential(in.p2);

    model->mutable_position()->set_x(translations_[i][0]);
    model->mutable_position()->set_y(translations_[i][1]);
    model->mutable_position()->set_z(translations_[i][2]);
    const Rotation& rotation = rotations_[i];
    model->mutable_rotation_vector()->set_x(rotation.axis[0] * -rotation.angle);
    model->mutable_rotation_vector()->set_y(rotation.axis[1] * -rotation.angle);
    model->mutable_rotation_vector()->set_z(rotation.axis[2] * -rotation.angle);
  }
  return message;
}

bool StereoCalibration::WriteAsProto(const char* path) const {
  if (path == nullptr) return false;
  // The new calibration goes to a temporary file that is flushed to disk and then renamed over
  // the old one, so a crash or a full disk leaves either the old file or the new one, never a
  // torn calibration that the next start would load.
  const std::string final_path(path);
  const std::string temporary_path = final_path + ".tmp";
  android::base::unique_fd fd(TEMP_FAILURE_RETRY(open(
      temporary_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)));
  if (!fd.ok()) return false;
  bool written = AsGeometricCalibration().SerializeToFileDescriptor(fd.get()) && fsync(fd) == 0;
  // The caller reports errno: it must be the failed step's, not that of the clean-up after it.
  int error = errno;
  if (close(fd.release()) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary_path.c_str(), final_path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    unlink(temporary_path.c_str());
    errno = error;
    return false;
  }
  // The rename itself must reach the disk too.
  const size_t slash = final_path.rfind('/');
  const std::string directory =
      slash == std::string::npos ? "." : slash == 0 ? "/" : final_path.substr(0, slash);
  android::base::unique_fd dir(
      TEMP_FAILURE_RETRY(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  return dir.ok() && fsync(dir) == 0;
}

bool StereoCalibration::SerializeAsProtoBytes(std::vector<char>* out) const {
  CHECK(out != nullptr);
  const GeometricCalibration message = AsGeometricCalibration();
  const size_t size = message.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    out->clear();
    return false;
  }
  out->resize(size);
  if (!message.SerializeToArray(out->data(), static_cast<int>(size))) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
