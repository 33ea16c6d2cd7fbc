#define LOG_TAG "pelorin_sim"

#include "sim/coprocessor/simulated_coprocessor.h"

#include <android-base/file.h>
#include <android-base/logging.h>
#include <android-base/strings.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <utility>

namespace host {

namespace {

constexpr uint32_t kCalibrationSize = 164;
constexpr uint32_t kAuxSize = 4096;
constexpr uint32_t kMaxTokenLength = 4096;
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
};

std::optional<FileId> IdOfPath(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

struct OpenFile {
  int fd;
  FileId id;
};

// Files open in this process: how the driver learns which firmware nodes a client holds. Each
// descriptor is looked at through its link under /proc/self/fd, never through the descriptor
// itself: other threads open and close theirs meanwhile, and the kernel resolves the link on
// its own (a descriptor closed in between simply drops out). The links are looked up relative
// to the listed directory, which spares a walk of the whole path per descriptor.
std::vector<OpenFile> OpenFiles() {
  std::vector<OpenFile> files;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return files;
  const int dir_fd = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 0 || fd > INT_MAX || fd == dir_fd) continue;
    struct stat st;
    if (fstatat(dir_fd, entry->d_name, &st, 0) == 0) {
      files.push_back({static_cast<int>(fd), {st.st_dev, st.st_ino}});
    }
  }
  closedir(dir);
  return files;
}

std::vector<int> DescriptorsOn(const std::vector<OpenFile>& files, const std::optional<FileId>& id) {
  std::vector<int> fds;
  if (!id.has_value()) return fds;
  for (const OpenFile& file : files) {
    if (file.id == *id) fds.push_back(file.fd);
  }
  return fds;
}

// Reads exactly `size` bytes from the start of the buffer behind `fd` into `*out`, whose storage
// is reused (what it held before is overwritten or the read fails).
bool ReadBuffer(int64_t fd, uint32_t size, std::vector<uint8_t>* out) {
  if (fd < 0 || fd > INT_MAX) return false;
  out->resize(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(static_cast<int>(fd), out->data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One boot's seed: challenges must not repeat from one boot to the next.
uint64_t DrawSeed() {
  std::random_device device("/dev/urandom");
  return (static_cast<uint64_t>(device()) << 32) | device();
}

class SimulatedDriverAdapter : public nimbra::NimbraDriverAdapter {
 public:
  explicit SimulatedDriverAdapter(std::function<int(int, unsigned long, unsigned long, bool)> ioctl)
      : ioctl_(std::move(ioctl)) {}
  int CallIoctl(int fd, unsigned long request) override { return ioctl_(fd, request, 0, false); }
  int CallIoctl(int fd, unsigned long request, unsigned long arg) override {
    return ioctl_(fd, request, arg, true);
  }

 private:
  std::function<int(int, unsigned long, unsigned long, bool)> ioctl_;
};

}  // namespace

std::vector<FirmwareImage> DefaultFirmwareImages() {
  return {{"pelorin_fw_e1", 0x00010005u, 1}, {"pelorin_fw_e2", 0x00020003u, 2}};
}

AuthTokenKey DefaultAuthTokenKey() {
  AuthTokenKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
  return key;
}

VerificationKey DefaultVerificationKey() {
  VerificationKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x3C + 11 * i);
  return key;
}

class SimulatedCoprocessor::Core {
 public:
  explicit Core(SimulatedCoprocessorOptions options)
      : options_(std::move(options)),
        seed_(options_.seed.has_value() ? *options_.seed : DrawSeed()),
        firmware_(options_.auth_token_key, options_.verification_key, seed_, options_.dump_images),
        evaluation_tokens_(options_.evaluation_tokens) {
    LOG(INFO) << "co-processor seed 0x" << std::hex << seed_;
  }

  int Ioctl(int fd, unsigned long request, unsigned long arg, bool has_arg);

  mutable std::mutex mutex_;
  const SimulatedCoprocessorOptions options_;
  const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
  uint64_t seed_;
  SimulatedFirmware firmware_;
  std::deque<CoprocessorFault> faults_;
  std::deque<ReceivedRequest> received_;
  uint64_t received_count_ = 0;

  void ObserveFirmwareNodes();
  const FirmwareImage* Running() const {
    if (secondary_.image.has_value()) return &*secondary_.image;
    if (primary_.image.has_value()) return &*primary_.image;
    return nullptr;
  }
  bool initialized_ = false;
  bool evaluation_tokens_;
  std::chrono::nanoseconds firmware_time_{0};

 private:
  struct Subsystem {
    bool booted = false;
    off_t boot_number = 0;
    std::optional<FirmwareImage> image;  // empty when the selected name is no known firmware
  };
  void ObserveSubsystem(const std::vector<int>& fds, const std::string& selection_path,
                        Subsystem* subsystem, bool* stopped);

  std::optional<FirmwareImage> Selected(const std::string& selection_path) const;
  std::optional<CoprocessorFault> TakeFault(unsigned long request, uint8_t op_code);
  void Record(ReceivedRequest* received);
  int Refuse(ReceivedRequest* received, int error, const char* why);
  int Succeed(ReceivedRequest* received);
  int Init(unsigned long arg, bool owned, ReceivedRequest* received);
  int Start(unsigned long arg, bool owned, const std::optional<CoprocessorFault>& fault,
            ReceivedRequest* received);
  int GetLogs(unsigned long arg, ReceivedRequest* received);
  int GetDebugData(unsigned long arg, const std::optional<CoprocessorFault>& fault,
                   ReceivedRequest* received);

  bool HoldsGrant(int fd, uint64_t grant);

  Subsystem primary_;
  Subsystem secondary_;
  uint64_t bound_grant_ = 0;  // the grant whose holder's descriptor is marked
  uint64_t init_flags_ = 0;
  off_t boots_ = 0;
  std::string last_log_;
  std::optional<std::vector<uint8_t>> last_dump_;
  // The images of the request being answered, kept for the next one so that every request does
  // not allocate and fault in a megabyte anew.
  NirImageSet images_;
};

std::optional<FirmwareImage> SimulatedCoprocessor::Core::Selected(const std::string& selection_path) const {
  std::string name;
  if (!android::base::ReadFileToString(selection_path, &name, true)) return std::nullopt;
  name = android::base::Trim(name);
  for (const FirmwareImage& image : options_.firmware) {
    if (image.name == name) return image;
  }
  LOG(DEBUG) << "no firmware named '" << name << "' (" << selection_path << ")";
  return std::nullopt;
}

// A subsystem runs while a descriptor on its node is open. The open file a boot belongs to is
// marked by moving its offset to the boot's number (the client never reads the node), so that a
// node closed and opened again between two requests is seen as a new boot with a new selection.
void SimulatedCoprocessor::Core::ObserveSubsystem(const std::vector<int>& fds, const std::string& selection_path,
                                                  Subsystem* subsystem, bool* stopped) {
  bool same_boot = false;
  for (int fd : fds) {
    if (subsystem->booted && lseek(fd, 0, SEEK_CUR) == subsystem->boot_number) same_boot = true;
  }
  if (same_boot) {
    // A descriptor opened while the firmware runs joins that boot.
    for (int fd : fds) lseek(fd, subsystem->boot_number, SEEK_SET);
    return;
  }
  if (subsystem->booted) {
    *subsystem = Subsystem{};
    *stopped = true;
  }
  if (fds.empty()) return;
  subsystem->booted = true;
  subsystem->boot_number = ++boots_;
  subsystem->image = Selected(selection_path);
  for (int fd : fds) lseek(fd, subsystem->boot_number, SEEK_SET);
}

void SimulatedCoprocessor::Core::ObserveFirmwareNodes() {
  const std::vector<OpenFile> files = OpenFiles();
  bool primary_stopped = false, secondary_stopped = false;
  ObserveSubsystem(DescriptorsOn(files, IdOfPath(options_.primary_node_path)), options_.primary_selection_path,
                   &primary_, &primary_stopped);
  ObserveSubsystem(DescriptorsOn(files, IdOfPath(options_.secondary_node_path)),
                   options_.secondary_selection_path, &secondary_, &secondary_stopped);
  if (primary_stopped) {
    initialized_ = false;
    init_flags_ = 0;
    firmware_.OnPrimaryShutdown();
  }
}

std::optional<CoprocessorFault> SimulatedCoprocessor::Core::TakeFault(unsigned long request, uint8_t op_code) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->request != 0 && it->request != request) continue;
    if (it->op_code != 0 && (request != kPelorinIocStart || it->op_code != op_code)) continue;
    CoprocessorFault fault = std::move(*it);
    faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

void SimulatedCoprocessor::Core::Record(ReceivedRequest* received) {
  received_.push_back(std::move(*received));
  ++received_count_;
  if (received_.size() > SimulatedCoprocessor::kReceivedKept) received_.pop_front();
}

int SimulatedCoprocessor::Core::Refuse(ReceivedRequest* received, int error, const char* why) {
  LOG(DEBUG) << "request 0x" << std::hex << received->request << std::dec << " refused: " << why;
  received->error_number = error;
  Record(received);
  errno = error;
  return -1;
}

int SimulatedCoprocessor::Core::Succeed(ReceivedRequest* received) {
  Record(received);
  return 0;
}

int SimulatedCoprocessor::Core::Ioctl(int fd, unsigned long request, unsigned long arg, bool has_arg) {
  // Asked before taking the lock: the manager answers from its own threads.
  const uint64_t grant = options_.access_grant ? options_.access_grant() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  ReceivedRequest received;
  received.request = request;

  struct stat st;
  if (fstat(fd, &st) != 0) return Refuse(&received, EBADF, "descriptor not open");
  const std::optional<FileId> driver = IdOfPath(options_.driver_path);
  if (!driver.has_value() || !(FileId{st.st_dev, st.st_ino} == *driver)) {
    return Refuse(&received, ENOTTY, "descriptor is not the driver node");
  }
  switch (request) {
    case kPelorinIocInit:
    case kPelorinIocStart:
    case kPelorinIocGetLogs:
    case kPelorinIocGetDebugData:
      if (!has_arg || arg == 0) return Refuse(&received, EFAULT, "no argument");
      break;
    case kPelorinIocCleanup:
      break;
    default:
      return Refuse(&received, ENOTTY, "unknown request");
  }
  // What runs matters to the requests that reach the firmware; the text log and the dump are
  // the driver's copies of the latest answer, so the (costly) look at the open nodes waits for
  // the next request that needs it.
  const bool to_firmware = request != kPelorinIocGetLogs && request != kPelorinIocGetDebugData;
  if (to_firmware) ObserveFirmwareNodes();
  const bool owned = to_firmware && HoldsGrant(fd, grant);
  uint8_t op_code = 0;
  if (request == kPelorinIocStart) std::memcpy(&op_code, reinterpret_cast<const uint8_t*>(arg) + 1, 1);
  const std::optional<CoprocessorFault> fault = TakeFault(request, op_code);
  if (fault.has_value() && fault->error_number != 0) {
    if (request == kPelorinIocStart) {
      uint8_t bytes[kStartRecordSize];
      std::memcpy(bytes, reinterpret_cast<const void*>(arg), kStartRecordSize);
      received.start = DecodeStartRecord(bytes);
    }
    return Refuse(&received, fault->error_number, "scripted");
  }

  switch (request) {
    case kPelorinIocInit:
      return Init(arg, owned, &received);
    case kPelorinIocStart:
      return Start(arg, owned, fault, &received);
    case kPelorinIocCleanup:
      if (!owned) return Refuse(&received, EBUSY, "no ownership");
      initialized_ = false;
      return Succeed(&received);
    case kPelorinIocGetLogs:
      return GetLogs(arg, &received);
    default:
      return GetDebugData(arg, fault, &received);
  }
}

// The holder's descriptor is marked through its offset (the client never reads the driver
// node), which every descriptor duplicated from it shares and no other open of the node has.
bool SimulatedCoprocessor::Core::HoldsGrant(int fd, uint64_t grant) {
  if (grant == 0) return false;
  const off_t mark = static_cast<off_t>(grant & 0x3FFFFFFFFFFFFFFFull);
  if (bound_grant_ != grant) {
    if (lseek(fd, mark, SEEK_SET) != mark) return false;
    bound_grant_ = grant;
    return true;
  }
  return lseek(fd, 0, SEEK_CUR) == mark;
}

int SimulatedCoprocessor::Core::Init(unsigned long arg, bool owned, ReceivedRequest* received) {
  std::memcpy(&received->init_flags, reinterpret_cast<const void*>(arg), sizeof(uint64_t));
  if (Running() == nullptr) return Refuse(received, ENODEV, "no firmware running");
  if (!owned) return Refuse(received, EBUSY, "no ownership");
  if ((received->init_flags & ~(kInitGazeDetectionDisabled | kInitSecureCamera)) != 0) {
    return Refuse(received, EINVAL, "unknown init flags");
  }
  initialized_ = true;
  init_flags_ = received->init_flags;
  return Succeed(received);
}

int SimulatedCoprocessor::Core::Start(unsigned long arg, bool owned,
                                      const std::optional<CoprocessorFault>& fault,
                                      ReceivedRequest* received) {
  uint8_t bytes[kStartRecordSize];
  std::memcpy(bytes, reinterpret_cast<const void*>(arg), kStartRecordSize);
  const StartRecord record = DecodeStartRecord(bytes);
  received->start = record;
  const FirmwareImage* running = Running();
  if (running == nullptr) return Refuse(received, ENODEV, "no firmware running");
  if (!initialized_) return Refuse(received, ENODEV, "driver not initialised");
  if (!owned) return Refuse(received, EBUSY, "no ownership");
  if (!IsKnownOp(record.op_code)) return Refuse(received, EINVAL, "unknown op code");
  if (record.flush_count > kMaxFlushIndexes) return Refuse(received, EINVAL, "too many flush indexes");
  if (record.token_length > kMaxTokenLength) return Refuse(received, EINVAL, "token buffer too long");
  if (record.token_length > 0 && record.token_address == 0) {
    return Refuse(received, EFAULT, "token buffer without address");
  }
  received->token.assign(record.token_length, 0);
  if (record.token_length > 0) {
    std::memcpy(received->token.data(), reinterpret_cast<const void*>(record.token_address), record.token_length);
  }

  const bool with_images = record.op_code == kOpEnroll || record.op_code == kOpAuthenticate;
  NirImageSet& images = images_;
  if (with_images) {
    const std::pair<int64_t, uint32_t> image_buffers[] = {
        {record.dot_left_fd, record.dot_left_size},     {record.dot_right_fd, record.dot_right_size},
        {record.flood_left_fd, record.flood_left_size}, {record.flood_right_fd, record.flood_right_size}};
    std::vector<uint8_t>* targets[] = {&images.dot_left, &images.dot_right, &images.flood_left,
                                       &images.flood_right};
    for (size_t i = 0; i < 4; ++i) {
      if (image_buffers[i].second != kNirImageSize || image_buffers[i].first <= 0 ||
          !ReadBuffer(image_buffers[i].first, image_buffers[i].second, targets[i])) {
        return Refuse(received, EINVAL, "image buffer missing or unreadable");
      }
    }
    if (record.calibration_size != kCalibrationSize ||
        !ReadBuffer(record.calibration_fd, record.calibration_size, &received->calibration)) {
      return Refuse(received, EINVAL, "calibration missing or unreadable");
    }
    std::vector<uint8_t> aux;
    if (record.op_code == kOpEnroll && record.aux_size != 0) {
      return Refuse(received, EINVAL, "enrollment takes no auxiliary buffer");
    }
    if (record.aux_size != 0 &&
        (record.aux_size != kAuxSize || !ReadBuffer(record.aux_fd, record.aux_size, &aux))) {
      return Refuse(received, EINVAL, "auxiliary buffer unreadable");
    }
  }
  if (record.op_code == kOpAuthenticate) {
    if (record.frame_selection_time_ms < 0) return Refuse(received, EINVAL, "negative frame selection time");
    if (record.token_length != kHardwareAuthTokenSize) {
      return Refuse(received, EINVAL, "authentication needs a 69-byte token buffer");
    }
  }

  FirmwareRequest firmware_request;
  firmware_request.record = record;
  firmware_request.images = with_images ? &images : nullptr;
  firmware_request.calibration = with_images ? &received->calibration : nullptr;
  firmware_request.token = received->token;
  firmware_request.running = running;
  firmware_request.primary = primary_.image.has_value() ? &*primary_.image : running;
  firmware_request.secondary_running = secondary_.image.has_value();
  firmware_request.init_flags = init_flags_;
  firmware_request.evaluation_tokens = evaluation_tokens_;
  FirmwareResponse response;
  const std::chrono::steady_clock::time_point firmware_start = std::chrono::steady_clock::now();
  if (fault.has_value() && (fault->result_byte.has_value() || fault->error_word.has_value())) {
    const int32_t error_word = fault->error_word.value_or(0);
    const uint8_t result = fault->result_byte.value_or(error_word != 0 ? kResultWorkloadError : kResultOk);
    response = firmware_.Scripted(firmware_request, result, error_word, fault->output_word, fault->output_value);
  } else {
    response = firmware_.Run(firmware_request);
  }
  firmware_time_ += std::chrono::steady_clock::now() - firmware_start;
  if (fault.has_value() && fault->reported_version.has_value()) {
    response.outputs.firmware_version = *fault->reported_version;
  }
  WriteStartOutputs(response.outputs, bytes);
  std::memcpy(reinterpret_cast<void*>(arg), bytes, kStartRecordSize);
  if (response.token_out.has_value()) {
    std::memcpy(reinterpret_cast<void*>(record.token_address), response.token_out->data(),
                response.token_out->size());
  }
  last_log_ = std::move(response.log);
  if (response.dump.has_value()) {
    const std::chrono::steady_clock::time_point dump_start = std::chrono::steady_clock::now();
    last_dump_ = BuildDebugDump(*response.dump);
    firmware_time_ += std::chrono::steady_clock::now() - dump_start;
  }
  return Succeed(received);
}

int SimulatedCoprocessor::Core::GetLogs(unsigned long arg, ReceivedRequest* received) {
  uint8_t bytes[kBufferRequestSize];
  std::memcpy(bytes, reinterpret_cast<const void*>(arg), sizeof(bytes));
  const BufferRequest request = DecodeBufferRequest(bytes);
  received->buffer = request;
  if (request.reserved != 0 || request.kind != kBufferKindLog || request.length == 0) {
    return Refuse(received, EINVAL, "malformed log request");
  }
  if (request.address == 0) return Refuse(received, EFAULT, "no log buffer");
  if (!options_.firmware_debug_enabled) return Refuse(received, EINVAL, "firmware debugging is off");
  const size_t n = std::min<size_t>(last_log_.size(), request.length - 1);
  char* target = reinterpret_cast<char*>(request.address);
  std::memcpy(target, last_log_.data(), n);
  target[n] = '\0';
  return Succeed(received);
}

int SimulatedCoprocessor::Core::GetDebugData(unsigned long arg, const std::optional<CoprocessorFault>& fault,
                                             ReceivedRequest* received) {
  uint8_t bytes[kBufferRequestSize];
  std::memcpy(bytes, reinterpret_cast<const void*>(arg), sizeof(bytes));
  const BufferRequest request = DecodeBufferRequest(bytes);
  received->buffer = request;
  if (request.reserved != 0 || request.kind != kBufferKindDump) {
    return Refuse(received, EINVAL, "malformed dump request");
  }
  if (request.address == 0) return Refuse(received, EFAULT, "no dump buffer");
  if (!last_dump_.has_value()) return Refuse(received, ENODATA, "no attempt yet");
  // The dump is copied only when a fault edits it.
  std::vector<uint8_t> edited;
  const std::vector<uint8_t>* dump = &*last_dump_;
  if (fault.has_value() && fault->edit_dump) {
    edited = *last_dump_;
    fault->edit_dump(&edited);
    dump = &edited;
  }
  if (dump->size() > request.length) return Refuse(received, EINVAL, "dump does not fit");
  std::memcpy(reinterpret_cast<void*>(request.address), dump->data(), dump->size());
  return Succeed(received);
}

SimulatedCoprocessor::SimulatedCoprocessor(SimulatedCoprocessorOptions options)
    : core_(std::make_shared<Core>(std::move(options))) {}

SimulatedCoprocessor::~SimulatedCoprocessor() = default;

std::unique_ptr<nimbra::NimbraDriverAdapter> SimulatedCoprocessor::CreateDriverAdapter() {
  std::shared_ptr<Core> core = core_;
  return std::make_unique<SimulatedDriverAdapter>(
      [core](int fd, unsigned long request, unsigned long arg, bool has_arg) {
        return core->Ioctl(fd, request, arg, has_arg);
      });
}

int SimulatedCoprocessor::Ioctl(int fd, unsigned long request) { return core_->Ioctl(fd, request, 0, false); }

int SimulatedCoprocessor::Ioctl(int fd, unsigned long request, unsigned long arg) {
  return core_->Ioctl(fd, request, arg, true);
}

void SimulatedCoprocessor::ScriptFault(CoprocessorFault fault) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->faults_.push_back(std::move(fault));
}

void SimulatedCoprocessor::ClearFaults() {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->faults_.clear();
}

size_t SimulatedCoprocessor::PendingFaults() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->faults_.size();
}

std::vector<ReceivedRequest> SimulatedCoprocessor::Received() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return std::vector<ReceivedRequest>(core_->received_.begin(), core_->received_.end());
}

uint64_t SimulatedCoprocessor::ReceivedCount() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->received_count_;
}

void SimulatedCoprocessor::ClearReceived() {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->received_.clear();
  core_->received_count_ = 0;
}

void SimulatedCoprocessor::AdvanceTime(std::chrono::seconds seconds) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->firmware_.AdvanceTime(seconds);
}

uint64_t SimulatedCoprocessor::Seed() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->seed_;
}

void SimulatedCoprocessor::SetSeed(uint64_t seed) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->seed_ = seed;
  core_->firmware_.Reseed(seed);
}

uint64_t SimulatedCoprocessor::UptimeMs() const {
  if (core_->options_.uptime_ms) return core_->options_.uptime_ms();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - core_->made_)
                                   .count());
}

std::vector<uint8_t> SimulatedCoprocessor::MintHardwareAuthToken(uint64_t user_id,
                                                                 std::optional<uint64_t> challenge,
                                                                 uint32_t authenticator_type,
                                                                 std::optional<uint64_t> timestamp_ms) const {
  HardwareAuthToken token;
  {
    std::lock_guard<std::mutex> lock(core_->mutex_);
    token.challenge = challenge.value_or(core_->firmware_.challenge().value_or(0));
  }
  token.user_id = user_id;
  token.authenticator_type = authenticator_type;
  token.timestamp_ms = timestamp_ms.has_value() ? *timestamp_ms : UptimeMs();
  SignHardwareAuthToken(core_->options_.auth_token_key, &token);
  const auto bytes = SerializeHardwareAuthToken(token);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

bool SimulatedCoprocessor::VerifyHardwareAuthToken(const std::vector<uint8_t>& token) const {
  return host::VerifyHardwareAuthToken(core_->options_.auth_token_key, token);
}

std::array<uint8_t, 32> SimulatedCoprocessor::VerificationMac(uint64_t challenge, uint64_t timestamp,
                                                              uint32_t security_level) const {
  return ComputeVerificationMac(core_->options_.verification_key, challenge, timestamp, security_level);
}

void SimulatedCoprocessor::SetEvaluationTokens(bool accepted) {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->evaluation_tokens_ = accepted;
}

std::optional<uint64_t> SimulatedCoprocessor::OutstandingChallenge() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->firmware_.challenge();
}

ProfileSnapshot SimulatedCoprocessor::GetProfile(int profile_id) const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->firmware_.GetProfile(profile_id);
}

std::optional<FirmwareImage> SimulatedCoprocessor::RunningFirmware() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->ObserveFirmwareNodes();
  const FirmwareImage* running = core_->Running();
  return running != nullptr ? std::optional<FirmwareImage>(*running) : std::nullopt;
}

std::chrono::nanoseconds SimulatedCoprocessor::FirmwareTime() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  return core_->firmware_time_;
}

bool SimulatedCoprocessor::IsDriverInitialized() const {
  std::lock_guard<std::mutex> lock(core_->mutex_);
  core_->ObserveFirmwareNodes();
  return core_->initialized_;
}

}  // namespace host
