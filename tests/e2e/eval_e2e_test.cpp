// The evaluation tool on the simulated device, as `face_device` runs it: image sets drawn by the
// device, the tool's real co-processor client against the simulated manager and co-processor,
// and the debug files it writes read back.

#include <android-base/file.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <host/temp_dir.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pelorin_debug.pb.h"
#include "device/face_device.h"
#include "device/image_sets.h"
#include "tools/eval/eval_files.h"

namespace {

using ::android::base::ReadFileToString;
using ::android::biometrics::face::InputImage;
using ::android::biometrics::face::PelorinDebugEntry;
using ::nimbra::pelorin::test::CreateDebugDataFileName;
using ::nimbra::pelorin::test::CreateInputFilePath;
using ::testing::HasSubstr;
namespace eval = ::nimbra::pelorin::test;

int RunDevice(std::vector<std::string> args, std::string* out, std::string* err) {
  std::ostringstream out_stream;
  std::ostringstream err_stream;
  const int code = host::device::FaceDeviceMain(std::move(args), out_stream, err_stream);
  *out = out_stream.str();
  *err = err_stream.str();
  return code;
}

// The lines of sets `first` to `last`, each ending in `text`.
std::string Lines(int first, int last, const std::string& text) {
  std::string lines;
  for (int i = first; i <= last; ++i) {
    std::ostringstream number;
    eval::WriteImageSetField(i, 4, &number);
    lines += number.str() + ": " + text + "\n";
  }
  return lines;
}

// `./dev run eval` with no further arguments, as its own process: the device's own sets, every one passing,
// the tool's output on standard output and nothing else on either stream (the host log stays out
// of them unless FACE_HOST_LOG asks for it).
// The default run keeps its sets and debug files in a new directory under $TMPDIR, names it,
// and says what the co-processor answered for each set.
TEST(EvalEndToEndTest, DefaultRunPassesEverySetAndKeepsItsFiles) {
  host::TemporaryDirectory dir("eval_e2e");
  const std::string command = std::string("env -u FACE_HOST_LOG TMPDIR='") + dir.path() + "' '" +
                              FACE_DEVICE_PATH + "' eval >'" + dir.File("stdout") + "' 2>'" +
                              dir.File("stderr") + "'";
  const int status = std::system(command.c_str());
  std::string out;
  std::string err;
  ASSERT_TRUE(ReadFileToString(dir.File("stdout"), &out));
  ASSERT_TRUE(ReadFileToString(dir.File("stderr"), &err));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << out << err;
  const int sets = static_cast<int>(host::device::DefaultImageSetPlan().size());
  const std::string kept = dir.path() + "/face_device_eval_[^\n/]+";
  const std::regex expected(
      "Input directory: (" + kept + ")/sets\n"
      "Output directory: \\1/debug\n"
      "Initializing Nimbra\nClearing embeddings for profile 1\n" +
      Lines(0, sets - 1, "passed") +
      "Average time per image set: [0-9]+ms\\.\n"
      "Processed " + std::to_string(sets) + " image sets\\.\nReleasing Nimbra\n"
      "\nImage sets: \\1/sets\nDebug files: \\1/debug\n[\\s\\S]*"
      "  0000: enrollment step of face 1: step taken\n[\\s\\S]*"
      "  0005: authentication of face 1: rejected\n[\\s\\S]*");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(out, match, expected)) << out;
  EXPECT_EQ(err, "");
  const std::string debug = match[1].str() + "/debug/";
  for (int i = 0; i < sets; ++i) {
    std::string bytes;
    EXPECT_TRUE(ReadFileToString(debug + CreateDebugDataFileName(i, false), &bytes)) << i;
    EXPECT_TRUE(ReadFileToString(debug + CreateDebugDataFileName(i, true), &bytes)) << i;
  }
}

// A directory of sets given to the tool: the written entries carry the input images and what
// the co-processor decided, enrollment steps and authentications against the empty profile,
// which locks out after five rejections.
TEST(EvalEndToEndTest, EntriesCarryTheInputImagesAndTheDecisions) {
  host::TemporaryDirectory sets("eval_e2e_sets");
  host::TemporaryDirectory debug_files("eval_e2e_debug");
  const std::vector<host::device::ImageSetSpec> plan = host::device::DefaultImageSetPlan();
  std::string error;
  ASSERT_TRUE(host::device::WriteImageSets(sets.path(), plan, &error)) << error;
  std::string out;
  std::string err;
  ASSERT_EQ(RunDevice({"eval", "-i", sets.path(), "-o", debug_files.path()}, &out, &err), 0)
      << out << err;

  int authentications = 0;
  for (size_t i = 0; i < plan.size(); ++i) {
    const int index = static_cast<int>(i);
    SCOPED_TRACE(index);
    std::string binary;
    std::string text;
    ASSERT_TRUE(ReadFileToString(debug_files.File(CreateDebugDataFileName(index, false)), &binary));
    ASSERT_TRUE(ReadFileToString(debug_files.File(CreateDebugDataFileName(index, true)), &text));
    PelorinDebugEntry entry;
    PelorinDebugEntry from_text;
    ASSERT_TRUE(entry.ParseFromString(binary));
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &from_text));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(entry, from_text));

    const struct {
      eval::InputFileType type;
      const InputImage& image;
    } images[] = {{eval::kFloodLeft, entry.privacy_sensitive_data().flood_left()},
                  {eval::kFloodRight, entry.privacy_sensitive_data().flood_right()},
                  {eval::kDotLeft, entry.privacy_sensitive_data().dot_left()},
                  {eval::kDotRight, entry.privacy_sensitive_data().dot_right()}};
    for (const auto& image : images) {
      std::string input;
      ASSERT_TRUE(ReadFileToString(CreateInputFilePath(sets.path(), image.type, index), &input));
      EXPECT_EQ(image.image.encoding(), InputImage::RAW);
      EXPECT_TRUE(image.image.buffer() == input) << image.type;
    }

    const auto& debug = entry.debug_data();
    EXPECT_EQ(debug.attempt_number(), index + 1);
    if (plan[i].use_for_enrollment) {
      EXPECT_EQ(debug.command(), "ENROLL");
      EXPECT_EQ(debug.npl_result(), 1);
      EXPECT_EQ(debug.num_faces(), 1);
    } else {
      ++authentications;
      EXPECT_EQ(debug.command(), "AUTHENTICATE");
      // Five rejections, then the lockout they caused.
      EXPECT_EQ(debug.npl_result(), authentications <= 5 ? 5 : 9);
    }
  }
  EXPECT_GT(authentications, 5);
}

// The device's properties come from the file: without "ro.debuggable" the client collects no
// debug data, so no set gets its entry and the sixth failure ends the run.
TEST(EvalEndToEndTest, PropertiesFileReachesTheClient) {
  host::TemporaryDirectory dir("eval_e2e");
  ASSERT_TRUE(android::base::WriteStringToFile("# a user build\nro.debuggable=0\n",
                                               dir.File("device.prop")));
  std::string out;
  std::string err;
  EXPECT_EQ(RunDevice({"--properties", dir.File("device.prop"), "eval"}, &out, &err), 1);
  EXPECT_THAT(out, HasSubstr("Clearing embeddings for profile 1\n" +
                             Lines(0, 5, "failed (fetching debug info) ") +
                             "Processed 0 image sets.\nReleasing Nimbra\n"));
  EXPECT_EQ(err, "Processing aborted due to too many errors.\n");
}

}  // namespace
