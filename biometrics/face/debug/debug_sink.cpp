// Turns one attempt's debug entry and timing record into files on disk. Log drives the rest: it
// checks the property, lets Init pick and make the directory once, then writes the images and the
// text under one index. Both writers use directory_ and next_index_, so Init has to succeed before
// either runs. A failed write is logged and not retried, while a failed Init leaves the record
// untouched and is tried again at the next Log.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/debug/debug_sink.h"

#include <android-base/logging.h>
#include <google/protobuf/text_format.h>
#include <pelorin_util/image_buffer.h>
#include <pelorin_util/image_io.h>
#include <sys/stat.h>

#include <fstream>

#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

using ::intelligence::torvane::trust::bressin::ImageBuffer;
using ::intelligence::torvane::trust::bressin::ImageWriterExternal;
using ::intelligence::torvane::trust::bressin::RotationAngleDegrees;

constexpr unsigned kRawWidth = 640;
constexpr unsigned kRawHeight = 480;
// One byte per pixel: 640 * 480 = 307200 bytes, the only buffer size WriteImage accepts.
constexpr size_t kRawImageSize = kRawWidth * kRawHeight;
constexpr int kMaxDirectorySuffix = 5;

// lstat does not follow links, so a dangling symbolic link also counts as taken. Any lstat error
// counts as free, which leaves it to mkdir to fail.
bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<DebugSink> DirectoryDebugSink::Create(const std::string& path) {
  return Create(path, nullptr);
}

std::unique_ptr<DebugSink> DirectoryDebugSink::Create(const std::string& path, Clock clock) {
  return std::unique_ptr<DebugSink>(new DirectoryDebugSink(path, std::move(clock)));
}

DirectoryDebugSink::DirectoryDebugSink(const std::string& path, Clock clock)
    : base_path_(path),
      clock_(clock != nullptr ? std::move(clock) : Clock([] { return time(nullptr); })) {}

void DirectoryDebugSink::Log(const PelorinDebugEntry& entry, Debug* debug) {
  if (!SystemProps::GetInstance()->IsDebuggingEnabled()) return;
  if (!Init()) return;
  // Finalize comes before ToString so that the report holds the end-to-end time; Reset comes after
  // it because it clears the stage watches.
  debug->Finalize();
  const bool images_ok = LogSensitiveData(entry);
  std::string text = debug->ToString() + "\n";
  if (entry.has_debug_data()) {
    std::string data;
    google::protobuf::TextFormat::PrintToString(entry.debug_data(), &data);
    text += data;
  }
  const bool log_ok = WriteLog(text);
  if (!images_ok || !log_ok) LOG(ERROR) << "Some data couldn't be written to disk";
  debug->Reset();
  // Moves on after a failed write too, so two attempts do not share an index.
  ++next_index_;
}

bool DirectoryDebugSink::Init() {
  if (initialized_) return true;
  const time_t now = clock_();
  struct tm local;
  char stamp[64] = "";
  if (localtime_r(&now, &local) != nullptr) {
    strftime(stamp, sizeof(stamp), "%Y_%m_%d_%H_%M_%S", &local);
  }
  const std::string candidate = base_path_ + "/" + "pelorin_debug_" + stamp;
  std::string chosen;
  if (!PathExists(candidate)) {
    chosen = candidate;
  } else {
    // Tries _1 to _5, so at most six directories can carry one time stamp.
    for (int suffix = 1; suffix <= kMaxDirectorySuffix && chosen.empty(); ++suffix) {
      const std::string path = candidate + "_" + std::to_string(suffix);
      if (!PathExists(path)) chosen = path;
    }
    if (chosen.empty()) {
      LOG(ERROR) << "Debugging disabled. Unable to create: " << candidate;
      return false;
    }
  }
  // mkdir makes one level only, so the base path must exist. It also fails if the name was taken
  // since the check.
  if (mkdir(chosen.c_str(), 0700) != 0) {
    LOG(ERROR) << "Debugging disabled. Unable to create: " << chosen;
    return false;
  }
  directory_ = chosen;
  initialized_ = true;
  LOG(INFO) << "Debugging initialized in: " << directory_;
  return true;
}

bool DirectoryDebugSink::LogSensitiveData(const PelorinDebugEntry& entry) {
  if (!entry.has_privacy_sensitive_data()) {
    // The flag limits this message to one per sink; the false result still makes Log report every
    // such entry.
    if (!missing_images_warned_) {
      LOG(ERROR) << "PII information not present in the Nimbra log.";
      missing_images_warned_ = true;
    }
    return false;
  }
  const PrivacySensitiveData& data = entry.privacy_sensitive_data();
  // Every present image is attempted, also after a failed one.
  bool ok = true;
  if (data.has_flood_left()) ok &= WriteImage(data.flood_left(), "_flood_left.png");
  if (data.has_flood_right()) ok &= WriteImage(data.flood_right(), "_flood_right.png");
  if (data.has_dot_left()) ok &= WriteImage(data.dot_left(), "_dot_left.png");
  if (data.has_dot_right()) ok &= WriteImage(data.dot_right(), "_dot_right.png");
  return ok;
}

bool DirectoryDebugSink::WriteLog(const std::string& text) {
  std::ofstream out(directory_ + "/" + std::to_string(next_index_) + ".log");
  if (!out.is_open()) return false;
  out << text;
  // close flushes what the stream still buffers, so some write errors show up only here.
  out.close();
  // A short write (a full disk) is a failure too.
  return !out.fail();
}

bool DirectoryDebugSink::WriteImage(const InputImage& image, const char* suffix) {
  const std::string path = directory_ + "/" + std::to_string(next_index_) + suffix;
  // CopyFromAndRotate is given no buffer length, so the size has to be checked before the call.
  if (image.buffer().size() != kRawImageSize) return false;
  // The library only reads the frame.
  unsigned char* data =
      reinterpret_cast<unsigned char*>(const_cast<char*>(image.buffer().data()));
  ImageBuffer rotated =
      ImageBuffer::CopyFromAndRotate(data, kRawWidth, kRawHeight, RotationAngleDegrees::kDegrees90);
  return ImageWriterExternal::WritePNG(path.c_str(), rotated, 0, 0);
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
