#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/testing/FakeCamera.h"

#include <android-base/logging.h>
#include <pelorin_util/image_io.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "biometrics/face/debug/debug.h"

namespace android {
namespace biometrics {
namespace face {
namespace testing {

namespace {

using ::intelligence::torvane::trust::bressin::ImageBuffer;
using ::intelligence::torvane::trust::bressin::ImageReaderExternal;

// This one file marks a set. The other three are not looked for until capture, so an incomplete
// set still opens and fails when its turn comes.
constexpr char kSetSuffix[] = "flood_left.png";
constexpr size_t kSetSuffixLength = sizeof(kSetSuffix) - 1;  // 14
constexpr unsigned kWidth = 640;
constexpr unsigned kHeight = 480;
// The debug sink writes images turned by 90 degrees; reading them turned by 270 gives the
// camera's 640 x 480 image back.
constexpr int kReadRotation = 270;

// The length test comes first because the subtraction is unsigned: for "a.png", 5 - 14 would wrap
// around.
bool EndsWith(const std::string& name, const char* suffix, size_t length) {
  return name.size() >= length && name.compare(name.size() - length, length, suffix) == 0;
}

// Opening a named pipe (or a device) waits for a writer that may never come; a set's images are
// plain files.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void FakeCamera::Initialize(std::string dir) {
  dir_ = std::move(dir);
  // An empty path stays empty, so that Open fails instead of scanning the root directory.
  if (!dir_.empty() && dir_.back() != '/') dir_ += "/";
  prefixes_.clear();
  next_ = prefixes_.size();
}

bool FakeCamera::Open(CameraFramerate framerate) {
  framerate_ = framerate;
  prefixes_.clear();
  next_ = 0;
  DIR* dir = opendir(dir_.c_str());
  if (dir == nullptr) {
    LOG(ERROR) << "couldn't open directory \"" << dir_ << "\"";
    return false;
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (EndsWith(name, kSetSuffix, kSetSuffixLength)) {
      // "a_flood_left.png" has 16 characters, so the first 2, "a_", are kept.
      prefixes_.push_back(name.substr(0, name.size() - kSetSuffixLength));
    }
  }
  closedir(dir);
  // readdir returns entries in no defined order.
  std::sort(prefixes_.begin(), prefixes_.end());
  next_ = 0;
  // Capturing needs a set to serve.
  if (prefixes_.empty()) {
    LOG(ERROR) << "No image sets in \"" << dir_ << "\"";
    return false;
  }
  return true;
}

bool FakeCamera::Close() {
  prefixes_.clear();
  next_ = 0;
  return true;
}

bool FakeCamera::UpdateFramerate(CameraFramerate framerate) {
  framerate_ = framerate;
  return true;
}

NirFrame FakeCamera::CaptureFrame(Debug* debug) {
  CHECK(debug != nullptr);
  if (prefixes_.empty()) {
    LOG(ERROR) << "The fake camera has no image sets to serve";
    return NirFrame::FromStatus(NirFrame::kFrameCamerasClosed);
  }
  if (next_ >= prefixes_.size()) next_ = 0;
  const std::string prefix = prefixes_[next_++];
  ScopedStopwatch acquire = debug->camera_acquire_.AsScoped();

  NirFrame frame;
  struct Slot {
    const char* name;
    ImageProxy* image;
  };
  const Slot slots[] = {{"flood_left.png", &frame.flood_left},
                        {"flood_right.png", &frame.flood_right},
                        {"dot_left.png", &frame.dot_left},
                        {"dot_right.png", &frame.dot_right}};
  for (const Slot& slot : slots) {
    const std::string path = dir_ + prefix + slot.name;
    ImageBuffer buffer;
    if (!IsRegularFile(path) || !ImageReaderExternal::ReadPNG(path.c_str(), kReadRotation, &buffer) ||
        buffer.Width() != kWidth || buffer.Height() != kHeight) {
      // Handing on an empty or misshapen image would look like a capture that succeeded.
      LOG(ERROR) << "Could not load image \"" << path << "\"";
      return NirFrame::FromStatus(NirFrame::kFrameCameraError);
    }
    *slot.image = ImageProxy(std::move(buffer));
  }
  frame.status = NirFrame::kFrameSuccess;
  return frame;
}

}  // namespace testing
}  // namespace face
}  // namespace biometrics
}  // namespace android
