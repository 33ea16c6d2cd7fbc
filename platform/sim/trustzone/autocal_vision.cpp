/*
 * Extracts projector dots from two images, pairs them across the cameras and packs the pairs into
 * bytes. FindDots reduces each image to blob centroids, and MatchDots lets dot pairs vote for a
 * displacement, first over the whole image and then per tile, before picking partners near the
 * predicted spot. SerializeMatches and ParseMatches must keep the same byte layout, since one
 * reads what the other writes. SmudgeValue is independent of the dots and works on the flood
 * images. No state is kept between calls.
 */
#include "platform/sim/trustzone/autocal_vision.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace host {
namespace autocal {

namespace {

constexpr int kMinDotPixels = 2;
constexpr int kMaxDotPixels = 12;
// A margin added to the median, not an absolute grey level; it keeps faint noise in a flat image
// below the threshold.
constexpr int kMinThreshold = 12;
constexpr int kMaxDx = 128;
constexpr int kMaxDy = 24;
constexpr int kTilesX = 4;
constexpr int kTilesY = 4;
constexpr int kMinTileVotes = 12;
constexpr float kMatchRadius = 1.5f;

// Takes the midpoint of the median and the 98th percentile, but at least the median plus 12.
// Median 20 and bright 100 give max(32, 60) = 60. A uniform image at 255 gives 267, which no pixel
// exceeds, so no dots are found.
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

struct Shift {
  int dx = 0;
  int dy = 0;
  int votes = 0;
};

// The displacement that most (left, right) pairs of `left` agree on.
Shift Vote(const std::vector<const Dot*>& left, const std::vector<Dot>& right,
           const std::vector<std::vector<int>>& grid, int cell) {
  // One counter per whole-pixel displacement, 257 * 49 in all, with negative shifts offset to
  // start at zero. A shift of (5, 2) is counted at (2 + 24) * 257 + (5 + 128) = 6815.
  std::vector<int> votes((2 * kMaxDx + 1) * (2 * kMaxDy + 1), 0);
  const int columns = (kImageWidth + cell - 1) / cell;
  const int rows = (kImageHeight + cell - 1) / cell;
  for (const Dot* dot : left) {
    const int x0 = std::max(0, static_cast<int>(dot->x - kMaxDx) / cell);
    const int x1 = std::min(columns - 1, static_cast<int>(dot->x + kMaxDx) / cell);
    const int y0 = std::max(0, static_cast<int>(dot->y - kMaxDy) / cell);
    const int y1 = std::min(rows - 1, static_cast<int>(dot->y + kMaxDy) / cell);
    for (int gy = y0; gy <= y1; ++gy) {
      for (int gx = x0; gx <= x1; ++gx) {
        for (int index : grid[static_cast<size_t>(gy) * columns + gx]) {
          // Rounding lets centroids with slightly different fractions vote for the same shift.
          const int dx = static_cast<int>(std::lround(right[index].x - dot->x));
          const int dy = static_cast<int>(std::lround(right[index].y - dot->y));
          // The cells visited can reach past the search range, so this check also keeps the index
          // inside the table.
          if (std::abs(dx) > kMaxDx || std::abs(dy) > kMaxDy) continue;
          ++votes[static_cast<size_t>(dy + kMaxDy) * (2 * kMaxDx + 1) + (dx + kMaxDx)];
        }
      }
    }
  }
  Shift best;
  for (int dy = -kMaxDy; dy <= kMaxDy; ++dy) {
    for (int dx = -kMaxDx; dx <= kMaxDx; ++dx) {
      const int v = votes[static_cast<size_t>(dy + kMaxDy) * (2 * kMaxDx + 1) + (dx + kMaxDx)];
      // On a tie the first shift in scan order stays, the one with the smaller dy, then the
      // smaller dx. Without any pair the result is a zero shift with zero votes.
      if (v > best.votes) best = {dx, dy, v};
    }
  }
  return best;
}

}  // namespace

std::vector<Dot> FindDots(const uint8_t* image) {
  std::vector<Dot> dots;
  if (image == nullptr) return dots;
  const int threshold = Threshold(image);
  std::vector<uint8_t> seen(kImageBytes, 0);
  // An explicit stack, because a bright area can cover much of the image and would make recursion
  // very deep.
  std::vector<int> stack;
  for (int y = 0; y < kImageHeight; ++y) {
    for (int x = 0; x < kImageWidth; ++x) {
      const size_t start = static_cast<size_t>(y) * kImageWidth + x;
      if (seen[start] || image[start] <= threshold) continue;
      seen[start] = 1;
      stack.assign(1, static_cast<int>(start));
      int count = 0;
      double sum_x = 0, sum_y = 0;
      while (!stack.empty()) {
        const int p = stack.back();
        stack.pop_back();
        const int px = p % kImageWidth;
        const int py = p / kImageWidth;
        ++count;
        sum_x += px;
        sum_y += py;
        // Only side neighbours connect, so two dots that touch at a corner stay separate.
        const int neighbours[4][2] = {{px - 1, py}, {px + 1, py}, {px, py - 1}, {px, py + 1}};
        for (const auto& n : neighbours) {
          // Must come before the index is formed: x = -1 would otherwise address the last pixel of
          // the row above.
          if (n[0] < 0 || n[1] < 0 || n[0] >= kImageWidth || n[1] >= kImageHeight) continue;
          const size_t q = static_cast<size_t>(n[1]) * kImageWidth + n[0];
          if (seen[q] || image[q] <= threshold) continue;
          // Marked when pushed rather than when popped, so a pixel enters the stack, and the
          // centroid sums, only once.
          seen[q] = 1;
          stack.push_back(static_cast<int>(q));
        }
      }
      // Tested after the whole region is consumed, so an oversized region is dropped entirely and
      // cannot come back as smaller dots.
      if (count >= kMinDotPixels && count <= kMaxDotPixels) {
        dots.push_back({static_cast<float>(sum_x / count), static_cast<float>(sum_y / count)});
      }
    }
  }
  return dots;
}

std::vector<Match> MatchDots(const std::vector<Dot>& left, const std::vector<Dot>& right) {
  std::vector<Match> matches;
  if (left.empty() || right.empty()) return matches;
  constexpr int kCell = 8;
  const int columns = (kImageWidth + kCell - 1) / kCell;
  const int rows = (kImageHeight + kCell - 1) / kCell;
  // Buckets the right dots into 80 * 60 cells of 8 pixels, so that both voting and pairing look
  // only at nearby dots. The cells hold indices into right.
  std::vector<std::vector<int>> grid(static_cast<size_t>(columns) * rows);
  for (size_t i = 0; i < right.size(); ++i) {
    const int gx = std::clamp(static_cast<int>(right[i].x) / kCell, 0, columns - 1);
    const int gy = std::clamp(static_cast<int>(right[i].y) / kCell, 0, rows - 1);
    grid[static_cast<size_t>(gy) * columns + gx].push_back(static_cast<int>(i));
  }
  std::vector<const Dot*> all;
  for (const Dot& dot : left) all.push_back(&dot);
  const Shift global = Vote(all, right, grid, kCell);

  std::vector<std::vector<const Dot*>> tiles(kTilesX * kTilesY);
  for (const Dot& dot : left) {
    // Tiles are 160 x 120 pixels: x = 200 gives 200 * 4 / 640 = 1.
    const int tx = std::clamp(static_cast<int>(dot.x) * kTilesX / kImageWidth, 0, kTilesX - 1);
    const int ty = std::clamp(static_cast<int>(dot.y) * kTilesY / kImageHeight, 0, kTilesY - 1);
    tiles[static_cast<size_t>(ty) * kTilesX + tx].push_back(&dot);
  }
  std::vector<char> taken(right.size(), 0);
  for (const auto& tile : tiles) {
    if (tile.empty()) continue;
    Shift shift = Vote(tile, right, grid, kCell);
    // Too few votes make a tile's own shift unreliable, so it borrows the shift of the whole
    // image.
    if (shift.votes < kMinTileVotes) shift = global;
    for (const Dot* dot : tile) {
      const float px = dot->x + static_cast<float>(shift.dx);
      const float py = dot->y + static_cast<float>(shift.dy);
      const int gx = static_cast<int>(px) / kCell;
      const int gy = static_cast<int>(py) / kCell;
      int best = -1;
      // Compared as squared distance, 2.25. With shift (5, 2), a dot at (100, 50) is expected at
      // (105, 52): a right dot at (106, 52) qualifies, one at (107, 52) does not.
      float best_distance = kMatchRadius * kMatchRadius;
      // The radius is smaller than a cell, so the cell of the predicted point and its neighbours
      // hold every candidate.
      for (int y = gy - 1; y <= gy + 1; ++y) {
        for (int x = gx - 1; x <= gx + 1; ++x) {
          if (x < 0 || y < 0 || x >= columns || y >= rows) continue;
          for (int index : grid[static_cast<size_t>(y) * columns + x]) {
            const float ddx = right[index].x - px;
            const float ddy = right[index].y - py;
            const float d = ddx * ddx + ddy * ddy;
            if (d <= best_distance) {
              best_distance = d;
              best = index;
            }
          }
        }
      }
      // The first left dot to claim a right dot keeps it; a later one gets no match rather than
      // its second choice.
      if (best < 0 || taken[best]) continue;
      taken[best] = 1;
      matches.push_back({dot->x, dot->y, right[best].x, right[best].y});
    }
  }
  return matches;
}

std::vector<uint8_t> SerializeMatches(const std::vector<Match>& matches) {
  const uint32_t count = static_cast<uint32_t>(matches.size());
  std::vector<uint8_t> bytes(4 + 16 * matches.size());
  memcpy(bytes.data(), &count, 4);
  for (size_t i = 0; i < matches.size(); ++i) {
    // The explicit order fixes the record layout independently of how Match is laid out in memory.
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
  // Runs before the resize, so a false count allocates nothing and out stays unchanged on failure.
  // Dividing the size avoids overflow in 16 * count. A count of zero with no records is valid.
  if ((size - 4) % 16 != 0 || (size - 4) / 16 != count) return false;
  out->resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    float values[4];
    memcpy(values, bytes + 4 + 16 * static_cast<size_t>(i), 16);
    (*out)[i] = {values[0], values[1], values[2], values[3]};
  }
  return true;
}

int32_t SmudgeValue(const uint8_t* flood_left, const uint8_t* flood_right) {
  uint64_t total = 0;
  uint64_t count = 0;
  for (const uint8_t* image : {flood_left, flood_right}) {
    if (image == nullptr) continue;
    // The last row and column are left out because they have no neighbour below or to the right.
    for (int y = 0; y + 1 < kImageHeight; ++y) {
      const uint8_t* row = image + static_cast<size_t>(y) * kImageWidth;
      const uint8_t* below = row + kImageWidth;
      for (int x = 0; x + 1 < kImageWidth; ++x) {
        total += static_cast<uint64_t>(std::abs(row[x + 1] - row[x]) + std::abs(below[x] - row[x]));
        ++count;
      }
    }
  }
  // Reached with zero only when both images are null; one image alone is averaged by itself.
  if (count == 0) return 0;
  // Mean gradient in 1/16 grey levels; the measure falls as the images get sharper.
  const double gradient = 16.0 * static_cast<double>(total) / static_cast<double>(count);
  // The added 16 keeps the divisor above zero. A flat image gives the maximum, 1048576 / 16 =
  // 65536; a mean gradient of 3 grey levels gives 1048576 / 64 = 16384.
  return static_cast<int32_t>(std::lround(1048576.0 / (16.0 + gradient)));
}

}  // namespace autocal
}  // namespace host
