// Calibrates a stereo camera through a TrustZone application, either with one command or as a
// series of stages whose feature matches a shared library then solves in this process. The owner
// loads the factory calibration, the solver and the application first. Each use is an invocation
// that fills the application's shared buffer, sends its commands from a thread of its own and
// hands out the answer once the caller has joined it. Statistics and the result file go through a
// pool, apart from the run. The QSEECom function table and the solver are shared by the whole
// process behind one mutex.
#define LOG_TAG "BiometricsFace@1.0"

#include "biometrics/face/hardware/autocal.h"

#include <android-base/logging.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "biometrics/face/hardware/stereo_calibration.h"
#include "biometrics/face/util/system_props.h"

namespace android {
namespace biometrics {
namespace face {

namespace {

using ::android::frameworks::stats::V1_0::IStats;
using ::android::frameworks::stats::V1_0::VendorAtom;

constexpr char kAppName[] = "autocal";
// Has to hold the request and the longest response behind it: 512 + 16896 = 17408 bytes.
constexpr int kAppSharedBufferSize = 18348;
constexpr char kCandrelLibrary[] = "libcandrel.so";
// One byte for each pixel of a 640 by 480 image; all four images of a request share this size.
constexpr uint32_t kImageSize = 307200;
constexpr std::chrono::seconds kAppReloadInterval(31);
constexpr uint32_t kRequestLength = 512;
constexpr uint32_t kResponseOffset = 512;
constexpr uint32_t kResponseLength = 512;
// The 464-byte response record plus up to 16432 match bytes: 464 + 16432 = 16896.
constexpr uint32_t kMatchesResponseLength = 16896;
constexpr int kFirstStage = 2;
constexpr int kLastStage = 15;
constexpr int kLastExtendedStage = 17;
constexpr int64_t kStatusSuccess = 1;
constexpr int64_t kStatusMore = -1;
// Far above any real set of matches; a larger total from the secure world is not believed.
constexpr int32_t kMaxMatchBytes = 4 * 1024 * 1024;
constexpr char kStatsDomain[] = "com.qelvar.vopel";
constexpr int32_t kCalibrationAtomId = 100017;

// Request layout.
constexpr size_t kCommandOffset = 0;
// Four 8-byte words, one per image, at 8, 16, 24 and 32; they end at 40, where the image size
// begins.
constexpr size_t kImageWordOffset = 8;
constexpr size_t kImageSizeOffset = 40;
// The calibration takes 432 bytes, so it ends at 476, inside the 512-byte request.
constexpr size_t kCalibrationOffset = 44;

using AutocalibrateFunction = int (*)(const _calibration*, const uint8_t*, uint32_t,
                                      _calibration*);

// Loaded once from the operation thread and only read afterwards; the lock keeps later loads
// (a retried library) and the runs' reads apart.
struct ProcessWide {
  std::mutex mutex;
  QSEEComAPI api;
  // Set after a successful load only, so that a failed one is tried again by the next
  // LoadTrustZoneApp.
  bool qseecom_loaded = false;
  // Kept even when the symbol lookup fails; a later LoadCandrel then repeats the lookup without
  // opening the library again.
  void* candrel = nullptr;
  AutocalibrateFunction autocalibrate = nullptr;
  bool candrel_loaded = false;
};

ProcessWide& Shared() {
  // Not deleted, so threads still running while the process exits can go on using the mutex and
  // the table.
  static ProcessWide* shared = new ProcessWide();
  return *shared;
}

// Hands out a copy, so that callers can make long calls into the secure world without holding the
// lock.
QSEEComAPI SharedApi() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  return Shared().api;
}

AutocalibrateFunction SharedSolver() {
  std::lock_guard<std::mutex> lock(Shared().mutex);
  return Shared().candrel_loaded ? Shared().autocalibrate : nullptr;
}

// Touches the first 8 bytes alone; the image words, size and calibration stay in place when the
// split pipeline moves on to its next command.
void WriteCommand(unsigned char* request, uint64_t code) {
  memcpy(request + kCommandOffset, &code, sizeof(code));
}

// Copies the 307200 bytes of `image` into a new ION buffer: the proxy's own bytes, or those of
// the camera image behind its descriptor.
bool CopyImage(const ImageProxy& image, ion_info* out) {
  const ImageProxy::ImageBuffer& buffer = image.GetImageBuffer();
  if (!buffer.empty()) {
    // The request carries a single size for all images, so a buffer of another length cannot be
    // described to the application.
    if (buffer.SizeInBytes() != kImageSize) {
      LOG(ERROR) << "Autocal image has " << buffer.SizeInBytes() << " bytes, not " << kImageSize;
      return false;
    }
    return qsecom_ion_realloc(out, const_cast<uint8_t*>(buffer.Data()), buffer.SizeInBytes()) ==
           0;
  }
  int fd = -1;
  if (!image.GetIonFd(&fd) || fd < 0) {
    LOG(ERROR) << "Autocal image has no buffer";
    return false;
  }
  void* mapping = mmap(nullptr, kImageSize, PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) {
    PLOG(ERROR) << "Cannot map autocal image";
    return false;
  }
  // The copy has to be finished before the mapping goes away, hence the result is held in a
  // variable across munmap.
  const bool ok = qsecom_ion_realloc(out, mapping, kImageSize) == 0;
  munmap(mapping, kImageSize);
  return ok;
}

}  // namespace

// --- AutoCalibrationInvocation ---

AutoCalibrationInvocation::AutoCalibrationInvocation(AutoCalibration* owner,
                                                     const NirFrame* frame,
                                                     QSEECom_handle* app_handle, bool secure_path,
                                                     bool split, bool extended_split,
                                                     const _calibration& factory_calibration)
    : owner_(owner),
      split_(split),
      extended_split_(extended_split),
      secure_path_(secure_path),
      app_handle_(app_handle),
      frame_(frame),
      factory_calibration_(factory_calibration),
      result_path_(owner != nullptr ? owner->result_path() : std::string()),
      stats_pool_(std::make_unique<thread::ThreadPool>(1)) {
  stats_pool_->StartWorkers(false);
  // The service lookup runs on the pool, so the constructor does not wait for it. The later
  // LogCalibration tasks use the same pool and find either a client or null.
  stats_pool_->Schedule([this] {
    stats_client_ = IStats::tryGetService("default");
    if (stats_client_ == nullptr) LOG(ERROR) << "Unable to connect to Stats HAL from autocal";
  });
}

AutoCalibrationInvocation::~AutoCalibrationInvocation() {
  // The order matters: the run may still schedule pool tasks, so it is joined first, and those
  // tasks use the statistics client, so the pool goes before the client is cleared.
  if (thread_ != nullptr && thread_->joinable()) thread_->join();
  stats_pool_.reset();
  stats_client_.clear();
}

void AutoCalibrationInvocation::Start(AutocalibrationAppCommandCode code) {
  // WaitForResult clears the thread, so an invocation can be started again after each wait but not
  // while a run is unjoined, even if that run has already ended.
  CHECK(!thread_);
  thread_ = std::make_unique<std::thread>([this, code] { Run(&response_, code); });
}

bool AutoCalibrationInvocation::WaitForResult() {
  // Nothing to wait for: not started yet, or already joined by an earlier call.
  if (thread_ == nullptr || !thread_->joinable()) return false;
  thread_->join();
  // An empty pointer is what lets Start and the two getters pass their checks.
  thread_.reset();
  return result_;
}

_calibration AutoCalibrationInvocation::GetLatestCalibrationResult() const {
  // Run writes the response from its own thread, so reading it before the join would be a data
  // race.
  CHECK(!thread_);
  return response_.calibration;
}

AutoCalResponse AutoCalibrationInvocation::GetLatestResponse() const {
  CHECK(!thread_);
  return response_;
}

// Entries of `owned` are filled only for buffers allocated here; borrowed descriptors appear in
// `fds` alone. On failure the buffers made so far stay in `owned`, and Run frees them.
bool AutoCalibrationInvocation::PrepareBuffers(AutocalibrationAppCommandCode code,
                                               ion_info owned[4], int fds[4]) {
  if (frame_ == nullptr) {
    for (int i = 0; i < 4; ++i) {
      if (qsecom_ion_zalloc(&owned[i], kImageSize) != 0) return false;
      fds[i] = owned[i].data_fd;
    }
  } else {
    const ImageProxy* images[4] = {&frame_->dot_left, &frame_->dot_right, &frame_->flood_left,
                                   &frame_->flood_right};
    for (int i = 0; i < 4; ++i) {
      if (code == kAutocalStashBbox && i == 0) continue;  // the payload takes its place
      // The frame's own descriptors are passed on without mapping or copying, so the frame must
      // keep them open until the run ends.
      if (secure_path_) {
        if (!images[i]->GetIonFd(&fds[i]) || fds[i] < 0) {
          LOG(ERROR) << "Autocal image has no buffer";
          return false;
        }
      } else {
        if (!CopyImage(*images[i], &owned[i])) return false;
        fds[i] = owned[i].data_fd;
      }
    }
  }
  if (code == kAutocalStashBbox) {
    // The payload buffer belongs to the owner and is reused by later runs, so it is not entered in
    // `owned`.
    fds[0] = owner_->GetSecureAutocalPayload().data_fd;
    if (fds[0] < 0) return false;
  }
  return true;
}

// Fills the request once, sends one command or the whole split series, frees the image buffers and
// only then judges the outcome. `out` is written on success alone, so a failed run leaves the
// earlier response as it was.
void AutoCalibrationInvocation::Run(AutoCalResponse* out, AutocalibrationAppCommandCode code) {
  if (app_handle_ == nullptr) {
    LOG(ERROR) << "Autocal not loaded yet! Missing call to LoadDependencies?\n";
    return;
  }
  if (out == nullptr) {
    fprintf(stderr, "no result pointer!\n");
    LOG(ERROR) << "No result pointer!\n";
    return;
  }
  const QSEEComAPI api = SharedApi();
  unsigned char* request = app_handle_->ion_sbuffer;
  if (api.send_modified_cmd_64 == nullptr || request == nullptr) {
    LOG(ERROR) << "Autocal not loaded yet! Missing call to LoadDependencies?\n";
    return;
  }
  unsigned char* response_area = request + kResponseOffset;

  WriteCommand(request, code);
  memcpy(request + kImageSizeOffset, &kImageSize, sizeof(kImageSize));
  memcpy(request + kCalibrationOffset, &factory_calibration_, sizeof(factory_calibration_));
  if (code == kAutocalFull) {
    const _calibration before = factory_calibration_;
    // Scheduled before anything is sent, so the factory values are reported even when the run
    // fails later. The copy gives the task values of its own.
    stats_pool_->Schedule([this, before] { LogCalibration(before, true); });
  }
  memset(request + kImageWordOffset, 0, 4 * sizeof(uint64_t));

  ion_info owned[4];
  int fds[4] = {-1, -1, -1, -1};
  // A failure is noted rather than returned at once, because buffers already allocated still have
  // to reach the release loop below.
  const bool buffers_ready = PrepareBuffers(code, owned, fds);
  QSEECom_ion_fd_info table = {};
  for (int i = 0; i < 4; ++i) {
    table.data[i].fd = fds[i] >= 0 ? fds[i] : 0;
    // Pairs each descriptor with the place of its image word in the request, for example image 2
    // with offset 8 + 8 * 2 = 24.
    table.data[i].cmd_buf_offset = static_cast<uint32_t>(kImageWordOffset + 8 * i);
  }

  AutoCalResponse response = {};
  int error = 0;             // a failed send or solver
  bool malformed = false;    // sizes from the secure world that cannot be right
  auto send = [&](uint32_t response_length) {
    int result = api.send_modified_cmd_64(app_handle_, request, kRequestLength, response_area,
                                          response_length, &table);
    // The checks and the later use work on this local copy, so they see the same sizes even if the
    // shared buffer changes. The copy is made after a failed send too, so callers look at the
    // error before the status.
    memcpy(&response, response_area, sizeof(response));
    return result;
  };

  if (!buffers_ready) {
    LOG(ERROR) << "Couldn't prepare the autocal image buffers";
    // Takes the exit that does not touch the application: no command was sent, so there is no
    // reason to reload it.
    malformed = true;
  } else if (!split_ || code != kAutocalFull) {
    error = send(kResponseLength);
  } else {
    LOG(INFO) << "Run split pipeline in autocal TZ app with multiple commands:";
    const int last_stage = extended_split_ ? kLastExtendedStage : kLastStage;
    // Stages 2 to 15, or to 17 when extended, with only the command word rewritten between them. A
    // status of -1 asks for the next stage; 1, 0 or any other value ends the loop early.
    for (int stage = kFirstStage; stage <= last_stage; ++stage) {
      WriteCommand(request, static_cast<uint64_t>(stage));
      error = send(kResponseLength);
      if (error != 0) break;
      LOG(INFO) << "Autocal command = " << stage << ", status = " << response.status;
      if (response.status != kStatusMore) break;
    }
    // The plain split run still needs the matches, whether its last stage said 1 or -1. An
    // extended run takes its calibration straight from the last stage's answer and therefore needs
    // status 1 there.
    if (error == 0 && !extended_split_ &&
        (response.status == kStatusSuccess || response.status == kStatusMore)) {
      std::vector<uint8_t> matches;
      size_t offset = 0;
      // Written once; the same command is sent again for each further packet.
      WriteCommand(request, kAutocalFeatureMatches);
      while (true) {
        error = send(kMatchesResponseLength);
        if (error != 0) break;
        LOG(INFO) << "Autocal command = " << kAutocalFeatureMatches
                  << ", status = " << response.status;
        if (response.status != kStatusSuccess && response.status != kStatusMore) break;
        const int32_t total = response.total_serialized_matches_bytes;
        const int32_t packet = response.serialized_matches_bytes_in_packet;
        const int32_t struct_size = response.response_struct_size;
        // Every size is checked before it is used for an allocation or a copy. A packet of 16432
        // bytes behind a 464-byte record just fits, one of 16433 does not. The sum is made in 64
        // bits so that a huge record size cannot wrap, and the total must stay what the first
        // packet announced.
        if (total <= 0 || packet <= 0 || struct_size <= 0 || total > kMaxMatchBytes ||
            static_cast<int64_t>(struct_size) + packet > kMatchesResponseLength ||
            (offset > 0 && static_cast<size_t>(total) != matches.size()) ||
            offset + static_cast<size_t>(packet) > static_cast<size_t>(total)) {
          LOG(ERROR) << "Malformed autocal matches packet: total " << total << ", packet "
                     << packet << ", struct size " << struct_size << ", offset " << offset;
          malformed = true;
          break;
        }
        // Each accepted packet has at least one byte, so the offset is zero for the first one only
        // and the buffer is sized once. 2060 matches give 32964 bytes, arriving as 16432, 16432
        // and 100.
        if (offset == 0) matches.resize(static_cast<size_t>(total));
        memcpy(matches.data() + offset, response_area + struct_size, static_cast<size_t>(packet));
        offset += static_cast<size_t>(packet);
        if (response.status == kStatusMore) continue;
        // Success must come with the last byte; otherwise the solver would be given zeros in place
        // of the missing matches.
        if (offset != matches.size()) {
          LOG(ERROR) << "Autocal reported success with " << offset << " of " << matches.size()
                     << " match bytes";
          malformed = true;
          break;
        }
        AutocalibrateFunction autocalibrate = SharedSolver();
        if (autocalibrate == nullptr) {
          LOG(ERROR) << "Autocal solver is not loaded";
          malformed = true;
          break;
        }
        _calibration solved = {};
        const int solver_result = autocalibrate(&factory_calibration_, matches.data(),
                                                static_cast<uint32_t>(matches.size()), &solved);
        if (solver_result != 1) {
          // A solver answer of 0 would look like a successful send, so it becomes -1; other
          // failures keep their own number. Either way the run leaves through the failed-send
          // path, which may reload the application.
          error = solver_result != 0 ? solver_result : -1;
        } else {
          // Only the calibration is replaced; the status stays at the 1 of the last packet, which
          // the check further down requires.
          memcpy(&response.calibration, &solved, sizeof(solved));
        }
        break;
      }
    }
  }

  // Runs after the last send, on the failure paths as well. Entries without an ION descriptor were
  // not allocated by this run.
  for (ion_info& info : owned) {
    if (info.ion_fd >= 0) qsecom_ion_dealloc(&info);
  }

  if (error != 0) {
    LOG(ERROR) << "Error - send_cmd failed: " << error;
    owner_->MaybeReloadTrustZoneApp();
    return;
  }
  if (malformed) return;
  LOG(INFO) << "TrustZone app reported " << response.status << " for command " << code;
  // Also catches a series that ended on -1, where the application wanted more stages than were
  // sent.
  if (response.status != kStatusSuccess) return;
  result_ = true;
  *out = response;
  if (code == kAutocalFull) {
    const _calibration after = response.calibration;
    stats_pool_->Schedule([this, after] {
      LogCalibration(after, false);
      StoreCalibration(after);
    });
  }
}

// Flattens a calibration into 55 values: 3 poses of 6 numbers, 3 sets of intrinsics of 12, and a
// last value that is 1 for the factory calibration and 2 for the new one. The position is the only
// key, so the order must not change.
void AutoCalibrationInvocation::LogCalibration(const _calibration& calibration, bool before) {
  if (stats_client_ == nullptr) {
    LOG(DEBUG) << "Stats client is null";
    return;
  }
  LOG(DEBUG) << "Stats client is not null";
  VendorAtom atom;
  atom.reverseDomainName = kStatsDomain;
  atom.atomId = kCalibrationAtomId;
  std::vector<VendorAtom::Value> values;
  for (const _camera_extrinsics& pose : calibration.extrinsics) {
    for (double t : pose.translation) values.emplace_back().floatValue(static_cast<float>(t));
    for (double r : pose.rotation) values.emplace_back().floatValue(static_cast<float>(r));
  }
  for (const _camera_intrinsics& k : calibration.intrinsics) {
    for (double v : {k.fx, k.fy, k.cx, k.cy, k.k1, k.k2, k.k3, k.p1, k.p2, k.extra}) {
      values.emplace_back().floatValue(static_cast<float>(v));
    }
    values.emplace_back().intValue(k.width);
    values.emplace_back().intValue(k.height);
  }
  values.emplace_back().intValue(before ? 1 : 2);
  atom.values = values;
  LOG(ERROR) << "Dumping autocal";
  auto ret = stats_client_->reportVendorAtom(atom);
  (void)ret.isOk();
}

// Runs on the pool after the result was set, so a failed write costs the file but does not turn
// the run into a failure.
void AutoCalibrationInvocation::StoreCalibration(const _calibration& calibration) {
  if (!StereoCalibration::FromCalibrationStruct(&calibration)
           .WriteAsProto(result_path_.c_str())) {
    LOG(WARNING) << "Couldn't save autocalibration to disk. errno=" << errno
                 << ". It will only be usable by face auth.";
  }
}

// --- AutoCalibration ---

AutoCalibration::AutoCalibration() : AutoCalibration(Options()) {}

AutoCalibration::AutoCalibration(Options options) : options_(std::move(options)) {}

AutoCalibration::~AutoCalibration() {
  UnloadTrustZoneApp();
  if (secure_autocal_payload_.length != 0) qsecom_ion_dealloc(&secure_autocal_payload_);
}

std::chrono::steady_clock::time_point AutoCalibration::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void AutoCalibration::LoadFactoryCalibration() {
  if (factory_calibration_loaded_) return;
  auto loaded = StereoCalibration::LoadFromProto(options_.factory_calibration_path.c_str());
  if (!loaded.first) {
    loaded = StereoCalibration::LoadFromProto(options_.fallback_factory_calibration_path.c_str());
  }
  if (!loaded.first) {
    LOG(ERROR) << "Unable to load calibration from: " << options_.factory_calibration_path;
    LOG(ERROR) << "Unable to load calibration from: "
               << options_.fallback_factory_calibration_path;
    // Returns with the loaded flag still false, so the next call looks for the files again.
    if (SystemProps::GetInstance()->IsCalibrationFileEnforced()) return;
    LOG(INFO) << "Calibration is not enforced, proceeding";
    // An all-zero calibration counts as loaded, so files that appear later are not read by this
    // object.
    memset(&factory_calibration_, 0, sizeof(factory_calibration_));
  } else {
    factory_calibration_ = loaded.second.AsCalibrationStruct();
  }
  factory_calibration_loaded_ = true;
}

void AutoCalibration::LoadCandrel() {
  ProcessWide& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.candrel_loaded) return;
  if (shared.candrel == nullptr) {
    // RTLD_NOW makes missing symbols show up here rather than in the middle of a run;
    // RTLD_NODELETE keeps the code mapped, as the function pointer is used for the rest of the
    // process.
    shared.candrel = dlopen(kCandrelLibrary, RTLD_NOW | RTLD_NODELETE);
    if (shared.candrel == nullptr) {
      LOG(ERROR) << "Failed to load candrel library";
      return;
    }
  }
  shared.autocalibrate =
      reinterpret_cast<AutocalibrateFunction>(dlsym(shared.candrel, "Autocalibrate"));
  if (shared.autocalibrate == nullptr) {
    LOG(ERROR) << "Failed to resolve symbol(s) against candrel library";
    return;
  }
  LOG(INFO) << "Loaded libcandrel.";
  shared.candrel_loaded = true;
}

void AutoCalibration::LoadTrustZoneApp() {
  ProcessWide& shared = Shared();
  QSEEComAPI api;
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    if (!shared.qseecom_loaded) {
      if (!LoadQseeCom(&shared.api)) return;
      shared.qseecom_loaded = true;
    }
    // Copied out so that the lock is not held while the application starts.
    api = shared.api;
  }
  if (app_handle_ != nullptr) return;
  if (StartTrustZoneApp(&api, &app_handle_, kAppName, options_.app_image_path.c_str(),
                        kAppSharedBufferSize) == 0) {
    // Only a successful start moves the time. After a failed reload the interval is still over, so
    // the next failed run tries again at once.
    last_app_start_ = Now();
  } else {
    app_handle_ = nullptr;
    LOG(ERROR) << "Warning: Couldn't start Autocal TrustZone app.";
  }
}

void AutoCalibration::UnloadTrustZoneApp() {
  if (app_handle_ == nullptr) return;
  QSEEComAPI api = SharedApi();
  const int result = api.shutdown_app != nullptr ? api.shutdown_app(&app_handle_) : -1;
  if (result != 0) {
    LOG(ERROR) << "Failed to shutdown app:" << result;
    // Kept, the handle would stop every later load; the secure world owns what is left of it.
    LOG(ERROR) << "Dropping the autocal app handle; the next load starts the app afresh";
  }
  app_handle_ = nullptr;
}

void AutoCalibration::MaybeReloadTrustZoneApp() {
  const auto elapsed = Now() - last_app_start_;
  // Limits restarts when runs keep failing: 30 seconds after the last start nothing happens, at 31
  // the application is shut down and started anew.
  if (elapsed >= kAppReloadInterval) {
    UnloadTrustZoneApp();
    LoadTrustZoneApp();
    return;
  }
  LOG(INFO) << "Not reloading TZ app. Last app start was "
            << std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()
            << "seconds ago.\n";
}

// Loads the factory calibration if needed but not the application; without it the run fails at its
// first check. The invocation keeps the frame pointer, so the frame must outlive the run.
std::unique_ptr<AutoCalibrationInvocation> AutoCalibration::Start(const NirFrame* frame) {
  LoadFactoryCalibration();
  SystemProps* props = SystemProps::GetInstance();
  auto invocation = std::make_unique<AutoCalibrationInvocation>(
      this, frame, app_handle_, props->ShouldUseSecurePath(), props->ShouldSplitAutocal(), false,
      factory_calibration_);
  invocation->Start(kAutocalFull);
  return invocation;
}

bool AutoCalibration::IsSmudgeDetected(const NirFrame& frame) {
  AutoCalibrationInvocation invocation(this, &frame, app_handle_,
                                       SystemProps::GetInstance()->ShouldUseSecurePath(), false,
                                       false, factory_calibration_);
  invocation.Start(kAutocalSmudge);
  // A run that failed measured nothing, so it shows no smudge.
  if (!invocation.WaitForResult()) return false;
  const int64_t smudge = invocation.GetLatestResponse().smudge_value;
  const int64_t threshold = SystemProps::GetInstance()->GetSmudgeDetectionThreshold();
  // Strictly above: 21600 against a threshold of 21600 is no smudge. In 64 bits a threshold beyond
  // the int32 range still compares properly.
  return smudge > threshold;
}

// One invocation sends both commands in turn, payload first. The second goes out whatever the
// first one returned, and the wait between them is what allows the second Start.
void AutoCalibration::MaybeStashImages(const NirFrame& frame) {
  AutoCalibrationInvocation invocation(this, &frame, app_handle_,
                                       SystemProps::GetInstance()->ShouldUseSecurePath(), false,
                                       false, factory_calibration_);
  invocation.Start(kAutocalStashBbox);
  invocation.WaitForResult();
  invocation.Start(kAutocalStashImages);
  invocation.WaitForResult();
}

// A length of zero means not allocated yet. Callers get a copy of the record while the buffer
// stays with this object, which frees it in its destructor, so they must not release it.
ion_info AutoCalibration::GetSecureAutocalPayload() {
  if (secure_autocal_payload_.length == 0) {
    if (qsecom_ion_alloc(&secure_autocal_payload_, kSecureAutocalBufferSize, true) != 0) {
      return ion_info();
    }
    LOG(INFO) << "Secure autocal payload bbox buffer: " << secure_autocal_payload_.data_fd;
  }
  return secure_autocal_payload_;
}

}  // namespace face
}  // namespace biometrics
}  // namespace android
