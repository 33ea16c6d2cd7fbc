#include "sim/coprocessor/stereo_depth.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

namespace host {

namespace {

constexpr size_t kWords = 41;
// Dots agree when their rectified rows differ by at most this, in rectified pixels.
constexpr double kRowTolerance = 1.0;
constexpr double kDisparityBin = 0.5;
// Disparities searched: depths from 5 cm to 5 m.
constexpr double kMinDepth = 0.05;
constexpr double kMaxDepth = 5.0;
// A depth counts as measured when this share of the face dots (and at least kMinMatches) agree.
constexpr double kMinMatchedShare = 0.5;
constexpr int kMinMatches = 30;

double Word(const std::vector<uint8_t>& bytes, size_t index, int fraction_bits) {
  int32_t value;
  std::memcpy(&value, bytes.data() + 4 * index, sizeof(value));
  return std::ldexp(static_cast<double>(value), -fraction_bits);
}

bool Finite(std::initializer_list<double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

std::optional<SosStereoGeometry> SosStereoGeometry::Decode(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != kWords * 4) return std::nullopt;
  SosStereoGeometry g;
  const double fx0 = Word(bytes, 37, 16);
  const double fy0 = Word(bytes, 38, 16);
  if (!(fx0 > 0) || !(fy0 > 0)) return std::nullopt;
  // The matrices carry diag(fy0, fx0, fx0 * fy0) / 512 scaled rows; undo them.
  const double sx = fx0 / 512.0, sy = fy0 / 512.0;
  const double row_scale[3] = {1 / sy, 1 / sx, 1 / (sx * sy)};
  double pixel_scale_sum = 0;
  double g22_sum = 0;
  for (int i = 0; i < 2; ++i) {
    Camera& c = g.cameras_[i];
    const size_t base = 9 * static_cast<size_t>(i);
    c.scale_x = Word(bytes, base + 0, 21);
    c.scale_y = Word(bytes, base + 1, 21);
    c.cx = Word(bytes, base + 2, 21);
    c.cy = Word(bytes, base + 3, 21);
    c.k1 = Word(bytes, base + 4, 30);
    c.k2 = Word(bytes, base + 5, 30);
    c.p1 = Word(bytes, base + 6, 30);
    c.p2 = Word(bytes, base + 7, 30);
    c.k3 = Word(bytes, base + 8, 30);
    if (!(c.scale_x > 0) || !(c.scale_y > 0)) return std::nullopt;
    std::array<double, 9> h;
    for (int k = 0; k < 9; ++k) h[k] = Word(bytes, 18 + 9 * static_cast<size_t>(i) + k, 30);
    g22_sum += h[8];
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 3; ++col) c.rectify[row * 3 + col] = h[row * 3 + col] * row_scale[row];
    }
    // The third column is the rotated optical axis times r, the half diagonal in focal units.
    const double r = std::sqrt(c.rectify[2] * c.rectify[2] + c.rectify[5] * c.rectify[5] +
                               c.rectify[8] * c.rectify[8]);
    if (!(r > 0) || !std::isfinite(r)) return std::nullopt;
    c.r_squared = r * r;
    pixel_scale_sum += c.scale_x + c.scale_y;
  }
  // Word 36: baseline (mm) times the mean pixel scale over the mean rectified depth scale.
  const double term = Word(bytes, 36, 0);
  const double mean_scale = pixel_scale_sum / 4;
  const double mean_g22 = g22_sum / 2;
  g.baseline_ = term * mean_g22 / (1000.0 * mean_scale);
  g.focal_ = fx0;
  if (!(g.baseline_ > 0) || !Finite({g.baseline_, g.focal_})) return std::nullopt;
  return g;
}

bool SosStereoGeometry::Rectify(int camera, double u, double v, double* along,
                                double* across) const {
  const Camera& c = cameras_[camera];
  // Pixel offsets in units of the half diagonal, undistorted by a few fixed-point steps.
  const double xd = (u - c.cx) / c.scale_x;
  const double yd = (v - c.cy) / c.scale_y;
  double x = xd, y = yd;
  for (int step = 0; step < 5; ++step) {
    const double r2 = x * x + y * y;
    const double radial = 1 + c.k1 * r2 + c.k2 * r2 * r2 + c.k3 * r2 * r2 * r2;
    const double dx = 2 * c.p1 * x * y + c.p2 * (r2 + 2 * x * x);
    const double dy = c.p1 * (r2 + 2 * y * y) + 2 * c.p2 * x * y;
    if (!(std::abs(radial) > 1e-9)) return false;
    x = (xd - dx) / radial;
    y = (yd - dy) / radial;
  }
  const double z = 1 / c.r_squared;
  const double d0 = c.rectify[0] * x + c.rectify[1] * y + c.rectify[2] * z;
  const double d1 = c.rectify[3] * x + c.rectify[4] * y + c.rectify[5] * z;
  const double d2 = c.rectify[6] * x + c.rectify[7] * y + c.rectify[8] * z;
  if (!(d2 > 0)) return false;
  // Row 1 of the rectified frame runs along the baseline, row 0 across it.
  *along = focal_ * d1 / d2;
  *across = focal_ * d0 / d2;
  return std::isfinite(*along) && std::isfinite(*across);
}

FaceDepth MeasureFaceDepth(const SosStereoGeometry& geometry, const uint8_t* dot_left,
                           const uint8_t* dot_right, size_t image_size) {
  FaceDepth result;
  struct Point {
    double along, across;
  };
  const auto rectified = [&](int camera, const std::vector<NirDot>& dots) {
    std::vector<Point> points;
    for (const NirDot& dot : dots) {
      Point p;
      if (geometry.Rectify(camera, dot.x, dot.y, &p.along, &p.across)) points.push_back(p);
    }
    return points;
  };
  const std::vector<Point> left = rectified(0, FindNirDots(dot_left, image_size));
  std::vector<Point> right = rectified(1, FindNirDots(dot_right, image_size));
  result.face_dots = static_cast<int>(left.size());
  if (left.empty() || right.empty()) return result;
  std::sort(right.begin(), right.end(),
            [](const Point& a, const Point& b) { return a.across < b.across; });

  // The camera 0 point lies further along the baseline than its camera 1 image, by f * b / z.
  const double min_disparity = geometry.DepthOf(1) / kMaxDepth;
  const double max_disparity = geometry.DepthOf(1) / kMinDepth;
  std::map<long, int> votes;
  std::vector<std::vector<long>> candidates(left.size());
  for (size_t i = 0; i < left.size(); ++i) {
    auto from = std::lower_bound(right.begin(), right.end(), left[i].across - kRowTolerance,
                                 [](const Point& p, double value) { return p.across < value; });
    for (auto it = from; it != right.end() && it->across <= left[i].across + kRowTolerance; ++it) {
      const double disparity = left[i].along - it->along;
      if (disparity < min_disparity || disparity > max_disparity) continue;
      const long bin = std::lround(disparity / kDisparityBin);
      if (std::find(candidates[i].begin(), candidates[i].end(), bin) != candidates[i].end()) continue;
      candidates[i].push_back(bin);
      ++votes[bin];
    }
  }
  if (votes.empty()) return result;
  // The true disparity is shared by every face dot; wrong pairings spread over many bins.
  long best_bin = 0;
  int best_votes = -1;
  for (const auto& [bin, count] : votes) {
    const int around = count + (votes.count(bin - 1) ? votes[bin - 1] : 0) +
                       (votes.count(bin + 1) ? votes[bin + 1] : 0);
    if (around > best_votes) {
      best_votes = around;
      best_bin = bin;
    }
  }
  int matched = 0;
  for (const std::vector<long>& bins : candidates) {
    matched += std::any_of(bins.begin(), bins.end(),
                           [&](long bin) { return std::abs(bin - best_bin) <= 1; });
  }
  result.matched_dots = matched;
  const double disparity = best_bin * kDisparityBin;
  result.depth = geometry.DepthOf(disparity);
  result.measured = matched >= kMinMatches &&
                    matched >= static_cast<int>(kMinMatchedShare * static_cast<double>(left.size())) &&
                    std::isfinite(result.depth);
  return result;
}

}  // namespace host
