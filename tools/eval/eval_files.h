#pragma once

// Files of the evaluation tool: the numbered image sets it reads from the input directory and the
// debug entries it writes to the output directory.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "biometrics/face/hardware/calibration_types.h"
#include "biometrics/face/hardware/simple_hardware_buffer.h"

namespace android {
namespace biometrics {
namespace face {
class PelorinDebugEntry;
}  // namespace face
}  // namespace biometrics
}  // namespace android

namespace nimbra {
namespace pelorin {
namespace test {

using ::android::biometrics::face::PelorinDebugEntry;
using ::android::biometrics::face::SimpleHardwareBuffer;
using ::android::biometrics::face::SOSCalibration;

// The six files of one image set.
enum InputFileType : int {
  kFloodLeft = 0,
  kFloodRight = 1,
  kDotLeft = 2,
  kDotRight = 3,
  kCalibration = 4,
  kExtraParams = 5,
};

// Width of the set number in every file name of the tool.
constexpr int kImageSetFieldWidth = 4;
// One 640 x 480 8-bit grey image.
constexpr size_t kImageSizeBytes = 640 * 480;

// Writes `value` in decimal, right-aligned and padded with '0' to `width`; the stream's fill
// character is left as it was.
void WriteImageSetField(int value, int width, std::ostream* stream);

// "<index>_<kind><extension>", for example "0012_dot_left.bin"; "INVALID" when `width` is below 1
// or `type` is none of the six.
std::string CreateInputFileName(InputFileType type, int index, int width);

// `input_directory` + "/" + the file name with the tool's width.
std::string CreateInputFilePath(const std::string& input_directory, InputFileType type, int index);

// "debug_data_<index>.proto", or ".textproto" for the text format.
std::string CreateDebugDataFileName(int index, bool text_format);

// Reads the first `size` bytes of the file into `out` (resized to `size`); a shorter file fails.
bool LoadBinaryFile(const std::string& path, size_t size, std::vector<uint8_t>* out,
                    std::ostream& err = std::cerr);

// Reads the first 41 comma-separated values (decimal, or hexadecimal after "0x") into `out`.
bool ParseCalibrationFile(const std::string& path, SOSCalibration* out,
                          std::ostream& err = std::cerr);

// Loads the four images and the calibration of one set into hardware buffers, each list in the
// order flood left, flood right, dot right, dot left, calibration. On failure the buffers hold
// nothing usable and the reason was printed.
bool LoadInputsFromFileSystem(const std::string& flood_left_path, const std::string& flood_right_path,
                              const std::string& dot_right_path, const std::string& dot_left_path,
                              const std::string& calibration_path, SimpleHardwareBuffer* flood_left,
                              SimpleHardwareBuffer* flood_right, SimpleHardwareBuffer* dot_right,
                              SimpleHardwareBuffer* dot_left, SimpleHardwareBuffer* calibration,
                              std::ostream& err = std::cerr);

// Reads the set's "use_for_enrollment" parameter. A missing file selects enrollment; false when
// the file has no usable key:value line, and the set then counts as not loaded.
bool ParseExtraParamsFile(const std::string& path, bool* use_for_enrollment,
                          std::ostream& err = std::cerr);

// Replace any earlier file at `path`.
bool WriteDebugDataBinaryProtoFile(const std::string& path, const PelorinDebugEntry& entry,
                                   std::ostream& err = std::cerr);
bool WriteDebugDataTextProtoFile(const std::string& path, const PelorinDebugEntry& entry,
                                 std::ostream& err = std::cerr);
class TextProducer;
class Worker;

// Writes the debug files of one set after another: WriteDebugDataBinaryProtoFile, then, when it
// succeeded, WriteDebugDataTextProtoFile, with the same files and messages. The writer's own
// threads do the work: one writes the files while the caller goes on (Start, then Finish), and
// beside it one prints each text and one writes the binary file. One writer serves one thread at
// a time, and writes one set at a time.
class DebugDataWriter {
 public:
  DebugDataWriter();
  // Waits for a write that was started and not finished; its outcome and messages are dropped.
  ~DebugDataWriter();
  DebugDataWriter(const DebugDataWriter&) = delete;
  DebugDataWriter& operator=(const DebugDataWriter&) = delete;

  // Starts writing the entry's two files and returns; the writer keeps the entry until the next
  // Start. A write that was started must be finished first.
  void Start(std::string binary_path, std::string text_path, PelorinDebugEntry entry);
  // Waits for the started write, then passes on its messages to `err`: true when both files were
  // written. Without a started write, false and nothing printed.
  bool Finish(std::ostream& err = std::cerr);
  // Whether a write was started and not finished.
  bool pending() const { return pending_; }

  // Start with a copy of the entry, then Finish.
  bool Write(const std::string& binary_path, const std::string& text_path,
             const PelorinDebugEntry& entry, std::ostream& err = std::cerr);

 private:
  bool WriteFiles(const std::string& binary_path, const std::string& text_path,
                  std::ostream& err);

  const std::unique_ptr<TextProducer> producer_;
  const std::unique_ptr<Worker> binary_worker_;
  const std::unique_ptr<Worker> files_worker_;
  // The started write's entry, outcome and messages; the files worker's while it is pending.
  const std::unique_ptr<PelorinDebugEntry> entry_;
  bool written_ = false;
  std::ostringstream messages_;
  bool pending_ = false;
};

}  // namespace test
}  // namespace pelorin
}  // namespace nimbra
