#include "platform/device/face_device.h"

#include <android-base/file.h>
#include <host/temp_dir.h>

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
    EXPECT_THAT(err, StartsWith(c.message + "usage: face_device "));
  }
  std::string out;
  std::string err;
  EXPECT_EQ(RunDevice({"--help", "eval"}, &out, &err), 0);
  EXPECT_THAT(out, StartsWith("usage: face_device [--properties <file>] [<verb> [<arguments>...]]\n"));
  EXPECT_THAT(out, HasSubstr("\n  eval [<options>]\n"));
  EXPECT_EQ(err, "");
}

TEST(FaceDeviceTest, SensorTestVerbRunsTheTool) {
  std::string out;
  std::string err;
  EXPECT_EQ(RunDevice({"sensortest", "--version"}, &out, &err), 0);
  EXPECT_EQ(out, "tirsel_test version 9\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(RunDevice({"sensortest", "--rate", "fast"}, &out, &err), -22);
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, StartsWith("Usage: tirsel_test [options]\n"));
}

TEST(FaceDeviceTest, UnreadablePropertiesFileStopsTheBoot) {
  TemporaryDirectory dir("face_device");
  std::string out;
  std::string err;
  EXPECT_EQ(RunDevice({"--properties", dir.File("absent"), "eval"}, &out, &err), 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "face_device: the simulated device did not come up: cannot load properties: "
                 "cannot read " + dir.File("absent") + "\n");
}

TEST(FaceDeviceTest, ProvisionVerbProvisionsTheSimulatedChip) {
  std::string out;
  std::string err;
  EXPECT_EQ(RunDevice({"provision"}, &out, &err), 0) << err;
  EXPECT_THAT(out, HasSubstr("\n == Provisioning SUCCEEDED ==\n"));

  // The device's properties come from the runner's file where it sets them.
  TemporaryDirectory dir("face_device");
  ASSERT_TRUE(android::base::WriteStringToFile("ro.product.model=Vopel Other\n",
                                               dir.File("props")));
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
