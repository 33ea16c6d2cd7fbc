/*
 * Runs the directory sink against a temporary directory and checks the files, their contents and
 * the logged errors. The fixture turns the debug property on and fixes both the clock and the time
 * zone, so the directory name is known in advance and every sink made by MakeSink wants the same
 * one. Entry builds the input with synthetic frames, and Files and ReadPng read back what the sink
 * wrote. Several tests reuse one sink and one record over successive Log calls, so the expected
 * index and message counts depend on the calls before them.
 */
#include "biometrics/face/debug/debug_sink.h"

#include <android-base/file.h>
#include <dirent.h>
#include <host/log_capture.h>
#include <host/properties.h>
#include <host/temp_dir.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <google/protobuf/text_format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace android {
namespace biometrics {
namespace face {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr time_t kNow = 1584198566;  // 2020-03-14 15:09:26 UTC
// kNow as the sink formats it. It matches only in UTC, which SetUp selects.
constexpr char kDirectory[] = "pelorin_debug_2020_03_14_15_09_26";

// A raw frame whose pixel (x, y) is unique enough to find after the turn.
std::string RawImage(int seed) {
  std::string raw(640 * 480, '\0');
  for (int y = 0; y < 480; ++y) {
    // The sum is cut to one byte: for seed 1, pixel (200, 100) gives 200 + 300 + 1 = 501, stored
    // as 245.
    for (int x = 0; x < 640; ++x) raw[y * 640 + x] = static_cast<char>(x + 3 * y + seed);
  }
  return raw;
}

// Accepts only 8-bit grey images and returns their pixels row by row without padding, so pixel
// (column, row) is at row * width + column. On false the outputs may be unset.
bool ReadPng(const std::string& path, unsigned* width, unsigned* height, std::string* pixels) {
  png_image image;
  memset(&image, 0, sizeof(image));
  // libpng needs a zeroed structure with the version filled in before the read begins.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  if (image.format != PNG_FORMAT_GRAY) {
    png_image_free(&image);
    return false;
  }
  pixels->assign(PNG_IMAGE_SIZE(image), '\0');
  const bool ok = png_image_finish_read(&image, nullptr, pixels->data(), 0, nullptr) != 0;
  *width = image.width;
  *height = image.height;
  png_image_free(&image);
  return ok;
}

// The set sorts the names, which lets the tests compare them with ElementsAre. A directory that
// cannot be opened gives the same empty set as an empty one.
std::set<std::string> Files(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

PelorinDebugEntry Entry(bool floods, bool dots) {
  PelorinDebugEntry entry;
  entry.mutable_debug_data()->set_command("AUTHENTICATE");
  entry.mutable_debug_data()->set_attempt_number(4);
  if (floods || dots) {
    // Calling the mutable accessor is what makes the field present, so Entry(false, false) has no
    // privacy-sensitive data at all.
    PrivacySensitiveData* data = entry.mutable_privacy_sensitive_data();
    if (floods) {
      data->mutable_flood_left()->set_buffer(RawImage(1));
      data->mutable_flood_right()->set_buffer(RawImage(2));
    }
    if (dots) {
      data->mutable_dot_left()->set_buffer(RawImage(3));
      data->mutable_dot_right()->set_buffer(RawImage(4));
    }
  }
  return entry;
}

class DebugSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::ClearProperties();
    host::SetSystemProperty("vendor.pelorin.debug", "true");
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (had_tz_) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // localtime_r need not reread TZ by itself, so tzset has to follow each change.
    tzset();
  }
  void TearDown() override {
    host::ClearProperties();
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Each call gives a new sink with the same fixed clock, so a second sink finds its directory
  // name taken.
  std::unique_ptr<DebugSink> MakeSink() {
    return DirectoryDebugSinkFactory([] { return kNow; }).Create(base_.path());
  }
  std::string SinkDir(const std::string& suffix = "") const {
    return base_.File(kDirectory + suffix);
  }
  std::string Read(const std::string& path) {
    std::string contents;
    EXPECT_TRUE(android::base::ReadFileToString(path, &contents)) << path;
    return contents;
  }

  host::TemporaryDirectory base_{"debug_sink"};
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(DebugSinkTest, PropertyOffTouchesNothing) {
  std::unique_ptr<DebugSink> sink = MakeSink();
  // Made while the property is still on, so the record itself has debugging enabled. A Finalize
  // call from the sink would therefore show up in end_to_end_ below.
  Debug debug("authenticate");
  host::SetSystemProperty("vendor.pelorin.debug", "false");
  sink->Log(Entry(true, true), &debug);
  EXPECT_THAT(Files(base_.path()), IsEmpty());
  EXPECT_FALSE(debug.end_to_end_.HasRun());  // not finalised

  // The sink asks for the property at each Log, so the same sink starts writing now.
  host::SetSystemProperty("vendor.pelorin.debug", "true");
  sink->Log(Entry(false, false), &debug);
  EXPECT_THAT(Files(SinkDir()), ElementsAre("10000.log"));  // the index did not move
}

TEST_F(DebugSinkTest, WritesEachAttemptAsALogAndTurnedPngs) {
  std::unique_ptr<DebugSink> sink = MakeSink();
  Debug debug("authenticate");
  // Gives the first attempt a finished stage watch, so the zero in the second log can come only
  // from the reset.
  debug.camera_startup_.Start();
  debug.camera_startup_.Stop();
  host::ScopedLogCapture log;
  const PelorinDebugEntry entry = Entry(true, true);
  sink->Log(entry, &debug);
  sink->Log(entry, &debug);

  EXPECT_TRUE(log.Contains("Debugging initialized in: " + SinkDir()));
  EXPECT_FALSE(log.Contains("Some data couldn't be written to disk"));
  EXPECT_THAT(Files(base_.path()), ElementsAre(kDirectory));
  struct stat st;
  ASSERT_EQ(stat(SinkDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Sorted by character code, where the dot of ".log" comes before the underscore of the image
  // names.
  EXPECT_THAT(Files(SinkDir()),
              ElementsAre("10000.log", "10000_dot_left.png", "10000_dot_right.png",
                          "10000_flood_left.png", "10000_flood_right.png", "10001.log",
                          "10001_dot_left.png", "10001_dot_right.png", "10001_flood_left.png",
                          "10001_flood_right.png"));

  // The timing report, a line feed, then the debug data as text.
  std::string data;
  google::protobuf::TextFormat::PrintToString(entry.debug_data(), &data);
  const std::string text = Read(SinkDir() + "/10000.log");
  EXPECT_THAT(text, StartsWith("Operation: authenticate\nEnd to end: "));
  EXPECT_THAT(text, EndsWith("Camera log: \n" + data));
  // The record was reset after the first attempt: its stage watches start again.
  EXPECT_THAT(Read(SinkDir() + "/10001.log"), ::testing::HasSubstr("Camera.Open: 0us\n"));
  EXPECT_FALSE(debug.camera_startup_.HasRun());

  // Each image is the frame turned a quarter turn clockwise: 480 wide, 640 high.
  const std::pair<const char*, int> images[] = {
      {"flood_left", 1}, {"flood_right", 2}, {"dot_left", 3}, {"dot_right", 4}};
  // The seeds differ per image, so two swapped images would fail the pixel check. The files of the
  // second attempt are read, which also covers a repeated write.
  for (const auto& [name, seed] : images) {
    SCOPED_TRACE(name);
    unsigned width = 0, height = 0;
    std::string pixels;
    ASSERT_TRUE(ReadPng(SinkDir() + "/10001_" + name + ".png", &width, &height, &pixels));
    ASSERT_EQ(width, 480u);
    ASSERT_EQ(height, 640u);
    const std::string raw = RawImage(seed);
    // Three corners and an inner point tell this turn from a mirrored or opposite one. Source
    // (200, 100) is byte 100 * 640 + 200 = 64200 of the frame and byte 200 * 480 + 379 = 96379 of
    // the PNG.
    for (const auto& [x, y] : {std::pair<int, int>{0, 0}, {639, 0}, {0, 479}, {200, 100}}) {
      // Source (x, y) lands at column 479 - y of row x.
      EXPECT_EQ(pixels[x * 480 + (479 - y)], raw[y * 640 + x]) << x << "," << y;
    }
  }
}

TEST_F(DebugSinkTest, SinksOfTheSameSecondGetNumberedDirectories) {
  Debug debug("enroll");
  MakeSink()->Log(Entry(false, false), &debug);
  MakeSink()->Log(Entry(false, false), &debug);
  EXPECT_THAT(Files(base_.path()),
              ElementsAre(kDirectory, std::string(kDirectory) + "_1"));

  // Takes the remaining suffixes, so the next sink finds the plain name and _1 to _5 all in use.
  for (int n = 2; n <= 5; ++n) {
    ASSERT_EQ(mkdir(SinkDir("_" + std::to_string(n)).c_str(), 0700), 0);
  }
  host::ScopedLogCapture log;
  std::unique_ptr<DebugSink> full = MakeSink();
  full->Log(Entry(false, false), &debug);
  full->Log(Entry(false, false), &debug);
  // Two messages for two calls, since a failed Init is not remembered. The message names the path
  // without a suffix, which the next check confirms.
  EXPECT_EQ(log.Count("Debugging disabled. Unable to create: " + SinkDir()), 2u);
  EXPECT_FALSE(log.Contains("Unable to create: " + SinkDir("_5")));
  EXPECT_EQ(Files(base_.path()).size(), 6u);
}

TEST_F(DebugSinkTest, MissingImagesAreReported) {
  std::unique_ptr<DebugSink> sink = MakeSink();
  Debug debug("enroll");
  host::ScopedLogCapture log;
  // Images that are absent from present sensitive data are not an error, so no failure is logged
  // for the missing dot images.
  sink->Log(Entry(true, false), &debug);
  EXPECT_FALSE(log.Contains("Some data couldn't be written to disk"));
  EXPECT_THAT(Files(SinkDir()),
              ElementsAre("10000.log", "10000_flood_left.png", "10000_flood_right.png"));

  // Without privacy-sensitive data: warned once per sink, failed for each entry.
  PelorinDebugEntry no_data;
  sink->Log(Entry(false, false), &debug);
  sink->Log(no_data, &debug);
  EXPECT_EQ(log.Count("PII information not present in the Nimbra log."), 1u);
  EXPECT_EQ(log.Count("Some data couldn't be written to disk"), 2u);
  EXPECT_THAT(Read(SinkDir() + "/10002.log"), EndsWith("Camera log: \n"));
  // The new sink has its own warning flag, so the message appears a second time. This call also
  // adds the third write failure.
  MakeSink()->Log(no_data, &debug);
  EXPECT_EQ(log.Count("PII information not present in the Nimbra log."), 2u);

  // A buffer that is not a raw frame is not written.
  PelorinDebugEntry short_image = Entry(false, false);
  // Four bytes instead of 307200. The log file of this attempt, index 10003, is still written.
  short_image.mutable_privacy_sensitive_data()->mutable_dot_left()->set_buffer("png?");
  sink->Log(short_image, &debug);
  EXPECT_EQ(log.Count("Some data couldn't be written to disk"), 4u);
  EXPECT_EQ(Files(SinkDir()).count("10003_dot_left.png"), 0u);
  EXPECT_EQ(Files(SinkDir()).count("10003.log"), 1u);
}

TEST_F(DebugSinkTest, FilesThatCannotBeWrittenAreReportedAndTheIndexMovesOn) {
  std::unique_ptr<DebugSink> sink = MakeSink();
  Debug debug("enroll");
  sink->Log(Entry(true, true), &debug);
  // The sink stays initialized and does not make its directory again, so both the images and the
  // log of attempt 10001 fail.
  std::filesystem::remove_all(SinkDir());
  host::ScopedLogCapture log;
  sink->Log(Entry(true, true), &debug);
  EXPECT_TRUE(log.Contains("Some data couldn't be written to disk"));
  // With the directory back, the same sink writes again. The lost attempt used up 10001, so the
  // files start at 10002.
  ASSERT_EQ(mkdir(SinkDir().c_str(), 0700), 0);
  sink->Log(Entry(false, true), &debug);
  EXPECT_THAT(Files(SinkDir()),
              ElementsAre("10002.log", "10002_dot_left.png", "10002_dot_right.png"));
}

}  // namespace
}  // namespace face
}  // namespace biometrics
}  // namespace android
