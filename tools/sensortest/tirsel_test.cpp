// tirsel_test: the sensor sample test tool. See tirsel_test.h.

#include "tools/sensortest/tirsel_test.h"

#include <arch/generic_timer.h>
#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "sns_client.pb.h"
#include "sns_std.pb.h"
#include "sns_std_sensor.pb.h"
#include "sns_tirsel.pb.h"

namespace tirsel_test {

// Levels rise with detail. TraceMsg prints a message when its level is at or below trace_level, so
// a setting of 1 lets notices and informational messages through.
enum TraceLevel {
  kTraceNotice = 0,
  kTraceInformational = 1,
  kTraceDebug = 2,
  kTraceVerbose = 3,
};

// One decoded sensor event. SscSampleEventCb stores a sample only if it has at least kShownValues
// values, and PrintSamples relies on that when it indexes data.
struct Sample {
  uint64_t timestamp;  // generic timer ticks
  std::vector<float> data;
};

namespace {

constexpr char kDataType[] = "tirsel_raw";
constexpr uint32_t kSensorConfigMsgId = 513;
constexpr uint32_t kSensorEventMsgId = 1025;
constexpr uint32_t kFilterConfigMsgId = 0x6570e2a1;
constexpr uint32_t kFilterStartMsgId = 0x6570e2a2;
constexpr uint32_t kClientProcessorApps = 1;
constexpr uint32_t kDeliveryWakeup = 0;
constexpr size_t kFilterLimitPairs = 6;
// Must stay equal to the number of values PrintSamples prints, since it is the only length check
// made on a sample.
constexpr size_t kShownValues = 6;
constexpr int kDefaultSampleRate = 50;

// Long options without a short form.
enum : int { kOptionDiff = 256, kOptionHpfFreq, kOptionVersion };

// Program state.
std::vector<float> filter_limits;
// Written by the lookup callback under lookup_lock and read by SendRequest, so no request may be
// built before the lookup has succeeded.
sensor_uid suid;
// Guards samples. Run takes it before touching the terminal, and SampleLoop gives it up only while
// waiting, so the connection callbacks run their bodies only during those waits or after the loop
// has ended.
std::mutex sample_lock;
std::condition_variable sample_condition;
std::vector<Sample> samples;
std::mutex lookup_lock;
std::condition_variable lookup_condition;
// Wait condition for Run. It lets a callback that fires before Run starts waiting still be
// noticed.
bool lookup_done = false;
int lookup_status = 0;
std::unique_ptr<ssc_connection> stream_connection;
std::unique_ptr<ssc_connection> control_connection;
int trace_level = 0;
int hpf_freq = 0;
bool show_differences = false;
int sample_rate = kDefaultSampleRate;
termios saved_attributes;
// True only from a successful change of the attributes until RestoreTerminal. ReadKey also uses it
// to decide what a read of zero bytes means.
bool terminal_changed = false;
// Timestamp of the sample printed last, for the differences.
bool printed_any = false;
// Has no meaning until printed_any is true.
uint64_t previous_nanoseconds = 0;

FILE* out_stream = stdout;
FILE* err_stream = stderr;
int input_fd = STDIN_FILENO;
TerminalCalls terminal_calls;

// A signal that ends the tool while the terminal is changed restores it first: ^C and ^\ from
// the terminal (it keeps ISIG), a hang-up, a kill. Signals ignored when the tool started stay
// ignored, as under nohup or in a shell's background job.
constexpr int kRestoringSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr size_t kRestoringSignalCount = std::size(kRestoringSignals);
// -1 means there is nothing to restore. The type is one that a signal handler may access while
// normal code is interrupted.
volatile sig_atomic_t signal_restore_fd = -1;
termios signal_restore_attributes;
// Entry i belongs to kRestoringSignals[i] and is put back only if restoring_signal_installed[i] is
// true.
struct sigaction previous_actions[kRestoringSignalCount];
bool restoring_signal_installed[kRestoringSignalCount] = {};

enum class ParseOutcome { kRun, kExit };

}  // namespace

// Takes the stream as a parameter because requested help goes to the output stream, while usage
// after a bad option goes to the error stream.
void PrintUsage(FILE* stream) {
  fputs(
      "Usage: tirsel_test [options]\n"
      "\n"
      "Test Tirsel sensor.  Capture and display Tirsel samples.\n"
      "\n"
      "  Press 'q' to stop.\n"
      "  Press 'f' to start sample filter.\n"
      "\n"
      "Options:\n"
      "\n"
      "    --diff                  Display sample timestamp differences.\n"
      "    -f <limits>,            Set sample filter limits, specified as a \n"
      "      --filter <limits>       comma separated list of low/high pairs.\n"
      "    -h, --help              Display usage info and exit.\n"
      "    --hpf_freq <freq>       Set the high-pass filter frequency value.\n"
      "                              Default is 0.\n"
      "                              0 Scan rate/39.0625\n"
      "                              1 Scan rate/78.125\n"
      "                              2 Scan rate/156.25\n"
      "                              3 Scan rate/312.5\n"
      "                              4 Scan rate/625\n"
      "                              5 Scan rate/1250\n"
      "                              6 Scan rate/2500\n"
      "                              7 Scan rate/5000\n"
      "    -r <sample rate>,       Sample rate in samples/second.\n"
      "      --rate <sample rate>    Default is 50.\n"
      "    -v, --verbose           Set trace message verbosity level to 1.\n"
      "    -v<level>               Set trace message verbosity level to\n"
      "                              <level>.  All trace messages up to the\n"
      "                              specified verbosity level will be output\n"
      "                              to stdout.\n"
      "                              0: Notice level.\n"
      "                              1: Informational level.\n"
      "                              2: Debug level.\n"
      "                              3: Verbose level.\n"
      "    --version               Display version info and exit.\n"
      "\n",
      stream);
}

void PrintVersion() { fprintf(out_stream, "tirsel_test version 9\n"); }

// The format attribute makes the compiler check the arguments against the format string, as it
// does for printf.
__attribute__((format(printf, 2, 3))) void TraceMsg(TraceLevel level, const char* format, ...) {
  if (trace_level < level) return;
  va_list args;
  va_start(args, format);
  vfprintf(out_stream, format, args);
  va_end(args);
}

// Hands the lookup result to Run, which waits on lookup_condition. If several sensors match, the
// first one is used.
void TirselSuidLookupCb(const std::string& datatype, const std::vector<sensor_uid>& suids) {
  int status = 0;
  if (suids.empty()) {
    fprintf(err_stream, "No %s sensor found.\n", datatype.c_str());
    status = kExitNoSensor;
  } else {
    TraceMsg(kTraceInformational, "%s SUID: %" PRIx64 "%" PRIx64 "\n", datatype.c_str(),
             suids.front().high, suids.front().low);
  }
  // Identifier, status and flag change under one lock, so when Run sees lookup_done it also sees
  // the values that go with it.
  std::lock_guard<std::mutex> lock(lookup_lock);
  if (status == 0) suid = suids.front();
  lookup_status = status;
  lookup_done = true;
  lookup_condition.notify_all();
}

// Messages that do not parse and samples too short to show are reported and skipped.
void SscSampleEventCb(const unsigned char* data, size_t size) {
  std::lock_guard<std::mutex> lock(sample_lock);
  sns_client_event_msg message;
  // ParseFromArray takes an int length, so a larger size has to be rejected before the cast.
  if (size > static_cast<size_t>(INT_MAX) ||
      !message.ParseFromArray(data, static_cast<int>(size))) {
    fprintf(err_stream, "Skipped a sensor message that does not parse (%zu bytes).\n", size);
  } else {
    for (const auto& event : message.events()) {
      // Events with other message ids are passed over silently, as they carry no samples.
      if (event.msg_id() != kSensorEventMsgId) continue;
      sns_std_sensor_event sensor_event;
      if (!sensor_event.ParseFromString(event.payload())) {
        fprintf(err_stream, "Skipped a sample event that does not parse.\n");
        continue;
      }
      // Longer samples are accepted and stored whole, though only the first six values are
      // printed.
      if (static_cast<size_t>(sensor_event.data_size()) < kShownValues) {
        fprintf(err_stream, "Skipped a sample with %d values, %zu expected.\n",
                sensor_event.data_size(), kShownValues);
        continue;
      }
      samples.push_back(
          {event.timestamp(), {sensor_event.data().begin(), sensor_event.data().end()}});
    }
  }
  // Wakes the loop even if nothing was stored. It then prints an empty batch and polls the keys,
  // which does no harm.
  sample_condition.notify_all();
}

// Replies on the control connection are not decoded. They only wake SampleLoop early, so that it
// polls the keys sooner.
void SscEventCb(const unsigned char* /*data*/, size_t /*size*/) {
  std::lock_guard<std::mutex> lock(sample_lock);
  sample_condition.notify_all();
}

// Brings the global state back to its starting values, so that a second Run in the same process
// does not inherit limits, options, samples or connections from the first.
void ResetState(FILE* out, FILE* err, int in_fd) {
  filter_limits.clear();
  suid = sensor_uid();
  samples.clear();
  lookup_done = false;
  lookup_status = 0;
  stream_connection.reset();
  control_connection.reset();
  trace_level = 0;
  hpf_freq = 0;
  show_differences = false;
  sample_rate = kDefaultSampleRate;
  terminal_changed = false;
  printed_any = false;
  previous_nanoseconds = 0;
  out_stream = out;
  err_stream = err;
  input_fd = in_fd;
  terminal_calls = TerminalCalls();
}

namespace {

// Decimal integer: leading white space allowed, trailing text ignored, no digits or a value
// outside int is an error.
bool ParseInt(const char* text, int* value) {
  // strtol sets errno only on failure, so a stale ERANGE from an earlier call would otherwise be
  // taken for an overflow.
  errno = 0;
  char* end = nullptr;
  const long parsed = strtol(text, &end, 10);
  // "12abc" gives 12, while "abc" leaves end at text and fails. The INT_MIN and INT_MAX tests
  // matter where long is wider than int. On failure *value is left untouched.
  if (end == text || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// Follows the same rules as ParseInt: trailing text is ignored, and a value out of float's range,
// such as "1e50", is an error.
bool ParseFloat(const char* text, float* value) {
  errno = 0;
  char* end = nullptr;
  const float parsed = strtof(text, &end);
  if (end == text || errno == ERANGE) return false;
  *value = parsed;
  return true;
}

// Every piece between commas must be a number, so a trailing comma is an error.
bool AppendFilterLimits(const std::string& text) {
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string piece =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    float value = 0;
    if (!ParseFloat(piece.c_str(), &value)) return false;
    filter_limits.push_back(value);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// 'f' and 'r' need an argument. The double colon makes the one for 'v' optional, and then it must
// be attached: "-v2" sets a level, but "-v 2" leaves optarg null.
constexpr char kShortOptions[] = "f:hr:v::";

// getopt_long can only complain on the process's stderr, which other threads share, so it is
// kept quiet and the tool writes the same line on the run's error stream. Called when
// getopt_long has returned '?': optopt is the offending option's character or value, 0 for a
// long option that is unknown or ambiguous.
void ReportOptionError(char* argv[], const option* long_options) {
  const char* program = argv[0];
  // getopt_long has already moved past a faulty long option, so the option is found one place
  // before optind.
  const char* arg = optind > 0 ? argv[optind - 1] : "";
  const option* named = nullptr;
  if (strncmp(arg, "--", 2) == 0) {
    // A nonzero optopt means the long option was recognised but its argument was missing or not
    // allowed. Its value then leads back to the table entry and so to the full name.
    if (optopt != 0) {
      for (const option* o = long_options; o->name != nullptr; ++o) {
        if (o->val == optopt) named = o;
      }
    } else {
      // An abbreviation of more than one long option is ambiguous, anything else unknown.
      const char* name = arg + 2;
      // Compares only the part before '=', so "--ver=1" is looked up as "ver". That is a prefix of
      // both "verbose" and "version", which gives two matches and the ambiguous message.
      const size_t length = strcspn(name, "=");
      size_t matches = 0;
      for (const option* o = long_options; o->name != nullptr; ++o) {
        if (strncmp(o->name, name, length) == 0) ++matches;
      }
      if (matches < 2) {
        fprintf(err_stream, "%s: unrecognized option '%s'\n", program, arg);
        return;
      }
      fprintf(err_stream, "%s: option '%s' is ambiguous; possibilities:", program, arg);
      for (const option* o = long_options; o->name != nullptr; ++o) {
        if (strncmp(o->name, name, length) == 0) fprintf(err_stream, " '--%s'", o->name);
      }
      fprintf(err_stream, "\n");
      return;
    }
  }
  // After a short option's error `named` stays unset: the argument is the option's cluster, or
  // the cluster is not done yet and the character is no long option's value.
  if (named != nullptr) {
    fprintf(err_stream,
            named->has_arg == required_argument ? "%s: option '--%s' requires an argument\n"
                                                : "%s: option '--%s' doesn't allow an argument\n",
            program, named->name);
    return;
  }
  // A short option; the ones that take an argument are followed by ':' in the option string.
  const char* known = optopt > 0 && optopt < 256 ? strchr(kShortOptions, optopt) : nullptr;
  // For 'f' the search finds "f:hr:v::", whose second character is ':', so the argument is what
  // was missing. An unknown 'x' is not found and is reported as invalid.
  if (known != nullptr && known[1] == ':') {
    fprintf(err_stream, "%s: option requires an argument -- '%c'\n", program, optopt);
  } else {
    fprintf(err_stream, "%s: invalid option -- '%c'\n", program, optopt);
  }
}

// Passes '?' on after reporting it, so ParseOptions reaches its default case and prints the usage
// text below the error line.
int NextOption(int argc, char* argv[], const option* long_options) {
  const int c = getopt_long(argc, argv, kShortOptions, long_options, nullptr);
  if (c == '?') ReportOptionError(argv, long_options);
  return c;
}

// Stores the settings in the globals. *exit_status is set only when kExit is returned. Options
// take effect in the order they are read, so help, version or an error ends parsing before later
// ones are looked at.
ParseOutcome ParseOptions(int argc, char* argv[], int* exit_status) {
  static const option kLongOptions[] = {
      {"diff", no_argument, nullptr, kOptionDiff},
      {"filter", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"hpf_freq", required_argument, nullptr, kOptionHpfFreq},
      {"rate", required_argument, nullptr, 'r'},
      {"verbose", no_argument, nullptr, 'v'},
      {"version", no_argument, nullptr, kOptionVersion},
      {nullptr, 0, nullptr, 0},
  };
  // 0 makes getopt start over completely, so that runs can follow each other in one process.
  optind = 0;
  // Silences getopt_long's own messages, which ReportOptionError replaces.
  opterr = 0;
  int c;
  while ((c = NextOption(argc, argv, kLongOptions)) != -1) {
    bool ok = true;
    switch (c) {
      case kOptionDiff:
        show_differences = true;
        break;
      case 'f':
        ok = AppendFilterLimits(optarg);
        break;
      case 'h':
        PrintUsage(out_stream);
        *exit_status = 0;
        return ParseOutcome::kExit;
      case kOptionHpfFreq:
        ok = ParseInt(optarg, &hpf_freq);
        break;
      case 'r':
        ok = ParseInt(optarg, &sample_rate);
        break;
      case 'v':
        if (optarg == nullptr) {
          trace_level = kTraceInformational;
        } else {
          ok = ParseInt(optarg, &trace_level);
        }
        break;
      case kOptionVersion:
        PrintVersion();
        *exit_status = 0;
        return ParseOutcome::kExit;
      default:
        ok = false;
        break;
    }
    if (!ok) {
      PrintUsage(err_stream);
      *exit_status = kExitUsage;
      return ParseOutcome::kExit;
    }
  }
  return ParseOutcome::kRun;
}

// Addresses the request to the global suid. A null payload is for messages that consist of their
// id alone, such as the filter start.
void SendRequest(ssc_connection* connection, uint32_t msg_id, const std::string* payload) {
  sns_client_request_msg request;
  request.mutable_suid()->set_suid_low(suid.low);
  request.mutable_suid()->set_suid_high(suid.high);
  request.set_msg_id(msg_id);
  request.mutable_susp_config()->set_client_proc_type(kClientProcessorApps);
  request.mutable_susp_config()->set_delivery_type(kDeliveryWakeup);
  // Calling mutable_request creates the inner message even when no payload follows, so the field
  // is present in both cases.
  sns_std_request* body = request.mutable_request();
  if (payload != nullptr) body->set_payload(*payload);
  std::string bytes;
  request.SerializeToString(&bytes);
  connection->send_request(bytes, true);
}

// With fewer than 12 numbers it reports the shortage and sends nothing, but the run goes on. Five
// numbers are reported as 2 pairs because the division drops the odd one. Numbers after the
// twelfth are ignored.
void SendFilterConfig() {
  if (filter_limits.size() < 2 * kFilterLimitPairs) {
    fprintf(err_stream, "Must specify 6 low/high pairs of filter limits.  Only %u specified.\n",
            static_cast<unsigned>(filter_limits.size() / 2));
    return;
  }
  sns_tirsel_filter_cfg config;
  // Lows sit at even positions and highs at odd ones: pair 2 is filter_limits[4] and
  // filter_limits[5].
  for (size_t i = 0; i < kFilterLimitPairs; ++i) {
    sns_tirsel_filter_limit* limit = config.add_limits();
    limit->set_low(filter_limits[2 * i]);
    limit->set_high(filter_limits[2 * i + 1]);
  }
  config.set_hpf_freq(hpf_freq);
  const std::string payload = config.SerializeAsString();
  SendRequest(control_connection.get(), kFilterConfigMsgId, &payload);
}

// Goes out on the stream connection because that one was created with SscSampleEventCb, the
// callback that stores samples.
void SendSensorConfig() {
  sns_std_sensor_config config;
  config.set_sample_rate(static_cast<float>(sample_rate));
  const std::string payload = config.SerializeAsString();
  SendRequest(stream_connection.get(), kSensorConfigMsgId, &payload);
}

// Runs as a signal handler, so it may call only async-signal-safe functions. The raised signal
// stays blocked until the handler returns. Then the default action ends the process, and its
// parent sees a death by that signal.
void RestoreOnSignal(int signo) {
  const int fd = signal_restore_fd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &signal_restore_attributes);
  signal(signo, SIG_DFL);
  raise(signo);
}

void InstallSignalRestore() {
  // Attributes and descriptor are filled in before any handler is installed, so a handler never
  // finds them half prepared.
  signal_restore_attributes = saved_attributes;
  signal_restore_fd = input_fd;
  struct sigaction action = {};
  action.sa_handler = RestoreOnSignal;
  sigemptyset(&action.sa_mask);
  // Blocks all four signals while the handler runs, so a second one cannot interrupt the
  // restoring.
  for (const int signo : kRestoringSignals) sigaddset(&action.sa_mask, signo);
  for (size_t i = 0; i < kRestoringSignalCount; ++i) {
    restoring_signal_installed[i] = false;
    // With a null new action sigaction only reads the current one, so an ignored signal is
    // detected without being changed even briefly.
    if (sigaction(kRestoringSignals[i], nullptr, &previous_actions[i]) != 0 ||
        previous_actions[i].sa_handler == SIG_IGN) {
      continue;
    }
    restoring_signal_installed[i] = sigaction(kRestoringSignals[i], &action, nullptr) == 0;
  }
}

void RemoveSignalRestore() {
  for (size_t i = 0; i < kRestoringSignalCount; ++i) {
    if (restoring_signal_installed[i]) {
      sigaction(kRestoringSignals[i], &previous_actions[i], nullptr);
    }
    restoring_signal_installed[i] = false;
  }
  // Cleared after the old actions are back, so a signal that arrives during the loop above can
  // still restore the terminal.
  signal_restore_fd = -1;
}

// False when standard input is a terminal whose attributes cannot be read or set.
bool PrepareTerminal() {
  if (terminal_calls.get_attributes(input_fd, &saved_attributes) != 0) {
    // Saved at once because fprintf may change errno.
    const int error = errno;
    // Input from a pipe or file is allowed. terminal_changed stays false, so nothing is restored
    // later and ReadKey treats the input as a plain stream.
    if (error == ENOTTY) {
      fprintf(err_stream, "Warning: Not running from an interactive terminal.\n");
      return true;
    }
    fprintf(err_stream, "Error getting terminal attributes: %d\n", error);
    return false;
  }
  termios raw = saved_attributes;
  // Without ICANON a key arrives without Enter, and without ECHO it does not show up among the
  // samples.
  raw.c_lflag &= ~(ICANON | ECHO);
  // With VMIN and VTIME both 0, read returns immediately, giving 0 bytes when no key is waiting.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  // Installed before the change, so there is no moment when a signal could leave the terminal
  // altered. A signal that comes earlier merely sets the attributes it already has.
  InstallSignalRestore();
  if (terminal_calls.set_attributes(input_fd, TCSANOW, &raw) != 0) {
    const int error = errno;
    RemoveSignalRestore();
    fprintf(err_stream, "Error setting terminal attributes: %d\n", error);
    return false;
  }
  terminal_changed = true;
  return true;
}

// Does nothing unless the terminal was changed, so it can be called on any exit path and more than
// once.
void RestoreTerminal() {
  if (terminal_changed) {
    if (terminal_calls.set_attributes(input_fd, TCSANOW, &saved_attributes) != 0) {
      fprintf(err_stream, "Error restoring terminal attributes: %d\n", errno);
    }
    // The handlers go last, so a signal during the restoring above is still covered.
    RemoveSignalRestore();
  }
  terminal_changed = false;
}

// Callers release sample_lock first, so a callback waiting for that lock can finish.
void DeleteConnections() {
  stream_connection.reset();
  control_connection.reset();
}

// At 19200000 Hz, 38400000 ticks become 2000000000 ns. Working in double avoids the overflow that
// ticks times 1000000000 would cause in 64 bits beyond about 18.4 billion ticks, at the price of
// rounding large results. A frequency of 0 gives 0.
uint64_t TicksToNanoseconds(uint64_t ticks, uint64_t frequency) {
  if (frequency == 0) return 0;
  const double nanoseconds =
      static_cast<double>(ticks) * 1000000000.0 / static_cast<double>(frequency);
  // Beyond what 64 bits hold the conversion would be undefined.
  if (!(nanoseconds < 18446744073709551616.0)) return UINT64_MAX;
  return static_cast<uint64_t>(nanoseconds);
}

// The caller holds sample_lock and clears the samples afterwards.
void PrintSamples() {
  for (const Sample& sample : samples) {
    const uint64_t nanoseconds = TicksToNanoseconds(sample.timestamp, ReadCntfrqEl0());
    char difference[64] = "";
    // When differences are off the buffer stays an empty string, so the same format prints nothing
    // in its place.
    if (show_differences) {
      // The first sample of a run shows 0. After one at 2000000000 ns, a sample at 2020000000 ns
      // shows 20000000, the spacing at 50 samples per second.
      snprintf(difference, sizeof(difference), " Delta: %10" PRIu64,
               printed_any ? nanoseconds - previous_nanoseconds : 0);
    }
    printed_any = true;
    // Kept across calls, so the first sample of a batch is compared with the last one of the batch
    // before.
    previous_nanoseconds = nanoseconds;
    const std::vector<float>& v = sample.data;
    fprintf(out_stream, "TS: %" PRIu64 "%s %f %f %f %f %f %f\n", nanoseconds, difference, v[0],
            v[1], v[2], v[3], v[4], v[5]);
  }
}

// kNone means try again later, while kEndOfInput ends the collection.
enum class Key { kNone, kEndOfInput, kCharacter };

// Takes one waiting character without blocking: a pipe or file has no terminal settings that
// make read return at once, so the descriptor is polled first.
Key ReadKey(unsigned char* character) {
  pollfd poll_fd = {input_fd, POLLIN, 0};
  const int ready = poll(&poll_fd, 1, 0);
  // An interrupted poll says nothing about the input, so it counts as no key. Other failures would
  // repeat, so they end the input.
  if (ready < 0) return errno == EINTR ? Key::kNone : Key::kEndOfInput;
  if (ready == 0) return Key::kNone;
  // POLLNVAL means the descriptor is not open. A hang-up is not tested here, because read can
  // still deliver characters left in a pipe.
  if ((poll_fd.revents & POLLNVAL) != 0) return Key::kEndOfInput;
  const ssize_t count = read(input_fd, character, 1);
  if (count == 1) {
    // The terminal is not in canonical mode, so ^D arrives as a character.
    if (terminal_changed && *character == saved_attributes.c_cc[VEOF]) return Key::kEndOfInput;
    return Key::kCharacter;
  }
  // A terminal set up by PrepareTerminal returns 0 bytes when no key is waiting, whereas for a
  // pipe or file 0 bytes is the end.
  if (count == 0) return terminal_changed ? Key::kNone : Key::kEndOfInput;
  if (errno == EINTR || errno == EAGAIN) return Key::kNone;
  return Key::kEndOfInput;
}

// Runs with the sample lock held and returns with it released.
int SampleLoop(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    // The wait releases the lock, which lets the callbacks add samples. No predicate is needed, as
    // a timeout or spurious wake-up just prints an empty batch. The one-second limit keeps the
    // keys working when no samples arrive.
    sample_condition.wait_for(lock, std::chrono::seconds(1));
    PrintSamples();
    // Makes each batch visible promptly when output goes to a pipe or file, where stdio would
    // otherwise buffer it.
    fflush(out_stream);
    samples.clear();
    // Takes every waiting key before the next wait, so typing ahead does not cost one wait per
    // key. Characters other than 'f' and 'q' are dropped.
    for (;;) {
      unsigned char character = 0;
      const Key key = ReadKey(&character);
      if (key == Key::kNone) break;
      if (key == Key::kEndOfInput) {
        fprintf(out_stream, "End of input.  Stopping sample collection.\n");
        fflush(out_stream);
        // The terminal is restored and the lock released before returning, so Run can delete the
        // connections straight away.
        RestoreTerminal();
        lock.unlock();
        return 0;
      }
      if (character == 'f') {
        fprintf(out_stream, "'f' pressed.  Starting sample filter.\n");
        SendRequest(control_connection.get(), kFilterStartMsgId, nullptr);
      } else if (character == 'q') {
        fprintf(out_stream, "'q' pressed.  Stopping sample collection.\n");
        fflush(out_stream);
        RestoreTerminal();
        lock.unlock();
        return 0;
      }
    }
  }
}

}  // namespace

// Supplies factories for the real lookup and connection classes. Run creates both only through
// this structure, so a caller can pass substitutes.
SensorCoreClient DefaultSensorCoreClient() {
  return {
      [](suid_event_function callback) {
        return std::make_unique<suid_lookup>(std::move(callback));
      },
      [](ssc_event_cb callback) { return std::make_unique<ssc_connection>(std::move(callback)); },
  };
}

// Parses the options, looks up the sensor, opens both connections, prepares the terminal, sends
// the configuration and loops until a key or the end of input stops it. Its state is global, so
// runs may follow one another but not overlap.
int Run(int argc, char* argv[], const SensorCoreClient& client, FILE* out, FILE* err, int in_fd,
        const TerminalCalls& terminal) {
  ResetState(out, err, in_fd);
  terminal_calls = terminal;
  int exit_status = 0;
  if (ParseOptions(argc, argv, &exit_status) == ParseOutcome::kExit) return exit_status;

  {
    std::unique_ptr<suid_lookup> lookup = client.create_lookup(TirselSuidLookupCb);
    {
      // Reset before the request, because the callback may answer at once and its result must not
      // be overwritten.
      std::lock_guard<std::mutex> lock(lookup_lock);
      lookup_status = 0;
      lookup_done = false;
    }
    // Called without lookup_lock. The callback takes that lock, so a reply delivered on this same
    // thread would otherwise deadlock.
    lookup->request_suid(kDataType, false);
    std::unique_lock<std::mutex> lock(lookup_lock);
    lookup_condition.wait(lock, [] { return lookup_done; });
  }
  if (lookup_status != 0) return lookup_status;

  stream_connection = client.create_connection(SscSampleEventCb);
  control_connection = client.create_connection(SscEventCb);

  // Held from here on, so samples that arrive early wait in the callback until SampleLoop first
  // waits, after the starting message has been printed.
  std::unique_lock<std::mutex> lock(sample_lock);
  if (!PrepareTerminal()) {
    RestoreTerminal();
    lock.unlock();
    DeleteConnections();
    return kExitTerminal;
  }
  fprintf(out_stream,
          "Starting sample collection.\nPress 'q' to stop.  Press 'f' to start sample filter.\n");
  // The filter settings are sent before the request that sets the sample rate. Without limits on
  // the command line no filter message is sent, and hpf_freq is not sent either, since it travels
  // in that message.
  if (!filter_limits.empty()) SendFilterConfig();
  SendSensorConfig();
  // SampleLoop returns with the lock released, which is why no unlock comes before the connections
  // are deleted.
  const int result = SampleLoop(lock);
  DeleteConnections();
  return result;
}

}  // namespace tirsel_test

#ifndef TIRSEL_TEST_NO_MAIN
// Left out when TIRSEL_TEST_NO_MAIN is defined, so another program can link this code and call Run
// with its own streams and client.
int main(int argc, char* argv[]) {
  return tirsel_test::Run(argc, argv, tirsel_test::DefaultSensorCoreClient(), stdout, stderr,
                          STDIN_FILENO);
}
#endif
