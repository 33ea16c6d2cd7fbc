/*
 * Tests the runner through its string-based FaceDeviceMain, comparing exit codes and the text of
 * both streams. The cases go from command lines refused before the boot, through a boot that
 * fails, to verbs that run whole tools on a booted device. Tests that need files keep them in a
 * temporary directory of their own.
 */
#include "platform/device/face_device.h"

#include <android-base/file.h>
#include <host/temp_dir.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace host {
namespace device {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Replaces both strings on each call, so a test can reuse them without clearing. As the streams
// are not std::cout or std::cerr, the sensortest verb goes through its memory streams here.
int RunDevice(std::vector<std::string> args, std::string* out, std::string* err) {
  std::ostringstream out_stream;
  std::ostringstream err_stream;
  const int code = FaceDeviceMain(std::move(args), out_stream, err_stream);
  *out = out_stream.str();
  *err = err_stream.str();
  return code;
}

// None of these brings the device up.
TEST(FaceDeviceTest, CommandLineErrors) {
  // Each message is the full text before the usage. The last row shows that arguments after a verb
  // are not read as runner options: the complaint is about the verb, not about -i.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "face_device: unknown option '--bogus'\n\n"},
      {{"--properties"}, "face_device: --properties needs a file\n\n"},
      {{"--properties="}, "face_device: --properties needs a file\n\n"},
      {{"frobnicate", "-i", "x"}, "face_device: unknown verb 'frobnicate'\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::string out;
    std::string err;
    EXPECT_EQ(RunDevice(c.args, &out, &err), 2);
    EXPECT_EQ(out, "");
    // Joining the two strings checks that the usage follows the message directly.
    EXPECT_THAT(err, StartsWith(c.message + "usage: face_device "));
  }
  std::string out;
  std::string err;
  // Help wins over the verb behind it: eval is not run, and the text goes to the output stream
  // with code 0.
  EXPECT_EQ(RunDevice({"--help", "eval"}, &out, &err), 0);
  EXPECT_THAT(out, StartsWith("usage: face_device [--properties <file>] [<verb> [<arguments>...]]\n"));
  EXPECT_THAT(out, HasSubstr("\n  eval [<options>]\n"));
  EXPECT_EQ(err, "");
}

TEST(FaceDeviceTest, SensorTestVerbRunsTheTool) {
  std::string out;
  std::string err;
  // The exact comparison shows that the tool's C stream output arrives complete and with nothing
  // added by the runner.
  EXPECT_EQ(RunDevice({"sensortest", "--version"}, &out, &err), 0);
  EXPECT_EQ(out, "tirsel_test version 9\n");
  EXPECT_EQ(err, "");
  // The tool's own code comes back unchanged, even a negative one, rather than the runner's 2 for
  // usage errors.
  EXPECT_EQ(RunDevice({"sensortest", "--rate", "fast"}, &out, &err), -22);
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, StartsWith("Usage: tirsel_test [options]\n"));
}

TEST(FaceDeviceTest, SetsVerbWritesSetsTheToolRunsOver) {
  TemporaryDirectory dir("face_device");
  std::string out;
  std::string err;
  // These mistakes are found by the verb itself, so the device boots for each row. "x" fails to
  // parse, a trailing --enrollment has no value at all, and 0 faces passes the range but not the
  // minimum.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } errors[] = {
      {{"sets"}, "face_device: sets: a directory is needed\n"},
      {{"sets", dir.path(), "--faces", "x"}, "face_device: sets: --faces needs a number from 0 to 5000\n"},
      {{"sets", dir.path(), "--enrollment"}, "face_device: sets: --enrollment needs a number from 0 to 5000\n"},
      {{"sets", dir.path(), "--faces", "0"}, "face_device: sets: --faces needs at least 1\n"},
      {{"sets", dir.path(), "--bogus"}, "face_device: sets: unknown option '--bogus'\n"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(RunDevice(c.args, &out, &err), 2);
    EXPECT_EQ(err, c.message);
  }

  const std::string sets = dir.File("sets");
  // One enrollment step and two authentications make three sets, numbered 0000 to 0002. An
  // assertion, because the evaluation below needs them.
  ASSERT_EQ(RunDevice({"sets", sets, "--faces", "2", "--enrollment", "1", "--authentication", "2"},
                      &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "Wrote 3 image sets to " + sets +
                     ": 1 enrollment steps of face 1, then 2 authentications of faces 1 to 2.\n");
  const std::string debug = dir.File("debug");
  // Options given to eval are passed straight to the tool, so the test makes the output directory,
  // which eval without options would do itself.
  ASSERT_EQ(0, mkdir(debug.c_str(), 0755));
  EXPECT_EQ(RunDevice({"eval", "-i", sets, "-o", debug}, &out, &err), 0) << err;
  // Matches up to the average time, as the figure after it differs from run to run.
  EXPECT_THAT(out, HasSubstr("0000: passed\n0001: passed\n0002: passed\nAverage time per image set: "));
  EXPECT_THAT(out, HasSubstr("Processed 3 image sets.\n"));
}

TEST(FaceDeviceTest, UnreadablePropertiesFileStopsTheBoot) {
  TemporaryDirectory dir("face_device");
  std::string out;
  std::string err;
  // The file is never created. Code 1 and the empty output show that the eval verb was not
  // reached.
  EXPECT_EQ(RunDevice({"--properties", dir.File("absent"), "eval"}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "face_device: the simulated device did not come up: cannot load properties: "
                 "cannot read " + dir.File("absent") + "\n");
}

TEST(FaceDeviceTest, ProvisionVerbProvisionsTheSimulatedChip) {
  std::string out;
  std::string err;
  // Without arguments the verb supplies the device type itself.
  EXPECT_EQ(RunDevice({"provision"}, &out, &err), 0) << err;
  EXPECT_THAT(out, HasSubstr("\n == Provisioning SUCCEEDED ==\n"));

  // The device's properties come from the runner's file where it sets them.
  TemporaryDirectory dir("face_device");
  // One differing property is enough to make the attestation check fail; the others keep the
  // device's defaults.
  ASSERT_TRUE(android::base::WriteStringToFile("ro.product.model=Vopel Other\n",
                                               dir.File("props")));
  // A second call boots a new device, so the chip provisioned above plays no part in this result.
  EXPECT_EQ(RunDevice({"--properties", dir.File("props"), "provision", "--attest", "--type",
                       "tamrisk"},
                      &out, &err),
            1);
  EXPECT_THAT(err, HasSubstr("Factory image property: ro.product.model has value: Vopel Other "
                             "expected: Vopel Garrin\n"));
  EXPECT_THAT(out, HasSubstr("\n == Attestation Check FAILED ==\n"));
}

}  // namespace
}  // namespace device
}  // namespace host
