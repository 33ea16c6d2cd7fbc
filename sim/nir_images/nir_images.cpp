/*
 * Draws face scenes as dot and flood images for two cameras and measures such images again.
 * Rendering validates the scene, turns the pose into a face centre, maps the pixels of each camera
 * to left-image coordinates (Sample), and then colours those samples, so one drawing routine
 * serves both cameras. Analysis goes the other way: the centroid of the bright pixels gives the
 * pose, and the eye patches and identity grid are read relative to it. Both directions share the
 * constants below, so changing one alters what is drawn and how it is read. Randomness comes from
 * SplitMix64 with seeds taken from the inputs, which makes equal scenes give equal images.
 */
#include "sim/nir_images/nir_images.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace host {

namespace {

constexpr int kCenterX = kNirImageWidth / 2;
constexpr int kCenterY = kNirImageHeight / 2;
// At the pose limit of 45 degrees the centre moves by 135 columns and 90 rows, so the ellipse
// spans columns 95 to 545 and rows 40 to 440 at the extremes and stays inside the left image.
constexpr int kPanScale = 3;   // pixels per degree of pan
constexpr int kTiltScale = 2;  // pixels per degree of tilt
constexpr int kFaceHalfWidth = 90;
constexpr int kFaceHalfHeight = 110;

constexpr int kFloodBackground = 10;
constexpr int kSkin = 130;
constexpr int kCellMin = 70;
constexpr int kCellSpan = 121;  // cells take 70..190
constexpr int kEyeValue = 45;
constexpr int kFloodNoise = 8;

constexpr int kGridCells = 8;
constexpr int kCellSize = 12;
constexpr int kGridHalf = kGridCells * kCellSize / 2;
constexpr int kCellMargin = 2;  // sampling skips the cell border so a pixel of error is harmless

constexpr int kEyeOffsetX = 30;
// The patches cover rows 74 to 66 above the centre, while the grid begins 48 rows above it, so the
// two never overlap. Keep that gap when moving either one.
constexpr int kEyeOffsetY = -70;
constexpr int kEyeHalfWidth = 7;
constexpr int kEyeHalfHeight = 4;

constexpr int kDotSpacing = 10;
constexpr int kDotOnFace = 220;
constexpr int kDotOffFace = 60;
constexpr int kDotSkin = 25;
constexpr int kDotBackground = 8;
constexpr int kDotNoise = 4;

// What the analysis accepts as a face: the pixels above the mask threshold must cover roughly
// the area of the drawn ellipse (about 31100 pixels).
constexpr int kMaskThreshold = 30;
// The lower bound also keeps FindFace from dividing by a zero count.
constexpr int kMinFacePixels = 15000;
constexpr int kMaxFacePixels = 60000;
constexpr int kDotThreshold = kNirFaceDotThreshold;
// Lies between an open eye (45) and bare skin (130) at exposure 1. The comparison is with raw grey
// values, so exposure moves both towards or past it.
constexpr int kOpenEyeMax = 90;

// Folds one value into a running seed. Chained calls depend on their order, so reordering the
// fields in SceneSeed changes the noise of the images.
uint64_t Mix(uint64_t seed, uint64_t value) {
  uint64_t state = seed ^ (value * 0xD6E8FEB86659FD93ull);
  return SplitMix64(&state);
}

// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. Drawing, ProjectedDots and
// ExpectedPose all round here, which keeps their poses equal. The argument must be finite.
int RoundDegrees(float degrees) { return static_cast<int>(std::lround(degrees)); }

bool InsideFace(int x, int y, int cx, int cy) {
  const double dx = static_cast<double>(x - cx) / kFaceHalfWidth;
  const double dy = static_cast<double>(y - cy) / kFaceHalfHeight;
  return dx * dx + dy * dy <= 1.0;
}

bool InsideEye(int x, int y, int cx, int cy) {
  const int ey = cy + kEyeOffsetY;
  if (y < ey - kEyeHalfHeight || y > ey + kEyeHalfHeight) return false;
  const int left = cx - kEyeOffsetX;
  const int right = cx + kEyeOffsetX;
  return (x >= left - kEyeHalfWidth && x <= left + kEyeHalfWidth) ||
         (x >= right - kEyeHalfWidth && x <= right + kEyeHalfWidth);
}

// Cell index of the identity grid under (x, y), or -1.
int GridCell(int x, int y, int cx, int cy) {
  // Offsets from the grid's top-left corner. Negative ones must be refused before the division,
  // since -1 / 12 is 0 and would land in the first cell. The face centre has offsets 48 and 48,
  // which is row 4, column 4, cell 36.
  const int gx = x - (cx - kGridHalf);
  const int gy = y - (cy - kGridHalf);
  if (gx < 0 || gy < 0 || gx >= 2 * kGridHalf || gy >= 2 * kGridHalf) return -1;
  return (gy / kCellSize) * kGridCells + gx / kCellSize;
}

std::array<int, kNirEmbeddingSize> IdentityCode(uint32_t identity) {
  std::array<int, kNirEmbeddingSize> code{};
  // The shift keeps all 32 identity bits, so different identities start from different states.
  // Pose and session must stay out of this seed, or one face would get several grids.
  uint64_t state = 0x1D3A5EEDull ^ (static_cast<uint64_t>(identity) << 20);
  for (int& value : code) value = kCellMin + static_cast<int>(SplitMix64(&state) % kCellSpan);
  return code;
}

// The projector dot of the lattice cell containing (x, y): true when (x, y) is lit.
void DotOrigin(int gx, int gy, int* dx, int* dy);

// Testing a single lattice cell is enough because a dot never crosses its cell's border (see
// DotOrigin). Coordinates must not be negative: division truncates towards zero and would pick the
// wrong cell.
bool OnDot(int x, int y) {
  int dx = 0, dy = 0;
  DotOrigin(x / kDotSpacing, y / kDotSpacing, &dx, &dy);
  return x >= dx && x <= dx + 1 && y >= dy && y <= dy + 1;
}

uint8_t ToGrey(double value) {
  return static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

uint64_t SceneSeed(const NirScene& scene, int image_index) {
  uint64_t seed = Mix(0x5CE4Eull, scene.identity);
  seed = Mix(seed, static_cast<uint32_t>(RoundDegrees(scene.pan)));
  seed = Mix(seed, static_cast<uint32_t>(RoundDegrees(scene.tilt)));
  seed = Mix(seed, scene.session);
  uint32_t exposure_bits;
  // Copies the bit pattern, so even the smallest change of exposure gives other noise, which a
  // conversion to an integer would lose.
  std::memcpy(&exposure_bits, &scene.exposure, sizeof(exposure_bits));
  seed = Mix(seed, exposure_bits);
  seed = Mix(seed, (scene.face_present ? 1u : 0u) | (scene.laser_on ? 2u : 0u) |
                       (scene.eyes_open ? 4u : 0u));
  return Mix(seed, static_cast<uint64_t>(image_index));
}

// What one image pixel shows: the left-image (projector) coordinates of the surface point its
// ray meets, and whether that point lies on the face.
struct Sample {
  // May lie outside the image, below zero included, because the right camera sees points that the
  // left one does not.
  int x;
  int y;
  bool face;
};

// The left camera sees the scene as it is drawn.
std::vector<Sample> LeftSamples(const NirScene& scene, int cx, int cy) {
  std::vector<Sample> samples(kNirImageSize);
  for (int y = 0; y < kNirImageHeight; ++y) {
    for (int x = 0; x < kNirImageWidth; ++x) {
      samples[static_cast<size_t>(y) * kNirImageWidth + x] =
          Sample{x, y, scene.face_present && InsideFace(x, y, cx, cy)};
    }
  }
  return samples;
}

int RoundPixel(double value) {
  // Far outside the image the exact position no longer matters; keep it in int range.
  return static_cast<int>(std::lround(std::clamp(value, -1.0e6, 1.0e6)));
}

// The right camera: each pixel's ray meets the face plane, or else the background plane.
std::vector<Sample> RightSamples(const NirScene& scene, const NirStereoRig& rig, int cx, int cy) {
  std::vector<Sample> samples(kNirImageSize);
  for (int y = 0; y < kNirImageHeight; ++y) {
    for (int x = 0; x < kNirImageWidth; ++x) {
      // Stays in place when the ray meets neither plane. The negative position keeps DrawDots from
      // looking up a dot, and the pixel is drawn as background.
      Sample sample{-1000000, -1000000, false};
      NirVec3 point;
      double u = 0, v = 0;
      // The face is tried first because it is nearer and hides the background. When its plane is
      // hit outside the ellipse, the ray goes on to the background, and the second branch
      // overwrites point, u and v.
      if (scene.face_present && RightPixelToPlane(rig, x, y, scene.face_depth, &point) &&
          ProjectToLeft(rig, point, &u, &v) && InsideFace(RoundPixel(u), RoundPixel(v), cx, cy)) {
        sample = Sample{RoundPixel(u), RoundPixel(v), true};
      } else if (RightPixelToPlane(rig, x, y, scene.background_depth, &point) &&
                 ProjectToLeft(rig, point, &u, &v)) {
        sample = Sample{RoundPixel(u), RoundPixel(v), false};
      }
      samples[static_cast<size_t>(y) * kNirImageWidth + x] = sample;
    }
  }
  return samples;
}

void DrawFlood(const NirScene& scene, int cx, int cy, const std::vector<Sample>& samples,
               int image_index, std::vector<uint8_t>* out) {
  out->assign(kNirImageSize, 0);
  const auto code = IdentityCode(scene.identity);
  uint64_t session_state = 0x5E55ull ^ scene.session;
  // One value from -5 to 5 for the whole image, equal in both cameras. SampleGrid subtracts the
  // mean, so it hardly affects the embedding.
  const int session_offset = static_cast<int>(SplitMix64(&session_state) % 11) - 5;
  const int pan = RoundDegrees(scene.pan);
  uint64_t noise = SceneSeed(scene, image_index);
  for (size_t i = 0; i < kNirImageSize; ++i) {
    const Sample& at = samples[i];
    double value = kFloodBackground;
    if (at.face) {
      // Zero at the centre column and largest at the sides: with pan 45 the rightmost face column
      // gains 0.2 * 45 * 90 / 90 = 9 grey levels and the leftmost loses 9.
      const double shading = 0.2 * pan * (at.x - cx) / kFaceHalfWidth;
      const int cell = GridCell(at.x, at.y, cx, cy);
      if (cell < 0 && scene.eyes_open && InsideEye(at.x, at.y, cx, cy)) {
        value = kEyeValue;  // pupils stay dark whatever the skin does
      } else {
        value = (cell >= 0 ? code[cell] : kSkin) + session_offset + shading;
      }
    }
    // Drawn for background pixels too, so the noise sequence stays in step with the pixel index.
    // It gives -8 to 8 and is added after the exposure, so a darker image keeps the same noise
    // amplitude.
    const int jitter = static_cast<int>(SplitMix64(&noise) % (2 * kFloodNoise + 1)) - kFloodNoise;
    (*out)[i] = ToGrey(value * scene.exposure + jitter);
  }
}

void DrawDots(const NirScene& scene, const std::vector<Sample>& samples, int image_index,
              std::vector<uint8_t>* out) {
  out->assign(kNirImageSize, 0);
  uint64_t noise = SceneSeed(scene, image_index);
  for (size_t i = 0; i < kNirImageSize; ++i) {
    const Sample& at = samples[i];
    // The sign tests must come before OnDot, which needs coordinates of zero or more. Positions
    // beyond the right or bottom edge still carry dots, as the lattice formula has no upper end.
    const bool dot = scene.laser_on && at.x >= 0 && at.y >= 0 && OnDot(at.x, at.y);
    double value = at.face ? kDotSkin : kDotBackground;
    if (dot) value = at.face ? kDotOnFace : kDotOffFace;
    const int jitter = static_cast<int>(SplitMix64(&noise) % (2 * kDotNoise + 1)) - kDotNoise;
    (*out)[i] = ToGrey(value * scene.exposure + jitter);
  }
}

// Top-left pixel of the dot of lattice cell (gx, gy).
void DotOrigin(int gx, int gy, int* dx, int* dy) {
  // Seeded by the cell alone, so the lattice is the same for all scenes and ProjectedDots can
  // recompute the positions that were drawn.
  uint64_t state = 0xD07D07ull ^ (static_cast<uint64_t>(gx) << 32) ^ static_cast<uint64_t>(gy);
  // Two separate parts of r shift the dot by -2 to 2 each way. Its first pixel thus falls on
  // offset 3 to 7 of the 10-pixel cell and its second on 4 to 8, inside the cell.
  const uint64_t r = SplitMix64(&state);
  *dx = gx * kDotSpacing + kDotSpacing / 2 + static_cast<int>(r % 5) - 2;
  *dy = gy * kDotSpacing + kDotSpacing / 2 + static_cast<int>((r >> 8) % 5) - 2;
}

NirVec3 Rotate(const std::array<double, 9>& m, const NirVec3& v) {
  return NirVec3{m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
                 m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// Multiplies by the transpose, which for a rotation matrix is the inverse, so this undoes Rotate
// with the same matrix.
NirVec3 RotateBack(const std::array<double, 9>& m, const NirVec3& v) {
  return NirVec3{m[0] * v.x + m[3] * v.y + m[6] * v.z, m[1] * v.x + m[4] * v.y + m[7] * v.z,
                 m[2] * v.x + m[5] * v.y + m[8] * v.z};
}

bool Project(const NirCameraIntrinsics& k, const NirVec3& p, double* u, double* v) {
  // Written as a negation so that a NaN depth is refused as well as zero and negative ones.
  if (!(p.z > 0)) return false;
  *u = k.fx * p.x / p.z + k.cx;
  *v = k.fy * p.y / p.z + k.cy;
  return std::isfinite(*u) && std::isfinite(*v);
}

// The point at depth `depth` on the ray from `origin` along `direction` (left frame).
bool OnPlane(const NirVec3& origin, const NirVec3& direction, double depth, NirVec3* point) {
  if (!(direction.z != 0)) return false;
  // Distance along the ray in units of direction. Zero or negative values mean the plane is not in
  // front of the origin; a NaN fails the next test too.
  const double s = (depth - origin.z) / direction.z;
  if (!(s > 0) || !std::isfinite(s)) return false;
  *point = NirVec3{origin.x + s * direction.x, origin.y + s * direction.y, depth};
  return true;
}

struct Blob {
  bool found = false;
  int cx = 0;
  int cy = 0;
  int mean = 0;
};

Blob FindFace(const uint8_t* image) {
  uint64_t count = 0, sum_x = 0, sum_y = 0, sum_value = 0;
  for (int y = 0; y < kNirImageHeight; ++y) {
    const uint8_t* row = image + static_cast<size_t>(y) * kNirImageWidth;
    for (int x = 0; x < kNirImageWidth; ++x) {
      // At exposure 1 the background reaches at most 10 + 8 = 18 and stays out, while open eyes go
      // no lower than 45 - 8 = 37 and stay in. The mask is therefore the full ellipse, and its
      // centroid is the drawn centre.
      if (row[x] > kMaskThreshold) {
        ++count;
        sum_x += x;
        sum_y += y;
        sum_value += row[x];
      }
    }
  }
  Blob blob;
  if (count < kMinFacePixels || count > kMaxFacePixels) return blob;
  blob.found = true;
  // Adding half the count rounds the quotient to the nearest integer.
  blob.cx = static_cast<int>((sum_x + count / 2) / count);
  blob.cy = static_cast<int>((sum_y + count / 2) / count);
  blob.mean = static_cast<int>((sum_value + count / 2) / count);
  return blob;
}

// Counts lit pixels, not separate dots: a 2x2 dot wholly on the face adds 4. The loops cover the
// ellipse's bounding box, clipped to the image.
int CountDotsOnFace(const uint8_t* image, int cx, int cy) {
  int dots = 0;
  for (int y = std::max(0, cy - kFaceHalfHeight); y <= std::min(kNirImageHeight - 1, cy + kFaceHalfHeight); ++y) {
    for (int x = std::max(0, cx - kFaceHalfWidth); x <= std::min(kNirImageWidth - 1, cx + kFaceHalfWidth); ++x) {
      if (InsideFace(x, y, cx, cy) && image[static_cast<size_t>(y) * kNirImageWidth + x] > kDotThreshold) {
        ++dots;
      }
    }
  }
  return dots;
}

// Mean grey value over a rectangle, clipped to the image; 255 when nothing of it lies inside.
int MeanOver(const uint8_t* image, int x0, int y0, int x1, int y1) {
  uint64_t sum = 0, count = 0;
  for (int y = std::max(0, y0); y <= std::min(kNirImageHeight - 1, y1); ++y) {
    for (int x = std::max(0, x0); x <= std::min(kNirImageWidth - 1, x1); ++x) {
      sum += image[static_cast<size_t>(y) * kNirImageWidth + x];
      ++count;
    }
  }
  // The 255 for an empty rectangle is above kOpenEyeMax, so an eye patch outside the image counts
  // as not open.
  return count == 0 ? 255 : static_cast<int>(sum / count);
}

NirEmbedding SampleGrid(const uint8_t* image, int cx, int cy) {
  NirEmbedding embedding{};
  const int x0 = cx - kGridHalf;
  const int y0 = cy - kGridHalf;
  double mean = 0.0;
  for (int cell = 0; cell < kNirEmbeddingSize; ++cell) {
    // Cells run row by row, as in GridCell. Cell 10 is column 2, row 1: its sample starts 26
    // pixels right of and 14 below the grid corner and covers 8x8 pixels.
    const int left = x0 + (cell % kGridCells) * kCellSize + kCellMargin;
    const int top = y0 + (cell / kGridCells) * kCellSize + kCellMargin;
    const int inner = kCellSize - 2 * kCellMargin;
    embedding[cell] = static_cast<float>(MeanOver(image, left, top, left + inner - 1, top + inner - 1));
    mean += embedding[cell];
  }
  mean /= kNirEmbeddingSize;
  double norm = 0.0;
  for (float& value : embedding) {
    // Subtracting the mean removes a brightness offset, and dividing by the norm below removes a
    // common scale such as exposure, as long as grey values were not clipped.
    value = static_cast<float>(value - mean);
    norm += static_cast<double>(value) * value;
  }
  norm = std::sqrt(norm);
  // A grid of equal values has no direction to normalise. It returns zeros instead of dividing by
  // zero, and its similarity to any finite embedding is then 0.
  if (norm < 1e-6) {
    embedding.fill(0.0f);
    return embedding;
  }
  for (float& value : embedding) value = static_cast<float>(value / norm);
  return embedding;
}

}  // namespace

bool RenderNirImageSet(const NirScene& scene, NirImageSet* out) {
  return RenderNirImageSetThroughRig(scene, DefaultNirStereoRig(), out);
}

bool RenderNirImageSetThroughRig(const NirScene& scene, const NirStereoRig& rig, NirImageSet* out) {
  if (out == nullptr) return false;
  // All checks come before the first write to out, so a refused scene leaves it untouched.
  // Finiteness is tested before RoundDegrees, which has no meaningful result for NaN.
  if (!std::isfinite(scene.pan) || !std::isfinite(scene.tilt) || !std::isfinite(scene.exposure) ||
      scene.exposure <= 0.0f) {
    return false;
  }
  if (!std::isfinite(scene.face_depth) || !std::isfinite(scene.background_depth) ||
      !(scene.face_depth > 0) || !(scene.background_depth > scene.face_depth)) {
    return false;
  }
  const int pan = RoundDegrees(scene.pan);
  const int tilt = RoundDegrees(scene.tilt);
  // The rounded pose is tested: 45.4 is accepted as 45, while 45.5 becomes 46 and is refused.
  if (std::abs(pan) > kNirMaxPoseDegrees || std::abs(tilt) > kNirMaxPoseDegrees) return false;
  // Pan 10 and tilt -5 put the centre at column 290 and row 250. ProjectedDots repeats these
  // formulas and AnalyzeNirImages inverts them, so they must change together.
  const int cx = kCenterX - kPanScale * pan;
  const int cy = kCenterY - kTiltScale * tilt;
  const std::vector<Sample> left = LeftSamples(scene, cx, cy);
  const std::vector<Sample> right = RightSamples(scene, rig, cx, cy);
  DrawDots(scene, left, 0, &out->dot_left);
  DrawDots(scene, right, 1, &out->dot_right);
  DrawFlood(scene, cx, cy, left, 2, &out->flood_left);
  DrawFlood(scene, cx, cy, right, 3, &out->flood_right);
  return true;
}

NirStereoRig DefaultNirStereoRig() {
  NirStereoRig rig;
  rig.left = NirCameraIntrinsics{442.5, 441.75, 319.5, 239.5};
  rig.right = NirCameraIntrinsics{443.5, 442.75, 320.0, 239.25};
  rig.right_position = NirVec3{0.04, 0, 0};
  rig.right_rotation = NirVec3{0, 0.002, 0};
  return rig;
}

std::array<double, 9> NirRotationMatrix(const NirVec3& w) {
  const double angle = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
  // A zero vector has no axis to divide by, so it means no rotation.
  if (!(angle > 0)) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const double ax = w.x / angle, ay = w.y / angle, az = w.z / angle;
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  return {c + t * ax * ax,      t * ax * ay - s * az, t * ax * az + s * ay,
          t * ax * ay + s * az, c + t * ay * ay,      t * ay * az - s * ax,
          t * ax * az - s * ay, t * ay * az + s * ax, c + t * az * az};
}

bool ProjectToLeft(const NirStereoRig& rig, const NirVec3& point, double* u, double* v) {
  return Project(rig.left, point, u, v);
}

bool ProjectToRight(const NirStereoRig& rig, const NirVec3& point, double* u, double* v) {
  // Moves the origin to the right camera before turning the axes. The rig's rotation leads from
  // the right frame to the left, hence the inverse here.
  const NirVec3 relative{point.x - rig.right_position.x, point.y - rig.right_position.y,
                         point.z - rig.right_position.z};
  return Project(rig.right, RotateBack(NirRotationMatrix(rig.right_rotation), relative), u, v);
}

bool LeftPixelToPlane(const NirStereoRig& rig, double u, double v, double depth, NirVec3* point) {
  // With z = 1 the ray parameter equals the depth. Column 363.75 of the default rig gives x =
  // 44.25 / 442.5 = 0.1, so at depth 0.45 the point lies 0.045 m to the right.
  const NirVec3 direction{(u - rig.left.cx) / rig.left.fx, (v - rig.left.cy) / rig.left.fy, 1};
  return OnPlane(NirVec3{}, direction, depth, point);
}

bool RightPixelToPlane(const NirStereoRig& rig, double u, double v, double depth, NirVec3* point) {
  const NirVec3 direction{(u - rig.right.cx) / rig.right.fx, (v - rig.right.cy) / rig.right.fy, 1};
  return OnPlane(rig.right_position, Rotate(NirRotationMatrix(rig.right_rotation), direction),
                 depth, point);
}

std::vector<NirDotPair> ProjectedDots(const NirScene& scene, const NirStereoRig& rig) {
  std::vector<NirDotPair> dots;
  if (!scene.laser_on) return dots;
  const int cx = kCenterX - kPanScale * RoundDegrees(scene.pan);
  const int cy = kCenterY - kTiltScale * RoundDegrees(scene.tilt);
  for (int gy = 0; gy * kDotSpacing < kNirImageHeight; ++gy) {
    for (int gx = 0; gx * kDotSpacing < kNirImageWidth; ++gx) {
      int dx = 0, dy = 0;
      DotOrigin(gx, gy, &dx, &dy);
      NirDotPair pair;
      pair.left_x = dx + 0.5;
      pair.left_y = dy + 0.5;
      // One test at the dot's top-left pixel decides the surface for the whole dot, whereas
      // DrawDots decides pixel by pixel, so a dot on the ellipse's edge can be drawn partly
      // bright.
      pair.on_face = scene.face_present && InsideFace(dx, dy, cx, cy);
      pair.depth = pair.on_face ? scene.face_depth : scene.background_depth;
      NirVec3 point;
      if (!LeftPixelToPlane(rig, pair.left_x, pair.left_y, pair.depth, &point) ||
          !ProjectToRight(rig, point, &pair.right_x, &pair.right_y)) {
        continue;
      }
      if (pair.right_x < 0 || pair.right_y < 0 || pair.right_x >= kNirImageWidth ||
          pair.right_y >= kNirImageHeight) {
        continue;
      }
      dots.push_back(pair);
    }
  }
  return dots;
}

// Flood fill from each unseen bright pixel in raster order. The explicit stack keeps a large
// bright area from turning into deep recursion.
std::vector<NirDot> FindNirDots(const uint8_t* image, size_t size, int threshold) {
  std::vector<NirDot> dots;
  if (image == nullptr || size != kNirImageSize) return dots;
  std::vector<uint8_t> seen(kNirImageSize, 0);
  std::vector<size_t> stack;
  for (size_t start = 0; start < kNirImageSize; ++start) {
    if (seen[start] || image[start] <= threshold) continue;
    double sum_x = 0, sum_y = 0;
    int pixels = 0;
    stack.assign(1, start);
    seen[start] = 1;
    while (!stack.empty()) {
      const size_t at = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(at % kNirImageWidth);
      const int y = static_cast<int>(at / kNirImageWidth);
      sum_x += x;
      sum_y += y;
      ++pixels;
      // Only side neighbours connect, so pixels that touch at a corner belong to separate dots.
      const int neighbours[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
      for (const auto& [nx, ny] : neighbours) {
        if (nx < 0 || ny < 0 || nx >= kNirImageWidth || ny >= kNirImageHeight) continue;
        const size_t next = static_cast<size_t>(ny) * kNirImageWidth + nx;
        if (!seen[next] && image[next] > threshold) {
          // Marked when pushed, not when popped; otherwise a pixel with several bright neighbours
          // could be stacked and counted more than once.
          seen[next] = 1;
          stack.push_back(next);
        }
      }
    }
    // The mean of the pixel positions: pixels d and d + 1 give d + 0.5, as in NirDotPair.
    dots.push_back(NirDot{sum_x / pixels, sum_y / pixels, pixels});
  }
  return dots;
}

NirPose ExpectedPose(const NirScene& scene) {
  return NirPose{RoundDegrees(scene.pan), RoundDegrees(scene.tilt)};
}

NirFaceAnalysis AnalyzeNirImages(const uint8_t* dot_left, const uint8_t* dot_right,
                                 const uint8_t* flood_left, const uint8_t* flood_right,
                                 size_t image_size) {
  NirFaceAnalysis analysis;
  if (image_size != kNirImageSize || dot_left == nullptr || dot_right == nullptr ||
      flood_left == nullptr || flood_right == nullptr) {
    return analysis;
  }
  const Blob left = FindFace(flood_left);
  const Blob right = FindFace(flood_right);
  // Both flood images must show a face, as the disparity needs two centres. Until then the result
  // keeps its defaults, with face_found false and a zero embedding.
  if (!left.found || !right.found) return analysis;
  analysis.face_found = true;
  analysis.center_x = left.cx;
  analysis.center_y = left.cy;
  analysis.disparity = left.cx - right.cx;
  analysis.mean_brightness = left.mean;
  // Inverts the drawing: column 290 gives 30 / 3 = 10 degrees. A centroid one column off still
  // rounds to the same pan, but a row is half a degree, so row 241 already reads as tilt -1.
  analysis.pose.pan = static_cast<int>(std::lround(static_cast<double>(kCenterX - left.cx) / kPanScale));
  analysis.pose.tilt = static_cast<int>(std::lround(static_cast<double>(kCenterY - left.cy) / kTiltScale));
  analysis.dots_on_face =
      CountDotsOnFace(dot_left, left.cx, left.cy) + CountDotsOnFace(dot_right, right.cx, right.cy);
  const int eye_y = left.cy + kEyeOffsetY;
  const int left_eye = MeanOver(flood_left, left.cx - kEyeOffsetX - kEyeHalfWidth, eye_y - kEyeHalfHeight,
                                left.cx - kEyeOffsetX + kEyeHalfWidth, eye_y + kEyeHalfHeight);
  const int right_eye = MeanOver(flood_left, left.cx + kEyeOffsetX - kEyeHalfWidth, eye_y - kEyeHalfHeight,
                                 left.cx + kEyeOffsetX + kEyeHalfWidth, eye_y + kEyeHalfHeight);
  // Both patches must be dark, so one closed or bright eye is enough to report the eyes as not
  // open.
  analysis.eyes_open = left_eye < kOpenEyeMax && right_eye < kOpenEyeMax;
  analysis.embedding = SampleGrid(flood_left, left.cx, left.cy);
  return analysis;
}

NirFaceAnalysis AnalyzeNirImages(const NirImageSet& set) {
  const size_t size = set.flood_left.size();
  // The other overload takes a single size for four pointers, so the vectors must agree first.
  // Four empty ones pass here and are refused there by the size check.
  if (set.dot_left.size() != size || set.dot_right.size() != size || set.flood_right.size() != size) {
    return NirFaceAnalysis{};
  }
  return AnalyzeNirImages(set.dot_left.data(), set.dot_right.data(), set.flood_left.data(),
                          set.flood_right.data(), size);
}

float EmbeddingSimilarity(const NirEmbedding& a, const NirEmbedding& b) {
  double sum = 0.0;
  for (int i = 0; i < kNirEmbeddingSize; ++i) sum += static_cast<double>(a[i]) * b[i];
  return static_cast<float>(sum);
}

uint64_t SplitMix64(uint64_t* state) {
  // The state advances by a fixed step with wraparound, and only the returned copy is scrambled.
  // Changing a constant here would change the identity grids, dot positions and noise together.
  uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace host
