#include "tools/sensortest/tirsel_test.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/sensor_core/simulated_sensor_core.h"
#include "tests/support/tirsel_test_run.h"

namespace tirsel_test {
namespace {

using host::SimulatedSensorCore;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kBanner[] =
    "Starting sample collection.\nPress 'q' to stop.  Press 'f' to start sample filter.\n";
constexpr char kQuit[] = "'q' pressed.  Stopping sample collection.\n";
constexpr char kNotTerminal[] = "Warning: Not running from an interactive terminal.\n";

// The expected text comes from PrintUsage itself, so the command line cases check where the usage
// goes, while the UsageText test checks its wording. The stream's buffer is complete only after
// fclose, and the caller has to free it.
std::string UsageText() {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  PrintUsage(stream);
  fclose(stream);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

using ::host::device::SensorCoreClientOf;
using testing_support::KeyPipe;
using testing_support::ToolRun;
using Result = testing_support::RunResult;

// Each test gets a fresh core. Tests that loop over cases replace core_ in each round, so that
// requests and counts of one case do not leak into the next.
class TirselTest : public ::testing::Test {
 protected:
  // Waits until the tool has configured the stream, i.e. it is in its sample loop; returns the
  // request's index.
  size_t WaitForRateRequest() {
    // Looks at the requests one at a time as they arrive. With filter limits on the command line
    // the first is the filter configuration, so the rate request is found at n = 2 and index 1 is
    // returned.
    for (size_t n = 1; core_->WaitForRequests(n); ++n) {
      if (core_->Requests()[n - 1].msg_id == SimulatedSensorCore::kSensorConfigMsgId) {
        return n - 1;
      }
    }
    ADD_FAILURE() << "no rate request";
    return 0;
  }

  // Delivers what was emitted and waits until the tool's callbacks have taken it.
  void Deliver() { ASSERT_TRUE(core_->WaitUntilDelivered(core_->Sent())); }

  // Wakes the sample loop so that it reads the keys typed so far. Not waited for: a run that
  // ends on the keys drops what is still on its way.
  void Wake() { core_->NotifyAll(); }

  // Runs with keys already typed on a pipe: the loop wakes once and reads them.
  Result RunWithKeys(const std::vector<std::string>& args, const std::string& keys) {
    // Declared before the run and so destroyed after it, which keeps the descriptor open for as
    // long as the tool may read from it.
    KeyPipe keys_pipe;
    keys_pipe.Type(keys);
    ToolRun run(args, SensorCoreClientOf(core_), keys_pipe.fd());
    // The tool sends this request while holding its sample lock and gives the lock up in the
    // loop's wait, so a callback that needs the lock cannot slip in before the loop is waiting.
    WaitForRateRequest();
    Wake();
    EXPECT_TRUE(run.Ended());
    return run.Finish();
  }

  std::shared_ptr<SimulatedSensorCore> core_ = std::make_shared<SimulatedSensorCore>();
};

TEST_F(TirselTest, CommandLineEndsEarly) {
  const std::string usage = UsageText();
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"-h", "--bogus"}, 0, usage, ""},
      {{"--version"}, 0, "tirsel_test version 9\n", ""},
      {{"--version", "-r", "x"}, 0, "tirsel_test version 9\n", ""},
      {{"--bogus"}, kExitUsage, "", "tirsel_test: unrecognized option '--bogus'\n" + usage},
      {{"-x"}, kExitUsage, "", "tirsel_test: invalid option -- 'x'\n" + usage},
      {{"-r"}, kExitUsage, "", "tirsel_test: option requires an argument -- 'r'\n" + usage},
      {{"--rate"}, kExitUsage, "", "tirsel_test: option '--rate' requires an argument\n" + usage},
      {{"--verbose=2"}, kExitUsage, "",
       "tirsel_test: option '--verbose' doesn't allow an argument\n" + usage},
      {{"--d=1"}, kExitUsage, "",
       "tirsel_test: option '--diff' doesn't allow an argument\n" + usage},
      {{"--ra"}, kExitUsage, "", "tirsel_test: option '--rate' requires an argument\n" + usage},
      {{"--bogus=1"}, kExitUsage, "", "tirsel_test: unrecognized option '--bogus=1'\n" + usage},
      {{"--ver"}, kExitUsage, "",
       "tirsel_test: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n" +
           usage},
      // The cluster's first option is wrong while the argument before it was a long option.
      {{"--diff", "-xv"}, kExitUsage, "", "tirsel_test: invalid option -- 'x'\n" + usage},
      {{"-v1", "-f"}, kExitUsage, "",
       "tirsel_test: option requires an argument -- 'f'\n" + usage},
      {{"-r", "fifty"}, kExitUsage, "", usage},
      {{"--rate", ""}, kExitUsage, "", usage},
      {{"-r", "99999999999"}, kExitUsage, "", usage},
      {{"--hpf_freq", "high"}, kExitUsage, "", usage},
      {{"-vx"}, kExitUsage, "", usage},
      {{"-f", "1,2,"}, kExitUsage, "", usage},
      {{"-f", ""}, kExitUsage, "", usage},
      {{"-f", "1,,2"}, kExitUsage, "", usage},
      {{"-f", "1e99"}, kExitUsage, "", usage},
      {{"-f", "1,2", "--rate", "5", "--diff", "-r", "z"}, kExitUsage, "", usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ToolRun run(c.args, SensorCoreClientOf(core_), -1);
    const Result result = run.Finish();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // None of them reached the sensor core.
  EXPECT_EQ(core_->LookupCount(), 0u);
}

TEST_F(TirselTest, UsageText) {
  const std::string usage = UsageText();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 36);
  EXPECT_THAT(usage, StartsWith("Usage: tirsel_test [options]\n\nTest Tirsel sensor.  Capture"));
  EXPECT_THAT(usage, HasSubstr("specified as a \n      --filter <limits>       comma"));
  EXPECT_THAT(usage, HasSubstr("\n                              7 Scan rate/5000\n"));
  EXPECT_THAT(usage, ::testing::EndsWith("    --version               Display version info and exit.\n\n"));
}

TEST_F(TirselTest, NoSensorFound) {
  core_->SetSensors({});
  // With -v the output still has to stay empty: the SUID line is traced only when a sensor was
  // found. The run ends by itself before the input is used, so no keys are needed.
  ToolRun run({"-v"}, SensorCoreClientOf(core_), -1);
  const Result result = run.Finish();
  EXPECT_EQ(result.status, kExitNoSensor);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "No tirsel_raw sensor found.\n");
  EXPECT_EQ(core_->LookupCount(), 1u);
  EXPECT_EQ(core_->ConnectionCount(), 0u);
  EXPECT_TRUE(core_->Requests().empty());
}

// The SUID line is a trace at the informational level; requests carry the first SUID found.
TEST_F(TirselTest, SensorLookupAndTraceLevels) {
  const sensor_uid first = {0xabcdef, 0x12};
  const sensor_uid second = {0x1, 0x2};
  const struct {
    std::vector<std::string> args;
    std::vector<sensor_uid> sensors;
    bool traced;
  } cases[] = {
      {{}, {SimulatedSensorCore::kDefaultSuid}, false},
      {{"-v"}, {SimulatedSensorCore::kDefaultSuid}, true},
      {{"--verbose"}, {first, second}, true},
      {{"-v0"}, {first}, false},
      {{"-v2"}, {first, second}, true},
      // A level as a separate argument is an ignored non-option; -v alone means 1.
      {{"-v", "0"}, {first}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    core_ = std::make_shared<SimulatedSensorCore>();
    core_->SetSensors(c.sensors);
    const Result result = RunWithKeys(c.args, "q");
    EXPECT_EQ(result.status, 0);
    char line[128];
    snprintf(line, sizeof(line), "tirsel_raw SUID: %lx%lx\n",
             static_cast<unsigned long>(c.sensors[0].high),
             static_cast<unsigned long>(c.sensors[0].low));
    // The trace comes out during the lookup and therefore ahead of the banner.
    EXPECT_EQ(result.out, (c.traced ? std::string(line) : "") + kBanner + kQuit);
    EXPECT_EQ(result.err, kNotTerminal);
    for (const auto& request : core_->Requests()) EXPECT_EQ(request.suid, c.sensors[0]);
  }
}

TEST_F(TirselTest, SuidLineFormat) {
  const Result result = RunWithKeys({"-v"}, "q");
  // The SUID has 31 digits here, not 32, because its two halves are printed as hexadecimal without
  // leading zeros.
  EXPECT_THAT(result.out, StartsWith("tirsel_raw SUID: 7a11e5e5a3b1c0de123456789abcdef\n"));
}

TEST_F(TirselTest, RateAndFilterRequests) {
  // The two filter options add up to 6 + 7 = 13 numbers, of which the last, 99, is ignored. Of the
  // two rates the later one counts, and "200junk" reads as 200; " 100" shows that leading white
  // space is accepted.
  const Result result = RunWithKeys(
      {"-r", " 100", "-f", "-1,1,-2,2,-3.5,3.5", "--filter", "-4,4,-5,5,-6,6,99", "--hpf_freq",
       "3", "-r", "200junk"},
      "q");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kBanner) + kQuit);
  EXPECT_EQ(result.err, kNotTerminal);

  const auto requests = core_->Requests();
  // Limits first, rate second: the tool configures the filter before it starts the stream.
  ASSERT_EQ(requests.size(), 2u);
  const auto& filter = requests[0];
  EXPECT_EQ(filter.msg_id, 0x6570e2a1u);
  ASSERT_TRUE(filter.filter.has_value());
  ASSERT_EQ(filter.filter->limits.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    // Pair i is -(i + 1) to i + 1, except the third, which is 3.5 to check that fractions survive.
    const float bound = i == 2 ? 3.5f : static_cast<float>(i + 1);
    EXPECT_EQ(filter.filter->limits[i].low, -bound);
    EXPECT_EQ(filter.filter->limits[i].high, bound);
  }
  EXPECT_EQ(filter.filter->hpf_freq, 3);
  const auto& rate = requests[1];
  EXPECT_EQ(rate.msg_id, 513u);
  EXPECT_EQ(rate.sample_rate, 200.0f);
  EXPECT_NE(filter.link_id, rate.link_id);  // control and stream connections
  for (const auto& request : requests) {
    EXPECT_TRUE(request.parsed);
    EXPECT_EQ(request.client_proc_type, 1u);
    EXPECT_EQ(request.delivery_type, 0u);
    EXPECT_TRUE(request.has_payload);
  }
  EXPECT_TRUE(core_->StoredFilter().has_value());
  // The limits are stored, but no 'f' was typed, so the filter is not running.
  EXPECT_FALSE(core_->FilterRunning());
  EXPECT_EQ(core_->ConnectionCount(), 0u);
}

TEST_F(TirselTest, TooFewFilterLimits) {
  const struct {
    std::vector<std::string> args;
    unsigned pairs;
  } cases[] = {
      {{"-f", "1,2,3"}, 1},
      {{"-f", "1,2,3,4,5,6", "-f", "7,8,9,10,11"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    core_ = std::make_shared<SimulatedSensorCore>();
    const Result result = RunWithKeys(c.args, "q");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(kBanner) + kQuit);
    EXPECT_EQ(result.err, std::string(kNotTerminal) +
                              "Must specify 6 low/high pairs of filter limits.  Only " +
                              std::to_string(c.pairs) + " specified.\n");
    const auto requests = core_->Requests();
    // Too few limits do not end the run: the filter request is left out and the stream starts at
    // the default rate of 50.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].msg_id, 513u);
    EXPECT_EQ(requests[0].sample_rate, 50.0f);
  }
}

// 19 200 000 ticks at 19.2 MHz is one second; at 50 samples per second the samples are 20 ms
// apart, also across passes of the loop and within a burst.
TEST_F(TirselTest, PrintsSamplesWithDifferences) {
  KeyPipe keys;
  ToolRun run({"--diff"}, SensorCoreClientOf(core_), keys.fd());
  WaitForRateRequest();
  core_->SetNextTicks(19'200'000);
  ASSERT_EQ(core_->EmitSamples({{1.5f, -2.25f, 3, 4, 5, 6.125f}}), 1u);
  Deliver();
  ASSERT_TRUE(run.WaitForOutput("TS: 1000000000"));
  // The seventh and eighth values must not show up in the line. Waiting for each line before
  // emitting more puts the samples into separate passes of the loop, which shows that the previous
  // timestamp outlives a pass.
  ASSERT_EQ(core_->EmitSamples({{0, 0, 0, 0, 0, 0, 7, 8}}), 1u);
  Deliver();
  ASSERT_TRUE(run.WaitForOutput("TS: 1020000000"));
  // Two samples in one message: both are stored before the loop prints, and the second has to be
  // measured against the first.
  ASSERT_EQ(core_->EmitBurst({{1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2}}), 1u);
  Deliver();
  ASSERT_TRUE(run.WaitForOutput("TS: 1060000000"));
  keys.Type("q");
  Wake();
  const Result result = run.Finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            std::string(kBanner) +
                "TS: 1000000000 Delta:          0 1.500000 -2.250000 3.000000 4.000000 5.000000 "
                "6.125000\n"
                "TS: 1020000000 Delta:   20000000 0.000000 0.000000 0.000000 0.000000 0.000000 "
                "0.000000\n"
                "TS: 1040000000 Delta:   20000000 1.000000 1.000000 1.000000 1.000000 1.000000 "
                "1.000000\n"
                "TS: 1060000000 Delta:   20000000 2.000000 2.000000 2.000000 2.000000 2.000000 "
                "2.000000\n" +
                kQuit);
}

TEST_F(TirselTest, TimestampsFollowTheTimerFrequency) {
  core_->SetTimerFrequency(1'000'000);
  KeyPipe keys;
  ToolRun run({"-r", "1000"}, SensorCoreClientOf(core_), keys.fd());
  WaitForRateRequest();
  // At 1 MHz a tick is 1000 ns, so 5 ticks print as 5000. At 1000 samples per second the next
  // sample is 1000 ticks later: 1005 ticks, or 1005000 ns.
  core_->SetNextTicks(5);
  ASSERT_EQ(core_->EmitBurst({{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}}), 1u);
  Deliver();
  // Without --diff the values follow the timestamp directly, so the trailing space makes sure that
  // the whole number was matched.
  ASSERT_TRUE(run.WaitForOutput("TS: 1005000 "));
  keys.Type("q");
  Wake();
  const Result result = run.Finish();
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "TS: 5000 1.000000 2.000000 3.000000 4.000000 5.000000 6.000000\n"
                            "TS: 1005000 1.000000 2.000000 3.000000 4.000000 5.000000 6.000000\n" +
                            kQuit);
}

// What does not parse and samples too short to show are reported and skipped; other event ids
// are ignored; what follows still prints.
TEST_F(TirselTest, MalformedAndShortEvents) {
  KeyPipe keys;
  ToolRun run({}, SensorCoreClientOf(core_), keys.fd());
  WaitForRateRequest();
  core_->SetNextTicks(19'200'000);
  // The explicit lengths fix the byte counts that the error lines report.
  ASSERT_EQ(core_->SendRaw(std::string("\xff\xff\xff\x0f\x01", 5)), 1u);
  ASSERT_EQ(core_->SendRaw(std::string("\x12\x04\x0d\x01", 4)), 1u);  // cut short
  ASSERT_EQ(core_->EmitSamples({{1, 2, 3}, {}}), 2u);
  ASSERT_EQ(core_->SendEvent(SimulatedSensorCore::kSensorEventMsgId, "\x0a\xff"), 1u);
  // An event with another id leaves no trace at all, neither a line nor an error.
  ASSERT_EQ(core_->SendEvent(2048, "not a sample"), 1u);
  // The good sample is the fourth emitted. Skipped samples use up their 20 ms as well, so it is
  // stamped 1 s + 3 * 20 ms = 1060000000 ns.
  ASSERT_EQ(core_->EmitBurst({{1, 2}, {9, 8, 7, 6, 5, 4}}), 1u);
  Deliver();
  ASSERT_TRUE(run.WaitForOutput("TS: "));
  keys.Type("q");
  Wake();
  const Result result = run.Finish();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, std::string(kBanner) +
                            "TS: 1060000000 9.000000 8.000000 7.000000 6.000000 5.000000 "
                            "4.000000\n" +
                            kQuit);
  EXPECT_EQ(result.err, std::string(kNotTerminal) +
                            "Skipped a sensor message that does not parse (5 bytes).\n"
                            "Skipped a sensor message that does not parse (4 bytes).\n"
                            "Skipped a sample with 3 values, 6 expected.\n"
                            "Skipped a sample with 0 values, 6 expected.\n"
                            "Skipped a sample event that does not parse.\n"
                            "Skipped a sample with 2 values, 6 expected.\n");
}

// 'f' twice sends the start twice (without payload); other keys do nothing; the running filter
// drops samples outside the limits.
TEST_F(TirselTest, FilterStartKey) {
  KeyPipe keys;
  // Typed before the tool starts, so all four keys are waiting and one pass of the loop reads
  // them.
  keys.Type("xfzf");
  ToolRun run({"-f", "0,10,0,10,0,10,0,10,0,10,0,10"}, SensorCoreClientOf(core_), keys.fd());
  WaitForRateRequest();
  Wake();
  // The filter configuration, the rate and two starts make four. Samples are emitted after that,
  // because the filter has to be running to drop one.
  ASSERT_TRUE(core_->WaitForRequests(4));
  EXPECT_TRUE(core_->FilterRunning());
  core_->SetNextTicks(0);
  // The 11 lies above the last pair's upper limit of 10, so the first sample is dropped. It takes
  // tick 0 with it, and the second sample prints at 20000000 ns.
  EXPECT_EQ(core_->EmitSamples({{1, 2, 3, 4, 5, 11}, {1, 2, 3, 4, 5, 6}}), 1u);
  EXPECT_EQ(core_->DroppedSamples(), 1u);
  Deliver();
  ASSERT_TRUE(run.WaitForOutput("TS: "));
  keys.Type("q");
  Wake();
  const Result result = run.Finish();
  EXPECT_EQ(result.status, 0);
  const std::string pressed = "'f' pressed.  Starting sample filter.\n";
  EXPECT_EQ(result.out, std::string(kBanner) + pressed + pressed +
                            "TS: 20000000 1.000000 2.000000 3.000000 4.000000 5.000000 "
                            "6.000000\n" +
                            kQuit);
  const auto requests = core_->Requests();
  ASSERT_EQ(requests.size(), 4u);
  // Indexes 0 and 1 are the filter configuration and the rate request.
  for (size_t i : {2, 3}) {
    EXPECT_EQ(requests[i].msg_id, 0x6570e2a2u);
    EXPECT_TRUE(requests[i].parsed);
    EXPECT_FALSE(requests[i].has_payload);
    EXPECT_EQ(requests[i].link_id, requests[0].link_id);  // the control connection
  }
}

// A closed pipe or the end of a file ends the run cleanly; the file's characters are keys.
TEST_F(TirselTest, EndOfInput) {
  // The empty case reads from a pipe whose writer is closed, the other from a file holding "xf",
  // where 'x' is ignored and 'f' starts the filter before the end is reached.
  for (const std::string keys : {"", "xf"}) {
    SCOPED_TRACE(keys);
    core_ = std::make_shared<SimulatedSensorCore>();
    char path[] = "/tmp/tirsel_keysXXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    // Writing left the offset at the end of the file. The tool reads through the same descriptor
    // and would find no keys without this.
    ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
    // The name can go at once; the file itself lasts until the descriptor is closed.
    unlink(path);
    KeyPipe closed;
    closed.CloseWriter();
    ToolRun run({}, SensorCoreClientOf(core_), keys.empty() ? closed.fd() : file);
    WaitForRateRequest();
    Wake();
    ASSERT_TRUE(run.Ended());
    const Result result = run.Finish();
    close(file);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, std::string(kBanner) +
                              (keys.empty() ? "" : "'f' pressed.  Starting sample filter.\n") +
                              "End of input.  Stopping sample collection.\n");
    EXPECT_EQ(result.err, kNotTerminal);
    EXPECT_EQ(core_->ConnectionCount(), 0u);
  }
}

// A closed descriptor, and a terminal whose other side hung up.
TEST_F(TirselTest, UnreadableTerminalAttributes) {
  int master = -1;
  int hung_up = -1;
  ASSERT_EQ(openpty(&master, &hung_up, nullptr, nullptr, nullptr), 0);
  // Closing the master side makes reading the slave's attributes fail with EIO, which the tool
  // must not take for the harmless ENOTTY of a pipe.
  close(master);
  const struct {
    int fd;
    int error;
  } cases[] = {{-1, EBADF}, {hung_up, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fd);
    core_ = std::make_shared<SimulatedSensorCore>();
    ToolRun run({}, SensorCoreClientOf(core_), c.fd);
    const Result result = run.Finish();
    EXPECT_EQ(result.status, kExitTerminal);
    // -5 & 0xff is 251.
    EXPECT_NE(result.status & 0xff, 0);  // a shell sees a failure
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error getting terminal attributes: " + std::to_string(c.error) + "\n");
    // The connections were already made when the terminal check failed, so this shows that the
    // failure path removes them too.
    EXPECT_EQ(core_->ConnectionCount(), 0u);
    EXPECT_TRUE(core_->Requests().empty());
  }
  close(hung_up);
}

// A pseudo-terminal: the tool reads from the slave side while the test types on the master side.
// Holding the slave open here keeps the attributes readable after the tool has ended.
class Terminal {
 public:
  Terminal() { EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0); }
  ~Terminal() {
    close(master_);
    close(slave_);
  }
  int slave() const { return slave_; }
  void Type(const std::string& keys) {
    EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  termios Attributes() const {
    termios attributes = {};
    EXPECT_EQ(tcgetattr(slave_, &attributes), 0);
    return attributes;
  }
  static bool Raw(const termios& t) {
    return (t.c_lflag & (ICANON | ECHO)) == 0 && t.c_cc[VMIN] == 0 && t.c_cc[VTIME] == 0;
  }
  // Compares the mode flags and the two control characters the tool changes, not the whole struct.
  static bool Same(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] &&
           a.c_cc[VTIME] == b.c_cc[VTIME];
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// At a terminal the keys arrive one by one without Enter and without echo; 'q' and ^D (the
// terminal's end-of-file character) end the run and give the terminal back as it was.
TEST_F(TirselTest, TerminalKeys) {
  const struct {
    std::string keys;
    std::string last_line;
  } cases[] = {
      {"fq", kQuit},
      {"f\x04", "End of input.  Stopping sample collection.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_line);
    core_ = std::make_shared<SimulatedSensorCore>();
    Terminal terminal;
    const termios before = terminal.Attributes();
    // Makes sure that the later check for changed attributes proves something the tool did.
    ASSERT_FALSE(Terminal::Raw(before));
    ToolRun run({"-f", "0,1,0,1,0,1,0,1,0,1,0,1"}, SensorCoreClientOf(core_), terminal.slave());
    WaitForRateRequest();
    EXPECT_TRUE(Terminal::Raw(terminal.Attributes()));
    // The first key goes alone and without a newline, and its request is awaited before the rest
    // is typed. In line mode it would never arrive.
    terminal.Type(c.keys.substr(0, 1));
    Wake();
    // Filter configuration, rate and start: the third request shows that 'f' was read.
    ASSERT_TRUE(core_->WaitForRequests(3));
    EXPECT_EQ(core_->Requests()[2].msg_id, 0x6570e2a2u);
    terminal.Type(c.keys.substr(1));
    Wake();
    ASSERT_TRUE(run.Ended());
    const Result result = run.Finish();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              std::string(kBanner) + "'f' pressed.  Starting sample filter.\n" + c.last_line);
    // At a real terminal there is no warning about a missing one.
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(Terminal::Same(terminal.Attributes(), before));
  }
}

// The tool's Run in a child process, on a terminal, against a sensor core that streams in real
// time; its standard output is a pipe. Every wait is bounded.
class ForkedRun {
 public:
  // `ignored` is a signal the child ignores before the run starts (0 for none).
  ForkedRun(int terminal, int ignored) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    child_ = fork();
    if (child_ == 0) {
      close(fds[0]);
      // SIGQUIT would leave a core file behind.
      const rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      if (ignored != 0) signal(ignored, SIG_IGN);
      FILE* out = fdopen(fds[1], "w");
      char program[] = "tirsel_test";
      char* argv[] = {program, nullptr};
      const int status = Run(1, argv, SensorCoreClientOf(host::device::RealTimeSensorCore()),
                             out, stderr, terminal);
      _exit(status == 0 ? 0 : 1);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~ForkedRun() {
    if (child_ > 0 && !reaped_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(out_);
  }
  ForkedRun(const ForkedRun&) = delete;
  ForkedRun& operator=(const ForkedRun&) = delete;

  pid_t child() const { return child_; }

  // Reads until `text` appears in what was not yet read; false at the end of the output.
  bool WaitForNewOutput(const std::string& text) {
    const size_t from = output_.size();
    while (output_.find(text, from) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }

  // The child's wait status once its output has ended.
  int Wait() {
    while (ReadSome()) {
    }
    int status = 0;
    EXPECT_EQ(waitpid(child_, &status, 0), child_);
    reaped_ = true;
    return status;
  }

 private:
  bool ReadSome() {
    pollfd ready = {out_, POLLIN, 0};
    if (poll(&ready, 1, 10000) != 1) {
      ADD_FAILURE() << "no output from the tool for 10 s";
      return false;
    }
    char buffer[256];
    const ssize_t count = read(out_, buffer, sizeof(buffer));
    if (count <= 0) return false;
    output_.append(buffer, static_cast<size_t>(count));
    return true;
  }

  pid_t child_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  std::string output_;
};

// A signal that ends the tool ends it with that signal, after the terminal got its attributes
// back. One the process ignored before the tool started (nohup, a background job) stays ignored.
TEST(TirselSignalTest, SignalRestoresTheTerminal) {
  const struct {
    int signo;
    bool ignored;
  } cases[] = {
      {SIGINT, false}, {SIGTERM, false}, {SIGQUIT, false},
      {SIGHUP, false}, {SIGHUP, true},   {SIGINT, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << strsignal(c.signo) << (c.ignored ? ", ignored" : ""));
    Terminal terminal;
    const termios before = terminal.Attributes();
    ForkedRun run(terminal.slave(), c.ignored ? c.signo : 0);
    // Samples print once the terminal is set up and the stream runs.
    ASSERT_TRUE(run.WaitForNewOutput("TS: "));
    EXPECT_TRUE(Terminal::Raw(terminal.Attributes()));
    ASSERT_EQ(kill(run.child(), c.signo), 0);
    int ending = c.signo;
    if (c.ignored) {
      EXPECT_TRUE(run.WaitForNewOutput("TS: "));  // still sampling
      EXPECT_TRUE(Terminal::Raw(terminal.Attributes()));
      ending = SIGTERM;
      ASSERT_EQ(kill(run.child(), ending), 0);
    }
    const int status = run.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), ending);
    EXPECT_TRUE(Terminal::Same(terminal.Attributes(), before));
  }
}

// Dispositions of the signals the tool catches while the terminal is changed.
std::vector<sighandler_t> RestoringDispositions() {
  std::vector<sighandler_t> handlers;
  for (const int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    struct sigaction action = {};
    EXPECT_EQ(sigaction(signo, nullptr, &action), 0);
    handlers.push_back(action.sa_handler);
  }
  return handlers;
}

// Setting the terminal up fails: the run stops before it configures anything. Restoring it at
// 'q' fails: that is reported and the run still succeeds. The signals are given back either way.
TEST_F(TirselTest, TerminalCannotBeSet) {
  const struct {
    int failing_call;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {1, kExitTerminal, "", "Error setting terminal attributes: 5\n"},
      {2, 0, std::string(kBanner) + kQuit, "Error restoring terminal attributes: 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    core_ = std::make_shared<SimulatedSensorCore>();
    Terminal terminal;
    const termios before = terminal.Attributes();
    const std::vector<sighandler_t> dispositions = RestoringDispositions();
    int calls = 0;
    TerminalCalls failing;
    failing.set_attributes = [&calls, &c](int fd, int actions, const termios* attributes) {
      if (++calls == c.failing_call) {
        errno = EIO;
        return -1;
      }
      return tcsetattr(fd, actions, attributes);
    };
    ToolRun run({}, SensorCoreClientOf(core_), terminal.slave(), std::chrono::seconds(10),
                failing);
    if (c.status == 0) {
      WaitForRateRequest();
      terminal.Type("q");
      Wake();
    }
    if (!run.Ended()) {
      ADD_FAILURE() << "the run goes on";
      terminal.Type("q\n");  // a line, in case the terminal is still canonical
      Wake();
    }
    const Result result = run.Finish();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(calls, c.failing_call);
    EXPECT_EQ(RestoringDispositions(), dispositions);
    EXPECT_EQ(core_->ConnectionCount(), 0u);
    if (c.status != 0) {
      EXPECT_TRUE(core_->Requests().empty());
      EXPECT_TRUE(Terminal::Same(terminal.Attributes(), before));
    }
  }
}

// The run's error stream. It records whether the process's stderr was still itself at every
// write: getopt_long complains through stderr, which other threads share.
class WatchedStream {
 public:
  WatchedStream() {
    cookie_io_functions_t io = {};
    io.write = &WatchedStream::Write;
    file_ = fopencookie(this, "w", io);
    EXPECT_NE(file_, nullptr);
    setvbuf(file_, nullptr, _IONBF, 0);  // every write arrives at once
  }
  ~WatchedStream() { fclose(file_); }
  WatchedStream(const WatchedStream&) = delete;
  WatchedStream& operator=(const WatchedStream&) = delete;
  FILE* file() const { return file_; }
  const std::string& text() const { return text_; }
  bool stderr_reassigned() const { return stderr_reassigned_; }

 private:
  static ssize_t Write(void* cookie, const char* data, size_t size) {
    auto* self = static_cast<WatchedStream*>(cookie);
    self->text_.append(data, size);
    if (stderr != self->process_stderr_) self->stderr_reassigned_ = true;
    return static_cast<ssize_t>(size);
  }

  FILE* const process_stderr_ = stderr;
  FILE* file_ = nullptr;
  std::string text_;
  bool stderr_reassigned_ = false;
};

TEST_F(TirselTest, OptionErrorsLeaveStderrAlone) {
  const std::string usage = UsageText();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"-x"}, {"-r"}, {"--rate"}, {"--ver"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    FILE* const process_stderr = stderr;
    WatchedStream err;
    const int status =
        host::device::RunWithArgv("tirsel_test", args, [&](int argc, char* argv[]) {
          return tirsel_test::Run(argc, argv, SensorCoreClientOf(core_), stdout, err.file(), -1);
        });
    EXPECT_EQ(status, kExitUsage);
    EXPECT_THAT(err.text(), StartsWith("tirsel_test: "));
    EXPECT_THAT(err.text(), ::testing::EndsWith("\n" + usage));
    EXPECT_FALSE(err.stderr_reassigned());
    EXPECT_EQ(stderr, process_stderr);
  }
}

int RunWithDefaultClient() {
  char program[] = "tirsel_test";
  char* argv[] = {program, nullptr};
  return tirsel_test::Run(1, argv, DefaultSensorCoreClient(), stdout, stderr, -1);
}

// Without a sensor core to talk to, the client library gives up as on a device without one.
TEST(TirselDefaultClientTest, NoSensorCore) {
  // In this style the death test starts the test program anew for the child, so that it does not
  // depend on threads left by other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RunWithDefaultClient(), "no sensor core");
}

}  // namespace
}  // namespace tirsel_test
