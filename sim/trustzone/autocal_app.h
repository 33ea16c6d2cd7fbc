#pragma once

// Test control surface of the simulated trusted application "autocal" (exported by the host
// "libQSEEComAPI.so").
//
// The application decodes the 512-byte request (command code, image size, factory calibration),
// reads the four images through the ION buffers of the descriptor table and answers the packed
// 464-byte response:
// - 0: finds the projector dots of the dot images, matches them by disparity along the epipolar
//   lines of the request's factory calibration, fits the calibration (the same solver as
//   "libcandrel.so") and answers status 1 with it, or 0 when it does not fit;
// - 1: status 1 and the smudge value of the flood images;
// - 2: computes the matches; 2 to 17 answer -1 (the pipeline goes on), or 0 when no match was
//   found at stage 2;
// - 100: serves the serialised matches of stage 2 in packets of at most the response length
//   less 464 bytes, placed right after the response record, -1 until the last packet, which
//   answers 1 (0 without stage 2);
// - 101, 102: keep copies of the buffers (101: buffer 0 is the secure payload) and answer 1.
// A request that is short, has another image size or misses a buffer answers status -22.

#include <cstdint>
#include <optional>
#include <vector>

namespace host {
namespace autocal {

// Changes the answer to one command. Absent fields keep the application's own answer.
struct Fault {
  uint64_t command = 0;
  int skip = 0;                        // matching commands that pass first
  std::optional<int> send_result;      // the send call answers this; nothing is written
  std::optional<int64_t> status;
  std::optional<int32_t> smudge_value;
  std::optional<int32_t> packet_bytes;  // serialized_matches_bytes_in_packet
  std::optional<int32_t> total_bytes;   // total_serialized_matches_bytes
  std::optional<int32_t> struct_size;   // response_struct_size
};
void InjectFault(const Fault& fault);

// Serves these bytes as the matches of stage 2 instead of the images' own.
void SetMatchesOverride(std::vector<uint8_t> bytes);

struct Stash {
  int bbox_count = 0;    // commands 101
  int images_count = 0;  // commands 102
  std::vector<uint8_t> bbox;                  // buffer 0 of the last 101
  std::vector<std::vector<uint8_t>> images;   // the four buffers of the last 102
};
Stash GetStash();

// Command codes received, in order.
std::vector<uint64_t> Commands();

// Clears the faults, the override, the stash and the command log.
void Reset();

}  // namespace autocal
}  // namespace host
