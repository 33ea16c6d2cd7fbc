#pragma once

// What the simulated auto-calibration application sees in a frame set: the projector dots of the
// two dot images, their matches between the left and the right camera, and the sharpness of the
// flood images. Shared with the simulated solver, which reads the serialised matches.
//
// Serialised matches: a uint32 count n, then n records of four little-endian floats: the left
// image's x, y and the right image's x, y (pixels, dot centroids). 4 + 16 n bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {
namespace autocal {

constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;
constexpr size_t kImageBytes = 307200;

struct Dot {
  float x = 0;
  float y = 0;
};

struct Match {
  float left_x = 0;
  float left_y = 0;
  float right_x = 0;
  float right_y = 0;
};

// Centroids of the bright spots of a 640 x 480 dot image (2 to 12 connected pixels above a
// threshold between the image's background and its brightest few percent).
std::vector<Dot> FindDots(const uint8_t* image);

// Pairs each left dot with the right dot at the displacement most dots of its part of the image
// share (searched up to 128 pixels across and 24 up and down), one right dot per left dot.
std::vector<Match> MatchDots(const std::vector<Dot>& left, const std::vector<Dot>& right);

std::vector<uint8_t> SerializeMatches(const std::vector<Match>& matches);
// False when the bytes are not exactly a count followed by that many records.
bool ParseMatches(const uint8_t* bytes, size_t size, std::vector<Match>* out);

// The smudge measure of the two flood images: large for soft, low-contrast images (a smudged
// lens), small for sharp ones. Sharp synthetic images give about 5000, a 2-pixel box blur far
// more than 21600.
int32_t SmudgeValue(const uint8_t* flood_left, const uint8_t* flood_right);

}  // namespace autocal
}  // namespace host
