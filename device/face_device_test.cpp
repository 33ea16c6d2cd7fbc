#include "device/face_device.h"

#include <android-base/file.h>
#include <host/temp_dir.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/orbeck/orbeck_keys.h"

namespace host {
namespace device {
namespace {

using ::testing::EndsWith;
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
      {{"--data"}, "face_device: --data needs a directory\n\n"},
      {{"--data=", "provision"}, "face_device: --data needs a directory\n\n"},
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
  EXPECT_THAT(out, StartsWith("usage: face_device [--properties <file>] [--data <directory>]\n"
                              "                   [<verb> [<arguments>...]]\n"));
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

TEST(FaceDeviceTest, SetsVerbWritesSetsTheToolRunsOver) {
  TemporaryDirectory dir("face_device");
  std::string out;
  std::string err;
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
  ASSERT_EQ(RunDevice({"sets", sets, "--faces", "2", "--enrollment", "1", "--authentication", "2"},
                      &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "Wrote 3 image sets to " + sets +
                     ": 1 enrollment steps of face 1, then 2 authentications of faces 1 to 2.\n");
  const std::string debug = dir.File("debug");
  ASSERT_EQ(0, mkdir(debug.c_str(), 0755));
  EXPECT_EQ(RunDevice({"eval", "-i", sets, "-o", debug}, &out, &err), 0) << err;
  EXPECT_THAT(out, HasSubstr("0000: passed\n0001: passed\n0002: passed\nAverage time per image set: "));
  EXPECT_THAT(out, HasSubstr("Processed 3 image sets.\n"));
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
  TemporaryDirectory dir("face_device");
  std::string out;
  std::string err;
  EXPECT_EQ(RunDevice({"--data", dir.path(), "provision"}, &out, &err), 0) << err;
  EXPECT_THAT(out, HasSubstr("\n == Provisioning SUCCEEDED ==\n"));

  // The device's properties come from the runner's file where it sets them.
  ASSERT_TRUE(android::base::WriteStringToFile("ro.product.model=Vopel Other\n",
                                               dir.File("props")));
  EXPECT_EQ(RunDevice({"--properties", dir.File("props"), "--data", dir.path(), "provision",
                       "--attest", "--type", "tamrisk"},
                      &out, &err),
            1);
  EXPECT_THAT(err, HasSubstr("Factory image property: ro.product.model has value: Vopel Other "
                             "expected: Vopel Garrin\n"));
  EXPECT_THAT(out, HasSubstr("\n == Attestation Check FAILED ==\n"));
}

// What `./dev run provision >/dev/full` does: the report is lost, so the run fails.
TEST(FaceDeviceTest, AReportThatCannotBeWrittenFailsTheRun) {
  TemporaryDirectory dir("face_device");
  std::ostringstream err;
  std::cout.flush();
  fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(saved, 0);
  ASSERT_GE(full, 0);
  ASSERT_EQ(dup2(full, STDOUT_FILENO), STDOUT_FILENO);
  const int code = FaceDeviceMain({"--data", dir.path(), "provision"}, std::cout, err);
  __fpurge(stdout);  // what did not reach /dev/full stays unwritten
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(full);
  clearerr(stdout);
  std::cout.clear();
  EXPECT_EQ(code, 1);
  EXPECT_THAT(err.str(), EndsWith("\nFailed to write the report to standard output\n"));
}

// Runs the provision verb on the chip kept in one data directory.
class KeptChipTest : public ::testing::Test {
 protected:
  int Provision(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", dir_.path(), "provision"});
    return RunDevice(args, &out_, &err_);
  }
  std::string StatePath() const { return dir_.File("orbeck_chip_state"); }
  std::string State() const {
    std::string text;
    EXPECT_TRUE(android::base::ReadFileToString(StatePath(), &text));
    return text;
  }
  // The kept state with the line of `key` replaced by `line`.
  void ReplaceLine(const std::string& key, const std::string& line) {
    std::string text = State();
    const size_t at = text.find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    text.replace(at + 1, text.find('\n', at + 1) - at - 1, line);
    ASSERT_TRUE(android::base::WriteStringToFile(text, StatePath()));
  }

  TemporaryDirectory dir_{"face_device"};
  std::string out_;
  std::string err_;
};

TEST_F(KeptChipTest, CommitThenStateOnTheSameChip) {
  ASSERT_EQ(Provision({"--type", "tamrisk", "--commit"}), 0) << err_;
  struct stat st {};
  ASSERT_EQ(stat(StatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::vector<std::string>{"orbeck_chip_state"});

  ASSERT_EQ(Provision({"--state", "--type", "tamrisk"}), 0) << err_;
  EXPECT_THAT(out_, StartsWith(" == Orbeck PSK set: YES==\n"));
  EXPECT_THAT(out_, HasSubstr("Production state: 1\nNumber of locks : 4\n"
                              "         Lock[0]: 1\n         Lock[1]: 1\n"));
  // The production chip refuses a new provisioning; its certificates still attest.
  EXPECT_EQ(Provision({}), 1);
  EXPECT_THAT(err_, HasSubstr("AVB failed to reset locks: APP_ERROR_NOT_ALLOWED\n"));
  EXPECT_EQ(Provision({"--attest", "--type", "tamrisk"}), 0) << err_;

  // A new chip in the same phone: no secret, no production; the trusted keymaster keeps its
  // secret, so after a sync an RMA provisioning agrees with it run after run.
  ASSERT_EQ(Provision({"--fresh-chip", "--state", "--type", "tamrisk"}), 0) << err_;
  EXPECT_THAT(out_, StartsWith(" == Orbeck PSK set: NO==\n"));
  EXPECT_THAT(out_, HasSubstr("Production state: 0\n"));
  ASSERT_EQ(Provision({"--fix-psk-sync"}), 0) << err_;
  EXPECT_EQ(Provision({"--type", "tamrisk", "--rma"}), 0) << err_;
  EXPECT_THAT(out_, HasSubstr("Skipping PSK provisioning (RMA)\n"));
}

TEST_F(KeptChipTest, CorruptStateIsAnErrorUntilAFreshChip) {
  ASSERT_EQ(Provision({"--type", "tamrisk"}), 0) << err_;
  const std::string good = State();
  const std::string is_not = "face_device: provision: " + StatePath() + " is not a chip state: ";
  const struct {
    std::string key;  // the line replaced; empty: the whole file
    std::string line;
    std::string message;
  } cases[] = {
      {"", "locks\n", "line 1: no key=value"},
      {"production", "colour=blue", "line 3: unknown key 'colour'"},
      {"production", "locks=00000000", "line 3: 'locks' given twice"},
      {"tee_psk", "# gone", "no 'tee_psk'"},
      {"locks", "locks=010100", "locks are not 4 bytes in hexadecimal"},
      {"locks", "locks=0101000g", "locks are not 4 bytes in hexadecimal"},
      {"production", "production=yes", "production is neither 0 nor 1"},
      {"chip_psk", "chip_psk=" + std::string(62, 'A'), "chip_psk is not 32 bytes"},
      {"reset_data", "reset_data=", "reset_data is not 32 bytes"},
      {"certificates", "certificates=some", "certificates is none of none, production, test and data"},
      {"certificates", "certificates=data",
       "certificate_data goes with certificates=data, and only with it"},
      {"certificates", "certificates=data\ncertificate_data=" + std::string(14272, '0'),
       "certificate_data holds no attestation batch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    if (c.key.empty()) {
      ASSERT_TRUE(android::base::WriteStringToFile(c.line, StatePath()));
    } else {
      ASSERT_TRUE(android::base::WriteStringToFile(good, StatePath()));
      ReplaceLine(c.key, c.line);
    }
    const std::string corrupt = State();
    EXPECT_EQ(Provision({"--state", "--type", "tamrisk"}), 1);
    EXPECT_EQ(out_, "");
    EXPECT_EQ(err_, is_not + c.message + "\n  (--fresh-chip starts over with a new chip)\n");
    EXPECT_EQ(State(), corrupt);
  }

  ASSERT_EQ(Provision({"--fresh-chip", "--state", "--type", "tamrisk"}), 0) << err_;
  EXPECT_THAT(out_, StartsWith(" == Orbeck PSK set: NO==\n"));
  EXPECT_THAT(State(), HasSubstr("\nchip_psk=\n"));

  ASSERT_TRUE(android::base::RemoveFileIfExists(StatePath()));
  ASSERT_EQ(mkdir(StatePath().c_str(), 0700), 0);
  EXPECT_EQ(Provision({"--state", "--type", "tamrisk"}), 1);
  EXPECT_EQ(err_, "face_device: provision: cannot read " + StatePath() +
                      ": Is a directory\n  (--fresh-chip starts over with a new chip)\n");
}

// A chip that left the vendor without certificates, loaded from files through the runner.
TEST_F(KeptChipTest, CertificateFilesOnAChipWithout) {
  ASSERT_EQ(Provision({"--state", "--type", "tamrisk"}), 0) << err_;
  ReplaceLine("certificates", "certificates=none");
  const std::string without = State();
  auto attest_fix = [&](const std::string& path) {
    return Provision({"--attest-fix", "--type", "tamrisk", "--cert-path", path});
  };
  ASSERT_TRUE(android::base::WriteStringToFile("", dir_.File("empty.bin")));
  ASSERT_EQ(mkdir(dir_.File("certs").c_str(), 0700), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_.File("absent.bin"),
       "Failed to open cert file: " + dir_.File("absent.bin") + " errno: No such file or directory\n"},
      {dir_.File("empty.bin"),
       "Invalid cert file: " + dir_.File("empty.bin") + " read: 0 bytes, expected: 7168\n"},
      {dir_.File("certs"),
       "Invalid cert file: " + dir_.File("certs") +
           " read: 0 bytes, expected: 7168 errno: Is a directory\n"},
      {"/proc/self/mem",
       "Invalid cert file: /proc/self/mem read: 0 bytes, expected: 7168 errno: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(attest_fix(c.path), 1);
    EXPECT_THAT(err_, EndsWith("Attestation check FAILED, attempting to provision certs ...\n" +
                               c.message));
    EXPECT_THAT(out_, EndsWith("\n == Attestation Fix FAILED ==\n\n"));
  }

  // A batch of a root no tool trusts is loaded, kept as its data and attested against next
  // time; the vendor's own batch is kept as such.
  const std::vector<uint8_t> rogue =
      orbeck::MakeCertificateFile(orbeck::VendorKeys::Shared().rogue_authority().batch());
  ASSERT_TRUE(android::base::WriteStringToFile(std::string(rogue.begin(), rogue.end()),
                                               dir_.File("rogue.bin")));
  EXPECT_EQ(attest_fix(dir_.File("rogue.bin")), 0) << err_;
  EXPECT_THAT(State(), HasSubstr("\ncertificates=data\ncertificate_data="));
  EXPECT_EQ(Provision({"--attest", "--type", "tamrisk"}), 1);
  EXPECT_THAT(err_, EndsWith("FAILED validation PROD cert attestation on PVT chip fusing\n"));

  const std::vector<uint8_t> vendor =
      orbeck::MakeCertificateFile(orbeck::VendorKeys::Shared().production_authority().batch());
  ASSERT_TRUE(android::base::WriteStringToFile(std::string(vendor.begin(), vendor.end()),
                                               dir_.File("vendor.bin")));
  ASSERT_TRUE(android::base::WriteStringToFile(without, StatePath()));
  ASSERT_EQ(attest_fix(dir_.File("vendor.bin")), 0) << err_;
  EXPECT_THAT(State(), HasSubstr("\ncertificates=production\n"));
  EXPECT_EQ(Provision({"--attest", "--type", "tamrisk"}), 0) << err_;
}

}  // namespace
}  // namespace device
}  // namespace host
