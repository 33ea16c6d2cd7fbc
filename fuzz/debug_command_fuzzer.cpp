// The debug command: its options and the descriptors of its handle, through the service's whole
// debug path (one service for the process, with a scripted engine and camera, its user set and
// its enrollment cache on disk), and then through the dump of a ring of unlock entries with the
// same options and descriptors.
//
// Input: byte 0 chooses the build type (bit 0: user) and the handle's shape (bits 1-3: no native
// handle, 0, 1, 2 or 3 descriptors); bytes 1-3 choose what each descriptor is (see MakeDescriptor);
// the rest is the options, each a length byte followed by that many bytes (the last one takes
// what is left).

#include <cutils/native_handle.h>
#include <fcntl.h>
#include <host/properties.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "biometrics/face/BiometricsFace.h"
#include "biometrics/face/biometrics_face_test_support.h"
#include "biometrics/face/debug/debug_sink.h"
#include "biometrics/face/debug_command.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace ::android::biometrics::face;
using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;

PelorinDebugEntry Entry(const char* command, int attempt) {
  PelorinDebugEntry entry;
  entry.mutable_debug_data()->set_command(command);
  entry.mutable_debug_data()->set_attempt_number(attempt);
  PrivacySensitiveData* images = entry.mutable_privacy_sensitive_data();
  images->mutable_flood_left()->set_encoding(InputImage::PNG);
  images->mutable_flood_left()->set_buffer(std::string(64, '\x89'));
  NimbraInternalBuffer* buffer = images->add_output_buffers();
  buffer->set_buffer_type(NimbraInternalBuffer::OUTPUT_BINARY_BLOB);
  buffer->set_buffer_tag("blob");
  buffer->set_buffer(std::string(32, '\x01'));
  return entry;
}

struct Service {
  std::string cache;  // the user's enrollment cache
  std::string state;  // what its files hold at the start of every input
  std::string enrollment;
  std::string ring;  // the directory of the harness's own store
  sp<BiometricsFace> face;
};

Service* MakeService() {
  fuzz::QuietLog();
  fuzz::QuietProtobufLog();
  // A reader that went away must not end the process, as in the service's main.
  signal(SIGPIPE, SIG_IGN);
  auto* s = new Service();
  const std::string& dir = fuzz::ScratchDir();
  for (const char* sub : {"/user0", "/global", "/debug", "/ring"}) {
    if (mkdir((dir + sub).c_str(), 0700) != 0) abort();
  }
  s->cache = dir + "/debug/debug_cache";
  PelorinDebugEnroll state;
  state.add_saved_indexes(0);
  state.set_max_index(1);
  s->state = state.SerializeAsString();
  s->enrollment = Entry("ENROLL", 1).SerializeAsString();

  AutoCalibration::Options autocal;
  autocal.factory_calibration_path = dir + "/factory.proto";
  autocal.fallback_factory_calibration_path = dir + "/fallback.proto";
  autocal.app_image_path = dir + "/autocal.mbn";
  autocal.result_path = dir + "/autocal.pb";
  auto engine = std::make_shared<test::EngineScript>();
  s->face = new BiometricsFace(
      std::make_unique<thread::SerialThreadPool>(), std::make_unique<thread::SerialThreadPool>(),
      std::make_unique<thread::SerialThreadPool>(), std::make_unique<thread::TaskMonitor>(),
      std::make_shared<GlobalUserStore>(dir + "/global"),
      std::make_unique<AutoCalibration>(autocal), std::make_unique<std::mt19937>(),
      std::make_unique<test::ScriptedCamera>(std::make_shared<test::CameraScript>()),
      std::make_unique<test::NoopDebugSinkFactory>(), dir + "/debug",
      [engine] { return std::unique_ptr<AuthEngine>(new test::ScriptedEngine(engine)); });
  using ::android::hardware::biometrics::face::V1_0::Status;
  if (s->face->setActiveUser(0, dir + "/user0") != Status::OK) abort();
  s->ring = dir + "/ring";
  return s;
}

// The descriptors a caller may hand over, by kind. Those the harness owns go into `owned`.
enum Kind { kMinusOne, kClosed, kDevNull, kReaderGone, kPipe, kReadOnly, kMemory, kKinds };

int MakeDescriptor(uint8_t choice, std::vector<int>* owned, std::vector<int>* readers) {
  int fd = -1;
  switch (choice % kKinds) {
    case kMinusOne:
      return -1;
    case kClosed:
      fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (fd < 0) abort();
      close(fd);
      return fd;
    case kDevNull:
      fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case kReaderGone:
    case kPipe: {
      int ends[2];
      // Non-blocking: a reader that does not keep up makes writes fail instead of hanging.
      if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) abort();
      if (choice % kKinds == kReaderGone) {
        close(ends[0]);
      } else {
        readers->push_back(ends[0]);
      }
      fd = ends[1];
      break;
    }
    case kReadOnly:
      fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      break;
    case kMemory:
      fd = memfd_create("dump", MFD_CLOEXEC);
      break;
  }
  if (fd < 0) abort();
  owned->push_back(fd);
  return fd;
}

// Only a file that "--disable" deleted is written again: rewriting the disk each time would make
// the disk, not the command, the cost of an input. The dumps only read these files.
void RestoreFile(const std::string& path, const std::string& bytes) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return;
  fuzz::WriteFile(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Service* const service = MakeService();
  if (size < 4) return 0;
  ::host::SetSystemProperty("ro.build.type", (data[0] & 1) != 0 ? "user" : "userdebug");
  const int shape = (data[0] >> 1) & 7;

  std::vector<int> owned;
  std::vector<int> readers;
  native_handle_t* native = nullptr;
  if (shape != 0) {
    const int count = std::min(shape - 1, 3);
    native = native_handle_create(count, 0);
    if (native == nullptr) abort();
    for (int i = 0; i < count; ++i) native->data[i] = MakeDescriptor(data[1 + i], &owned, &readers);
  }

  hidl_vec<hidl_string> options;
  std::vector<hidl_string> parsed;
  for (size_t at = 4; at < size;) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    parsed.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
    at += 1 + length;
  }
  options = parsed;

  // The enrollment cache as a saved enrollment left it; "--disable" deletes it.
  mkdir(service->cache.c_str(), 0700);
  RestoreFile(service->cache + "/state_enroll.pb", service->state);
  RestoreFile(service->cache + "/enroll_0.pb", service->enrollment);

  // An empty hidl_handle stands for a handle without a native handle.
  const hidl_handle handle = native != nullptr ? hidl_handle(native) : hidl_handle();
  service->face->debug(handle, options);

  // The dump stage over unlock entries, as the service runs it once the user's consent allows.
  // A store made for this input alone: what one input allocates, it frees, so libFuzzer does not
  // go looking for leaks after every input.
  if (native != nullptr) {
    const DebugCommand command = ParseDebugOptions(options);
    const DebugDescriptors descriptors = SelectDebugDescriptors(*native);
    if (descriptors.valid && !command.enable && !command.disable) {
      DebugEntryBuffer ring;
      ring.Initialize(service->ring, 4, 0);
      ring.Add(Entry("AUTHENTICATE", 2), false);
      ring.Add(Entry("AUTHENTICATE", 3), false);
      DumpDebugEntries(&ring, command.dump, descriptors.text_fd, descriptors.binary_fd);
      // A text-only dump takes nothing from the ring.
      if (!descriptors.needs_consent && ring.Get(100, false).size() != 2) abort();
    }
  }

  // The dump leaves the caller's descriptors open.
  for (int fd : owned) {
    if (fcntl(fd, F_GETFD) < 0) abort();
    close(fd);
  }
  for (int fd : readers) close(fd);
  native_handle_delete(native);
  return 0;
}
