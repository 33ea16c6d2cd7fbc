/*
 * Turns a pair of dot images into matched point pairs, converts those pairs to and from bytes, and
 * rates the sharpness of flood images. FindDots reduces each image to dot centres, and MatchDots
 * pairs the two lists: the calibration limits where a partner may lie, then neighbouring dots vote
 * on which candidate moves the way they do. Uncertain dots are dropped rather than guessed.
 * Nothing is kept between calls.
 */
#include "sim/trustzone/autocal_vision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <Eigen/Dense>
#include <Eigen/Geometry>

namespace host {
namespace autocal {

namespace {

constexpr int kMinDotPixels = 2;
constexpr int kMaxDotPixels = 12;
constexpr int kMinThreshold = 12;
// Neighbours within this radius (pixels, left image) vote for a candidate's displacement; a vote
// counts when a right dot lies within kSupportTolerance of where the displacement puts the
// neighbour. The projector's lattice jitters by whole pixels, so a wrong displacement rarely
// lands on a dot.
constexpr float kSupportRadius = 25.0f;
constexpr float kSupportTolerance = 1.0f;
constexpr int kMinSupport = 8;
// The 50-pixel box of a support search touches at most 8 by 8 cells of this size, instead of the
// whole dot list.
constexpr int kGridCell = 8;

using android::biometrics::face::_calibration;
using android::biometrics::face::_camera_extrinsics;
using android::biometrics::face::_camera_intrinsics;

// Picks a level between background and dots, but at least kMinThreshold above the median so that
// noise in a flat image does not pass. Median 20 and bright 100 give max(32, 60) = 60; median 20
// and bright 24 give max(32, 22) = 32. The result can exceed 255, in which case no pixel passes,
// so it must stay an int.
int Threshold(const uint8_t* image) {
  std::array<size_t, 256> histogram{};
  for (size_t i = 0; i < kImageBytes; ++i) ++histogram[image[i]];
  auto percentile = [&](double fraction) {
    const size_t wanted = static_cast<size_t>(fraction * kImageBytes);
    size_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += histogram[v];
      if (seen > wanted) return v;
    }
    return 255;
  };
  const int median = percentile(0.5);
  const int bright = percentile(0.98);
  return std::max(median + kMinThreshold, (median + bright) / 2);
}

// Dots by grid cell, for lookups around a point.
class DotGrid {
 public:
  // Keeps a reference to the dots and stores indices into them, so the vector must outlive the
  // grid unchanged. Dots without a finite position are left out because they have no cell.
  explicit DotGrid(const std::vector<Dot>& dots) : dots_(dots), cells_(kColumns * kRows) {
    for (size_t i = 0; i < dots.size(); ++i) {
      if (!std::isfinite(dots[i].x) || !std::isfinite(dots[i].y)) continue;
      cells_[Row(dots[i].y) * kColumns + Column(dots[i].x)].push_back(i);
    }
  }

  // Calls `f(index)` for the dots of the cells that overlap the box; the caller checks distances.
  template <typename F>
  void ForEachIn(float x0, float y0, float x1, float y1, F f) const {
    // Written in the negative so that a NaN bound is rejected along with a reversed box.
    if (!(x0 <= x1) || !(y0 <= y1)) return;
    const size_t c1 = Column(x1), r1 = Row(y1);
    for (size_t r = Row(y0); r <= r1; ++r) {
      for (size_t c = Column(x0); c <= c1; ++c) {
        for (size_t index : cells_[r * kColumns + c]) f(index);
      }
    }
  }

  // Whether some dot lies within `radius` of (x, y).
  bool Near(float x, float y, float radius) const {
    bool found = false;
    // The cells cover more than the circle, so each dot still needs the distance test.
    ForEachIn(x - radius, y - radius, x + radius, y + radius, [&](size_t i) {
      const float dx = dots_[i].x - x, dy = dots_[i].y - y;
      found = found || dx * dx + dy * dy <= radius * radius;
    });
    return found;
  }

 private:
  // Rounded up so that a partial last cell counts: a width of 10 would give (10 + 7) / 8 = 2
  // columns.
  static constexpr size_t kColumns = (kImageWidth + kGridCell - 1) / kGridCell;
  static constexpr size_t kRows = (kImageHeight + kGridCell - 1) / kGridCell;
  // Positions outside the image fall into the border cells.
  static size_t Column(float x) {
    // Clamped while still a float, since converting a negative value to size_t is undefined. An x
    // of -3 goes to cell 0 and an x of 20 to cell 2.
    return static_cast<size_t>(std::clamp(std::floor(x / kGridCell), 0.0f, float{kColumns - 1}));
  }
  static size_t Row(float y) {
    return static_cast<size_t>(std::clamp(std::floor(y / kGridCell), 0.0f, float{kRows - 1}));
  }

  const std::vector<Dot>& dots_;
  std::vector<std::vector<size_t>> cells_;
};

// The two cameras of the calibration, as the matcher projects with them.
class EpipolarGeometry {
 public:
  // Must succeed before Segment is used, as the matrices are unset until then. The focal lengths
  // are divisors, so zero, negative and NaN values are all refused.
  bool Init(const _calibration& c) {
    k0_ = c.intrinsics[0];
    k1_ = c.intrinsics[1];
    for (const _camera_intrinsics* k : {&k0_, &k1_}) {
      if (!(k->fx > 0) || !(k->fy > 0) || !std::isfinite(k->fx) || !std::isfinite(k->fy) ||
          !std::isfinite(k->cx) || !std::isfinite(k->cy)) {
        return false;
      }
    }
    for (const _camera_extrinsics& pose : {c.extrinsics[0], c.extrinsics[1]}) {
      for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(pose.rotation[i]) || !std::isfinite(pose.translation[i])) return false;
      }
    }
    // A pose takes camera coordinates to a frame common to both cameras, p = R * c + t. The left
    // camera needs that direction and the right one its inverse, which for a rotation is the
    // transpose.
    r0_ = Rotation(c.extrinsics[0].rotation);
    r1t_ = Rotation(c.extrinsics[1].rotation).transpose();
    t0_ = Eigen::Vector3d(c.extrinsics[0].translation);
    t1_ = Eigen::Vector3d(c.extrinsics[1].translation);
    return true;
  }

  // The right-image segment on which the partner of the left pixel (x, y) lies: `far` is the
  // image of its ray at infinity, `near` at kMinMatchDepth.
  bool Segment(const Dot& dot, Eigen::Vector2d* far, Eigen::Vector2d* near) const {
    // The ray has z = 1 in the left camera, so scaling it sets the depth along the optical axis.
    // At infinity the translations no longer matter and only the rotations remain. With identity
    // rotations, equal intrinsics, fx 500 and the right camera offset along +x by a tenth of
    // kMinMatchDepth, far is the left pixel itself and near lies 50 pixels to its left.
    const Eigen::Vector3d ray =
        r0_ * Eigen::Vector3d((dot.x - k0_.cx) / k0_.fx, (dot.y - k0_.cy) / k0_.fy, 1.0);
    return ProjectRight(r1t_ * ray, far) &&
           ProjectRight(r1t_ * (t0_ + kMinMatchDepth * ray - t1_), near);
  }

 private:
  // The vector's direction is the axis and its length the angle in radians. A zero vector has no
  // axis, so it becomes the identity instead of a division by zero.
  static Eigen::Matrix3d Rotation(const double w[3]) {
    const Eigen::Vector3d v(w[0], w[1], w[2]);
    const double angle = v.norm();
    if (!(angle > 0)) return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, v / angle).toRotationMatrix();
  }

  bool ProjectRight(const Eigen::Vector3d& q, Eigen::Vector2d* pixel) const {
    // A point behind the camera would still divide into a plausible pixel, mirrored, so it has to
    // be refused first.
    if (!(q.z() > 0)) return false;
    *pixel = Eigen::Vector2d(k1_.fx * q.x() / q.z() + k1_.cx, k1_.fy * q.y() / q.z() + k1_.cy);
    return pixel->allFinite();
  }

  _camera_intrinsics k0_{};
  _camera_intrinsics k1_{};
  Eigen::Matrix3d r0_;
  Eigen::Matrix3d r1t_;
  Eigen::Vector3d t0_;
  Eigen::Vector3d t1_;
};

// Limiting t to 0..1 measures points beyond an end to that end: for a = (0, 0), b = (10, 0) and p
// = (13, 4), t falls from 1.3 to 1 and the distance is 5. If both ends coincide, t is 0.
double DistanceToSegment(const Eigen::Vector2d& p, const Eigen::Vector2d& a,
                         const Eigen::Vector2d& b) {
  const Eigen::Vector2d ab = b - a;
  const double length2 = ab.squaredNorm();
  const double t = length2 > 0 ? std::clamp((p - a).dot(ab) / length2, 0.0, 1.0) : 0.0;
  return (p - (a + t * ab)).norm();
}

// One surface lit by one projector dot looks about as bright to both cameras; a dot on the face
// and one on the background far behind it do not.
bool SimilarBrightness(const Dot& a, const Dot& b) {
  // Peaks of 100 and 50 still pass, 100 and 49 do not.
  return 2 * std::min(a.peak, b.peak) >= std::max(a.peak, b.peak);
}

// How many neighbours of left dot `i` the displacement (dx, dy) takes onto a right dot.
int Support(const std::vector<Dot>& left, const DotGrid& left_grid, const DotGrid& right_grid,
            size_t i, float dx, float dy) {
  const Dot& dot = left[i];
  int support = 0;
  left_grid.ForEachIn(dot.x - kSupportRadius, dot.y - kSupportRadius, dot.x + kSupportRadius,
                      dot.y + kSupportRadius, [&](size_t n) {
                        // The dot itself would land exactly on its candidate and give every
                        // candidate a free vote.
                        if (n == i) return;
                        const float ox = left[n].x - dot.x, oy = left[n].y - dot.y;
                        if (ox * ox + oy * oy > kSupportRadius * kSupportRadius) return;
                        if (right_grid.Near(left[n].x + dx, left[n].y + dy, kSupportTolerance)) {
                          ++support;
                        }
                      });
  return support;
}

}  // namespace

// Collects each group of side-by-side pixels above the threshold with a flood fill on an explicit
// stack. The centre is the plain mean of the pixel positions, not weighted by brightness, and the
// dots come out in the order the scan first meets them. A null image gives no dots.
std::vector<Dot> FindDots(const uint8_t* image) {
  std::vector<Dot> dots;
  if (image == nullptr) return dots;
  const int threshold = Threshold(image);
  std::vector<uint8_t> seen(kImageBytes, 0);
  std::vector<int> stack;
  for (int y = 0; y < kImageHeight; ++y) {
    for (int x = 0; x < kImageWidth; ++x) {
      const size_t start = static_cast<size_t>(y) * kImageWidth + x;
      if (seen[start] || image[start] <= threshold) continue;
      seen[start] = 1;
      stack.assign(1, static_cast<int>(start));
      int count = 0;
      uint8_t peak = 0;
      double sum_x = 0, sum_y = 0;
      while (!stack.empty()) {
        const int p = stack.back();
        stack.pop_back();
        const int px = p % kImageWidth;
        const int py = p / kImageWidth;
        ++count;
        sum_x += px;
        sum_y += py;
        peak = std::max(peak, image[p]);
        const int neighbours[4][2] = {{px - 1, py}, {px + 1, py}, {px, py - 1}, {px, py + 1}};
        for (const auto& n : neighbours) {
          // Checked on coordinates, not on the index, because one step right of the last column
          // would otherwise be the first pixel of the next row.
          if (n[0] < 0 || n[1] < 0 || n[0] >= kImageWidth || n[1] >= kImageHeight) continue;
          const size_t q = static_cast<size_t>(n[1]) * kImageWidth + n[0];
          if (seen[q] || image[q] <= threshold) continue;
          // Marked when pushed, not when popped; a pixel reached from two neighbours would
          // otherwise be counted twice and shift the centre.
          seen[q] = 1;
          stack.push_back(static_cast<int>(q));
        }
      }
      // Tested only after the whole group has been walked, so the remains of an oversized blob
      // cannot turn up later as separate dots.
      if (count >= kMinDotPixels && count <= kMaxDotPixels) {
        dots.push_back({static_cast<float>(sum_x / count), static_cast<float>(sum_y / count), peak});
      }
    }
  }
  return dots;
}

// Each left and each right dot is used at most once, and the matches follow the order of the left
// list. Empty input or an unusable calibration gives no matches.
std::vector<Match> MatchDots(const std::vector<Dot>& left, const std::vector<Dot>& right,
                             const _calibration& calibration) {
  std::vector<Match> matches;
  EpipolarGeometry geometry;
  if (left.empty() || right.empty() || !geometry.Init(calibration)) return matches;
  const DotGrid left_grid(left);
  const DotGrid right_grid(right);

  struct Proposal {
    size_t left;
    size_t right;
    int support;
  };
  std::vector<Proposal> proposals;
  for (size_t i = 0; i < left.size(); ++i) {
    const Dot& dot = left[i];
    Eigen::Vector2d far, near;
    if (!std::isfinite(dot.x) || !std::isfinite(dot.y) || !geometry.Segment(dot, &far, &near)) {
      continue;
    }
    const float band = static_cast<float>(kEpipolarBand);
    int best = -1, best_support = 0, second_support = 0;
    // The box around the segment is only a coarse filter; the lambda then applies the brightness
    // test and the exact distance to the segment before the costlier vote.
    right_grid.ForEachIn(
        static_cast<float>(std::min(far.x(), near.x())) - band,
        static_cast<float>(std::min(far.y(), near.y())) - band,
        static_cast<float>(std::max(far.x(), near.x())) + band,
        static_cast<float>(std::max(far.y(), near.y())) + band, [&](size_t j) {
          if (!SimilarBrightness(dot, right[j]) ||
              DistanceToSegment(Eigen::Vector2d(right[j].x, right[j].y), far, near) > kEpipolarBand) {
            return;
          }
          const int support =
              Support(left, left_grid, right_grid, i, right[j].x - dot.x, right[j].y - dot.y);
          // Supports of 5, 12 and 6 leave best 12 and second 6, and the dot is dropped below
          // because 12 > 2 * 6 is false. A tie for best also lands in second_support, so equal
          // candidates rule each other out.
          if (support > best_support) {
            second_support = best_support;
            best_support = support;
            best = static_cast<int>(j);
          } else if (support > second_support) {
            second_support = support;
          }
        });
    // An ambiguous dot (a repeating stretch of the lattice, a depth edge) is better left out.
    if (best >= 0 && best_support >= kMinSupport && best_support > 2 * second_support) {
      proposals.push_back({i, static_cast<size_t>(best), best_support});
    }
  }
  // A right dot goes to the left dot that its displacement fits best.
  std::stable_sort(proposals.begin(), proposals.end(),
                   [](const Proposal& a, const Proposal& b) { return a.support > b.support; });
  std::vector<char> taken(right.size(), 0);
  std::vector<int> partner(left.size(), -1);
  for (const Proposal& p : proposals) {
    // The weaker claimant stays unmatched; it is not offered its next candidate. Among equal
    // supports the earlier left dot wins, as the sort is stable.
    if (taken[p.right]) continue;
    taken[p.right] = 1;
    partner[p.left] = static_cast<int>(p.right);
  }
  for (size_t i = 0; i < left.size(); ++i) {
    if (partner[i] < 0) continue;
    matches.push_back({left[i].x, left[i].y, right[partner[i]].x, right[partner[i]].y});
  }
  return matches;
}

// Writes a 4-byte count and then four floats per match, in the machine's byte order. Two matches
// take 36 bytes, the second starting at byte 20, and an empty list still takes 4. ParseMatches
// reads the same layout.
std::vector<uint8_t> SerializeMatches(const std::vector<Match>& matches) {
  const uint32_t count = static_cast<uint32_t>(matches.size());
  std::vector<uint8_t> bytes(4 + 16 * matches.size());
  memcpy(bytes.data(), &count, 4);
  for (size_t i = 0; i < matches.size(); ++i) {
    const float values[4] = {matches[i].left_x, matches[i].left_y, matches[i].right_x,
                             matches[i].right_y};
    memcpy(bytes.data() + 4 + 16 * i, values, 16);
  }
  return bytes;
}

bool ParseMatches(const uint8_t* bytes, size_t size, std::vector<Match>* out) {
  if (bytes == nullptr || out == nullptr || size < 4) return false;
  uint32_t count;
  memcpy(&count, bytes, 4);
  // The size must fit the count exactly: 36 bytes with a count of 3 fail, as they hold 2. Checking
  // before the resize keeps a wrong count from driving the allocation, and dividing the size
  // avoids an overflow from multiplying the count. On failure out is left as it was.
  if ((size - 4) % 16 != 0 || (size - 4) / 16 != count) return false;
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    float values[4];
    memcpy(values, bytes + 4 + 16 * static_cast<size_t>(i), 16);
    (*out)[i] = {values[0], values[1], values[2], values[3]};
  }
  return true;
}

// Averages the differences of each pixel to its right and lower neighbours over both images. The
// last row and column lack such a neighbour and are skipped, and a null image is left out.
int32_t SmudgeValue(const uint8_t* flood_left, const uint8_t* flood_right) {
  uint64_t total = 0;
  uint64_t count = 0;
  for (const uint8_t* image : {flood_left, flood_right}) {
    if (image == nullptr) continue;
    for (int y = 0; y + 1 < kImageHeight; ++y) {
      const uint8_t* row = image + static_cast<size_t>(y) * kImageWidth;
      const uint8_t* below = row + kImageWidth;
      for (int x = 0; x + 1 < kImageWidth; ++x) {
        total += static_cast<uint64_t>(std::abs(row[x + 1] - row[x]) + std::abs(below[x] - row[x]));
        ++count;
      }
    }
  }
  if (count == 0) return 0;
  // Mean gradient in 1/16 grey levels; the measure falls as the images get sharper.
  const double gradient = 16.0 * static_cast<double>(total) / static_cast<double>(count);
  // The 16 in the divisor keeps it above zero and caps the result: a flat image gives 1048576 / 16
  // = 65536, and a mean difference of one grey level gives 1048576 / 32 = 32768.
  return static_cast<int32_t>(std::lround(1048576.0 / (16.0 + gradient)));
}

}  // namespace autocal
}  // namespace host
