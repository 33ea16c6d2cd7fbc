#include "tools/eval/eval_run.h"

#include <android-base/logging.h>
#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "biometrics/face/hardware/simple_hardware_buffer.h"
#include "pelorin_debug.pb.h"
#include "tools/eval/eval_files.h"

namespace nimbra {
namespace pelorin {
namespace test {

namespace {

constexpr char kUsageText[] =
    "This binary computes embeddings from image sets.\n"
    "\n"
    "  -h\n"
    "  --help\n"
    "    Prints these usage instructions.\n"
    "\n"
    "  -i <input directory>\n"
    "  --input <input directory>\n"
    "    Specifies the input directory for image sets. Required.\n"
    "\n"
    "  -o <output directory>\n"
    "  --output <output directory>\n"
    "    Specifies the output directory for generated embeddings. Required.\n"
    "\n"
    "  -e\n"
    "  --ignore_errors\n"
    "    Pass this flag to disable early exit based on error count.\n";

constexpr int kFirstImageSet = 0;
constexpr int kLastImageSet = 9999;
constexpr int8_t kProfileId = 1;
// Without -e the sixth counted failure aborts the run.
constexpr int kMaxFailedSets = 5;
constexpr int kFrameSelectionTimeMs = 10000;
constexpr int kNoAuxiliaryFd = -1;
constexpr uint64_t kChallenge = 0;
constexpr size_t kHatSize = 69;

struct Options {
  std::string input_directory;
  std::string output_directory;
  bool ignore_errors = false;
};

enum class ParseResult { kRun, kExitSuccess, kExitFailure };

struct Counters {
  int passed = 0;
  int failed = 0;
  bool aborted = false;
};

ParseResult ParseOptions(int argc, char* argv[], std::ostream& out, std::ostream& err,
                         Options* options) {
  static const struct option kLongOptions[] = {
      {"input", required_argument, nullptr, 'i'},
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {"ignore_errors", no_argument, nullptr, 'e'},
      {nullptr, 0, nullptr, 0},
  };
  // 0 makes getopt start over completely, so that the run can be repeated within one process.
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":i:o:he", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'i':
        options->input_directory = optarg;
        break;
      case 'o':
        options->output_directory = optarg;
        break;
      case 'h':
        Usage(out);
        return ParseResult::kExitSuccess;
      case 'e':
        options->ignore_errors = true;
        break;
      case ':':
        err << "Missing required argument for option.\n\n";
        Usage(out);
        return ParseResult::kExitFailure;
      case '?':
        // An unknown long option has no option character; its text names it instead.
        err << "Unrecognized option: ";
        if (optopt != 0) {
          err << static_cast<char>(optopt);
        } else if (optind > 0 && optind <= argc) {
          err << argv[optind - 1];
        }
        err << "\n\n";
        Usage(out);
        return ParseResult::kExitFailure;
      default:
        err << "Unexpected option: " << static_cast<char>(c) << "\n\n";
        Usage(out);
        return ParseResult::kExitFailure;
    }
  }
  return ParseResult::kRun;
}

void Release(std::unique_ptr<NimbraAuthenticator> authenticator, std::ostream& out) {
  out << "Releasing Nimbra\n";
  authenticator->Release().get();
  authenticator.reset();
}

void CountFailure(const Options& options, Counters* counters) {
  if (options.ignore_errors) return;
  if (counters->failed > kMaxFailedSets - 1) counters->aborted = true;
  ++counters->failed;
}

// The hardware buffers of a set, kept for the next one (refilled in place instead of being made,
// mapped and faulted in anew).
struct SetBuffers {
  SimpleHardwareBuffer flood_left;
  SimpleHardwareBuffer flood_right;
  SimpleHardwareBuffer dot_right;
  SimpleHardwareBuffer dot_left;
  SimpleHardwareBuffer calibration;
};

// The names in the input directory when the run starts, so that the 10000 set numbers are not
// each looked up with stat; nullopt when the directory cannot be listed (then every number is).
std::optional<std::unordered_set<std::string>> ListInputDirectory(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::unordered_set<std::string> names;
  while (const dirent* entry = readdir(dir)) names.insert(entry->d_name);
  closedir(dir);
  return names;
}

// Ends the line of the set whose debug files the writer is writing while the next set loads and
// runs (its beginning is printed) with the outcome of the write, and counts it. `done`: whether
// that set's operation counted as done.
void CompletePendingSet(const Options& options, bool done, DebugDataWriter* writer,
                        std::ostream& out, std::ostream& err, Counters* counters) {
  if (!writer->pending()) return;
  if (!writer->Finish(err)) {
    out << "failed (writing debug data to file system) ";
    CountFailure(options, counters);
  } else if (done) {
    ++counters->passed;
    out << "passed";
  } else {
    CountFailure(options, counters);
  }
  out << "\n" << std::flush;
}

// What one set prints while the set before it is still pending, in the order printed to either
// stream, and passed on once that set's line is complete: the output is the same as when the sets
// run one after the other.
class SetTranscript {
 public:
  SetTranscript() : out_buffer_(this, false), err_buffer_(this, true), out_(&out_buffer_),
                    err_(&err_buffer_) {}
  SetTranscript(const SetTranscript&) = delete;
  SetTranscript& operator=(const SetTranscript&) = delete;

  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }

  void Replay(std::ostream& out, std::ostream& err) {
    if (pieces_.empty()) return;
    for (const auto& [to_err, text] : pieces_) (to_err ? err : out) << text;
    pieces_.clear();
    out << std::flush;
  }

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(SetTranscript* owner, bool to_err) : owner_(owner), to_err_(to_err) {}

   protected:
    int_type overflow(int_type c) override {
      if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
      const char ch = traits_type::to_char_type(c);
      owner_->Append(to_err_, &ch, 1);
      return c;
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
      owner_->Append(to_err_, data, static_cast<size_t>(size));
      return size;
    }

   private:
    SetTranscript* const owner_;
    const bool to_err_;
  };

  void Append(bool to_err, const char* data, size_t size) {
    if (pieces_.empty() || pieces_.back().first != to_err) pieces_.emplace_back(to_err, "");
    pieces_.back().second.append(data, size);
  }

  std::vector<std::pair<bool, std::string>> pieces_;
  Buffer out_buffer_;
  Buffer err_buffer_;
  std::ostream out_;
  std::ostream err_;
};

// One set: loads it, runs the operation, fetches the attempt's debug entry and starts writing
// its files, which go on while the next set loads and runs. Sets whose flood-left image does not
// exist are skipped silently. The set before it, when still pending, is completed before this
// set's entry is fetched (so its files are complete by then) or before this set is counted,
// whichever comes first; a set whose failure would end the run is completed at once, so that no
// set runs after the one that aborts.
void ProcessImageSet(int index, const Options& options, NimbraAuthenticator* authenticator,
                     const std::optional<std::unordered_set<std::string>>& listing,
                     SetBuffers* buffers, DebugDataWriter* writer, bool* pending_done,
                     std::ostream& out, std::ostream& err, Counters* counters) {
  const std::string& in = options.input_directory;
  if (listing.has_value() &&
      listing->count(CreateInputFileName(kFloodLeft, index, kImageSetFieldWidth)) == 0) {
    return;
  }
  const std::string flood_left_path = CreateInputFilePath(in, kFloodLeft, index);
  struct stat st;
  if (stat(flood_left_path.c_str(), &st) != 0) return;

  // Until the set before is complete this set's output waits in the transcript.
  SetTranscript transcript;
  std::ostream* set_out = writer->pending() ? &transcript.out() : &out;
  std::ostream* set_err = writer->pending() ? &transcript.err() : &err;
  const auto complete_previous = [&] {
    CompletePendingSet(options, *pending_done, writer, out, err, counters);
    transcript.Replay(out, err);
    set_out = &out;
    set_err = &err;
  };

  WriteImageSetField(index, kImageSetFieldWidth, set_out);
  *set_out << ": ";

  SimpleHardwareBuffer& flood_left = buffers->flood_left;
  SimpleHardwareBuffer& flood_right = buffers->flood_right;
  SimpleHardwareBuffer& dot_right = buffers->dot_right;
  SimpleHardwareBuffer& dot_left = buffers->dot_left;
  SimpleHardwareBuffer& calibration = buffers->calibration;
  bool use_for_enrollment = true;
  bool failed = false;
  if (!LoadInputsFromFileSystem(flood_left_path, CreateInputFilePath(in, kFloodRight, index),
                                CreateInputFilePath(in, kDotRight, index),
                                CreateInputFilePath(in, kDotLeft, index),
                                CreateInputFilePath(in, kCalibration, index), &flood_left,
                                &flood_right, &dot_right, &dot_left, &calibration, *set_err) ||
      !ParseExtraParamsFile(CreateInputFilePath(in, kExtraParams, index), &use_for_enrollment,
                            *set_err)) {
    *set_out << "failed (loading inputs from file system) ";
    failed = true;
  } else {
    PelorinResult result;
    bool done = false;
    if (use_for_enrollment) {
      const NimbraAuthenticator::Hat hat(std::vector<uint8_t>(kHatSize, 0));
      PelorinPose pose;
      result = authenticator->Enroll(dot_left.GetIonFd(), dot_right.GetIonFd(),
                                     flood_left.GetIonFd(), flood_right.GetIonFd(), &pose,
                                     calibration.GetIonFd(), hat);
      done = result.status == kStatusOk;
      if (!done) {
        *set_err << "Failed to enroll image set\n";
        *set_out << "failed (pelorin operation) ";
      }
    } else {
      result = authenticator->Authenticate(
          dot_left.GetIonFd(), dot_right.GetIonFd(), flood_left.GetIonFd(), flood_right.GetIonFd(),
          kProfileId, calibration.GetIonFd(), kNoAuxiliaryFd, kFrameSelectionTimeMs, kChallenge,
          NimbraAuthenticator::VerificationToken());
      // Against the empty profile the pipeline can only end in a match decision: rejected, or
      // locked out once the rejections add up.
      done = result.status == kStatusRejected || result.status == kStatusLockedOut;
      if (!done) *set_out << "failed (pelorin operation) ";
    }

    complete_previous();
    PelorinDebugEntry entry;
    // Erased on fetch: the client's cache would otherwise keep every attempt of the run, images
    // included, until the process ends.
    if (!result.debug_handle.has_value() ||
        authenticator->GetDebugInfo(*result.debug_handle, &entry, /*erase=*/true) != 0) {
      out << "failed (fetching debug info) ";
      failed = true;
    } else {
      const std::string base = options.output_directory + "/";
      writer->Start(base + CreateDebugDataFileName(index, false),
                    base + CreateDebugDataFileName(index, true), std::move(entry));
      *pending_done = done;
      if (!options.ignore_errors && counters->failed >= kMaxFailedSets) {
        CompletePendingSet(options, done, writer, out, err, counters);
      }
      return;
    }
  }
  complete_previous();
  if (failed) CountFailure(options, counters);
  out << "\n" << std::flush;
}

}  // namespace

void Usage(std::ostream& out) { out << kUsageText; }

int Run(int argc, char* argv[], const AuthenticatorFactory& factory, std::ostream& out,
        std::ostream& err) {
  Options options;
  switch (ParseOptions(argc, argv, out, err, &options)) {
    case ParseResult::kRun:
      break;
    case ParseResult::kExitSuccess:
      return 0;
    case ParseResult::kExitFailure:
      return 1;
  }
  if (options.input_directory.empty()) {
    err << "An input directory is required.\n" << std::flush;
    return 1;
  }
  if (options.output_directory.empty()) {
    err << "An output directory is required.\n" << std::flush;
    return 1;
  }

  // A missing input directory is not the same as one without sets.
  struct stat input;
  const bool exists = stat(options.input_directory.c_str(), &input) == 0;
  if (!exists || !S_ISDIR(input.st_mode)) {
    err << "The input directory " << options.input_directory
        << " cannot be read: " << strerror(exists ? ENOTDIR : errno) << "\n" << std::flush;
    return 1;
  }

  out << "Input directory: " << options.input_directory << "\n";
  out << "Output directory: " << options.output_directory << "\n";

  const auto start = std::chrono::steady_clock::now();
  CHECK(factory != nullptr);
  std::unique_ptr<NimbraAuthenticator> authenticator = factory();
  CHECK(authenticator != nullptr);
  authenticator->SetDebugLevel(NimbraAuthenticator::kDebugFull);

  out << "Initializing Nimbra\n" << std::flush;
  PelorinFeatures features;
  features.gaze_detection_enabled = true;
  features.secure_camera_in_use = false;
  if (!authenticator->Initialize(features).get()) {
    err << "Failed to initialize nimbra for face authentication.\n";
    authenticator.reset();
    return 1;
  }

  out << "Clearing embeddings for profile " << static_cast<int>(kProfileId) << "\n";
  if (authenticator->Clear(kProfileId).status != kStatusOk) {
    err << "Failed to clear embeddings\n";
    Release(std::move(authenticator), out);
    return 1;
  }

  Counters counters;
  {
    SetBuffers buffers;
    DebugDataWriter writer;
    bool pending_done = false;  // of the set whose files the writer is writing
    const std::optional<std::unordered_set<std::string>> listing =
        ListInputDirectory(options.input_directory);
    for (int index = kFirstImageSet; index <= kLastImageSet && !counters.aborted; ++index) {
      ProcessImageSet(index, options, authenticator.get(), listing, &buffers, &writer,
                      &pending_done, out, err, &counters);
    }
    CompletePendingSet(options, pending_done, &writer, out, err, &counters);
  }

  if (counters.passed > 0) {
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    out << "Average time per image set: "
        << static_cast<int64_t>(elapsed.count() / counters.passed) << "ms.\n";
  }
  out << "Processed " << counters.passed << " image sets.\n";
  if (counters.aborted) err << "Processing aborted due to too many errors.\n";

  Release(std::move(authenticator), out);
  out << std::flush;
  err << std::flush;
  return counters.aborted || counters.passed == 0 ? 1 : 0;
}

}  // namespace test
}  // namespace pelorin
}  // namespace nimbra
