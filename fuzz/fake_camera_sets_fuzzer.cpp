// The fake camera's image sets: the four PNG files of one set in the directory it serves from,
// opened and captured from as the fake logical camera does once the real camera gave a valid
// frame set. The input is a flags byte (bits 0 to 3: which of flood-left, flood-right, dot-left
// and dot-right exist; bit 4: give every PNG chunk its correct checksum, so that changed bytes
// reach the decoder instead of failing the chunk's check; bit 5: the flood-right entry is a named
// pipe that nobody writes), three 16-bit little-endian lengths of the first three files, then the
// files back to back (the last one takes the rest).

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "biometrics/face/debug/debug.h"
#include "biometrics/face/testing/FakeCamera.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const char* kFiles[] = {"flood_left.png", "flood_right.png", "dot_left.png", "dot_right.png"};
constexpr size_t kHeaderSize = 1 + 3 * 2;
constexpr uint8_t kFixChecksums = 1u << 4;
constexpr uint8_t kFloodRightPipe = 1u << 5;

const std::string& SetDir() {
  static const std::string dir = [] {
    std::string path = fuzz::ScratchDir() + "/sets";
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) abort();
    return path;
  }();
  return dir;
}

uint32_t ReadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Rewrites the checksum of every whole chunk after the 8-byte signature.
void FixChunkChecksums(std::vector<uint8_t>& png) {
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint32_t length = ReadBigEndian32(&png[at]);
    if (length > png.size() - at - 12) return;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), &png[at + 4], 4 + length);
    uint8_t* out = &png[at + 8 + length];
    out[0] = static_cast<uint8_t>(crc >> 24);
    out[1] = static_cast<uint8_t>(crc >> 16);
    out[2] = static_cast<uint8_t>(crc >> 8);
    out[3] = static_cast<uint8_t>(crc);
    at += 12 + length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (fuzz::QuietLog(), true);
  (void)quiet;
  if (size < kHeaderSize) return 0;
  const uint8_t flags = data[0];
  size_t at = kHeaderSize;
  for (size_t i = 0; i < std::size(kFiles); ++i) {
    size_t length = size - at;
    if (i < 3) length = std::min<size_t>(length, size_t{data[1 + 2 * i]} | (size_t{data[2 + 2 * i]} << 8));
    const std::string path = SetDir() + "/s_" + kFiles[i];
    // Whatever the last input left there goes first: writing into a pipe would block.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) abort();
    if (i == 1 && (flags & kFloodRightPipe)) {
      if (mkfifo(path.c_str(), 0600) != 0) abort();
    } else if (flags & (1u << i)) {
      std::vector<uint8_t> file(data + at, data + at + length);
      if (flags & kFixChecksums) FixChunkChecksums(file);
      fuzz::WriteFile(path, file.data(), file.size());
    }
    at += length;
  }

  using ::android::biometrics::face::CameraFramerate;
  using ::android::biometrics::face::Debug;
  using ::android::biometrics::face::NirFrame;
  ::android::biometrics::face::testing::FakeCamera camera;
  camera.Initialize(SetDir());
  if (camera.Open(CameraFramerate::k60Fps)) {
    // Twice: the one set is served again from the start of the cycle.
    for (int i = 0; i < 2; ++i) {
      Debug debug("inject");
      NirFrame frame = camera.CaptureFrame(&debug);
      // A frame that says it succeeded carries four images a consumer can read.
      if (frame.status == NirFrame::kFrameSuccess) {
        for (const auto* image : {&frame.flood_left, &frame.flood_right, &frame.dot_left, &frame.dot_right}) {
          int fd = -1;
          if (!image->GetIonFd(&fd)) abort();
        }
      }
    }
  }
  camera.Close();
  return 0;
}
