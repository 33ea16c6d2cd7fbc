#pragma once

// tirsel_test: finds the "tirsel_raw" sensor through the sensor core, streams its samples at a
// chosen rate, optionally programs and starts the sensor's sample filter, and prints every
// sample until 'q' is pressed. The program and its tests run the same Run; only the sensor core
// client objects and the streams differ.

#include <ssc/ssc_connection.h>
#include <ssc/suid_lookup.h>
#include <termios.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>

namespace tirsel_test {

// Exit statuses besides 0.
constexpr int kExitUsage = -22;       // -EINVAL
constexpr int kExitNoSensor = -2;     // -ENOENT
constexpr int kExitTerminal = -5;     // -EIO: standard input's terminal attributes failed

// How the tool reaches the sensor core: makers of the client library's objects.
struct SensorCoreClient {
  std::function<std::unique_ptr<suid_lookup>(suid_event_function)> create_lookup;
  std::function<std::unique_ptr<ssc_connection>(ssc_event_cb)> create_connection;
};

// The client library's objects on the device's sensor core.
SensorCoreClient DefaultSensorCoreClient();

// The calls that read and set standard input's terminal attributes, replaceable so that tests
// can make one fail. A signal that ends the tool restores the terminal with tcsetattr itself.
struct TerminalCalls {
  std::function<int(int fd, termios* attributes)> get_attributes = ::tcgetattr;
  std::function<int(int fd, int optional_actions, const termios* attributes)> set_attributes =
      ::tcsetattr;
};

void PrintUsage(FILE* stream);

// Runs the tool over `argv` (argv[0] is the program name) and returns its exit status. Output
// goes to `out` and `err` (getopt's complaints included; the process's stderr is not touched),
// keys are read from `in_fd`. Runs on the calling thread; one run at a time per process (the
// tool's state, getopt's and the signal dispositions are process-wide).
int Run(int argc, char* argv[], const SensorCoreClient& client, FILE* out, FILE* err, int in_fd,
        const TerminalCalls& terminal = TerminalCalls());

// For the fuzz harness: the stream connection's event callback, which parses the sensor core's
// messages into samples, and the reset of the tool's state (samples included) that Run starts with.
void SscSampleEventCb(const unsigned char* data, size_t size);
void ResetState(FILE* out, FILE* err, int in_fd);

}  // namespace tirsel_test
