#include "platform/device/face_device.h"

#include <host/temp_dir.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/image_sets.h"
#include "platform/device/provision_device.h"
#include "platform/device/simulated_device.h"
#include "simulated_sensor_core.h"
#include "tools/eval/eval_run.h"
#include "tools/sensortest/tirsel_test.h"

namespace host {
namespace device {

namespace {

using Arguments = std::vector<std::string>;

// Runs `main` with `args` as argv[1...] behind the program's own name.
template <typename Main>
int RunWithArgv(const char* program, Arguments args, Main main) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return main(static_cast<int>(args.size()), argv.data());
}

// nimbra_pelorin_eval with the given options; without any, over the device's own image sets,
// written to a temporary directory, with the debug files going to another one (both removed
// afterwards).
int EvalVerb(SimulatedDevice* device, const Arguments& args, std::ostream& out,
             std::ostream& err) {
  // The tool sends all-zero tokens, which only the simulation's evaluation setting lets through.
  device->coprocessor().SetEvaluationTokens(true);
  const nimbra::pelorin::test::AuthenticatorFactory factory = [device] {
    return device->CreateAuthenticator();
  };
  auto run = [&](int argc, char* argv[]) {
    return nimbra::pelorin::test::Run(argc, argv, factory, out, err);
  };
  if (!args.empty()) return RunWithArgv("nimbra_pelorin_eval", args, run);

  TemporaryDirectory sets("face_device_sets");
  TemporaryDirectory debug_files("face_device_debug");
  std::string error;
  if (!WriteImageSets(sets.path(), DefaultImageSetPlan(), &error)) {
    err << "face_device: " << error << "\n";
    return 1;
  }
  return RunWithArgv("nimbra_pelorin_eval", {"-i", sets.path(), "-o", debug_files.path()}, run);
}

// A stream of the runner for the tool's C stream: the process's own when the runner writes to
// std::cout or std::cerr, otherwise a memory stream copied over when the tool is done.
class ToolStream {
 public:
  ToolStream(std::ostream& stream, FILE* process_stream) : stream_(stream) {
    // Only std::cout and std::cerr have a C stream to share. open_memstream keeps the addresses of
    // buffer_ and size_ and writes to them later, so this object must stay where it is.
    if (&stream != &std::cout && &stream != &std::cerr) file_ = open_memstream(&buffer_, &size_);
    // Tells the destructor whether to close the stream. It is false as well when open_memstream
    // fails, and the tool then writes to the process's stream.
    owned_ = file_ != nullptr;
    if (!owned_) file_ = process_stream;
  }
  ~ToolStream() {
    if (!owned_) {
      // The process's stream is flushed but left open, since the rest of the program still uses
      // it.
      fflush(file_);
      return;
    }
    // Must come before the write: buffer_ and size_ are brought up to date by a flush or the
    // close. The buffer stays allocated after the close and belongs to the caller, hence the free.
    fclose(file_);
    stream_.write(buffer_, static_cast<std::streamsize>(size_));
    free(buffer_);
  }
  // A copy would close the stream and free the buffer a second time. Declaring this also rules out
  // moves.
  ToolStream(const ToolStream&) = delete;
  ToolStream& operator=(const ToolStream&) = delete;
  FILE* file() const { return file_; }

 private:
  std::ostream& stream_;
  FILE* file_ = nullptr;
  bool owned_ = false;
  char* buffer_ = nullptr;
  size_t size_ = 0;
};

// tirsel_test on a simulated sensor core that streams in real time; keys come from the
// runner's standard input.
int SensorTestVerb(SimulatedDevice* /*device*/, const Arguments& args, std::ostream& out,
                   std::ostream& err) {
  host::SimulatedSensorCore::Options options;
  options.pacing = host::SimulatedSensorCore::Pacing::kRealTime;
  auto core = std::make_shared<host::SimulatedSensorCore>(options);
  const tirsel_test::SensorCoreClient client = {
      [core](suid_event_function callback) {
        return std::make_unique<suid_lookup>(std::move(callback), core);
      },
      [core](ssc_event_cb callback) {
        return std::make_unique<ssc_connection>(std::move(callback), core);
      },
  };
  ToolStream tool_out(out, stdout);
  ToolStream tool_err(err, stderr);
  return RunWithArgv("tirsel_test", args, [&](int argc, char* argv[]) {
    return tirsel_test::Run(argc, argv, client, tool_out.file(), tool_err.file(), STDIN_FILENO);
  });
}

// orbeck_provision with the given options on the device's security chip, modem and keymasters;
// without any, it provisions the chip as the device's own type.
int ProvisionVerb(SimulatedDevice* device, const Arguments& args, std::ostream& out,
                  std::ostream& err) {
  ProvisionDevice provision(ProvisionDeviceOptions(), &device->keymaster());
  // The default type comes from the same default options the ProvisionDevice above is built with,
  // so the two agree even if that default changes.
  return provision.Run(args.empty() ? Arguments{"--type", ProvisionDeviceOptions().device_type}
                                    : args,
                       out, err);
}

// One row of the verb table. The usage text is printed as it stands, so it brings its own
// indentation and final newline.
struct Verb {
  const char* name;
  const char* usage;
  // A plain function pointer, so a verb is a free function. The device is never null here, because
  // a failed boot ends the run earlier.
  int (*run)(SimulatedDevice* device, const Arguments& args, std::ostream& out, std::ostream& err);
};

// Further programs of the device join as further verbs.
const Verb kVerbs[] = {
    {"eval",
     "  eval [<options>]\n"
     "    Runs nimbra_pelorin_eval with the options given. Without options it runs over image\n"
     "    sets the device draws itself (enrollment steps of one face, then authentications of\n"
     "    that face and of another one) and writes the debug files to a temporary directory.\n",
     &EvalVerb},
    {"sensortest",
     "  sensortest [<options>]\n"
     "    Runs tirsel_test with the options given against a simulated sensor core whose\n"
     "    \"tirsel_raw\" sensor streams six-channel samples at the requested rate. Keys come\n"
     "    from standard input ('q' stops, 'f' starts the sample filter).\n",
     &SensorTestVerb},
    {"provision",
     "  provision [<options>]\n"
     "    Runs orbeck_provision with the options given on the device's security chip, modem and\n"
     "    keymasters (a fresh chip of a \"tamrisk\" device). Without options it provisions the\n"
     "    chip: --type tamrisk.\n",
     &ProvisionVerb},
};
constexpr const char* kDefaultVerb = "eval";

void Usage(std::ostream& out) {
  out << "usage: face_device [--properties <file>] [<verb> [<arguments>...]]\n"
         "\n"
         "Brings up the simulated device (device tree, co-processor manager service, co-processor,\n"
         "system properties as the device's init sets them) and runs a program of the device on\n"
         "it. Without a verb: " << kDefaultVerb << ".\n"
         "\n"
         "  --properties <file>\n"
         "    name=value lines applied over the device's default properties.\n"
         "  -h, --help\n"
         "    Prints this text.\n"
         "\n"
         "verbs:\n";
  for (const Verb& verb : kVerbs) out << verb.usage;
}

// Matches the whole name, case included; null when there is none. The result points into the
// static table and needs no freeing.
const Verb* FindVerb(const std::string& name) {
  for (const Verb& verb : kVerbs) {
    if (name == verb.name) return &verb;
  }
  return nullptr;
}

// Returns 2 so that a caller can report and leave in one statement.
int UsageError(const std::string& message, std::ostream& err) {
  err << "face_device: " << message << "\n\n";
  Usage(err);
  return 2;
}

}  // namespace

// Exit codes of its own are 0 for help, 1 for a failed boot and 2 for a usage error. A verb's code
// is passed on as it is, so the same numbers can come from a verb too.
int FaceDeviceMain(int argc, char* argv[], std::ostream& out, std::ostream& err) {
  DeviceOptions options;
  int next = 1;
  // Stops at the first argument without a leading dash. In "--properties p eval -i x" that is
  // eval, and -i x is left for the verb.
  for (; next < argc && argv[next][0] == '-'; ++next) {
    const std::string arg = argv[next];
    if (arg == "-h" || arg == "--help") {
      Usage(out);
      return 0;
    }
    if (arg == "--properties") {
      if (next + 1 >= argc) return UsageError("--properties needs a file", err);
      // Takes the next argument whatever it looks like, so a file name may start with a dash.
      options.properties_file = argv[++next];
    } else if (arg.rfind("--properties=", 0) == 0) {
      options.properties_file = arg.substr(std::strlen("--properties="));
    } else {
      return UsageError("unknown option '" + arg + "'", err);
    }
    // Covers both spellings: "--properties=" and "--properties" followed by an empty string.
    if (options.properties_file.empty()) return UsageError("--properties needs a file", err);
  }
  // The increment steps past the verb, so the arguments below start right after it. With nothing
  // left, next equals argc and the list is empty.
  const std::string verb_name = next < argc ? argv[next++] : kDefaultVerb;
  const Verb* verb = FindVerb(verb_name);
  if (verb == nullptr) return UsageError("unknown verb '" + verb_name + "'", err);
  const Arguments args(argv + next, argv + argc);

  std::string error;
  std::unique_ptr<SimulatedDevice> device = SimulatedDevice::Boot(options, &error);
  if (device == nullptr) {
    err << "face_device: the simulated device did not come up: " << error << "\n";
    return 1;
  }
  // The device is destroyed after the verb has returned, so a verb must not leave anything running
  // that still uses it.
  return verb->run(device.get(), args, out, err);
}

// The program name fills argv[0], which the other overload skips by starting at 1.
int FaceDeviceMain(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  return RunWithArgv("face_device", std::move(args),
                     [&](int argc, char** argv) { return FaceDeviceMain(argc, argv, out, err); });
}

}  // namespace device
}  // namespace host
