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

#include "biometrics/face/hardware/calibration_types.h"

namespace host {
namespace autocal {

constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;
constexpr size_t kImageBytes = 307200;

struct Dot {
  float x = 0;
  float y = 0;
  uint8_t peak = 0;  // brightest pixel
};

struct Match {
  float left_x = 0;
  float left_y = 0;
  float right_x = 0;
  float right_y = 0;
};

// Centroids and peaks of the bright spots of a 640 x 480 dot image (2 to 12 connected pixels
// above a threshold between the image's background and its brightest few percent).
std::vector<Dot> FindDots(const uint8_t* image);

// The depths at which a left dot's partner is looked for: from the nearest a face comes to the
// phone (metres along the left camera's axis) out to infinity.
constexpr double kMinMatchDepth = 0.15;
// How far (pixels) a right dot may lie off the epipolar segment the calibration predicts: the
// calibration errors auto-calibration is there to mend.
constexpr double kEpipolarBand = 6.0;

// Pairs left dots with right dots by disparity: the partner of a left dot lies on the segment of
// its epipolar line (in `calibration`, cameras 0 and 1) between the images of its ray at
// kMinMatchDepth and at infinity, give or take kEpipolarBand, and is about as bright (peaks within
// a factor of 2). Of the right dots there, the one
// whose displacement most neighbours of the left dot share wins, when it clearly beats the
// others; each right dot is paired once. Matches are in the order of `left`. None for a
// calibration that cannot project (zero focal lengths, non-finite values).
std::vector<Match> MatchDots(const std::vector<Dot>& left, const std::vector<Dot>& right,
                             const android::biometrics::face::_calibration& calibration);

std::vector<uint8_t> SerializeMatches(const std::vector<Match>& matches);
// False when the bytes are not exactly a count followed by that many records.
bool ParseMatches(const uint8_t* bytes, size_t size, std::vector<Match>* out);

// The smudge measure of the two flood images: large for soft, low-contrast images (a smudged
// lens), small for sharp ones. Sharp synthetic images give about 5000, a 2-pixel box blur far
// more than 21600.
int32_t SmudgeValue(const uint8_t* flood_left, const uint8_t* flood_right);

}  // namespace autocal
}  // namespace host
