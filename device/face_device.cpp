#include "device/face_device.h"

#include <android-base/file.h>
#include <android-base/parseint.h>
#include <host/temp_dir.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "device/image_sets.h"
#include "device/provision_device.h"
#include "device/run_with_argv.h"
#include "device/sensor_core_client.h"
#include "device/simulated_device.h"
#include "device/unlock_scenario.h"
#include "sim/sensor_core/simulated_sensor_core.h"
#include "pelorin_debug.pb.h"
#include "tools/eval/eval_files.h"
#include "tools/eval/eval_run.h"
#include "tools/sensortest/tirsel_test.h"

namespace host {
namespace device {

namespace {

using Arguments = std::vector<std::string>;

// What the default evaluation run's summary says of one set, from the debug file the tool wrote.
std::string SetOutcome(const std::string& debug_directory, int index, const ImageSetSpec& spec) {
  std::string bytes;
  android::biometrics::face::PelorinDebugEntry entry;
  const std::string path =
      debug_directory + "/" + nimbra::pelorin::test::CreateDebugDataFileName(index, false);
  const std::string kind = (spec.use_for_enrollment ? "enrollment step of face "
                                                    : "authentication of face ") +
                           std::to_string(spec.scene.identity);
  if (!android::base::ReadFileToString(path, &bytes) || !entry.ParseFromString(bytes)) {
    return kind + ": no debug data";
  }
  const int status = entry.debug_data().npl_result();
  std::string outcome;
  switch (status) {
    case nimbra::kStatusOk:
      outcome = spec.use_for_enrollment ? "step taken" : "accepted";
      break;
    case nimbra::kStatusRejected:
      outcome = "rejected";
      break;
    case nimbra::kStatusLockedOut:
      outcome = "locked out";
      break;
    default:
      outcome = "co-processor status " + std::to_string(status);
  }
  return kind + ": " + outcome;
}

// nimbra_pelorin_eval with the given options; without any, over image sets the device draws
// itself, with the sets and the debug files kept in a new directory that the summary names.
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

  const char* tmp = getenv("TMPDIR");
  std::string directory = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/face_device_eval_XXXXXX";
  if (mkdtemp(directory.data()) == nullptr) {
    err << "face_device: cannot make a directory for the evaluation: " << strerror(errno) << "\n";
    return 1;
  }
  const std::string sets = directory + "/sets";
  const std::string debug_files = directory + "/debug";
  const std::vector<ImageSetSpec> plan = DefaultImageSetPlan();
  std::string error;
  if (mkdir(sets.c_str(), 0755) != 0 || mkdir(debug_files.c_str(), 0755) != 0) {
    err << "face_device: cannot make the directories in " << directory << "\n";
    return 1;
  }
  if (!WriteImageSets(sets, plan, &error)) {
    err << "face_device: " << error << "\n";
    return 1;
  }
  const int code = RunWithArgv("nimbra_pelorin_eval", {"-i", sets, "-o", debug_files}, run);
  out << "\nImage sets: " << sets << "\nDebug files: " << debug_files << "\n"
      << "Both are kept: change the sets and run the tool over them again with\n"
      << "  ./dev run eval -i " << sets << " -o " << debug_files << "\n\n"
      << "A set passed when the tool wrote its debug data (debug_data_NNNN.proto and .textproto)\n"
         "and the co-processor ended the operation as the tool expects: an enrollment set with\n"
         "the enrollment step taken, an authentication set with a match decision (rejected, or\n"
         "locked out after repeated rejections). The enrollment of profile 1 is never completed,\n"
         "so no face is accepted, the enrolled one included; an accepted face counts as failed.\n"
         "What the co-processor answered, from each set's debug data:\n";
  for (size_t i = 0; i < plan.size(); ++i) {
    out << "  ";
    nimbra::pelorin::test::WriteImageSetField(static_cast<int>(i),
                                              nimbra::pelorin::test::kImageSetFieldWidth, &out);
    out << ": " << SetOutcome(debug_files, static_cast<int>(i), plan[i]) << "\n";
  }
  return code;
}

// Writes generated image sets into a directory, for the evaluation tool.
int SetsVerb(SimulatedDevice* /*device*/, const Arguments& args, std::ostream& out,
             std::ostream& err) {
  std::string directory;
  int faces = 2;
  int enrollment = 5;
  int authentication = 6;
  auto usage_error = [&](const std::string& message) {
    err << "face_device: sets: " << message << "\n";
    return 2;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    int* number = arg == "--faces"            ? &faces
                  : arg == "--enrollment"     ? &enrollment
                  : arg == "--authentication" ? &authentication
                                              : nullptr;
    if (number != nullptr) {
      if (i + 1 >= args.size() || !android::base::ParseInt(args[i + 1], number, 0, 5000)) {
        return usage_error(arg + " needs a number from 0 to 5000");
      }
      ++i;
    } else if (!arg.empty() && arg[0] == '-') {
      return usage_error("unknown option '" + arg + "'");
    } else if (directory.empty()) {
      directory = arg;
    } else {
      return usage_error("one directory only");
    }
  }
  if (directory.empty()) return usage_error("a directory is needed");
  if (faces < 1) return usage_error("--faces needs at least 1");
  if (enrollment + authentication > 10000) return usage_error("at most 10000 sets (0000 to 9999)");
  if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    err << "face_device: sets: cannot make " << directory << ": " << strerror(errno) << "\n";
    return 1;
  }
  std::string error;
  if (!WriteImageSets(directory, GeneratedImageSetPlan(faces, enrollment, authentication),
                      &error)) {
    err << "face_device: sets: " << error << "\n";
    return 1;
  }
  out << "Wrote " << enrollment + authentication << " image sets to " << directory << ": "
      << enrollment << " enrollment steps of face 1, then " << authentication
      << " authentications of faces 1 to " << faces << ".\n";
  return 0;
}

// The face unlock of the phone: the face service on the device, the framework's calls.
int UnlockVerb(SimulatedDevice* device, const Arguments& args, std::ostream& out,
               std::ostream& err) {
  UnlockScenarioOptions options;
  std::string error;
  if (!ParseUnlockScenarioOptions(args, &options, &error)) {
    err << "face_device: unlock: " << error << "\n" << UnlockScenarioUsage();
    return 2;
  }
  return RunUnlockScenario(device, options, out, err);
}

// A stream of the runner for the tool's C stream: the process's own when the runner writes to
// std::cout or std::cerr, otherwise a memory stream copied over when the tool is done.
class ToolStream {
 public:
  ToolStream(std::ostream& stream, FILE* process_stream) : stream_(stream) {
    if (&stream != &std::cout && &stream != &std::cerr) file_ = open_memstream(&buffer_, &size_);
    owned_ = file_ != nullptr;
    if (!owned_) file_ = process_stream;
  }
  ~ToolStream() {
    if (!owned_) {
      fflush(file_);
      return;
    }
    fclose(file_);
    stream_.write(buffer_, static_cast<std::streamsize>(size_));
    free(buffer_);
  }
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
  const tirsel_test::SensorCoreClient client = SensorCoreClientOf(RealTimeSensorCore());
  ToolStream tool_out(out, stdout);
  ToolStream tool_err(err, stderr);
  return RunWithArgv("tirsel_test", args, [&](int argc, char* argv[]) {
    return tirsel_test::Run(argc, argv, client, tool_out.file(), tool_err.file(), STDIN_FILENO);
  });
}

constexpr char kChipStateFile[] = "orbeck_chip_state";

// orbeck_provision with the given options on the device's security chip, modem and keymasters;
// without any, it provisions the chip as the device's own type. The chip comes from the data
// directory and goes back there after the run, as a phone keeps its chip from one run to the
// next; "--fresh-chip" first puts a new one in.
int ProvisionVerb(SimulatedDevice* device, const Arguments& args, std::ostream& out,
                  std::ostream& err) {
  Arguments tool_args = args;
  const bool fresh = !tool_args.empty() && tool_args.front() == "--fresh-chip";
  if (fresh) tool_args.erase(tool_args.begin());
  if (tool_args.empty()) tool_args = {"--type", ProvisionDeviceOptions().device_type};

  ProvisionDevice provision(ProvisionDeviceOptions(), &device->keymaster());
  const std::string& directory = device->data_directory();
  std::string state_path;
  std::string error;
  if (directory.empty()) {
    err << "face_device: provision: no data directory (no HOME, no --data): the chip is not "
           "kept after this run\n";
  } else {
    std::error_code made;
    std::filesystem::create_directories(directory, made);
    if (made) {
      err << "face_device: provision: cannot make the data directory " << directory << ": "
          << made.message() << "\n";
      return 1;
    }
    state_path = directory + "/" + kChipStateFile;
    // A new chip takes nothing from the old one, readable or not; the phone's trusted
    // keymaster keeps its secret.
    if (!provision.LoadState(state_path, !fresh, &error) && !fresh) {
      err << "face_device: provision: " << error
          << "\n  (--fresh-chip starts over with a new chip)\n";
      return 1;
    }
  }
  const int code = provision.Run(tool_args, out, err);
  if (!state_path.empty() && !provision.SaveState(state_path, &error)) {
    err << "face_device: provision: the chip is not kept: " << error << "\n";
    return code != 0 ? code : 1;
  }
  return code;
}

// Where the device keeps its data when the command line names no place: the user's state
// directory; empty without one.
std::string DefaultDataDirectory() {
  const char* state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/face_device";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/face_device";
  return std::string();
}

struct Verb {
  const char* name;
  const char* usage;
  int (*run)(SimulatedDevice* device, const Arguments& args, std::ostream& out, std::ostream& err);
};

// Further programs of the device join as further verbs.
const Verb kVerbs[] = {
    {"unlock", UnlockScenarioUsage(), &UnlockVerb},
    {"eval",
     "  eval [<options>]\n"
     "    Runs nimbra_pelorin_eval with the options given. Without options it runs over image\n"
     "    sets the device draws itself (enrollment steps of one face, then authentications of\n"
     "    that face and of another one) and keeps the sets and the debug files in a new\n"
     "    directory, which its summary names.\n",
     &EvalVerb},
    {"sets",
     "  sets <directory> [--faces <n>] [--enrollment <n>] [--authentication <n>]\n"
     "    Writes generated image sets for nimbra_pelorin_eval into the directory (made when\n"
     "    missing): <enrollment> enrollment steps of face 1 (default 5), then <authentication>\n"
     "    authentications (default 6) by turns of faces 1 to <faces> (default 2).\n",
     &SetsVerb},
    {"sensortest",
     "  sensortest [<options>]\n"
     "    Runs tirsel_test with the options given against a simulated sensor core whose\n"
     "    \"tirsel_raw\" sensor streams six-channel samples at the requested rate. Keys come\n"
     "    from standard input ('q' stops, 'f' starts the sample filter).\n",
     &SensorTestVerb},
    {"provision",
     "  provision [--fresh-chip] [<options>]\n"
     "    Runs orbeck_provision with the options given on the device's security chip, modem and\n"
     "    keymasters (a \"tamrisk\" device). Without options it provisions the chip: --type\n"
     "    tamrisk. The chip keeps its locks, production mode, certificates and pre-shared secret\n"
     "    in the data directory from run to run; --fresh-chip first puts in a new chip.\n",
     &ProvisionVerb},
};
constexpr const char* kDefaultVerb = "unlock";

void Usage(std::ostream& out) {
  out << "usage: face_device [--properties <file>] [--data <directory>]\n"
         "                   [<verb> [<arguments>...]]\n"
         "\n"
         "Brings up the simulated device (device tree, co-processor manager service, co-processor,\n"
         "camera rig, TrustZone, keymaster and gatekeeper, system properties as the device's\n"
         "init sets them) and runs a program of the device on it. Without a verb: " << kDefaultVerb << ".\n"
         "\n"
         "  --properties <file>\n"
         "    name=value lines applied over the device's default properties.\n"
         "  --data <directory>\n"
         "    The device's data directory, kept from run to run (default:\n"
         "    $XDG_STATE_HOME/face_device, else ~/.local/state/face_device).\n"
         "  -h, --help\n"
         "    Prints this text.\n"
         "\n"
         "verbs:\n";
  for (const Verb& verb : kVerbs) out << verb.usage;
}

const Verb* FindVerb(const std::string& name) {
  for (const Verb& verb : kVerbs) {
    if (name == verb.name) return &verb;
  }
  return nullptr;
}

int UsageError(const std::string& message, std::ostream& err) {
  err << "face_device: " << message << "\n\n";
  Usage(err);
  return 2;
}

}  // namespace

int FaceDeviceMain(int argc, char* argv[], std::ostream& out, std::ostream& err) {
  DeviceOptions options;
  options.data_directory = DefaultDataDirectory();
  int next = 1;
  for (; next < argc && argv[next][0] == '-'; ++next) {
    const std::string arg = argv[next];
    if (arg == "-h" || arg == "--help") {
      Usage(out);
      return 0;
    }
    if (arg == "--properties") {
      if (next + 1 >= argc) return UsageError("--properties needs a file", err);
      options.properties_file = argv[++next];
    } else if (arg.rfind("--properties=", 0) == 0) {
      options.properties_file = arg.substr(std::strlen("--properties="));
    } else if (arg == "--data" || arg.rfind("--data=", 0) == 0) {
      if (arg == "--data" && next + 1 >= argc) return UsageError("--data needs a directory", err);
      options.data_directory =
          arg == "--data" ? argv[++next] : arg.substr(std::strlen("--data="));
      if (options.data_directory.empty()) return UsageError("--data needs a directory", err);
      continue;
    } else {
      return UsageError("unknown option '" + arg + "'", err);
    }
    if (options.properties_file.empty()) return UsageError("--properties needs a file", err);
  }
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
  return verb->run(device.get(), args, out, err);
}

int FaceDeviceMain(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  return RunWithArgv("face_device", std::move(args),
                     [&](int argc, char** argv) { return FaceDeviceMain(argc, argv, out, err); });
}

}  // namespace device
}  // namespace host
